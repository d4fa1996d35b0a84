#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <array>
#include <functional>
#include <string>

namespace mk {

// Where "Load Skin" starts: the sample skins installed with the program
// (<program's folder>/../share/murkeler/skins), else those of the build tree, else the
// program's folder.
QString SkinsDir();

// Where a dialog of frame size `dialog` goes over the frame `over`: centred on it, and
// moved as little as it takes to lie on `screen` (the available geometry), its title bar
// first when it is taller than the screen.
QPoint CentredPosition(const QRect& over, const QSize& dialog, const QRect& screen);

class TAgent;
class TLineList;

// The settings dialog: the stored settings, the two rule lists and the skin. Most fields
// are copied in when it is shown and out on "OK"; the SOCKS type, the fixed-IP and rules
// switches, the rule lists and the skin buttons act at once and stay changed after
// "Cancel". It never runs an event loop of its own: it is opened, and its buttons finish it.
class Tfrm_settings : public QDialog {
  Q_OBJECT
 public:
  // What the spin boxes take: idle time-outs and the response time, in seconds.
  static constexpr int kMaxTimeOut = 86400;
  static constexpr int kMaxFasttime = 3600;
  static constexpr const char* kLoadedSkin = "You loaded the Skin named ";
  static constexpr const char* kSkinError = "An error occurred loading the skin";
  static constexpr const char* kDefaultSkinNotice =
      "The Default Skin will be restored after the next restart of this program";

  Tfrm_settings(TAgent& agent, QWidget* parent = nullptr);
  ~Tfrm_settings() override;

  // "Settings...": the main timer pauses and the dialog opens modal to its parent window.
  void OpenModal();
  // After a failed settings read: opened beside the main window, whose timer the notice
  // has already paused.
  void OpenNonModal();

  // The six pages, so each can be brought to the front (screenshots, tests).
  QTabWidget* Pages() const { return pages_; }

  // "Load Skin": a file dialog over `over`; a chosen file goes to LoadSkinFile and then
  // `after_pick` runs. Nothing happens when the user cancels.
  void ChooseSkin(QWidget* over, std::function<void()> after_pick = {});
  // What "Load Skin" does with the chosen file: shows it in edit_skinname, loads it and
  // says how that went.
  void LoadSkinFile(const QString& path);
  QString SkinFileShown() const { return edit_skinname_->text(); }

  // Puts a skin file on the main window; false when the file is unreadable or corrupt.
  // Unset, every skin counts as unreadable.
  std::function<bool(const std::string& path, std::string& skin_name)> OnLoadSkin;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* BuildConnectionPage();
  QWidget* BuildOptionsPage();
  QWidget* BuildFirewallPage();
  QWidget* BuildRulesPage();
  QWidget* BuildExpertPage();

  void FormCreate();
  void FormShow();
  void btn_okClick();
  // "OK" up to the save; throws the conversion error of a bad time-out.
  void CopyOut();

  void ShowConnectionHelp(int index);
  void ShowFirewallHelp(int index);
  void EnableSocksFields(int socks_type);
  void EnableFixedIp(bool on);
  void EnableRules(bool on);
  void ShowRuleView(int view);
  TLineList& RuleViewList();
  // The view's list rebuilt from the lines shown, then published whole for the sessions.
  void StoreRuleView();
  void AddRule();
  void RemoveRule();
  void SetDefaultSkin();
  void ShowAborts();

  TAgent& agent_;
  int main_token_ = 0;
  QTabWidget* pages_ = nullptr;

  QComboBox* cb_con_type_ = nullptr;
  QComboBox* cb_firewall_ = nullptr;
  QLabel* l_help1_ = nullptr;

  QCheckBox* chk_startmini_ = nullptr;
  QLineEdit* edit_url_ = nullptr;
  QLineEdit* edit_listname_ = nullptr;
  QCheckBox* chk_autoloadlist_ = nullptr;
  QCheckBox* chk_autocheck_ = nullptr;
  QCheckBox* chk_anononly_ = nullptr;
  QCheckBox* chk_autochange_ = nullptr;
  QLineEdit* edit_skinname_ = nullptr;
  QCheckBox* chk_provo_test_ = nullptr;
  QCheckBox* chk_stoponfailure_ = nullptr;

  QComboBox* cb_socks_type_ = nullptr;
  std::array<QLineEdit*, 4> socks_edits_{};  // address, port, login, password
  std::array<QLabel*, 4> socks_labels_{};
  QCheckBox* chk_usefixedip_ = nullptr;
  QLabel* l_fixedip_ = nullptr;
  QLineEdit* edit_fixedip_ = nullptr;

  QCheckBox* chk_userules_ = nullptr;
  QWidget* rules_area_ = nullptr;
  QComboBox* cb_rule2show_ = nullptr;
  QLabel* l_rule_heading_ = nullptr;
  QListWidget* lb_rules_ = nullptr;
  QLabel* l_text1_ = nullptr;
  QLineEdit* Edit1_ = nullptr;
  QLabel* l_rule_text_ = nullptr;

  QSpinBox* edit_anyrec_false_ = nullptr;
  QSpinBox* edit_anyrec_true_ = nullptr;
  QLabel* l_aborts_ = nullptr;
  QComboBox* cb_ipp_ = nullptr;
  QButtonGroup* speed_group_ = nullptr;
  QRadioButton* rb_random_ = nullptr;
  QRadioButton* rb_fast_ = nullptr;
  QRadioButton* rb_selection_ = nullptr;
  QRadioButton* rb_fastest_ = nullptr;
  QSpinBox* edit_fasttime_ = nullptr;
  QLineEdit* edit_selectionproxy_ = nullptr;
};

}  // namespace mk
