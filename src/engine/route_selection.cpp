#include "engine/route_selection.h"

#include <chrono>

#include "common/settings.h"
#include "common/tick.h"
#include "http/status_page.h"
#include "net/app_thread.h"
#include "net/ip_address.h"

namespace mk {
namespace {

// The reasons for a change, as the label and the question show them. Those of a failure
// are said before anything changed: they name what went wrong, not a change that the
// user's answer may still refuse.
const char* const kReasonTexts[] = {
    "USER changed surfmode. Your change will be active with the next http-request!",
    "Not changed",
    "No working proxy was left to take this request in Murkel Mode.",
    "No usable relay node was left to take this request in SUPER Murkel Mode.",
    "Automatically changed into SUPER Murkel Mode",
};
const char* const kStoppedText =
    "For your privacy this request waits for your approval, and the surf mode stays as it is (stoponfailure). To "
    "surf on normally, choose a less private surf mode yourself.";
const char* const kTooFewNodesForUserText =
    "Too few relay nodes are known for SUPER Murkel Mode: it needs two that work or are untested. The surf mode is "
    "SUPER Murkel Mode all the same; a request that finds no node asks you before it goes by Murkel Mode. Update "
    "the node list, or try again in a few minutes.";

// How much longer than the question's time-out a session waits for its answer.
constexpr int64_t kQuestionGraceMs = 1000;

bool IsFailureReason(int reason) {
  return reason == srTooFewProxies || reason == srTooFewNodes;
}

std::string ModeName(int mode) {
  return kSurfModeShortNames[static_cast<size_t>(mode)];
}

std::string FullModeName(int mode) {
  return kSurfModeListNames[static_cast<size_t>(mode)];
}

}  // namespace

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
                : "check the proxy list or update it, so that a proxy works; ";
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
  // A session waits for the answer; a question asked on the app thread stopped its request
  // at once, and its answer can only change the mode.
  bool request_waits = true;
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
    : node_list_(node_list.Share()),
      tick_(std::move(tick)),
      proxies_(proxy_rows, tunnel_refusals, [this](const std::string& line) { RouteLog(line); }),
      nodes_(node_list),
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
    auto question = std::make_shared<Question>(
        reason, mode, std::chrono::steady_clock::now() + std::chrono::milliseconds(QuestionTimeoutMs.load()));
    question->request_waits = false;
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
  questions_asked_.fetch_add(1, std::memory_order_relaxed);
  auto unanswered = std::make_shared<UnansweredIsNo<Questions, Question>>(questions_, question);
  std::weak_ptr<int> alive = alive_;
  // Prompts answer on the app thread, where this object is destroyed: the check is race-free.
  auto answer = [this, alive, change, question, unanswered](PromptAnswer a) {
    if (alive.lock())
      Answered(change, question, a);
    else
      unanswered->board->Settle(*question, false, false);
  };
  const std::string lower = FullModeName(change.mode);
  const std::string now = FullModeName(SurfMode());
  const std::string ask = change.reason_text + "\n\nSend the request for " + change.request_text + " by " + lower + "?";
  const auto timeout = std::chrono::milliseconds(QuestionTimeoutMs.load());
  if (change.stop_on_failure) {
    // The mode is kept whatever the answer: a Yes is for this request only.
    Prompt().AskYesNoWithin(ask + "\n\nYes sends this request only; the surf mode stays " + now + ".", timeout,
                            [answer](PromptAnswer a) { answer(a == PromptAnswer::Yes ? PromptAnswer::Once : a); });
    return;
  }
  Prompt().AskOnceOrForGoodWithin(ask + "\n\n\"" + kOnceLabel + "\": this request goes by " + lower +
                                      "; the surf mode stays " + now + ".\n\"" + kForGoodLabel +
                                      "\": the surf mode becomes " + lower +
                                      " for every request.\n\"No\": this request is stopped.",
                                  timeout, std::move(answer));
}

