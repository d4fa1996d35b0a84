#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/console/console_keeper.h"
#include "app/list_freshness.h"
#include "app/main_logic.h"
#include "app/node_identity.h"
#include "app/online_services.h"
#include "app/paths.h"
#include "app/single_instance.h"
#include "common/line_list.h"
#include "common/settings.h"
#include "common/sink_gate.h"
#include "engine/proxy_server.h"
#include "engine/route_selection.h"
#include "engine/session_front.h"
#include "proxylist/check_engine.h"
#include "proxylist/proxy_list.h"

namespace mk {

// Where the online services live; "/NEWHOST", "/NEWSHOW" and "/NEWIPP" change them for
// one run. The host may carry a port ("host:port").
struct ServiceEndpoints {
  std::string host = kDefaultServiceHost;
  std::string show_path = "/cgi-bin/show.cgi";
  std::string ipp_path = "/cgi-bin/chk4update.cgi";
};

inline constexpr const char* kCookieRulesFile = "cookie_rules.dat";

// All arguments, each after one blank, trimmed at both ends.
std::string JoinCommandLine(const std::vector<std::string>& args);
// 5 to 11 characters with codes 64 to 89, from the program's one random generator.
std::string MakeRunKey();
// The "/STARTMINI", "/DEBUG", "/NEWHOST", "/NEWSHOW" and "/NEWIPP" switches (any case),
// each taking the next argument; a switch without its value shows "Not enough
// parameters". Other arguments are left alone.
void ApplyCommandLineSwitches(const std::vector<std::string>& args, TSettings& settings, ServiceEndpoints& services);
// The listener's SOCKS fields from the settings, by socks_type.
void ApplySocksSettings(TProxyServer& listener, const TSettings& settings);

// The proxy list file: `httpproxy_listname`, or its default when that is blank.
std::string ProxyListFile(const TSettings& settings);
// The directory the node list and the announcement use when "/NEWHOST" names none: the
// host (with its port) and path of the stored `httpproxy_publishurl`, unless that names no
// directory (IsUnsetServiceUrl).
void TakeDirectoryFromSettings(const TSettings& settings, ServiceEndpoints& services);

// The agent's start-up and shut-down, without any window: the engine, the settings, the
// command line. The desktop program and murkelerd both drive one of these.
class TAgent {
 public:
  // Without a session class the agent's sessions are session fronts (TNew) over its
  // route selection.
  TAgent(AppPaths paths, TProxyClientClass session_class = {});
  // Gives up the rendezvous first, so a later start never reaches an agent on its way
  // out; then releases the sessions; then closes the gate of the log sinks, so a session
  // that outlives the agent no longer reaches them (nor the cookie log).
  ~TAgent();
  TAgent(const TAgent&) = delete;
  TAgent& operator=(const TAgent&) = delete;

  // Takes the single-instance rendezvous at `Paths().instance_socket` on the calling
  // (app) thread: "SHOW" raises OnShow, "CMDLINE" goes to TakeCommandLine and then to
  // OnCommandLine. Returns what InstanceServer::Listen found.
  InstanceServer::ListenResult TakeRendezvous();
  // The rendezvous TakeRendezvous took (null before), for the requests served beside.
  InstanceServer* Rendezvous() const { return rendezvous_.get(); }

  // Everything start-up does once this process is the running instance, in order:
  // node token, cookie rules, listener with the settings read in the middle of its
  // configuration, Start (or the error message), the command-line switches, the proxy
  // list.
  // `port_override`, when not empty, replaces the stored port for this run only. The
  // log sinks (OnP1Message, OnP2Message, OnVIPMessage) are taken as they are now.
  void Create(const std::vector<std::string>& args, const std::string& port_override = {});
  // Saves what is saved at exit: the proxy list (SaveProxyList), then the settings.
  void Quit();
  // Reads the proxy list from its file (`httpproxy_listname`) with this agent's own
  // verdicts; Create does it after the settings.
  void LoadProxyList();
  // The list file as the user may have changed it while the agent ran: when it is no
  // longer what the agent last read or wrote there, the user's file wins and its proxies
  // replace the list's (this agent's own verdicts kept for proxies in both), and the user
  // is told. Returns 0, or the errno of a changed file that cannot be read (the list
  // stays as it was).
  int TakeChangedListFile();
  // Writes the list to its file, after taking a changed file. A changed file that cannot
  // be read is not written over: the list goes to "<file>.agent" instead and a warning
  // names both. True when the list file holds the list.
  bool SaveProxyList();
  // Adds the proxies of a list file (every form the list reader takes) that the list does
  // not hold, saves the list and says what came of it in one line; a file that cannot be
  // read is named with the reason and nothing changes.
  TInstanceReply ImportListFile(const std::string& file);
  // A second start's command line, handed over by the single-instance protocol.
  void TakeCommandLine(const std::string& text) { edtParams = text; }

