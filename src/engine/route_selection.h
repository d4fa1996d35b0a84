#pragma once

// The upstream hop of every routed request: the surf mode and how it changes, and the
// two choosers it owns (proxy_chooser, node_chooser) with what to do when they find
// nothing.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/line_list.h"
#include "common/observable.h"
#include "common/prompt.h"
#include "common/rule_lists.h"
#include "common/snapshot.h"
#include "common/tunnel_refusals.h"
#include "engine/node_chooser.h"
#include "engine/proxy_chooser.h"
#include "engine/proxy_health.h"
#include "engine/site_exits.h"
#include "proxylist/proxy_list.h"

namespace mk {

enum SurfModeValue { smDirectNet = 0, smMurkel = 1, smSuperMurkel = 2 };

// Why SetSurfMode is called.
enum SurfModeReason {
  srUser = 0,           // the mode list or the tray menu
  srWindowShown = 1,    // the stored mode, re-applied when the main window shows
  srTooFewProxies = 2,  // Murkel Mode found no proxy: down to Direct Net
  srTooFewNodes = 3,    // SUPER Murkel Mode found no node: down to Murkel Mode
  srEnoughNodes = 4,    // automatic change up to SUPER Murkel Mode
};

// Names by mode: short ones in texts; the main window's mode list and the tray menu show the list names.
inline constexpr std::array<const char*, 3> kSurfModeShortNames = {"Direct Net", "Murkel", "SUPER Murkel"};
inline constexpr std::array<const char*, 3> kSurfModeListNames = {"Direct Net", "Murkel Mode", "SUPER Murkel Mode"};

// A question about a less private route that nobody answers counts as No after this long;
// the requests waiting for it are then refused.
inline constexpr int64_t kQuestionTimeoutMs = 60000;

// The whole answer a browser gets for a request that was not performed because the way
// down to a less private route was refused (No, no answer in time, or stoponfailure):
// a 503 page that says why, and how the user can change it. `mode` is the surf mode the
// request was routed in. The same answer serves a CONNECT (no 2xx: the tunnel stays shut).
std::string RequestStoppedPage(int mode);

// One per agent. Sessions reach it through a pointer the listener hands them and call the
// choosers and MarkNode* on their own threads; everything a window shows is kept here as
// model state that changes on the app thread only (changes caused on a session thread
// are posted there), and views observe it.
//
// No request leaves by a less private route than the surf mode's unless the user said Yes
// to that. A chooser that finds no hop asks (through the prompt port, on the app thread);
// only a Yes lowers the mode, and stores it; No, a question dropped unanswered, one left
// open for QuestionTimeoutMs, CancelQuestions, and stoponfailure leave the mode as it is
// and the request is stopped. While a question is open, every other session that needs
// the same decision waits for that one answer, within the same time-out; after a Yes that
// kept the mode (stoponfailure: it was for that one request) each asks for itself.
// The app thread never waits: a question that arises there is still asked, but the
// request at hand is stopped (a Yes lowers the mode for later requests). With no app
// thread set (the object used alone) every caller counts as the app thread.
class TRouteSelection : public TObservable {
 public:
  // The proxy rows and the node list are read as published snapshots, never as models;
  // this object keeps handles of its own to both, so a session still routing after their
  // owner went reads what was last published, never freed memory.
  // `tick` (milliseconds, GetTickCount when empty) times the penalties. Created on the app
  // thread, after the settings are read: the surf mode starts from `httpproxy_typ`.
  // `tunnel_refusals` is asked when a tunnel is routed.
  explicit TRouteSelection(const Published<ProxyRows>& proxy_rows,
                           const Published<TLineList>& node_list = PublishedNodeList(),
                           std::function<int64_t()> tick = {},
                           const TTunnelRefusals& tunnel_refusals = TunnelRefusals());
  // Ends the waits of questions still open (as "stop"). Sessions must not be inside a
  // chooser any more: release them first, after CancelQuestions.
  ~TRouteSelection();
  TRouteSelection(const TRouteSelection&) = delete;
  TRouteSelection& operator=(const TRouteSelection&) = delete;

  // ---- wiring (set on the app thread before the first session starts)
  // Route messages for the VIP log; called on the thread that routes.
  std::function<void(const std::string& line)> OnRouteLog;
  // The small "Security - Information" window; app thread.
  std::function<void(const std::string& text)> OnInformation;
  // How many of the listener's sessions are Counted; app thread.
  std::function<int()> OnCountSessions;
  // Asks the directory for the node list unless a request is running; app thread.
  std::function<void()> OnRequestNodeList;
  // A public proxy failed a user's request; app thread (posted). The list re-checks it
  // soon, and marks it "No" when it keeps failing.
  std::function<void(const TProxyFailureNotice& notice)> OnProxyFailed;
  // How long a question about a less private route may stay open before it counts as No.
  std::atomic<int64_t> QuestionTimeoutMs{kQuestionTimeoutMs};

