/*
 * Turns command-line flags into short text commands ("mode NAME", "check", "import-list FILE" and
 * the like), carries each one out on the running agent and answers with a TInstanceReply: an ok
 * flag and a text. HandedCommands picks those flags out of an argument list.
 * CarryOutInstanceCommand sends one command to a helper that makes sure the agent part exists,
 * starts the action, and reads that part's state again to tell whether it really started.
 * ServeInstanceCommands sends both "DO" commands from the rendezvous and commands found in a
 * handed command line into that same dispatcher. HandOverCommands is the second start's side: it
 * sends each command in turn and prints the replies.
 */
#include "app/instance_commands.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/route_selection.h"
#include "proxylist/check_engine.h"

namespace mk {
namespace {

// Gives "1 proxy" for one and "N proxies" for any other count, including "0 proxies".
std::string Proxies(int n) {
  return std::to_string(n) + (n == 1 ? " proxy" : " proxies");
}

// What the services' panel says, as the tail of a refusal.
std::string Because(const std::string& panel) {
  // A blank or empty panel adds nothing; a panel reading "  busy " gives " (busy)".
  return TrimText(panel).empty() ? "" : " (" + TrimText(panel) + ")";
}

TInstanceReply Mode(TAgent& agent, const std::string& name) {
  int mode = SurfModeByName(name);
  if (mode < 0) return {false, "unknown surf mode '" + name + "': direct, murkel or super"};
  TRouteSelection* routes = agent.Routes();
  if (routes == nullptr) return {false, "the agent is still starting"};
  // What the change would tell in a box goes into the reply: a command line gets its
  // answer where it was typed, not in a box over the desktop that waits for a click. The
  // change is shown on the app thread at once, so the box's receiver is back right after.
  std::vector<std::string> told;
  // The old handler is swapped out only around SetSurfMode and restored right after it, because
  // the new one captures `told` by reference and must not outlive this call.
  auto inform = std::exchange(routes->OnInformation, [&told](const std::string& text) { told.push_back(text); });
  routes->SetSurfMode(mode, srUser, "");
  routes->OnInformation = std::move(inform);
  int now = routes->SurfMode();
  // The reply names the mode the routes report after the change, not the mode asked for, so a
  // refused change shows what is really in force.
  std::string text = std::string("surf mode: ") + kSurfModeListNames[static_cast<size_t>(now)];
  // Lines that only confirm the change ("Changed Surf Mode to ...") are dropped; any other line,
  // such as a reason the mode stayed, is added in parentheses.
  for (const std::string& line : told)
    if (line.rfind("Changed Surf Mode to ", 0) != 0) text += " (" + line + ")";
  // A refusal names both modes, for example "surf mode: direct, not super".
  if (now != mode) return {false, text + ", not " + kSurfModeListNames[static_cast<size_t>(mode)]};
  return {true, text};
}

TInstanceReply Check(TAgent& agent) {
  TCheckEngine* checker = agent.Checker();
  if (checker == nullptr) return {false, "the agent is still starting"};
  int rows = agent.ProxyList.Count();
  // Refused here rather than by the checker, whose refusal is a message box nobody at
  // this terminal would see.
  if (rows == 0) return {false, "the proxy list is empty: nothing to check"};
  // Read before CheckAll, so that a check already under way is reported as running and not as
  // newly started.
  bool was_running = checker->RunningChecks() > 0;
  checker->CheckAll();
  // Success is judged by the checker's running count after CheckAll. When nothing runs, the newest
  // line of the checking log, if there is one, gives the reason.
  if (checker->RunningChecks() == 0) {
    const auto& log = checker->CheckingLog();
    return {false, "no check started" + (log.empty() ? std::string() : ": " + log.back())};
  }
  // Checks may be counted as started even though the test server has no listening port; an empty
  // ListeningPort is reported as a failure that names TestPort.
  if (checker->ListeningPort().empty())
    return {false, "the checker's test server cannot listen on port " + checker->TestPort +
                       ": the proxies cannot be checked (another port: --check-port)"};
  if (was_running) return {true, "check running: " + Proxies(rows) + " in the list"};
  return {true, "check started: " + Proxies(rows)};
}

TInstanceReply UpdateList(TAgent& agent) {
  TOnlineServices* online = agent.Online();
  if (online == nullptr) return {false, "the agent is still starting"};
  const std::string url = TrimText(Settings().httpproxy_updateurl);
  // The services would ask whether to use a default; a handed command takes no questions.
  if (url.empty()) return {false, "no update URL is set (Proxy-Engine > Settings...): no list download"};
  // A download already running counts as done, so a repeated command never starts a second one.
  if (online->RunningDownloads() > 0) return {true, "list download already running"};
  online->do_autoupdatelist();
  // Judged again by the running count after the call; the services' panel text supplies the reason
  // for a refusal.
  if (online->RunningDownloads() == 0) return {false, "the list download did not start" + Because(online->Panel2())};
  return {true, "list download started: " + url};
}

TInstanceReply NodeList(TAgent& agent) {
  TOnlineServices* online = agent.Online();
  if (online == nullptr) return {false, "the agent is still starting"};
  // Same pattern as the list download, with GspRunning as the sign that the download started.
  if (online->GspRunning()) return {true, "node list download already running"};
  online->RequestNodeList();
  if (!online->GspRunning()) return {false, "the node list download did not start" + Because(online->Panel0())};
  return {true, "node list download started"};
}

TInstanceReply Announce(TAgent& agent) {
  TOnlineServices* online = agent.Online();
  if (online == nullptr) return {false, "the agent is still starting"};
  // Checked before the services are asked, so a disabled announcement gets a plain reason.
  if (Settings().state_ipp == 0) return {false, "announcing is off (state_ipp is 0 in the settings)"};
  if (online->IppRunning()) return {true, "announcement already running"};
  online->AnnounceNode();
  if (!online->IppRunning()) return {false, "the announcement did not start" + Because(online->Panel2())};
  return {true, "announcement started"};
}

// Splits on any whitespace and knows no quoting, so a file name with blanks in a handed command
// line becomes several words.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

int SurfModeByName(const std::string& name) {
  if (name == "direct") return smDirectNet;
  if (name == "murkel") return smMurkel;
  if (name == "super") return smSuperMurkel;
  return -1;
}

// A flag that takes a value uses the next argument; a trailing "--mode" with nothing after it
// falls through to the other arguments. For example, {"--mode","super","-x","--check"} gives
// {"mode super","check"}, and `rest` gets "-x".
std::vector<std::string> HandedCommands(const std::vector<std::string>& args, std::string* rest) {
  std::vector<std::string> commands, others;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--mode" && i + 1 < args.size()) {
      commands.push_back("mode " + args[++i]);
    } else if (arg == "--import-list" && i + 1 < args.size()) {
      commands.push_back("import-list " + args[++i]);
    } else if (arg == "--check" || arg == "--update-list" || arg == "--node-list" || arg == "--announce") {
      // substr(2) strips the leading "--": "--node-list" gives "node-list".
      commands.push_back(arg.substr(2));
    } else {
      others.push_back(arg);
    }
  }
  if (rest != nullptr) *rest = JoinCommandLine(others);
  return commands;
}

