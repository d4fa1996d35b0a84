#include "app/online_services.h"

#include <utility>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "http/parse_url.h"
#include "net/app_thread.h"
#include "proxylist/check_engine.h"
#include "proxylist/fetch_worker.h"
#include "proxylist/proxy_list.h"

namespace mk {
namespace {

constexpr const char* kGspQuery = "ver=";

// "host" or "host:port" of /NEWHOST, split; the services speak HTTP on port 80 unless the
// host names another.
void SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon && colon + 1 < text.size()) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    host = colon != std::string::npos && colon + 1 == text.size() ? text.substr(0, colon) : text;
    port = "80";
  }
}

// "host" with the port the services use when it is not 80, as /NEWHOST takes it.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return port.empty() || port == "80" ? host : host + ":" + port;
}

}  // namespace

TGspReply ParseGspReply(const std::string& body) {
  TGspReply reply;
  size_t ver = body.find("<VER>");
  if (ver != std::string::npos) {
    size_t from = ver + 5;
    size_t end = body.find("</VER>", from);
    if (end != std::string::npos) reply.version = body.substr(from, end - from);
  }
  size_t start = body.find("<START>");
  if (start == std::string::npos) return reply;
  size_t at = start + 7;
  while (true) {
    size_t br = body.find("<br>", at);
    if (br == std::string::npos) break;  // text after the last "<br>" is no row
    if (br > at) reply.rows.Add(body.substr(at, br - at));
    at = br + 4;
  }
  return reply;
}

TOnlineServices::TOnlineServices(TProxyList& list, TCheckEngine* checker, const ServiceEndpoints& endpoints,
                                 const std::string& run_key)
    : list_(list),
      checker_(checker),
      gsp_host_(endpoints.host),
      gsp_path_(endpoints.show_path),
      ipp_host_(endpoints.host),
      ipp_path_(endpoints.ipp_path),
      run_key_(run_key) {}

TOnlineServices::~TOnlineServices() { *alive_ = false; }

TLineList TOnlineServices::NodeList() const { return *PublishedNodeList().Get(); }

void TOnlineServices::SetPanel0(const std::string& text) {
  panel0_ = text;
  NotifyChanged();
}

void TOnlineServices::SetPanel2(const std::string& text) {
  panel2_ = text;
  NotifyChanged();
}

void TOnlineServices::EventLog(const std::string& line) {
  if (OnEventLog) OnEventLog(line);
}

std::function<void(std::function<void()>)> TOnlineServices::OnAppThread() const {
  std::weak_ptr<bool> alive = alive_;
  return [alive](std::function<void()> fn) {
    PostToAppThread([alive, fn = std::move(fn)] {
      if (auto a = alive.lock(); a && *a) fn();
    });
  };
}

void TOnlineServices::ApplySocks(THttpGetBin& worker) const {
  const TSettings& s = Settings();
  if (s.socks_type == 0) return;
  worker.SocksServer = s.socks_addr;
  worker.SocksPort = s.socks_port;
  worker.SocksUsercode = s.socks_login;
  worker.SocksPassword = s.socks_pass;
  if (s.socks_type == 1) {
    worker.SocksLevel = "4";
    worker.SocksAuth = false;
  } else if (s.socks_type == 2) {
    worker.SocksLevel = "5";
    worker.SocksAuth = true;
  }
}

// ---- proxy-list download

void TOnlineServices::do_autoupdatelist() {
  TSettings& s = Settings();
  if (s.httpproxy_updateurl.empty()) {
    std::weak_ptr<bool> alive = alive_;
    Prompt().AskYesCancel("Your update-url ist empty! Do you want to set it to the default url and continue ?",
                          [this, alive](PromptAnswer answer) {
                            auto a = alive.lock();
                            if (!a || !*a || answer != PromptAnswer::Yes) return;
                            Settings().httpproxy_updateurl = kDefaultUpdateUrl;
                            PublishSettings();
                            do_autoupdatelist();
                          });
    return;
  }
  SetPanel2(std::string("Update: ") + "Connecting... ");
  UrlParts url = ParseURL(s.httpproxy_updateurl);
  if (url.port.empty()) url.port = "80";

  auto* worker = new THttpGetBin();
  worker->Addr = url.host;
  worker->Host = url.host;
  worker->Port = url.port;
  worker->Path = url.path;
  worker->Referer = kServiceReferer;
  if (RunTimeoutMs > 0) worker->RunTimeoutMs = RunTimeoutMs;
  ApplySocks(*worker);
  auto later = OnAppThread();
  worker->OnLog = [this, later](const std::string& line) { later([this, line] { EventLog(line); }); };
  worker->OnConnected = [this, later](THttpGetBin*) {
    later([this] { SetPanel2(std::string("Update: ") + "Connected"); });
  };
  worker->OnClosed = [this, later](THttpGetBin*) { later([this] { SetPanel2(std::string("Update: ") + "Closed"); }); };
  worker->OnDataChunk = [this, later](int n) {
    later([this, n] { SetPanel2(std::string("Update: ") + "Received " + std::to_string(n)); });
  };
  std::weak_ptr<bool> alive = alive_;
  worker->OnTerminate = [this, alive](TThread* sender) {
    if (auto a = alive.lock(); a && *a) finished(static_cast<THttpGetBin*>(sender));
  };
  ++running_downloads_;
  worker->Start();
}

