/*
 * Holds the process-wide PromptPort and the standard-error port used when none is set; Prompt
 * creates one on first use under a mutex. StderrPrompt writes each message as prefixed lines. Its
 * questions are refused at once, or, after KeepQuestionsOpen, kept in open_ until an answer call
 * or their deadline. Expire runs at the start of each call that looks at open_, so overdue
 * questions are settled before anything else.
 */
#include "common/prompt.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace mk {
namespace {
std::mutex g_mutex;
std::shared_ptr<PromptPort> g_port;
}  // namespace

PromptPort& Prompt() {
  std::lock_guard lock(g_mutex);
  // Created lazily, so a program that never sets a port still gets standard-error output.
  if (!g_port) g_port = std::make_shared<StderrPrompt>("murkeler");
  return *g_port;
}

void SetPromptPort(std::shared_ptr<PromptPort> port) {
  std::lock_guard lock(g_mutex);
  g_port = std::move(port);
}

// A message box breaks its text at CR; here each part is a line of its own with the
// prefix, so that a log reader (the journal shows a line with a control byte as a blob)
// and grep see whole lines. The blank lines that space a box out would be lines that say
// nothing.
void StderrPrompt::Write(const char* kind, const std::string& text) {
  std::string lines;
  size_t at = 0;
  do {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    // Empty parts between breaks are skipped, but an empty text still gives one line with just the
    // prefix. Example: "a\r\n\r\nb" writes two lines, a and b.
    if (end > at || text.empty()) lines += program_ + ": " + kind + ": " + text.substr(at, end - at) + "\n";
    // CR LF is one break, not two.
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  } while (at < text.size());
  std::fputs(lines.c_str(), stderr);
  std::fflush(stderr);
}

void StderrPrompt::Message(const std::string& text) {
  Write("message", text);
}
void StderrPrompt::Information(const std::string& text) {
  Write("information", text);
}
void StderrPrompt::Warning(const std::string& text) {
  Write("warning", text);
}

void StderrPrompt::KeepQuestionsOpen(std::chrono::milliseconds timeout,
                                     std::function<void(int64_t ms, std::function<void()> fn)> run_after) {
  keep_open_ = true;
  timeout_ = timeout;
  run_after_ = std::move(run_after);
}

namespace {

const char* AnswerName(PromptAnswer a, bool two_yes) {
  switch (a) {
    case PromptAnswer::Yes:
      return two_yes ? kForGoodLabel : "Yes";
    case PromptAnswer::Once:
      return kOnceLabel;
    case PromptAnswer::No:
      return "No";
    case PromptAnswer::Cancel:
      return "Cancel";
    case PromptAnswer::Ok:
      break;
  }
  return "OK";
}

}  // namespace

void StderrPrompt::Ask(const std::string& text, std::chrono::milliseconds timeout, PromptAnswer refusal, bool two_yes,
                       std::function<void(PromptAnswer)> answer) {
  if (!keep_open_) {
    // Without KeepQuestionsOpen, the refusal is given at once and logged with the question.
    Write("question", text + (refusal == PromptAnswer::No ? " -- answered No" : " -- answered Cancel"));
    if (answer) answer(refusal);
    return;
  }
  // Questions that are already due are settled before the new one joins the list.
  Expire();
  Write("question", text);
  // Example: a question asking for 5 s under KeepQuestionsOpen(30 s) waits 30 s.
  const auto wait = std::max(timeout, timeout_);
  Open q;
  q.id = next_id_++;
  q.text = text;
  q.deadline = std::chrono::steady_clock::now() + wait;
  q.refusal = refusal;
  q.two_yes = two_yes;
  q.answer = std::move(answer);
  open_.push_back(std::move(q));
  if (run_after_) {
    std::weak_ptr<int> alive = alive_;
    // The timer fires one millisecond past the wait, so the deadline has passed by then; the
    // weak_ptr to alive_ makes a timer that outlives this port do nothing.
    run_after_(static_cast<int64_t>(wait.count()) + 1, [this, alive] {
      if (alive.lock()) Expire();
    });
  }
}

void StderrPrompt::Expire() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Open> due;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->deadline <= now) {
      due.push_back(std::move(*it));
      // Due questions leave open_ before any answer runs, so an answer that asks again adds to a
      // list no longer being walked.
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  for (Open& q : due) {
    Write("question",
          std::string("not answered in time -- counted as ") + (q.refusal == PromptAnswer::No ? "No" : "Cancel"));
    if (q.answer) q.answer(q.refusal);
  }
}

int StderrPrompt::OpenQuestions() {
  Expire();
  return static_cast<int>(open_.size());
}

int StderrPrompt::AnswerOpenQuestions(PromptAnswer answer) {
  Expire();
  // Answers may ask again (a session that waited for another's Yes): those stay open.
  std::vector<Open> open;
  // Swapped out first, so questions asked by these answers land in the fresh open_ and are not
  // answered here; the count returned is of the old ones only.
  open.swap(open_);
  for (Open& q : open) Answer(q, answer);
  return static_cast<int>(open.size());
}

void StderrPrompt::Answer(Open& q, PromptAnswer answer) {
  const bool yes = answer == PromptAnswer::Yes || answer == PromptAnswer::Once;
  // Any answer other than Yes or Once gives the question's refusal; a question with one Yes turns
  // Once into Yes, and a two-Yes question keeps the Once or Yes given.
  PromptAnswer a = !yes ? q.refusal : q.two_yes ? answer : PromptAnswer::Yes;
  Write("question", std::string("answered ") + AnswerName(a, q.two_yes));
  if (q.answer) q.answer(a);
}

std::vector<PromptPort::OpenQuestion> StderrPrompt::OpenQuestionList() {
  Expire();
  std::vector<OpenQuestion> list;
  for (const Open& q : open_) list.push_back({q.id, q.text, q.two_yes});
  return list;
}

bool StderrPrompt::AnswerQuestion(uint64_t id, PromptAnswer answer) {
  Expire();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->id != id) continue;
    // Out of the list before its answer runs: the answer may ask again.
    Open q = std::move(*it);
    open_.erase(it);
    Answer(q, answer);
    return true;
  }
  return false;
}

void StderrPrompt::AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) {
  // With a zero time-out, only the KeepQuestionsOpen time-out applies, since Ask takes the longer
  // of the two.
  Ask(text, std::chrono::milliseconds(0), PromptAnswer::No, false, std::move(answer));
}

void StderrPrompt::AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Ask(text, std::chrono::milliseconds(0), PromptAnswer::Cancel, false, std::move(answer));
}

void StderrPrompt::AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                                  std::function<void(PromptAnswer)> answer) {
  Ask(text, timeout, PromptAnswer::No, false, std::move(answer));
}

void StderrPrompt::AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                                          std::function<void(PromptAnswer)> answer) {
  Ask(text, timeout, PromptAnswer::No, true, std::move(answer));
}

void StderrPrompt::OpenUrl(const std::string& url) {
  Write("open", url);
}

}  // namespace mk
