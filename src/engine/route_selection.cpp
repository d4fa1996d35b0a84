#include "engine/route_selection.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "common/random.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/node_link.h"
#include "net/app_thread.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

const char* const kReasonTexts[] = {
    "USER changed surfmode. Your change will be active with the next http-request!",
    "Not changed",
    "Not enough proxies found for the Murkel Mode. For the Murkel mode you need at least two working proxies! "
    "Therefore changed into Direct Mode",
    "Not enough  proxies found for the SUPER Murkel Mode! Therefore changed into the Murkel mode. Please try the "
    "Super Murkel Mode in few minutes again!",
    "Automatically changed into SUPER Murkel Mode",
};
const char* const kStoppedText =
    "For security reasons this transmission is stopped and need your approval to be procceeded. To continue normal "
    "surfing change to a less secure surf mode manually!";
const char* const kTooFewNodesForUserText =
    "Not enough  proxies found for the SUPER Murkel Mode! Please change into the Murkel mode and try to use the Super "
    "Murkel Mode in few minutes again!";

bool IsFailureReason(int reason) {
  return reason == srTooFewProxies || reason == srTooFewNodes;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A usable port: the whole text a number from 1 to 65535.
bool IsPort(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto value = ParseInt(text);
  return value && *value > 0 && *value <= 65535;
}

// A row field must not carry the separator, or every later field moves.
std::string RowField(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

bool SameNode(const std::string& row, const std::string& address, const std::string& key) {
  return TabField(row, 0) == address && TabField(row, 2) == key;
}

bool IsKnownIn(const TLineList& nodes, const std::string& address) {
  for (const std::string& row : nodes.Lines())
    if (NodeAddress(row) == address) return true;
  return false;
}

// Puts `row` in place of the rows of the same node, or at the end when there are none.
void ReplaceNodeRow(std::vector<std::string>& rows, const std::string& row, const std::string& address,
                    const std::string& key) {
  auto first = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return SameNode(r, address, key); });
  if (first == rows.end()) {
    rows.push_back(row);
    return;
  }
  *first = row;
  rows.erase(std::remove_if(first + 1, rows.end(), [&](const std::string& r) { return SameNode(r, address, key); }),
             rows.end());
}

std::string ModeName(int mode) {
  return kSurfModeShortNames[static_cast<size_t>(mode)];
}

}  // namespace

bool IsNodeUnavailable(const std::string& node_row) {
  std::string status = NodeStatus(node_row);
  return status == "1" || status == "2";
}

// The answer to one question from a session thread. Given once; a second answer (the
// prompt's after a cancel) is dropped. Gone unanswered, its promise breaks and the
// waiting thread takes that as "stop".
class TRouteSelection::AnswerSlot {
 public:
  std::future<bool> Future() { return promise_.get_future(); }
  void Give(bool perform) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    promise_.set_value(perform);
  }

 private:
  std::mutex mutex_;
  bool given_ = false;
  std::promise<bool> promise_;
};

TRouteSelection::TRouteSelection(const Published<ProxyRows>& proxy_rows, const Published<TLineList>& node_list,
                                 std::function<int64_t()> tick, const TTunnelRefusals& tunnel_refusals)
    : proxy_rows_(proxy_rows), node_list_(node_list), tick_(std::move(tick)), tunnel_refusals_(tunnel_refusals) {
  int mode = Settings().httpproxy_typ;
  if (mode < smDirectNet || mode > smSuperMurkel) mode = smDirectNet;
  surf_mode_.store(mode);
  checked_mode_ = mode;
  tray_tooltip_ = "Murkeler - " + ModeName(mode);
}

TRouteSelection::~TRouteSelection() {
  CancelQuestions();
}

int64_t TRouteSelection::Now() const {
  return tick_ ? tick_() : GetTickCount();
}

void TRouteSelection::RouteLog(const std::string& line) const {
  if (OnRouteLog) OnRouteLog(line);
}

