/*
 * Keeps a status-bar label from resizing to fit its text. The size hints report at least width_,
 * painting elides the text to the margin-inset content box, and the tool-tip handler adds the full
 * text when the drawn text was cut. ShownText and ShownToolTip are both worked out from the
 * current width, so they change as the panel is resized.
 */
#include "ui/status_panel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace mk {

TStatusPanel::TStatusPanel(int width, QWidget* parent) : QLabel(parent), width_(width) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize TStatusPanel::sizeHint() const {
  const QSize size = QLabel::sizeHint();
  return {std::max(size.width(), width_), size.height()};
}

QSize TStatusPanel::minimumSizeHint() const {
  // The minimum takes no account of the text's width, so a long status line never forces the bar
  // wider; only the height comes from QLabel.
  return {width_, QLabel::minimumSizeHint().height()};
}

QRect TStatusPanel::TextRect() const {
  const int m = margin();
  return contentsRect().adjusted(m, m, -m, -m);
}

QString TStatusPanel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, TextRect().width());
}

QString TStatusPanel::ShownToolTip() const {
  if (ShownText() == text()) return toolTip();
  return toolTip().isEmpty() ? text() : text() + "\n\n" + toolTip();
}

void TStatusPanel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, TextRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), ShownText(), foregroundRole());
}

bool TStatusPanel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const QString tip = ShownToolTip();
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    }
    return true;
  }
  return QLabel::event(event);
}

}  // namespace mk
