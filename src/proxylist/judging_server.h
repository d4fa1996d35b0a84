#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/wsocket_server.h"

namespace mk {

// What one forwarded line tells about the proxy that forwarded it.
struct TForwardedLineVerdict {
  bool names_user = false;       // the user's address stands in a header line
  bool announces_proxy = false;  // a header by which proxies declare themselves
};

// Judges one line of a request that a proxy forwarded to the judging server. Only header
// lines count: the request line names the test URL, which holds the user's address
// whatever the proxy does, and lines containing "Host" carry it by necessity. The check's
// own token in the Referer line is ours, so it is left out of the judgement too; whatever
// else a Referer line holds is judged like any other line.
// Besides `own_address` as text, a line names the user when it carries one of `own_ips` in
// any spelling an address may take (IPv6 in full or short, in capitals, in brackets, an
// IPv4 address in its mapped form).
TForwardedLineVerdict JudgeForwardedLine(const std::string& line, bool request_line, const std::string& own_address,
                                         const std::string& check_token, const std::vector<TIpAddress>& own_ips = {});

// The query parameter of the test URL that carries the check token ("...?check=<token>"):
// a proxy that drops or rewrites the Referer still forwards the URL it fetches, so what
// arrives is tied to its check all the same (and a caching proxy cannot answer one check
// from another's copy).
inline constexpr const char* kCheckTokenParameter = "check";
// The check token a request line carries in its URL (percent escapes undone); "" for none.
std::string CheckTokenOfRequestLine(const std::string& request_line);

// One connection a proxy made to the judging server: it is greeted with the banner, gets
// every line it sends echoed back, and is watched for the user's address.
class TTcpSrvClient : public TWSocketClient {
 public:
  int64_t ConnectedAt = 0;  // tick of the connect
  // The Referer value as received (untrimmed): the token naming the check, as long as the
  // proxy kept the Referer.
  std::string RefererAddr;
  // The token the first request line carried in its URL; "" when it had none.
  std::string PathToken;
  bool IsAnonymous = true;
  bool IsAborted = false;
  // The empty line that ends the first request head has arrived: every header line of it
  // was judged. Without it IsAnonymous only says that no line seen so far named the user.
  bool HeadComplete = false;
  // Why the server itself cut the connection ("" when it did not): the client went over a
  // bound, stayed idle, or its check or the run ended.
  std::string CutReason;
  // First header line (without its line end) that named the user's address, and first
  // one by which the proxy announced itself; empty when there was none.
  std::string LeakLine;
  std::string AnnounceLine;

  // The connection has ended; what was judged is final.
  bool Ended() const { return ended_; }
  // The token that ties this connection to its check: the one in the URL, else the
  // Referer value.
  std::string Token() const;
  // Whether either the URL or the Referer carried this token.
  bool CarriesToken(const std::string& token) const;

 private:
  friend class TJudgingServer;
  bool at_request_line_ = true;
  bool ended_ = false;
  // For the idle limit: the read count when it last changed, and when that was.
  int64_t seen_read_count_ = 0;
  int64_t last_activity_ = 0;
};

// The checker's own little web server: it answers no HTTP at all, it greets, echoes and
// judges (see TTcpSrvClient): product code, not a test aid (its messages and
// --check-port call it "the checker's test server", as users know it). Lives on the app
// thread. Whoever connects to it -- a proxy under check, or anybody else while it
// listens -- gets a bounded share: a line, a connection's bytes, its idle time and its
// whole life each have a limit, past which the connection is cut; the echo can therefore
// never queue more than a connection may send.
class TJudgingServer : public TWSocketServer {
 public:
  // A request head of a real proxy is a few hundred bytes; these leave room for large
  // cookies and many added headers.
  static constexpr int kMaxLineBytes = 16 * 1024;
  static constexpr int64_t kMaxClientBytes = 64 * 1024;
  // A proxy sends its head in one go; a connection that sends nothing for this long is
  // not forwarding a check.
  static constexpr int kClientIdleMs = 30 * 1000;
  // Longer than a check may run (its worker's run limit): a trickle of bytes does not
  // keep a connection past it.
  static constexpr int kMaxClientLifeMs = 120 * 1000;
  // Twenty checks and four tunnel probes, each with a connection or two, stay far below;
  // a flood of connections does not take every descriptor.
  static constexpr int kMaxClients = 256;
  // How often idle and old connections are looked for.
  static constexpr int kSweepIntervalMs = 1000;

  TJudgingServer();
  ~TJudgingServer() override;

  // The limits in force (tests shorten them).
  int MaxLineBytes = kMaxLineBytes;
  int64_t MaxClientBytes = kMaxClientBytes;
  int ClientIdleMs = kClientIdleMs;
  int MaxClientLifeMs = kMaxClientLifeMs;
  int SweepIntervalMs = kSweepIntervalMs;

  // The address a forwarded line must not carry.
  std::function<std::string()> OwnAddress;
  // More of them, judged by address rather than by text: the machine's IPv6 addresses.
  std::function<std::vector<TIpAddress>()> OwnIpAddresses;
  std::function<void(const std::string& line)> OnLogLine;
  // Whether a client that has just shown a check token belongs to a check still running;
  // one that does not is cut at once (its check ended before its request arrived, or the
  // token was made up).
  std::function<bool(const TTcpSrvClient& client)> IsCheckRunning;
  // A client's connection ended (raised once per client, before it is freed).
  std::function<void(TTcpSrvClient& client)> OnClientEnded;
  // Listening failed, with the socket error code.
  std::function<void(int error)> OnListenError;

  // Listens on addr:port ("::": both families where the system has IPv6, else the IPv4
  // wildcard); a failure goes to OnListenError.
  void Start(const std::string& addr, const std::string& port);
  // Stops listening; clients still connected stay until they close.
  void Stop();
  bool Listening() const { return State() == wsListening; }
  // The bound port while listening, else "".
  std::string ListeningPort() const;
  // Cuts every client at once, each marked aborted first.
  void AbortClients();
  // Cuts every client still connected (the run is over), or those that carry this check
  // token (the check is over); `reason` goes to their CutReason.
  void CutClients(const std::string& reason);
  void CutClientsOf(const std::string& token, const std::string& reason);
  // Drops every hook: nothing reaches the owner any more (it is going away).
  void Detach();

 private:
  void ListenOn(const std::string& addr, const std::string& port);
  void ClientConnected(TTcpSrvClient& client);
  void ClientLine(TTcpSrvClient& client);
  void ClientEnded(TTcpSrvClient& client);
  // Ends a client that broke a bound or whose time is over.
  void Cut(TTcpSrvClient& client, const std::string& reason);
  void CutWhere(const std::function<bool(const TTcpSrvClient&)>& which, const std::string& reason);
  // Cuts the clients idle or alive for too long; runs while the server listens or has
  // clients.
  void Sweep();
  void StartSweeping();
  void Log(const std::string& line) {
    if (OnLogLine) OnLogLine(line);
  }

  bool starting_ = false;
  bool trying_both_families_ = false;
  Reactor::TimerId sweep_timer_ = 0;
};

// "ClassName: message" of an exception, for the exception log lines.
std::string DescribeException(const std::exception& e);

}  // namespace mk
