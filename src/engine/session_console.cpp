// The agent's own pages, as a session meets them: a request for the console is told from
// one to route by what it names, collected whole, let through the door (console_door.h)
// and answered by the app's console service. It never leaves the agent, in any surf mode:
// the console's name is neither looked up nor forwarded.
#include "common/settings.h"
#include "engine/gateway_check.h"
#include "engine/request_target.h"
#include "engine/session_front.h"
#include "http/status_page.h"
#include "net/ip_address.h"

namespace mk {

bool TNew::ServesConsole() {
  const UrlParts named = RequestLineUrl(first_bytes_);
  const bool by_name = IsConsoleName(UnbracketHost(named.host));
  if (!by_name) {
    // Origin form ("GET / HTTP/1.1") reaches the console when its Host is this agent's;
    // any other Host is a transparent request, routed as before.
    if (!context_->console || !named.host.empty()) return false;
    size_t space = first_bytes_.find(' ');
    if (space == std::string::npos || first_bytes_.compare(space + 1, 1, "/") != 0) return false;
  }
  if (!by_name) {
    // Told by the head alone: a request routed as before must not wait for its body.
    const bool head_whole =
        first_bytes_.find("\r\n\r\n") != std::string::npos || first_bytes_.find("\n\n") != std::string::npos;
    if (!head_whole) {
      if (first_bytes_.size() > kMaxConsoleHead) return false;
      Routed = false;  // the Host field is still to come: the next bytes ask again
      return true;
    }
    auto head = ParseConsoleRequest(first_bytes_);
    if (!head || !IsOwnHostField(head->host, ListenerPort)) return false;
  }
  size_t length = 0;
  const TConsoleReadState state = ConsoleRequestState(first_bytes_, length);
  if (request_kind_ == RequestKind::kUndecided) request_kind_ = KindOf(first_bytes_);
  if (!PassesGateway()) return true;
  if (request_kind_ == RequestKind::kConnect) {
    VIPLog("Tunnel to the console refused");
    AnswerBrowser(CompleteResponse("400 Bad Request", "text/plain",
                                   "The console speaks plain HTTP: http://" + std::string(kConsoleName) + "/\n"));
    return true;
  }
  if (state == TConsoleReadState::kPartial) {
    Routed = false;
    return true;
  }
  std::optional<TConsoleRequest> request;
  if (state == TConsoleReadState::kWhole)
    request = ParseConsoleRequest(std::string_view(first_bytes_).substr(0, length));
  if (!request) {
    AnswerBrowser(CompleteResponse("400 Bad Request", "text/plain", "The console cannot read this request.\n"));
    return true;
  }
  std::shared_ptr<TConsoleService> console = context_->console;
  if (!console) {
    AnswerBrowser(CompleteResponse("503 Service Unavailable", "text/plain", "The console is not running.\n"));
    return true;
  }
  auto settings = SettingsSnapshot().Get();
  TConsoleAccess access;
  access.token = console->Token();
  access.listener_port = ListenerPort;
  access.this_machine = IsThisMachinePeer(RemoteAddr);
  access.lan_view = settings->console_lan;
  access.lan_change = settings->console_lan_changes;
  const TConsoleVerdict verdict = JudgeConsoleRequest(*request, access);
  const bool passes = verdict == TConsoleVerdict::kRead || verdict == TConsoleVerdict::kChange;
  VIPLog("Console " + request->method + " " + request->path.substr(0, 80) + (passes ? "" : " refused"));
  if (!passes) {
    AnswerBrowser(ConsoleRefusal(verdict));
    return true;
  }
  AnswerBrowser(console->Answer(*request, verdict));
  return true;
}

}  // namespace mk
