// murkelerd: the proxy agent without windows. Listens for browsers on the proxy port and
// relays their requests; its log goes to standard error.
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "app/exception_log.h"
#include "app/instance_commands.h"
#include "app/paths.h"
#include "app/settings_store.h"
#include "app/single_instance.h"
#include "common/command_line.h"
#include "common/file_state.h"
#include "common/prompt.h"
#include "engine/http_proxy.h"
#include "engine/proxy_server.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "programs/check_run.h"
#include "programs/signal_watch.h"

namespace {

constexpr const char* kUsage =
    "Usage: murkelerd [options] [switches]\n"
    "\n"
    "Runs the Murkeler proxy agent without windows. Point a browser's HTTP proxy at this\n"
    "machine and the agent's port (14000 unless the settings say otherwise); other programs\n"
    "may use the same port as a SOCKS 5 or SOCKS 4a proxy.\n"
    "\n"
    "Options:\n"
    "  --port N       listen on N for this run instead of the stored port (0: any free port;\n"
    "                 the port really used is printed). A port that cannot be opened ends\n"
    "                 the agent with status 1 and the reason\n"
    "  --head-timeout S  give a browser S seconds to send its request head (default 30)\n"
    "  --check [FILE] check every proxy of FILE (default: the stored list), write the\n"
    "                 results back and exit; without FILE, an agent that is running\n"
    "                 checks its own list instead. FILE keeps its lines, comments and\n"
    "                 line ends: a line in the stored form gets the results in its\n"
    "                 fields, any other proxy line a comment at its end\n"
    "                 (\"  # checked <time>  Working: Yes ...\"); lines that name no\n"
    "                 proxy stay as they are\n"
    "  --check-port N let the checker's test server listen on N instead of 80 (also\n"
    "                 $MURKELER_CHECK_PORT; 0: any free port)\n"
    "  --check-timeout S  give each proxy S seconds to answer a check (default 60)\n"
    "  --import-list FILE  add the proxies of FILE (host:port lines, host port, http://\n"
    "                 URLs or the stored form) that the list lacks, save it and print\n"
    "                 \"imported FILE: N proxies added, N already in the list, N lines\n"
    "                 unreadable\"; a running agent does it on its own list, else the\n"
    "                 stored list gets them. A file that cannot be read: status 1\n"
    "  --mode M       surf mode: direct, murkel or super (Direct Net, Murkel Mode, SUPER\n"
    "                 Murkel Mode); handed to a running agent, it changes that one's mode\n"
    "  --allow-private-destinations  let tunnels from other instances reach loopback and\n"
    "                 private addresses (tests, private networks)\n"
    "  --status       print what the running agent is doing (surf mode, connections, nodes,\n"
    "                 the last service results, open questions) and exit\n"
    "  --questions P  how questions are answered: no (default: the cautious choice at once)\n"
    "                 or ask (each stays open until a second start answers it, or until\n"
    "                 its time-out, which counts as No)\n"
    "  --answer A     answer every question the running agent keeps open: once (let the\n"
    "                 request at hand go by the less private route, the surf mode stays),\n"
    "                 mode (switch the surf mode to that route for every request) or no\n"
    "  --question-timeout S  a question left open S seconds counts as No (default 60)\n"
    "  --update-list  download the proxy list from the update URL at start (and check it\n"
    "                 when httpproxy_autocheck is on)\n"
    "  --node-list    fetch the list of relay nodes from the directory at start\n"
    "  --announce     announce this agent as a relay node to the directory at start\n"
    "                 (unless state_ipp is 0)\n"
    "                 (--check, --mode, --import-list and these three, given to a\n"
    "                 second start, are carried out by the running agent)\n"
    "  -v, --verbose  an access log: one line per request as it ends (time, session,\n"
    "                 client, method, URL, status, bytes to the browser, route, retries,\n"
    "                 duration); -vv adds the session, route, checking and event logs and\n"
    "                 the status panels; -vvv adds every relay step\n"
    "  --version      print the version and exit\n"
    "  -h, --help     show this text\n"
    "  An option's value may also follow an equals sign: --port=8118. Any other argument\n"
    "  is refused, and murkelerd ends with status 2.\n"
    "\n"
    "Switches (each takes a value): /STARTMINI true|false, /DEBUG true|false,\n"
    "  /NEWHOST host[:port], /NEWSHOW path, /NEWIPP path.\n"
    "  /NEWHOST names the node directory for this run. There is no public directory: the\n"
    "  node list, the announcement and the list download stay off until one is named\n"
    "  (/NEWHOST, or the stored httpproxy_publishurl and httpproxy_updateurl).\n"
    "\n"
    "Files: settings in $MURKELER_HOME, else $XDG_CONFIG_HOME/murkeler (murkeler.reg,\n"
    "  made with the defaults at the first start);\n"
    "  data files in $MURKELER_HOME, else $XDG_DATA_HOME/murkeler, which becomes the\n"
    "  working directory:\n"
    "    plist.dat         the proxy list (httpproxy_listname), saved at exit; a list\n"
    "                      put there while the agent runs is taken at exit, not\n"
    "                      overwritten\n"
    "    plist.tmp         the last downloaded list\n"
    "    cookie_rules.dat  cookie rules, one \"site<TAB>permission\" a line (0 read and set,\n"
    "                      1 read, 2 set); without a rule a site gets no cookies\n"
    "    allowip.cfg       addresses of browsers allowed to use the agent\n"
    "    blockdest.cfg     destinations that are refused\n"
    "    _exception.log    errors the agent did not expect\n"
    "  murkeler-<number>.sock in $XDG_RUNTIME_DIR, else murkeler.sock in the data directory,\n"
    "  is the single-instance rendezvous. One agent runs per data directory: a second\n"
    "  start hands its command line to the running one and exits.\n"
    "\n"
    "Messages go to standard error as \"murkelerd: <kind>: <text>\". Questions a desktop\n"
    "would ask are answered with the cautious choice, No or Cancel, unless --questions ask.\n"
    "A request that would leave by a less private route than the surf mode's without a Yes\n"
    "is not performed: the browser gets a page that says why.\n"
    "murkelerd prints \"murkelerd: listening on port N\" once the port is open; it saves\n"
    "its settings and ends on SIGINT or SIGTERM; SIGUSR1 makes it check its proxy list.\n"
    "\n"
    "The checker's test server listens on port 80, which needs privileges: run\n"
    "  sudo setcap cap_net_bind_service=+ep \"$(command -v murkelerd)\"\n"
    "once, or give another port with --check-port.\n";

struct Options {
  std::string port;        // empty: the stored port
  int head_timeout_s = 0;  // 0: the built-in limit
  int verbosity = 0;
  bool check = false;
  bool update_list = false, node_list = false, announce = false;
  int mode = -1;  // -1: the stored surf mode
  bool allow_private = false;
  bool status = false;
  bool ask_questions = false;
  std::string answer;                     // empty: none; once, mode or no
  int question_timeout_s = 0;             // 0: the built-in time-out
  std::vector<std::string> import_lists;  // absolute file names, in the order given
  mk::ListCheckOptions check_options;
  std::vector<std::string> switches;  // everything else, for the agent
  std::vector<std::string> all;       // the whole command line, for a running instance
};

bool IsPortText(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::atoi(text.c_str()) <= 65535;
}

// A whole number of seconds above 0, or 0 when the text is none.
int Seconds(const std::string& text) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(text.c_str());
}

