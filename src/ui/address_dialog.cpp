/*
 * A Qt dialog for a proxy's address and port, and the port that shows it to the proxy list window.
 * Apply splits a "host:port" typed into the address field when the port field is empty, and keeps
 * the dialog open while either field is blank. ShowAddressDialog opens the dialog without waiting
 * and hands its answer to a callback exactly once, whether the dialog finishes or is destroyed
 * first.
 */
#include "ui/address_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <memory>

#include "common/prompt.h"
#include "common/text_fields.h"

namespace mk {

Tfrm_edit::Tfrm_edit(QWidget* parent) : QDialog(parent) {
  setObjectName("Tfrm_edit");
  setWindowTitle("Set Proxy Properties");
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel("Proxy Address:", this), 0, 0);
  edit_addr_ = new QLineEdit(this);
  edit_addr_->setObjectName("edit_addr");
  edit_addr_->setMinimumWidth(220);
  grid->addWidget(edit_addr_, 0, 1);
  grid->addWidget(new QLabel("Proxy Port:", this), 1, 0);
  edit_port_ = new QLineEdit(this);
  edit_port_->setObjectName("edit_port");
  grid->addWidget(edit_port_, 1, 1);
  hint_ = new QLabel("The port goes in its own field, or after the address as host:port.", this);
  hint_->setObjectName("l_hint");
  hint_->setWordWrap(true);
  // Hidden until Apply finds an address without a port.
  hint_->setVisible(false);
  grid->addWidget(hint_, 2, 0, 1, 2);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  btn_ok_ = new QPushButton("Apply", this);
  btn_ok_->setObjectName("btn_ok");
  // Enter presses Apply.
  btn_ok_->setDefault(true);
  btn_cancel_ = new QPushButton("Cancel", this);
  btn_cancel_->setObjectName("btn_cancel");
  buttons->addWidget(btn_ok_);
  buttons->addWidget(btn_cancel_);
  grid->addLayout(buttons, 3, 0, 1, 2);
  // Apply runs the checks before accepting; Cancel rejects at once.
  connect(btn_ok_, &QPushButton::clicked, this, &Tfrm_edit::Apply);
  connect(btn_cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void Tfrm_edit::SetTexts(const std::string& addr, const std::string& port) {
  edit_addr_->setText(QString::fromStdString(addr));
  edit_port_->setText(QString::fromStdString(port));
}

void Tfrm_edit::Apply() {
  // "host:port" typed in the address field with the port field left empty: the two
  // fields are meant.
  static const QRegularExpression kHostPort(R"(^(\s*[^\s:]+):(\d{1,5})\s*$)");
  if (TrimText(edit_port_->text().toStdString()).empty()) {
    const QRegularExpressionMatch match = kHostPort.match(edit_addr_->text());
    if (match.hasMatch()) {
      edit_addr_->setText(match.captured(1));
      edit_port_->setText(match.captured(2));
    }
  }
  // Checked after the split, so "host:8080" alone in the address field passes.
  const bool no_addr = TrimText(edit_addr_->text().toStdString()).empty();
  const bool no_port = TrimText(edit_port_->text().toStdString()).empty();
  if (no_addr || no_port) {
    // The dialog stays open with what was typed, so it can be put right.
    hint_->setVisible(no_port && !no_addr);
    (no_addr ? edit_addr_ : edit_port_)->setFocus();
    Prompt().Message("Invalid Input");
    return;
  }
  accept();
}

AddressDialogAnswer Tfrm_edit::Texts() const {
  return {edit_addr_->text().toStdString(), edit_port_->text().toStdString()};
}

void TQtAddressDialogPort::ShowAddressDialog(const std::string& addr, const std::string& port,
                                             std::function<void(std::optional<AddressDialogAnswer>)> done) {
  auto* dialog = new Tfrm_edit(parent_);
  // The dialog frees itself once closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->SetTexts(addr, port);
  // Both connections share one callback; give moves it out and clears it, so a finish followed by
  // destruction still answers once.
  auto pending = std::make_shared<std::function<void(std::optional<AddressDialogAnswer>)>>(std::move(done));
  auto give = [pending](std::optional<AddressDialogAnswer> answer) {
    if (!*pending) return;
    auto callback = std::move(*pending);
    *pending = nullptr;
    callback(std::move(answer));
  };
  // With the dialog as context, this connection ends when the dialog goes.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, give](int result) {
    give(result == QDialog::Accepted ? std::optional(dialog->Texts()) : std::nullopt);
  });
  // Covers a dialog destroyed without finishing, such as with its parent; that answers nothing.
  QObject::connect(dialog, &QObject::destroyed, [give] { give(std::nullopt); });
  open_ = dialog;
  // open() returns at once; the answer comes through finished.
  dialog->open();
}

}  // namespace mk
