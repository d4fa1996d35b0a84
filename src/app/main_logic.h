#pragma once

// What the main window shows and does, without the window: the log views, the connection
// overview, the status-bar panels, the tray state and the two timers that drive idle
// time-outs, retries and the background online services. A desktop view and murkelerd
// observe it; both only read and render.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/line_ring.h"
#include "common/observable.h"
#include "engine/proxy_client.h"
#include "engine/session_watch.h"
#include "net/reactor.h"
#include "proxylist/proxy_list.h"

namespace mk {

class TListFreshness;
class TOnlineServices;
class TProxyServer;
class TRouteSelection;
struct TSessionFrontContext;

// A text view that keeps the newest lines only.
class TLogView {
 public:
  static constexpr size_t kMaxLines = 31;
  void Add(const std::string& line);
  const std::deque<std::string>& Lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

// The parts of the agent the main logic reads and drives; all must outlive it. Each may
// be null: what needs it is then left out (no sessions, no services, no surf mode).
struct TMainLogicParts {
  TProxyServer* listener = nullptr;
  TRouteSelection* routes = nullptr;
  TOnlineServices* online = nullptr;
  // The sessions' shared context: the count of outgoing connection aborts.
  const TSessionFrontContext* front = nullptr;
  // The background re-checks of the proxy list (a line of the status text).
  const TListFreshness* freshness = nullptr;
  // The proxy list: how many it holds and how many work.
  const TProxyList* proxies = nullptr;
  // Milliseconds, GetTickCount when empty (tests move time by hand).
  std::function<int64_t()> tick;
};

// The reason shown, in the window and by --status alike, before the surf mode changed.
inline constexpr const char* kNoModeChangeYet = "No change of the surf mode since the start";

// "12 proxies, 3 working": what the list holds and how many passed their last check.
std::string ProxyListSummary(const TProxyList& list);

// The status-bar and tray state gathered for a view.
struct TStatusPanels {
  std::array<std::string, 4> panel;
};
struct TTrayState {
  std::string tooltip;
  bool active = false;   // enough nodes for SUPER Murkel Mode
  int checked_mode = 0;  // the mode ticked in the tray menu
};

// Lives on the app thread: created there, its timers run on `app_reactor`, and every
// accessor is for that thread. The session sinks (P1Sink and the others) are the
// exception: they may be called on any thread, even after this object is gone.
//
// Wiring: the listener's OnP1Message, OnP2Message and OnVIPMessage take the three
// sinks, OnClientConnect calls ClientConnects; the online services' OnEventLog and the
// route selection's OnRouteLog take EventLogSink(); OnCountSessions may take
// CountedSessions.
class TMainLogic : public TObservable {
 public:
  static constexpr int64_t kFastTimerMs = 200;
  // Lines from session threads reach the views at most this long after they were logged.
  static constexpr int64_t kDrainDelayMs = 50;
  static constexpr int64_t kMainTimerMs = 2000;
  static constexpr int64_t kAnnounceEveryMs = 300000;
  static constexpr int64_t kListDownloadEveryMs = 300000;
  static constexpr int64_t kNodeListEveryMs = 120000;
  // A browser connection tries a failed list download again after this long at the
  // earliest.
  static constexpr int64_t kConnectionDownloadRetryMs = 60000;

  TMainLogic(Reactor& app_reactor, TMainLogicParts parts);
  ~TMainLogic();
  TMainLogic(const TMainLogic&) = delete;
  TMainLogic& operator=(const TMainLogic&) = delete;

  // ---- timers (both start with Start; the main timer pauses while the settings are edited)
  void Start();
  void Stop();
  void StartMainTimer();
  void StopMainTimer();
  bool MainTimerRunning() const { return main_timer_ != 0; }
  // One tick of each, as the timers run them.
  void FastTick();
  void MainTick();

  // ---- events
  // A browser connection was accepted (the listener's OnClientConnect).
  void ClientConnects();
  // The user asks for the proxy list now ("Get Latest Proxies"): unless the answer to the
  // question is No, the download starts and its end is reported to the user.
  void GetLatestProxies();
  // The status bar was double-clicked: the node list and the announcement, each unless
  // it already runs.
  void StatusBarDoubleClicked();
  // "Please check your configuration!" was shown: the settings dialog is to be opened.
  // While it is set, the notice also stops the main timer (the dialog restarts it); a
  // program without the dialog leaves the timer running.
  std::function<void()> OnShowSettings;

  // ---- sinks for lines raised on any thread
  TProxyClientEvent P1Sink() const;
  TProxyClientEvent P2Sink() const;
  TProxyClientEvent VIPSink() const;
  std::function<void(const std::string& line)> EventLogSink() const;

  // ---- model state (app thread)
  const TLogView& InputDebug() const { return views_[kInput]; }
  const TLogView& OutputDebug() const { return views_[kOutput]; }
  const TLogView& EventLog() const { return views_[kEvent]; }
  // "[n] <ms> ms idle, answered" (or "no answer yet"), one line per counted session, as of the last fast tick.
  const std::vector<std::string>& ConnectionOverview() const { return overview_; }
  int OutgoingAborts() const { return outgoing_aborts_; }
  // Sessions now counted (routed); what "Running Connections:" shows.
  int CountedSessions() const;
  TStatusPanels Panels() const;
  TTrayState Tray() const;
  // The agent's state as text, one item a line: the answer to a status request.
  std::string StatusText() const;
  // How the last node link was made and which nodes may be used: one line, also for the
  // information window.
  std::string NodeLinkLine() const;

 private:
  enum ViewIndex { kInput = 0, kOutput = 1, kEvent = 2 };
  // Lines from other threads wait here until the app thread takes them.
  struct Inbox {
    std::mutex mutex;
    // Only the lines a view can still show wait: a busy engine cannot pile them up.
    std::array<TLineRing<TLogView::kMaxLines>, 3> pending;
    bool drain_posted = false;
    TMainLogic* owner = nullptr;  // app thread only; null once the owner is gone
  };
  // Writes a line into the view's inbox with write(std::string& slot) and sees that the
  // app thread takes it.
  template <typename Write>
  static void Deliver(const std::shared_ptr<Inbox>& inbox, int view, const Write& write);
  static TProxyClientEvent SessionSink(const std::shared_ptr<Inbox>& inbox, int view, const char* prefix);
  void DrainInbox();

  int64_t Now() const;
  void SetPanel1(const std::string& text);
  // The online-service triggers shared by the main timer and ClientConnects.
  void AnnounceIfDue(int64_t now);
  void RequestNodeListIfDue(int64_t now);

  Reactor& reactor_;
  TMainLogicParts parts_;
  TSessionWatch sessions_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::array<TLogView, 3> views_;
  std::vector<std::string> overview_;
  int outgoing_aborts_ = 0;
  std::string panel1_ = "Running Connections:";
  std::string routes_panel1_seen_;
  int64_t last_auto_download_ = 0;
  int64_t connection_download_at_ = -1;  // when a browser connection last started a download
  Reactor::TimerId fast_timer_ = 0;
  Reactor::TimerId main_timer_ = 0;
  int routes_token_ = 0;
  int online_token_ = 0;
};

}  // namespace mk
