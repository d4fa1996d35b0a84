#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mk {

// Once: a Yes for the matter at hand only (AskOnceOrForGoodWithin); its Yes is for good.
enum class PromptAnswer { Yes, No, Cancel, Ok, Once };

// The two Yes of a question that offers both, as the user reads them.
inline constexpr const char* kOnceLabel = "This request only";
inline constexpr const char* kForGoodLabel = "Switch the mode";

// How the core speaks to the user: the desktop shows dialogs, the headless agent logs
// and answers by its stated policy, tests script the answers. Questions are answered
// through a callback; nothing here waits.
class PromptPort {
 public:
  virtual ~PromptPort() = default;
  virtual void Message(const std::string& text) = 0;
  virtual void Information(const std::string& text) = 0;
  virtual void Warning(const std::string& text) = 0;
  virtual void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) = 0;
  virtual void AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void Beep() = 0;
  // A question that must not stay open for good: left unanswered for `timeout`, it counts
  // as No (a port that shows it closes it then). The caller keeps its own time-out too;
  // the default asks as AskYesNo does.
  virtual void AskYesNoWithin(const std::string& text, std::chrono::milliseconds /*timeout*/,
                              std::function<void(PromptAnswer)> answer) {
    AskYesNo(text, std::move(answer));
  }
  // A question with two kinds of Yes: for the matter at hand only (Once, kOnceLabel) or
  // for good (Yes, kForGoodLabel); No, or no answer within `timeout`, refuses both. A port
  // that offers only Yes and No gives the narrower Yes, Once.
  virtual void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                                      std::function<void(PromptAnswer)> answer) {
    AskYesNoWithin(text, timeout, [answer = std::move(answer)](PromptAnswer a) {
      if (answer) answer(a == PromptAnswer::Yes ? PromptAnswer::Once : a);
    });
  }
  // Questions asked and not yet answered (a port that answers at once has none).
  virtual int OpenQuestions() { return 0; }
  // The open questions as a page lists them, oldest first, for a port that keeps them
  // open (one that shows a dialog has its own answer).
  struct OpenQuestion {
    uint64_t id = 0;
    std::string text;
    bool two_yes = false;  // Yes for this request only (Once) and for good (Yes) differ
  };
  virtual std::vector<OpenQuestion> OpenQuestionList() { return {}; }
  // Answers the open question `id` as AnswerOpenQuestions would; false when it is no
  // longer open.
  virtual bool AnswerQuestion(uint64_t /*id*/, PromptAnswer /*answer*/) { return false; }
};

// The port in use (app thread). Without one set, messages go to standard error and
// questions are answered No / Cancel.
PromptPort& Prompt();
void SetPromptPort(std::shared_ptr<PromptPort> port);

// Writes each message to standard error as "<program>: <kind>: <text>". Questions get the
// cautious choice (No, Cancel) at once, or, with KeepQuestionsOpen, stay open until
// AnswerOpenQuestions or their time-out. App thread.
class StderrPrompt : public PromptPort {
 public:
  explicit StderrPrompt(std::string program) : program_(std::move(program)) {}
  void Message(const std::string& text) override;
  void Information(const std::string& text) override;
  void Warning(const std::string& text) override;
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                      std::function<void(PromptAnswer)> answer) override;
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                              std::function<void(PromptAnswer)> answer) override;
  void OpenUrl(const std::string& url) override;
  void Beep() override {}
  int OpenQuestions() override;

  // Keeps questions open, each for `timeout` at most (the longer of it and a question's
  // own). `run_after` arms a timer on the app thread; without it the time-outs are
  // noticed only when questions are asked, counted or answered.
  void KeepQuestionsOpen(std::chrono::milliseconds timeout,
                         std::function<void(int64_t ms, std::function<void()> fn)> run_after = {});
  // Answers every open question with `answer`: Once or Yes (a question with one Yes takes
  // either as its Yes), or No (the cautious choice: No or Cancel). Returns how many.
  int AnswerOpenQuestions(PromptAnswer answer);
  std::vector<OpenQuestion> OpenQuestionList() override;
  bool AnswerQuestion(uint64_t id, PromptAnswer answer) override;

 private:
  struct Open {
    uint64_t id = 0;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
    PromptAnswer refusal = PromptAnswer::No;
    bool two_yes = false;  // Once and Yes are different answers
    std::function<void(PromptAnswer)> answer;
  };
  void Write(const char* kind, const std::string& text);
  void Ask(const std::string& text, std::chrono::milliseconds timeout, PromptAnswer refusal, bool two_yes,
           std::function<void(PromptAnswer)> answer);
  // Answers the questions whose time is up with their refusal.
  void Expire();
  // Gives the question its answer (Yes or Once taken as the question offers them).
  void Answer(Open& q, PromptAnswer answer);

  std::string program_;
  bool keep_open_ = false;
  std::chrono::milliseconds timeout_{0};
  std::function<void(int64_t, std::function<void()>)> run_after_;
  std::vector<Open> open_;
  uint64_t next_id_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mk
