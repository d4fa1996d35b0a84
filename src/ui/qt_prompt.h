#pragma once

#include <QPointer>
#include <QWidget>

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
  void OpenUrl(const std::string& url) override;
  void Beep() override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace mk
