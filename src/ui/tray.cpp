/*
 * Builds the tray's context menu and, when asked, the icon that carries it, turning menu picks and
 * double-clicks into signals. Show later copies a TTrayState onto the mode check marks, the hidden
 * cookie action, the tool-tip and the icon. All six icons are built once in the constructor, and
 * Show only picks a pointer into that table. Comparing that pointer with shown_icon_ decides
 * whether setIcon runs at all.
 */
#include "ui/tray.h"

#include <QActionGroup>

#include "common/settings.h"
#include "engine/route_selection.h"
#include "ui/pictures.h"

namespace mk {

TTray::TTray(bool with_icon, QObject* parent) : QObject(parent) {
  for (int mode = 0; mode < 3; ++mode)
    for (int active = 0; active < 2; ++active) icons_[mode][active] = TrayIconFor(mode, active != 0);
  menu_.setObjectName("PopupMenu1");
  connect(menu_.addAction("&Show Window"), &QAction::triggered, this, &TTray::ShowWindowRequested);
  connect(menu_.addAction("Open console in &browser"), &QAction::triggered, this, &TTray::ConsoleRequested);
  mode_menu_.setTitle("&Change Mode to");
  menu_.addMenu(&mode_menu_);
  // A QActionGroup is exclusive by default, so checking one mode action unchecks the other two;
  // Show relies on this and never unchecks anything itself.
  auto* group = new QActionGroup(this);
  for (int mode = 0; mode < 3; ++mode) {
    QAction* action = mode_menu_.addAction(QString("&") + kSurfModeListNames[mode]);
    action->setCheckable(true);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode] { Q_EMIT ModeChosen(mode); });
    mode_actions_[mode] = action;
  }
  // Kept for their check marks; the menu does not offer them.
  block_cookies_ = menu_.addAction("Block Cookies");
  block_cookies_->setCheckable(true);
  block_cookies_->setVisible(false);
  connect(block_cookies_, &QAction::triggered, this, [](bool on) { Settings().blockcookies = on; });
  menu_.addSeparator();
  connect(menu_.addAction("&Quit"), &QAction::triggered, this, &TTray::QuitRequested);

  if (with_icon) {
    shown_icon_ = &icons_[0][0];
    icon_ = new QSystemTrayIcon(*shown_icon_, this);
    icon_->setObjectName("TrayIcon1");
    icon_->setToolTip("Murkeler");
    icon_->setContextMenu(&menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) Q_EMIT ShowWindowRequested();
    });
    icon_->show();
  }
}

TTray::~TTray() {
  // The icon holds the menu; it must let go before the menu goes.
  if (icon_ != nullptr) icon_->setContextMenu(nullptr);
}

void TTray::Show(const TTrayState& state) {
  // An out-of-range mode leaves the check marks as they were, while the icon below falls back to
  // mode 0; e.g. checked_mode -1 with active true shows icons_[0][1].
  if (state.checked_mode >= 0 && state.checked_mode < 3) mode_actions_[state.checked_mode]->setChecked(true);
  block_cookies_->setChecked(Settings().blockcookies);
  if (icon_ != nullptr) {
    icon_->setToolTip(QString::fromStdString(state.tooltip.empty() ? "Murkeler" : state.tooltip));
    const int mode = state.checked_mode >= 0 && state.checked_mode < 3 ? state.checked_mode : 0;
    const QIcon* icon = &icons_[mode][state.active ? 1 : 0];
    // Set only when it changes: the tray redraws the icon each time it is set.
    if (icon != shown_icon_) {
      shown_icon_ = icon;
      icon_->setIcon(*icon);
    }
  }
}

}  // namespace mk
