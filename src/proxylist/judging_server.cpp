#include "proxylist/judging_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "common/text_fields.h"
#include "common/tick.h"
#include "net/socket_errors.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// Header names by which proxies tell the server that they stand in between (with or
// without the user's address). Compared without regard to case.
constexpr std::array<const char*, 9> kProxyHeaders = {
    "via",        "forwarded",      "client-ip",        "x-client-ip",    "x-real-ip",
    "x-proxy-id", "true-client-ip", "x-originating-ip", "x-proxyuser-ip",
};
constexpr const char* kForwardedPrefix = "x-forwarded-";

bool IsProxyHeader(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = LowerText(TrimText(line.substr(0, colon)));
  if (name.rfind(kForwardedPrefix, 0) == 0) return true;
  for (const char* header : kProxyHeaders)
    if (name == header) return true;
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Some proxies escape what they pass on; the token is compared as it was made.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "<proxy address>/<serial>", the shape the checker gives its tokens.
bool LooksLikeCheckToken(const std::string& text) {
  size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (size_t i = slash + 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The token to leave out of the judgement of a Referer line: the one the URL carried, else
// the Referer's own value when it is one of ours. A Referer the proxy filled with
// something else is judged whole.
std::string JudgedOutToken(const TTcpSrvClient& client) {
  if (!client.PathToken.empty()) return client.PathToken;
  std::string referer = TrimText(client.RefererAddr);
  return LooksLikeCheckToken(referer) ? referer : std::string();
}

bool IsAddressCharacter(char c) {
  return HexDigit(c) >= 0 || c == ':' || c == '.';
}

// Whether a run of hex digits, colons and dots in `text` is an IPv6 address (or the
// mapped form of an IPv4 one) of `addresses`. Only runs with two colons or more are
// IPv6 texts; "10.1.2.3" alone is judged by the plain text comparison.
bool CarriesAnyAddress(const std::string& text, const std::vector<TIpAddress>& addresses) {
  if (addresses.empty()) return false;
  size_t i = 0;
  while (i < text.size()) {
    if (!IsAddressCharacter(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsAddressCharacter(text[end])) ++end;
    std::string run = text.substr(i, end - i);
    i = end;
    // "for=[2001:db8::1]:4711" or a trailing dot of a sentence: the run without them.
    while (!run.empty() && run.back() == '.') run.pop_back();
    if (std::count(run.begin(), run.end(), ':') < 2) continue;
    std::optional<TIpAddress> found = TIpAddress::Parse(run);
    if (!found) continue;
    for (const TIpAddress& own : addresses)
      if (found->Unmapped() == own.Unmapped()) return true;
  }
  return false;
}

std::string WithoutLineEnd(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

}  // namespace

TForwardedLineVerdict JudgeForwardedLine(const std::string& line, bool request_line, const std::string& own_address,
                                         const std::string& check_token, const std::vector<TIpAddress>& own_ips) {
  TForwardedLineVerdict verdict;
  if (request_line) return verdict;
  verdict.announces_proxy = IsProxyHeader(line);
  if ((own_address.empty() && own_ips.empty()) || line.find("Host") != std::string::npos) return verdict;
  std::string judged = line;
  if (!check_token.empty() && judged.find("Referer") != std::string::npos) {
    size_t at = judged.find(check_token);
    if (at != std::string::npos) judged.erase(at, check_token.size());
  }
  verdict.names_user =
      (!own_address.empty() && judged.find(own_address) != std::string::npos) || CarriesAnyAddress(judged, own_ips);
  return verdict;
}

std::string CheckTokenOfRequestLine(const std::string& request_line) {
  // "GET <url> HTTP/1.0": the parameter counts only inside the URL's query.
  size_t url_at = request_line.find(' ');
  if (url_at == std::string::npos) return {};
  ++url_at;
  size_t url_end = request_line.find_first_of(" \r\n", url_at);
  if (url_end == std::string::npos) url_end = request_line.size();
  // What follows a '#' is no part of what is asked for.
  const std::string url = request_line.substr(url_at, std::min(url_end, request_line.find('#', url_at)) - url_at);
  size_t query = url.find('?');
  if (query == std::string::npos) return {};
  const std::string key = std::string(kCheckTokenParameter) + "=";
  size_t at = query + 1;
  while (at < url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    if (url.compare(at, key.size(), key) == 0)
      return PercentDecoded(url.substr(at + key.size(), end - at - key.size()));
    at = end + 1;
  }
  return {};
}

std::string DescribeException(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + ": " + e.what();
}

std::string TTcpSrvClient::Token() const {
  return PathToken.empty() ? TrimText(RefererAddr) : PathToken;
}

bool TTcpSrvClient::CarriesToken(const std::string& token) const {
  return !token.empty() && (PathToken == token || TrimText(RefererAddr) == token);
}

TJudgingServer::TJudgingServer() {
  Name = "WSocketServer1";
  // Up to twenty proxies call back at about the same moment; a short queue of waiting
  // connections would turn some of them away.
  ListenBacklog = 128;
  MaxClients = kMaxClients;
  ClientClass = [] { return std::make_unique<TTcpSrvClient>(); };
  OnClientConnect = [this](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
    ClientConnected(static_cast<TTcpSrvClient&>(*client));
  };
  OnClientDisconnect = [this](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
    auto& c = static_cast<TTcpSrvClient&>(*client);
    Log("Client disconnecting: " + c.PeerAddr() +
        "   Duration: " + FormatSpeed(std::chrono::milliseconds(GetTickCount() - c.ConnectedAt)));
  };
  OnBgException = [this](TCustomWSocket*, const std::exception& e, bool& can_close) {
    Log("Server exception occured: " + DescribeException(e));
    can_close = false;  // the listening socket stays open
  };
  OnError = [this](TCustomWSocket*) {
    if (starting_) {
      // A try on both families that fails for want of IPv6 is no failure yet.
      if (OnListenError && !trying_both_families_) OnListenError(LastError());
    } else {
      Log("Server error: " + std::to_string(LastError()) + " " + LastErrorMessage());
    }
  };
}

TJudgingServer::~TJudgingServer() {
  Detach();
  if (sweep_timer_ != 0) OwnerReactor().CancelTimer(sweep_timer_);
  // The clients outlive this part of the server by a moment; their handlers point here.
  for (int i = 0; i < ClientCount(); ++i) {
    TWSocketClient* client = GetClient(i);
    client->OnDataAvailable = nullptr;
    client->OnSessionClosed = nullptr;
    client->OnBgException = nullptr;
  }
}

void TJudgingServer::Detach() {
  OwnAddress = nullptr;
  IsCheckRunning = nullptr;
  OnLogLine = nullptr;
  OnClientEnded = nullptr;
  OnListenError = nullptr;
}

void TJudgingServer::Start(const std::string& addr, const std::string& port) {
  if (Listening()) return;
  if (addr != "::") {
    ListenOn(addr, port);
    return;
  }
  // All addresses means both families, so that proxies reached over IPv6 can fetch from
  // an IPv6 address of ours: one dual-stack socket, or the IPv4 wildcard where the system
  // has no IPv6.
  trying_both_families_ = true;
  try {
    ListenOn(addr, port);
  } catch (...) {
    trying_both_families_ = false;
    throw;
  }
  trying_both_families_ = false;
  if (Listening()) return;
  const int error = LastError();
  if (error == WSAEAFNOSUPPORT || error == WSAEADDRNOTAVAIL) {
    ListenOn("0.0.0.0", port);
  } else if (OnListenError) {
    OnListenError(error);
  }
}

void TJudgingServer::ListenOn(const std::string& addr, const std::string& port) {
  SetAddr(addr);
  SetPort(port);
  SetProto("tcp");
  starting_ = true;
  try {
    Listen();
  } catch (...) {
    starting_ = false;
    throw;
  }
  starting_ = false;
  if (Listening()) StartSweeping();
}

void TJudgingServer::Stop() {
  if (State() != wsClosed) Close();
}

std::string TJudgingServer::ListeningPort() const {
  if (!Listening()) return {};
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(HSocket(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  if (sa.ss_family == AF_INET6) return std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port));
  return std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port));
}

void TJudgingServer::AbortClients() {
  // Aborting reports each close at once; the list itself changes only on a later turn,
  // but a copy keeps this independent of that.
  std::vector<TTcpSrvClient*> clients;
  for (int i = 0; i < ClientCount(); ++i) clients.push_back(static_cast<TTcpSrvClient*>(GetClient(i)));
  for (TTcpSrvClient* client : clients) {
    if (!IsClient(client)) continue;
    client->IsAborted = true;
    client->Abort();
  }
}

void TJudgingServer::CutClients(const std::string& reason) {
  CutWhere([](const TTcpSrvClient&) { return true; }, reason);
}

void TJudgingServer::CutClientsOf(const std::string& token, const std::string& reason) {
  if (token.empty()) return;
  CutWhere([&](const TTcpSrvClient& client) { return client.CarriesToken(token); }, reason);
}

void TJudgingServer::CutWhere(const std::function<bool(const TTcpSrvClient&)>& which, const std::string& reason) {
  // Each cut reports its close at once; a copy of the list keeps this independent of that.
  std::vector<TTcpSrvClient*> clients;
  for (int i = 0; i < ClientCount(); ++i) {
    auto* client = static_cast<TTcpSrvClient*>(GetClient(i));
    if (!client->Ended() && which(*client)) clients.push_back(client);
  }
  for (TTcpSrvClient* client : clients)
    if (IsClient(client)) Cut(*client, reason);
}

void TJudgingServer::Cut(TTcpSrvClient& client, const std::string& reason) {
  if (client.ended_) return;
  client.CutReason = reason;
  Log("Client cut off: " + client.PeerAddr() + ": " + reason);
  // Nothing more of it is echoed: what it queued goes with the connection.
  client.Abort();
}

void TJudgingServer::StartSweeping() {
  if (sweep_timer_ != 0) return;
  sweep_timer_ = OwnerReactor().RunEvery(std::max(1, SweepIntervalMs), [this] { Sweep(); });
}

void TJudgingServer::Sweep() {
  const int64_t now = GetTickCount();
  std::vector<TTcpSrvClient*> idle, old;
  for (int i = 0; i < ClientCount(); ++i) {
    auto* client = static_cast<TTcpSrvClient*>(GetClient(i));
    if (client->Ended()) continue;
    if (client->ReadCount() != client->seen_read_count_) {
      client->seen_read_count_ = client->ReadCount();
      client->last_activity_ = now;
    }
    if (now - client->ConnectedAt >= MaxClientLifeMs) {
      old.push_back(client);
    } else if (now - client->last_activity_ >= ClientIdleMs) {
      idle.push_back(client);
    }
  }
  for (TTcpSrvClient* client : idle)
    if (IsClient(client)) Cut(*client, "nothing received for " + std::to_string(ClientIdleMs) + " ms");
  for (TTcpSrvClient* client : old)
    if (IsClient(client)) Cut(*client, "connected for too long");
  // Nothing left to watch: the next Start begins again.
  if (!Listening() && ClientCount() == 0 && sweep_timer_ != 0) {
    OwnerReactor().CancelTimer(sweep_timer_);
    sweep_timer_ = 0;
  }
}

void TJudgingServer::ClientConnected(TTcpSrvClient& client) {
  client.IsAnonymous = true;
  client.IsAborted = false;
  Log("Client connecting: " + client.PeerAddr());
  client.SetLineMode(true);
  client.LineEdit = true;
  // A line that never ends is not a request head; it ends the connection instead of
  // being dropped piece by piece while more keeps coming.
  client.LineLimit = MaxLineBytes;
  client.OnLineLimitExceeded = [this, &client](TCustomWSocket*, int, bool& clear_data) {
    clear_data = true;
    Cut(client, "a line longer than " + std::to_string(MaxLineBytes) + " bytes");
  };
  client.OnDataAvailable = [this, &client](TCustomWSocket*, uint16_t) { ClientLine(client); };
  client.OnBgException = [this](TCustomWSocket*, const std::exception& e, bool& can_close) {
    Log("Client exception occured: " + DescribeException(e));
    can_close = true;
  };
  client.OnSessionClosed = [this, &client](TCustomWSocket*, uint16_t) { ClientEnded(client); };
  client.ConnectedAt = GetTickCount();
  client.last_activity_ = client.ConnectedAt;
  StartSweeping();
}

void TJudgingServer::ClientLine(TTcpSrvClient& client) {
  std::string line = client.ReceiveStr();
  // Lines still buffered when the client was cut are read and dropped.
  if (line.empty() || client.ended_ || !client.CutReason.empty()) return;
  if (line.size() > static_cast<size_t>(MaxLineBytes)) {
    Cut(client, "a line longer than " + std::to_string(MaxLineBytes) + " bytes");
    return;
  }
  if (client.ReadCount() > MaxClientBytes) {
    Cut(client, "more than " + std::to_string(MaxClientBytes) + " bytes");
    return;
  }
  bool end_of_head = line.size() == 2;
  // Closes on a later turn, after the echo below is on its way.
  if (end_of_head) client.CloseDelayed();
  bool request_line = client.at_request_line_;
  const std::string token_before = client.Token();
  if (request_line && client.PathToken.empty()) client.PathToken = CheckTokenOfRequestLine(line);
  if (line.find("Referer") != std::string::npos) client.RefererAddr = TextField(line, ' ', 1);
  // A token of ours that names no running check: whatever else comes is nobody's verdict.
  if (client.Token() != token_before && LooksLikeCheckToken(client.Token()) && IsCheckRunning &&
      !IsCheckRunning(client)) {
    Cut(client, "its check has ended");
    return;
  }
  // What follows the end of one request head is the request line of the next.
  client.at_request_line_ = end_of_head;
  if (end_of_head && !request_line) client.HeadComplete = true;
  TForwardedLineVerdict verdict =
      JudgeForwardedLine(line, request_line, OwnAddress ? OwnAddress() : std::string(), JudgedOutToken(client),
                         OwnIpAddresses ? OwnIpAddresses() : std::vector<TIpAddress>{});
  if (verdict.names_user) {
    client.IsAnonymous = false;
    if (client.LeakLine.empty()) client.LeakLine = WithoutLineEnd(line);
  }
  if (verdict.announces_proxy && client.AnnounceLine.empty()) client.AnnounceLine = WithoutLineEnd(line);
  // The last piece a closing peer left without a line end is judged, but there is nobody
  // to echo it to.
  if (client.State() == wsConnected) client.SendStr(line);
}

void TJudgingServer::ClientEnded(TTcpSrvClient& client) {
  if (client.ended_) return;
  client.ended_ = true;
  if (OnClientEnded) OnClientEnded(client);
}

}  // namespace mk
