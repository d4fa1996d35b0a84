#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <array>
#include <functional>
#include <string>

namespace mk {

// The permission texts of the dialogs; index i stands for code i in "cookie_rules.dat".
inline constexpr std::array<const char*, 3> kPermissionTexts = {"Full Permission", "Read Permission",
                                                                "Write Permission"};
// The index of a permission text, or -1 for any other text (a rule that grants nothing).
int PermissionIndex(const QString& text);

// What the rule editor and the dialogs that open it hand each other: the site as typed
// (untrimmed) and the permission index. One pair for the process, so a new rule starts
// at the permission chosen last.
struct EditedCookieRule {
  std::string site;
  int permission = 0;
};
EditedCookieRule& EditedRule();

// "Add Cookie Rule" / "Edit Cookie Rule": one rule's site and permission. It is window-modal over its parent
// but opened, never executed, so the app thread's loop keeps running under it; the caller
// goes on in the callback.
class Tfrm_editrule : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kAddTitle = "Add Cookie Rule";
  static constexpr const char* kEditTitle = "Edit Cookie Rule";

  explicit Tfrm_editrule(QWidget* parent = nullptr);

  // Shows the exchanged rule under `title` (kAddTitle for a new rule, kEditTitle for a
  // rule the list holds); `done(true)` once "Apply" took a valid site into it,
  // `done(false)` when the dialog ended any other way. While it is already open, a
  // second request only brings it to the front.
  void Edit(const char* title, std::function<void(bool accepted)> done);
  // "Apply": a site that is blank after trimming is refused with "Invalid Input" and the
  // dialog ends as cancelled.
  void btn_applyClick();

  QLineEdit* SiteEdit() const { return edit_site_; }
  QComboBox* StatusList() const { return cb_status_; }

 private:
  QLineEdit* edit_site_;
  QComboBox* cb_status_;
  std::function<void(bool)> done_;
};

}  // namespace mk
