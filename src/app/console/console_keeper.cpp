/*
 * Runs the console's app-thread side: Make builds the keeper and the pages object that sessions
 * serve from, Start publishes a first view and arms a one-second timer, and Carry performs the
 * changes the pages post. Sessions reach the keeper only through a weak pointer whose call is
 * posted to the app thread, so a change arriving after the keeper is gone is dropped. Each publish
 * stamps the gathered view with the last action's text and the number of the last action carried.
 */
#include "app/console/console_keeper.h"

#include "app/agent.h"
#include "app/instance_commands.h"
#include "common/prompt.h"
#include "common/tick.h"
#include "net/app_thread.h"
#include "proxylist/clipboard_text.h"

namespace mk {

std::shared_ptr<TConsoleKeeper> TConsoleKeeper::Make(TAgent& agent) {
  // The constructor is private, so make_shared cannot reach it; a plain new inside the static
  // member is used instead.
  std::shared_ptr<TConsoleKeeper> keeper(new TConsoleKeeper(agent));
  // The callback holds a weak pointer rather than a shared one, so the pages the keeper owns do
  // not keep the keeper alive through a cycle.
  std::weak_ptr<TConsoleKeeper> weak = keeper;
  // A session posts and goes on; the keeper, if still there, carries the change out on
  // the app thread, where it also goes away.
  keeper->pages_ =
      std::make_shared<TConsolePages>(MakeConsoleToken(), keeper->requests_, [weak](const TConsoleAction& action) {
        PostToAppThread([weak, action] {
          if (auto alive = weak.lock()) alive->Carry(action);
        });
      });
  return keeper;
}

TConsoleKeeper::TConsoleKeeper(TAgent& agent) : agent_(agent) {}

TConsoleKeeper::~TConsoleKeeper() {
  // reactor_ is set only by Start, so a keeper that was never started has no timer to cancel.
  if (reactor_ != nullptr && timer_ != 0) reactor_->CancelTimer(timer_);
}

void TConsoleKeeper::Start() {
  Publish();
  reactor_ = &Reactor::ForThisThread();
  // Access lines are wanted while the agent keeps its own log, or while a page was viewed within
  // kCountingMs (fifteen minutes).
  auto count_lines = [this](int64_t now) {
    agent_.SessionContext().access_lines_wanted.store(own_access_log_ || pages_->ViewedWithin(now, kCountingMs),
                                                      std::memory_order_relaxed);
  };
  count_lines(GetTickCount());
  // On every kFreshMs tick the flag is refreshed, and the view is republished when a page was
  // viewed in the last minute or kIdleMs has passed. For example, published at 5000 with nobody
  // looking, the next publish comes at the first tick at or after 15000.
  timer_ = reactor_->RunEvery(kFreshMs, [this, count_lines] {
    const int64_t now = GetTickCount();
    count_lines(now);
    if (pages_->ViewedWithin(now, kLookingMs) || now - published_at_ >= kIdleMs) Publish();
  });
}

void TConsoleKeeper::Publish() {
  TConsoleView view = GatherConsoleView(agent_);
  view.last_action = last_action_;
  view.actions_done = actions_done_;
  published_at_ = view.gathered_ms;
  pages_->Publish(std::move(view));
}

std::string TConsoleKeeper::AddProxies(const std::string& text) {
  // The forms a pasted list takes: a list file's rows, "address:port", "address port", ...
  std::vector<std::string> refused;
  // Lines that parse become entries; the others are collected in refused and reported back, each
  // cut to 80 characters.
  const std::vector<ProxyEntry> entries = ParsePastedLines(SplitClipboardLines(text), &refused);
  int added = 0;
  TProxyList& list = agent_.ProxyList;
  list.BeginUpdate();
  for (const ProxyEntry& e : entries)
    if (list.AddEntry(e.Addr, e.Port(), e.LastTest(), e.Working(), e.Anonymous(), e.Speed())) ++added;
  list.EndUpdate();
  std::string said = std::to_string(added) + (added == 1 ? " proxy" : " proxies") + " added";
  if (entries.size() > static_cast<size_t>(added))
    said += ", " + std::to_string(entries.size() - static_cast<size_t>(added)) + " already listed";
  if (!refused.empty()) {
    said += "; not understood:";
    for (const std::string& line : refused) said += " \"" + line.substr(0, 80) + "\"";
  }
  return said;
}

void TConsoleKeeper::Carry(const TConsoleAction& action) {
  switch (action.kind) {
    case TConsoleAction::Kind::kMode:
    case TConsoleAction::Kind::kCheck: {
      // Mode changes and checks become instance-command text ("mode " plus the value, or "check")
      // for CarryOutInstanceCommand; a refused command is recorded with a "not done: " prefix.
      const std::string command = action.kind == TConsoleAction::Kind::kMode ? "mode " + action.value : "check";
      TInstanceReply reply = CarryOutInstanceCommand(agent_, command);
      last_action_ = reply.ok ? reply.text : "not done: " + reply.text;
      break;
    }
    case TConsoleAction::Kind::kAnswer: {
      // Any value other than "no" or "once" counts as Yes.
      const PromptAnswer answer = action.value == "no"     ? PromptAnswer::No
                                  : action.value == "once" ? PromptAnswer::Once
                                                           : PromptAnswer::Yes;
      last_action_ = Prompt().AnswerQuestion(action.question, answer)
                         ? "question " + std::to_string(action.question) + " answered " + action.value
                         : "question " + std::to_string(action.question) + " was no longer open";
      break;
    }
    case TConsoleAction::Kind::kAddProxies:
      last_action_ = AddProxies(action.value);
      break;
  }
  // Recorded before publishing, so the view that carries this action's result also carries its
  // number.
  actions_done_ = action.number;
  Publish();
}

}  // namespace mk
