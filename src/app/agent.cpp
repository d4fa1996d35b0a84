#include "app/agent.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "app/reg_store.h"
#include "app/settings_store.h"
#include "common/file_state.h"
#include "common/prompt.h"
#include "common/random.h"
#include "common/text_fields.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "engine/session_watch.h"
#include "http/parse_url.h"
#include "net/reactor.h"
#include "net/socket_errors.h"
#include "proxylist/proxy_list_file.h"

namespace mk {
std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += " " + a;
  return TrimText(joined);
}

std::string MakeRunKey() {
  int length = 5 + Random(7);
  std::string key;
  for (int i = 0; i < length; ++i) key += static_cast<char>(64 + Random(26));
  return key;
}

void ApplyCommandLineSwitches(const std::vector<std::string>& args, TSettings& settings, ServiceEndpoints& services) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string sw = UpperText(args[i]);
    bool known = sw == "/STARTMINI" || sw == "/DEBUG" || sw == "/NEWHOST" || sw == "/NEWSHOW" || sw == "/NEWIPP";
    if (!known) continue;
    if (i + 1 >= args.size()) {
      Prompt().Message("Not enough parameters");
      break;
    }
    std::string value = TrimText(args[++i]);
    if (sw == "/STARTMINI") {
      settings.startmini = UpperText(value) == "TRUE";
    } else if (sw == "/DEBUG") {
      settings.debug_flag = UpperText(value) == "TRUE";
    } else if (sw == "/NEWHOST") {
      services.host = LowerText(value);
    } else if (sw == "/NEWSHOW") {
      services.show_path = LowerText(value);
    } else {
      services.ipp_path = LowerText(value);
    }
  }
}

void ApplySocksSettings(TProxyServer& listener, const TSettings& s) {
  listener.ssocksPassword = s.socks_pass;
  listener.ssocksPort = s.socks_port;
  listener.ssocksServer = s.socks_addr;
  listener.ssocksUserCode = s.socks_login;
  // One mapping for the listener and the fetch workers (SOCKS 4A and 5 pass names on).
  const TSocksChoice socks = SocksChoice(s.socks_type);
  if (!socks.on) {
    listener.ssocksServer.clear();
  } else if (!socks.level.empty()) {
    listener.ssocksLevel = socks.level;
    listener.ssocksAuthentication = socks.authenticate ? socksAuthenticateUsercode : socksNoAuthentication;
  }
}

std::string ProxyListFile(const TSettings& settings) {
  // An empty name can be neither read nor written; the list would be lost at exit.
  return TrimText(settings.httpproxy_listname).empty() ? TSettings{}.httpproxy_listname : settings.httpproxy_listname;
}

namespace {

// Whether the store at `path` exists and holds at least one setting. A store made by a
// start that was ended before it saved anything holds none: the next start is still the
// first. One that cannot be read counts as holding settings, so its error is reported.
bool StoreHoldsSettings(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return false;
  RegStore store;
  if (!store.Load(path)) return true;
  for (const SettingField& field : SettingsTable())
    if (store.Get(field.name)) return true;
  return false;
}

}  // namespace

void TakeDirectoryFromSettings(const TSettings& settings, ServiceEndpoints& services) {
  if (!IsUnsetServiceUrl(services.host)) return;  // "/NEWHOST" named one
  services.host.clear();
  if (IsUnsetServiceUrl(settings.httpproxy_publishurl)) return;
  UrlParts url = ParseURL(TrimText(settings.httpproxy_publishurl));
  // An https URL keeps its scheme: the services then speak TLS to the directory.
  const bool https = LowerText(url.proto) == "https";
  const char* own_port = https ? "443" : "80";
  const std::string host = url.port.empty() || url.port == own_port ? url.host : url.host + ":" + url.port;
  services.host = LowerText(https ? "https://" + host : host);
  if (!url.path.empty() && url.path != "/") services.ipp_path = url.path;
}

