// murkeler: the proxy agent with its window and tray icon. The same core as murkelerd; the
// app thread's reactor runs inside Qt's loop.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/agent.h"
#include "app/exception_log.h"
#include "app/paths.h"
#include "app/single_instance.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "engine/proxy_server.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "programs/signal_watch.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/qt_prompt.h"
#include "ui/reactor_bridge.h"

namespace {

constexpr const char* kUsage =
    "Usage: murkeler [options] [switches]\n"
    "\n"
    "Runs the Murkeler proxy agent with its window and tray icon. Point a browser's HTTP\n"
    "proxy at this machine and the port the window shows.\n"
    "\n"
    "Options:\n"
    "  --port N       listen on N for this run instead of the stored port (0: any free port)\n"
    "  --mode M       surf mode: direct, murkel or super (Direct Net, Murkel Mode, SUPER\n"
    "                 Murkel Mode)\n"
    "  --check-port N let the checker's test server listen on N instead of 80 (also\n"
    "                 $MURKELER_CHECK_PORT; 0: any free port)\n"
    "  --show-logs    open the window with the data-stream logs shown (\"Advanced >>\")\n"
    "  -h, --help     show this text\n"
    "\n"
    "Switches (each takes a value): /STARTMINI true|false, /DEBUG true|false,\n"
    "  /NEWHOST host[:port], /NEWSHOW path, /NEWIPP path.\n"
    "\n"
    "One agent runs per data directory: a second start shows the running one's window,\n"
    "hands it its command line and exits. SIGINT and SIGTERM save and end the program as\n"
    "\"Quit\" does. Without a display, run murkelerd instead.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  int mode = -1;
  bool show_logs = false;
  std::string check_port;
  if (const char* env = std::getenv("MURKELER_CHECK_PORT"); env != nullptr && *env != '\0') check_port = env;
  std::vector<std::string> switches;
  std::vector<std::string> all;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    all.push_back(arg);
    if (arg == "--port" && i + 1 < argc) {
      port = argv[++i];
      all.push_back(port);
    } else if (arg == "--mode" && i + 1 < argc) {
      std::string name = argv[++i];
      all.push_back(name);
      mode = name == "direct" ? 0 : name == "murkel" ? 1 : name == "super" ? 2 : -1;
      if (mode < 0) {
        std::fprintf(stderr, "murkeler: --mode takes direct, murkel or super\n");
        return 2;
      }
    } else if (arg == "--check-port" && i + 1 < argc) {
      check_port = argv[++i];
      all.push_back(check_port);
    } else if (arg == "--show-logs") {
      show_logs = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "murkeler: unknown option '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      switches.push_back(arg);
    }
  }

  if (!check_port.empty() && (check_port.find_first_not_of("0123456789") != std::string::npos ||
                              check_port.size() > 5 || std::stoi(check_port) > 65535)) {
    std::fprintf(stderr, "murkeler: --check-port (or MURKELER_CHECK_PORT) needs a port number\n");
    return 2;
  }

  mk::AppPaths paths = mk::ResolveAppPaths();
  if (!mk::MakeDirectories(paths.config_dir) || !mk::MakeDirectories(paths.data_dir)) {
    std::fprintf(stderr, "murkeler: cannot create %s or %s\n", paths.config_dir.c_str(), paths.data_dir.c_str());
    return 1;
  }
  if (chdir(paths.data_dir.c_str()) != 0) {
    std::fprintf(stderr, "murkeler: cannot enter %s\n", paths.data_dir.c_str());
    return 1;
  }
  std::string joined = mk::JoinCommandLine(all);
  if (mk::HandOverToRunningInstance(paths.instance_socket, joined)) {
    std::fprintf(stderr, "murkeler: already running for %s; its window is shown\n", paths.data_dir.c_str());
    return 0;
  }

  // Blocked before Qt starts any thread, so the signals arrive only through the signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  mallopt(M_ARENA_MAX, 2);

  mk::TApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::SetAppReactor(&reactor);
  auto prompt = std::make_shared<mk::TQtPrompt>();
  mk::SetPromptPort(prompt);
  mk::InstallAppExceptionHandler(reactor);

  auto agent = std::make_unique<mk::TAgent>(paths);
  agent->KeepLogViews = true;
  switch (agent->TakeRendezvous()) {
    case mk::InstanceServer::ListenResult::Listening:
      break;
    case mk::InstanceServer::ListenResult::AnotherInstanceRuns:
      if (mk::HandOverToRunningInstance(paths.instance_socket, joined)) return 0;
      std::fprintf(stderr, "murkeler: another instance holds %s but does not answer\n", paths.instance_socket.c_str());
      return 1;
    case mk::InstanceServer::ListenResult::Failed:
      mk::Prompt().Warning("cannot open the single-instance socket " + paths.instance_socket);
      break;
  }
  agent->Create(switches, port);
  if (agent->EngineStarted()) {
    std::fprintf(stderr, "murkeler: listening on port %d\n", agent->Listener()->BoundPort());
    if (!port.empty()) agent->Online()->AnnouncedPort = std::to_string(agent->Listener()->BoundPort());
  }

  if (!check_port.empty() && agent->Checker() != nullptr) agent->Checker()->TestPort = check_port;
  // Chosen for this start: the window shows it and keeps it when it re-applies the mode.
  if (mode >= 0) agent->Routes()->SetSurfMode(mode, mk::srUser, "");
  bool with_tray = QSystemTrayIcon::isSystemTrayAvailable();
  auto window = std::make_unique<mk::Tfrm_main>(*agent, with_tray);
  prompt->SetParent(window.get());
  agent->OnShow = [&window] { window->ShowFromTray(); };
  // A second start's command line is kept (edtParams) and changes nothing here.
  agent->OnCommandLine = [](const std::string&) {};

  mk::ReactorBridge bridge(reactor);
  mk::SignalWatch signals(reactor, {SIGINT, SIGTERM}, [&window](int) { window->RequestQuit(); });
  QObject::connect(&bridge, &mk::ReactorBridge::QuitRequested, window.get(), &mk::Tfrm_main::RequestQuit);
  QObject::connect(window.get(), &mk::Tfrm_main::Closed, &app, &QApplication::quit, Qt::QueuedConnection);

  if (show_logs) window->findChild<QPushButton*>("btn_adv")->click();
  if (!mk::Settings().startmini) window->show();
  app.exec();

  std::fprintf(stderr, "murkeler: shutting down\n");
  window.reset();
  agent.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (mk::TProxyClient::LiveSessions() > 0 && std::chrono::steady_clock::now() < deadline) reactor.RunOnce(10);
  mk::SetPromptPort(nullptr);
  mk::SetAppReactor(nullptr);
  return 0;
}
