// murkeler: the proxy agent with its window and tray icon. The same core as murkelerd; the
// app thread's reactor runs inside Qt's loop.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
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
#include "app/instance_commands.h"
#include "app/paths.h"
#include "app/single_instance.h"
#include "common/command_line.h"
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
    "  --check        check every proxy of the list (the list window shows it)\n"
    "  --update-list  download the proxy list from the update URL\n"
    "  --node-list    fetch the list of relay nodes from the directory\n"
    "  --announce     announce this agent as a relay node to the directory\n"
    "  --version      print the version and exit\n"
    "  -h, --help     show this text\n"
    "  An option's value may also follow an equals sign: --port=8118. Any other argument\n"
    "  is refused, and murkeler ends with status 2.\n"
    "\n"
    "Switches (each takes a value): /STARTMINI true|false, /DEBUG true|false,\n"
    "  /NEWHOST host[:port], /NEWSHOW path, /NEWIPP path.\n"
    "\n"
    "One agent runs per data directory: a second start shows the running one's window,\n"
    "hands it its command line and exits. --mode, --check, --update-list, --node-list and\n"
    "--announce are carried out by the running program, murkeler or murkelerd, and what it\n"
    "did is printed; the exit status is 1 when it could not. SIGINT and SIGTERM save and\n"
    "end the program as \"Quit\" does. Without a display, run murkelerd instead.\n";

// Holds what start-up has to say until it is known whether the program runs: a start
// that fails shows it all in one box with the reason; one that runs shows it over its
// window. Questions and pages go on to the desktop's prompt at once.
class TStartPrompt : public mk::PromptPort {
 public:
  explicit TStartPrompt(std::shared_ptr<mk::PromptPort> next) : next_(std::move(next)) {}
  void Message(const std::string& text) override { held_.push_back({0, text}); }
  void Information(const std::string& text) override { held_.push_back({1, text}); }
  void Warning(const std::string& text) override { held_.push_back({2, text}); }
  void AskYesNo(const std::string& text, std::function<void(mk::PromptAnswer)> answer) override {
    next_->AskYesNo(text, std::move(answer));
  }
  void AskYesCancel(const std::string& text, std::function<void(mk::PromptAnswer)> answer) override {
    next_->AskYesCancel(text, std::move(answer));
  }
  void AskYesNoWithin(const std::string& text, std::chrono::milliseconds timeout,
                      std::function<void(mk::PromptAnswer)> answer) override {
    next_->AskYesNoWithin(text, timeout, std::move(answer));
  }
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds timeout,
                              std::function<void(mk::PromptAnswer)> answer) override {
    next_->AskOnceOrForGoodWithin(text, timeout, std::move(answer));
  }
  int OpenQuestions() override { return next_->OpenQuestions(); }
  void OpenUrl(const std::string& url) override { next_->OpenUrl(url); }
  void Beep() override { next_->Beep(); }

  std::string AllText() const {
    std::string text;
    for (const auto& [kind, line] : held_) text += (text.empty() ? "" : "\n\n") + line;
    return text;
  }
  void Replay() {
    for (const auto& [kind, line] : held_) {
      if (kind == 0) next_->Message(line);
      if (kind == 1) next_->Information(line);
      if (kind == 2) next_->Warning(line);
    }
    held_.clear();
  }

 private:
  std::shared_ptr<mk::PromptPort> next_;
  std::vector<std::pair<int, std::string>> held_;
};

}  // namespace

