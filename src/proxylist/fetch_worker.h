#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/line_list.h"
#include "net/thread.h"
#include "net/twsocket.h"

namespace mk {

class THttpGetBin;

// Phases of OnFetchError: what went wrong, in the order a run meets them.
enum TFetchPhase {
  fpLookup = 0,       // name lookup failed (run ends)
  fpConnect = 1,      // connect failed (the close then ends the run)
  fpReceive = 2,      // receive reported an error
  fpSocketError = 3,  // socket error event (run ends)
  fpException = 4,    // background exception in the socket's event handling
  fpSend = 5,         // send reported an error
  fpClosed = 6,       // connection closed with an error (run ends)
  fpHttpStatus = 7,   // response status 400..599 (the run goes on to its verdict)
};

using TFetchLogEvent = std::function<void(const std::string& line)>;
using TFetchWorkerEvent = std::function<void(THttpGetBin* worker)>;
using TFetchChunkEvent = std::function<void(int bytes)>;
using TFetchErrorEvent =
    std::function<void(THttpGetBin* worker, bool http_status, int phase, const std::string& message, uint16_t code)>;
using TFetchRedirectEvent = std::function<void(THttpGetBin* worker, const std::string& location, bool& allow)>;

// One HTTP exchange on a thread of its own: lookup, connect (directly, through an HTTP
// proxy, or through a SOCKS firewall), TLS for an https service, one request, every byte until the peer closes,
// redirects (never from a public service into a loopback, private or link-local address),
// and a verdict in the fields. Created suspended; the owner fills the fields,
// sets OnTerminate (the completion callback, run on the app thread) and calls Start; the
// worker frees itself after the completion callback. Failures never reach the owner as
// exceptions: they show in the fields and through OnFetchError.
class THttpGetBin : public TThread {
 public:
  // A run that takes longer than this to connect, or in all, ends as a timeout (10060):
  // a peer that accepts and never answers must not hold the worker for ever.
  static constexpr int kConnectTimeoutMs = 15 * 1000;
  static constexpr int kRunTimeoutMs = 60 * 1000;
  // Redirects followed at most; one more ends the run without a verdict.
  static constexpr int kMaxRedirects = 5;
  // Bytes of one response held at most; more end the run as failed.
  static constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;

  THttpGetBin();
  ~THttpGetBin() override;

  // ---- request
  std::string Addr = "0.0.0.0";
  std::string Port = "80";
  std::string Host;
  std::string Path = "/example.jpg";
  // The exchange runs inside TLS, the server's certificate checked against the system's
  // trusted authorities and Host; a server that fails the check fails the run (never a
  // plain retry). Only for a direct run (Addr is Host): through an HTTP proxy the URL in
  // Path says https to the proxy.
  bool Https = false;
  std::string Referer;
  std::string FullUrl;
  bool SocksAuth = false;
  std::string SocksServer;
  std::string SocksLevel = "5";
  std::string SocksPort;
  std::string SocksUsercode;
  std::string SocksPassword;
  std::string ProxyUser;
  std::string ProxyPass;
  // Time limits of this run (the constants above unless the owner says otherwise).
  int ConnectTimeoutMs = kConnectTimeoutMs;
  int RunTimeoutMs = kRunTimeoutMs;
  // Response bound of this run (the constant above unless the owner says otherwise).
  size_t MaxResponseBytes = kMaxResponseBytes;

  // ---- events (all on the worker's thread, except OnTerminate)
  std::string LogPrefix;
  TFetchLogEvent OnLog;
  TFetchWorkerEvent OnConnected;
  TFetchWorkerEvent OnClosed;
  TFetchChunkEvent OnDataChunk;
  TFetchErrorEvent OnFetchError;
  TFetchRedirectEvent OnRedirect;

  // ---- owner's slots, never used by the worker
  int64_t StartTime = 0;  // a tick the owner fills and reads
  uint64_t Tag = 0;       // e.g. the id of the list row this run checks

