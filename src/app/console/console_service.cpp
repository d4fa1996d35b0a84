/*
 * Serves the console over HTTP. Answer stamps the time of each request, sends a change verdict to
 * Change, any other verdict but a read to ConsoleRefusal, and reads to Page. Page serves the
 * stylesheet, the script, the metrics or an HTML page built from one published view; Change checks
 * the form, numbers the action, hands it to carry_ and redirects to a page that carries that
 * number. The number ties the two together: a page shows a change as pending while the view has
 * not yet done it. Every response is built by ConsoleResponse with the same headers.
 */
#include "app/console/console_service.h"

#include <sys/random.h>

#include <charconv>

#include "app/console/console_assets.h"
#include "app/console/console_metrics.h"
#include "app/console/console_pages.h"
#include "common/tick.h"

namespace mk {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

std::string NotFound(bool head_only) {
  return ConsoleResponse("404 Not Found", "text/plain; charset=utf-8", "The console has no such page. Start at /\n",
                         head_only);
}

std::string BadForm(const std::string& why) {
  return ConsoleResponse("400 Bad Request", "text/plain; charset=utf-8", why + "\n");
}

// A missing field gives an empty string, so callers treat absent and empty alike.
std::string FormValue(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace

std::string MakeConsoleToken() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  // Loops until all 16 bytes are filled: a short read adds what it got, and a failed call (n <= 0)
  // simply tries again.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xa7 gives "a7", so 16 bytes
  // give 32 characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string ConsoleResponse(std::string_view status, std::string_view content_type, std::string_view body,
                            bool head_only, std::string_view extra_fields) {
  std::string response = "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Type: ";
  response += content_type;
  // Referrer-Policy same-origin, not no-referrer: under no-referrer a browser sends the
  // console's own form POSTs with "Origin: null", which the door must refuse as it would
  // another site's. Other sites still learn nothing of the console's addresses.
  response += "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nCache-Control: no-store\r\n"
              "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n";
  // Each extra field must end in its own "\r\n", as Change's Location field does, since the next
  // header follows directly.
  response += extra_fields;
  response += "Connection: close\r\n\r\n";
  // For HEAD the headers, Content-Length included, still describe the full body; only the body is
  // left off.
  if (!head_only) response += body;
  return response;
}

TConsolePages::TConsolePages(std::string token, std::shared_ptr<TConsoleRequests> requests,
                             std::function<void(const TConsoleAction&)> carry)
    : token_(std::move(token)), requests_(std::move(requests)), carry_(std::move(carry)) {}

bool TConsolePages::ViewedWithin(int64_t now, int64_t within_ms) const {
  // The stamp stays -1 until the first Answer, so nothing counts as viewed before then.
  const int64_t at = viewed_at_.load(std::memory_order_relaxed);
  return at >= 0 && now - at <= within_ms;
}

std::string TConsolePages::Answer(const TConsoleRequest& request, TConsoleVerdict verdict) {
  // Stamped before the verdict is looked at, so refused requests count as views too.
  viewed_at_.store(GetTickCount(), std::memory_order_relaxed);
  if (verdict == TConsoleVerdict::kChange) return Change(request);
  if (verdict != TConsoleVerdict::kRead) return ConsoleRefusal(verdict);
  return Page(request, request.method == "HEAD");
}

std::string TConsolePages::Page(const TConsoleRequest& request, bool head_only) {
  const std::string& path = request.path;
  if (path == "/console.css")
    return ConsoleResponse("200 OK", "text/css; charset=utf-8", kConsoleStylesheet, head_only);
  if (path == "/console.js")
    return ConsoleResponse("200 OK", "text/javascript; charset=utf-8", kConsoleScript, head_only);
  // One snapshot serves the whole page, so the pending check and the page agree.
  auto view = view_.Get();
  const auto query = ParseFormFields(request.query);
  TPageFrame frame;
  frame.token = token_;
  uint64_t after = 0;
  const std::string wanted = FormValue(query, "after");
  // A missing or non-numeric "after" leaves 0, which is never pending.
  std::from_chars(wanted.data(), wanted.data() + wanted.size(), after);
  // Pending only when after > actions_done and after <= actions_asked_: with 5 asked and 3 done,
  // after=5 is pending, after=3 is done, and after=9 was never asked, so it cannot keep a page
  // reloading.
  frame.change_pending = after > view->actions_done && after <= actions_asked_.load();
  if (path == "/metrics") {
    return ConsoleResponse("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                           MetricsText(*view, requests_->Tally(), ReadProcessFigures()), head_only);
  }
  std::string body;
  if (path == "/" || path == "/status")
    body = StatusPage(*view, frame);
  else if (path == "/proxies")
    body = ProxiesPage(*view, frame);
  else if (path == "/nodes")
    body = NodesPage(*view, frame);
  else if (path == "/requests")
    body = RequestsPage(requests_->Lines(), FormValue(query, "q"), frame);
  else if (path == "/cookies")
    body = CookiesPage(*view, frame);
  else if (path == "/settings")
    body = SettingsPage(*view, frame);
  else
    return NotFound(head_only);
  return ConsoleResponse("200 OK", kHtml, body, head_only);
}

std::string TConsolePages::Change(const TConsoleRequest& request) {
  TConsoleAction action;
  std::string back = "/";
  if (request.path == "/mode") {
    action.kind = TConsoleAction::Kind::kMode;
    action.value = FormValue(request.form, "mode");
    if (action.value != "direct" && action.value != "murkel" && action.value != "super")
      return BadForm("Unknown surf mode: direct, murkel or super.");
  } else if (request.path == "/answer") {
    action.kind = TConsoleAction::Kind::kAnswer;
    action.value = FormValue(request.form, "answer");
    const std::string id = FormValue(request.form, "id");
    // The whole id must be digits: "12x" fails the end check, and an empty id is refused outright.
    auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), action.question);
    if (error != std::errc() || end != id.data() + id.size() || id.empty()) return BadForm("Which question?");
    if (action.value != "yes" && action.value != "once" && action.value != "no")
      return BadForm("An answer is yes, once or no.");
  } else if (request.path == "/check") {
    action.kind = TConsoleAction::Kind::kCheck;
    back = "/proxies";
  } else if (request.path == "/proxies/add") {
    action.kind = TConsoleAction::Kind::kAddProxies;
    action.value = FormValue(request.form, "text");
    // A field holding only blanks, tabs or line breaks counts as empty.
    if (action.value.find_first_not_of(" \t\r\n") == std::string::npos) return BadForm("No proxies given.");
    back = "/proxies";
  } else {
    // Answered with a body, since head_only is false here.
    return NotFound(false);
  }
  // Pre-increment: the first change is 1, so 0 is never an action's number and a plain page is
  // never pending.
  action.number = ++actions_asked_;
  carry_(action);
  // The change is made on the app thread; the page it leads to says so until it shows.
  const std::string location = back + "?after=" + std::to_string(action.number);
  return ConsoleResponse("303 See Other", "text/plain; charset=utf-8", "See " + location + "\n", false,
                         "Location: " + location + "\r\n");
}

}  // namespace mk
