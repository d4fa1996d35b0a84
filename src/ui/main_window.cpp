#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <variant>

#include "app/reg_store.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "engine/route_selection.h"
#include "ui/cookie_dialog.h"
#include "ui/list_window.h"
#include "ui/log_follow.h"
#include "ui/pictures.h"
#include "ui/skin_look.h"
#include "ui/status_panel.h"

namespace mk {
namespace {

// The narrowest each status panel gets; together they leave the window narrower than 500
// pixels, and a panel's text that does not fit is cut with "…".
constexpr std::array<int, 4> kPanelWidths = {160, 130, 100, 50};

// Names of the values the window keeps in the settings store.
constexpr const char* kStoreLeft = "window_left";
constexpr const char* kStoreTop = "window_top";
constexpr const char* kStoreWidth = "window_width";
constexpr const char* kStoreSimpleHeight = "window_height_simple";
constexpr const char* kStoreAdvancedHeight = "window_height_advanced";
constexpr const char* kStoreTrayNotice = "window_tray_notice";

// The user guide, which the packages install as /usr/share/doc/murkeler/USER-GUIDE.md.
constexpr const char* kUserGuide = "USER-GUIDE.md";
// The About box's word on the licence; the whole text is in LICENSE.
constexpr const char* kLicenceNotice =
    "Copyright 2026 The Murkeler developers.\n"
    "Murkeler is free software: you can redistribute it and/or modify it under the terms of the GNU General "
    "Public License as published by the Free Software Foundation, either version 3 of the License, or (at your "
    "option) any later version (GPL-3.0-or-later). It comes with ABSOLUTELY NO WARRANTY.";

constexpr const char* kTrayNotice =
    "Murkeler keeps running in the tray and goes on serving your browser. Double-click its "
    "icon to open the window again; \"Quit\" in its menu ends the program.";

QPlainTextEdit* MakeMemo(const char* name, QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setReadOnly(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  TLogFollower::Of(memo);
  return memo;
}

QStringList Listed(const std::deque<std::string>& lines) {
  QStringList list;
  list.reserve(static_cast<int>(lines.size()));
  for (const std::string& line : lines) list << QString::fromStdString(line);
  return list;
}

std::optional<int> StoredNumber(const RegStore& store, const char* name) {
  std::optional<RegStore::Value> value = store.Get(name);
  if (!value || !std::holds_alternative<uint32_t>(*value)) return std::nullopt;
  return static_cast<int32_t>(std::get<uint32_t>(*value));
}

}  // namespace

QPoint BesidePosition(const QRect& window, const QSize& dialog, const QRect& screen) {
  constexpr int kGap = 8;
  const int w = dialog.width(), h = dialog.height();
  // Along the window's side, kept on the screen.
  auto clamp_y = [&](int y) { return std::max(screen.top(), std::min(y, screen.bottom() + 1 - h)); };
  auto clamp_x = [&](int x) { return std::max(screen.left(), std::min(x, screen.right() + 1 - w)); };
  if (window.right() + 1 + kGap + w <= screen.right() + 1) return {window.right() + 1 + kGap, clamp_y(window.top())};
  if (window.left() - kGap - w >= screen.left()) return {window.left() - kGap - w, clamp_y(window.top())};
  if (window.bottom() + 1 + kGap + h <= screen.bottom() + 1)
    return {clamp_x(window.left()), window.bottom() + 1 + kGap};
  if (window.top() - kGap - h >= screen.top()) return {clamp_x(window.left()), window.top() - kGap - h};
  // No side has room: the corner farthest from the window's middle covers least of it.
  const QPoint middle = window.center(), room = screen.center();
  return {middle.x() < room.x() ? clamp_x(screen.right() + 1 - w) : screen.left(),
          middle.y() < room.y() ? clamp_y(screen.bottom() + 1 - h) : screen.top()};
}

QString DocumentationDir() {
  const QString dir = qEnvironmentVariable("MURKELER_DOCDIR");
  if (!dir.isEmpty()) return dir;
  // Installed: the package puts the documentation beside the program's share/ folder.
  const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath("../share/doc/murkeler");
  if (QFileInfo::exists(installed + "/" + kUserGuide)) return QDir::cleanPath(installed);
  return QStringLiteral(MURKELER_SOURCE_DIR "/docs");
}

Tfrm_main::Tfrm_main(TAgent& agent, bool with_tray, QWidget* parent)
    : QMainWindow(parent), agent_(agent), with_tray_(with_tray), tray_(with_tray, this), msg_(this) {
  setObjectName("Tfrm_main");
  setWindowTitle(QString("Murkeler ") + kProgramVersion);
  setWindowIcon(QIcon(ProgramIcon(64)));
  for (int mode = 0; mode < 3; ++mode) mode_pictures_[mode] = ModePicture(mode);
  settings_ = new Tfrm_settings(agent_, this);
  settings_->OnLoadSkin = [this](const std::string& path, std::string& name) {
    std::string error;
    return LoadSkinInto(*this, path, name, error);
  };

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(BuildModeArea());
  btn_adv_ = new QPushButton("Advanced >>", central);
  btn_adv_->setObjectName("btn_adv");
  connect(btn_adv_, &QPushButton::clicked, this, &Tfrm_main::ToggleAdvanced);
  layout->addWidget(btn_adv_, 0, Qt::AlignRight);
  advanced_area_ = BuildAdvancedArea();
  advanced_area_->setVisible(false);
  layout->addWidget(advanced_area_, 1);
  layout->addStretch(0);
  setCentralWidget(central);

  auto* status = new QStatusBar(this);
  status->setObjectName("StatusBar1");
  status->setSizeGripEnabled(false);
  for (size_t i = 0; i < panels_.size(); ++i) {
    if (i > 0) {
      auto* line = new QFrame(status);
      line->setFrameStyle(QFrame::VLine | QFrame::Sunken);
      status->addWidget(line);
    }
    panels_[i] = new TStatusPanel(kPanelWidths[i], status);
    panels_[i]->setObjectName(QString("panel%1").arg(i));
    panels_[i]->setToolTip(kPanelTips[i]);
    // The last panel takes what is left of the bar.
    status->addWidget(panels_[i], i == 3 ? 1 : 0);
  }
  // The panels are labels over the bar: the double click must reach the window from each.
  status->installEventFilter(this);
  for (QLabel* panel : panels_) panel->installEventFilter(this);
  setStatusBar(status);
  BuildMenus();

  connect(&tray_, &TTray::ShowWindowRequested, this, &Tfrm_main::ShowFromTray);
  connect(&tray_, &TTray::ModeChosen, this, [this](int mode) {
    if (agent_.Routes() != nullptr) agent_.Routes()->SetSurfMode(mode, srUser, "");
  });
  connect(&tray_, &TTray::QuitRequested, this, &Tfrm_main::RequestQuit);
  connect(&tray_, &TTray::ConsoleRequested, this, [this] { Prompt().OpenUrl(agent_.ConsoleAddress()); });

  // A busy engine changes the model thousands of times a second; the screen follows it a
  // few times a second, so drawing never competes with relaying on this thread.
  refresh_.setSingleShot(true);
  refresh_.setInterval(kRefreshMs);
  connect(&refresh_, &QTimer::timeout, this, &Tfrm_main::ShowModel);
  if (agent_.Main() != nullptr)
    main_token_ = agent_.Main()->Subscribe([this] {
      if (!refresh_.isActive()) refresh_.start();
    });
  if (agent_.Main() != nullptr) agent_.Main()->OnShowSettings = [this] { settings_->OpenNonModal(); };
  if (TCheckEngine* checker = agent_.Checker(); checker != nullptr) {
    // Why a check failed is said once, as its result is written; the list window shows it
    // on the row for as long as the row stays failed.
    checker->OnCheckFailed = [this](uint64_t row_id, const std::string& reason) {
      const int index = agent_.ProxyList.IndexOfRowId(row_id);
      if (index < 0) return;
      const ProxyEntry& row = agent_.ProxyList.Entry(index);
      if (check_failures_.size() >= kMaxCheckFailures) check_failures_.clear();
      check_failures_[row.Addr + '\t' + row.Port()] = reason;
    };
  }
  if (agent_.Routes() != nullptr) {
    routes_token_ = agent_.Routes()->Subscribe([this] { ShowRoutes(); });
    // Route selection's notices come up in the information window, not in a message box.
    agent_.Routes()->OnInformation = [this](const std::string& text) { msg_.ShowText(text); };
  }
  ShowRoutes();
  ShowModel();
  // The window starts at the simple view's height and at least as wide as its panels
  // need; the user may make it larger, and the log views take the room.
  resize(std::max(kWidth, minimumSizeHint().width()), kSimpleHeight);
  RestoreGeometry();
}

Tfrm_main::~Tfrm_main() {
  if (agent_.Checker() != nullptr) agent_.Checker()->OnCheckFailed = nullptr;
  if (agent_.Main() != nullptr) {
    agent_.Main()->Unsubscribe(main_token_);
    agent_.Main()->OnShowSettings = nullptr;
  }
  if (agent_.Routes() != nullptr) {
    agent_.Routes()->Unsubscribe(routes_token_);
    agent_.Routes()->OnInformation = [](const std::string& text) { Prompt().Information(text); };
  }
}

QWidget* Tfrm_main::BuildModeArea() {
  auto* area = new QWidget(this);
  auto* grid = new QGridLayout(area);
  grid->addWidget(new QLabel("Current Surfing Mode:", area), 0, 0);
  mode_picture_ = new QLabel(area);
  mode_picture_->setObjectName("img_mode");
  // The mode's name beside its picture: a skin's picture need not say which mode it is.
  mode_name_ = new QLabel(area);
  mode_name_->setObjectName("lbl_mode_name");
  QFont bold = mode_name_->font();
  bold.setBold(true);
  mode_name_->setFont(bold);
  auto* mode_row = new QHBoxLayout;
  mode_row->addWidget(mode_picture_);
  mode_row->addWidget(mode_name_);
  mode_row->addStretch(1);
  grid->addLayout(mode_row, 0, 1);
  grid->addWidget(new QLabel("Reason of the last change of the surfing mode:", area), 1, 0, 1, 2);
  reason_ = new QLabel(kNoModeChangeYet, area);
  reason_->setObjectName("lbl_reason");
  reason_->setWordWrap(true);
  // Wrapped at blanks; a word longer than the window (a long address) is cut rather than
  // widening the window.
  reason_->setMinimumWidth(1);
  grid->addWidget(reason_, 2, 0, 1, 2);
  grid->addWidget(new QLabel("Change Surfing Mode to:", area), 3, 0);
  combo_ = new QComboBox(area);
  combo_->setObjectName("ComboBox1");
  for (const char* name : kSurfModeListNames) combo_->addItem(name);
  // Only the user's choice changes the mode; the window setting the list to the model's
  // mode must not.
  connect(combo_, &QComboBox::activated, this, [this](int index) {
    if (agent_.Routes() != nullptr) agent_.Routes()->SetSurfMode(index, srUser, "");
  });
  grid->addWidget(combo_, 3, 1);
  auto* hint = new QLabel("Adjust your browser's settings to use this program as local proxy:", area);
  hint->setObjectName("lbl_hint");
  grid->addWidget(hint, 4, 0, 1, 2);
  grid->addWidget(new QLabel("Addr: localhost", area), 5, 0);
  port_ = new QLabel("Port: ", area);
  port_->setObjectName("lbl_port");
  grid->addWidget(port_, 5, 1);
  return area;
}

QWidget* Tfrm_main::BuildAdvancedArea() {
  auto* area = new QWidget(this);
  auto* grid = new QGridLayout(area);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(new QLabel("Datastream Logs:", area), 0, 0, 1, 2);
  grid->addWidget(new QLabel("Connection Overview", area), 1, 0);
  overview_ = new QListWidget(area);
  overview_->setObjectName("ListBox1");
  TLogFollower::Of(overview_);
  grid->addWidget(overview_, 2, 0);
  memo1_ = MakeMemo("Memo1", area);
  grid->addWidget(memo1_, 3, 0);
  grid->addWidget(new QLabel("Input Debug:", area), 1, 1);
  memo2_ = MakeMemo("Memo2", area);
  grid->addWidget(new QLabel("Output Debug:", area), 4, 0, 1, 2);
  memo3_ = MakeMemo("Memo3", area);
  grid->addWidget(memo3_, 5, 0, 1, 2);
  grid->addWidget(memo2_, 2, 1, 2, 1);
  // Room goes to the logs; the overview holds a line per running session only.
  grid->setRowStretch(2, 1);
  grid->setRowStretch(3, 2);
  grid->setRowStretch(5, 2);
  return area;
}

void Tfrm_main::BuildMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  // The file chosen is kept at once, whether or not it loads: the next start tries it
  // and falls back to the built-in look.
  connect(file->addAction("&Load Skin"), &QAction::triggered, this, [this] {
    settings_->ChooseSkin(this, [this] { Settings().skin_path = settings_->SkinFileShown().toStdString(); });
  });
  QAction* quit = file->addAction("&Quit");
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  connect(quit, &QAction::triggered, this, &Tfrm_main::RequestQuit);

