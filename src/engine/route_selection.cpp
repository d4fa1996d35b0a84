#include "engine/route_selection.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <optional>

#include "common/random.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/node_link.h"
#include "http/status_page.h"
#include "net/app_thread.h"
#include "net/ip_address.h"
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

// How much longer than the question's time-out a session waits for its answer.
constexpr int64_t kQuestionGraceMs = 1000;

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

std::string RequestStoppedPage(int mode) {
  const char* title = "Murkeler - Request Stopped";
  const bool super = mode == smSuperMurkel;
  std::string page = PageStart(title) + PageH1(title);
  page += PageH3(super ? "No usable relay node was found for the SUPER Murkel Mode."
                       : "No usable public proxy was found for the Murkel Mode.");
  page +=
      "<P>This request was not sent. It was not sent by a less private route either: that needs your approval, "
      "and it was refused or not given in time.</P>"
      "<P>To go on: ";
  page += super ? "wait a few minutes for relay nodes, or update the node list; "
                : "check the proxy list or update it, so that at least two proxies work; ";
  page += "or choose a less private surf mode yourself.</P>";
  page += PageEnd();
  return CompleteResponse("503 Service Unavailable", "text/html", page);
}

// One open question about a less private route. Settled once: by the answer, by its
// time-out, by a cancel, or by the prompt dropping it.
struct TRouteSelection::Question {
  Question(int r, int m, std::chrono::steady_clock::time_point d) : reason(r), mode(m), deadline(d) {}
  const int reason;
  const int mode;
  const std::chrono::steady_clock::time_point deadline;
  bool settled = false;
  bool yes = false;
  bool lowered = false;  // the Yes took the mode down (it applies to every waiting request)
};

struct TRouteSelection::Questions {
  std::mutex mutex;
  std::condition_variable settled;
  std::vector<std::shared_ptr<Question>> open;
  bool closing = false;  // CancelQuestions ran: the agent is going

  // False when it was settled before.
  bool SettleLocked(Question& q, bool yes, bool lowered) {
    if (q.settled) return false;
    q.settled = true;
    q.yes = yes;
    q.lowered = lowered;
    std::erase_if(open, [&](const std::shared_ptr<Question>& o) { return o.get() == &q; });
    return true;
  }
  void Settle(Question& q, bool yes, bool lowered) {
    {
      std::lock_guard lock(mutex);
      SettleLocked(q, yes, lowered);
    }
    settled.notify_all();
  }
};

namespace {

// Held by the answer handed to the prompt: a question the prompt drops unanswered counts
// as No at once, so nobody waits for its time-out.
template <typename Board, typename Q>
struct UnansweredIsNo {
  UnansweredIsNo(std::shared_ptr<Board> b, std::shared_ptr<Q> q) : board(std::move(b)), question(std::move(q)) {}
  UnansweredIsNo(const UnansweredIsNo&) = delete;
  UnansweredIsNo& operator=(const UnansweredIsNo&) = delete;
  std::shared_ptr<Board> board;
  std::shared_ptr<Q> question;
  ~UnansweredIsNo() { board->Settle(*question, false, false); }
};

}  // namespace

