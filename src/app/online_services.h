#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/line_list.h"
#include "common/observable.h"
#include "proxylist/firewall_settings.h"

namespace mk {

class TCheckEngine;
class TProxyList;
class THttpGetBin;
struct ServiceEndpoints;

// The Referer the services send (a fixed text; it is never looked up).
inline constexpr const char* kServiceReferer = "http://directory.murkeler.invalid/";
// The directory's page with the newest version, under its host.
inline constexpr const char* kUpdatePagePath = "/download.html";

// Hands a session the node-list rows it waits for ("GET list" on an empty list): called
// on the app thread with the text to send, or nullopt when the download failed. The
// session posts it to its own loop and drops it there when it has ended meanwhile.
using TNodeListDelivery = std::function<void(const std::optional<std::string>& rows)>;

// What a node-list reply holds: the newest version (when it names one) and the rows.
struct TGspReply {
  std::optional<std::string> version;
  TLineList rows;
};
TGspReply ParseGspReply(const std::string& body);

// Where a service lives, as /NEWHOST and the stored URLs name it: "host" or "host:port",
// either of them after "http://" or "https://". Without a scheme it is plain HTTP, as it
// always was; https speaks TLS, checked against the system's trusted authorities. The
// port is the scheme's own (80, 443) unless one is named.
struct TServiceAddress {
  bool https = false;
  std::string host;
  std::string port;
};
TServiceAddress ParseServiceAddress(const std::string& text);
// The stored form back: the scheme only for https, the port only when not the scheme's own.
std::string ServiceAddressText(const TServiceAddress& address);
// The URL of `path` (starting with "/") at a service address.
std::string ServiceUrl(const std::string& address, const std::string& path);

// The three exchanges with the directory: the proxy-list download, the node-list request
// (GSP) and the node announcement (IPP). Each runs as a fetch worker; everything else
// happens on the app thread, which never waits for them. A view (status bar, event log)
// observes the panel texts below.
class TOnlineServices : public TObservable {
 public:
  // `checker` may be null (no check after a download). The hosts and paths are taken
  // from `endpoints` now (redirects then change them for the rest of the run); `run_key`
  // must outlive the services.
  TOnlineServices(TProxyList& list, TCheckEngine* checker, const ServiceEndpoints& endpoints,
                  const std::string& run_key);
  ~TOnlineServices();
  TOnlineServices(const TOnlineServices&) = delete;
  TOnlineServices& operator=(const TOnlineServices&) = delete;

  // Sessions waiting for the node list at most; more are told at once that there is none.
  static constexpr size_t kMaxNodeListWaiters = 256;

  // ---- commands (app thread)
  void do_autoupdatelist();
  // Starts a node-list download unless one is running.
  void RequestNodeList();
  // `deliver` gets the rows of the running node-list download (one is started when none
  // runs), shared by every session that waits for it.
  void RequestNodeListFor(TNodeListDelivery deliver);
  void AnnounceNode();

  // ---- state
  // Whether a directory is named (for the node list and the announcement), and whether
  // the list download has a URL. Without them those services start nothing, look up no
  // name, and say so once (kNoDirectoryText) in the event log and their panel.
  bool DirectorySet() const { return !gsp_host_.empty(); }
  bool ListUrlSet() const;
  // The last announcement that failed: what was asked of whom, when, and why; empty when
  // none failed in this run, or one succeeded since.
  const std::string& AnnounceFailure() const { return announce_failure_; }
  const std::string& Panel0() const { return panel0_; }  // "Node list: ..."
  const std::string& Panel2() const { return panel2_; }  // "Update: ...", "IPP ..."
  bool GspRunning() const { return gsp_running_; }
  bool IppRunning() const { return ipp_running_; }
  int64_t LastGspTime() const { return last_gsp_time_; }
  int64_t LastIppTime() const { return last_ipp_time_; }
  bool VersionAsked() const { return version_asked_; }
  // Where the next node-list request and announcement go (a service address, path).
  const std::string& GspHost() const { return gsp_host_; }
  const std::string& GspPath() const { return gsp_path_; }
  const std::string& IppHost() const { return ipp_host_; }
  const std::string& IppPath() const { return ipp_path_; }
  int RunningDownloads() const { return running_downloads_; }
  size_t NodeListWaiters() const { return gsp_waiters_.size(); }
  // The list download was asked for from the menu: its end is shown as a message.
  bool UserRequestedDownload = false;
  // Shared with the main window's triggers: cleared when a list download fails, so the
  // next browser connection tries again.
  bool FirstConnection = false;
  // The current node list (the published one, as sessions see it).
  TLineList NodeList() const;

  // A node-list download replaced the node list (app thread).
  std::function<void()> OnNodeListChanged;
  // Lines of the event log (app thread).
  std::function<void(const std::string& line)> OnEventLog;
  // The proxy port announced to the directory; empty: the stored `httpproxy_port` (a
  // port chosen for one run is announced instead).
  std::string AnnouncedPort;
  // The pin of this node's key, sent with the announcement as "tls_pin" (empty: the node
  // speaks only the scrambled link, and the field is left out as older nodes do).
  std::string NodePin;
  // Limits handed to each worker (tests lower them); 0 keeps the worker's own.
  int RunTimeoutMs = 0;

  // Where the downloaded list is put before it replaces the current one.
  static constexpr const char* kListTempFile = "plist.tmp";

 private:
  void SetPanel0(const std::string& text);
  void SetPanel2(const std::string& text);
  void EventLog(const std::string& line);
  // Runs fn on the app thread later, unless the services are gone by then.
  std::function<void(std::function<void()>)> OnAppThread() const;
  void ApplySocks(THttpGetBin& worker) const;
  // Starts the worker; a thread that cannot start ends the exchange as failed at once
  // (its completion runs here), so no running flag stays set for the rest of the run.
  void StartWorker(THttpGetBin* worker, const char* what);
  void StartGsp();
  void finished(THttpGetBin* worker);
  void finished_gsp(THttpGetBin* worker);
  // Hands every waiting session the node list, or nullopt when the download failed.
  void AnswerWaiters(bool taken);
  // True when the reply was taken.
  bool TakeGspReply(THttpGetBin* worker);
  void finished_publishserver(THttpGetBin* worker);
  void AskAboutNewVersion(const char* punctuation);
  // A service asked for without a directory: the panel says so, the event log once.
  void SayNoDirectory(void (TOnlineServices::*set_panel)(const std::string&), const std::string& prefix);

  TProxyList& list_;
  TCheckEngine* checker_;
  std::string gsp_host_, gsp_path_;
  std::string ipp_host_, ipp_path_;
  const std::string& run_key_;
  std::string panel0_;
  std::string panel2_;
  bool gsp_running_ = false;
  bool ipp_running_ = false;
  int64_t last_gsp_time_ = 0;
  int64_t last_ipp_time_ = 0;
  bool version_asked_ = false;
  int running_downloads_ = 0;
  bool no_directory_said_ = false;
  std::string announce_failure_;
  std::vector<TNodeListDelivery> gsp_waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mk
