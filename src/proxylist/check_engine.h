#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/observable.h"
#include "common/tunnel_refusals.h"
#include "net/ip_address.h"
#include "net/reactor.h"
#include "proxylist/proxy_list.h"

namespace mk {

class THttpGetBin;
class TTcpSrvClient;
class TJudgingServer;

// What the list window's animation shows.
enum class TCheckAnimation { Idle, Checking, Aborting };

// The proxy checker: asks up to MaxParallelChecks proxies at once to fetch a page from
// our own judging server, and writes "Last test", "Working", "Anonymous" and "Speed"
// into each row. Lives on the app thread and never waits there; a view (the list window,
// murkelerd's terminal) observes it and re-reads the state below on every change.
class TCheckEngine : public TObservable {
 public:
  static constexpr int kMaxParallelChecks = 20;
  static constexpr int kLogLines = 300;
  static constexpr int kTimerIntervalMs = 50;
  static constexpr int kMaxParallelProbes = 4;

  // The banner suffix is taken from the settings now; a later change of provo_test
  // changes it at the next start only.
  explicit TCheckEngine(TProxyList& list);
  ~TCheckEngine();
  TCheckEngine(const TCheckEngine&) = delete;
  TCheckEngine& operator=(const TCheckEngine&) = delete;

  // ---- configuration (before the first check)
  // The judging server's port: "80" unless a test or script asks for another one ("0":
  // the system picks one). The test URL names the port when it is not 80.
  std::string TestPort = "80";
  // The address it listens on: all local ones of both families ("::", the IPv4 ones alone
  // where the system has no IPv6) unless a test keeps it to the loopback.
  std::string TestAddr = "::";
  int MaxParallelChecks = kMaxParallelChecks;
  // Per-run limits handed to each fetch worker (its defaults unless changed).
  int ConnectTimeoutMs;
  int RunTimeoutMs;
  // The machine's addresses (LocalMachineAddresses: IPv4 in resolver order, then IPv6);
  // asked once per run of checks. Tests replace it.
  std::function<std::vector<std::string>()> LocalAddresses;
  // After a check finds a proxy working, a second run asks it for a tunnel (CONNECT) to
  // the judging server. The probes have slots of their own, so checks never wait for them;
  // their verdicts go to the checking log and to `Refusals`.
  bool ProbeTunnels = true;
  int MaxParallelProbes = kMaxParallelProbes;
  TTunnelRefusals* Refusals = &TunnelRefusals();

  // ---- commands
  void CheckAll();
  void CheckSelected();
  void AbortWorking();
  // Starts or queues the check of one row. The worker's Tag carries the check's serial;
  // the check's token (the proxy's address, "/", the serial) goes into the test URL's
  // query and into the Referer, by which the judging server's client finds its check.
  void StartCheck(int index);

  // ---- background checks: the list's verdicts kept fresh without the user asking
  // A quiet check fails a proxy that was "Yes" only while checking is known to work: some
  // check found a working proxy within this long. Otherwise a machine that went offline, or
  // one proxies cannot reach back, would strike every proxy off the list unasked.
  static constexpr int64_t kCheckingProvenMs = 15 * 60 * 1000;
  enum class TQuietStart {
    kStarted,
    kBusy,            // the user's check runs or waits, or every slot is taken: later
    kRowUnavailable,  // the row is gone or already under check
    kCannotCheck,     // no own address (or an unusable fixed one), or the judging server cannot listen
  };
  // Starts the check of the row with this id now, if it can run without touching what
  // the user does: no check of the user's runs or waits and a slot is free. A quiet check
  // leaves the status, the animation and the menus alone, never shows the listen warning,
  // is dropped by "Abort Working" (the row keeps what it had), and becomes the user's own
  // check when the user asks for its row. Its verdict is written like any other.
  TQuietStart StartQuietCheck(uint64_t row_id);
  int RunningQuietChecks() const { return quiet_running_; }
  // A check the user asked for runs, waits for a slot, or is still being handed out.
  bool UserChecking() const;

