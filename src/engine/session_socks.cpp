// The agent's port as a SOCKS 5 and SOCKS 4/4a server. A program's handshake names a
// destination; from there the connection is what a browser's would be: a CONNECT of the
// agent's own, routed by the surf mode with every rule and retry a browser's tunnel has,
// or -- when the program speaks HTTP to the web's plain port -- plain requests the agent
// filters, holds, retries and keeps alive as over its HTTP front.
#include <algorithm>
#include <cstdlib>

#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/gateway_check.h"
#include "engine/session_front.h"
#include "net/ip_address.h"

namespace mk {
namespace {

std::string StatusLineOf(const char* data, int len) {
  std::string_view text(data, static_cast<size_t>(len));
  return std::string(text.substr(0, std::min(text.find_first_of("\r\n"), text.size())));
}

}  // namespace

void TNew::SendSocksReply(const std::string& reply) {
  // Not the destination's bytes: they count nowhere, and a page of the agent's own may
  // still follow them (an HTTP answer after an early reply).
  if (!reply.empty() && P1->State() == wsConnected) P1->Send(reply.data(), static_cast<int>(reply.size()));
}

void TNew::SocksBytes(char* data, int n) {
  switch (socks_.CurrentStage()) {
    case TSocksFront::Stage::kHandshake: {
      std::string reply;
      const TSocksFront::Step step = socks_.Take(std::string_view(data, static_cast<size_t>(n)), reply);
      SendSocksReply(reply);
      if (step == TSocksFront::Step::kRefused) {
        P1Log("P1 SOCKS handshake refused: " + socks_.Problem());
        if (logs_access_ && socks_.Version() != 0) {
          // Its line names what it asked for, where the handshake got that far.
          const std::string line = std::string(socks_.Version() == 4 ? "SOCKS4 " : "SOCKS5 ") +
                                   (socks_.Host().empty() ? std::string("-") : socks_.Authority()) + "\r\n\r\n";
          access_.RequestBytes(line.data(), line.size());
        }
        EndAfterAnswer();
      } else if (step == TSocksFront::Step::kRequest) {
        SocksRequestArrived();
      }
      return;
    }
    case TSocksFront::Stage::kSniffing: {
      first_bytes_.append(data, static_cast<size_t>(n));
      bool decided = false;
      const bool http = socks_.SniffHttp(first_bytes_, decided);
      if (!decided) return;
      std::string first;
      first.swap(first_bytes_);
      if (LogsP1()) P1Log(http ? "P1 SOCKS carries HTTP" : "P1 SOCKS carries a tunnel");
      if (http) {
        // Each request it sends gets its own access line, as a browser's does.
        access_ = TAccessRecord{};
        BrowserChunk(first.data(), static_cast<int>(first.size()));
      } else {
        SocksTunnel(std::move(first));
      }
      return;
    }
    case TSocksFront::Stage::kAwaiting:
    case TSocksFront::Stage::kHttp:
    case TSocksFront::Stage::kTunnel:
      // Bytes sent before the reply wait with the tunnel's, as a browser's after its CONNECT.
      BrowserChunk(data, n);
      return;
    case TSocksFront::Stage::kRefused:
      return;
  }
}

void TNew::SocksRequestArrived() {
  std::string rest = socks_.TakeRest();
  const std::string authority = socks_.Authority();
  const std::string version = socks_.Version() == 4 ? "SOCKS4" : "SOCKS5";
  P1Log("P1 " + version + " CONNECT " + authority);
  if (logs_access_) {
    const std::string line = version + " " + authority + "\r\n\r\n";
    access_.RequestBytes(line.data(), line.size());
  }
  // Refused here, whatever the route: the answer becomes the failure reply.
  if (!PassesGateway()) return;
  if (RefusedAsBlocked(socks_.Host())) return;
  if (RefusedAsThisProxy(socks_.Host(), std::to_string(socks_.Port()))) return;
  // At a port where the program may speak plain HTTP (a browser's http:// URL), the reply
  // goes at once, so that its first bytes can say whether the agent reads them; a failure
  // of the route then reaches it as an HTTP answer, not as a SOCKS code.
  if (PortListed(SettingsSnapshot().Get()->socks_http_ports, socks_.Port())) {
    SendSocksReply(socks_.Succeeded(true));
    if (!rest.empty()) SocksBytes(rest.data(), static_cast<int>(rest.size()));
    return;
  }
  SocksTunnel(std::move(rest));
}

void TNew::SocksTunnel(std::string first_bytes) {
  const std::string authority = socks_.Authority();
  std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  connect += first_bytes;
  BrowserChunk(connect.data(), static_cast<int>(connect.size()));
}

void TNew::SocksAnswerInstead(const char* data, int len) {
  if (socks_.CurrentStage() == TSocksFront::Stage::kAwaiting) {
    if (logs_access_) access_.AnswerBytes(data, static_cast<size_t>(len));
    // The agent's own answers come whole, in one piece: their status line is there.
    const std::string line = StatusLineOf(data, len);
    const int status = line.size() >= 12 && line.starts_with("HTTP/") ? std::atoi(line.c_str() + 9) : 0;
    const TSocksFront::Reply code = TSocksFront::ReplyForFailure(status, socks_.ConnectError());
    P1Log("P1 SOCKS failure reply " + std::to_string(code) + " for \"" + line + "\"");
    SendSocksReply(socks_.Failed(code));
  }
  // Past an early reply the program awaits the destination's bytes, not an HTTP page. The
  // connection ends once the reply (if any) has left: with nothing to send, no send event
  // would ever say so.
  EndAfterAnswer();
}

void TNew::AimAtSocksDestination() {
  // METHOD SP target SP version: the target's path stays, its authority is the SOCKS one.
  const size_t line_end = first_bytes_.find_first_of("\r\n");
  const size_t from = first_bytes_.find(' ');
  if (from == std::string::npos || from > line_end) return;
  size_t to = first_bytes_.find(' ', from + 1);
  if (to == std::string::npos || to > line_end) to = line_end;
  std::string_view target(first_bytes_.data() + from + 1, to - from - 1);
  std::string_view path = "/";
  if (!target.empty() && target.front() == '/') {
    path = target;
  } else if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    if (slash != std::string_view::npos) path = target.substr(slash);
  }
  const std::string aimed = "http://" + socks_.Authority() + std::string(path);
  first_bytes_.replace(from + 1, to - from - 1, aimed);
}

}  // namespace mk