using Takes = mk::TOptionForm::Takes;
const std::vector<mk::TOptionForm> kOptionForms = {
    {"--port", Takes::kValue},
    {"--head-timeout", Takes::kValue},
    {"--check", Takes::kOptionalValue},
    {"--check-port", Takes::kValue},
    {"--check-timeout", Takes::kValue},
    {"--import-list", Takes::kValue},
    {"--mode", Takes::kValue},
    {"--allow-private-destinations"},
    {"--status"},
    {"--questions", Takes::kValue},
    {"--answer", Takes::kValue},
    {"--question-timeout", Takes::kValue},
    {"--update-list"},
    {"--node-list"},
    {"--announce"},
};

// Reads the command line into `options`; returns the exit status when this start ends
// here (help, version, a refusal), else -1.
int ParseOptions(int argc, char** argv, Options& options) {
  auto refuse = [](const std::string& error) {
    std::fprintf(stderr, "%s\n", mk::RefusalLine("murkelerd", error).c_str());
    return 2;
  };
  if (const char* port = std::getenv("MURKELER_CHECK_PORT"); port != nullptr && *port != '\0') {
    if (!IsPortText(port)) return refuse("MURKELER_CHECK_PORT needs a port number");
    options.check_options.test_port = port;
  }
  const mk::TReadCommandLine read =
      mk::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), kOptionForms, /*verbose=*/true);
  if (int status = mk::EndBeforeStart(read, "murkelerd", kUsage); status >= 0) return status;
  options.verbosity = read.verbosity;
  options.switches = read.switches;
  options.all = read.words;
  for (const mk::TReadOption& o : read.options) {
    const std::string& v = o.value;
    if (o.name == "--port") {
      // Checked here, like --check-port: a port that is no port must not become "any".
      if (!IsPortText(v)) return refuse("--port needs a port number from 0 to 65535; 0 takes any free port");
      options.port = v;
    } else if (o.name == "--head-timeout") {
      if ((options.head_timeout_s = Seconds(v)) <= 0) return refuse("--head-timeout needs a number of seconds");
    } else if (o.name == "--check") {
      options.check = true;
      if (o.has_value && v.empty()) return refuse("--check= needs a file");
      // murkelerd works in its data directory: a file named on the command line is taken
      // from where the user stands.
      if (o.has_value) options.check_options.file = mk::AbsoluteFileName(v);
    } else if (o.name == "--import-list") {
      if (v.empty()) return refuse("--import-list needs a file");
      options.import_lists.push_back(mk::AbsoluteFileName(v));
    } else if (o.name == "--mode") {
      if ((options.mode = mk::SurfModeByName(v)) < 0) return refuse("--mode takes direct, murkel or super");
    } else if (o.name == "--status") {
      options.status = true;
    } else if (o.name == "--questions") {
      if (v != "ask" && v != "no") return refuse("--questions takes ask or no");
      options.ask_questions = v == "ask";
    } else if (o.name == "--answer") {
      if (v != "once" && v != "mode" && v != "no") return refuse("--answer takes once, mode or no");
      options.answer = v;
    } else if (o.name == "--question-timeout") {
      if ((options.question_timeout_s = Seconds(v)) <= 0) return refuse("--question-timeout needs a number of seconds");
    } else if (o.name == "--allow-private-destinations") {
      options.allow_private = true;
    } else if (o.name == "--update-list") {
      options.update_list = true;
    } else if (o.name == "--node-list") {
      options.node_list = true;
    } else if (o.name == "--announce") {
      options.announce = true;
    } else if (o.name == "--check-port") {
      if (!IsPortText(v)) return refuse("--check-port needs a port number");
      options.check_options.test_port = v;
    } else if (o.name == "--check-timeout") {
      if ((options.check_options.run_timeout_s = Seconds(v)) <= 0)
        return refuse("--check-timeout needs a number of seconds");
    }
  }
  // A named list is checked here, while the imports go to a running agent when there is
  // one: together they would write the stored list from two processes.
  if (!options.import_lists.empty() && !options.check_options.file.empty())
    return refuse("--import-list and --check FILE are two runs");
  // A running agent stands in its data directory: it is handed the file as named here.
  for (size_t i = 0; i + 1 < options.all.size(); ++i)
    if (options.all[i] == "--import-list") options.all[i + 1] = mk::AbsoluteFileName(options.all[i + 1]);
  return -1;
}