  // ---- results, read in the completion callback
  int StatusCode = 0;
  bool GotData = false;
  std::string Data;  // DataLen is Data.size()
  int DataLen() const { return static_cast<int>(Data.size()); }
  bool BodyFound = false;
  std::string Body;
  int BodyLen() const { return static_cast<int>(Body.size()); }
  bool Success = false;
  // The run ended on one of its time limits.
  bool TimedOut = false;
  // A connection of the run was established (to the server, or to the proxy in between).
  bool Connected = false;
  // The first failure of the run other than an HTTP status (0: none) and its phase
  // (TFetchPhase; -1: none): what an owner names when the run brought nothing.
  int ErrorCode = 0;
  int ErrorPhase = -1;

  // Ends the worker's event loop (from its own thread).
  void QuitLoop();
  // Applies a "Location:" value to Addr/Port/Host/Path/FullUrl/Referer.
  void ResolveRedirect(const std::string& location);

 protected:
  void Execute() override;
  // Sends the request once connected; each class has its own form.
  virtual void SendRequest();
  // The connect attempt has ended (error 0: connected). The GET and the first POST form
  // narrate it and tell OnConnected; the field form only reports a failure.
  virtual void ConnectDone(uint16_t error);
  std::unique_ptr<TWSocket> Socket;  // created on the worker's thread
  void Log(const std::string& text) {
    if (OnLog) OnLog(LogPrefix + text);
  }
  void FetchError(bool http_status, int phase, const std::string& message, uint16_t code) {
    if (!http_status && ErrorPhase < 0) {
      ErrorPhase = phase;
      ErrorCode = code;
    }
    if (OnFetchError) OnFetchError(this, http_status, phase, message, code);
  }
  // A connect failure in words; a failed TLS handshake says why (the certificate, say).
  std::string ConnectErrorText(uint16_t error) const;
  // The lines of the request head both HTTP/1.0 forms share, up to "Pragma:".
  std::string CommonHeadLines(const std::string& method) const;

 private:
  // Outcome of one connection of the run, as the loop decides what comes next.
  enum class After { Verdict, NoVerdict, FollowRedirect };

  void AttachHandlers();
  void ConfigureSocket();
  // SOCKS 4A and 5 take the destination's name; the worker then looks nothing up itself.
  bool NamesGoToSocks() const;
  // Connects to the socket's address as it stands (an address, or a name for SOCKS).
  void ConnectNow();
  // A redirect may lead to this machine or a private network only when the service
  // itself is there; otherwise a service (or whoever answers for it) could make the
  // worker reach into the user's network.
  void RefuseRedirect(const std::string& target);
  After Exchange();
  After Judge();
  void Verdict();

  void LookupDone(uint16_t error);
  void SessionConnected(uint16_t error);
  void DataAvailable(uint16_t error);
  void SocketErrorEvent();
  void BgException(const std::exception& e);
  void SessionClosed(uint16_t error);
  // Reports a failure of the socket error kind (phase 3) and ends the loop.
  void ReportSocketError(int code, const std::string& text);
  void TimeLimitReached(const char* which, int limit_ms);
  // Closes the socket without its events reaching the worker's handlers.
  void SilentAbort();

  int redirects_ = 0;
  bool service_non_public_ = false;  // the first host is loopback, private or link-local
  bool quit_posted_ = false;         // one quit request per turn of the loop
  bool muted_ = false;               // socket events are not the worker's business
  bool oversize_ = false;            // the response outgrew MaxResponseBytes
  uint64_t connect_timer_ = 0;
  uint64_t run_timer_ = 0;
};

// POST with a prepared body ("HTTP/1.0").
class THttpPost : public THttpGetBin {
 public:
  int PostLen = 0;
  std::string PostData;
  std::string SuccessText;
  // SuccessText is empty, or the response holds it.
  bool Succeeded() const;

 protected:
  void SendRequest() override;
};

// POST with a body built from name/value fields ("HTTP/1.1").
class THttpPost2 : public THttpPost {
 public:
  TLineList FieldNames;
  TLineList FieldValues;
  void AddField(const std::string& name, const std::string& value);

 protected:
  void SendRequest() override;
  void ConnectDone(uint16_t error) override;
};

// GET that carries an object of its owner back to the completion callback.
class TGsp2 : public THttpGetBin {
 public:
  void* Requester = nullptr;  // never touched by the worker
};

}  // namespace mk
