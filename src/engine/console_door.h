#pragma once

// The door to the console, the agent's own pages: which requests are for it, how a whole
// one is read, and which of them may look or change anything. The pages themselves are the
// app's (TConsoleService); the engine only recognises, guards and hands over.
//
// A privacy tool's control page is a target for every page its user visits, so the door
// lets nothing through on the strength of one check: the Host must be the agent's own
// (no rebound name reaches it), a change comes only as a POST, with the token of this run,
// from a page of the console's own origin.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// The reserved name under which a browser set to this proxy finds the console. It is
// answered here and never looked up or forwarded.
inline constexpr std::string_view kConsoleName = "murkeler.internal";

// `host` (no port) is the console's name, in any letter case, with or without the dot of
// the root.
bool IsConsoleName(std::string_view host);

// A Host field (host and port as the browser wrote them) that names this agent: the
// console's name (port 80 or none), or localhost, a loopback or another address of this
// machine, written as a literal, with the port the agent listens on. A name that merely
// resolves to this machine never does: that is how a rebound name would come in.
bool IsOwnHostField(std::string_view host_field, int listener_port);

// A request for the console, read whole.
struct TConsoleRequest {
  std::string method;
  std::string path;        // without the query; "/" at least
  std::string query;       // after the "?", undecoded
  std::string host;        // the Host field (or the request line's authority)
  std::string origin;      // the Origin field; empty when absent
  std::string fetch_site;  // the Sec-Fetch-Site field; empty when absent
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> form;  // the body's form fields (urlencoded), decoded
};

// Where a console request stands while its bytes come in.
enum class TConsoleReadState { kPartial, kWhole, kBad };
// The bounds of a console request: its head, and a form's body.
inline constexpr size_t kMaxConsoleHead = 16 * 1024;
inline constexpr size_t kMaxConsoleBody = 16 * 1024;
// Whether `bytes` hold a whole request (head, and a body by its Content-Length); its
// length in `length` then. A chunked body, a bad or too long length, or a head past its
// bound is bad.
TConsoleReadState ConsoleRequestState(std::string_view bytes, size_t& length);
// The request in `bytes` (whole, as ConsoleRequestState found). nullopt for a request line
// that is no request.
std::optional<TConsoleRequest> ParseConsoleRequest(std::string_view bytes);
// "a=1&b=x+y%21" as its fields, decoded; a field without "=" has an empty value.
std::map<std::string, std::string> ParseFormFields(std::string_view body);
// The text with %XX and "+" decoded.
std::string FormDecode(std::string_view text);

// Who asks, and what this run allows.
struct TConsoleAccess {
  std::string token;  // made at start and put in every page; a change must carry it
  int listener_port = -1;
  bool this_machine = true;  // the peer is this machine
  bool lan_view = false;     // allowed LAN clients may look
  bool lan_change = false;   // ... and change
};

enum class TConsoleVerdict {
  kRead,         // a GET or HEAD: it changes nothing
  kChange,       // a POST that passed every check
  kWrongHost,    // the Host is not the agent's own
  kLanClosed,    // a LAN client, and the console is for this machine only
  kLanReadOnly,  // a LAN client may look but not change
  kMethod,       // neither GET, HEAD nor POST
  kForeignSite,  // Origin or Sec-Fetch-Site say another site sent it
  kBadToken,     // no token, or not this run's
};

TConsoleVerdict JudgeConsoleRequest(const TConsoleRequest& request, const TConsoleAccess& access);
// The whole response a refused request gets (kRead and kChange are no refusal).
std::string ConsoleRefusal(TConsoleVerdict verdict);

// The console's pages, served by the app: called on a session's thread, so it reads
// published state only and never waits for the app thread (a change is posted to it).
class TConsoleService {
 public:
  virtual ~TConsoleService() = default;
  // The token this run's pages carry.
  virtual const std::string& Token() const = 0;
  // The whole response to a request the door let through (`verdict` kRead or kChange).
  virtual std::string Answer(const TConsoleRequest& request, TConsoleVerdict verdict) = 0;
};

}  // namespace mk