TAgent::TAgent(AppPaths paths, TProxyClientClass session_class)
    : paths_(std::move(paths)), session_class_(std::move(session_class)) {}

TAgent::~TAgent() {
  rendezvous_.reset();
  main_logic_.reset();
  // A session waiting for the user's answer would not see its quit request.
  if (routes_) routes_->CancelQuestions();
  online_.reset();
  // Failure notices still posted by route selection find no receiver from here on.
  freshness_.reset();
  checker_.reset();
  listener_.reset();
  sinks_->Close();
}

InstanceServer::ListenResult TAgent::TakeRendezvous() {
  rendezvous_ = std::make_unique<InstanceServer>(Reactor::ForThisThread());
  rendezvous_->OnShow = [this] {
    if (OnShow) OnShow();
  };
  rendezvous_->OnStatus = [this] {
    if (!main_logic_) return std::string("starting\n");
    return main_logic_->StatusText() + "Console: " + ConsoleAddress() + "\n";
  };
  rendezvous_->OnAnswer = [this](PromptAnswer answer) { return OnAnswer ? OnAnswer(answer) : 0; };
  rendezvous_->OnCommandLine = [this](const std::string& text) {
    TakeCommandLine(text);
    if (OnCommandLine) OnCommandLine(text);
  };
  return rendezvous_->Listen(paths_.instance_socket);
}

void TAgent::SetUpNodeIdentity(const TSettings& s) {
  node_identity_ = {};
  if (s.node_tls) {
    node_identity_ = LoadOrMakeNodeIdentity(paths_.data_dir + "/" + kNodeKeyFile);
    if (!node_identity_.server) Prompt().Message("This node offers no private link: " + node_identity_.error);
  }
  SetNodeTlsContext(node_identity_.server);
  online_->NodePin = node_identity_.pin;
}

