#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mk {

enum class PromptAnswer { Yes, No, Cancel, Ok };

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
};

// The port in use (app thread). Without one set, messages go to standard error and
// questions are answered No / Cancel.
PromptPort& Prompt();
void SetPromptPort(std::shared_ptr<PromptPort> port);

// Writes each message to standard error as "<program>: <kind>: <text>" and answers
// questions with the cautious choice (No, Cancel).
class StderrPrompt : public PromptPort {
 public:
  explicit StderrPrompt(std::string program) : program_(std::move(program)) {}
  void Message(const std::string& text) override;
  void Information(const std::string& text) override;
  void Warning(const std::string& text) override;
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void OpenUrl(const std::string& url) override;
  void Beep() override {}

 private:
  void Write(const char* kind, const std::string& text);
  std::string program_;
};

}  // namespace mk