TRouteSelection::TRouteSelection(const Published<ProxyRows>& proxy_rows, const Published<TLineList>& node_list,
                                 std::function<int64_t()> tick, const TTunnelRefusals& tunnel_refusals)
    : proxy_rows_(proxy_rows.Share()),
      node_list_(node_list.Share()),
      tick_(std::move(tick)),
      tunnel_refusals_(tunnel_refusals),
      questions_(std::make_shared<Questions>()) {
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

  ModeChange change;
  change.mode = mode;
  change.reason = reason;
  change.request_text = request_text;
  change.stop_on_failure = stop_on_failure;
  change.reason_text = (reason >= 0 && reason <= 4) ? kReasonTexts[reason] : "";
  if (stop_on_failure && reason != srUser && reason != srWindowShown) change.reason_text = kStoppedText;

  if (!IsFailureReason(reason)) {
    // The user's own choice, the stored mode again, or up to SUPER Murkel Mode: nothing
    // less private to approve.
    surf_mode_.store(mode, std::memory_order_release);
    if (OnAppThread())
      ShowModeChange(change);
    else
      PostToApp([this, change] { ShowModeChange(change); });
    return reason != srEnoughNodes;
  }

  if (OnAppThread()) {
    // Nothing here may wait: the answer would come too late for the request at hand, which
    // is stopped. The question still lets the user go down for the requests to come.
    auto question =
        std::make_shared<Question>(reason, mode, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(QuestionTimeoutMs.load()));
    AskModeChange(change, question);
    return true;
  }

  // A session thread: it waits for the answer to its own question, or to the one open for
  // the same decision; the app thread never does.
  std::unique_lock lock(questions_->mutex);
  for (;;) {
    if (questions_->closing) return true;
    std::shared_ptr<Question> question;
    for (const auto& open : questions_->open)
      if (open->reason == reason && open->mode == mode) question = open;
    const bool own = question == nullptr;
    if (own) {
      // The prompt closes the question at the time-out and answers No; the wait here ends a
      // little later, for a prompt that keeps no time itself.
      question = std::make_shared<Question>(
          reason, mode,
          std::chrono::steady_clock::now() + std::chrono::milliseconds(QuestionTimeoutMs.load() + kQuestionGraceMs));
      questions_->open.push_back(question);
      lock.unlock();
      const bool posted = PostToApp([this, change, question] { AskModeChange(change, question); });
      lock.lock();
      if (!posted) questions_->SettleLocked(*question, false, false);  // no app thread: nobody to ask
    }
    if (!questions_->settled.wait_until(lock, question->deadline, [&] { return question->settled; })) {
      questions_->SettleLocked(*question, false, false);
      lock.unlock();
      questions_->settled.notify_all();
      RouteLog("No answer within " + std::to_string(QuestionTimeoutMs.load() / 1000) +
               " s: counted as No, the request is stopped");
      return true;
    }
    if (!question->yes) return true;
    if (own || question->lowered) return false;
    // A Yes that kept the mode was for that one request: this one asks for itself.
  }
}

void TRouteSelection::ShowModeChange(const ModeChange& change) {
  if (change.reason == srUser && change.mode == smSuperMurkel && node_list_.Get()->Count() == 0 && OnRequestNodeList)
    OnRequestNodeList();

  ShowCurrentMode(change.reason_text);
  if (change.reason == srEnoughNodes && !change.stop_on_failure) Inform(change.reason_text);
  if (change.reason != srWindowShown && !change.stop_on_failure)
    Inform("Changed Surf Mode to " + ModeName(change.mode));
  if (change.reason == srUser && change.mode == smSuperMurkel && !change.stop_on_failure && !update_statusbar())
    Inform(kTooFewNodesForUserText);
}

void TRouteSelection::AskModeChange(const ModeChange& change, std::shared_ptr<Question> question) {
  if (change.stop_on_failure) {
    // The mode stays; the label says why the request waits.
    Prompt().Beep();
    reason_text_ = change.reason_text;
    NotifyChanged();
  }
  auto unanswered = std::make_shared<UnansweredIsNo<Questions, Question>>(questions_, question);
  std::weak_ptr<int> alive = alive_;
  // Prompts answer on the app thread, where this object is destroyed: the check is race-free.
  auto answer = [this, alive, change, question, unanswered](PromptAnswer a) {
    if (alive.lock())
      Answered(change, question, a == PromptAnswer::Yes);
    else
      unanswered->board->Settle(*question, false, false);
  };
  Prompt().AskYesNoWithin(change.reason_text + "\n\nDo you want to perform the request for " + change.request_text +
                              " in the less secure surf mode ?",
                          std::chrono::milliseconds(QuestionTimeoutMs.load()), std::move(answer));
}

bool TRouteSelection::Answered(const ModeChange& change, const std::shared_ptr<Question>& question, bool yes) {
  const bool lower = yes && !change.stop_on_failure;
  {
    std::lock_guard lock(questions_->mutex);
    // A late answer (after the time-out or a cancel) changes nothing.
    if (!questions_->SettleLocked(*question, yes, lower)) return false;
    // Down before anyone waiting wakes: they go on by the mode the user chose.
    if (lower) surf_mode_.store(change.mode, std::memory_order_release);
  }
  questions_->settled.notify_all();
  if (lower) ShowModeLowered(change);
  return lower;
}