  // ---- state a view shows
  int RunningChecks() const { return running_checks_; }
  // Tunnel probes running, and waiting for a slot.
  int RunningProbes() const { return static_cast<int>(probes_.size()); }
  int QueuedProbes() const { return static_cast<int>(queued_probes_.size()); }
  bool ServerListening() const { return server_listening_; }
  bool AbortRequested() const { return abort_requested_; }
  const std::string& OwnAddress() const { return own_address_; }
  const std::string& StatusText() const { return status_text_; }  // l_status
  int RestToCheck() const { return rest_to_check_; }              // l_rest2check
  TCheckAnimation Animation() const { return animation_; }
  bool LoadListEnabled() const { return load_list_enabled_; }
  bool AbortEnabled() const { return abort_enabled_; }
  const std::deque<std::string>& CheckingLog() const { return log_; }
  // Lines ever added to the checking log: a view appends the ones it has not shown yet
  // instead of re-reading all 300 on every change.
  uint64_t LogLinesAdded() const { return log_lines_added_; }
  // Every line as it is added to the checking log (murkelerd prints them).
  std::function<void(const std::string& line)> OnLogLine;
  // A row found not working, by row id, and why ("refused: ...", "no such host",
  // "time-out: ...", "not HTTP: ...", "wrong page: ..."); told as its result is written,
  // before the list's notice of it.
  std::function<void(uint64_t row_id, const std::string& reason)> OnCheckFailed;
  // The port the judging server listens on while it does ("" otherwise).
  std::string ListeningPort() const;
  // The socket error of the judging server's last failed start (0 when it listened): such a
  // command checked nothing and left every row as it was.
  int ListenError() const { return listen_error_; }
  // Why a row of the latest command could not be checked: the fixed address of the
  // settings is unusable (named so the user can mend it), this machine has no address for
  // a proxy to reach, or its worker could not start. Empty when every row could be.
  const std::string& CannotCheckReason() const { return cannot_check_reason_; }
  const std::string& Banner() const { return banner_; }

  // Counts of finished checks since the engine was made (a terminal's summary): each
  // check whose result reached its row counts once as working, failed or aborted;
  // "anonymous" counts the working ones whose whole forwarded head the judging server saw
  // and found anonymous.
  // "tunnelling" and "refusing" count the probes' verdicts.
  struct TTally {
    int working = 0, anonymous = 0, failed = 0, aborted = 0;
    int tunnelling = 0, refusing = 0;
  };
  const TTally& Tally() const { return tally_; }

  // The rows counted by l_rest2check; also what my_timer runs on (tests call it).
  void MyTimer();
  void LogLine(const std::string& text);

 private:
  struct TCheck;
  class TBusy;
  // One tunnel probe: whom it asks, for which address of the judging server.
  struct TProbe {
    std::string addr, port;
    std::string own_address;
    bool aborted = false;  // cut off by "Abort Working": its answer says nothing
    std::string to_port;   // the test server's port, the tunnel's destination
  };

  void ShowChecking();
  void ShowIdle();
  void Getfertig(THttpGetBin* worker);
  void SetStatus(const std::string& text, TCheckAnimation animation);
  // Starts the rows named by id from `from` on, a batch per loop turn.
  void StartRows(std::shared_ptr<const std::vector<uint64_t>> ids, size_t from, uint64_t generation);
  // The address proxies are asked to reach; empty when this machine has none.
  // The address a proxy at `proxy_addr` is asked to reach the judging server at.
  std::string ComputeOwnAddress(const std::string& proxy_addr);
  bool StartWorker(int index, bool quiet = false);
  // Checks the user started that are running (the display follows these only).
  int UserRunning() const { return running_checks_ - quiet_running_; }
  // The judging server for a quiet check: false when it cannot listen.
  bool ListenQuietly();
  // The row a check's result belongs to, or -1 when it was removed, changed or checked
  // anew meanwhile.
  int RowOfCheck(const TCheck& check) const;
  void WriteResult(int index, TCheck& check, const THttpGetBin& worker);
  void StartQueuedRows();
  // Ends what is left of a command: its batches not handed out yet, and its rows still
  // waiting for a slot, which go back to what they showed.
  void DropQueuedRows();
  void ClientEnded(TTcpSrvClient& client);
  // The running check a judging server client carries the token of; null for none.
  TCheck* CheckOfClient(const TTcpSrvClient& client) const;
  // "Anonymous" as far as the check's connections ended so far tell it.
  static std::string AnonymityText(const TCheck& check);
  // The check's last word in the log and the tally, at its worker's completion.
  void FinishCheck(uint64_t serial);
  void ListenFailed(int error);
  // Tunnel probes: one per proxy found working, queued while every probe slot is taken.
  void QueueProbe(const TCheck& check);
  void StartQueuedProbes();
  void StartProbe(TProbe probe);
  void ProbeDone(THttpGetBin* worker);
  // The judging server listens while any check or probe needs it.
  void StopServerWhenUnused();
  void Changed() { NotifyChanged(); }