  TProxyServer* Listener() const { return listener_.get(); }
  // The proxy checker over ProxyList; made by Create, once the settings are read.
  TCheckEngine* Checker() const { return checker_.get(); }
  // "Check All" on the agent's list, asked for without a window (a signal, a second
  // start with "--check"). False when nothing could be checked: an empty list, or a test
  // server that cannot listen (Checker()->ListenError(); the rows stay as they were and
  // the checker has told the user why).
  bool CheckAll();
  // The list download, node list and announcement; made by Create after the checker.
  TOnlineServices* Online() const { return online_.get(); }
  // Surf mode and the choosers; made by Create once the settings are read.
  TRouteSelection* Routes() const { return routes_.get(); }
  // The list's background re-checks and what it learns from failed requests; made and
  // started by Create.
  TListFreshness* Freshness() const { return freshness_.get(); }
  // What use taught about one proxy, for a window (learned speed, penalty, failures);
  // empty when nothing.
  std::string LearnedState(const std::string& host, const std::string& port) const;
  // What every session front shares (the outgoing-aborts count among it).
  TSessionFrontContext& SessionContext() const { return *context_; }
  // The same, for a session class of the caller's own, which must share it as TNew does.
  std::shared_ptr<TSessionFrontContext> SharedSessionContext() const { return context_; }
  // Sessions that passed the gateway and are routed.
  int CountedSessions() const;
  // Tunnels from other instances may reach private and loopback addresses; set before
  // Create.
  bool AllowPrivateDestinations = false;
  // The three log views of a window are kept (a desktop shows them; murkelerd logs to
  // standard error instead, and builds no lines nobody reads); set before Create.
  bool KeepLogViews = false;
  // The timers, log views, panels and tray state; made and started by Create.
  TMainLogic* Main() const { return main_logic_.get(); }
  // The console in the browser (its view and changes); made and started by Create.
  TConsoleKeeper* Console() const { return console_.get(); }
  // Where a browser on this machine finds the console ("http://localhost:14000/").
  std::string ConsoleAddress() const;
  bool EngineStarted() const { return engine_started_; }
  // Why the listener could not start ("port 14000: address already in use"); empty when
  // it listens. A program that cannot serve browsers ends with this as its reason.
  const std::string& StartFailure() const { return start_failure_; }
  // Whether Create shows "Cannot listen: port ..." with the reason and the way out
  // itself; a program that reports StartFailure() its own way turns it off before Create.
  bool SayStartFailure = true;
  // There was no settings store before this start: Create made one with the defaults.
  bool FirstStart() const { return first_start_; }
  // What a first start did, for the user, one item a line (`desktop`: spaced apart, and
  // a site is allowed in the window's Cookie Control, not in a file): the port, the surf
  // mode, the cookie rule and how to allow a site, the online services, where the
  // settings and data live. Read after Create (it tells the state as it is then).
  std::string FirstStartText(bool desktop = false) const;
  const AppPaths& Paths() const { return paths_; }
  // This node's key and its pin (with `node_tls` on); its server context is what
  // sessions answer TLS clients with.
  const TNodeIdentity& NodeIdentity() const { return node_identity_; }

  std::string RunKey = "fyhmffg";
  std::string edtParams = "edtParams";
  TLineList CookieRuleLines;
  // Loaded from `httpproxy_listname` at start-up, saved there at Quit.
  TProxyList ProxyList;
  ServiceEndpoints Services;
  TProxyClientEvent OnP1Message;
  TProxyClientEvent OnP2Message;
  TProxyClientEvent OnVIPMessage;
  // Lines of the checker's log (app thread), taken by Create.
  std::function<void(const std::string& line)> OnCheckLog;
  // Route messages (session threads), taken by Create.
  std::function<void(const std::string& line)> OnRouteLog;
  // Lines of the event log (the online services' exchanges, connections the listener
  // refused), taken by Create.
  std::function<void(const std::string& line)> OnEventLog;
  // The access log: one line per request as it ends (session threads), taken by Create.
  std::function<void(const std::string& line)> OnAccessLog;
  TProxyClientConnectEvent OnClientConnect;
  TProxyClientConnectEvent OnClientDisconnect;
  std::function<void()> OnShow;
  std::function<void(const std::string& command_line)> OnCommandLine;
  // A second start's answer to the open questions ("ANSWER"); returns how many it answered.
  std::function<int(PromptAnswer answer)> OnAnswer;

 private:
  void SetUpRoutes();
  void SetUpNodeIdentity(const TSettings& s);
  void SetUpFreshness();
  void SetUpMainLogic();
  void SetUpConsole();

  AppPaths paths_;
  TNodeIdentity node_identity_;
  TProxyClientClass session_class_;
  // The log sinks reach sessions only behind this gate.
  std::shared_ptr<TSinkGate> sinks_ = std::make_shared<TSinkGate>();
  std::unique_ptr<TProxyServer> listener_;
  std::unique_ptr<TCheckEngine> checker_;
  std::unique_ptr<TOnlineServices> online_;
  std::shared_ptr<TRouteSelection> routes_;
  std::unique_ptr<TListFreshness> freshness_;
  std::unique_ptr<TMainLogic> main_logic_;
  // After the main logic: it reads it, and goes first.
  std::shared_ptr<TConsoleKeeper> console_;
  std::shared_ptr<TSessionFrontContext> context_ = std::make_shared<TSessionFrontContext>();
  std::unique_ptr<InstanceServer> rendezvous_;
  bool engine_started_ = false;
  bool first_start_ = false;
  std::string start_failure_;
  bool proxy_list_unreadable_ = false;
};

}  // namespace mk