  QMenu* engine = menuBar()->addMenu("&Proxy-Engine");
  connect(engine->addAction("&View/ Edit/ Check..."), &QAction::triggered, this, &Tfrm_main::ShowListWindow);
  connect(engine->addAction("&Get Latest Proxies"), &QAction::triggered, this, [this] {
    if (agent_.Main() != nullptr) agent_.Main()->GetLatestProxies();
  });
  connect(engine->addAction("&Settings..."), &QAction::triggered, settings_, &Tfrm_settings::OpenModal);
  connect(engine->addAction("&Cookie Control"), &QAction::triggered, this, [this] {
    // One dialog for the window's life, opened without being modal; asking again brings
    // it to the front.
    auto* cookie = findChild<Tfrm_cookie*>("Tfrm_cookie", Qt::FindDirectChildrenOnly);
    if (cookie == nullptr) cookie = new Tfrm_cookie(agent_.CookieRuleLines, this);
    cookie->show();
    cookie->raise();
    cookie->activateWindow();
  });
  connect(engine->addAction("Open console in &browser"), &QAction::triggered, this,
          [this] { Prompt().OpenUrl(agent_.ConsoleAddress()); });
  // Kept from the original menu; it has never done anything.
  engine->addAction("Browser Config Wizard")->setVisible(false);