  TProxyList& list_;
  Reactor& reactor_;
  Reactor::TimerId timer_ = 0;
  int list_token_ = 0;
  int busy_ = 0;  // inside an engine operation: the list observer leaves MyTimer to it
  std::unique_ptr<TJudgingServer> server_;
  std::string banner_;
  int running_checks_ = 0;
  int quiet_running_ = 0;
  // Batches of a "Check All" or "Check Selected" still to be handed out.
  int user_batches_pending_ = 0;
  // When a check last found a working proxy (-1: never).
  int64_t last_working_at_ = -1;
  // A quiet check is opening the judging server: a failure is logged, not shown.
  bool quiet_listen_ = false;
  bool server_listening_ = false;
  int listen_error_ = 0;
  std::string cannot_check_reason_;
  bool abort_requested_ = false;
  std::string own_address_;
  // The machine's addresses, asked once per run of checks.
  std::vector<std::string> run_addresses_;
  // What a forwarded line must not carry besides own_address_: the machine's IPv6
  // addresses and every own address a running check was given, in any spelling.
  std::vector<TIpAddress> own_ips_;
  std::string status_text_ = "IDLE. No tests are running";
  int rest_to_check_ = 0;
  TCheckAnimation animation_ = TCheckAnimation::Idle;
  bool load_list_enabled_ = true;
  bool abort_enabled_ = false;
  std::deque<std::string> log_;
  uint64_t log_lines_added_ = 0;
  TTally tally_;
  uint64_t next_serial_ = 1;
  // Running checks by serial. A check ends with its worker: its judging server clients still
  // open are cut then.
  std::map<uint64_t, std::unique_ptr<TCheck>> checks_;
  // The latest check of each row under check, by row id.
  std::map<uint64_t, uint64_t> current_check_;
  // Probes running by serial (their own series), and those waiting for a slot.
  uint64_t next_probe_serial_ = 1;
  std::map<uint64_t, TProbe> probes_;
  std::deque<TProbe> queued_probes_;
  // Changes when "Abort Working" cancels the rest of a "Check All" under way.
  uint64_t start_generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Why a finished check's fetch does not show a working proxy whose judging server greets with
// `banner`; empty when it does.
std::string CheckFailureReason(const THttpGetBin& worker, const std::string& banner);

// The own address of the machine as the checker asks proxies to reach it: of the IPv4
// addresses, the last that is neither 192.168.x.x nor 127.x.x.x, else the first; empty
// for none.
std::string PickOwnAddress(const std::vector<std::string>& addresses);
// The same for proxies listed by an IPv6 address: of the IPv6 addresses, the last that is
// neither the loopback nor link-local, else the first; empty for none.
std::string PickOwnIpv6Address(const std::vector<std::string>& addresses);
// The IPv4 addresses the resolver gives for this machine's host name, in its order.
std::vector<std::string> LocalIPv4Addresses();
// The IPv6 addresses of this machine's interfaces.
std::vector<std::string> LocalIPv6Addresses();
// Both: the IPv4 ones first.
std::vector<std::string> LocalMachineAddresses();
// This program's own file, as the system started it (for the command that allows it
// port 80).
std::string ProgramPath();

}  // namespace mk
