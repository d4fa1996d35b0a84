#include "app/online_services.h"

#include <cctype>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/node_link.h"
#include "http/parse_url.h"
#include "net/app_thread.h"
#include "net/ip_address.h"
#include "proxylist/check_engine.h"
#include "proxylist/fetch_worker.h"
#include "proxylist/proxy_list.h"

namespace mk {
namespace {

constexpr const char* kGspQuery = "ver=";

const char* DefaultPort(bool https) {
  return https ? "443" : "80";
}

// A worker's place as a service address (after a redirect moved it).
std::string WorkerAddress(const THttpGetBin& w) {
  return ServiceAddressText({w.Https, w.Addr, w.Port});
}

// Where a redirect sent a worker. It is written on the worker's thread and read by the
// completion on the app thread, which runs after the worker's thread body has ended.
struct TRedirectNote {
  bool moved = false;
  std::string address, path;  // a service address, and the path there
  std::string host;           // for the event log
};

// The first failure a worker reported, written on its thread and read by the completion.
struct TFailureNote {
  std::mutex mutex;
  std::string why;
};

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// A socket error text as it reads inside a sentence ("Connection refused" -> "connection refused").
std::string InSentence(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

TServiceAddress ParseServiceAddress(const std::string& text) {
  TServiceAddress address;
  std::string rest = text;
  if (size_t scheme = rest.find("://"); scheme != std::string::npos) {
    address.https = LowerText(rest.substr(0, scheme)) == "https";
    rest.erase(0, scheme + 3);
  }
  // A trailing path ("https://host/") belongs to no host.
  rest = rest.substr(0, rest.find('/'));
  // "host", "host:port", "[v6]", "[v6]:port"; a text with an unclosed bracket is left whole:
  // its lookup fails and says so.
  if (!SplitHostAndPort(rest, address.host, address.port)) {
    address.host = rest;
    address.port.clear();
  }
  if (address.port.empty()) address.port = DefaultPort(address.https);
  return address;
}

std::string ServiceAddressText(const TServiceAddress& a) {
  const std::string host =
      a.port.empty() || a.port == DefaultPort(a.https) ? BracketedHost(a.host) : JoinHostAndPort(a.host, a.port);
  return a.https ? "https://" + host : host;
}

std::string ServiceUrl(const std::string& address, const std::string& path) {
  const TServiceAddress a = ParseServiceAddress(address);
  const std::string text = ServiceAddressText(a);
  return (a.https ? text : "http://" + text) + path;
}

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
      run_key_(run_key) {
  // The old default host names no directory either.
  if (IsUnsetServiceUrl(gsp_host_)) gsp_host_.clear();
  if (IsUnsetServiceUrl(ipp_host_)) ipp_host_.clear();
}

bool TOnlineServices::ListUrlSet() const {
  return !IsUnsetServiceUrl(Settings().httpproxy_updateurl);
}

void TOnlineServices::SayNoDirectory(void (TOnlineServices::*set_panel)(const std::string&),
                                     const std::string& prefix) {
  // The list download and the announcement share a panel: whichever said it first stays.
  const std::string& shown = set_panel == &TOnlineServices::SetPanel0 ? panel0_ : panel2_;
  const std::string_view off = kNoDirectoryText;
  if (shown.size() < off.size() || shown.compare(shown.size() - off.size(), off.size(), off) != 0)
    (this->*set_panel)(prefix + kNoDirectoryText);
  if (no_directory_said_) return;
  no_directory_said_ = true;
  EventLog(std::string("Online services off: ") + kNoDirectoryText);
}

TOnlineServices::~TOnlineServices() {
  *alive_ = false;
}

TLineList TOnlineServices::NodeList() const {
  return *PublishedNodeList().Get();
}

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
  ApplyFirewall(worker, Settings());
}

void TOnlineServices::StartWorker(THttpGetBin* worker, const char* what) {
  try {
    worker->Start();
    return;
  } catch (const std::exception& e) {
    EventLog(std::string("Could not start the ") + what + ": " + e.what());
  }
  // The worker never ran: its completion sees a run without data, as after a failed
  // connect, and the worker is freed here since it cannot free itself.
  if (worker->OnTerminate) worker->OnTerminate(worker);
  delete worker;
}

// ---- proxy-list download

void TOnlineServices::do_autoupdatelist() {
  TSettings& s = Settings();
  if (!ListUrlSet()) {
    if (!DirectorySet()) {
      // Nothing to download from: no question, no lookup, no failure.
      SayNoDirectory(&TOnlineServices::SetPanel2, "Update: ");
      if (UserRequestedDownload) {
        UserRequestedDownload = false;
        Prompt().Message(std::string("The proxy list cannot be downloaded: ") + kNoDirectoryText);
      }
      return;
    }
    // The directory's list is the default.
    const std::string directory_url = ServiceUrl(gsp_host_, "/plist.dat");
    std::weak_ptr<bool> alive = alive_;
    Prompt().AskYesCancel("No proxy-list URL is set (httpproxy_updateurl). Download the list from the directory, " +
                              directory_url + ", and keep that URL in the settings?",
                          [this, alive, directory_url](PromptAnswer answer) {
                            auto a = alive.lock();
                            if (!a || !*a || answer != PromptAnswer::Yes) return;
                            Settings().httpproxy_updateurl = directory_url;
                            PublishSettings();
                            do_autoupdatelist();
                          });
    return;
  }
  SetPanel2(std::string("Update: ") + "Connecting...");
  UrlParts url = ParseURL(s.httpproxy_updateurl);
  const bool https = LowerText(url.proto) == "https";
  if (url.port.empty()) url.port = DefaultPort(https);

  auto* worker = new THttpGetBin();
  worker->Addr = url.host;
  worker->Host = url.host;
  worker->Port = url.port;
  worker->Https = https;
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
  StartWorker(worker, "list download");
}

void TOnlineServices::finished(THttpGetBin* worker) {
  --running_downloads_;
  SetPanel2(std::string("Update: ") + "Finished " + (worker->Success ? "successfully" : "Failed"));
  if (!worker->Success) FirstConnection = false;
  if (UserRequestedDownload) {
    Prompt().Message(
        "Autoupdate from " + worker->Addr + " finished. " + "\r" +
        (worker->Success ? "Proxy List successfully updated!" : "An error occurred. No update was possible"));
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

void TOnlineServices::RequestNodeList() {
  // The running download brings the list too; a second one would only race it.
  if (gsp_running_) return;
  if (!DirectorySet()) {
    SayNoDirectory(&TOnlineServices::SetPanel0, "Node list: ");
    return;
  }
  StartGsp();
}

void TOnlineServices::RequestNodeListFor(TNodeListDelivery deliver) {
  if (!deliver) return;
  if (!DirectorySet()) {
    // No directory, no node list: the session is told at once instead of waiting.
    SayNoDirectory(&TOnlineServices::SetPanel0, "Node list: ");
    deliver(std::nullopt);
    return;
  }
  if (gsp_waiters_.size() >= kMaxNodeListWaiters) {
    // Strangers can ask as often as they like; what waits for one download is bounded.
    deliver(std::nullopt);
    return;
  }
  gsp_waiters_.push_back(std::move(deliver));
  if (!gsp_running_) StartGsp();
}

void TOnlineServices::StartGsp() {
  SetPanel0(std::string("Node list: ") + "Connecting...");
  gsp_running_ = true;
  last_gsp_time_ = GetTickCount();

  auto* worker = new THttpGetBin();
  const TServiceAddress where = ParseServiceAddress(gsp_host_);
  worker->Addr = where.host;
  worker->Host = where.host;
  worker->Port = where.port;
  worker->Https = where.https;
  worker->Path = gsp_path_ + "?" + kGspQuery + kProgramVersion;
  worker->Referer = kServiceReferer;
  if (RunTimeoutMs > 0) worker->RunTimeoutMs = RunTimeoutMs;
  ApplySocks(*worker);
  auto later = OnAppThread();
  worker->OnConnected = [this, later](THttpGetBin*) {
    later([this] { SetPanel0(std::string("Node list: ") + "Connected"); });
  };
  worker->OnClosed = [this, later](THttpGetBin*) {
    later([this] { SetPanel0(std::string("Node list: ") + "Closed"); });
  };
  worker->OnDataChunk = [this, later](int n) {
    later([this, n] { SetPanel0(std::string("Node list: ") + "Received " + std::to_string(n)); });
  };
  // redirect_gsp: later requests go straight to the new place, once it has answered with
  // a node list (a place that failed, or that the worker refused, is not kept).
  auto note = std::make_shared<TRedirectNote>();
  worker->OnRedirect = [note](THttpGetBin* w, const std::string&, bool& allow) {
    allow = true;
    *note = {true, WorkerAddress(*w), w->Path, w->Addr};
  };
  std::weak_ptr<bool> alive = alive_;
  worker->OnTerminate = [this, alive, note](TThread* sender) {
    if (auto a = alive.lock(); !a || !*a) return;
    auto* w = static_cast<THttpGetBin*>(sender);
    if (note->moved && w->Success) {
      gsp_host_ = note->address;
      gsp_path_ = note->path;
      EventLog("Redirected GSP to " + note->host + note->path);
    }
    finished_gsp(w);
  };
  StartWorker(worker, "node-list download");
}

bool TOnlineServices::TakeGspReply(THttpGetBin* worker) {
  if (!worker->Success) {
    SetPanel0(std::string("Node list: ") + "failed");
    return false;
  }
  SetPanel0(std::string("Node list: ") + "successful!");
  TGspReply reply = ParseGspReply(worker->Body);
  int count = reply.rows.Count();
  // With only private links allowed, a list of old-link nodes is as good as none: say so
  // where the count is shown, or the user sees nodes and wonders why none is used.
  const bool none_usable = count > 0 && SettingsSnapshot().Get()->tls_nodes_only && !AnyPrivateNode(reply.rows);
  PublishedNodeList().Set(std::move(reply.rows));
  if (reply.version && *reply.version != kProgramVersion && !version_asked_) {
    version_asked_ = true;
    AskAboutNewVersion(".");
  }
  SetPanel0(std::string("Node list: ") + "successful! #" + std::to_string(count) +
            (none_usable ? ", none with a private (TLS) link" : ""));
  if (count > 3) last_gsp_time_ = GetTickCount();
  if (OnNodeListChanged) OnNodeListChanged();
  return true;
}

void TOnlineServices::finished_gsp(THttpGetBin* worker) {
  const bool taken = TakeGspReply(worker);
  gsp_running_ = false;
  NotifyChanged();
  AnswerWaiters(taken);
}

void TOnlineServices::AnswerWaiters(bool taken) {
  if (gsp_waiters_.empty()) return;
  std::vector<TNodeListDelivery> waiters;
  waiters.swap(gsp_waiters_);
  std::optional<std::string> text;
  if (taken) {
    text.emplace();
    TLineList rows = NodeList();
    for (const std::string& row : rows.Lines()) *text += row + "<br>";
    *text += "\r\n";
  }
  // A failed download is told too, so the sessions close instead of waiting for ever.
  for (const TNodeListDelivery& deliver : waiters) deliver(text);
}

void TOnlineServices::AskAboutNewVersion(const char* punctuation) {
  // Only a directory that answered tells of a new version: its own page has it.
  const std::string page = ServiceUrl(gsp_host_.empty() ? ipp_host_ : gsp_host_, kUpdatePagePath);
  Prompt().AskYesNo(std::string("There is a new version of the ") + "Murkeler" + " available" + punctuation +
                        " Do you want to download it for free ?",
                    [page](PromptAnswer answer) {
                      if (answer == PromptAnswer::Yes) Prompt().OpenUrl(page);
                    });
}

// ---- node announcement (IPP)

void TOnlineServices::AnnounceNode() {
  const TSettings& s = Settings();
  if (s.state_ipp == 0) return;
  if (ipp_host_.empty()) {
    SayNoDirectory(&TOnlineServices::SetPanel2, "Announcement: ");
    return;
  }
  SetPanel2("Announcement: started");
  ipp_running_ = true;
  last_ipp_time_ = GetTickCount();

  const TServiceAddress where = ParseServiceAddress(ipp_host_);
  auto* worker = new THttpPost2();
  worker->Addr = where.host;
  worker->Host = where.host;
  worker->Port = where.port;
  worker->Https = where.https;
  worker->Path = ipp_path_;
  worker->Referer = kServiceReferer;
  worker->AddField("port", AnnouncedPort.empty() ? s.httpproxy_port : AnnouncedPort);
  worker->AddField("key", run_key_);
  worker->AddField("ver", kProgramVersion);
  worker->AddField("socks_type", std::to_string(s.socks_type));
  worker->AddField("B1", run_key_);
  if (!NodePin.empty()) worker->AddField("tls_pin", NodePin);
  worker->SuccessText = "success";
  if (RunTimeoutMs > 0) worker->RunTimeoutMs = RunTimeoutMs;
  ApplySocks(*worker);
  // redirect_publishserver: kept, like the node list's, once the new place has answered.
  auto note = std::make_shared<TRedirectNote>();
  worker->OnRedirect = [note](THttpGetBin* w, const std::string&, bool& allow) {
    allow = true;
    *note = {true, WorkerAddress(*w), w->Path, w->Addr};
  };
  auto failure = std::make_shared<TFailureNote>();
  worker->OnFetchError = [failure](THttpGetBin*, bool http_status, int, const std::string& message, uint16_t code) {
    std::lock_guard lock(failure->mutex);
    if (!failure->why.empty()) return;
    failure->why = http_status ? "the directory answered " + std::to_string(code) + " " + message : InSentence(message);
  };
  const std::string asked = ServiceAddressText(where) + ipp_path_;
  std::weak_ptr<bool> alive = alive_;
  worker->OnTerminate = [this, alive, note, failure, asked](TThread* sender) {
    if (auto a = alive.lock(); !a || !*a) return;
    auto* w = static_cast<THttpPost*>(sender);
    if (note->moved && w->GotData && w->Succeeded()) {
      ipp_host_ = note->address;
      ipp_path_ = note->path;
      EventLog("Redirected IPP to " + note->host + note->path);
    }
    if (!w->Succeeded()) {
      std::string why;
      {
        std::lock_guard lock(failure->mutex);
        why = failure->why;
      }
      if (w->TimedOut) {
        why = "no answer within the time limit";
      } else if (why.empty() && w->GotData) {
        why = "the directory's answer did not say \"success\"";
      } else if (why.empty()) {
        why = "no answer";
      }
      announce_failure_ = "the announcement of this agent to " + asked + " failed at " + LocalTimeText() + ": " + why;
    }
    finished_publishserver(w);
  };
  StartWorker(worker, "announcement");
}

void TOnlineServices::finished_publishserver(THttpGetBin* worker) {
  auto* post = static_cast<THttpPost*>(worker);
  if (post->Succeeded()) {
    SetPanel2("Announcement: successful");
    announce_failure_.clear();
    last_ipp_time_ = GetTickCount();
    if (post->Data.find("available") != std::string::npos && !version_asked_) {
      version_asked_ = true;
      AskAboutNewVersion("!");
    }
  } else {
    SetPanel2("Announcement: failed");
  }
  ipp_running_ = false;
  NotifyChanged();
}

}  // namespace mk
