// The node end of another instance's link: its opening lines ("GET info", "GET list", the
// key line that opens a tunnel), the rules for where a stranger's request may go, a
// request sent on through the node's own public proxy, and a private link that carries
// more than one request.
#include <chrono>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/node_link.h"
#include "engine/request_head.h"
#include "engine/request_target.h"
#include "engine/session_front.h"
#include "http/http_head.h"
#include "net/app_thread.h"
#include "net/ip_address.h"
#include "net/resolve.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

// The ports strangers' plain requests may reach: the web's two, and those the stored
// setting adds. A tunnel (CONNECT) reaches 443 only.
bool StrangerMayUsePort(const std::string& port_text, bool tunnel, const std::string& extra_ports) {
  int port = 0;
  try {
    port = WSocketResolvePort(port_text, "tcp");
  } catch (const ESocketException&) {
    return false;
  }
  if (port == 443) return true;
  if (tunnel) return false;
  return port == 80 || PortListed(extra_ports, port);
}

}  // namespace

void TNew::OpenTunnel() {
  std::string& buf = first_bytes_;
  size_t old_length = buf.size();
  size_t cr = buf.find('\r');
  VIPLog("buf_s=" + std::to_string(old_length) + " firstl_s=" + std::to_string(old_length - cr));
  VIPLog("OK Let`s tunnel");
  buf.erase(0, cr + 1);
  VIPLog("buf_s=" + std::to_string(old_length) + " length_delstr=" + std::to_string(cr + 1));
  // A key line ended by CR LF: its LF (sent plain, before any scrambled byte) would put an
  // empty line in front of the tunnelled request, whose head then never ends.
  if (!buf.empty() && buf.front() == '\n') buf.erase(0, 1);
  key_line_open_ = buf.empty();
  VIPLog("WE DO IT! " + RemoteAddr);
  tunnel_ = true;
  if (P1->TlsActive()) tls_tunnel_link_ = true;
  GatewayChecked = true;  // the token admits; the gateway rules are for browsers
  HeadDone = true;        // a tunnelled request goes on without cookie filtering
  ResponseHeadDone = true;
  ConnectTried = false;
  DirectRoute = true;

  // Inside a TLS link nothing is scrambled: the link is private already.
  if (!P1->TlsActive() && IsScramblingPeer(RemoteAddr)) {
    VIPLog("Scrambling client");
    if (!buf.empty())
      RunCRYPT(buf.data(), static_cast<int64_t>(buf.size()), ReceiveKey, [this](const std::string& l) { VIPLog(l); });
    ScrambleBrowserSide = true;
  }
  if (SettingsSnapshot().Get()->state_ipp == 2 && context_->routes) {
    std::string host, port;
    if (context_->routes->ChooseOnwardProxy(host, port)) {
      P2Log("Routing over: " + host + " at Port:" + port);
      // Not yet: the proxy must not carry the tunnel anywhere a direct node would refuse,
      // so it is connected once the request has named its destination.
      onward_host_ = host;
      onward_port_ = port;
    }
  }
}

void TNew::AnswerInfo() {
  HeadPending = false;  // answered: no browser head is awaited any more
  answered_ = true;
  int count = PublishedNodeList().Get()->Count();
  auto reply = InfoReply(count, std::chrono::system_clock::now());
  // Spoken to another instance, not to a browser: the reply goes as it is, unscrambled.
  P1->SendStr(reply[0]);
  P1->SendStr(reply[1]);
  BytesToBrowser += static_cast<int64_t>(reply[0].size() + reply[1].size());
  P1->CloseDelayed();
}

void TNew::AnswerList() {
  // The rows may wait for a download that takes longer than a browser may take for its
  // head; this connection is not late with one.
  HeadPending = false;
  answered_ = true;
  auto nodes = PublishedNodeList().Get();
  if (nodes->Count() > 0 || !context_->request_node_list_for) {
    std::string reply = ListReply(*nodes, std::chrono::system_clock::now());
    P1->SendStr(reply);
    BytesToBrowser += static_cast<int64_t>(reply.size());
    P1->CloseDelayed();
    return;
  }
  std::string start = ListReplyStart(std::chrono::system_clock::now());
  P1->SendStr(start);
  BytesToBrowser += static_cast<int64_t>(start.size());
  // The rows come from a download on the app thread; they are handed back to this
  // session's own loop, and dropped there when the session has ended meanwhile (a loop
  // that is gone runs nothing).
  std::shared_ptr<Mailbox> mailbox = Reactor::ForThisThread().GetMailbox();
  auto deliver = [this, mailbox](const std::optional<std::string>& rows) {
    mailbox->Post([this, rows] {
      if (P1->State() != wsConnected) return;
      if (rows) P1->SendStr(*rows);
      P1->CloseDelayed();
    });
  };
  auto request = context_->request_node_list_for;
  PostToAppThread([request, deliver] { request(deliver); });
}