bool TRouteSelection::Answered(const ModeChange& change, const std::shared_ptr<Question>& question, PromptAnswer a) {
  const bool yes = a == PromptAnswer::Yes || a == PromptAnswer::Once;
  const bool lower = a == PromptAnswer::Yes && !change.stop_on_failure;
  {
    std::lock_guard lock(questions_->mutex);
    // A late answer (after the time-out or a cancel) changes nothing.
    if (!questions_->SettleLocked(*question, yes, lower)) return false;
    // Down before anyone waiting wakes: they go on by the mode the user chose.
    if (lower) surf_mode_.store(change.mode, std::memory_order_release);
  }
  questions_->settled.notify_all();
  (lower ? answers_switch_mode_ : yes ? answers_this_request_ : answers_no_).fetch_add(1, std::memory_order_relaxed);
  if (lower) {
    RouteLog("answered \"" + std::string(kForGoodLabel) + "\": the surf mode is now " + FullModeName(change.mode));
    ShowModeLowered(change);
  } else if (yes) {
    // Said, because nothing else shows it: the mode, the label and the tray stay as they were.
    const std::string text =
        (question->request_waits
             ? "Only the request for " + change.request_text + " goes by " + FullModeName(change.mode)
             : "The request for " + change.request_text + " was stopped already") +
        "; the surf mode stays " + FullModeName(SurfMode()) + ".";
    RouteLog("answered \"" + std::string(kOnceLabel) + "\": " + text);
    Inform(text);
  }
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

std::array<int64_t, kHopFailureKinds> TRouteSelection::HopFailures() const {
  std::array<int64_t, kHopFailureKinds> counts{};
  for (size_t i = 0; i < kHopFailureKinds; ++i) counts[i] = hop_failures_[i].load(std::memory_order_relaxed);
  return counts;
}

TRouteSelection::TQuestionCounts TRouteSelection::QuestionCounts() const {
  return {questions_asked_.load(std::memory_order_relaxed), answers_this_request_.load(std::memory_order_relaxed),
          answers_switch_mode_.load(std::memory_order_relaxed), answers_no_.load(std::memory_order_relaxed)};
}

// ---- choosers

bool TRouteSelection::ChooseProxyRoute(std::string& host, std::string& port, const std::string& request_text,
                                       bool& stop, TProxyUse use, const THopSet& avoid, const std::string& site,
                                       std::string* moved_from) {
  const std::optional<TSiteWish> wish = SiteWish(site);
  if (proxies_.Pick(host, port, use, avoid, Now(), wish.value_or(TSiteWish{}))) {
    // Its wait counts from now (a node's onward hops report nothing: not counted).
    proxies_.Health().Chosen(host, port, Now());
    if (wish) HoldSite(site, host + ":" + port, moved_from);
    stop = false;
    return true;
  }
  RouteLog("No proxies to use: Direct Net only if the user agrees");
  stop = SetSurfMode(smDirectNet, srTooFewProxies, request_text);
  return false;
}

namespace {
int64_t SiteExitIdleMs(const TSettings& settings) {
  return static_cast<int64_t>(std::max(1, settings.site_exit_idle)) * 1000;
}
}  // namespace

std::optional<TSiteWish> TRouteSelection::SiteWish(const std::string& site) const {
  const auto settings = SettingsSnapshot().Get();
  if (!settings->site_exits || site.empty()) return std::nullopt;
  const int64_t idle_ms = SiteExitIdleMs(*settings);
  return TSiteWish{site_exits_.Held(site, Now(), idle_ms), site_exits_.HeldByOthers(site, Now(), idle_ms)};
}

void TRouteSelection::HoldSite(const std::string& site, const std::string& exit, std::string* moved_from) {
  const std::string left = site_exits_.Hold(site, exit, Now(), SiteExitIdleMs(*SettingsSnapshot().Get()));
  if (!left.empty()) RouteLog("site " + site + " moves from " + left + " to " + exit);
  if (moved_from != nullptr) *moved_from = left;
}

bool TRouteSelection::ChooseOnwardProxy(std::string& host, std::string& port, TProxyUse use, const THopSet& avoid) {
  return proxies_.Pick(host, port, use, avoid, Now());
}

bool TRouteSelection::ChooseNodeRoute(std::string& host, std::string& port, std::string& key, bool& stop,
                                      const std::string& request_text, TProxyUse use, const THopSet& avoid,
                                      const std::string& site, std::string* moved_from) {
  stop = false;
  std::vector<std::string> log_lines;
  bool pruned = false;
  const std::optional<TSiteWish> wish = SiteWish(site);
  const bool chosen = nodes_.Choose(host, port, key, log_lines, pruned, Now(), wish ? &*wish : nullptr);
  if (pruned) ListsChanged();
  for (const std::string& line : log_lines) RouteLog(line);
  if (chosen) {
    if (wish) HoldSite(site, JoinHostAndPort(host, port), moved_from);
    return true;
  }

  if (SetSurfMode(smMurkel, srTooFewNodes, request_text)) {
    stop = true;
    return false;
  }
  // Unchained through a public proxy, or directly when there is none either.
  ChooseProxyRoute(host, port, request_text, stop, use, avoid);
  return false;
}

// ---- public proxies learned from use

void TRouteSelection::NoteProxyFailure(const std::string& host, const std::string& port, THopFailure why,
                                       const std::string& destination) {
  const auto kind = static_cast<size_t>(why);
  if (kind < kHopFailureKinds) hop_failures_[kind].fetch_add(1, std::memory_order_relaxed);
  if (proxies_.DestinationFaults().Failed(destination, host + ":" + port, why, Now())) {
    destination_faults_.fetch_add(1, std::memory_order_relaxed);
    proxies_.Health().Excused(host, port);
    RouteLog("no penalty: proxy " + JoinHostAndPort(host, port) + " (" + HopFailureText(why) + "), " + destination +
             " failed through other proxies too");
    return;
  }
  // The sites that left by it move with their next request.
  site_exits_.ExitFailed(host + ":" + port);
  const TProxyPenalty penalty = proxies_.Health().Failure(host, port, why, Now());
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
  proxies_.Health().Answer(host, port, first_byte_ms, body_bytes, body_ms, Now());
}

bool TRouteSelection::NoteProxyBody(const std::string& host, const std::string& port, const std::string& url,
                                    const TBodyPrint& body) {
  const bool suspected = proxies_.SameBodies().Note(host + ":" + port, url, body, Now());
  if (suspected)
    RouteLog("proxy " + JoinHostAndPort(host, port) + " answered another URL with the same " +
             std::to_string(body.length) + " bytes: suspected of serving a block page");
  return suspected;
}

void TRouteSelection::ProxyBodyConfirmed(const std::string& host, const std::string& port, const std::string& url,
                                         const TBodyPrint& body) {
  proxies_.SameBodies().Confirmed(host + ":" + port, url, body);
}

bool TRouteSelection::ProxySuspected(const std::string& host, const std::string& port) {
  return proxies_.SameBodies().Suspected(host + ":" + port, Now());
}

std::vector<TSiteExitRow> TRouteSelection::SiteExits() const {
  const int64_t idle_ms = SiteExitIdleMs(*SettingsSnapshot().Get());
  return site_exits_.Rows(Now(), idle_ms);
}

std::vector<TProxyHealthRow> TRouteSelection::ProxyHealth() const {
  return proxies_.Health().Rows(Now());
}

// ---- node bookkeeping

void TRouteSelection::MarkNodeBad(const std::string& host, const std::string& port, const std::string& key,
                                  const std::string& penalty, const std::string& message) {
  // The sites that left by it move with their next request.
  site_exits_.ExitFailed(JoinHostAndPort(host, port));
  nodes_.MarkBad(host, port, key, penalty, message, Now());
  ListsChanged();
  update_statusbar();
}

void TRouteSelection::MarkNodeGood(const std::string& host, const std::string& port, const std::string& key,
                                   const std::string& message) {
  nodes_.MarkGood(host, port, key, message, Now());
  ListsChanged();
  update_statusbar();
}

bool TRouteSelection::IsKnownNode(const std::string& address) const {
  return nodes_.IsKnown(address);
}

bool TRouteSelection::IsNodePenalised(const std::string& node_row) const {
  return nodes_.IsPenalised(node_row, Now());
}

bool TRouteSelection::IsNodeGood(const std::string& node_row) const {
  return nodes_.IsGood(node_row);
}

TLineList TRouteSelection::GooDList() const {
  return nodes_.GooDList();
}

TLineList TRouteSelection::BadList() const {
  return nodes_.BadList();
}

std::string TRouteSelection::LastProxyHost() const {
  return proxies_.LastHost();
}

std::string TRouteSelection::LastNodeHost() const {
  return nodes_.LastHost();
}

// ---- status

bool TRouteSelection::update_statusbar() {
  const TNodeChooser::Counts counts = nodes_.Count(Now());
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

void TRouteSelection::ShowStatus(const TNodeChooser::Counts& counts, bool available) {
  panel1_ = "Running Connections: " + std::to_string(OnCountSessions ? OnCountSessions() : 0);
  panel3_ = "Nodes: good " + std::to_string(counts.good) + " | untested " + std::to_string(counts.untested) +
            " | bad " + std::to_string(counts.bad);
  tray_active_ = available;
  if (available && SettingsSnapshot().Get()->autochange && SurfMode() != smSuperMurkel)
    SetSurfMode(smSuperMurkel, srEnoughNodes, "");
  tray_tooltip_ = "Murkeler - " + ModeName(SurfMode());
  NotifyChanged();
}

}  // namespace mk