TInstanceReply CarryOutInstanceCommand(TAgent& agent, const std::string& command) {
  // The name after "mode " is trimmed, so "mode  super " still selects super.
  if (command.rfind("mode ", 0) == 0) return Mode(agent, TrimText(command.substr(5)));
  if (command == "check") return Check(agent);
  if (command == "update-list") return UpdateList(agent);
  if (command == "node-list") return NodeList(agent);
  if (command == "announce") return Announce(agent);
  // The file name as given (it may hold blanks), from where the second start stood.
  if (command.rfind("import-list ", 0) == 0) return agent.ImportListFile(command.substr(12));
  // The echoed command is cut to 60 characters to keep the reply short.
  return {false, "unknown command: " + command.substr(0, 60)};
}

void ServeInstanceCommands(TAgent& agent,
                           std::function<void(const std::string& command, const TInstanceReply& reply)> carried_out) {
  // carried_out is copied into the handler because the handler outlives this call; agent is
  // captured by reference, so the agent must outlive both handlers.
  auto run = [&agent, carried_out](const std::string& command) {
    TInstanceReply reply = CarryOutInstanceCommand(agent, command);
    if (carried_out) carried_out(command, reply);
    return reply;
  };
  // Without a rendezvous, only commands inside handed command lines are served.
  if (InstanceServer* rendezvous = agent.Rendezvous()) rendezvous->OnDo = run;
  // The earlier OnCommandLine is captured and still runs first, which is why this must be called
  // after the agent's own handler is set.
  agent.OnCommandLine = [run, kept = agent.OnCommandLine](const std::string& text) {
    if (kept) kept(text);
    for (const std::string& command : HandedCommands(Words(text))) {
      TInstanceReply reply = run(command);
      // Each outcome is shown through the prompt; refusals start with "not done: ".
      Prompt().Information(std::string(reply.ok ? "" : "not done: ") + reply.text);
    }
  };
}

int HandOverCommands(const std::string& socket_path, const char* program, bool show,
                     const std::vector<std::string>& commands, const std::string& rest) {
  // A failed handover means no instance answered, and the caller then goes on by itself.
  if (!HandOverToRunningInstance(socket_path, rest, show)) return -1;
  int status = 0;
  for (const std::string& command : commands) {
    TInstanceReply reply;
    // A lost instance ends the run at once with 1; the remaining commands are not sent.
    if (!AskRunningInstanceToDo(socket_path, command, reply)) {
      std::fprintf(stderr, "%s: the running program went away before '%s'\n", program, command.c_str());
      return 1;
    }
    if (reply.ok) {
      std::printf("%s\n", reply.text.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", program, reply.text.c_str());
      // A refusal sets the exit status, but the remaining commands are still sent.
      status = 1;
    }
  }
  // Flushed because the replies were written with printf before the process may exit.
  std::fflush(stdout);
  return status;
}

}  // namespace mk