void TRouteSelection::ShowCurrentMode(const std::string& reason_text) {
  // Tooltip, menu check, picture and the stored mode follow the mode as it is now, also
  // when another thread changed it since this change was posted.
  const int current = SurfMode();
  tray_tooltip_ = "Murkeler - " + ModeName(current);
  checked_mode_ = current;
  if (Settings().httpproxy_typ != current) {
    Settings().httpproxy_typ = current;
    PublishSettings();
  }
  reason_text_ = reason_text;
  NotifyChanged();
}

void TRouteSelection::ShowModeLowered(const ModeChange& change) {
  ShowCurrentMode(change.reason_text);
  Inform(change.reason_text);
  Inform("Changed Surf Mode to " + ModeName(change.mode));
}

void TRouteSelection::CancelQuestions() {
  {
    std::lock_guard lock(questions_->mutex);
    // From now on a question is answered No before it is asked: the agent is going, and
    // nobody would answer it.
    questions_->closing = true;
    while (!questions_->open.empty()) questions_->SettleLocked(*questions_->open.front(), false, false);
  }
  questions_->settled.notify_all();
}

int TRouteSelection::OpenQuestions() const {
  std::lock_guard lock(questions_->mutex);
  return static_cast<int>(questions_->open.size());
}

// ---- choosers

bool TRouteSelection::ChooseProxyRoute(std::string& host, std::string& port, const std::string& request_text,
                                       bool& stop, TProxyUse use, const THopSet& avoid) {
  if (PickProxy(host, port, use, avoid)) {
    // Its wait counts from now (a node's onward hops report nothing: not counted).
    health_.Chosen(host, port, Now());
    stop = false;
    return true;
  }
  RouteLog("No proxies to use => change to Connect2net Mode");
  stop = SetSurfMode(smDirectNet, srTooFewProxies, request_text);
  return false;
}

bool TRouteSelection::ChooseOnwardProxy(std::string& host, std::string& port, TProxyUse use, const THopSet& avoid) {
  return PickProxy(host, port, use, avoid);
}

