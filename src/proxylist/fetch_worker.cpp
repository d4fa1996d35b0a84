/*
 * Runs one HTTP fetch on the worker's own thread. Execute arms a run timer and calls Exchange once
 * per connection. Exchange configures the socket, arms a connect timer, starts a lookup (or
 * connects at once when a SOCKS 5/4A server takes the name), then pumps the socket's message loop
 * until QuitLoop posts a quit. Socket events reach the worker through the handlers AttachHandlers
 * installs, all gated by muted_, so SilentAbort can close the socket without re-entering them.
 * After each connection Judge reads the status and either follows a redirect through
 * ResolveRedirect, with its guards, or lets Verdict extract the body. FetchError keeps only the
 * first non-status failure; the POST classes replace only the request form and, for the field
 * form, the connect handling.
 */
#include "proxylist/fetch_worker.h"

#include <arpa/inet.h>

#include <exception>
#include <vector>

#include "common/text_fields.h"
#include "http/base64.h"
#include "http/http_head.h"
#include "http/parse_url.h"
#include "http/status_names.h"
#include "net/reactor.h"
#include "net/resolve.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"

namespace mk {

namespace {

// Bytes asked of each Receive call, both for kept data and for bytes drained while muted.
constexpr int kReceiveBlock = 1024;
constexpr char kCrLf[] = "\r\n";
constexpr char kAcceptList[] =
    "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/pdf, */*";
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)";

std::string ErrorText(int code) {
  return WSocketErrorDesc(code);
}

// ---- redirect targets

bool IsAbsoluteUrl(const std::string& text) {
  // Empty and rooted text are never absolute. Otherwise a scheme and a host must both parse and
  // "://" must appear literally, so text the parser reads loosely is not taken for a full URL.
  if (text.empty() || text.front() == '/') return false;
  UrlParts parts = ParseURL(text);
  return !parts.proto.empty() && !parts.host.empty() && text.find("://") != std::string::npos;
}

// "http://host[:port]" of an absolute URL.
std::string OriginOf(const std::string& url) {
  const size_t authority = url.find("://") + 3;
  const size_t slash = url.find_first_of("/?#", authority);
  return url.substr(0, slash);
}

// The path of an absolute URL ("/" when it has none), query included.
std::string PathOf(const std::string& url) {
  const std::string origin = OriginOf(url);
  std::string rest = url.substr(origin.size());
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  return rest;
}

// Removes "." and ".." segments from the path part, leaving any query as it is.
std::string RemoveDotSegments(const std::string& target) {
  const size_t query = target.find_first_of("?#");
  const std::string path = target.substr(0, query);
  const std::string tail = query == std::string::npos ? std::string() : target.substr(query);
  std::vector<std::string> out;
  // Example: "/a/b/../c/." keeps a and b, pops b for "..", keeps c, and the final "." sets
  // ends_in_dir, giving "/a/c/".
  size_t pos = 1;  // path starts with "/"
  bool ends_in_dir = false;
  // The "<=" lets an empty segment after a trailing slash be processed, so "/a/" keeps its
  // trailing "/".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string segment = path.substr(pos, next - pos);
    const bool last = next == path.size();
    if (segment == ".") {
      ends_in_dir = last;
    } else if (segment == "..") {
      // A ".." above the root is dropped, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      ends_in_dir = last;
    } else {
      out.push_back(segment);
      ends_in_dir = false;
    }
    pos = next + 1;
  }
  std::string result;
  for (const std::string& s : out) result += "/" + s;
  // A path that collapses to nothing, such as "/..", still yields "/".
  if (ends_in_dir || result.empty()) result += "/";
  return result + tail;
}

