#pragma once

#include <QAbstractScrollArea>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>

namespace mk {

// Makes a log view follow its newest line: while its reader leaves it at the end it stays
// at the end, whatever arrives and however the window is resized; once the reader scrolls
// up it stays on the lines the reader chose until they scroll back down. Lives as a child
// of the view.
class TLogFollower : public QObject {
  Q_OBJECT
 public:
  explicit TLogFollower(QAbstractScrollArea* view);
  // The follower of `view`, made on first use.
  static TLogFollower* Of(QAbstractScrollArea* view);

  bool Following() const { return follow_; }

  // Brackets one change of the view's contents made by the program: the scroll bars'
  // movements during it are not the reader's. `dropped` lines left the top of the view.
  void BeginChange();
  void EndChange(int dropped);

 private:
  void Moved(int value);
  void RangeChanged(int maximum);

  QAbstractScrollArea* view_;
  bool follow_ = true;
  int changing_ = 0;
  int value_ = 0;
  int horizontal_ = 0;
};

// A session's log line whose message spans several lines: every line after the first gets
// the first line's "[n] " session number, so each line on screen says whose it is.
QString NumberEveryLine(const QString& line);

// Shows `lines` in a read-only text view that keeps the newest lines of a log: when the
// new lines continue the ones shown (the oldest dropped, new ones added), only the
// difference is changed, and the view keeps its place (TLogFollower).
void ShowLogLines(QPlainTextEdit* view, const QStringList& lines);

}  // namespace mk
