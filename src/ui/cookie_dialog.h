#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdint>

#include "common/line_list.h"
#include "ui/edit_rule_dialog.h"

namespace mk {

// "Murkeler - Cookie Control": the editor of the cookie rules and the viewer of the
// cookie log. It is opened without being modal; each showing starts from the current rule
// lines and a fresh copy of the log, and the rule list survives only through "OK".
class Tfrm_cookie : public QDialog {
  Q_OBJECT
 public:
  enum class Page { kRules = 0, kLog = 1 };

  // `rule_lines` are the in-memory rule lines (loaded at start-up); "OK" refills them.
  explicit Tfrm_cookie(TLineList& rule_lines, QWidget* parent = nullptr);
  ~Tfrm_cookie() override;

  void ShowPage(Page page);
  Tfrm_editrule& EditRuleDialog() { return *editrule_; }

  // The commands of the buttons and pop-up menus. Those that need the rule editor open it
  // and return at once; the list changes when it is applied.
  void AddRule();
  void EditRule();
  void DelRule();
  void MakeToRule();
  void ShowContent();
  // "OK": the rule lines rebuilt from the list, published to the sessions whole, saved
  // to "cookie_rules.dat"; then the dialog closes.
  void btn_okClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* BuildRulesPage();
  QWidget* BuildLogPage();
  void FormShow();
  void FillRules();
  void FillLog();
  void AppendNewDecisions();
  void StopFollowingLog();
  // Copies the row into the exchanged rule; false (and "Select an entry first") when no
  // row is selected.
  bool TakeRow(QTreeWidget* list, QTreeWidgetItem*& row);

  TLineList& rule_lines_;
  QTabWidget* pages_ = nullptr;
  QCheckBox* chk_usecc_ = nullptr;
  QCheckBox* chk_blockrest_ = nullptr;
  QCheckBox* chk_log_cookies_ = nullptr;
  QTreeWidget* rules_ = nullptr;  // ListView1
  QTreeWidget* log_ = nullptr;    // ListView2
  QMenu* rules_menu_ = nullptr;
  QMenu* log_menu_ = nullptr;
  Tfrm_editrule* editrule_ = nullptr;
  int log_token_ = 0;       // the cookie log subscription while visible, or 0
  uint64_t log_shown_ = 0;  // the log's AddedCount() the view has caught up with
};

}  // namespace mk