// A location that is neither absolute nor rooted ("next.html", "../a", "?q=1"), resolved
// against the path just fetched.
std::string MergeRelative(const std::string& base_path, const std::string& location) {
  // Precondition: location is not empty, because front() is read; ResolveRedirect returns early on
  // an empty location.
  const std::string base_no_query = base_path.substr(0, base_path.find_first_of("?#"));
  // A query or fragment alone replaces the base's query: base "/d/p?x" with "?q=1" gives
  // "/d/p?q=1".
  if (location.front() == '?' || location.front() == '#') return base_no_query + location;
  // Everything after the base's last "/" is dropped. Example: base "/d/p" with "../a" gives
  // "/d/../a", cleaned to "/a".
  const std::string dir = base_no_query.substr(0, base_no_query.rfind('/') + 1);
  return RemoveDotSegments(dir + location);
}

// A host text that is such an address in any spelling the resolver takes ("127.1",
// "0x7f.0.0.1", "2130706433"), or a name that always means this machine. Other names are
// judged by their lookup, where there is one.
bool IsNonPublicHostText(const std::string& host) {
  // Only IPv4 spellings that inet_aton accepts are judged here. A name other than the localhost
  // forms, or an IPv6 literal, gives false.
  const std::string h = LowerText(TrimText(host));
  if (h == "localhost" || h.ends_with(".localhost") || h == "localhost.") return true;
  in_addr addr{};
  return !h.empty() && inet_aton(h.c_str(), &addr) != 0 && IsNonPublicAddress(addr);
}

bool IsDefaultPort(const std::string& scheme, const std::string& port) {
  // Ports are compared as text, and an empty port counts as the default, so no ":port" is written
  // for it.
  return port.empty() || (LowerText(scheme) == "http" && port == "80") ||
         (LowerText(scheme) == "https" && port == "443");
}

}  // namespace

// ---------------------------------------------------------------- life

THttpGetBin::THttpGetBin() {
  // The thread object frees itself once it ends, so the owner must not touch it after the
  // completion callback.
  FreeOnTerminate = true;
}

THttpGetBin::~THttpGetBin() {
  Log("THttpGetBin. Destroy Thread");
  Socket.reset();
}

void THttpGetBin::QuitLoop() {
  Log("THttpGetBin. Release -> ending the worker");
  // A second request in the same turn would end the next connection's loop at its start.
  if (quit_posted_) return;
  quit_posted_ = true;
  // Without a reactor on this thread there is no loop to end, and nothing is posted.
  if (Reactor* reactor = ThreadReactor()) reactor->PostQuit();
}

// ---------------------------------------------------------------- thread body

void THttpGetBin::Execute() {
  Reactor& reactor = Reactor::ForThisThread();
  Socket = std::make_unique<TWSocket>();
  AttachHandlers();
  // Through a proxy (Addr differs from Host), the service is judged by Host, not by the proxy.
  // This verdict decides whether later redirects may lead to non-public hosts.
  service_non_public_ = IsNonPublicHostText(Addr != Host ? Host : Addr);
  // Armed once for the whole run, so redirects share one time budget.
  run_timer_ = reactor.RunAfter(RunTimeoutMs, [this] {
    run_timer_ = 0;
    TimeLimitReached("run", RunTimeoutMs);
  });

  After after = After::NoVerdict;
  try {
    for (;;) {
      after = Exchange();
      if (after != After::FollowRedirect) break;
      // Each followed redirect starts with empty data, so the next response is judged on its own
      // bytes.
      GotData = false;
      Data.clear();
    }
  } catch (const std::exception& e) {
    // An owner's callback that throws (OnRedirect, say) ends the run like any failure;
    // the owner still gets its completion callback with the fields as they are.
    after = After::NoVerdict;
    Log(std::string("THttpGetBin. Exception : ") + e.what());
    SilentAbort();
  }
  // Both timers are cancelled however the run ended, so neither can fire after Execute returns.
  for (uint64_t* timer : {&connect_timer_, &run_timer_}) {
    if (*timer != 0) reactor.CancelTimer(*timer);
    *timer = 0;
  }
  if (after == After::Verdict) Verdict();
  // Success mirrors BodyFound: only a verdict that found a 200 body counts, and NoVerdict leaves
  // it false.
  Success = BodyFound;
}

