// murkeler-screenshots DIR: starts the desktop program's windows over a fresh agent in a
// temporary data directory, sends a few real requests through it to a small web server of
// its own on loopback, and saves each window as the user sees it, as DIR/<window>.png.
// Meant to run under a virtual X server (scripts/screenshots does that).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "app/settings_store.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "engine/cookie_filter.h"
#include "engine/proxy_server.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/check_engine.h"
#include "ui/application.h"
#include "ui/cookie_dialog.h"
#include "ui/address_dialog.h"
#include "ui/list_window.h"
#include "ui/main_window.h"
#include "ui/qt_prompt.h"
#include "ui/reactor_bridge.h"
#include "ui/settings_dialog.h"
#include "ui/skin_look.h"

namespace {

// Keeps Qt's loop (and with it the agent's reactor) turning until `done` holds or the
// time is up. A tool may wait like this; the program never does.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

// A web server on loopback that answers every request with a short page and closes.
class TinyOrigin {
 public:
  TinyOrigin() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error(std::string("web server: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyOrigin() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string body = "<html><body>Hello from loopback</body></html>";
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(client, reply.data(), reply.size());
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One browser request through the agent, read to its end; runs on its own thread.
void FetchThroughAgent(int agent_port, int origin_port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(agent_port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string target = "http://127.0.0.1:" + std::to_string(origin_port) + path;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) +
                          "\r\nUser-Agent: screenshot-browser\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
}

class Shooter {
 public:
  explicit Shooter(std::string dir) : dir_(std::move(dir)) {}

  // Shows the window, lets it paint, and saves what the screen shows of it, with the
  // window manager's frame and title.
  bool Shoot(QWidget& window, const std::string& name) {
    if (!window.isVisible()) window.show();
    window.raise();
    window.activateWindow();
    Pump(400);
    return ShootAround({&window}, name);
  }

  // The screen's picture of the frames of `windows` together (a dialog with its message).
  bool ShootAround(std::initializer_list<QWidget*> windows, const std::string& name, int margin = 0) {
    Pump(300);
    QRect area;
    for (QWidget* w : windows) {
      QRect frame = w->frameGeometry();
      // A frame the window manager has not told about yet: room for its title bar.
      if (frame == w->geometry()) frame.adjust(-4, -28, 4, 4);
      area = area.united(frame);
    }
    return ShootArea(area.adjusted(-margin, -margin, margin, margin), name, *windows.begin());
  }

  bool ShootArea(QRect area, const std::string& name, QWidget* fallback = nullptr) {
    QPixmap picture;
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
      area = area.intersected(screen->geometry());
      picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    }
    if ((picture.isNull() || picture.width() < 2) && fallback != nullptr) picture = fallback->grab();
    std::string path = dir_ + "/" + name + ".png";
    bool ok = picture.save(QString::fromStdString(path), "PNG");
    std::fprintf(ok ? stdout : stderr, "%s %s (%dx%d)\n", ok ? "saved" : "could not save", path.c_str(),
                 picture.width(), picture.height());
    failures_ += ok ? 0 : 1;
    return ok;
  }

  int Failures() const { return failures_; }
  void Failed() { ++failures_; }

 private:
  std::string dir_;
  int failures_ = 0;
};

QMessageBox* VisibleBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  return nullptr;
}

// Listening sockets that never accept: a proxy there takes the connection and never
// answers, so its check stays running for as long as the picture needs.
class SilentProxies {
 public:
  explicit SilentProxies(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("silent proxy: ") + std::strerror(errno));
      fds_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
    }
  }
  ~SilentProxies() {
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& Ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// The proxy list window with a list as a few checks leave it, then during a check run of
// 25 proxies (20 testing, 5 waiting), and the address dialog.
void ShootProxyList(Shooter& shooter, mk::TAgent& agent, mk::Tfrm_main& main_window) {
  mk::TProxyList& list = agent.ProxyList;
  struct Row {
    const char *addr, *port, *last_test, *working, *anonymous, *speed;
  };
  // Documentation addresses: shown, never contacted.
  const Row rows[] = {
      {"203.0.113.17", "8080", "2026-12-12 21:14:03", "Yes", "YES", "00:00:01"},
      {"203.0.113.52", "3128", "2026-12-12 21:14:05", "Yes", "NO", "00:00:02"},
      {"198.51.100.8", "80", "2026-12-12 21:14:09", "No", "-", "00:00:10"},
      {"198.51.100.23", "8000", "2026-12-12 21:14:11", "Yes", "YES", "00:00:04"},
      {"192.0.2.144", "8118", "", "", "", ""},
      {"192.0.2.201", "9090", "2026-12-12 21:15:40", "No", "-", "00:00:00"},
      {"203.0.113.99", "3128", "", "", "", ""},
  };
  for (const Row& row : rows) list.AddEntry(row.addr, row.port, row.last_test, row.working, row.anonymous, row.speed);
  mk::TCheckEngine* checker = agent.Checker();
  if (checker == nullptr) {
    shooter.Failed();
    return;
  }
  checker->TestPort = "0";  // any free port: no right to port 80 needed
  auto* window = new mk::TForm1(list, *checker, &main_window);
  window->show();
  shooter.Shoot(*window, "list-idle");

  SilentProxies silent(25);
  list.ClearSelection();
  for (int port : silent.Ports()) {
    list.AddEntry("127.0.0.1", std::to_string(port));
    list.SetSelected(list.Count() - 1, true);
  }
  window->CheckSelectedAction()->trigger();
  list.ClearSelection();  // so that the pictures of the rows show
  Pump(1500);             // the runs connect and the animation turns
  shooter.Shoot(*window, "list-checking");
  window->AbortAction()->trigger();
  PumpUntil([&] { return !window->AbortAction()->isEnabled(); }, 10000);

  window->AddAction()->trigger();
  Pump(200);
  if (mk::Tfrm_edit* dialog = window->OpenAddressDialog(); dialog != nullptr) {
    shooter.Shoot(*dialog, "list-address");
    // The port left out: the dialog stays, the message stands over it.
    dialog->AddrEdit()->setText("203.0.113.5");
    dialog->PortEdit()->clear();
    dialog->ApplyButton()->click();
    QMessageBox* box = nullptr;
    PumpUntil([&] { return (box = VisibleBox()) != nullptr; }, 3000);
    if (box != nullptr) {
      shooter.ShootAround({dialog, box}, "invalid-input", 24);
      box->accept();
    } else {
      shooter.Failed();
    }
    dialog->close();
  } else {
    shooter.Failed();
  }
  window->hide();
  Pump(100);
}

// Every page of the settings dialog, as "Settings..." opens it.
void ShootSettings(Shooter& shooter, mk::Tfrm_main& window) {
  static const char* const kPageNames[] = {"connection", "options", "firewall", "rules", "expert"};
  mk::Tfrm_settings& dialog = window.SettingsDialog();
  // The rules page as it is in use: switched on, with a few allowed clients.
  for (const char* client : {"192.168.1.20", "192.168.1.21", "192.168.1.35"}) mk::AllowedClients().Add(client);
  mk::PublishRuleLists();
  mk::Settings().userules = true;
  dialog.OpenNonModal();
  for (int page = 0; page < dialog.Pages()->count() && page < static_cast<int>(std::size(kPageNames)); ++page) {
    dialog.Pages()->setCurrentIndex(page);
    shooter.Shoot(dialog, std::string("settings-") + kPageNames[page]);
  }
  dialog.reject();
  Pump(100);
}

// The main window in a skin made by the project's skin tool, which sits beside this one.
void ShootSkinned(Shooter& shooter, mk::Tfrm_main& window, const QString& scratch) {
  // File > "Load Skin" from a window at the top of the screen: the file dialog lies on the
  // screen, its title bar included.
  const QPoint was = window.pos();
  window.move(window.x(), 0);
  Pump(300);
  window.menuBar()->actions().at(0)->menu()->actions().at(0)->trigger();
  QWidget* files = nullptr;
  PumpUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == "SkinFileDialog" && w->isVisible()) files = w;
        return files != nullptr;
      },
      3000);
  if (files != nullptr) {
    Pump(500);
    shooter.ShootAround({&window, files}, "load-skin", 24);
    files->close();
  } else {
    std::fprintf(stderr, "murkeler-screenshots: File > Load Skin showed no dialog\n");
    shooter.Failed();
  }
  window.move(was);
  Pump(200);

  const QString skin = scratch + "/sample.skin";
  const QString tool = QCoreApplication::applicationDirPath() + "/murkeler-make-skin";
  const int made = QProcess::execute(tool, {"--name", "Evening", "--label-font", "DejaVu Serif:10:b", "--list-font",
                                            "DejaVu Sans Mono:9", "--label-text", "f2e6c8", "--list-text", "d8f0d0",
                                            "--window-color", "283040", "--list-color", "18202c", skin});
  std::string name, error;
  if (made != 0 || !mk::LoadSkinInto(window, skin.toStdString(), name, error)) {
    std::fprintf(stderr, "murkeler-screenshots: no skinned window (%s exit %d): %s\n", tool.toStdString().c_str(), made,
                 error.c_str());
    shooter.Failed();
    return;
  }
  shooter.Shoot(window, "main-skinned");
}