void TOnlineServices::finished(THttpGetBin* worker) {
  --running_downloads_;
  SetPanel2(std::string("Update: ") + "Finished " + (worker->Success ? "successfully" : " Failed"));
  if (!worker->Success) FirstConnection = false;
  if (UserRequestedDownload) {
    Prompt().Message("Autoupdate from " + worker->Addr + " finished. " + "\r" +
                     (worker->Success ? "Proxy List successfully updated!" : "An error occured. No update was possible"));
    UserRequestedDownload = false;
  }
  if (!worker->BodyFound) return;
  // A list that could not be written out must not be followed by loading whatever the
  // temporary file held before: the current list would be replaced by an old one, or by
  // none.
  if (!savepointer(worker->Body.data(), static_cast<long long>(worker->Body.size()), kListTempFile)) return;
  if (!list_.LoadList(kListTempFile)) {
    EventLog(std::string("Could not read the downloaded list ") + kListTempFile);
    return;
  }
  if (Settings().httpproxy_autocheck && checker_ != nullptr) checker_->CheckAll();
}

// ---- node list (GSP)

void TOnlineServices::RequestNodeList() { StartGsp(new THttpGetBin()); }

void TOnlineServices::RequestNodeListFor(TNodeListDelivery deliver) {
  auto* worker = new TGsp2();
  // The worker carries the session's delivery back to the completion; it never touches it.
  auto* held = new TNodeListDelivery(std::move(deliver));
  worker->Requester = held;
  StartGsp(worker);
}

void TOnlineServices::StartGsp(THttpGetBin* worker) {
  SetPanel0(std::string("Super Murkel Device: ") + "Connecting... ");
  gsp_running_ = true;
  last_gsp_time_ = GetTickCount();

  std::string host, port;
  SplitHostPort(gsp_host_, host, port);
  worker->Addr = host;
  worker->Host = host;
  worker->Port = port;
  worker->Path = gsp_path_ + "?" + kGspQuery + kProgramVersion;
  worker->Referer = kServiceReferer;
  if (RunTimeoutMs > 0) worker->RunTimeoutMs = RunTimeoutMs;
  ApplySocks(*worker);
  auto later = OnAppThread();
  worker->OnConnected = [this, later](THttpGetBin*) {
    later([this] { SetPanel0(std::string("Super Murkel Device: ") + "Connected"); });
  };
  worker->OnClosed = [this, later](THttpGetBin*) {
    later([this] { SetPanel0(std::string("Super Murkel Device: ") + "Closed"); });
  };
  worker->OnDataChunk = [this, later](int n) {
    later([this, n] { SetPanel0(std::string("Super Murkel Device: ") + "Received " + std::to_string(n)); });
  };
  // redirect_gsp: later requests go straight to the new place.
  worker->OnRedirect = [this, later](THttpGetBin* w, const std::string&, bool& allow) {
    allow = true;
    std::string addr = w->Addr, wport = w->Port, path = w->Path;
    later([this, addr, wport, path] {
      gsp_host_ = JoinHostPort(addr, wport);
      gsp_path_ = path;
      EventLog("Redirected GSP to " + addr + path);
    });
  };
  std::weak_ptr<bool> alive = alive_;
  auto* gsp2 = dynamic_cast<TGsp2*>(worker);
  worker->OnTerminate = [this, alive, gsp2](TThread* sender) {
    auto* w = static_cast<THttpGetBin*>(sender);
    std::unique_ptr<TNodeListDelivery> deliver(gsp2 ? static_cast<TNodeListDelivery*>(gsp2->Requester) : nullptr);
    if (auto a = alive.lock(); !a || !*a) return;
    if (deliver)
      finished_gsp2(w, *deliver);
    else
      finished_gsp(w);
  };
  worker->Start();
}

