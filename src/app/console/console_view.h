#pragma once

// What the console's pages show, gathered on the app thread and published whole: a
// session that serves a page reads one of these and never waits for the app thread.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/prompt.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "engine/proxy_health.h"

namespace mk {

class TAgent;

struct TConsoleProxyRow {
  std::string address;
  std::string port;
  std::string working;  // "Yes", "No" or empty (untested)
  std::string anonymous;
  std::string speed;
  std::string last_test;
  std::string learned;  // what use taught: uses, failures, penalty and why
  bool penalised = false;
  std::string check;  // "running" or "queued" while a check has the row, else empty
};

struct TConsoleView {
  bool ready = false;       // gathered at least once
  int64_t gathered_ms = 0;  // tick of the gathering

  // ---- status
  int mode = 0;
  std::string reason;                     // of the last change of the mode
  std::vector<std::string> status_lines;  // as --status tells them
  std::vector<PromptPort::OpenQuestion> questions;
  std::vector<std::string> sessions;  // the connection overview
  std::string node_link;
  std::string last_action;    // what the last change from the console came to
  uint64_t actions_done = 0;  // the number of the last change from the console carried out
  int port = -1;

  // ---- proxies
  std::vector<TConsoleProxyRow> proxies;
  int checks_running = 0;
  int checks_waiting = 0;  // rows of the running check not yet checked
  std::string check_status;

  // ---- nodes
  std::vector<std::string> nodes;  // the node list's rows
  std::vector<std::string> good_nodes, bad_nodes;
  std::string node_counts;  // "Nodes: good g | untested u | bad b"

  // ---- cookies
  CookieRules cookie_rules;
  std::vector<CookieLogRow> cookie_log;  // the newest, oldest first

  // ---- settings (read-only), in the store's order
  std::vector<std::pair<std::string, std::string>> settings;

  // ---- counts for the metrics
  int counted_sessions = 0;
  int64_t socks_sessions = 0;
  int outgoing_aborts = 0;
  int proxies_good = 0, proxies_untested = 0, proxies_bad = 0, proxies_penalised = 0;
  int nodes_good = 0, nodes_untested = 0, nodes_bad = 0;
  int64_t pooled_links = 0;  // upstream connections (nodes, proxies, web servers) kept idle for the next request
  std::array<int64_t, kHopFailureKinds> hop_failures{};  // by THopFailure
  int64_t destination_faults = 0;                        // of those, the ones the destination was blamed for
  int64_t checks_working = 0, checks_failed = 0, checks_aborted = 0;  // finished checks
  int64_t questions_asked = 0;
  int64_t answers_this_request = 0, answers_switch_mode = 0, answers_no = 0;
};

// The cookie log rows a page shows at most.
inline constexpr size_t kConsoleCookieRows = 200;

// The agent's state now (app thread).
TConsoleView GatherConsoleView(TAgent& agent);

// "Nodes: good 2 | untested 1 | bad 0" read into its counts; untouched where a number is missing.
void ReadNodeCounts(const std::string& panel, int& good, int& untested, int& bad);

}  // namespace mk
