#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <memory>

#include "common/prompt.h"

class QMessageBox;

namespace mk {

// The prompt port as message boxes that are opened, not executed: the app thread keeps
// running its reactor while a box is up, and an answer arrives through its callback
// when the user clicks.
//
// A box belongs to the program's window the user is in (the list window's messages open
// over the list window); when the user is in another program, a question stands on its
// own, so no window of ours is brought up over the one in use. Questions come one at a
// time: the others wait their turn (a question with a time-out is answered No when its
// time runs out, waiting or shown).
class TQtPrompt : public PromptPort {
 public:
  // `parent`: the program's main window, for messages while none of our windows is active.
  explicit TQtPrompt(QWidget* parent = nullptr);
  ~TQtPrompt() override;
  void SetParent(QWidget* parent) { parent_ = parent; }

  void Message(const std::string& text) override;
  void Information(const std::string& text) override;
  void Warning(const std::string& text) override;
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  void AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) override;
  // The box closes itself after `timeout` and answers No.
  void AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                      std::function<void(PromptAnswer)> answer) override;
  // "This request only", "Switch the mode" and No; closes itself after `timeout` as No.
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                              std::function<void(PromptAnswer)> answer) override;
  int OpenQuestions() override;
  void OpenUrl(const std::string& url) override;
  void Beep() override;

  // The window a box opened now would belong to (null: none, the box stands alone).
  QWidget* Owner(bool question) const;

  struct Question;
  struct State;

 private:
  void Ask(const std::string& text, bool yes_cancel, std::chrono::milliseconds timeout,
           std::function<void(PromptAnswer)> answer, bool two_yes = false);
  QPointer<QWidget> parent_;
  // Shared with the boxes and timers, which may outlive this object.
  std::shared_ptr<State> state_;
};

// Opens a message box over `parent` that is wide enough to show its title and text.
QMessageBox* OpenMessageBox(QWidget* parent, int icon, const QString& text);

}  // namespace mk