bool TOnlineServices::TakeGspReply(THttpGetBin* worker) {
  if (!worker->Success) {
    SetPanel0(std::string("Super Murkel Device: ") + " failed");
    return false;
  }
  SetPanel0(std::string("Super Murkel Device: ") + " successful!");
  TGspReply reply = ParseGspReply(worker->Body);
  int count = reply.rows.Count();
  PublishedNodeList().Set(std::move(reply.rows));
  if (reply.version && *reply.version != kProgramVersion && !version_asked_) {
    version_asked_ = true;
    AskAboutNewVersion(".");
  }
  SetPanel0(std::string("Super Murkel Device: ") + " successful! #" + std::to_string(count));
  if (count > 3) last_gsp_time_ = GetTickCount();
  if (OnNodeListChanged) OnNodeListChanged();
  return true;
}

void TOnlineServices::finished_gsp(THttpGetBin* worker) {
  TakeGspReply(worker);
  gsp_running_ = false;
  NotifyChanged();
}

void TOnlineServices::finished_gsp2(THttpGetBin* worker, const TNodeListDelivery& deliver) {
  bool taken = TakeGspReply(worker);
  gsp_running_ = false;
  NotifyChanged();
  if (!deliver) return;
  if (!taken) {
    // The waiting session is told, so it can close instead of waiting for ever.
    deliver(std::nullopt);
    return;
  }
  std::string text;
  TLineList rows = NodeList();
  for (const std::string& row : rows.Lines()) text += row + "<br>";
  text += "\r\n";
  deliver(text);
}

void TOnlineServices::AskAboutNewVersion(const char* punctuation) {
  Prompt().AskYesNo(std::string("There is a new version of the ") + "Murkeler" + " available" + punctuation +
                        " Do you want to download it for free ?",
                    [](PromptAnswer answer) {
                      if (answer == PromptAnswer::Yes) Prompt().OpenUrl(kUpdatePageUrl);
                    });
}

// ---- node announcement (IPP)

void TOnlineServices::AnnounceNode() {
  const TSettings& s = Settings();
  if (s.state_ipp == 0) return;
  SetPanel2("IPP started!");
  ipp_running_ = true;
  last_ipp_time_ = GetTickCount();

  std::string host, port;
  SplitHostPort(ipp_host_, host, port);
  auto* worker = new THttpPost2();
  worker->Addr = host;
  worker->Host = host;
  worker->Port = port;
  worker->Path = ipp_path_;
  worker->Referer = kServiceReferer;
  worker->AddField("port", AnnouncedPort.empty() ? s.httpproxy_port : AnnouncedPort);
  worker->AddField("key", run_key_);
  worker->AddField("ver", kProgramVersion);
  worker->AddField("socks_type", std::to_string(s.socks_type));
  worker->AddField("B1", run_key_);
  worker->SuccessText = "success";
  if (RunTimeoutMs > 0) worker->RunTimeoutMs = RunTimeoutMs;
  ApplySocks(*worker);
  auto later = OnAppThread();
  // redirect_publishserver
  worker->OnRedirect = [this, later](THttpGetBin* w, const std::string&, bool& allow) {
    allow = true;
    std::string addr = w->Addr, wport = w->Port, path = w->Path;
    later([this, addr, wport, path] {
      ipp_host_ = JoinHostPort(addr, wport);
      ipp_path_ = path;
      EventLog("Redirected IPP to " + addr + path);
    });
  };
  std::weak_ptr<bool> alive = alive_;
  worker->OnTerminate = [this, alive](TThread* sender) {
    if (auto a = alive.lock(); a && *a) finished_publishserver(static_cast<THttpGetBin*>(sender));
  };
  worker->Start();
}

void TOnlineServices::finished_publishserver(THttpGetBin* worker) {
  auto* post = static_cast<THttpPost*>(worker);
  if (post->Succeeded()) {
    SetPanel2("IPP succesful!");
    last_ipp_time_ = GetTickCount();
    if (post->Data.find("available") != std::string::npos && !version_asked_) {
      version_asked_ = true;
      AskAboutNewVersion("!");
    }
  } else {
    SetPanel2("IPP failed!");
  }
  ipp_running_ = false;
  NotifyChanged();
}

}  // namespace mk
