#include "app/main_logic.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "app/list_freshness.h"
#include "app/online_services.h"
#include "app/settings_store.h"
#include "common/prompt.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/tick.h"
#include "engine/node_link.h"
#include "engine/proxy_server.h"
#include "engine/route_selection.h"
#include "engine/session_front.h"
#include "net/app_thread.h"

namespace mk {
namespace {

constexpr const char* kPanel0Initial = "Node list: Idle";
constexpr const char* kPanel2Initial = "Update:";
constexpr const char* kPanel3Initial = "Nodes: good 0 | untested 0 | bad 0";

// The connection types that are always online: a manually dialled modem and a permanent
// LAN. With the others (dial on demand) the services run only while the user surfs.
bool AlwaysOnline(int con_type) {
  return con_type == 0 || con_type == 2;
}

}  // namespace

void TLogView::Add(const std::string& line) {
  lines_.push_back(line);
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

TMainLogic::TMainLogic(Reactor& app_reactor, TMainLogicParts parts)
    : reactor_(app_reactor), parts_(std::move(parts)), sessions_(parts_.listener) {
  inbox_->owner = this;
  if (parts_.routes != nullptr) {
    // Route selection writes panel 1 as well; whichever wrote last is shown.
    routes_token_ = parts_.routes->Subscribe([this] {
      const std::string& text = parts_.routes->Panel1();
      if (!text.empty() && text != routes_panel1_seen_) {
        routes_panel1_seen_ = text;
        panel1_ = text;
      }
      NotifyChanged();
    });
  }
  if (parts_.online != nullptr) online_token_ = parts_.online->Subscribe([this] { NotifyChanged(); });
}

TMainLogic::~TMainLogic() {
  Stop();
  if (parts_.routes != nullptr) parts_.routes->Unsubscribe(routes_token_);
  if (parts_.online != nullptr) parts_.online->Unsubscribe(online_token_);
  std::lock_guard lock(inbox_->mutex);
  inbox_->owner = nullptr;
}

int64_t TMainLogic::Now() const {
  return parts_.tick ? parts_.tick() : GetTickCount();
}

// ---- timers

void TMainLogic::Start() {
  if (fast_timer_ == 0) fast_timer_ = reactor_.RunEvery(kFastTimerMs, [this] { FastTick(); });
  StartMainTimer();
}

void TMainLogic::Stop() {
  if (fast_timer_ != 0) reactor_.CancelTimer(fast_timer_);
  fast_timer_ = 0;
  StopMainTimer();
}

void TMainLogic::StartMainTimer() {
  if (main_timer_ == 0) main_timer_ = reactor_.RunEvery(kMainTimerMs, [this] { MainTick(); });
}

void TMainLogic::StopMainTimer() {
  if (main_timer_ != 0) reactor_.CancelTimer(main_timer_);
  main_timer_ = 0;
}

void TMainLogic::FastTick() {
  bool changed = false;
  const int aborts = parts_.front != nullptr ? parts_.front->outgoing_aborts.load() : 0;
  if (aborts != outgoing_aborts_) {
    outgoing_aborts_ = aborts;
    changed = true;
  }

  std::vector<std::string> overview = sessions_.Tick(Now());
  if (overview != overview_) {
    overview_ = std::move(overview);
    changed = true;
  }
  const std::string panel1 = "Running Connections: " + std::to_string(overview_.size());
  if (panel1 != panel1_) {
    panel1_ = panel1;
    changed = true;
  }
  if (changed) NotifyChanged();
}

void TMainLogic::MainTick() {
  ConfigCheck& check = ConfigCheckState();
  if (check.pending) {
    check.pending = false;
    Prompt().Message(std::string("Please check your configuration!") + "\r" + check.notice);
    if (OnShowSettings) {
      // Stopped before the dialog opens: a dialog that closes at once restarts it.
      StopMainTimer();
      OnShowSettings();
    }
    return;
  }
  const TSettings& settings = Settings();
  if (settings.firewall || parts_.online == nullptr) return;

  const int64_t now = Now();
  const bool always_online = AlwaysOnline(settings.con_type);
  if (always_online) AnnounceIfDue(now);
  if (!parts_.online->FirstConnection) {
    parts_.online->FirstConnection = true;
    if (always_online && settings.httpproxy_autoloadlist && now - last_auto_download_ > kListDownloadEveryMs) {
      last_auto_download_ = now;
      parts_.online->do_autoupdatelist();
    }
  }
  if (always_online) RequestNodeListIfDue(now);
}

void TMainLogic::ClientConnects() {
  if (parts_.online == nullptr) return;
  const int64_t now = Now();
  if (!parts_.online->FirstConnection) {
    parts_.online->FirstConnection = true;
    // A failed download clears the flag so that a later connection tries again; while
    // the directory cannot be reached that would be one download per browser
    // connection, so a retry waits its interval.
    if (Settings().httpproxy_autoloadlist &&
        (connection_download_at_ < 0 || now - connection_download_at_ > kConnectionDownloadRetryMs)) {
      connection_download_at_ = now;
      parts_.online->do_autoupdatelist();
    }
  }
  AnnounceIfDue(now);
  RequestNodeListIfDue(now);
}

void TMainLogic::GetLatestProxies() {
  if (parts_.online == nullptr) return;
  TOnlineServices* online = parts_.online;
  std::weak_ptr<Inbox> alive = inbox_;  // the answer may come after this object is gone
  Prompt().AskYesNo(
      "Do you want to get the latest proxy list from the url, as it is specified in the settings form, now ?",
      [online, alive](PromptAnswer answer) {
        auto inbox = alive.lock();
        if (!inbox || inbox->owner == nullptr || answer == PromptAnswer::No) return;
        online->UserRequestedDownload = true;
        online->do_autoupdatelist();
      });
}

void TMainLogic::StatusBarDoubleClicked() {
  if (parts_.online == nullptr) return;
  if (!parts_.online->GspRunning()) parts_.online->RequestNodeList();
  if (!parts_.online->IppRunning()) parts_.online->AnnounceNode();
}

void TMainLogic::AnnounceIfDue(int64_t now) {
  TOnlineServices& online = *parts_.online;
  if (!online.IppRunning() && now - online.LastIppTime() > kAnnounceEveryMs) online.AnnounceNode();
}

void TMainLogic::RequestNodeListIfDue(int64_t now) {
  TOnlineServices& online = *parts_.online;
  if (!online.GspRunning() && now - online.LastGspTime() > kNodeListEveryMs) online.RequestNodeList();
}

// ---- log lines

template <typename Write>
void TMainLogic::Deliver(const std::shared_ptr<Inbox>& inbox, int view, const Write& write) {
  bool post = false;
  {
    std::lock_guard lock(inbox->mutex);
    write(inbox->pending[view].NextSlot());
    if (!inbox->drain_posted) inbox->drain_posted = post = true;
  }
  if (!post) return;
  // One hand-over takes every line that arrives before it runs.
  std::weak_ptr<Inbox> weak = inbox;
  auto drain = [weak] {
    if (auto alive = weak.lock(); alive && alive->owner != nullptr) alive->owner->DrainInbox();
  };
  if (OnAppThread()) {
    drain();
  } else if (!PostToAppThread([weak, drain] {
               // A relay logs every block it moves: waking the app thread for each would
               // cost the relay a good part of its speed. The lines wait a moment and go
               // over together.
               if (auto alive = weak.lock(); alive && alive->owner != nullptr)
                 alive->owner->reactor_.RunAfter(kDrainDelayMs, drain);
             })) {
    std::lock_guard lock(inbox->mutex);
    inbox->drain_posted = false;  // no app thread (any more): the lines wait for the next one
  }
}

void TMainLogic::DrainInbox() {
  std::array<std::vector<std::string>, 3> taken;
  {
    std::lock_guard lock(inbox_->mutex);
    for (size_t view = 0; view < taken.size(); ++view) {
      taken[view].reserve(inbox_->pending[view].Size());
      // Copied, not moved: the slots keep their memory for the lines to come.
      inbox_->pending[view].TakeAll([&](const std::string& line) { taken[view].push_back(line); });
    }
    inbox_->drain_posted = false;
  }
  bool changed = false;
  for (size_t view = 0; view < taken.size(); ++view) {
    for (const std::string& line : taken[view]) {
      views_[view].Add(line);
      changed = true;
    }
  }
  if (changed) NotifyChanged();
}

TProxyClientEvent TMainLogic::SessionSink(const std::shared_ptr<Inbox>& inbox, int view, const char* prefix) {
  return [inbox, view, prefix](TProxyClient* sender, const char* msg) {
    // Read on the session's own thread: by the time the line is shown the session may be
    // gone.
    if (!IsCountedSession(sender) || msg == nullptr) return;
    char number[24] = "[";
    char* end = std::to_chars(number + 1, number + sizeof number - 2, sender->ClientNumber.load()).ptr;
    *end++ = ']';
    *end++ = ' ';
    const std::string_view head(number, static_cast<size_t>(end - number));
    Deliver(inbox, view, [&](std::string& slot) { slot.append(head).append(prefix).append(msg); });
  };
}

TProxyClientEvent TMainLogic::P1Sink() const {
  return SessionSink(inbox_, kInput, "");
}
TProxyClientEvent TMainLogic::P2Sink() const {
  return SessionSink(inbox_, kOutput, "");
}
TProxyClientEvent TMainLogic::VIPSink() const {
  return SessionSink(inbox_, kEvent, "VIP : ");
}

std::function<void(const std::string& line)> TMainLogic::EventLogSink() const {
  std::shared_ptr<Inbox> inbox = inbox_;
  return [inbox](const std::string& line) { Deliver(inbox, kEvent, [&](std::string& slot) { slot = line; }); };
}

// ---- what views show

int TMainLogic::CountedSessions() const {
  return sessions_.CountedSessions();
}

TStatusPanels TMainLogic::Panels() const {
  TStatusPanels panels;
  panels.panel[0] = parts_.online != nullptr ? parts_.online->Panel0() : "";
  panels.panel[1] = panel1_;
  panels.panel[2] = parts_.online != nullptr ? parts_.online->Panel2() : "";
  panels.panel[3] = parts_.routes != nullptr ? parts_.routes->Panel3() : "";
  if (panels.panel[0].empty()) panels.panel[0] = kPanel0Initial;
  if (panels.panel[2].empty()) panels.panel[2] = kPanel2Initial;
  if (panels.panel[3].empty()) panels.panel[3] = kPanel3Initial;
  return panels;
}

TTrayState TMainLogic::Tray() const {
  TTrayState tray;
  tray.tooltip = "Murkeler";
  if (parts_.routes == nullptr) return tray;
  if (!parts_.routes->TrayTooltip().empty()) tray.tooltip = parts_.routes->TrayTooltip();
  // In SUPER Murkel Mode the privacy of the surf depends on how the node link was made.
  if (parts_.routes->SurfMode() == smSuperMurkel) tray.tooltip += "\nNode link: " + NodeLinkText(LastNodeLink());
  tray.active = parts_.routes->TrayActive();
  tray.checked_mode = parts_.routes->CheckedMode();
  return tray;
}

std::string TMainLogic::NodeLinkLine() const {
  return NodeLinkStatus(*PublishedNodeList().Get());
}

std::string ProxyListSummary(const TProxyList& list) {
  int working = 0;
  for (int i = 0; i < list.Count(); ++i)
    if (list.Entry(i).Working() == "Yes") ++working;
  return std::to_string(list.Count()) + (list.Count() == 1 ? " proxy, " : " proxies, ") + std::to_string(working) +
         " working";
}

std::string TMainLogic::StatusText() const {
  const int mode = parts_.routes != nullptr ? parts_.routes->SurfMode() : smDirectNet;
  const TStatusPanels panels = Panels();
  std::string reason = parts_.routes != nullptr ? parts_.routes->ReasonText() : "";
  if (reason.empty()) reason = kNoModeChangeYet;
  std::string text;
  text += std::string("Surf mode: ") + kSurfModeListNames.at(static_cast<size_t>(mode)) + "\n";
  // The first questions a user has: where to point the browser, and whether there is
  // anything to surf through.
  if (parts_.listener != nullptr) {
    const int port = parts_.listener->BoundPort();
    text += "Port: " + (port >= 0 ? std::to_string(port) : std::string("not listening")) + "\n";
  }
  if (parts_.proxies != nullptr) text += "Proxy list: " + ProxyListSummary(*parts_.proxies) + "\n";
  text += "Running Connections: " + std::to_string(CountedSessions()) + "\n";
  text += "Sessions by phase: " + sessions_.PhaseCounts() + "\n";
  const int64_t socks_since_start = parts_.front != nullptr ? parts_.front->socks_sessions.load() : 0;
  text += "SOCKS sessions: " + std::to_string(sessions_.SocksSessions()) + " open, " +
          std::to_string(socks_since_start) + " since the start\n";
  text += panels.panel[3] + "\n";
  text += panels.panel[0] + "\n";
  text += panels.panel[2] + "\n";
  if (parts_.online != nullptr) {
    // What the two service panels cannot say: whether the services may run at all, and
    // what lies behind a failed announcement.
    if (!parts_.online->DirectorySet())
      text += std::string("Online services: off until a directory is set (") + kNoDirectoryText + ")\n";
    else
      text += "Online services: directory " + parts_.online->GspHost() + "\n";
    if (!parts_.online->AnnounceFailure().empty())
      text += "Announcement failed: " + parts_.online->AnnounceFailure() + "\n";
  }
  text += NodeLinkLine() + "\n";
  if (parts_.online != nullptr && !parts_.online->NodePin.empty())
    text += "This node's TLS key pin: " + parts_.online->NodePin + "\n";
  text += "Reason of the last change of the surfing mode: " + reason + "\n";
  const int aborts = parts_.front != nullptr ? parts_.front->outgoing_aborts.load() : outgoing_aborts_;
  text += "Number of Outgoing Connection Aborts: " + std::to_string(aborts) + "\n";
  // What use taught about the public proxies, and how fresh the list's verdicts are kept.
  if (parts_.routes != nullptr) {
    text += ProxyHealthStatus(parts_.routes->ProxyHealth());
    text += SiteExitsStatus(parts_.routes->SiteExits(), parts_.routes->SiteMoves());
  }
  if (parts_.freshness != nullptr)
    text += parts_.freshness->StatusLine() + "\n" + parts_.freshness->VerdictsLine() + "\n";
  // Requests wait for these (murkelerd --questions ask; answered by --answer).
  text += "Open questions: " + std::to_string(Prompt().OpenQuestions()) + "\n";
  return text;
}

}  // namespace mk
