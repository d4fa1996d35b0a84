/*
 * Renders the console's HTML pages from a gathered TConsoleView and a TPageFrame that carries the
 * form token and whether a posted change is pending. Every page goes through Document, which
 * builds the head, the navigation and a div with id "live" that the console script refreshes.
 * Forms that must keep their typed contents are passed as before_live and placed outside that div.
 * Each posting form carries the frame's token in a hidden field, and text from the view passes
 * through HtmlEscape, while fixed captions and labels are written as they are.
 */
#include "app/console/console_pages.h"

#include <algorithm>

#include "common/text_fields.h"
#include "engine/route_selection.h"
#include "http/status_page.h"

namespace mk {
namespace {

struct TNavItem {
  const char* path;
  const char* title;
};
// This order is the order of the header links; a link is marked current when its path equals the
// path given to Document exactly.
constexpr TNavItem kNav[] = {{"/", "Status"},           {"/proxies", "Proxies"}, {"/nodes", "Nodes"},
                             {"/requests", "Requests"}, {"/cookies", "Cookies"}, {"/settings", "Settings"}};

// The tray's three pictures of the modes, as marks that need no image.
const char* ModeMark(int mode) {
  switch (mode) {
    case smMurkel:
      return "&#9681;";  // half shaded: through a public proxy
    case smSuperMurkel:
      return "&#9679;";  // full: through a relay node
    default:
      return "&#9675;";  // open: straight to the net
  }
}

// Only the title is escaped here; live and before_live are inserted as given, so callers build
// them from parts that are already escaped.
std::string Document(const char* path, const std::string& title, const std::string& live, const TPageFrame& frame,
                     const std::string& before_live = {}) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Murkeler: " +
      HtmlEscape(title) + "</title><link rel=\"stylesheet\" href=\"/console.css\">";
  // Without a script, a page waiting for a change reloads itself.
  if (frame.change_pending) html += "<meta http-equiv=\"refresh\" content=\"1\">";
  // The deferred script runs after the document is parsed, so it finds the live element.
  html += "<script src=\"/console.js\" defer></script></head><body><header><span class=\"brand\">Murkeler</span><nav>";
  for (const TNavItem& item : kNav) {
    html += std::string("<a href=\"") + item.path + "\"" +
            (std::string_view(path) == item.path ? " aria-current=\"page\"" : "") + ">" + item.title + "</a>";
  }
  html += "</nav></header><main><h1>" + HtmlEscape(title) + "</h1>" + before_live + "<div id=\"live\">" + live +
          "</div></main></body></html>\n";
  return html;
}

std::string TokenField(const TPageFrame& frame) {
  return "<input type=\"hidden\" name=\"token\" value=\"" + HtmlEscape(frame.token) + "\">";
}

std::string List(const std::vector<std::string>& items, const char* empty) {
  // The empty text goes in unescaped, so callers pass fixed text only.
  if (items.empty()) return std::string("<p class=\"none\">") + empty + "</p>";
  std::string html = "<ul>";
  for (const std::string& item : items) html += "<li>" + HtmlEscape(item) + "</li>";
  return html + "</ul>";
}

std::string Cell(const std::string& text) {
  return "<td>" + HtmlEscape(text) + "</td>";
}

std::string TableHead(std::initializer_list<const char*> captions) {
  std::string html = "<div class=\"scroll\"><table><thead><tr>";
  for (const char* caption : captions) html += std::string("<th>") + caption + "</th>";
  return html + "</tr></thead><tbody>";
}

constexpr const char* kTableEnd = "</tbody></table></div>";

// Whether a change is still being made, and what the last one came to.
std::string ChangeNotes(const TConsoleView& view, const TPageFrame& frame) {
  std::string html;
  // Shared by the status and proxies pages, so a pending change and the last result show on both.
  if (frame.change_pending) html += "<p class=\"note\">The change is being made&hellip;</p>";
  if (!view.last_action.empty()) html += "<p class=\"note\">Last change: " + HtmlEscape(view.last_action) + "</p>";
  return html;
}

std::string ModeSection(const TConsoleView& view, const TPageFrame& frame) {
  // The mode is clamped before it indexes kSurfModeListNames, so an out-of-range value such as 5
  // shows as mode 2 instead of reading past the array.
  const int mode = std::clamp(view.mode, 0, 2);
  std::string html = "<section><h2>Surf mode</h2><p class=\"mode mode-" + std::string(SurfModeShortName(mode)) +
                     "\"><span class=\"mark\">" + ModeMark(mode) + "</span> " +
                     kSurfModeListNames[static_cast<size_t>(mode)] + "</p>";
  if (!view.reason.empty()) html += "<p class=\"note\">" + HtmlEscape(view.reason) + "</p>";
  html += "<form method=\"post\" action=\"/mode\" class=\"modes\">" + TokenField(frame);
  // There is one button per mode; the one in use is disabled, so the form can only post a
  // different mode.
  for (int m = 0; m < 3; ++m) {
    html += std::string("<button name=\"mode\" value=\"") + SurfModeShortName(m) + "\"" +
            (m == mode ? " disabled" : "") + "><span class=\"mark\">" + ModeMark(m) + "</span> " +
            kSurfModeListNames[static_cast<size_t>(m)] + "</button>";
  }
  html += "</form>";
  return html + ChangeNotes(view, frame) + "</section>";
}

std::string QuestionsSection(const TConsoleView& view, const TPageFrame& frame) {
  std::string html = "<section><h2>Open questions</h2>";
  if (view.questions.empty()) return html + "<p class=\"none\">None: no request waits for an answer.</p></section>";
  for (const PromptPort::OpenQuestion& q : view.questions) {
    html += "<form method=\"post\" action=\"/answer\" class=\"question\">" + TokenField(frame) +
            "<input type=\"hidden\" name=\"id\" value=\"" + std::to_string(q.id) + "\"><p>" + HtmlEscape(q.text) +
            "</p>";
    // Questions with two yes answers post "once" or "yes"; Carry reads any value other than "no"
    // and "once" as Yes.
    if (q.two_yes) {
      html += std::string("<button name=\"answer\" value=\"once\">") + kOnceLabel + "</button>";
      html += std::string("<button name=\"answer\" value=\"yes\">") + kForGoodLabel + "</button>";
    } else {
      html += "<button name=\"answer\" value=\"yes\">Yes</button>";
    }
    html += "<button name=\"answer\" value=\"no\">No</button></form>";
  }
  return html + "</section>";
}

}  // namespace