bool TRouteSelection::PickProxy(std::string& host, std::string& port, TProxyUse use, const THopSet& avoid) {
  host.clear();
  port.clear();
  const auto settings = SettingsSnapshot().Get();
  if (settings->speed_mode == 2) {
    // "host:port", or "[v6]:port": an IPv6 address's own colons are no field separators.
    if (!SplitHostAndPort(settings->selectionproxy, host, port)) {
      host = TextField(settings->selectionproxy, ':', 0);
      port = TextField(settings->selectionproxy, ':', 1);
    }
    if (port.empty()) port = "8080";
    // The user named this proxy: it is taken as written, whatever the checks said of it.
    if (settings->anononly)
      RouteLog("connect through the fixed proxy " + JoinHostAndPort(host, port) +
               " (your own choice: \"anonymous proxies only\" is not applied to it)");
    return true;
  }

  const auto rows = proxy_rows_.Get();
  // Taken once: every row of this choice is judged against the same set.
  const auto refusals = use == TProxyUse::kTunnel ? tunnel_refusals_.Snapshot() : nullptr;
  auto refuses_tunnels = [&](const ProxyEntry& row) {
    return refusals && refusals->contains(TTunnelRefusals::Key(row.Addr, row.Port()));
  };
  // A retry never goes back to a hop that already failed its request.
  auto avoided = [&](const ProxyEntry& row) {
    return !avoid.empty() && std::find(avoid.begin(), avoid.end(), row.Addr + ":" + row.Port()) != avoid.end();
  };
  const int64_t now = Now();
  if (settings->speed_mode == 3) {
    // The fastest: by what use measured where it measured something, else by the checked
    // "Speed" (fixed width, so its text order is duration order).
    std::vector<const ProxyEntry*> timed;
    std::vector<int64_t> checked_ms;
    std::vector<std::string> keys;
    for (const ProxyEntry& row : *rows) {
      if (row.Working() == "No" || refuses_tunnels(row) || avoided(row)) continue;
      if (settings->anononly && row.Anonymous() != "YES") continue;
      auto speed = ParseSpeed(row.Speed());
      if (!speed) continue;
      timed.push_back(&row);
      checked_ms.push_back(static_cast<int64_t>(speed->count()) * 1000);
      keys.push_back(TProxyHealth::Key(row.Addr, row.Port()));
    }
    if (!timed.empty()) {
      const auto standings = health_.Standings(keys, now);
      const bool any_usable = std::any_of(standings.begin(), standings.end(),
                                          [](const TProxyStanding& s) { return s.penalised_for_ms == 0; });
      auto figure = [&](size_t i) {
        return standings[i].first_byte_ms >= 0 ? standings[i].first_byte_ms : checked_ms[i];
      };
      auto text_key = [&](size_t i) { return timed[i]->Speed() + '\t' + timed[i]->Addr + '\t' + timed[i]->Port(); };
      auto better = [&](size_t a, size_t b) {
        if (!any_usable && standings[a].penalised_for_ms != standings[b].penalised_for_ms)
          return standings[a].penalised_for_ms < standings[b].penalised_for_ms;
        if (figure(a) != figure(b)) return figure(a) < figure(b);
        return CompareTextNoCase(text_key(a), text_key(b)) < 0;
      };
      std::optional<size_t> best;
      for (size_t i = 0; i < timed.size(); ++i) {
        if (any_usable && standings[i].penalised_for_ms > 0) continue;
        if (!best || better(i, *best)) best = i;
      }
      host = timed[*best]->Addr;
      port = timed[*best]->Port();
      return true;
    }
  }

  const double fast_limit = settings->fasttime;
  std::vector<const ProxyEntry*> candidates;
  std::vector<std::string> keys;
  // A verdict older than recheck_age may no longer hold (a proxy that turned to block
  // pages answers fast, and use alone cannot tell its page from the site's): while some
  // proxies were found working within that age, only they are chosen. The background
  // re-check makes the others fresh or "No" soon.
  const std::vector<int64_t> checked_at = settings->recheck_age > 0 ? CheckedAt(rows) : std::vector<int64_t>{};
  const int64_t wall_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto fresh = [&](const ProxyEntry& row) {
    const size_t i = static_cast<size_t>(&row - rows->data());
    if (i >= checked_at.size() || checked_at[i] == INT64_MIN || row.Working() != "Yes") return false;
    const int64_t age = wall_now - checked_at[i];
    return age > -60 && age < settings->recheck_age;
  };
  bool only_fresh = false;
  for (const ProxyEntry& row : *rows) {
    if (row.Working() == "No" || !IsPort(row.Port()) || refuses_tunnels(row) || avoided(row)) continue;
    if (settings->anononly && row.Anonymous() != "YES") continue;
    if (settings->speed_mode != 0) {
      auto speed = ParseSpeed(row.Speed());
      if (!speed || static_cast<double>(speed->count()) > fast_limit) continue;
    }
    const bool is_fresh = !checked_at.empty() && fresh(row);
    if (is_fresh && !only_fresh) {
      only_fresh = true;
      candidates.clear();
      keys.clear();
    }
    if (only_fresh && !is_fresh) continue;
    candidates.push_back(&row);
    keys.push_back(TProxyHealth::Key(row.Addr, row.Port()));
  }
  if (candidates.empty()) return false;

  const auto standings = health_.Standings(keys, now);
  // The host used last is no rule but a tie-breaker: one value shared by every session,
  // it spreads requests over proxies that are about as good, and never makes a request
  // take a slower proxy, or a less private route, for it.
  std::vector<bool> at_last_host(candidates.size(), false);
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < candidates.size(); ++i) at_last_host[i] = candidates[i]->Addr == last_proxy_host_;
  }
  const size_t index = ChooseProxyIndex(standings, at_last_host, [] {
    constexpr int kSteps = 1 << 30;
    return static_cast<double>(Random(kSteps)) / kSteps;
  });
  host = candidates[index]->Addr;
  port = candidates[index]->Port();
  {
    std::lock_guard lock(mutex_);
    last_proxy_host_ = host;
  }
  if (standings[index].penalised_for_ms > 0)
    RouteLog("every proxy that could serve is penalised: " + JoinHostAndPort(host, port) + " is back first, in " +
             std::to_string((standings[index].penalised_for_ms + 999) / 1000) + " s");
  RouteLog("connect through " + JoinHostAndPort(host, port));
  return true;
}