int main(int argc, char** argv) {
  using Takes = mk::TOptionForm::Takes;
  const mk::TReadCommandLine read =
      mk::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), {{"--port", Takes::kValue},
                                                                            {"--mode", Takes::kValue},
                                                                            {"--check-port", Takes::kValue},
                                                                            {"--show-logs"},
                                                                            {"--check"},
                                                                            {"--update-list"},
                                                                            {"--node-list"},
                                                                            {"--announce"}});
  auto refuse = [](const std::string& error) {
    std::fprintf(stderr, "%s\n", mk::RefusalLine("murkeler", error).c_str());
    return 2;
  };
  if (int status = mk::EndBeforeStart(read, "murkeler", kUsage); status >= 0) return status;
  std::string port;
  bool show_logs = false;
  std::string check_port;
  if (const char* env = std::getenv("MURKELER_CHECK_PORT"); env != nullptr && *env != '\0') check_port = env;
  const std::vector<std::string>& switches = read.switches;
  const std::vector<std::string>& all = read.words;
  for (const mk::TReadOption& o : read.options) {
    if (o.name == "--port") {
      port = o.value;
    } else if (o.name == "--mode") {
      if (mk::SurfModeByName(o.value) < 0) return refuse("--mode takes direct, murkel or super");
    } else if (o.name == "--check-port") {
      check_port = o.value;
    } else if (o.name == "--show-logs") {
      show_logs = true;
    }
    // --check, --update-list, --node-list, --announce: carried out once the window is up,
    // or by the program already running.
  }
  auto is_port = [](const std::string& text) {
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(text) <= 65535;
  };
  if (!port.empty() && !is_port(port))
    return refuse("--port needs a port number from 0 to 65535; 0 takes any free port");
  if (!check_port.empty() && !is_port(check_port))
    return refuse("--check-port (or MURKELER_CHECK_PORT) needs a port number");

  mk::AppPaths paths = mk::ResolveAppPaths();
  if (!mk::MakeDirectories(paths.config_dir) || !mk::MakeDirectories(paths.data_dir)) {
    std::fprintf(stderr, "murkeler: cannot create %s or %s\n", paths.config_dir.c_str(), paths.data_dir.c_str());
    return 1;
  }
  if (chdir(paths.data_dir.c_str()) != 0) {
    std::fprintf(stderr, "murkeler: cannot enter %s\n", paths.data_dir.c_str());
    return 1;
  }
  std::string rest;
  const std::vector<std::string> commands = mk::HandedCommands(all, &rest);
  // The running program, murkeler or murkelerd, carries out the commands and shows its
  // window; what it cannot take (the options that shape a start) is said, and fails.
  // Options that shape a start cannot be handed over: such a start is refused whole, so
  // it never half happens.
  auto hand_over = [&]() -> int {
    if (!mk::ProbeRunningInstance(paths.instance_socket)) return -1;
    bool start_only = false;
    for (const mk::TReadOption& o : read.options)
      if (o.name == "--port" || o.name == "--check-port" || o.name == "--show-logs") {
        std::fprintf(stderr,
                     "murkeler: already running for %s, and %s is taken at start only (quit it first); nothing was "
                     "handed over\n",
                     paths.data_dir.c_str(), o.name.c_str());
        start_only = true;
      }
    if (start_only) return 1;
    std::fprintf(stderr, "murkeler: already running for %s; %s\n", paths.data_dir.c_str(),
                 commands.empty() ? "asked it to show itself" : "handing this start's commands to it");
    return mk::HandOverCommands(paths.instance_socket, "murkeler", true, commands, rest);
  };
  if (int status = hand_over(); status >= 0) return status;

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
  auto start_prompt = std::make_shared<TStartPrompt>(prompt);
  mk::SetPromptPort(start_prompt);
  mk::InstallAppExceptionHandler(reactor);

  auto agent = std::make_unique<mk::TAgent>(paths);
  agent->KeepLogViews = true;
  switch (agent->TakeRendezvous()) {
    case mk::InstanceServer::ListenResult::Listening:
      break;
    case mk::InstanceServer::ListenResult::AnotherInstanceRuns:
      if (int status = hand_over(); status >= 0) return status;
      std::fprintf(stderr, "murkeler: another instance holds %s but does not answer\n", paths.instance_socket.c_str());
      return 1;
    case mk::InstanceServer::ListenResult::Failed:
      mk::Prompt().Warning("cannot open the single-instance socket " + paths.instance_socket);
      break;
  }
  // A store not there yet: this is the first start (the settings are written at exit).
  const bool first_start = access(paths.store_file.c_str(), F_OK) != 0;
  agent->Create(switches, port);
  mk::SetPromptPort(prompt);
  if (!agent->EngineStarted()) {
    // A program that cannot serve the browser is no use running in the tray: the user is
    // told why, and it ends.
    std::string text = start_prompt->AllText();
    std::fprintf(stderr, "murkeler: %s\n", text.c_str());
    // A later start must not hand its commands to a program on its way out.
    agent.reset();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Murkeler"), QString::fromStdString(text), QMessageBox::Ok);
    mk::ReactorBridge bridge(reactor);
    mk::SignalWatch signals(reactor, {SIGINT, SIGTERM}, [&box](int) { box.reject(); });
    box.exec();
    mk::SetPromptPort(nullptr);
    mk::SetAppReactor(nullptr);
    return 1;
  }
  std::fprintf(stderr, "murkeler: listening on port %d\n", agent->Listener()->BoundPort());
  std::fprintf(stderr, "murkeler: surf mode %s; proxy list: %s\n",
               mk::kSurfModeListNames[static_cast<size_t>(agent->Routes()->SurfMode())],
               mk::ProxyListSummary(agent->ProxyList).c_str());
  if (!port.empty()) agent->Online()->AnnouncedPort = std::to_string(agent->Listener()->BoundPort());

  if (!check_port.empty() && agent->Checker() != nullptr) agent->Checker()->TestPort = check_port;
  bool with_tray = QSystemTrayIcon::isSystemTrayAvailable();
  auto window = std::make_unique<mk::Tfrm_main>(*agent, with_tray);
  prompt->SetParent(window.get());
  agent->OnShow = [&window] { window->ShowFromTray(); };
  // A second start's command line is kept (edtParams); its commands are carried out, and
  // a check handed over is shown in the list window.
  agent->OnCommandLine = [](const std::string&) {};
  mk::ServeInstanceCommands(*agent, [&window](const std::string& command, const mk::TInstanceReply& reply) {
    if (command == "check" && reply.ok) window->ShowListWindow();
  });

  mk::ReactorBridge bridge(reactor);
  mk::SignalWatch signals(reactor, {SIGINT, SIGTERM}, [&window](int) { window->RequestQuit(); });
  QObject::connect(&bridge, &mk::ReactorBridge::QuitRequested, window.get(), &mk::Tfrm_main::RequestQuit);
  QObject::connect(window.get(), &mk::Tfrm_main::Closed, &app, &QApplication::quit, Qt::QueuedConnection);

  if (show_logs) window->findChild<QPushButton*>("btn_adv")->click();
  window->ShowAtStart();
  start_prompt->Replay();
  // Commands of this start's own command line, as a second start's would be.
  for (const std::string& command : commands) {
    mk::TInstanceReply reply = mk::CarryOutInstanceCommand(*agent, command);
    std::fprintf(stderr, "murkeler: %s%s\n", reply.ok ? "" : "not done: ", reply.text.c_str());
    if (reply.ok && command == "check") window->ShowListWindow();
  }
  // The settings are new: the dialog stands beside the window, which stays in view.
  if (first_start) window->OpenSettingsBeside();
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