// Any mode that is neither murkel nor super maps to "direct", which also names the remaining
// button in ModeSection.
const char* SurfModeShortName(int mode) {
  switch (mode) {
    case smMurkel:
      return "murkel";
    case smSuperMurkel:
      return "super";
    default:
      return "direct";
  }
}

std::string StatusPage(const TConsoleView& view, const TPageFrame& frame) {
  std::string live = ModeSection(view, frame) + QuestionsSection(view, frame);
  live += "<section><h2>Running sessions</h2>" + List(view.sessions, "None.") + "</section>";
  live += "<section><h2>Node link</h2><p>" + HtmlEscape(view.node_link) + "</p></section>";
  live += "<section><h2>What the agent reports</h2>" + List(view.status_lines, "Not gathered yet.") + "</section>";
  return Document("/", "Status", live, frame);
}

std::string ProxiesPage(const TConsoleView& view, const TPageFrame& frame) {
  // The check and add forms go before the live part, so a refresh never clears a half-typed list
  // of proxies.
  std::string check =
      "<form method=\"post\" action=\"/check\">" + TokenField(frame) + "<button>Check all proxies</button></form>";
  check += "<form method=\"post\" action=\"/proxies/add\" class=\"add\">" + TokenField(frame) +
           "<textarea name=\"text\" rows=\"3\" aria-label=\"Proxies to add\" "
           "placeholder=\"One a line: address:port, address port, or a list file's rows\"></textarea>"
           "<button>Add to the list</button></form>";
  check += ChangeNotes(view, frame);
  std::string live = "<p>" + std::to_string(view.proxies.size()) +
                     " in the list: " + std::to_string(view.proxies_good) + " working, " +
                     std::to_string(view.proxies_untested) + " untested, " + std::to_string(view.proxies_bad) +
                     " not working, " + std::to_string(view.proxies_penalised) +
                     " penalised. Checks running: " + std::to_string(view.checks_running) + "</p>";
  if (!view.check_status.empty()) live += "<p class=\"note\">Checker: " + HtmlEscape(view.check_status) + "</p>";
  live += TableHead({"Address", "Port", "Working", "Anonymous", "Speed", "Last test", "Check", "What use taught"});
  for (const TConsoleProxyRow& row : view.proxies) {
    // The row class follows the Working text: "Yes" gives good, "No" gives bad, and anything else
    // gives untested; the stylesheet colours the third cell by it.
    const char* kind = row.working == "Yes" ? "good" : row.working == "No" ? "bad" : "untested";
    live += std::string("<tr class=\"") + kind + (row.penalised ? " penalised" : "") + "\">" + Cell(row.address) +
            Cell(row.port) + Cell(row.working) + Cell(row.anonymous) + Cell(row.speed) + Cell(row.last_test) +
            Cell(row.check) + Cell(row.learned) + "</tr>";
  }
  live += kTableEnd;
  return Document("/proxies", "Proxies", live, frame, check);
}

