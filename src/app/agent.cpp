#include "app/agent.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/settings_store.h"
#include "common/prompt.h"
#include "common/random.h"
#include "common/text_fields.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "net/reactor.h"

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

TAgent::TAgent(AppPaths paths, TProxyClientClass session_class)
    : paths_(std::move(paths)), session_class_(std::move(session_class)) {}

TAgent::~TAgent() {
  rendezvous_.reset();
  main_logic_.reset();
  // A session waiting for the user's answer would not see its quit request.
  if (routes_) routes_->CancelQuestions();
  online_.reset();
  checker_.reset();
  listener_.reset();
  sinks_->Close();
}

InstanceServer::ListenResult TAgent::TakeRendezvous() {
  rendezvous_ = std::make_unique<InstanceServer>(Reactor::ForThisThread());
  rendezvous_->OnShow = [this] {
    if (OnShow) OnShow();
  };
  rendezvous_->OnStatus = [this] { return main_logic_ ? main_logic_->StatusText() : std::string("starting\n"); };
  rendezvous_->OnAnswer = [this](bool yes) { return OnAnswer ? OnAnswer(yes) : 0; };
  rendezvous_->OnCommandLine = [this](const std::string& text) {
    TakeCommandLine(text);
    if (OnCommandLine) OnCommandLine(text);
  };
  return rendezvous_->Listen(paths_.instance_socket);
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
  l.OnClientConnect = OnClientConnect;
  l.OnClientDisconnect = OnClientDisconnect;
  l.ConnectionType = s.httpproxy_typ != 0 ? connect2sameproxy : connect2net;
  l.Destination_Port = "80";
  l.SetAddr("0.0.0.0");
  ReadSettings(paths_.store_file);
  l.SetProto("6");
  ApplySocksSettings(l, s);
  std::string port = port_override.empty() ? s.httpproxy_port : port_override;
  l.SetPort(port);
  engine_started_ = l.Start();
  if (!engine_started_) Prompt().Message("Error starting MK Proxy Engine at port " + port);

  ApplyCommandLineSwitches(args, s, Services);
  PublishSettings();
  if (!args.empty()) edtParams = JoinCommandLine(args);
  std::string list_file = ProxyListFile(s);
  proxy_list_unreadable_ = !ProxyList.LoadList(list_file) && access(list_file.c_str(), F_OK) == 0;
  checker_ = std::make_unique<TCheckEngine>(ProxyList);
  checker_->OnLogLine = OnCheckLog;
  online_ = std::make_unique<TOnlineServices>(ProxyList, checker_.get(), Services, RunKey);
  online_->OnEventLog = OnEventLog;
  SetUpRoutes();
  SetUpMainLogic();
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
  main_logic_ = std::make_unique<TMainLogic>(Reactor::ForThisThread(), parts);
  TProxyServer& l = *listener_;
  if (KeepLogViews) {
    l.OnP1Message = Both(l.OnP1Message, main_logic_->P1Sink());
    l.OnP2Message = Both(l.OnP2Message, main_logic_->P2Sink());
    l.OnVIPMessage = Both(l.OnVIPMessage, main_logic_->VIPSink());
    online_->OnEventLog = Both(online_->OnEventLog, main_logic_->EventLogSink());
    routes_->OnRouteLog = Both(routes_->OnRouteLog, main_logic_->EventLogSink());
  }
  l.OnClientConnect = Both(l.OnClientConnect, TProxyClientConnectEvent([this](TProxyServer*, TProxyClient*, uint16_t) {
                              main_logic_->ClientConnects();
                            }));
  main_logic_->Start();
}

int TAgent::CountedSessions() const {
  if (!listener_) return 0;
  int n = 0;
  for (int i = 0; i < listener_->ClientCount(); ++i)
    if (auto* front = dynamic_cast<TNew*>(listener_->Client(i)); front && front->Counted) ++n;
  return n;
}

void TAgent::CheckAll() {
  if (checker_) checker_->CheckAll();
}

void TAgent::Quit() {
  // A list file that exists but could not be read is not replaced by an empty list.
  if (!(proxy_list_unreadable_ && ProxyList.Count() == 0)) ProxyList.SaveList(ProxyListFile(Settings()));
  WriteSettings(paths_.store_file);
}

}  // namespace mk