  // The documentation comes with the program; there is no web site to send anyone to.
  QMenu* help = menuBar()->addMenu("&Help");
  connect(help->addAction("&Content"), &QAction::triggered, this, [this] { OpenDocument(kUserGuide); });
  connect(help->addAction("&Quick Start"), &QAction::triggered, this, [this] { OpenDocument(kUserGuide); });
  connect(help->addAction("&Info"), &QAction::triggered, this, [this] {
    // Whether SUPER Murkel Mode's link can be read on the path belongs to what the program is.
    TMainLogic* main = agent_.Main();
    Prompt().Information(std::string("Murkeler ") + kProgramVersion +
                         "\n\nA local proxy that routes the browser's requests directly, through public proxies "
                         "or through other Murkeler nodes." +
                         (main != nullptr ? "\n\n" + main->NodeLinkLine() : std::string()) + "\n\n" + kLicenceNotice);
  });
  // The folder: the guide and the node directory's documentation.
  connect(help->addAction("Murkeler &Home"), &QAction::triggered, this, [this] { OpenDocument("."); });
  connect(help->addAction("&Support Website"), &QAction::triggered, this, [this] { OpenDocument(kUserGuide); });
}

void Tfrm_main::OpenDocument(const QString& name) {
  const QString path = QDir::cleanPath(QDir(DocumentationDir()).filePath(name));
  if (!QFileInfo::exists(path)) {
    Prompt().Message("The documentation was not found at " + path.toStdString() +
                     ". Set MURKELER_DOCDIR to the folder that holds " + kUserGuide + ".");
    return;
  }
  Prompt().OpenUrl(QUrl::fromLocalFile(path).toString().toStdString());
}

void Tfrm_main::ShowListWindow() {
  // Made on first use and kept, hidden when closed, so that a check run goes on and its
  // log is there when the window is shown again.
  auto* list_window = findChild<TForm1*>();
  if (list_window == nullptr && agent_.Checker() != nullptr) {
    list_window = new TForm1(agent_.ProxyList, *agent_.Checker(), this);
    list_window->Model().RowToolTip = [this](const ProxyEntry& row) {
      std::string tip;
      if (row.State == csInvalid) {
        auto reason = check_failures_.find(row.Addr + '\t' + row.Port());
        if (reason != check_failures_.end()) tip = "Last check failed: " + reason->second;
      }
      const std::string learned = agent_.LearnedState(row.Addr, row.Port());
      if (!learned.empty()) tip += (tip.empty() ? "" : "\n") + learned;
      return tip;
    };
    list_window->Model().RowSites = [this](const ProxyEntry& row) {
      std::string sites;
      if (agent_.Routes() == nullptr) return sites;
      for (const TSiteExitRow& held : agent_.Routes()->SiteExits())
        if (held.exit == row.Addr + ":" + row.Port()) sites += (sites.empty() ? "" : ", ") + held.site;
      return sites;
    };
  }
  if (list_window == nullptr) return;
  list_window->show();
  list_window->raise();
  list_window->activateWindow();
}

void Tfrm_main::OpenSettingsBeside() {
  // Laid out before it is placed: its size decides which side it fits on.
  settings_->adjustSize();
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  QRect room = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1 << 14, 1 << 14);
  settings_->move(BesidePosition(frameGeometry(), settings_->frameGeometry().size(), room));
  settings_->OpenNonModal();
}