  // ---- the surf mode (any thread)
  int SurfMode() const { return surf_mode_.load(std::memory_order_acquire); }
  // Returns the stop flag: true when the request at hand is not to be performed. Keeps
  // Settings().httpproxy_typ in step (on the app thread). For the reasons that lower the
  // mode (srTooFewProxies, srTooFewNodes) the user is asked first, see above;
  // `request_text` names the request in the question ("host (URL)").
  bool SetSurfMode(int mode, int reason, const std::string& request_text);

  // ---- choosers (any thread; outputs are cleared first)
  // `use` kTunnel leaves out the rows of proxies known to refuse tunnels; a proxy fixed in
  // the settings is taken as written all the same.
  // Public proxies are weighed by what use taught (NoteProxy*): penalised ones are skipped
  // while others remain, and when every candidate is penalised the one whose penalty ends
  // first is taken (a penalty is a preference; only "No" in the list is a verdict).
  // True when a public proxy was chosen. Without one the user is asked whether to fall
  // back to Direct Net; `stop` then says whether the request may go on directly.
  // `avoid`: hops this request already failed on; they are not chosen again for it.
  // `site` (site_key.h): with the setting site_exits on, the proxy the site holds is taken
  // again while it can serve, and a new one steps around the other sites' exits;
  // `moved_from` then names the exit the site left behind for this choice, if any.
  bool ChooseProxyRoute(std::string& host, std::string& port, const std::string& request_text, bool& stop,
                        TProxyUse use = TProxyUse::kPlain, const THopSet& avoid = {}, const std::string& site = {},
                        std::string* moved_from = nullptr);
  // The same choice for the onward hop of a relay node: a stranger's request must neither
  // change this instance's surf mode nor ask its user, so without a proxy this only
  // returns false (the node then goes directly). How a stranger's hop went is never noted
  // (NoteProxy*): it would blame the user's proxies for destinations the user never chose.
  bool ChooseOnwardProxy(std::string& host, std::string& port, TProxyUse use = TProxyUse::kPlain,
                         const THopSet& avoid = {});
  // True when a node was chosen. Without one the user is asked whether to fall back to
  // Murkel Mode and, unless stopped, host and port name a public proxy (or are empty: go directly); `use`
  // is what that public proxy must do.
  // `site` and `moved_from`: as for a proxy, the node a site holds (site_exits on).
  bool ChooseNodeRoute(std::string& host, std::string& port, std::string& key, bool& stop,
                       const std::string& request_text, TProxyUse use = TProxyUse::kPlain, const THopSet& avoid = {},
                       const std::string& site = {}, std::string* moved_from = nullptr);

  // ---- public proxies: health and speed learned from use (any thread)
  // A hop through host:port failed this way: the proxy is penalised (route-logged), and
  // OnProxyFailed is posted, with keeps_failing once per row of failures. With the host the
  // request named (`destination`), a failure of the answer that other proxies met at the
  // same destination a moment ago is the destination's: it is route-logged and counted,
  // and nothing is held against the proxy.
  void NoteProxyFailure(const std::string& host, const std::string& port, THopFailure why,
                        const std::string& destination = {});
  // A hop through host:port brought a whole answer: milliseconds to its first byte, and
  // its body's bytes and the milliseconds they took.
  void NoteProxyAnswer(const std::string& host, const std::string& port, int64_t first_byte_ms, int64_t body_bytes,
                       int64_t body_ms);
  // A whole "200" answer of host:port for `url` (a request target): true when the proxy
  // answered another URL with the same body that no other proxy brought (a block page).
  bool NoteProxyBody(const std::string& host, const std::string& port, const std::string& url, const TBodyPrint& body);
  // host:port gave itself away so lately that its "200" answers deserve a second opinion.
  bool ProxySuspected(const std::string& host, const std::string& port);
  // Another proxy brought the same body for `url`: host:port is cleared of suspicion.
  void ProxyBodyConfirmed(const std::string& host, const std::string& port, const std::string& url,
                          const TBodyPrint& body);
  // Every proxy use has taught something about, ordered by host and port.
  std::vector<TProxyHealthRow> ProxyHealth() const;
  // The sites that hold an exit now, and how often a site moved to another exit.
  std::vector<TSiteExitRow> SiteExits() const;
  int SiteMoves() const { return site_exits_.Moves(); }

  // ---- node bookkeeping (any thread)
  // `penalty` in milliseconds as text; "-1" stands for kDefaultNodePenaltyMs.
  void MarkNodeBad(const std::string& host, const std::string& port, const std::string& key, const std::string& penalty,
                   const std::string& message);
  void MarkNodeGood(const std::string& host, const std::string& port, const std::string& key,
                    const std::string& message);
  bool IsKnownNode(const std::string& address) const;
  bool IsNodePenalised(const std::string& node_row) const;
  bool IsNodeGood(const std::string& node_row) const;
  // TAB-separated rows: address, port, key, tick, message (and the penalty in BadList).
  TLineList GooDList() const;
  TLineList BadList() const;
  std::string LastProxyHost() const;
  std::string LastNodeHost() const;