void TAgent::Create(const std::vector<std::string>& args, const std::string& port_override) {
  SeedRandomFromClock();
  RunKey = MakeRunKey();
  LoadLines(CookieRuleLines, kCookieRulesFile);
  PublishCookieRules(CookieRuleLines);
  SetCookieLogGate(sinks_);

  TSettings& s = Settings();
  listener_ = std::make_unique<TProxyServer>();
  TProxyServer& l = *listener_;
  if (session_class_) {
    l.ClientClass = session_class_;
  } else {
    l.ClientClass = [context = context_] { return new TNew(context); };
  }
  l.OnP1Message = BehindGate(sinks_, OnP1Message);
  l.OnP2Message = BehindGate(sinks_, OnP2Message);
  l.OnVIPMessage = BehindGate(sinks_, OnVIPMessage);
  l.OnRefusal = OnEventLog;
  l.OnClientConnect = OnClientConnect;
  l.OnClientDisconnect = OnClientDisconnect;
  l.ConnectionType = s.httpproxy_typ != smDirectNet ? connect2sameproxy : connect2net;
  l.Destination_Port = "80";
  l.SetAddr("0.0.0.0");
  // A store that is not there yet is a first start, not a settings error: the defaults
  // are what the user gets, and the store is made with them.
  first_start_ = !StoreHoldsSettings(paths_.store_file);
  const bool store_read = ReadSettings(paths_.store_file);
  first_start_ = first_start_ && store_read;
  // A store that is there but cannot be read is an error, not a first start.
  if (!store_read && access(paths_.store_file.c_str(), F_OK) == 0) ConfigCheckState().notice = kSettingsReadError;
  // A URL on a host that never resolves (an earlier default) is no directory: it is
  // cleared, so neither a lookup nor a failure follows from it.
  if (store_read && IsUnsetServiceUrl(s.httpproxy_updateurl)) s.httpproxy_updateurl.clear();
  if (store_read && IsUnsetServiceUrl(s.httpproxy_publishurl)) s.httpproxy_publishurl.clear();
  // The new store gets every setting now: a user who opens it finds them all with their
  // defaults, not a header that waits for the first exit.
  if (first_start_) WriteSettingsStore(paths_.store_file);
  l.SetProto("6");
  ApplySocksSettings(l, s);
  std::string port = port_override.empty() ? s.httpproxy_port : port_override;
  l.SetPort(port);
  engine_started_ = l.Start();
  if (!engine_started_) {
    const int error = l.LastError();
    std::string why = error != 0 ? WSocketErrorDesc(error) : "cannot listen";
    if (why.size() > 1 && std::isupper(static_cast<unsigned char>(why[0])) &&
        !std::isupper(static_cast<unsigned char>(why[1])))
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    start_failure_ = "port " + port + ": " + why;
    // murkelerd's words, and the way out: the port is often taken by another agent.
    if (SayStartFailure)
      Prompt().Message("Cannot listen: " + start_failure_ +
                       ".\nAnother program (another agent?) may use the port: stop it, or start with --port N, or "
                       "choose another port in the settings.");
  }

  ApplyCommandLineSwitches(args, s, Services);
  TakeDirectoryFromSettings(s, Services);
  PublishSettings();
  if (!args.empty()) edtParams = JoinCommandLine(args);
  LoadProxyList();
  checker_ = std::make_unique<TCheckEngine>(ProxyList);
  checker_->OnLogLine = OnCheckLog;
  online_ = std::make_unique<TOnlineServices>(ProxyList, checker_.get(), Services, RunKey);
  SetUpNodeIdentity(s);
  online_->OnEventLog = OnEventLog;
  SetUpRoutes();
  SetUpFreshness();
  SetUpMainLogic();
  SetUpConsole();
  if (first_start_) {
    // Told once, in place of the settings-read notice a store without values would raise.
    // The notice is the desktop's (murkelerd says its own text at once): spaced out, and
    // pointing to the window's Cookie Control rather than to a file.
    ConfigCheckState().notice = ConfigCheck{}.notice + ".\n\n" + FirstStartText(/*desktop=*/true);
    ConfigCheckState().pending = true;
  }
}

std::string TAgent::FirstStartText(bool desktop) const {
  const TSettings& s = Settings();
  // A log reads one item a line; a box reads better with the items spaced apart, the
  // browser's setting first.
  const std::string end = desktop ? "\n\n" : "\n";
  std::string text;
  const int bound = listener_ && engine_started_ ? listener_->BoundPort() : -1;
  const std::string port = bound > 0 ? std::to_string(bound) : s.httpproxy_port;
  text +=
      "The browser's HTTP proxy is 127.0.0.1 port " + port + " (other programs may use it as a SOCKS 5 proxy)" + end;
  const int mode = routes_ ? routes_->SurfMode() : smDirectNet;
  text += std::string("Surf mode: ") + kSurfModeListNames.at(static_cast<size_t>(mode)) + end;
  if (s.blockrest && s.use_cc) {
    text += desktop
                ? "Cookies are blocked until a rule allows a site: add one in Proxy-Engine > Cookie Control"
                : std::string(
                      "Cookies are blocked until a rule allows a site: add a line "
                      "\"www.example.org<TAB>0\" to ") +
                      paths_.data_dir + "/" + kCookieRulesFile + " and start again (0: read and set, 1: read, 2: set)";
    text += end;
  } else if (s.blockrest) {
    text += "Cookies are blocked for every site (the cookie rules are off)" + end;
  } else {
    text += "Cookies pass for every site" + end;
  }
  if (!online_ || !online_->DirectorySet())
    text += std::string("Online services (node list, announcement, list download) are off: ") + kNoDirectoryText + end;
  text += "Settings created with their defaults in " + paths_.store_file + end;
  text += "Data files (proxy list, cookie rules, logs) are kept in " + paths_.data_dir + "\n";
  return text;
}

