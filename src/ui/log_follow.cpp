#include "ui/log_follow.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace mk {

TLogFollower::TLogFollower(QAbstractScrollArea* view) : QObject(view), view_(view) {
  setObjectName("log_follower");
  QScrollBar* bar = view->verticalScrollBar();
  follow_ = bar->value() >= bar->maximum();
  connect(bar, &QScrollBar::valueChanged, this, &TLogFollower::Moved);
  connect(bar, &QScrollBar::rangeChanged, this, [this](int, int maximum) { RangeChanged(maximum); });
}

TLogFollower* TLogFollower::Of(QAbstractScrollArea* view) {
  auto* follower = view->findChild<TLogFollower*>("log_follower", Qt::FindDirectChildrenOnly);
  return follower != nullptr ? follower : new TLogFollower(view);
}

void TLogFollower::Moved(int value) {
  if (changing_ > 0) return;
  follow_ = value >= view_->verticalScrollBar()->maximum();
}

void TLogFollower::RangeChanged(int maximum) {
  // More lines, or a smaller view: a follower stays at the end.
  if (changing_ == 0 && follow_) view_->verticalScrollBar()->setValue(maximum);
}

void TLogFollower::BeginChange() {
  if (changing_++ > 0) return;
  value_ = view_->verticalScrollBar()->value();
  horizontal_ = view_->horizontalScrollBar()->value();
}

void TLogFollower::EndChange(int dropped) {
  if (--changing_ > 0) return;
  QScrollBar* bar = view_->verticalScrollBar();
  bar->setValue(follow_ ? bar->maximum() : std::max(0, value_ - dropped));
  view_->horizontalScrollBar()->setValue(horizontal_);
}

QString NumberEveryLine(const QString& line) {
  if (!line.contains('\n')) return line;
  QString number;
  if (line.startsWith('[')) {
    const qsizetype close = line.indexOf("] ");
    if (close > 0) number = line.left(close + 2);
  }
  QStringList parts = line.split('\n');
  // A trailing line break ends the message; it starts no line of its own.
  while (parts.size() > 1 && parts.back().trimmed().isEmpty()) parts.removeLast();
  for (QString& part : parts) {
    if (part.endsWith('\r')) part.chop(1);
  }
  for (qsizetype i = 1; i < parts.size(); ++i) parts[i].prepend(number);
  return parts.join('\n');
}

namespace {

QStringList ShownLines(const QPlainTextEdit* view) {
  QStringList lines;
  const QTextDocument* document = view->document();
  if (document->isEmpty()) return lines;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) lines << block.text();
  return lines;
}

// How many of the shown lines drop off the top so that the rest begins `lines`; -1 when
// the new lines do not continue the shown ones.
qsizetype Overlap(const QStringList& shown, const QStringList& lines) {
  for (qsizetype k = 0; k < shown.size(); ++k) {
    const qsizetype kept = shown.size() - k;
    if (kept > lines.size()) continue;
    if (std::equal(shown.begin() + k, shown.end(), lines.begin())) return k;
  }
  return -1;
}

}  // namespace

void ShowLogLines(QPlainTextEdit* view, const QStringList& lines) {
  // A message of several lines is as many blocks in the view.
  QStringList split;
  for (const QString& line : lines) split << NumberEveryLine(line).split('\n');
  const QStringList shown = ShownLines(view);
  if (shown == split) return;
  TLogFollower* follower = TLogFollower::Of(view);
  follower->BeginChange();
  const qsizetype drop = shown.isEmpty() ? -1 : Overlap(shown, split);
  if (drop < 0) {
    // Nothing in common: the view starts over, at the same height for a reader scrolled up.
    view->setPlainText(split.join('\n'));
    follower->EndChange(0);
    return;
  }
  QTextCursor cursor(view->document());
  cursor.beginEditBlock();
  if (drop > 0) {
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(drop));
    cursor.removeSelectedText();
  }
  const qsizetype kept = shown.size() - drop;
  if (kept < split.size()) {
    cursor.movePosition(QTextCursor::End);
    QString added;
    for (qsizetype i = kept; i < split.size(); ++i) added += '\n' + split[i];
    cursor.insertText(added);
  }
  cursor.endEditBlock();
  follower->EndChange(static_cast<int>(drop));
}

}  // namespace mk
