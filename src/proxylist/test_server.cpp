/*
 * Accepts connections from proxies, reads each forwarded request line by line, echoes every line
 * back and judges it for the user's own address and for headers by which a proxy declares itself.
 * The constructor wires the socket events: a connect sets the client up in line mode with its own
 * handlers, each line goes through ClientLine to JudgeForwardedLine, and a session close reaches
 * ClientEnded. The findings pile up on the TTcpSrvClient (IsAnonymous, LeakLine, AnnounceLine)
 * until the owner reads them in OnClientEnded. Detach drops every owner hook, and the destructor
 * also unhooks the clients, whose handlers capture this server.
 */
#include "proxylist/test_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "common/text_fields.h"
#include "common/tick.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// Header names by which proxies tell the server that they stand in between (with or
// without the user's address). Compared without regard to case.
constexpr std::array<const char*, 9> kProxyHeaders = {
    "via",        "forwarded",      "client-ip",        "x-client-ip",    "x-real-ip",
    "x-proxy-id", "true-client-ip", "x-originating-ip", "x-proxyuser-ip",
};
// Any header starting with this prefix counts, whatever follows it.
constexpr const char* kForwardedPrefix = "x-forwarded-";

// The name is the text before the first colon, trimmed and lowered, so " Via : 1.1 x" gives "via";
// a line with no colon, such as the blank end of a head, never counts.
bool IsProxyHeader(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = LowerText(TrimText(line.substr(0, colon)));
  // rfind at position 0 is a starts-with test.
  if (name.rfind(kForwardedPrefix, 0) == 0) return true;
  for (const char* header : kProxyHeaders)
    if (name == header) return true;
  return false;
}

std::string WithoutLineEnd(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

}  // namespace

TForwardedLineVerdict JudgeForwardedLine(const std::string& line, bool request_line, const std::string& own_address,
                                         const std::string& referer_token) {
  TForwardedLineVerdict verdict;
  if (request_line) return verdict;
  // Judged before the address checks, so a proxy header is noticed even when no own address is
  // known.
  verdict.announces_proxy = IsProxyHeader(line);
  // The "Host" test is case-sensitive and matches anywhere in the line, header name or value.
  if (own_address.empty() || line.find("Host") != std::string::npos) return verdict;
  // The Referer token is erased from a copy, only its first occurrence, so the token itself never
  // counts as the user's address.
  std::string judged = line;
  if (!referer_token.empty() && judged.find("Referer") != std::string::npos) {
    size_t at = judged.find(referer_token);
    if (at != std::string::npos) judged.erase(at, referer_token.size());
  }
  verdict.names_user = judged.find(own_address) != std::string::npos;
  return verdict;
}

std::string DescribeException(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as deleter; status 0 means success,
  // otherwise the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + ": " + e.what();
}

std::string TTcpSrvClient::Token() const {
  // RefererAddr is the raw second blank-separated field and still carries the line end; trimming
  // lets it compare with a bare token.
  return TrimText(RefererAddr);
}

TTestServer::TTestServer() {
  Name = "WSocketServer1";
  // Up to twenty proxies call back at about the same moment; a short queue of waiting
  // connections would turn some of them away.
  ListenBacklog = 128;
  // Every accepted client is a TTcpSrvClient; the static_casts in this file rely on this factory.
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
    // Only errors raised while Start is inside Listen go to OnListenError; later ones are just
    // logged.
    if (starting_) {
      if (OnListenError) OnListenError(LastError());
    } else {
      Log("Server error: " + std::to_string(LastError()) + " " + LastErrorMessage());
    }
  };
}

TTestServer::~TTestServer() {
  // Detach comes first, so nothing raised while tearing down reaches the owner.
  Detach();
  // The clients outlive this part of the server by a moment; their handlers point here.
  for (int i = 0; i < ClientCount(); ++i) {
    TWSocketClient* client = GetClient(i);
    client->OnDataAvailable = nullptr;
    client->OnSessionClosed = nullptr;
    client->OnBgException = nullptr;
  }
}

void TTestServer::Detach() {
  OwnAddress = nullptr;
  OnLogLine = nullptr;
  OnClientEnded = nullptr;
  OnListenError = nullptr;
}

