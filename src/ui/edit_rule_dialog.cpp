/*
 * Holds the rule editor and the two helpers it shares with the cookie dialog. The caller fills
 * EditedRule, calls Edit with a callback, and reads EditedRule again inside that callback. The
 * finished handler is the single place where that callback runs.
 */
#include "ui/edit_rule_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <utility>

#include "common/prompt.h"
#include "common/text_fields.h"

namespace mk {

int PermissionIndex(const QString& text) {
  for (size_t i = 0; i < kPermissionTexts.size(); ++i)
    if (text == QLatin1String(kPermissionTexts[i])) return static_cast<int>(i);
  return -1;
}

EditedCookieRule& EditedRule() {
  static EditedCookieRule rule;
  return rule;
}

Tfrm_editrule::Tfrm_editrule(QWidget* parent) : QDialog(parent) {
  setObjectName("Tfrm_editrule");
  setWindowTitle(kEditTitle);
  edit_site_ = new QLineEdit(this);
  edit_site_->setObjectName("edit_site");
  cb_status_ = new QComboBox(this);
  cb_status_->setObjectName("cb_status");
  for (const char* text : kPermissionTexts) cb_status_->addItem(text);

  auto* apply = new QPushButton("Apply", this);
  apply->setObjectName("btn_apply");
  // Apply is the default button, so Enter in the site field applies; Cancel is kept from becoming
  // the default when it has focus.
  apply->setDefault(true);
  connect(apply, &QPushButton::clicked, this, &Tfrm_editrule::btn_applyClick);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("btn_cancel");
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel("Site", this), 0, 0);
  fields->addWidget(edit_site_, 0, 1);
  fields->addWidget(new QLabel("Rule", this), 1, 0);
  fields->addWidget(cb_status_, 1, 1);
  fields->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(apply);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  resize(320, sizeHint().height());

  // Every way the dialog ends (buttons, Escape, the frame, the owner hiding it) answers
  // the waiting caller exactly once.
  connect(this, &QDialog::finished, this, [this](int result) {
    // done_ is cleared before the call, so a callback that opens the editor again keeps its new
    // callback.
    auto done = std::exchange(done_, nullptr);
    if (done) done(result == QDialog::Accepted);
  });
}

void Tfrm_editrule::Edit(const char* title, std::function<void(bool accepted)> done) {
  if (isVisible()) {
    raise();
    activateWindow();
    // The callback of this request is dropped, and the first caller's callback stays.
    return;
  }
  setWindowTitle(title);
  const EditedCookieRule& rule = EditedRule();
  edit_site_->setText(QString::fromStdString(rule.site));
  bool known = rule.permission >= 0 && rule.permission < cb_status_->count();
  // An out-of-range permission shows as the first entry.
  cb_status_->setCurrentIndex(known ? rule.permission : 0);
  edit_site_->setFocus();
  done_ = std::move(done);
  open();
}

void Tfrm_editrule::btn_applyClick() {
  std::string site = edit_site_->text().toStdString();
  if (TrimText(site).empty()) {
    // The dialog stays open with what was typed, so it can be put right.
    edit_site_->setFocus();
    Prompt().Message("Invalid Input");
    return;
  }
  // The site is stored untrimmed; only the check above trims it.
  EditedRule().site = site;
  EditedRule().permission = cb_status_->currentIndex();
  accept();
}

}  // namespace mk
