#pragma once

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QStatusBar>
#include <QTimer>
#include <array>
#include <string>
#include <unordered_map>

#include "app/agent.h"
#include "ui/msg_window.h"
#include "ui/settings_dialog.h"
#include "ui/tray.h"

namespace mk {

// Where a dialog of `dialog` size goes so that it stands beside a window whose frame is
// `window`, not over it: right of it when `screen` has room there, else left of it, else
// below or above it; when the screen is too small for any of these, as far from the
// window's middle as the screen allows. Always inside `screen` as far as it fits.
QPoint BesidePosition(const QRect& window, const QSize& dialog, const QRect& screen);

// The folder that holds the user guide, USER-GUIDE.md: $MURKELER_DOCDIR when set, else
// <program's folder>/../share/doc/murkeler when it holds the guide (installed), else the
// source tree's docs/. The Help menu opens what lies there.
QString DocumentationDir();

// The main window over a created agent: it observes the agent's models and calls its
// commands, and keeps no state of the engine itself.
class Tfrm_main : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kSimpleHeight = 313;
  static constexpr int kAdvancedHeight = 541;
  static constexpr int kWidth = 600;      // at least; wider when the font needs it for the panels
  static constexpr int kRefreshMs = 250;  // the longest the screen lags behind the model
  // What the panels of the status bar count, for their tool-tips.
  static constexpr std::array<const char*, 4> kPanelTips = {
      "The link to a relay node of the Murkel Network (SUPER Murkel Mode)",
      "Browser connections being relayed now",
      "The proxy list download and this node's announcement to the node directory",
      "Relay nodes of the Murkel Network: good (they worked), untested (listed by the directory, "
      "not tried yet) and bad (they failed)",
  };

  // `with_tray`: a tray icon exists, so closing hides the window into it.
  Tfrm_main(TAgent& agent, bool with_tray, QWidget* parent = nullptr);
  ~Tfrm_main() override;

  // "Quit": closes for good, saving what is saved at exit.
  void RequestQuit();
  // Shows the window at start-up unless it is to start in the tray: "Start minimized"
  // needs a tray to start in, and without one the window is shown.
  void ShowAtStart();
  // The one-time notice that the program goes on in the tray has been given (it is kept
  // in the settings store, so it comes once, not once a run).
  bool TrayNoticeGiven() const { return tray_notice_given_; }
  bool QuitRequested() const { return quit_requested_; }
  bool Advanced() const { return advanced_; }
  // Brings the window back from the tray (or from being minimised).
  void ShowFromTray();
  // "View/ Edit/ Check...": the proxy list window, made on first use, in front.
  void ShowListWindow();
  // The settings dialog, not modal, beside this window (the first start opens it so).
  void OpenSettingsBeside();

  TTray& Tray() { return tray_; }
  Tfrm_msg& InformationWindow() { return msg_; }
  Tfrm_settings& SettingsDialog() { return *settings_; }

  // The pictures of the three modes: the built-in ones until a skin replaces them.
  const QPixmap& ModePictureOf(int mode) const { return mode_pictures_[mode]; }
  void SetModePicture(int mode, const QPixmap& picture) {
    mode_pictures_[mode] = picture;
    skinned_pictures_[mode] = true;
  }
  // Shows the current mode's picture again (after a skin changed it).
  void ShowCurrentModePicture();
  // The picture on show now.
  QPixmap ModePictureShown() const { return mode_picture_->pixmap(); }

 Q_SIGNALS:
  // The window has closed for good (after saving): the program may end.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenus();
  QWidget* BuildModeArea();
  QWidget* BuildAdvancedArea();
  void ToggleAdvanced();
  void ShowModel();
  void ShowRoutes();
  void ShowLogs();
  void LoadSkinAtFirstShow();
  // Where the window stood and how large it was, kept in the settings store beside the
  // settings (values of their own, which the settings read and write leave alone).
  void RestoreGeometry();
  void SaveGeometry();
  void HideToTray();
  // Opens a file of the documentation folder, or says where it was looked for.
  void OpenDocument(const QString& name);

  TAgent& agent_;
  bool with_tray_;
  bool quit_requested_ = false;
  bool advanced_ = false;
  bool first_show_done_ = false;
  bool closed_ = false;
  bool tray_notice_given_ = false;
  // The heights the user gave the two views; the simple view starts at 313, the advanced
  // one at 541.
  int simple_height_ = kSimpleHeight;
  int advanced_height_ = kAdvancedHeight;
  // Why the last check of a proxy failed, by address and port (TAB between); forgotten
  // all at once when it grows past any list's size.
  static constexpr size_t kMaxCheckFailures = 100000;
  std::unordered_map<std::string, std::string> check_failures_;
  // The window's place while it is hidden in the tray; some window managers forget it.
  QRect hidden_geometry_;
  QLabel* mode_picture_ = nullptr;
  QLabel* mode_name_ = nullptr;
  QLabel* reason_ = nullptr;
  QComboBox* combo_ = nullptr;
  QLabel* port_ = nullptr;
  QPushButton* btn_adv_ = nullptr;
  QWidget* advanced_area_ = nullptr;
  QListWidget* overview_ = nullptr;
  QPlainTextEdit* memo1_ = nullptr;
  QPlainTextEdit* memo2_ = nullptr;
  QPlainTextEdit* memo3_ = nullptr;
  std::array<QLabel*, 4> panels_{};
  int shown_mode_ = -1;
  std::array<QPixmap, 3> mode_pictures_;
  // A skin's picture need not say which mode it is: the name is shown beside it.
  std::array<bool, 3> skinned_pictures_{};
  TTray tray_;
  Tfrm_msg msg_;
  QTimer refresh_;
  Tfrm_settings* settings_ = nullptr;  // a child: shown and hidden, never deleted before the window
  int main_token_ = 0;
  int routes_token_ = 0;
};

// Reads, decodes and applies the skin file at `path` (skin_look), then puts the mode
// pictures the skin has in place and shows the current mode's. On success `name` is the
// skin's name; on failure the window is unchanged and `error` says why.
bool LoadSkinInto(Tfrm_main& window, const std::string& path, std::string& name, std::string& error);

}  // namespace mk