// --import-list without a running agent: into the stored list, as a running agent would,
// each file's outcome in one line.
int ImportIntoStoredList(const mk::AppPaths& paths, const std::vector<std::string>& files) {
  mk::ReadSettings(paths.store_file);
  mk::PublishSettings();
  mk::TAgent agent(paths);
  agent.LoadProxyList();
  int status = 0;
  for (const std::string& file : files) {
    const mk::TInstanceReply reply = agent.ImportListFile(file);
    if (reply.ok) {
      std::printf("%s\n", reply.text.c_str());
    } else {
      std::fprintf(stderr, "murkelerd: %s\n", reply.text.c_str());
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

std::mutex g_log_mutex;

void LogLine(const char* channel, mk::TProxyClient* session, const char* msg) {
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "%s #%d: %s\n", channel, session ? session->ClientNumber.load() : 0, msg);
}

// Each session holds two descriptors; the default limit of 1024 would cap a busy agent
// at a few hundred browser connections.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Options that shape the agent as it starts; a running one keeps what it started with.
std::vector<std::string> StartOnlyOptions(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (const std::string& arg : args)
    for (const char* option : {"--port", "--head-timeout", "--allow-private-destinations", "--questions",
                               "--question-timeout", "--check-port", "--check-timeout"})
      if (arg == option) found.push_back(arg);
  return found;
}

// When an agent or the desktop program already runs for this data directory, it carries
// out this start's commands, and what it did is printed; returns the exit status then,
// -1 when none runs. A bare start asks it to show itself; commands alone do not bring the
// desktop's window to the front. Options that shape a start cannot be handed over: such a
// start is refused whole, so it never half happens.
int HandOver(const mk::AppPaths& paths, const std::vector<std::string>& args) {
  if (!mk::ProbeRunningInstance(paths.instance_socket)) return -1;
  const std::vector<std::string> start_only = StartOnlyOptions(args);
  for (const std::string& option : start_only)
    std::fprintf(stderr,
                 "murkelerd: already running for %s, and %s is taken at start only (stop it first); nothing was "
                 "handed over\n",
                 paths.data_dir.c_str(), option.c_str());
  if (!start_only.empty()) return 1;
  std::string rest;
  std::vector<std::string> commands = mk::HandedCommands(args, &rest);
  std::fprintf(stderr, "murkelerd: already running for %s; %s\n", paths.data_dir.c_str(),
               commands.empty() ? "command line handed over" : "handing this start's commands to it");
  return mk::HandOverCommands(paths.instance_socket, "murkelerd", commands.empty(), commands, rest);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int status = ParseOptions(argc, argv, options); status >= 0) return status;

  mk::AppPaths paths = mk::ResolveAppPaths();
  if (!mk::MakeDirectories(paths.config_dir) || !mk::MakeDirectories(paths.data_dir)) {
    std::fprintf(stderr, "murkelerd: cannot create %s or %s\n", paths.config_dir.c_str(), paths.data_dir.c_str());
    return 1;
  }
  // The data files have relative names: the data directory is where they live.
  if (chdir(paths.data_dir.c_str()) != 0) {
    std::fprintf(stderr, "murkelerd: cannot enter %s\n", paths.data_dir.c_str());
    return 1;
  }

  if (options.status) {
    std::string text;
    if (!mk::AskRunningInstanceStatus(paths.instance_socket, text)) {
      std::fprintf(stderr, "murkelerd: no agent is running for %s\n", paths.data_dir.c_str());
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  if (!options.answer.empty()) {
    // Only a running agent has questions to answer; this start never becomes one.
    int answered = 0;
    if (!mk::AnswerRunningInstance(paths.instance_socket, options.answer, answered)) {
      std::fprintf(stderr, "murkelerd: no agent is running for %s\n", paths.data_dir.c_str());
      return 1;
    }
    const char* how = options.answer == "once"   ? "Yes, for the request at hand only"
                      : options.answer == "mode" ? "Yes, and the surf mode switched"
                                                 : "No";
    std::fprintf(stderr, "murkelerd: %d open question%s answered %s\n", answered, answered == 1 ? "" : "s", how);
    return 0;
  }

  // A named list is checked by this process, whether an agent runs or not; the stored
  // list is the running agent's, so that one checks it.
  bool check_here = options.check && !options.check_options.file.empty();
  if (!check_here) {
    if (int status = HandOver(paths, options.all); status >= 0) return status;
  }

  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // arrive only through the signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Every session is a thread; without a cap the C library gives many of them an arena of
  // their own, and memory freed in one is never reused by the others.
  mallopt(M_ARENA_MAX, 2);

  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::SetAppReactor(&reactor);
  auto prompt = std::make_shared<mk::StderrPrompt>("murkelerd");
  const int64_t question_timeout_ms =
      options.question_timeout_s > 0 ? int64_t{options.question_timeout_s} * 1000 : mk::kQuestionTimeoutMs;
  if (options.ask_questions)
    prompt->KeepQuestionsOpen(
        std::chrono::milliseconds(question_timeout_ms),
        [&reactor](int64_t ms, std::function<void()> fn) { reactor.RunAfter(ms, std::move(fn)); });
  mk::SetPromptPort(prompt);
  mk::InstallAppExceptionHandler(reactor);

  if (!options.import_lists.empty()) {
    int status = ImportIntoStoredList(paths, options.import_lists);
    mk::SetAppReactor(nullptr);
    return status;
  }
  if (options.check) {
    options.check_options.verbose = options.verbosity > 0;
    int status = mk::RunListCheck(paths, options.check_options);
    mk::SetAppReactor(nullptr);
    return status;
  }

  // SIGINT and SIGTERM end the agent; SIGUSR1 makes it check its proxy list.
  std::unique_ptr<mk::TAgent> agent;
  mk::SignalWatch signals(reactor, {SIGINT, SIGTERM, SIGUSR1}, [&](int signo) {
    if (signo != SIGUSR1) {
      reactor.PostQuit();
    } else if (agent) {
      agent->CheckAll();
    }
  });

  agent = std::make_unique<mk::TAgent>(paths);
  agent->AllowPrivateDestinations = options.allow_private;
  agent->SayStartFailure = false;  // said below, and the agent ends
  switch (agent->TakeRendezvous()) {
    case mk::InstanceServer::ListenResult::Listening:
      break;
    case mk::InstanceServer::ListenResult::AnotherInstanceRuns:
      // Another start won the race for the rendezvous, or the running one is slow to answer.
      if (int status = HandOver(paths, options.all); status >= 0) return status;
      std::fprintf(stderr, "murkelerd: another instance holds %s but does not answer; not starting a second one\n",
                   paths.instance_socket.c_str());
      return 1;
    case mk::InstanceServer::ListenResult::Failed:
      mk::Prompt().Warning("cannot open the single-instance socket " + paths.instance_socket);
      break;
  }
  agent->OnAnswer = [prompt](mk::PromptAnswer answer) { return prompt->AnswerOpenQuestions(answer); };
  agent->OnShow = [] { mk::Prompt().Information("another start asked to show the window (there is none)"); };
  agent->OnCommandLine = [](const std::string& text) {
    mk::Prompt().Information("command line from another start: " + text);
  };
  // What a second start asks of the running agent ("DO"), each command logged with its
  // outcome.
  mk::ServeInstanceCommands(*agent, [](const std::string& command, const mk::TInstanceReply& reply) {
    mk::Prompt().Information("another start asked for '" + command + "': " + (reply.ok ? "" : "not done: ") +
                             reply.text);
  });

  // -v: what a user reads, one line per request (and, as always, messages, questions and
  // start-up lines); -vv: the agent's own logs; -vvv: every relay step.
  if (options.verbosity >= 1)
    agent->OnAccessLog = [](const std::string& line) {
      std::lock_guard lock(g_log_mutex);
      std::fprintf(stderr, "%s\n", line.c_str());
    };
  if (options.verbosity >= 3) {
    agent->OnP1Message = [](mk::TProxyClient* s, const char* m) { LogLine("P1", s, m); };
    agent->OnP2Message = [](mk::TProxyClient* s, const char* m) { LogLine("P2", s, m); };
  }
  if (options.verbosity >= 2)
    agent->OnRouteLog = [](const std::string& line) {
      std::lock_guard lock(g_log_mutex);
      std::fprintf(stderr, "route: %s\n", line.c_str());
    };
  if (options.verbosity >= 2)
    agent->OnEventLog = [](const std::string& line) { std::fprintf(stderr, "event: %s\n", line.c_str()); };
  if (options.verbosity >= 2)
    agent->OnCheckLog = [](const std::string& line) { std::fprintf(stderr, "check: %s\n", line.c_str()); };
  if (options.verbosity >= 2) agent->OnVIPMessage = [](mk::TProxyClient* s, const char* m) { LogLine("VIP", s, m); };
  agent->Create(options.switches, options.port);
  if (options.head_timeout_s > 0) agent->Listener()->RequestHeadTimeoutMs = options.head_timeout_s * 1000;
  agent->Routes()->QuestionTimeoutMs = question_timeout_ms;
  if (!options.check_options.test_port.empty()) agent->Checker()->TestPort = options.check_options.test_port;
  if (options.check_options.run_timeout_s > 0)
    agent->Checker()->RunTimeoutMs = options.check_options.run_timeout_s * 1000;
  if (!agent->EngineStarted()) {
    // An agent that serves no browser is no use running: the user hears why, at once.
    std::fprintf(stderr, "murkelerd: cannot listen: %s\n", agent->StartFailure().c_str());
    agent.reset();
    mk::SetAppReactor(nullptr);
    return 1;
  }
  std::fprintf(stderr, "murkelerd: listening on port %d\n", agent->Listener()->BoundPort());
  std::fprintf(stderr, "murkelerd: console at %s (through the proxy: http://murkeler.internal/)\n",
               agent->ConsoleAddress().c_str());

  // Other instances must reach this one where it really listens.
  if (!options.port.empty()) agent->Online()->AnnouncedPort = std::to_string(agent->Listener()->BoundPort());
  if (options.verbosity >= 2) {
    // The status bar a desktop would show, as lines.
    mk::TOnlineServices* online = agent->Online();
    auto panels = std::make_shared<std::pair<std::string, std::string>>();
    online->Subscribe([online, panels] {
      if (online->Panel0() != panels->first) {
        panels->first = online->Panel0();
        std::fprintf(stderr, "status: %s\n", panels->first.c_str());
      }
      if (online->Panel2() != panels->second) {
        panels->second = online->Panel2();
        std::fprintf(stderr, "status: %s\n", panels->second.c_str());
      }
    });
  }
  if (options.verbosity >= 2) {
    // Each node put on the bad list, once: the desktop shows that list, a headless agent
    // has only its log to tell how often nodes fail.
    mk::TRouteSelection* routes = agent->Routes();
    auto seen = std::make_shared<std::set<std::string>>();
    routes->Subscribe([routes, seen] {
      std::set<std::string> rows;
      const mk::TLineList bad = routes->BadList();
      for (const std::string& row : bad.Lines()) {
        if (seen->count(row) == 0) {
          std::string line = row;
          std::replace(line.begin(), line.end(), '\t', ' ');
          std::lock_guard lock(g_log_mutex);
          std::fprintf(stderr, "penalty: %s\n", line.c_str());
        }
        rows.insert(row);
      }
      *seen = std::move(rows);
    });
  }
  if (options.mode >= 0) agent->Routes()->SetSurfMode(options.mode, mk::srUser, "");
  std::fprintf(stderr, "murkelerd: surf mode %s; proxy list: %s\n",
               mk::kSurfModeListNames[static_cast<size_t>(agent->Routes()->SurfMode())],
               mk::ProxyListSummary(agent->ProxyList).c_str());
  if (agent->FirstStart()) {
    // Said here, once, with the port and mode as they now are; the main timer's notice
    // would only repeat it later.
    mk::ConfigCheckState().pending = false;
    std::fprintf(stderr, "murkelerd: first start\n");
    const std::string text = agent->FirstStartText();
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::fprintf(stderr, "murkelerd: %s\n", text.substr(at, end - at).c_str());
    }
  } else if (!agent->Online()->DirectorySet()) {
    std::fprintf(stderr, "murkelerd: online services off: %s\n", mk::kNoDirectoryText);
  }
  if (options.update_list) agent->Online()->do_autoupdatelist();
  if (options.node_list) agent->Online()->RequestNodeList();
  if (options.announce) agent->Online()->AnnounceNode();

  reactor.Run();

  std::fprintf(stderr, "murkelerd: shutting down\n");
  agent->Quit();
  // The rendezvous goes first, then the sessions are released; from here on their log
  // lines and cookie rows reach nothing of ours.
  agent.reset();
  // Sessions end on their own threads; give them a moment so none is cut off mid-way by
  // the process exit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (mk::TProxyClient::LiveSessions() > 0 && std::chrono::steady_clock::now() < deadline) {
    reactor.RunOnce(10);
  }
  mk::SetAppReactor(nullptr);
  return 0;
}