bool TNew::SendOnward() {
  // The head is read for its destination only: the proxy gets the request as it came.
  std::string as_it_came = SendBuf;
  if (!FindDestination()) return false;  // not whole yet, or answered
  // The onward proxy goes where the request line's URL says, whatever the Host field
  // says: the two must name the destination that is judged, or a stranger could have the
  // Host field judged and the request line followed.
  UrlParts line = RequestLineUrl(as_it_came);
  if (!line.host.empty() && (LowerText(UnbracketHost(line.host)) != LowerText(DestAddr) ||
                             (line.port.empty() ? "80" : line.port) != DestPort)) {
    VIPLog("Tunnel refused: the request line names " + line.host + ":" + line.port + ", the Host field " + DestAddr +
           ":" + DestPort);
    AnswerText("403 Forbidden", "This node relays a request only where its request line and Host field agree.");
    return false;
  }
  SendBuf = std::move(as_it_came);
  SendBufUsed = !SendBuf.empty();
  std::vector<TIpAddress> judged;
  if (!TunnelMayReach(DestAddr, DestPort, judged)) return false;
  DirectRoute = false;
  ConnectToRoute(onward_host_, onward_port_);
  return true;
}

bool TNew::TunnelMayReach(const std::string& host, const std::string& port, std::vector<TIpAddress>& addresses) {
  auto settings = SettingsSnapshot().Get();
  const bool connect = request_kind_ == RequestKind::kConnect;
  if (IsStranger() && !StrangerMayUsePort(port, connect, settings->ipp_ports)) {
    VIPLog("Tunnel to " + host + ":" + port + " refused: strangers reach the web's ports only");
    AnswerText("403 Forbidden",
               connect ? "This node opens tunnels to port 443 only." : "This node relays to the web's ports only.");
    return false;
  }
  if (RefusedAsBlocked(host)) return false;
  if (context_->allow_private_destinations) return true;
  try {
    addresses = WSocketResolveHostAll(host);
  } catch (const ESocketException& e) {
    // A name without an answer cannot be judged: refused, never connected on a later
    // lookup's word.
    int code = e.ErrorCode() != 0 ? e.ErrorCode() : WSAHOST_NOT_FOUND;
    VIPLog("Tunnel to " + host + " refused: " + WSocketErrorDesc(code));
    FailUpstream("P2 Connected : " + WSocketErrorDesc(code));
    return false;
  }
  // Every address counts: the connect may reach any of them, and a name that pairs a public
  // address with a private one would otherwise be a door to the private one.
  for (const TIpAddress& address : addresses) {
    if (!IsNonPublicAddress(address)) continue;
    VIPLog("Tunnel to " + host + " refused: " + address.Text() + " is not a public address");
    AnswerText("403 Forbidden", "This node relays to public destinations only.");
    return false;
  }
  return true;
}

void TNew::DecideTunnelKeep() {
  const size_t head_length = HeadLength(SendBuf);
  if (head_length == 0) return;
  node_end_.decided = true;
  std::string_view head(SendBuf.data(), head_length);
  std::string first = FirstLineOf(head);
  retry_.method = first.substr(0, first.find(' '));
  // Only a private link is kept: on the scrambled link every request has its own
  // connection, as ever.
  node_end_.keep = P1->TlsActive() && BrowserKeepsAlive(head);
  wants_keep_alive_ = node_end_.keep;
  // What goes on (to the destination, or to an onward proxy that gets the request as it
  // came) is what an agent that closes after each answer would have sent.
  if (node_end_.keep) SendBuf = OneRequestHead(SendBuf);
}

void TNew::TunnelAnswerBytes(const char* data, int len) {
  if (!node_end_.keep) {
    SendToP1(data, len);
    return;
  }
  auto finish_if_whole = [this] {
    if (node_end_.keep && answer_end_.Ended() && !RequestDone() && !Answering() && !Closing && Framer.Complete() &&
        !P1->PeerShutdown() && P1->State() == wsConnected) {
      keep_alive_ = true;
      FinishRequest();
    }
  };
  if (node_end_.head_seen) {
    const size_t belongs = AnswerBodyBytes(data, static_cast<size_t>(len));
    if (belongs > 0) SendToP1(data, static_cast<int>(belongs));
    finish_if_whole();
    return;
  }
  // The heads are held until whole: where the answer ends is read from its own head
  // (interim ones skipped), the way the client end reads it.
  ResponseHead.append(data, static_cast<size_t>(len));
  for (;;) {
    const size_t head_length = HeadLength(ResponseHead);
    if (head_length == 0) {
      if (ResponseHead.size() > kMaxResponseHead || !CouldStartResponseHead(ResponseHead)) {
        // No answer whose end could be found: passed on as it came, ended by the close.
        node_end_.keep = false;
        std::string all;
        all.swap(ResponseHead);
        SendToP1(all.data(), static_cast<int>(all.size()));
      }
      return;
    }
    std::string head = ResponseHead.substr(0, head_length);
    std::string rest = ResponseHead.substr(head_length);
    ResponseHead.clear();
    SendToP1(head.data(), static_cast<int>(head.size()));
    const int status = HeadStatusCode(head);
    if (status >= 100 && status < 200 && status != 101) {
      ResponseHead = std::move(rest);
      if (ResponseHead.empty()) return;
      continue;
    }
    node_end_.head_seen = true;
    answer_end_.Start(head, retry_.method);
    if (answer_end_.EndsAtClose()) node_end_.keep = false;
    const size_t belongs = node_end_.keep ? AnswerBodyBytes(rest.data(), rest.size()) : rest.size();
    if (belongs > 0) SendToP1(rest.data(), static_cast<int>(belongs));
    finish_if_whole();
    return;
  }
}

}  // namespace mk