void TTestServer::Start(const std::string& addr, const std::string& port) {
  if (Listening()) return;
  SetAddr(addr);
  SetPort(port);
  SetProto("tcp");
  // The flag is reset on both paths, so an error after a thrown Listen is not routed to
  // OnListenError.
  starting_ = true;
  try {
    Listen();
  } catch (...) {
    starting_ = false;
    throw;
  }
  starting_ = false;
}

void TTestServer::Stop() {
  if (State() != wsClosed) Close();
}

std::string TTestServer::ListeningPort() const {
  if (!Listening()) return {};
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // getsockname yields the port actually bound, so a port given as "0" reads back as the one the
  // system chose; ntohs turns it from network byte order.
  if (getsockname(HSocket(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return std::to_string(ntohs(sa.sin_port));
}

void TTestServer::AbortClients() {
  // Aborting reports each close at once; the list itself changes only on a later turn,
  // but a copy keeps this independent of that.
  std::vector<TTcpSrvClient*> clients;
  for (int i = 0; i < ClientCount(); ++i) clients.push_back(static_cast<TTcpSrvClient*>(GetClient(i)));
  for (TTcpSrvClient* client : clients) {
    // A client gone from the list since the copy was taken is passed over.
    if (!IsClient(client)) continue;
    // Set before Abort, so the close that Abort reports already sees the client marked.
    client->IsAborted = true;
    client->Abort();
  }
}

bool TTestServer::HasOpenClientFor(const std::string& token) const {
  for (int i = 0; i < ClientCount(); ++i) {
    auto* client = static_cast<TTcpSrvClient*>(GetClient(i));
    // An ended client still in the list is ignored.
    if (!client->Ended() && client->Token() == token) return true;
  }
  return false;
}

void TTestServer::ClientConnected(TTcpSrvClient& client) {
  // Verdicts start anonymous; a single naming line turns IsAnonymous off for good.
  client.IsAnonymous = true;
  client.IsAborted = false;
  Log("Client connecting: " + client.PeerAddr());
  client.SetLineMode(true);
  client.LineEdit = true;
  client.OnDataAvailable = [this, &client](TCustomWSocket*, uint16_t) { ClientLine(client); };
  client.OnBgException = [this](TCustomWSocket*, const std::exception& e, bool& can_close) {
    Log("Client exception occured: " + DescribeException(e));
    can_close = true;
  };
  client.OnSessionClosed = [this, &client](TCustomWSocket*, uint16_t) { ClientEnded(client); };
  client.ConnectedAt = GetTickCount();
}

void TTestServer::ClientLine(TTcpSrvClient& client) {
  std::string line = client.ReceiveStr();
  if (line.empty()) return;
  // A line of exactly two characters is the "\r\n" ending a request head.
  bool end_of_head = line.size() == 2;
  // Closes on a later turn, after the echo below is on its way.
  if (end_of_head) client.CloseDelayed();
  if (line.find("Referer") != std::string::npos) client.RefererAddr = TextField(line, ' ', 1);
  // Read before it is updated: at_request_line_ starts true, so a connection's first line is its
  // request line, and the line after each blank line is the next one's.
  bool request_line = client.at_request_line_;
  // What follows the end of one request head is the request line of the next.
  client.at_request_line_ = end_of_head;
  TForwardedLineVerdict verdict =
      JudgeForwardedLine(line, request_line, OwnAddress ? OwnAddress() : std::string(), client.Token());
  if (verdict.names_user) {
    client.IsAnonymous = false;
    if (client.LeakLine.empty()) client.LeakLine = WithoutLineEnd(line);
  }
  if (verdict.announces_proxy && client.AnnounceLine.empty()) client.AnnounceLine = WithoutLineEnd(line);
  // The line is echoed exactly as it arrived, line end included.
  client.SendStr(line);
}

void TTestServer::ClientEnded(TTcpSrvClient& client) {
  // The ended_ guard raises OnClientEnded at most once, even if the close is reported twice.
  if (client.ended_) return;
  client.ended_ = true;
  if (OnClientEnded) OnClientEnded(client);
}

}  // namespace mk