void Tfrm_main::ToggleAdvanced() {
  // Each view keeps the height the user gave it.
  (advanced_ ? advanced_height_ : simple_height_) = height();
  advanced_ = !advanced_;
  btn_adv_->setText(advanced_ ? "<< Simple" : "Advanced >>");
  advanced_area_->setVisible(advanced_);
  if (advanced_) ShowLogs();
  // The smallest size changes with the view: it must be known before the height is set.
  centralWidget()->layout()->activate();
  layout()->activate();
  resize(width(), advanced_ ? advanced_height_ : simple_height_);
}

void Tfrm_main::ShowModel() {
  TMainLogic* main = agent_.Main();
  if (main == nullptr) return;
  TStatusPanels panels = main->Panels();
  for (size_t i = 0; i < panels_.size(); ++i) {
    QString text = QString::fromStdString(panels.panel[i]);
    if (panels_[i]->text() != text) panels_[i]->setText(text);
  }
  tray_.Show(main->Tray());
  // What use taught about the proxies, on the panel of the route counts.
  std::string learned;
  if (agent_.Routes() != nullptr) learned = ProxyHealthStatus(agent_.Routes()->ProxyHealth());
  if (agent_.Freshness() != nullptr) learned += agent_.Freshness()->StatusLine();
  QString tip = kPanelTips[3];
  if (!learned.empty()) tip += "\n\n" + QString::fromStdString(learned);
  if (panels_[3]->toolTip() != tip) panels_[3]->setToolTip(tip);
  // The node panel tells how the node link is made: private (TLS) or scrambled.
  QString node_tip = QString(kPanelTips[0]) + "\n\n" + QString::fromStdString(main->NodeLinkLine());
  if (panels_[0]->toolTip() != node_tip) panels_[0]->setToolTip(node_tip);
  // Hidden log views cost nothing: they are filled when they come into view.
  if (advanced_) ShowLogs();
}

