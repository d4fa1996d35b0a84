#pragma once

#include <QLabel>
#include <QString>

namespace mk {

// A panel of the main window's status bar. Its width never follows its text: a status
// line that grows would otherwise widen the window by itself. Text that does not fit is
// cut with "…", and the tool-tip then shows the whole text above what the panel counts.
// text() stays the whole text; the cut happens only where it is drawn.
class TStatusPanel : public QLabel {
  Q_OBJECT

 public:
  // `width`: the narrowest the panel gets, in pixels; it is given more when the bar has room.
  TStatusPanel(int width, QWidget* parent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // What the panel shows at its present width: text(), or its cut form ending in "…".
  QString ShownText() const;
  // The tool-tip it shows: toolTip() (what the panel counts), under the whole text when
  // the text is cut.
  QString ShownToolTip() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect TextRect() const;

  int width_;
};

}  // namespace mk