THttpGetBin::After THttpGetBin::Exchange() {
  Reactor& reactor = Reactor::ForThisThread();
  // Each Exchange runs its own message loop and needs a quit of its own.
  quit_posted_ = false;
  ConfigureSocket();
  // A fresh connect timer for each connection; SessionConnected cancels it once the connect
  // attempt ends.
  connect_timer_ = reactor.RunAfter(ConnectTimeoutMs, [this] {
    connect_timer_ = 0;
    TimeLimitReached("connect", ConnectTimeoutMs);
  });
  try {
    if (NamesGoToSocks()) {
      // The SOCKS server looks the name up: no lookup of it leaves this machine.
      Log("THttpGetBin. Name left to the SOCKS server : " + Socket->Addr());
      ConnectNow();
    } else {
      Socket->DnsLookup(Socket->Addr());
    }
  } catch (const std::exception& e) {
    // Only without an error handler would the socket throw; kept as the error path anyway.
    ReportSocketError(Socket->LastError(), e.what());
  }
  // Returns once QuitLoop has posted a quit: after a close, a socket error, a failed lookup, a
  // time limit or an oversized response.
  Socket->MessageLoop();
  if (connect_timer_ != 0) reactor.CancelTimer(connect_timer_);
  connect_timer_ = 0;
  // Closes what is left of this connection with handlers muted, so nothing is reported twice and
  // the next Exchange starts from a closed socket.
  SilentAbort();

  // An oversized response is never judged, even with a complete head.
  if (oversize_) return After::NoVerdict;
  if (!GotData || Data.empty()) return After::NoVerdict;
  return Judge();
}

THttpGetBin::After THttpGetBin::Judge() {
  StatusCode = HeadStatusCode(Data);
  Log("Server Response Code : " + std::to_string(StatusCode));
  // A 400..599 status is reported with http_status true, so it does not fill ErrorCode/ErrorPhase,
  // and the run still reaches its verdict.
  if (IsError(StatusCode)) FetchError(true, fpHttpStatus, std::string(StatusName(StatusCode)), StatusCode);
  if (!IsRedirect(StatusCode)) return After::Verdict;
  // The time is up: what came is judged, no further address is fetched.
  if (TimedOut) return After::Verdict;

  // From the head only: a line of the body that looks like the field is the document's.
  const std::string location = HeadFieldValue("Location:", HeadPart(Data).value_or(std::string()));
  if (location.empty()) {
    Log("THttpGetBin. Redirect without a location, run ends");
    return After::NoVerdict;
  }
  // With kMaxRedirects 5, five redirects are followed and the sixth redirect response ends the
  // run.
  if (redirects_ >= kMaxRedirects) {
    Log("THttpGetBin. Too many redirects (" + std::to_string(redirects_) + "), not following " + location);
    return After::NoVerdict;
  }
  // ResolveRedirect changes Https only for a direct run, so this comparison can only trip there.
  // The fields are already rewritten when the redirect is refused.
  const bool was_https = Https;
  ResolveRedirect(location);
  if (was_https && !Https) {
    // What came over a checked link does not send the next request into the open.
    const std::string message = "Redirect from https to " + location + " refused: not https";
    Log("THttpGetBin. " + message);
    FetchError(false, fpConnect, message, WSAEACCES);
    return After::NoVerdict;
  }
  // Host is now the redirect's host. Only literal addresses and localhost names are caught here; a
  // name is judged after its lookup, in LookupDone.
  if (!service_non_public_ && IsNonPublicHostText(Host)) {
    RefuseRedirect(Host);
    return After::NoVerdict;
  }
  bool allow = true;
  if (OnRedirect) OnRedirect(this, location, allow);
  // A veto ends the run with a verdict on the redirect response as it came.
  if (!allow) return After::Verdict;
  ++redirects_;
  return After::FollowRedirect;
}