void Tfrm_main::ShowLogs() {
  TMainLogic* main = agent_.Main();
  if (main == nullptr) return;
  ShowLogLines(memo1_, Listed(main->EventLog().Lines()));
  ShowLogLines(memo2_, Listed(main->InputDebug().Lines()));
  ShowLogLines(memo3_, Listed(main->OutputDebug().Lines()));
  // The overview is rewritten in place, row by row: emptying it would move its reader to
  // the top on every tick.
  const std::vector<std::string>& lines = main->ConnectionOverview();
  const int count = static_cast<int>(lines.size());
  bool same = overview_->count() == count;
  for (int i = 0; same && i < count; ++i)
    same = overview_->item(i)->text().toStdString() == lines[static_cast<size_t>(i)];
  if (same) return;
  TLogFollower* follower = TLogFollower::Of(overview_);
  follower->BeginChange();
  while (overview_->count() > count) delete overview_->takeItem(overview_->count() - 1);
  for (int i = 0; i < count; ++i) {
    const QString text = QString::fromStdString(lines[static_cast<size_t>(i)]);
    if (i < overview_->count()) {
      if (overview_->item(i)->text() != text) overview_->item(i)->setText(text);
    } else {
      overview_->addItem(text);
    }
  }
  follower->EndChange(0);
}

