#include "ui/qt_prompt.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "common/settings.h"

namespace mk {

struct TQtPrompt::Question {
  std::string text;
  bool yes_cancel = false;
  bool two_yes = false;  // "This request only" and "Switch the mode" instead of Yes
  std::function<void(PromptAnswer)> answer;
  bool answered = false;
};

struct TQtPrompt::State {
  int open = 0;  // questions asked and not answered yet, shown or waiting
  std::deque<std::shared_ptr<Question>> waiting;
  QPointer<QMessageBox> shown;
  std::shared_ptr<Question> shown_question;
  std::function<QWidget*()> owner;
};

namespace {

using Question = TQtPrompt::Question;
using State = TQtPrompt::State;

// Wide enough for the title bar's caption and a short text such as "Invalid Input": a
// box only as wide as its text cuts its title.
constexpr int kLeastBoxWidth = 320;

QMessageBox* MakeBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                     QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(icon, QStringLiteral("Murkeler"), text, buttons, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("PromptBox");
  // Texts may carry what a web page sent: shown as they are, never read as markup.
  box->setTextFormat(Qt::PlainText);
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(kLeastBoxWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
  return box;
}

void Answer(const std::shared_ptr<State>& state, const std::shared_ptr<Question>& question, PromptAnswer a) {
  if (question->answered) return;
  question->answered = true;
  --state->open;
  auto callback = std::move(question->answer);
  question->answer = nullptr;
  if (callback) callback(a);
}

void ShowNext(const std::shared_ptr<State>& state);

void Show(const std::shared_ptr<State>& state, const std::shared_ptr<Question>& question) {
  const QMessageBox::StandardButton yes = QMessageBox::Yes;
  const QMessageBox::StandardButton no = question->yes_cancel ? QMessageBox::Cancel : QMessageBox::No;
  const PromptAnswer no_answer = question->yes_cancel ? PromptAnswer::Cancel : PromptAnswer::No;
  QWidget* owner = state->owner ? state->owner() : nullptr;
  QMessageBox* box = MakeBox(owner, QMessageBox::Question, QString::fromStdString(question->text),
                             question->two_yes ? QMessageBox::StandardButtons(no) : yes | no);
  // The narrower Yes comes first and is the default: Enter lets one request go, never
  // every request after it.
  QAbstractButton* once = nullptr;
  QAbstractButton* for_good = nullptr;
  if (question->two_yes) {
    once = box->addButton(QString::fromUtf8(kOnceLabel), QMessageBox::YesRole);
    for_good = box->addButton(QString::fromUtf8(kForGoodLabel), QMessageBox::AcceptRole);
    box->setDefaultButton(qobject_cast<QPushButton*>(once));
  }
  box->setEscapeButton(no);
  state->shown = box;
  state->shown_question = question;
  std::weak_ptr<State> weak = state;
  // One answer per question, whatever way the box goes: closed by its frame, by its
  // time-out or destroyed with its owner, it answers the cautious choice. Then the next
  // question comes up, from the loop.
  auto done = [weak, question](PromptAnswer a) {
    auto alive = weak.lock();
    if (!alive) return;
    Answer(alive, question, a);
    if (alive->shown_question != question) return;
    alive->shown = nullptr;
    alive->shown_question = nullptr;
    QTimer::singleShot(0, [weak] {
      if (auto again = weak.lock()) ShowNext(again);
    });
  };
  QObject::connect(box, &QMessageBox::finished, box, [box, done, yes, no_answer, once, for_good](int) {
    QAbstractButton* clicked = box->clickedButton();
    if (clicked != nullptr && clicked == once) return done(PromptAnswer::Once);
    const bool yes_clicked = clicked != nullptr && (clicked == for_good || box->standardButton(clicked) == yes);
    done(yes_clicked ? PromptAnswer::Yes : no_answer);
  });
  QObject::connect(box, &QObject::destroyed, [done, no_answer] { done(no_answer); });
  box->open();
}

void ShowNext(const std::shared_ptr<State>& state) {
  if (state->shown != nullptr) return;
  while (!state->waiting.empty()) {
    std::shared_ptr<Question> next = state->waiting.front();
    state->waiting.pop_front();
    if (next->answered) continue;  // its time ran out while it waited
    Show(state, next);
    return;
  }
}

}  // namespace

QMessageBox* OpenMessageBox(QWidget* parent, int icon, const QString& text) {
  QMessageBox* box = MakeBox(parent, static_cast<QMessageBox::Icon>(icon), text, QMessageBox::Ok);
  box->open();
  return box;
}

TQtPrompt::TQtPrompt(QWidget* parent) : parent_(parent), state_(std::make_shared<State>()) {
  state_->owner = [this] { return Owner(true); };
}

TQtPrompt::~TQtPrompt() {
  // Questions still waiting get their cautious answer; the one shown answers when its box
  // goes.
  std::deque<std::shared_ptr<Question>> waiting;
  waiting.swap(state_->waiting);
  for (const auto& question : waiting)
    Answer(state_, question, question->yes_cancel ? PromptAnswer::Cancel : PromptAnswer::No);
  state_->owner = nullptr;
}

QWidget* TQtPrompt::Owner(bool question) const {
  QWidget* active = QApplication::activeWindow();
  // Over another box: the box's own window.
  while (qobject_cast<QMessageBox*>(active) != nullptr) active = active->parentWidget();
  if (active != nullptr) return active->window();
  // The user is in another program. A question stands alone rather than bringing the main
  // window up with it; a message goes over the main window while it is on screen.
  if (question) return nullptr;
  return parent_ != nullptr && parent_->isVisible() ? parent_.data() : nullptr;
}

void TQtPrompt::Message(const std::string& text) {
  OpenMessageBox(Owner(false), QMessageBox::NoIcon, QString::fromStdString(text));
}

void TQtPrompt::Information(const std::string& text) {
  OpenMessageBox(Owner(false), QMessageBox::Information, QString::fromStdString(text));
}

void TQtPrompt::Warning(const std::string& text) {
  OpenMessageBox(Owner(false), QMessageBox::Warning, QString::fromStdString(text));
}

void TQtPrompt::Ask(const std::string& text, bool yes_cancel, std::chrono::milliseconds timeout,
                    std::function<void(PromptAnswer)> answer, bool two_yes) {
  auto question = std::make_shared<Question>();
  question->text = text;
  question->yes_cancel = yes_cancel;
  question->two_yes = two_yes;
  question->answer = std::move(answer);
  ++state_->open;
  if (timeout.count() > 0) {
    // Counted from the asking: whoever waits for the answer waits no longer for the queue.
    std::weak_ptr<State> weak = state_;
    QTimer::singleShot(timeout, [weak, question] {
      auto state = weak.lock();
      if (!state || question->answered) return;
      Answer(state, question, PromptAnswer::No);
      // A waiting question just leaves the queue; a shown one takes its box with it.
      if (state->shown != nullptr && state->shown_question == question) state->shown->close();
    });
  }
  state_->waiting.push_back(question);
  ShowNext(state_);
}

void TQtPrompt::AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Ask(text, false, std::chrono::milliseconds(0), std::move(answer));
}

void TQtPrompt::AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                               std::function<void(PromptAnswer)> answer) {
  Ask(text, false, timeout, std::move(answer));
}

void TQtPrompt::AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                                       std::function<void(PromptAnswer)> answer) {
  Ask(text, false, timeout, std::move(answer), true);
}

void TQtPrompt::AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Ask(text, true, std::chrono::milliseconds(0), std::move(answer));
}

void TQtPrompt::OpenUrl(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void TQtPrompt::Beep() {
  QApplication::beep();
}

int TQtPrompt::OpenQuestions() {
  return state_->open;
}

}  // namespace mk
