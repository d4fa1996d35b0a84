#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeView>
#include <cstdint>

#include "proxylist/check_engine.h"
#include "proxylist/list_commands.h"
#include "proxylist/proxy_list.h"
#include "ui/address_dialog.h"
#include "ui/animator.h"
#include "ui/proxy_table_model.h"
#include "ui/qt_window_ports.h"

namespace mk {

// The proxy list window: the list with its check states, the commands in the menus and
// the list's pop-up menu, and the checker's display (status, count, animation, checking
// log). A view over the list and the checker; closing it only hides it, checks go on.
//
// Nothing here waits: pictures of the window can be taken with it shown idle, after
// CheckAllAction()->trigger() during a run, and after AddAction()->trigger() with the
// address dialog open (OpenAddressDialog()).
class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  TForm1(TProxyList& list, TCheckEngine& checker, QWidget* parent = nullptr);
  ~TForm1() override;

  TProxyListCommands& Commands() { return commands_; }
  TCheckEngine& Checker() { return checker_; }
  QTreeView* ListView() const { return list_view_; }
  TProxyTableModel& Model() { return model_; }
  // The address dialog the commands opened and the user has not closed yet.
  Tfrm_edit* OpenAddressDialog() const { return address_dialog_.OpenDialog(); }
  QMenu* PopupMenu() const { return popup_; }
  TAnimator* Animator() const { return animator_; }
  // Selects the "Proxy List" (0) or the "Checking Log" (1) page.
  void ShowPage(int page);
  // What an empty list shows over it.
  static constexpr const char* kEmptyListHint =
      "The list is empty.\n\nAdd a proxy with Insert, paste a list with Ctrl+V, open a list file with "
      "File > Load Proxy List, or download the latest list (\"Get Latest Proxies\" in the main window, "
      "or start the program with --update-list).";
  QLabel* EmptyHint() const { return empty_hint_; }

  // The menu items, by the names the commands go by.
  QAction* LoadAction() const { return act_load_; }
  QAction* SaveAction() const { return act_save_; }
  QAction* CloseAction() const { return act_close_; }
  QAction* AddAction() const { return act_add_; }
  QAction* EditAction() const { return act_edit_; }
  QAction* DeleteAction() const { return act_delete_; }
  QAction* CutAction() const { return act_cut_; }
  QAction* CopyAction() const { return act_copy_; }
  QAction* PasteAction() const { return act_paste_; }
  QAction* SelectAllAction() const { return act_select_all_; }
  QAction* SelectUntestedAction() const { return act_select_untested_; }
  QAction* CheckAllAction() const { return act_check_all_; }
  QAction* CheckSelectedAction() const { return act_check_selected_; }
  QAction* AbortAction() const { return act_abort_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildListPage();
  QWidget* BuildLogPage();
  QWidget* BuildStatusArea(QWidget* parent);
  void BuildMenus();
  QAction* MakeAction(const char* name, const char* caption, const QKeySequence& shortcut, void (TForm1::*slot)());
  void ShowChecker();
  void ShowEmptyHint();
  void AppendNewLogLines();

  void AddNew() { commands_.AddNewProxyEntry(); }
  void EditEntry() { commands_.EditProxyProperties(); }
  void DeleteEntries() { commands_.DeleteProxyEntry(); }
  void LoadList() { commands_.LoadProxyList(); }
  void SaveList() { commands_.SaveProxyList(); }
  void Cut() { commands_.CutToClipboard(); }
  void Copy() { commands_.CopyToClipboard(); }
  void Paste() { commands_.PasteFromClipboard(); }
  void SelectAll() { commands_.SelectAll(); }
  void SelectUntested() { commands_.SelectUntestedEntries(); }
  void CheckAll() { checker_.CheckAll(); }
  void CheckSelected() { checker_.CheckSelected(); }
  void Abort() { checker_.AbortWorking(); }
  void CloseWindow() { close(); }

  TProxyList& list_;
  TCheckEngine& checker_;
  TQtAddressDialogPort address_dialog_;
  TQtFileDialogPort file_dialog_;
  TQtClipboardPort clipboard_;
  TProxyListCommands commands_;
  TProxyTableModel model_;

  QTabWidget* pages_ = nullptr;
  QTreeView* list_view_ = nullptr;
  QMenu* popup_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  QLabel* l_status_ = nullptr;
  QLabel* l_rest2check_ = nullptr;
  TAnimator* animator_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  uint64_t log_lines_shown_ = 0;
  TCheckAnimation shown_animation_ = TCheckAnimation::Idle;
  int checker_token_ = 0;

  QAction* act_load_ = nullptr;
  QAction* act_save_ = nullptr;
  QAction* act_close_ = nullptr;
  QAction* act_add_ = nullptr;
  QAction* act_edit_ = nullptr;
  QAction* act_delete_ = nullptr;
  QAction* act_cut_ = nullptr;
  QAction* act_copy_ = nullptr;
  QAction* act_paste_ = nullptr;
  QAction* act_select_all_ = nullptr;
  QAction* act_select_untested_ = nullptr;
  QAction* act_check_all_ = nullptr;
  QAction* act_check_selected_ = nullptr;
  QAction* act_abort_ = nullptr;
};

}  // namespace mk