std::vector<int64_t> TRouteSelection::CheckedAt(const std::shared_ptr<const ProxyRows>& rows) {
  std::lock_guard lock(checked_at_mutex_);
  if (checked_at_rows_ != rows) {
    checked_at_.assign(rows->size(), INT64_MIN);
    for (size_t i = 0; i < rows->size(); ++i)
      if (auto tested = ParseLastTest((*rows)[i].LastTest()))
        checked_at_[i] = std::chrono::duration_cast<std::chrono::seconds>(tested->time_since_epoch()).count();
    checked_at_rows_ = rows;
  }
  return checked_at_;
}

bool TRouteSelection::ChooseNodeRoute(std::string& host, std::string& port, std::string& key, bool& stop,
                                      const std::string& request_text, TProxyUse use, const THopSet& avoid) {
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
      if (TabField(row, 0) != last_node_host_ && !IsPenalisedLocked(TabField(row, 0), TabField(row, 2), Now()) &&
          (!SettingsSnapshot().Get()->tls_nodes_only ||
           !NodePinFor(*nodes, TabField(row, 0), TabField(row, 1), TabField(row, 2)).empty())) {
        host = TabField(row, 0);
        port = TabField(row, 1);
        key = TabField(row, 2);
        log_line = "MURKEL connect through GOODONE:" + JoinHostAndPort(host, port);
      }
    }
    if (log_line.empty()) {
      const int64_t now = Now();
      std::vector<const std::string*> candidates;
      for (const std::string& row : nodes->Lines()) {
        if (IsRetiredNodeVersion(NodeVersion(row)) || IsPenalisedLocked(row, now) || IsNodeUnavailable(row) ||
            !NodeLinkAllowed(row))
          continue;
        candidates.push_back(&row);
      }
      if (!candidates.empty()) {
        const std::string& row = *candidates[static_cast<size_t>(Random(static_cast<int>(candidates.size())))];
        host = NodeAddress(row);
        port = NodePort(row);
        key = NodeKey(row);
        log_line = "MURKEL connect through " + JoinHostAndPort(host, port);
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
  if (SettingsSnapshot().Get()->tls_nodes_only && !nodes->Lines().empty() && !AnyPrivateNode(*nodes))
    RouteLog("No node with a private (TLS) link is known; only such nodes are used (tls_nodes_only)");
  if (SetSurfMode(smMurkel, srTooFewNodes, request_text)) {
    stop = true;
    return false;
  }
  // Unchained through a public proxy, or directly when there is none either.
  ChooseProxyRoute(host, port, request_text, stop, use, avoid);
  return false;
}

// ---- public proxies learned from use

void TRouteSelection::NoteProxyFailure(const std::string& host, const std::string& port, THopFailure why) {
  const TProxyPenalty penalty = health_.Failure(host, port, why, Now());
  const std::string proxy = JoinHostAndPort(host, port);
  if (penalty.penalty_ms > 0)
    RouteLog("penalty: proxy " + proxy + " for " + std::to_string((penalty.penalty_ms + 999) / 1000) + " s (" +
             HopFailureText(why) + ")");
  if (penalty.keeps_failing)
    RouteLog("proxy " + proxy + " failed " + std::to_string(penalty.failures) +
             " times in a row: the list is to mark it not working");
  TProxyFailureNotice notice{host, port, why, penalty.keeps_failing};
  if (PostToApp([this, notice] {
        if (OnProxyFailed) OnProxyFailed(notice);
      }))
    return;
  // Used alone, without an app thread: every caller counts as the app thread.
  if (AppReactor() == nullptr && OnProxyFailed) OnProxyFailed(notice);
}

void TRouteSelection::NoteProxyAnswer(const std::string& host, const std::string& port, int64_t first_byte_ms,
                                      int64_t body_bytes, int64_t body_ms) {
  health_.Answer(host, port, first_byte_ms, body_bytes, body_ms, Now());
}

std::vector<TProxyHealthRow> TRouteSelection::ProxyHealth() const {
  return health_.Rows(Now());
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
