#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <array>

#include "app/main_logic.h"

namespace mk {

// The tray icon and its pop-up menu. The menu exists even where the desktop has no tray
// (it is then never shown), so what it shows can be kept and checked the same way.
class TTray : public QObject {
  Q_OBJECT
 public:
  // `with_icon` false: no tray icon, only the menu.
  explicit TTray(bool with_icon, QObject* parent = nullptr);
  ~TTray() override;

  // Tool-tip, icon and the mode ticked, as the model says.
  void Show(const TTrayState& state);
  QMenu* Menu() { return &menu_; }
  QSystemTrayIcon* Icon() { return icon_; }
  QAction* ModeAction(int mode) { return mode_actions_[mode]; }
  QAction* BlockCookiesAction() { return block_cookies_; }

 Q_SIGNALS:
  void ShowWindowRequested();
  void ConsoleRequested();
  void ModeChosen(int mode);
  void QuitRequested();

 private:
  QMenu menu_;
  QMenu mode_menu_;
  QSystemTrayIcon* icon_ = nullptr;
  std::array<QAction*, 3> mode_actions_{};
  QAction* block_cookies_ = nullptr;
  // By mode, passive (0) and active (1).
  std::array<std::array<QIcon, 2>, 3> icons_;
  const QIcon* shown_icon_ = nullptr;
};

}  // namespace mk