// The cookie control dialog with a few rules and the decisions of a short visit.
void ShootCookieControl(Shooter& shooter, mk::TAgent& agent, QWidget& main_window) {
  agent.CookieRuleLines.Clear();
  for (const char* line : {"news.example.org\t0", "shop.example.com\t2", "tracker.example.net\t1"})
    agent.CookieRuleLines.Add(line);
  mk::Settings().log_cookies = true;
  mk::Settings().use_cc = true;
  mk::PublishSettings();
  mk::LogCookie("Set Cookie", "news.example.org", "session=4f2a9c; Path=/", true);
  mk::LogCookie("Read Cookie", "news.example.org", "session=4f2a9c", true);
  mk::LogCookie("Set Cookie", "ads.example.net", "uid=77125; Max-Age=31536000", false);
  mk::LogCookie("Read Cookie", "tracker.example.net", "visitor=a81b", false);
  Pump(300);  // the decisions reach the log on this thread

  auto* dialog = new mk::Tfrm_cookie(agent.CookieRuleLines, &main_window);
  dialog->ShowPage(mk::Tfrm_cookie::Page::kRules);
  dialog->show();
  shooter.Shoot(*dialog, "cookie-rules");
  dialog->ShowPage(mk::Tfrm_cookie::Page::kLog);
  shooter.Shoot(*dialog, "cookie-log");
  dialog->ShowPage(mk::Tfrm_cookie::Page::kRules);
  if (auto* rules = dialog->findChild<QTreeWidget*>("ListView1"); rules != nullptr && rules->topLevelItemCount() > 1)
    rules->setCurrentItem(rules->topLevelItem(1));
  dialog->EditRule();
  Pump(200);
  shooter.Shoot(dialog->EditRuleDialog(), "cookie-editrule");
  dialog->EditRuleDialog().reject();
  dialog->reject();
  delete dialog;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "Usage: murkeler-screenshots DIR\n");
    return argc == 2 ? 0 : 2;
  }
  std::string out_dir = std::filesystem::absolute(argv[1]).string();
  std::error_code error;
  std::filesystem::create_directories(out_dir, error);
  if (error) {
    std::fprintf(stderr, "murkeler-screenshots: cannot create %s: %s\n", out_dir.c_str(), error.message().c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  mk::TApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QTemporaryDir data;
  std::filesystem::current_path(data.path().toStdString());

  // A fresh agent that stays off the internet: no list download, no node services.
  mk::Settings() = mk::TSettings{};
  mk::Settings().httpproxy_autoloadlist = false;
  mk::Settings().httpproxy_autocheck = false;
  mk::Settings().state_ipp = 0;
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::SetAppReactor(&reactor);
  auto prompt = std::make_shared<mk::TQtPrompt>();
  mk::SetPromptPort(prompt);
  mk::ReactorBridge bridge(reactor);
  mk::AppPaths paths;
  paths.store_file = data.filePath("store.reg").toStdString();
  // Stored first: a store that cannot be read would open the configuration warning.
  if (!mk::WriteSettings(paths.store_file)) {
    std::fprintf(stderr, "murkeler-screenshots: cannot write %s\n", paths.store_file.c_str());
    return 1;
  }
  auto agent = std::make_unique<mk::TAgent>(paths);
  agent->KeepLogViews = true;
  agent->AllowPrivateDestinations = true;  // the web server is on loopback
  agent->Create({}, "0");
  if (!agent->EngineStarted()) {
    std::fprintf(stderr, "murkeler-screenshots: the agent did not start\n");
    return 1;
  }
  const int agent_port = agent->Listener()->BoundPort();

  Shooter shooter(out_dir);
  // The window manager's panel brings the tray; give it a moment to come up.
  PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);
  const bool with_tray = QSystemTrayIcon::isSystemTrayAvailable();
  std::printf("tray: %s\n", with_tray ? "yes" : "no");
  auto window = std::make_unique<mk::Tfrm_main>(*agent, with_tray);
  prompt->SetParent(window.get());
  window->move(40, 40);
  window->show();
  shooter.Shoot(*window, "main-simple");

  // The first start: the settings dialog beside the window, which stays in view.
  window->OpenSettingsBeside();
  Pump(300);
  shooter.ShootAround({window.get(), &window->SettingsDialog()}, "first-start", 8);
  window->SettingsDialog().hide();

  // Some real traffic so that the overview and the logs show what a user would see.
  window->findChild<QPushButton*>("btn_adv")->click();
  TinyOrigin origin;
  auto browse = [&](std::initializer_list<const char*> pages) {
    std::atomic<int> finished{0};
    std::vector<std::thread> browsers;
    for (const char* path : pages)
      browsers.emplace_back([&, path] {
        FetchThroughAgent(agent_port, origin.Port(), path);
        ++finished;
      });
    // The agent accepts and relays on this thread: keep it turning while the browsers wait.
    PumpUntil([&] { return finished == static_cast<int>(browsers.size()); }, 20000);
    for (auto& browser : browsers) browser.join();
    Pump(1500);  // the fast timer carries the lines into the views
  };
  browse({"/", "/news.html", "/style.css", "/logo.png", "/about.html"});
  shooter.Shoot(*window, "main-advanced");

  // Made taller: the logs take the room and still end with the newest lines.
  window->resize(window->width(), window->height() + 320);
  browse({"/more.html", "/img/a.png", "/img/b.png", "/feed.xml", "/contact.html", "/search?q=tea"});
  shooter.Shoot(*window, "main-tall");
  window->resize(window->width(), window->height() - 320);

  // At 500 pixels: the status panels cut their texts with "…" rather than widen the window.
  const int wide = window->width();
  window->resize(500, window->height());
  Pump(300);
  shooter.Shoot(*window, "main-narrow");
  window->resize(wide, window->height());

  // A dark desktop.
  {
    const QPalette light = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x30));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    dark.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2d, 0x30));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x3c, 0x3f, 0x41));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xb4));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::ToolTipBase, QColor(0x3c, 0x3f, 0x41));
    dark.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9d, 0xa1));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(dark);
    shooter.Shoot(*window, "main-dark");
    QApplication::setPalette(light);
  }

  // Help > Info.
  for (QAction* menu : window->menuBar()->actions())
    for (QAction* item : menu->menu()->actions())
      if (item->text().remove('&') == "Info") item->trigger();
  if (QMessageBox* box = VisibleBox(); box != nullptr) {
    shooter.ShootAround({box}, "about", 24);
    box->accept();
  } else {
    shooter.Failed();
  }

  // The tray's menu, opened from its icon in the panel.
  {
    QMenu* menu = window->Tray().Menu();
    QRect icon;
    if (window->Tray().Icon() != nullptr) icon = window->Tray().Icon()->geometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint at = icon.isValid() ? icon.topLeft() : QPoint(screen.right() - 40, screen.bottom() - 40);
    menu->popup(at);
    Pump(400);
    const QRect around = menu->frameGeometry().united(icon.isValid() ? icon : QRect(at, QSize(1, 1)));
    shooter.ShootArea(around.adjusted(-60, -20, 60, 30), "tray-menu");
    menu->hide();
  }

  // The fallback question: Murkel Mode with no proxy to take, and a request waiting.
  {
    const int old_mode = agent->Routes()->SurfMode();
    agent->Routes()->SetSurfMode(1, mk::srUser, "");
    std::atomic<bool> done{false};
    std::thread browser([&] {
      FetchThroughAgent(agent_port, origin.Port(), "/account/login.html");
      done = true;
    });
    QMessageBox* box = nullptr;
    PumpUntil([&] { return (box = VisibleBox()) != nullptr; }, 8000);
    if (box != nullptr) {
      shooter.ShootAround({box}, "question", 24);
      if (QAbstractButton* no = box->button(QMessageBox::No)) no->click();
    } else {
      std::fprintf(stderr, "murkeler-screenshots: no question came\n");
      shooter.Failed();
    }
    PumpUntil([&] { return done.load(); }, 20000);
    browser.join();
    while (QMessageBox* left = VisibleBox()) left->accept();
    agent->Routes()->SetSurfMode(old_mode, mk::srUser, "");
    Pump(300);
    // The mode changes told in the information window are not part of the later pictures.
    window->InformationWindow().hide();

    // SUPER Murkel Mode chosen while no node is known: what the user is told.
    agent->Routes()->SetSurfMode(2, mk::srUser, "");
    PumpUntil([&] { return VisibleBox() != nullptr || window->InformationWindow().isVisible(); }, 5000);
    Pump(1000);
    if (QMessageBox* told = VisibleBox(); told != nullptr) {
      shooter.ShootAround({told}, "super-without-nodes", 24);
      told->accept();
    } else {
      shooter.Shoot(window->InformationWindow(), "super-without-nodes");
    }
    agent->Routes()->SetSurfMode(old_mode, mk::srUser, "");
    Pump(300);
    window->InformationWindow().hide();
  }

  ShootSettings(shooter, *window);
  ShootProxyList(shooter, *agent, *window);
  ShootCookieControl(shooter, *agent, *window);
  ShootSkinned(shooter, *window, data.path());

  window->RequestQuit();
  Pump(100);
  window.reset();
  agent.reset();
  mk::SetPromptPort(nullptr);
  mk::SetAppReactor(nullptr);
  return shooter.Failures() == 0 ? 0 : 1;
}