void Tfrm_main::ShowRoutes() {
  TRouteSelection* routes = agent_.Routes();
  if (routes == nullptr) return;
  int mode = routes->SurfMode();
  if (mode != shown_mode_) {
    shown_mode_ = mode;
    ShowCurrentModePicture();
    combo_->setCurrentIndex(mode);
  }
  if (!routes->ReasonText().empty()) reason_->setText(QString::fromStdString(routes->ReasonText()));
  if (agent_.Main() != nullptr) tray_.Show(agent_.Main()->Tray());
}

void Tfrm_main::ShowCurrentModePicture() {
  if (shown_mode_ < 0 || shown_mode_ >= 3) return;
  mode_picture_->setPixmap(mode_pictures_[shown_mode_]);
  // The built-in pictures carry the mode's name themselves.
  mode_name_->setText(skinned_pictures_[shown_mode_] ? kSurfModeListNames[shown_mode_] : "");
}

void Tfrm_main::ShowFromTray() {
  if (!isVisible() && hidden_geometry_.isValid()) {
    resize(hidden_geometry_.size());
    move(hidden_geometry_.topLeft());
  }
  showNormal();
  raise();
  activateWindow();
}

void Tfrm_main::ShowAtStart() {
  if (Settings().startmini && with_tray_) return;
  show();
}

void Tfrm_main::RequestQuit() {
  quit_requested_ = true;
  close();
}

void Tfrm_main::RestoreGeometry() {
  RegStore store;
  if (!store.Load(agent_.Paths().store_file)) return;
  tray_notice_given_ = StoredNumber(store, kStoreTrayNotice).value_or(0) != 0;
  const std::optional<int> width = StoredNumber(store, kStoreWidth);
  const std::optional<int> simple = StoredNumber(store, kStoreSimpleHeight);
  const std::optional<int> advanced = StoredNumber(store, kStoreAdvancedHeight);
  if (!width || !simple || !advanced) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect room = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1 << 14, 1 << 14);
  // A size that no longer fits the screen (another monitor, another resolution) is not
  // taken; nor one below what the window needs.
  const QSize least = minimumSizeHint();
  auto fits = [&](int w, int h) { return w >= least.width() && w <= room.width() && h > 0 && h <= room.height(); };
  if (!fits(*width, *simple) || !fits(*width, *advanced)) return;
  simple_height_ = std::max(*simple, least.height());
  advanced_height_ = *advanced;
  resize(*width, advanced_ ? advanced_height_ : simple_height_);
  const std::optional<int> left = StoredNumber(store, kStoreLeft), top = StoredNumber(store, kStoreTop);
  // A place is taken only where the whole window is on a screen.
  if (left && top) {
    const QRect place(*left, *top, *width, std::max(*simple, *advanced));
    for (QScreen* any : QGuiApplication::screens())
      if (any->availableGeometry().contains(place)) {
        move(*left, *top);
        break;
      }
  }
}