  // Drops rows of nodes the node list no longer holds, refreshes the status panels and
  // the tray, and says whether SUPER Murkel Mode is possible (two usable nodes). Any
  // thread; the panels change on the app thread (posted when called elsewhere). Call it
  // after every node-list download.
  bool update_statusbar();
  void RouteLog(const std::string& line) const;

  // Ends every wait for an answer as "stop", and stops every later request that would ask
  // at once (at shutdown, before the sessions go: nobody would answer).
  void CancelQuestions();
  // Questions about a less private route that sessions are waiting for (any thread).
  int OpenQuestions() const;

  // ---- counts since the start, for the metrics (any thread)
  // Failed hops through public proxies, by THopFailure.
  std::array<int64_t, kHopFailureKinds> HopFailures() const;
  // Of those, the ones laid at the destination's door (see NoteProxyFailure).
  int64_t DestinationFaults() const { return destination_faults_.load(std::memory_order_relaxed); }
  // Questions about a less private route put to the user, and the answers that came (a
  // question dropped unanswered, or given up on by its session, counts as asked only).
  struct TQuestionCounts {
    int64_t asked = 0;
    int64_t this_request = 0;  // Yes for the request at hand (kOnceLabel, or Yes under stoponfailure)
    int64_t switch_mode = 0;   // Yes for good (kForGoodLabel): the mode went down
    int64_t no = 0;            // No, or no answer within the prompt's time-out
  };
  TQuestionCounts QuestionCounts() const;

  // ---- what the windows show (app thread)
  const std::string& TrayTooltip() const { return tray_tooltip_; }
  int CheckedMode() const { return checked_mode_; }
  bool TrayActive() const { return tray_active_; }
  const std::string& ReasonText() const { return reason_text_; }
  const std::string& Panel1() const { return panel1_; }  // "Running Connections: N"
  const std::string& Panel3() const { return panel3_; }  // "Nodes: good g | untested u | bad b"

 private:
  struct ModeChange {
    int mode = 0;
    int reason = 0;
    std::string request_text;
    std::string reason_text;
    bool stop_on_failure = false;
  };
  struct Question;
  struct Questions;

  int64_t Now() const;

  // App thread.
  void ShowModeChange(const ModeChange& change);
  // Asks whether the request may take the less private route; the answer settles `question`.
  void AskModeChange(const ModeChange& change, std::shared_ptr<Question> question);
  // Once lets the one request go; Yes takes the mode down to change.mode as well, unless
  // stoponfailure keeps it (then it was for that one request too). True when the mode went
  // down.
  bool Answered(const ModeChange& change, const std::shared_ptr<Question>& question, PromptAnswer answer);
  void ShowModeLowered(const ModeChange& change);
  void ShowCurrentMode(const std::string& reason_text);
  void ShowStatus(const TNodeChooser::Counts& counts, bool available);
  void Inform(const std::string& text);
  // Runs fn on the app thread later, unless this object is gone by then.
  bool PostToApp(std::function<void()> fn);
  // "The lists changed": observers are told on the app thread.
  void ListsChanged();
  // What a request's site asks of the choice of its proxy or node; nullopt while sites
  // hold no exits (the setting is off, or the request has no site).
  std::optional<TSiteWish> SiteWish(const std::string& site) const;
  // `site` leaves by `exit` from now on; a move is route-logged and its earlier exit
  // given in `moved_from`.
  void HoldSite(const std::string& site, const std::string& exit, std::string* moved_from);

  const Published<TLineList> node_list_;
  std::function<int64_t()> tick_;
  std::atomic<int> surf_mode_{0};
  TProxyChooser proxies_;
  TNodeChooser nodes_;
  TSiteExits site_exits_;

  // Shared with the answers handed to the prompt, which may outlive this object.
  std::shared_ptr<Questions> questions_;

  // Counted on the request path: relaxed atomics, no lock.
  std::array<std::atomic<int64_t>, kHopFailureKinds> hop_failures_{};
  std::atomic<int64_t> destination_faults_{0};
  std::atomic<int64_t> questions_asked_{0}, answers_this_request_{0}, answers_switch_mode_{0}, answers_no_{0};

  std::atomic<bool> status_posted_{false};
  std::atomic<bool> view_posted_{false};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // View state (app thread).
  std::string tray_tooltip_;
  int checked_mode_ = 0;
  bool tray_active_ = false;
  std::string reason_text_;
  std::string panel1_;
  std::string panel3_;
};

}  // namespace mk
