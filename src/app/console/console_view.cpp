/*
 * Builds the console's view on the app thread. GatherConsoleView reads the main logic, route
 * selection, listener, open questions, node list, proxy list and checker, cookie rules and log,
 * settings and session counters into one value. A part whose owner pointer is null is skipped, so
 * its fields keep their defaults. Helpers split text into non-empty lines, turn settings into
 * name/value rows with secrets masked, and read node counts out of the panel's text.
 */
#include "app/console/console_view.h"

#include <charconv>
#include <sstream>
#include <variant>

#include "app/agent.h"
#include "app/list_freshness.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/tick.h"
#include "engine/upstream_pool.h"

namespace mk {
namespace {

// Empty lines are dropped, so a trailing newline adds no row.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Passwords are the user's own business, not a page's: shown only as set or not.
bool IsSecret(const std::string& name) {
  // Any setting whose name contains "pass" is masked; the match is case-sensitive.
  return name.find("pass") != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> SettingsRows(const TSettings& settings) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SettingField& field : SettingsTable()) {
    std::string value = std::visit(
        [&settings](auto member) -> std::string {
          const auto& v = settings.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>)
            return v;
          else if constexpr (std::is_same_v<V, bool>)
            return v ? "on" : "off";
          else
            return std::to_string(v);
        },
        field.member);
    // Only whether a secret is set is shown: empty gives "(not set)", anything else "(set)".
    if (IsSecret(field.name)) value = value.empty() ? "(not set)" : "(set)";
    rows.emplace_back(field.name, value);
  }
  return rows;
}

void GatherProxies(TAgent& agent, TConsoleView& view) {
  std::vector<TProxyHealthRow> health;
  // Without route selection, the rows carry no learned health and none is penalised.
  if (TRouteSelection* routes = agent.Routes()) health = routes->ProxyHealth();
  auto rows = agent.ProxyList.Rows();
  view.proxies.reserve(rows->size());
  for (const ProxyEntry& entry : *rows) {
    TConsoleProxyRow row{
        entry.Addr, entry.Port(), entry.Working(), entry.Anonymous(), entry.Speed(), entry.LastTest(), {}, false, {}};
    // Until its check ends a row shows its old verdict: this says a new one is coming.
    if (entry.State == csTesting) row.check = "running";
    if (entry.State == csQueued) row.check = "queued";
    // Matched by host and port; should several health rows match, the last one decides.
    for (const TProxyHealthRow& h : health) {
      if (h.host != entry.Addr || h.port != entry.Port()) continue;
      row.learned = DescribeProxyHealth(h);
      row.penalised = h.penalised_for_ms > 0;
    }
    // Counted by the Working verdict, not by State, so a row under check still counts by its old
    // verdict.
    switch (CheckStateFromWorking(entry.Working())) {
      case csWorking:
        ++view.proxies_good;
        break;
      case csInvalid:
        ++view.proxies_bad;
        break;
      default:
        ++view.proxies_untested;
        break;
    }
    // Penalised is counted apart from good, bad and untested, so a row can be in both.
    if (row.penalised) ++view.proxies_penalised;
    view.proxies.push_back(std::move(row));
  }
  if (TCheckEngine* checker = agent.Checker()) {
    view.checks_running = checker->RunningChecks();
    view.checks_waiting = checker->RestToCheck();
    view.check_status = checker->StatusText();
    const TCheckEngine::TTally& tally = checker->Tally();
    view.checks_working = tally.working;
    view.checks_failed = tally.failed;
    view.checks_aborted = tally.aborted;
  }
}

}  // namespace

void ReadNodeCounts(const std::string& panel, int& good, int& untested, int& bad) {
  // Reads the number after the first occurrence of the word; from_chars leaves `into` as it was
  // when no digits follow. "Nodes: good 2 | untested 1 | bad 0" gives 2, 1 and 0.
  auto number_after = [&panel](const char* word, int& into) {
    size_t at = panel.find(word);
    if (at == std::string::npos) return;
    at += std::char_traits<char>::length(word);
    std::from_chars(panel.data() + at, panel.data() + panel.size(), into);
  };
  number_after("good ", good);
  number_after("untested ", untested);
  number_after("bad ", bad);
}

TConsoleView GatherConsoleView(TAgent& agent) {
  TConsoleView view;
  // Set on every gathering, so a published view is always marked ready.
  view.ready = true;
  view.gathered_ms = GetTickCount();
  if (TMainLogic* main = agent.Main()) {
    view.status_lines = Lines(main->StatusText());
    view.sessions = main->ConnectionOverview();
    view.node_link = main->NodeLinkLine();
    view.counted_sessions = main->CountedSessions();
    view.node_counts = main->Panels().panel[3];
    ReadNodeCounts(view.node_counts, view.nodes_good, view.nodes_untested, view.nodes_bad);
  }
  if (TRouteSelection* routes = agent.Routes()) {
    view.mode = routes->SurfMode();
    view.reason = routes->ReasonText();
    view.good_nodes = routes->GooDList().Lines();
    view.bad_nodes = routes->BadList().Lines();
    view.hop_failures = routes->HopFailures();
    view.destination_faults = routes->DestinationFaults();
    const TRouteSelection::TQuestionCounts questions = routes->QuestionCounts();
    view.questions_asked = questions.asked;
    view.answers_this_request = questions.this_request;
    view.answers_switch_mode = questions.switch_mode;
    view.answers_no = questions.no;
  }
  if (TProxyServer* listener = agent.Listener()) view.port = listener->BoundPort();
  view.questions = Prompt().OpenQuestionList();
  view.nodes = PublishedNodeList().Get()->Lines();
  GatherProxies(agent, view);
  view.cookie_rules = *CookieRulesSnapshot().Get();
  const auto& log = CookieLog().Rows();
  // Keeps the newest kConsoleCookieRows: 350 rows skip 150 and keep the last 200, oldest first.
  const size_t skip = log.size() > kConsoleCookieRows ? log.size() - kConsoleCookieRows : 0;
  view.cookie_log.assign(log.begin() + static_cast<std::ptrdiff_t>(skip), log.end());
  view.settings = SettingsRows(Settings());
  // Each counter is loaded on its own, so the figures may come from slightly different instants.
  view.socks_sessions = agent.SessionContext().socks_sessions.load();
  view.outgoing_aborts = agent.SessionContext().outgoing_aborts.load();
  view.pooled_links = static_cast<int64_t>(TUpstreamPool::Shared().IdleCount());
  return view;
}

}  // namespace mk