void THttpGetBin::Verdict() {
  // The status text is searched anywhere in Data. The body is every byte after the first CRLF
  // CRLF, so an empty body still sets BodyFound.
  if (Data.find(std::string("200 OK") + kCrLf) == std::string::npos) return;
  const size_t blank = Data.find("\r\n\r\n");
  if (blank == std::string::npos) return;
  Body = Data.substr(blank + 4);
  BodyFound = true;
}

void THttpGetBin::AttachHandlers() {
  // Every handler checks muted_, so events raised during SilentAbort never reach the worker's own
  // handling.
  Socket->OnDnsLookupDone = [this](TCustomWSocket*, uint16_t e) {
    if (!muted_) LookupDone(e);
  };
  Socket->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) {
    if (!muted_) SessionConnected(e);
  };
  Socket->OnDataAvailable = [this](TCustomWSocket* s, uint16_t e) {
    if (muted_) {
      // Nothing more is wanted from this connection; the bytes are dropped.
      char junk[kReceiveBlock];
      // Pending bytes are still read while muted, and thrown away.
      s->Receive(junk, sizeof junk);
      return;
    }
    DataAvailable(e);
  };
  Socket->OnDataSent = [this](TCustomWSocket*, uint16_t e) {
    if (muted_) return;
    Log("THttpGetBin. Data Sent : " + ErrorText(e));
    if (e != 0) FetchError(false, fpSend, ErrorText(e), e);
  };
  Socket->OnSendData = [this](TCustomWSocket*, int n) {
    if (!muted_) Log("THttpGetBin. Data Send : " + std::to_string(n) + " Bytes");
  };
  Socket->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) {
    if (!muted_) SessionClosed(e);
  };
  Socket->OnError = [this](TCustomWSocket*) {
    if (!muted_) SocketErrorEvent();
  };
  Socket->OnBgException = [this](TCustomWSocket*, const std::exception& e, bool&) {
    if (!muted_) BgException(e);
  };
}

void THttpGetBin::ConfigureSocket() {
  Socket->SetAddr(Addr);
  Socket->SetPort(Port);
  // "6" is the IP protocol number of TCP.
  Socket->SetProto("6");
  Socket->SocksAuthentication = SocksAuth ? socksAuthenticateUsercode : socksNoAuthentication;
  Socket->SetSocksServer(SocksServer);
  Socket->SetSocksLevel(SocksLevel);
  Socket->SetSocksPort(SocksPort);
  Socket->SocksUsercode = SocksUsercode;
  Socket->SocksPassword = SocksPassword;
  // TLS only for a direct run. The trimmed, lower-cased host name goes with the context for the
  // certificate check.
  if (Https && Addr == Host) Socket->SetTlsWebClient(TTlsContext::WebClient(), LowerText(TrimText(Host)));
}

bool THttpGetBin::NamesGoToSocks() const {
  if (TrimText(SocksServer).empty()) return false;
  const std::string level = UpperText(TrimText(SocksLevel));
  // The level is trimmed and upper-cased, so "4a" counts. SOCKS 4 takes only an address, so the
  // worker looks the name up itself first.
  return level == "5" || level == "4A";
}

void THttpGetBin::RefuseRedirect(const std::string& target) {
  const std::string message = "Redirect to " + target + " refused: not a public address";
  Log("THttpGetBin. " + message);
  FetchError(false, fpConnect, message, WSAEACCES);
}

void THttpGetBin::SilentAbort() {
  // A socket already closed with no handle needs nothing.
  if (Socket->State() == wsClosed && Socket->HSocket() < 0) return;
  muted_ = true;
  try {
    Socket->Abort();
  } catch (...) {
    // The handle is released either way.
  }
  // Unmuted again so the next connection's events are handled.
  muted_ = false;
}

// ---------------------------------------------------------------- socket events