std::string NodesPage(const TConsoleView& view, const TPageFrame& frame) {
  std::string live = "<p>" + HtmlEscape(view.node_counts) + "</p><p>" + HtmlEscape(view.node_link) + "</p>";
  live += "<h2>Node list</h2>" + List(view.nodes, "The node list is empty.");
  auto rows = [](const std::vector<std::string>& lines) {
    std::string html = TableHead({"Address", "Port", "Message"});
    for (const std::string& line : lines)
      html += "<tr>" + Cell(TabField(line, 0)) + Cell(TabField(line, 1)) + Cell(TabField(line, 4)) + "</tr>";
    return html + kTableEnd;
  };
  live += "<h2>Nodes that worked</h2>" +
          (view.good_nodes.empty() ? std::string("<p class=\"none\">None yet.</p>") : rows(view.good_nodes));
  live += "<h2>Nodes that failed</h2>" +
          (view.bad_nodes.empty() ? std::string("<p class=\"none\">None.</p>") : rows(view.bad_nodes));
  return Document("/nodes", "Nodes", live, frame);
}

std::string RequestsPage(const std::vector<std::string>& lines, const std::string& filter, const TPageFrame& frame) {
  // The filter form uses GET, so the filter travels in the query string and the script's refetch
  // of the page address keeps the filtered view.
  std::string form =
      "<form method=\"get\" action=\"/requests\" class=\"filter\"><input name=\"q\" value=\"" + HtmlEscape(filter) +
      "\" placeholder=\"Filter: host, status, route\" aria-label=\"Filter\"><button>Filter</button></form>";
  std::vector<std::string> shown;
  // Lines are walked from the end so the newest comes first; the filter is a plain, case-sensitive
  // substring match, and an empty filter keeps every line, giving for example "3 of the last 200
  // requests".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (filter.empty() || it->find(filter) != std::string::npos) shown.push_back(*it);
  std::string live = "<p>" + std::to_string(shown.size()) + " of the last " + std::to_string(lines.size()) +
                     " requests, newest first.</p><pre class=\"log\">";
  for (const std::string& line : shown) live += HtmlEscape(line) + "\n";
  live += "</pre>";
  return Document("/requests", "Requests", live, frame, form);
}

std::string CookiesPage(const TConsoleView& view, const TPageFrame& frame) {
  static constexpr const char* kPermission[] = {"read and set", "read only", "set only"};
  std::string live = "<h2>Rules</h2>";
  if (view.cookie_rules.empty()) {
    live += "<p class=\"none\">No rules: the cookie settings apply to every site.</p>";
  } else {
    live += TableHead({"Site", "Allowed"});
    for (const CookieRule& rule : view.cookie_rules) {
      // A permission of one digit from 0 to 2 names one of the three permissions, so "1" shows as
      // "read only"; any other text is shown as it stands.
      const int code = rule.permission.size() == 1 ? rule.permission[0] - '0' : -1;
      live += "<tr>" + Cell(rule.site) + Cell(code >= 0 && code < 3 ? kPermission[code] : rule.permission) + "</tr>";
    }
    live += kTableEnd;
  }
  live += "<h2>Cookie log</h2>";
  if (view.cookie_log.empty()) {
    live += "<p class=\"none\">Nothing logged (logging is set in the cookie control).</p>";
  } else {
    live += TableHead({"Time", "Site", "Action", "Status", "Content"});
    // The log is walked from its end, so its last entry becomes the first row.
    for (auto it = view.cookie_log.rbegin(); it != view.cookie_log.rend(); ++it)
      live +=
          "<tr>" + Cell(it->Time) + Cell(it->Site) + Cell(it->Action) + Cell(it->Status) + Cell(it->Content) + "</tr>";
    live += kTableEnd;
  }
  return Document("/cookies", "Cookies", live, frame);
}

std::string SettingsPage(const TConsoleView& view, const TPageFrame& frame) {
  std::string live =
      "<p class=\"note\">Read-only here: the settings are changed in the desktop program's dialog or in the settings "
      "store.</p>";
  live += TableHead({"Setting", "Value"});
  // Settings are shown in the order of the view's name and value pairs, each escaped by Cell.
  for (const auto& [name, value] : view.settings) live += "<tr>" + Cell(name) + Cell(value) + "</tr>";
  live += kTableEnd;
  return Document("/settings", "Settings", live, frame);
}

}  // namespace mk
