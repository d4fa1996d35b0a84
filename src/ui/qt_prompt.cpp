#include "ui/qt_prompt.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "common/settings.h"

namespace mk {
namespace {

QMessageBox* MakeBox(QWidget* parent, QMessageBox::Icon icon, const std::string& text,
                     QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(icon, QStringLiteral("Murkeler"), QString::fromStdString(text), buttons, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("PromptBox");
  return box;
}

// One answer per question, whatever way the box goes: a box closed by its frame, by its
// time-out (when it has one) or destroyed with its parent still answers, with the cautious
// choice.
void Ask(QWidget* parent, const std::string& text, QMessageBox::StandardButton yes, QMessageBox::StandardButton no,
         PromptAnswer no_answer, std::function<void(PromptAnswer)> answer, const std::shared_ptr<int>& open,
         std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  QMessageBox* box = MakeBox(parent, QMessageBox::Question, text, yes | no);
  // The text may carry a URL from a web page: shown as it is, never read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setEscapeButton(no);
  auto pending = std::make_shared<std::function<void(PromptAnswer)>>(std::move(answer));
  if (*pending) ++*open;
  auto give = [pending, open](PromptAnswer a) {
    if (!*pending) return;
    --*open;
    auto callback = std::move(*pending);
    *pending = nullptr;
    callback(a);
  };
  QObject::connect(box, &QMessageBox::finished, box, [box, yes, no_answer, give](int) {
    QAbstractButton* clicked = box->clickedButton();
    bool yes_clicked = clicked != nullptr && box->standardButton(clicked) == yes;
    give(yes_clicked ? PromptAnswer::Yes : no_answer);
  });
  QObject::connect(box, &QObject::destroyed, [give, no_answer] { give(no_answer); });
  if (timeout.count() > 0) {
    QTimer::singleShot(timeout, box, [box, give, no_answer] {
      give(no_answer);
      box->close();
    });
  }
  box->open();
}

}  // namespace

void TQtPrompt::Message(const std::string& text) {
  MakeBox(parent_, QMessageBox::NoIcon, text, QMessageBox::Ok)->open();
}

void TQtPrompt::Information(const std::string& text) {
  MakeBox(parent_, QMessageBox::Information, text, QMessageBox::Ok)->open();
}

void TQtPrompt::Warning(const std::string& text) {
  MakeBox(parent_, QMessageBox::Warning, text, QMessageBox::Ok)->open();
}

void TQtPrompt::AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Ask(parent_, text, QMessageBox::Yes, QMessageBox::No, PromptAnswer::No, std::move(answer), open_);
}

void TQtPrompt::AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                               std::function<void(PromptAnswer)> answer) {
  Ask(parent_, text, QMessageBox::Yes, QMessageBox::No, PromptAnswer::No, std::move(answer), open_, timeout);
}

void TQtPrompt::AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Ask(parent_, text, QMessageBox::Yes, QMessageBox::Cancel, PromptAnswer::Cancel, std::move(answer), open_);
}

void TQtPrompt::OpenUrl(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

void TQtPrompt::Beep() { QApplication::beep(); }

}  // namespace mk
