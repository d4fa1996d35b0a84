#include "ui/msg_window.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/pictures.h"

namespace mk {

Tfrm_msg::Tfrm_msg(QWidget* parent) : QDialog(parent) {
  setObjectName("Tfrm_msg");
  setWindowTitle("Security - Information");
  auto* picture = new QLabel(this);
  picture->setPixmap(ProgramIcon(40));
  text_ = new QLabel(this);
  text_->setObjectName("Label1");
  text_->setAlignment(Qt::AlignCenter);
  text_->setWordWrap(true);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("btn_ok");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addWidget(picture);
  row->addWidget(text_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(ok, 0, Qt::AlignHCenter);
}

void Tfrm_msg::ShowText(const std::string& text) {
  text_->setText(QString::fromStdString(text));
  // The text box keeps its width and wraps a long reason; it grows downwards so that the
  // whole text shows (a fixed height cut long reasons off mid-sentence).
  text_->setFixedWidth(265);
  text_->setMinimumHeight(41);
  text_->setFixedHeight(std::max(41, text_->heightForWidth(265)));
  adjustSize();
  show();
  raise();
}

}  // namespace mk