void Tfrm_main::SaveGeometry() {
  const std::string& path = agent_.Paths().store_file;
  if (path.empty()) return;
  RegStore store;
  // A store that cannot be read is left alone, as the settings leave it.
  if (!store.Load(path)) return;
  // The frame's place and the inner size, as move() and resize() take them.
  const QRect frame = !isVisible() && hidden_geometry_.isValid() ? hidden_geometry_ : QRect(pos(), size());
  (advanced_ ? advanced_height_ : simple_height_) = frame.height();
  const QPoint at = frame.topLeft();
  store.SetDword(kStoreLeft, static_cast<uint32_t>(at.x()));
  store.SetDword(kStoreTop, static_cast<uint32_t>(at.y()));
  store.SetDword(kStoreWidth, static_cast<uint32_t>(frame.width()));
  store.SetDword(kStoreSimpleHeight, static_cast<uint32_t>(simple_height_));
  store.SetDword(kStoreAdvancedHeight, static_cast<uint32_t>(advanced_height_));
  store.SetDword(kStoreTrayNotice, tray_notice_given_ ? 1 : 0);
  store.Save();
}

void Tfrm_main::HideToTray() {
  hidden_geometry_ = QRect(pos(), size());
  hide();
  if (tray_notice_given_) return;
  tray_notice_given_ = true;
  // Said once: a window that vanishes looks like a program that ended.
  if (tray_.Icon() != nullptr && QSystemTrayIcon::supportsMessages())
    tray_.Icon()->showMessage("Murkeler", kTrayNotice, QSystemTrayIcon::Information, 10000);
  else
    Prompt().Information(kTrayNotice);
  SaveGeometry();
}

void Tfrm_main::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (event->spontaneous()) return;
  if (!first_show_done_) {
    first_show_done_ = true;
    LoadSkinAtFirstShow();
  }
  if (agent_.Routes() != nullptr) agent_.Routes()->SetSurfMode(Settings().httpproxy_typ, srWindowShown, "");
  std::string port = Settings().httpproxy_port;
  // A port given for this run only (or port 0) is where the browser must go.
  if (agent_.EngineStarted() && agent_.Listener() != nullptr) port = std::to_string(agent_.Listener()->BoundPort());
  port_->setText(QString::fromStdString("Port: " + port));
  port_->setToolTip(QString::fromStdString("Browsers: HTTP proxy 127.0.0.1 port " + port +
                                           "\nOther programs: SOCKS 5 proxy on the same port"));
}

void Tfrm_main::LoadSkinAtFirstShow() {
  std::string& path = Settings().skin_path;
  if (path.empty()) return;
  std::string name, error;
  if (LoadSkinInto(*this, path, name, error)) return;
  // A skin that no longer loads is forgotten, so the next start comes up in the built-in
  // look; the user is told once, now.
  path.clear();
  Prompt().Message(Tfrm_settings::kSkinError);
}

void Tfrm_main::closeEvent(QCloseEvent* event) {
  if (!quit_requested_ && isVisible()) {
    if (with_tray_) {
      event->ignore();
      HideToTray();
      return;
    }
    // Without a tray there would be no way back to a hidden window: closing is quitting,
    // and saves as "Quit" does.
    quit_requested_ = true;
  }
  if (closed_) {
    event->accept();
    return;
  }
  closed_ = true;
  // Hidden, not finished: closing the dialog would start the main timer again.
  settings_->hide();
  if (agent_.Main() != nullptr) agent_.Main()->Stop();
  agent_.Quit();
  SaveGeometry();
  event->accept();
  if (tray_.Icon() != nullptr) tray_.Icon()->hide();
  Q_EMIT Closed();
}

bool Tfrm_main::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (agent_.Main() != nullptr) agent_.Main()->StatusBarDoubleClicked();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

bool LoadSkinInto(Tfrm_main& window, const std::string& path, std::string& name, std::string& error) {
  TSkinLook look;
  if (!ReadSkinLook(path, window.font(), look, error)) return false;
  ApplySkinLook(window, look);
  for (int mode = 0; mode < TSkin::kModePictures; ++mode)
    if (look.pictures[mode]) window.SetModePicture(mode, *look.pictures[mode]);
  window.ShowCurrentModePicture();
  name = look.name;
  return true;
}

}  // namespace mk