void THttpGetBin::LookupDone(uint16_t error) {
  Log("THttpGetBin. DnsLookupDone : " + ErrorText(error));
  if (error != 0) {
    FetchError(false, fpLookup, ErrorText(error), error);
    QuitLoop();
    return;
  }
  // Only a direct run is judged here; through a proxy the lookup is of the proxy, not of the
  // service.
  const bool direct = Addr == Host;
  if (direct) {
    in_addr found{};
    const bool judged = inet_aton(Socket->DnsResult().c_str(), &found) != 0;
    // On the first connection, a non-public result marks the service itself as non-public, so
    // later redirects may stay there. After a redirect, unless the service is non-public, a result
    // that is not IPv4 text, or is non-public, is refused.
    if (redirects_ == 0) {
      if (judged && IsNonPublicAddress(found)) service_non_public_ = true;
    } else if (!service_non_public_ && (!judged || IsNonPublicAddress(found))) {
      // The address just judged is the one connected to, or none is.
      RefuseRedirect(Addr + " (" + Socket->DnsResult() + ")");
      QuitLoop();
      return;
    }
  }
  // Connects to the address just judged, not to the name again.
  Socket->SetAddr(Socket->DnsResult());
  ConnectNow();
}

void THttpGetBin::ConnectNow() {
  try {
    Socket->Connect();
  } catch (const ESocketException& e) {
    // A port text the socket cannot use, or a SOCKS server that cannot be found: an
    // ordinary failure of this run.
    ReportSocketError(e.ErrorCode() != 0 ? e.ErrorCode() : WSAEINVAL, e.what());
  }
}

void THttpGetBin::SessionConnected(uint16_t error) {
  // The connect limit has done its job; the run limit keeps running.
  if (connect_timer_ != 0) {
    ThreadReactor()->CancelTimer(connect_timer_);
    connect_timer_ = 0;
  }
  // Also true when the peer reached is an HTTP proxy or SOCKS server.
  if (error == 0) Connected = true;
  ConnectDone(error);
}

std::string THttpGetBin::ConnectErrorText(uint16_t error) const {
  const std::string& why = Socket->TlsFailure();
  // Only these two TLS codes get the socket's reason appended, and only when it has one.
  if ((error == tlsHandshakeFailed || error == tlsPinMismatch) && !why.empty()) return ErrorText(error) + ": " + why;
  return ErrorText(error);
}

void THttpGetBin::ConnectDone(uint16_t error) {
  Log("THttpGetBin. Connected : " + ConnectErrorText(error));
  // Called whether or not the connect succeeded.
  if (OnConnected) OnConnected(this);
  if (error != 0) {
    // No quit here: the close that follows a failed connect ends the loop.
    FetchError(false, fpConnect, ConnectErrorText(error), error);
    return;
  }
  SendRequest();
}

void THttpGetBin::DataAvailable(uint16_t error) {
  if (error != 0) {
    FetchError(false, fpReceive, ErrorText(error), error);
    return;
  }
  char buffer[kReceiveBlock];
  const int n = Socket->Receive(buffer, sizeof buffer);
  // Nothing read: nothing appended, and GotData unchanged.
  if (n <= 0) return;
  Log("THttpGetBin. Data received (" + std::to_string(n) + " Bytes) Delay now: 0  Error:" + std::to_string(error));
  // The bound is tested before appending, so Data never exceeds MaxResponseBytes. Example: with 8
  // MiB held less 100 bytes, a 1024-byte block ends the run.
  if (Data.size() + static_cast<size_t>(n) > MaxResponseBytes) {
    oversize_ = true;
    const std::string message = "Response larger than " + std::to_string(MaxResponseBytes) + " bytes";
    Log("THttpGetBin. " + message + ", run ends");
    FetchError(false, fpReceive, message, 0);
    Socket->Abort();  // its close ends the loop
    QuitLoop();
    return;
  }
  // Told only of bytes that are kept.
  if (OnDataChunk) OnDataChunk(n);
  Data.append(buffer, static_cast<size_t>(n));
  GotData = true;
}

