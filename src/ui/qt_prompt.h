#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <memory>

#include "common/prompt.h"

namespace mk {

// The prompt port as message boxes that are opened, not executed: the app thread keeps
// running its reactor while a box is up, and an answer arrives through its callback
// when the user clicks.
class TQtPrompt : public PromptPort {
 public:
  // Boxes are centred over `parent` while it lives.
  explicit TQtPrompt(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  void Message(const std::string& text) override;
  void Information(const std::string& text) override;
  void Warning(const std::string& text) override;
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  // The box closes itself after `timeout` and answers No.
  void AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                      std::function<void(PromptAnswer)> answer) override;
  int OpenQuestions() override { return *open_; }
  void OpenUrl(const std::string& url) override;
  void Beep() override;

 private:
  QPointer<QWidget> parent_;
  // Boxes with a question, counted down by the boxes themselves (they may outlive us).
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

}  // namespace mk