bool TRouteSelection::PostToApp(std::function<void()> fn) {
  std::weak_ptr<int> alive = alive_;
  // The check runs on the app thread, where this object is destroyed: no race with it.
  return PostToAppThread([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void TRouteSelection::ListsChanged() {
  if (OnAppThread()) {
    NotifyChanged();
    return;
  }
  if (view_posted_.exchange(true)) return;  // one refresh is on its way already
  if (!PostToApp([this] {
        view_posted_ = false;
        NotifyChanged();
      }))
    view_posted_ = false;
}

void TRouteSelection::Inform(const std::string& text) {
  if (OnInformation) OnInformation(text);
}

// ---- surf mode

bool TRouteSelection::SetSurfMode(int mode, int reason, const std::string& request_text) {
  if (mode < smDirectNet || mode > smSuperMurkel) mode = smDirectNet;
  const bool stop_on_failure = SettingsSnapshot().Get()->stoponfailure;
  // With stoponfailure a failure never lowers the mode by itself.
  if (!(stop_on_failure && IsFailureReason(reason))) surf_mode_.store(mode, std::memory_order_release);

  ModeChange change;
  change.mode = mode;
  change.reason = reason;
  change.request_text = request_text;
  change.stop_on_failure = stop_on_failure;
  change.reason_text = (reason >= 0 && reason <= 4) ? kReasonTexts[reason] : "";
  if (stop_on_failure && reason != srUser && reason != srWindowShown) change.reason_text = kStoppedText;

  const bool asks = reason != srUser && reason != srWindowShown;
  // A question nobody waits for: shown all the same, its answer changes nothing.
  const std::function<void(PromptAnswer)> unheeded =
      asks ? std::function<void(PromptAnswer)>([](PromptAnswer) {}) : std::function<void(PromptAnswer)>();
  if (OnAppThread()) {
    // Nothing here may wait: the answer would come too late for the request at hand.
    ShowModeChange(change, unheeded);
    if (!asks) return true;
    return IsFailureReason(reason);  // the cautious choice: not via the less private route
  }
  if (!IsFailureReason(reason)) {
    PostToApp([this, change, unheeded] { ShowModeChange(change, unheeded); });
    return !asks;
  }

  // A session thread: it waits for its answer; the app thread never does.
  auto slot = std::make_shared<AnswerSlot>();
  std::future<bool> answer = slot->Future();
  {
    std::lock_guard lock(questions_mutex_);
    std::erase_if(questions_, [](const std::weak_ptr<AnswerSlot>& q) { return q.expired(); });
    questions_.push_back(slot);
  }
  bool posted = PostToApp(
      [this, change, slot] { ShowModeChange(change, [slot](PromptAnswer a) { slot->Give(a == PromptAnswer::Yes); }); });
  slot.reset();  // only the question holds it now: dropped unanswered, the promise breaks
  if (!posted) return true;
  try {
    return !answer.get();
  } catch (const std::future_error&) {
    return true;
  }
}

void TRouteSelection::ShowModeChange(const ModeChange& change, std::function<void(PromptAnswer)> answer) {
  if (change.reason == srUser && change.mode == smSuperMurkel && node_list_.Get()->Count() == 0 && OnRequestNodeList)
    OnRequestNodeList();
  if (change.stop_on_failure && IsFailureReason(change.reason)) Prompt().Beep();

  // Tooltip, menu check and picture follow the mode as it is now, also when another
  // thread changed it since this change was posted.
  const int current = SurfMode();
  tray_tooltip_ = "Murkeler - " + ModeName(current);
  checked_mode_ = current;
  if (Settings().httpproxy_typ != current) {
    Settings().httpproxy_typ = current;
    PublishSettings();
  }
  reason_text_ = change.reason_text;
  NotifyChanged();

  if (answer) {
    if (!change.stop_on_failure) Inform(change.reason_text);
    Prompt().AskYesNo(change.reason_text + "\n\nDo you want to perform Request [" + change.request_text +
                          "] in the less secure surf mode ?",
                      std::move(answer));
  }
  if (change.reason != srWindowShown && !change.stop_on_failure)
    Inform("Changed Surf Mode to " + ModeName(change.mode));
  if (change.reason == srUser && change.mode == smSuperMurkel && !change.stop_on_failure && !update_statusbar())
    Inform(kTooFewNodesForUserText);
}

void TRouteSelection::CancelQuestions() {
  std::vector<std::shared_ptr<AnswerSlot>> open;
  {
    std::lock_guard lock(questions_mutex_);
    for (auto& q : questions_)
      if (auto slot = q.lock()) open.push_back(std::move(slot));
    questions_.clear();
  }
  for (auto& slot : open) slot->Give(false);
}

// ---- choosers

bool TRouteSelection::ChooseProxyRoute(std::string& host, std::string& port, const std::string& request_text,
                                       bool& stop, TProxyUse use) {
  if (PickProxy(host, port, use)) {
    stop = false;
    return true;
  }
  RouteLog("No proxies to use => change to Connect2net Mode");
  stop = SetSurfMode(smDirectNet, srTooFewProxies, request_text);
  return false;
}

bool TRouteSelection::ChooseOnwardProxy(std::string& host, std::string& port, TProxyUse use) {
  return PickProxy(host, port, use);
}

bool TRouteSelection::PickProxy(std::string& host, std::string& port, TProxyUse use) {
  host.clear();
  port.clear();
  const auto settings = SettingsSnapshot().Get();
  if (settings->speed_mode == 2) {
    host = TextField(settings->selectionproxy, ':', 0);
    port = TextField(settings->selectionproxy, ':', 1);
    if (port.empty()) port = "8080";
    return true;
  }

  const auto rows = proxy_rows_.Get();
  // Taken once: every row of this choice is judged against the same set.
  const auto refusals = use == TProxyUse::kTunnel ? tunnel_refusals_.Snapshot() : nullptr;
  auto refuses_tunnels = [&](const ProxyEntry& row) {
    return refusals && refusals->contains(TTunnelRefusals::Key(row.Addr, row.Port()));
  };
  if (settings->speed_mode == 3) {
    // The fastest by the text of "Speed" (fixed width, so text order is duration order).
    std::vector<const ProxyEntry*> timed;
    for (const ProxyEntry& row : *rows)
      if (row.Working() != "No" && ParseSpeed(row.Speed()) && !refuses_tunnels(row)) timed.push_back(&row);
    if (!timed.empty()) {
      auto key = [](const ProxyEntry* e) { return e->Speed() + '\t' + e->Addr + '\t' + e->Port(); };
      const ProxyEntry* fastest = *std::min_element(
          timed.begin(), timed.end(), [&](auto* a, auto* b) { return CompareTextNoCase(key(a), key(b)) < 0; });
      host = fastest->Addr;
      port = fastest->Port();
      return true;
    }
  }

  const double fast_limit = settings->fasttime;
  bool chosen = false;
  {
    std::lock_guard lock(mutex_);
    std::vector<const ProxyEntry*> candidates;
    for (const ProxyEntry& row : *rows) {
      if (row.Working() == "No" || !IsPort(row.Port()) || row.Addr == last_proxy_host_ || refuses_tunnels(row))
        continue;
      if (settings->anononly && row.Anonymous() != "YES") continue;
      if (settings->speed_mode != 0) {
        auto speed = ParseSpeed(row.Speed());
        if (!speed || static_cast<double>(speed->count()) > fast_limit) continue;
      }
      candidates.push_back(&row);
    }
    if (!candidates.empty()) {
      const ProxyEntry* pick = candidates[static_cast<size_t>(Random(static_cast<int>(candidates.size())))];
      host = pick->Addr;
      port = pick->Port();
      last_proxy_host_ = host;
      chosen = true;
    }
  }
  if (chosen) RouteLog("connect through " + host + ":" + port);
  return chosen;
}

bool TRouteSelection::ChooseNodeRoute(std::string& host, std::string& port, std::string& key, bool& stop,
                                      const std::string& request_text, TProxyUse use) {
  stop = false;
  host.clear();
  port.clear();
  key.clear();
  const auto nodes = node_list_.Get();
  std::string log_line;
  bool pruned = false;
  {
    std::lock_guard lock(mutex_);
    pruned = DropUnknownNodesLocked(good_, *nodes);
    if (!good_.empty()) {
      const std::string& row = good_[static_cast<size_t>(Random(static_cast<int>(good_.size())))];
      // A node that failed since it was booked good waits out its penalty like any other.
      if (TabField(row, 0) != last_node_host_ && !IsPenalisedLocked(TabField(row, 0), TabField(row, 2), Now())) {
        host = TabField(row, 0);
        port = TabField(row, 1);
        key = TabField(row, 2);
        log_line = "MURKEL connect through GOODONE:" + host + ":" + port;
      }
    }
    if (log_line.empty()) {
      const int64_t now = Now();
      std::vector<const std::string*> candidates;
      for (const std::string& row : nodes->Lines()) {
        if (IsRetiredNodeVersion(NodeVersion(row)) || IsPenalisedLocked(row, now) || IsNodeUnavailable(row)) continue;
        candidates.push_back(&row);
      }
      if (!candidates.empty()) {
        const std::string& row = *candidates[static_cast<size_t>(Random(static_cast<int>(candidates.size())))];
        host = NodeAddress(row);
        port = NodePort(row);
        key = NodeKey(row);
        log_line = "MURKEL connect through " + host + ":" + port;
      }
    }
    if (!log_line.empty()) last_node_host_ = host;
  }
  if (pruned) ListsChanged();
  if (!log_line.empty()) {
    RouteLog(log_line);
    return true;
  }

  RouteLog("No Murkel Proxies to Use");
  if (SetSurfMode(smMurkel, srTooFewNodes, request_text)) {
    stop = true;
    return false;
  }
  // Unchained through a public proxy, or directly when there is none either.
  ChooseProxyRoute(host, port, request_text, stop, use);
  return false;
}

// ---- node bookkeeping

bool TRouteSelection::IsPenalisedLocked(const std::string& node_row, int64_t now) const {
  return IsPenalisedLocked(NodeAddress(node_row), NodeKey(node_row), now);
}

bool TRouteSelection::IsPenalisedLocked(const std::string& address, const std::string& key, int64_t now) const {
  for (const std::string& bad : bad_) {
    if (!SameNode(bad, address, key)) continue;
    // A row that cannot be read keeps the node out as long as the longest penalty.
    const int64_t since = ParseInt(TabField(bad, 3)).value_or(now);
    const std::string penalty_text = TabField(bad, 5);
    const int64_t penalty =
        penalty_text == "-1" ? kDefaultNodePenaltyMs : ParseInt(penalty_text).value_or(kDefaultNodePenaltyMs);
    if (penalty > now - since) return true;
  }
  return false;
}

bool TRouteSelection::IsGoodLocked(const std::string& node_row) const {
  const std::string address = NodeAddress(node_row);
  const std::string key = NodeKey(node_row);
  return std::any_of(good_.begin(), good_.end(), [&](const std::string& r) { return SameNode(r, address, key); });
}

bool TRouteSelection::DropUnknownNodesLocked(std::vector<std::string>& rows, const TLineList& nodes) {
  return std::erase_if(rows, [&](const std::string& r) { return !IsKnownIn(nodes, TabField(r, 0)); }) > 0;
}

bool TRouteSelection::IsKnownNode(const std::string& address) const {
  return IsKnownIn(*node_list_.Get(), address);
}

bool TRouteSelection::IsNodePenalised(const std::string& node_row) const {
  const int64_t now = Now();
  std::lock_guard lock(mutex_);
  return IsPenalisedLocked(node_row, now);
}

bool TRouteSelection::IsNodeGood(const std::string& node_row) const {
  std::lock_guard lock(mutex_);
  return IsGoodLocked(node_row);
}

void TRouteSelection::MarkNodeBad(const std::string& host, const std::string& port, const std::string& key,
                                  const std::string& penalty, const std::string& message) {
  const std::string row = RowField(host) + '\t' + RowField(port) + '\t' + RowField(key) + '\t' + std::to_string(Now()) +
                          '\t' + RowField(message) + '\t' + RowField(penalty);
  {
    std::lock_guard lock(mutex_);
    ReplaceNodeRow(bad_, row, RowField(host), RowField(key));
  }
  ListsChanged();
  update_statusbar();
}

void TRouteSelection::MarkNodeGood(const std::string& host, const std::string& port, const std::string& key,
                                   const std::string& message) {
  const std::string row = RowField(host) + '\t' + RowField(port) + '\t' + RowField(key) + '\t' + std::to_string(Now()) +
                          '\t' + RowField(message);
  {
    std::lock_guard lock(mutex_);
    ReplaceNodeRow(good_, row, RowField(host), RowField(key));
  }
  ListsChanged();
  update_statusbar();
}

TLineList TRouteSelection::GooDList() const {
  std::lock_guard lock(mutex_);
  return TLineList(good_);
}

TLineList TRouteSelection::BadList() const {
  std::lock_guard lock(mutex_);
  return TLineList(bad_);
}

std::string TRouteSelection::LastProxyHost() const {
  std::lock_guard lock(mutex_);
  return last_proxy_host_;
}

std::string TRouteSelection::LastNodeHost() const {
  std::lock_guard lock(mutex_);
  return last_node_host_;
}

// ---- status

TRouteSelection::NodeCounts TRouteSelection::CountNodes() {
  const auto nodes = node_list_.Get();
  const int64_t now = Now();
  NodeCounts counts;
  std::lock_guard lock(mutex_);
  DropUnknownNodesLocked(good_, *nodes);
  DropUnknownNodesLocked(bad_, *nodes);
  for (const std::string& row : nodes->Lines())
    if (!IsPenalisedLocked(row, now) && !IsGoodLocked(row) && !IsNodeUnavailable(row)) ++counts.untested;
  counts.good = static_cast<int>(good_.size());
  counts.bad = static_cast<int>(bad_.size());
  return counts;
}

bool TRouteSelection::update_statusbar() {
  const NodeCounts counts = CountNodes();
  const bool available = counts.good + counts.untested >= 2;
  if (OnAppThread()) {
    ShowStatus(counts, available);
  } else if (!status_posted_.exchange(true)) {
    // Counted afresh on the app thread; many marks in a row make one refresh.
    if (!PostToApp([this] {
          status_posted_ = false;
          update_statusbar();
        }))
      status_posted_ = false;
  }
  return available;
}

void TRouteSelection::ShowStatus(const NodeCounts& counts, bool available) {
  panel1_ = "Running Connections: " + std::to_string(OnCountSessions ? OnCountSessions() : 0);
  panel3_ = "Good: " + std::to_string(counts.good) + " | Untested: " + std::to_string(counts.untested) +
            " | Bad: " + std::to_string(counts.bad);
  tray_active_ = available;
  if (available && SettingsSnapshot().Get()->autochange && SurfMode() != smSuperMurkel)
    SetSurfMode(smSuperMurkel, srEnoughNodes, "");
  tray_tooltip_ = "Murkeler - " + ModeName(SurfMode());
  NotifyChanged();
}

}  // namespace mk