void THttpGetBin::SocketErrorEvent() {
  const int code = Socket->LastError();
  // A refused setting (no port, no address) has no code of its own; its message says
  // what was wrong, and the owner still gets a code that is not "no error".
  if (code == 0) {
    ReportSocketError(WSAEINVAL, Socket->LastErrorMessage());
    return;
  }
  ReportSocketError(code, ErrorText(code));
}

void THttpGetBin::ReportSocketError(int code, const std::string& text) {
  Log("THttpGetBin. Error : " + std::to_string(code) + " = " + text);
  // The code is narrowed to uint16_t for the error event.
  FetchError(false, fpSocketError, text, static_cast<uint16_t>(code));
  QuitLoop();
}

void THttpGetBin::BgException(const std::exception& e) {
  Log(std::string("THttpGetBin. BgException : ") + e.what());
  FetchError(false, fpException, e.what(), 0);
  // The socket aborts itself after this; a connection that never opened has no close to
  // end the loop with.
  QuitLoop();
}

void THttpGetBin::SessionClosed(uint16_t error) {
  Log("THttpGetBin. Session Closed : " + ErrorText(error));
  if (error != 0) FetchError(false, fpClosed, ErrorText(error), error);
  if (OnClosed) OnClosed(this);
  // Every close ends the loop, with or without an error; a plain close after the response is how
  // an exchange normally finishes.
  QuitLoop();
}

void THttpGetBin::TimeLimitReached(const char* which, int limit_ms) {
  // Set first, so Judge follows no redirect from what came before the limit.
  TimedOut = true;
  Log(std::string("THttpGetBin. Time limit (") + which + ", " + std::to_string(limit_ms) + " ms) reached");
  // Aborted muted, so the close does not also report fpClosed. The timeout is then reported as a
  // socket error.
  SilentAbort();
  ReportSocketError(WSAETIMEDOUT, ErrorText(WSAETIMEDOUT));
}

// ---------------------------------------------------------------- redirects

void THttpGetBin::ResolveRedirect(const std::string& location) {
  // Through a proxy, Addr and Port stay on the proxy, and Path holds the full URL the proxy is
  // asked for.
  const bool proxy_mode = Addr != Host;
  const std::string path = TrimText(Path);
  const std::string fetched = IsAbsoluteUrl(path) ? path : (Https ? "https://" : "http://") + Host + Path;
  Referer = fetched;
  if (location.empty()) return;

  if (IsAbsoluteUrl(location)) {
    const UrlParts parts = ParseURL(location);
    const std::string target_path = parts.path.empty() ? "/" : parts.path;
    if (proxy_mode) {
      Host = parts.host;
      const std::string port = TrimText(parts.port);
      FullUrl = parts.proto + "://" + parts.host + (IsDefaultPort(parts.proto, port) ? "" : ":" + port) + target_path;
      Path = FullUrl;
    } else {
      const std::string port = TrimText(parts.port);
      Https = LowerText(parts.proto) == "https";
      Port = !port.empty() ? port : Https ? "443" : "80";
      Addr = parts.host;
      Host = parts.host;
      Path = target_path;
      FullUrl = parts.proto + "://" + Addr + (parts.path.empty() ? "" : Path);
    }
    return;
  }

  // Rooted ("/next") or relative ("next.html"): same server, new path.
  const std::string target_path = location.front() == '/' ? location : MergeRelative(PathOf(fetched), location);
  FullUrl = OriginOf(fetched) + target_path;
  Path = proxy_mode ? FullUrl : target_path;
}

// ---------------------------------------------------------------- requests