void TAgent::SetUpFreshness() {
  freshness_ = std::make_unique<TListFreshness>(ProxyList, *checker_);
  // Checks cost the proxies' time and show them this machine's address: only while the
  // list is used for requests (a Murkel mode, or a relay node's onward hop).
  freshness_->InUse = [this] { return routes_->SurfMode() != smDirectNet || Settings().state_ipp == 2; };
  std::shared_ptr<TSinkGate> gate = sinks_;
  routes_->OnProxyFailed = [gate, this](const TProxyFailureNotice& notice) {
    gate->Pass([&] {
      if (freshness_) freshness_->ProxyFailed(notice);
    });
  };
  freshness_->Start();
}

std::string TAgent::LearnedState(const std::string& host, const std::string& port) const {
  std::string text;
  if (routes_) {
    for (const TProxyHealthRow& row : routes_->ProxyHealth())
      if (row.host == host && row.port == port) text = DescribeProxyHealth(row);
  }
  if (freshness_) {
    const std::string note = freshness_->Note(host, port);
    if (!note.empty()) text += (text.empty() ? "" : "\n") + note;
  }
  return text;
}

void TAgent::SetUpRoutes() {
  routes_ = std::make_shared<TRouteSelection>(ProxyList.PublishedRows());
  // Sessions may outlive the agent: whatever they reach of it goes through the gate.
  routes_->OnRouteLog = BehindGate(sinks_, OnRouteLog);
  std::shared_ptr<TSinkGate> gate = sinks_;
  routes_->OnInformation = [gate](const std::string& text) { gate->Pass([&] { Prompt().Information(text); }); };
  routes_->OnCountSessions = [gate, this] {
    int n = 0;
    gate->Pass([&] { n = CountedSessions(); });
    return n;
  };
  routes_->OnRequestNodeList = [gate, this] {
    gate->Pass([&] {
      if (online_ && !online_->GspRunning()) online_->RequestNodeList();
    });
  };
  online_->OnNodeListChanged = [this] { routes_->update_statusbar(); };
  context_->routes = routes_;
  context_->run_key = RunKey;
  context_->allow_private_destinations = AllowPrivateDestinations;
  context_->access_log = BehindGate(sinks_, OnAccessLog);
  context_->request_node_list_for = [gate, this](TNodeListRowsEvent deliver) {
    bool passed = gate->Pass([&] { online_->RequestNodeListFor(deliver); });
    if (!passed) deliver(std::nullopt);
  };
}

namespace {

// Both receivers, either of which may be empty.
template <typename... Args>
std::function<void(Args...)> Both(std::function<void(Args...)> a, std::function<void(Args...)> b) {
  if (!a) return b;
  if (!b) return a;
  return [a = std::move(a), b = std::move(b)](Args... args) {
    a(args...);
    b(args...);
  };
}

}  // namespace

void TAgent::SetUpMainLogic() {
  TMainLogicParts parts;
  parts.listener = listener_.get();
  parts.routes = routes_.get();
  parts.online = online_.get();
  parts.front = context_.get();
  parts.freshness = freshness_.get();
  parts.proxies = &ProxyList;
  main_logic_ = std::make_unique<TMainLogic>(Reactor::ForThisThread(), parts);
  TProxyServer& l = *listener_;
  if (KeepLogViews) {
    l.OnP1Message = Both(l.OnP1Message, main_logic_->P1Sink());
    l.OnP2Message = Both(l.OnP2Message, main_logic_->P2Sink());
    l.OnVIPMessage = Both(l.OnVIPMessage, main_logic_->VIPSink());
    l.OnRefusal = Both(l.OnRefusal, main_logic_->EventLogSink());
    online_->OnEventLog = Both(online_->OnEventLog, main_logic_->EventLogSink());
    routes_->OnRouteLog = Both(routes_->OnRouteLog, main_logic_->EventLogSink());
  }
  l.OnClientConnect =
      Both(l.OnClientConnect,
           TProxyClientConnectEvent([this](TProxyServer*, TProxyClient*, uint16_t) { main_logic_->ClientConnects(); }));
  main_logic_->Start();
}