std::string THttpGetBin::CommonHeadLines(const std::string& method) const {
  // Path is trimmed, and through a proxy it is the full URL.
  std::string head = method + " " + TrimText(Path) + " HTTP/1.0" + kCrLf;
  head += std::string("Accept: ") + kAcceptList + kCrLf;
  const std::string referer = TrimText(Referer);
  // Sent only once a Referer is set, by a redirect or by the owner.
  if (!referer.empty()) head += "Referer: " + referer + kCrLf;
  head += std::string("Accept-Language: de") + kCrLf;
  head += std::string("Accept-Encoding: gzip, deflate") + kCrLf;
  head += std::string("User-Agent: ") + kUserAgent + kCrLf;
  head += "Host: " + TrimText(Host) + kCrLf;
  head += std::string("Proxy-Connection: no-cache") + kCrLf;
  // Basic credentials for the proxy, "user:pass" in base64, only when a user name is set.
  if (!TrimText(ProxyUser).empty())
    head += "Proxy-Authorization: Basic " + Base64Encode(ProxyUser + ":" + ProxyPass) + kCrLf;
  head += std::string("Pragma: Keep-Alive") + kCrLf;
  return head;
}

void THttpGetBin::SendRequest() {
  // A GET has no body; the extra CRLF ends the head.
  Socket->SendStr(CommonHeadLines("GET") + kCrLf);
}

bool THttpPost::Succeeded() const {
  // With no SuccessText, any outcome succeeds, even one with no data.
  if (SuccessText.empty()) return true;
  // The whole response is searched, head included.
  return GotData && !Data.empty() && SuccessText.size() <= Data.size() && Data.find(SuccessText) != std::string::npos;
}

void THttpPost::SendRequest() {
  std::string request = CommonHeadLines("POST");
  request += std::string("Content-Type: application/x-www-form-urlencoded") + kCrLf;
  // The length is PostLen as the owner set it, not measured from PostData.
  request += "Content-Length: " + std::to_string(PostLen) + kCrLf;
  request += kCrLf;
  request += PostData;
  Socket->SendStr(request);
}

void THttpPost2::AddField(const std::string& name, const std::string& value) {
  // Both lists grow together, so index i pairs a name with its value.
  FieldNames.Add(name);
  FieldValues.Add(value);
}

// Unlike the base form, this form neither logs a successful connect nor calls OnConnected.
void THttpPost2::ConnectDone(uint16_t error) {
  if (error != 0) {
    Log("THttpGetBin. Connected : " + ConnectErrorText(error));
    FetchError(false, fpConnect, ConnectErrorText(error), error);
    return;
  }
  SendRequest();
}

void THttpPost2::SendRequest() {
  std::string body;
  for (int i = 0; i < FieldNames.Count(); ++i) {
    if (i > 0) body += "&";
    // Joined as given. Example: fields a=1 and b=2 give "a=1&b=2", and a name without a value
    // gives "name=".
    body += FieldNames[i] + "=" + (i < FieldValues.Count() ? FieldValues[i] : std::string());
  }
  // Path, Host and Referer go in untrimmed, and the Referer line is sent even when empty.
  std::string request = "POST " + Path + " HTTP/1.1" + kCrLf;
  request += std::string("Accept: ") + kAcceptList + kCrLf;
  request += "Referer: " + Referer + kCrLf;
  request += std::string("Accept-Language: de") + kCrLf;
  request += std::string("Content-Type: application/x-www-form-urlencoded") + kCrLf;
  request += std::string("Accept-Encoding: gzip, deflate") + kCrLf;
  request += std::string("User-Agent: ") + kUserAgent + kCrLf;
  request += "Host: " + Host + kCrLf;
  // Here the length is measured from the body just built.
  request += "Content-Length: " + std::to_string(body.size()) + kCrLf;
  request += std::string("Proxy-Connection: no-cache") + kCrLf;
  request += std::string("Pragma: Keep-Alive") + kCrLf;
  request += kCrLf;
  Socket->SendStr(request + body);
}

}  // namespace mk