void TAgent::SetUpConsole() {
  console_ = TConsoleKeeper::Make(*this);
  context_->console = console_->Pages();
  // The requests page and the metrics read every access line, whether or not a log is kept.
  std::function<void(const std::string&)> keep = [requests = console_->Requests()](const std::string& line) {
    requests->Add(line);
  };
  context_->access_log = Both(context_->access_log, keep);
  console_->Start();
}

std::string TAgent::ConsoleAddress() const {
  const int bound = listener_ ? listener_->BoundPort() : -1;
  return "http://localhost:" + (bound > 0 ? std::to_string(bound) : Settings().httpproxy_port) + "/";
}

int TAgent::CountedSessions() const {
  return TSessionWatch(listener_.get()).CountedSessions();
}

bool TAgent::CheckAll() {
  if (!checker_ || ProxyList.Count() == 0) {
    if (checker_) checker_->CheckAll();  // says "No entries to check!"
    return false;
  }
  checker_->CheckAll();
  return !(checker_->ListenError() != 0 && checker_->RunningChecks() == 0);
}

void TAgent::Quit() {
  SaveProxyList();
  WriteSettings(paths_.store_file);
}

void TAgent::LoadProxyList() {
  const std::string file = ProxyListFile(Settings());
  proxy_list_unreadable_ = !ProxyList.LoadList(file, TListVerdicts::kOwn) && access(file.c_str(), F_OK) == 0;
}

int TAgent::TakeChangedListFile() {
  const std::string file = ProxyListFile(Settings());
  // A list file removed while the agent ran is written again: nothing says the proxies
  // are unwanted, and the agent's list would be lost otherwise.
  if (!ProxyList.ChangedOnDisk(file) || !StampOf(file).exists) return 0;
  if (int error = ProxyList.ReloadKeepingOwnVerdicts(file); error != 0) return error;
  proxy_list_unreadable_ = false;
  Prompt().Information("The proxy list \"" + file + "\" was changed on disk while the agent ran: its " +
                       std::to_string(ProxyList.Count()) + (ProxyList.Count() == 1 ? " proxy is" : " proxies are") +
                       " now the list (this agent's own verdicts kept for the proxies it knew)");
  return 0;
}

bool TAgent::SaveProxyList() {
  const std::string file = ProxyListFile(Settings());
  if (int error = TakeChangedListFile(); error != 0) {
    const std::string aside = file + ".agent";
    const bool saved = ProxyList.SaveList(aside);
    Prompt().Warning("The proxy list \"" + file + "\" was changed on disk but cannot be read (" + std::strerror(error) +
                     "): it is left as it is; " +
                     (saved ? "the agent's list (" + ProxyListSummary(ProxyList) + ") went to \"" + aside + "\""
                            : std::string("the agent's list could not be saved")));
    return false;
  }
  // A list file that exists but could not be read is not replaced by an empty list.
  if (proxy_list_unreadable_ && ProxyList.Count() == 0) return false;
  return ProxyList.SaveList(file);
}

TInstanceReply TAgent::ImportListFile(const std::string& file) {
  const std::string list_file = ProxyListFile(Settings());
  // The user's own change of the list file comes first; the import adds to that list.
  if (int error = TakeChangedListFile(); error != 0)
    return {false, "the proxy list " + list_file + " cannot be read (" + std::strerror(error) +
                       "): nothing imported from " + file};
  TProxyList::TImport result;
  if (int error = ProxyList.ImportList(file, result); error != 0)
    return {false, "cannot import " + file + ": " + std::strerror(error)};
  const std::string summary = ImportSummary(file, result);
  if (!SaveProxyList()) return {false, summary + ", but the list could not be saved to " + list_file};
  return {true, summary};
}

}  // namespace mk
