/*
 * Builds the text of the console's metrics page from a gathered console view, a tally of ended
 * requests and two figures read from /proc. TMetricsWriter appends everything to one string:
 * Family writes the HELP and TYPE lines and remembers the name, and each later Sample is written
 * under that name until the next Family. Samples must therefore follow their own family.
 * ReadProcessFigures leaves a figure at -1 when its source cannot be read, and MetricsText then
 * leaves that family out.
 */
#include "app/console/console_metrics.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace mk {
namespace {

// A label value with the three characters the format escapes.
std::string LabelValue(const std::string& text) {
  // A backslash or double quote gets a backslash before it, and a newline becomes the two
  // characters backslash and n, so a"b comes out as a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// THopFailure as a label value: HopFailureText's words in lower case, joined by '_'
// ("time-out": "time_out").
std::string HopFailureLabel(THopFailure why) {
  std::string label = HopFailureText(why);
  // Letters and digits are lowered and kept; every other character, space and hyphen alike,
  // becomes '_'.
  for (char& c : label)
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                    : '_';
  return label;
}

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

class TMetricsWriter {
 public:
  void Family(const char* name, const char* type, const char* help) {
    // name_ is the name each following Sample writes, so a Sample before any Family would write an
    // empty name.
    name_ = name;
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(int64_t value, const std::string& labels = {}) {
    // With labels the line reads name{labels} value; with none it reads name value.
    text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
  }
  // A family of one sample.
  void One(const char* name, const char* type, const char* help, int64_t value) {
    Family(name, type, help);
    Sample(value);
  }
  // The three samples of a family split as good, untested and bad under `label`.
  void ByVerdict(const char* label, int64_t good, int64_t untested, int64_t bad) {
    Sample(good, Label(label, "good"));
    Sample(untested, Label(label, "untested"));
    Sample(bad, Label(label, "bad"));
  }
  // Moves the text out, so it is meant to be called once, after the last sample.
  std::string Text() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace

TProcessFigures ReadProcessFigures() {
  TProcessFigures figures;
  std::error_code error;
  int64_t count = 0;
  // Counts the entries of /proc/self/fd; any error while iterating discards the count, leaving
  // open_descriptors at -1.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  if (!error) figures.open_descriptors = count;
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two fields of statm are the total size and the resident set, both in pages; for
  // example, 2500 resident pages × 4096 gives 10240000 bytes.
  if (statm >> size >> resident) figures.resident_bytes = resident * sysconf(_SC_PAGESIZE);
  return figures;
}

std::string MetricsText(const TConsoleView& view, const TRequestTally& tally, const TProcessFigures& process) {
  TMetricsWriter w;
  w.Family("murkeler_requests_total", "counter",
           "Requests that ended, by the route they took and the status the browser got.");
  // Each key is a (route, status) pair, giving one sample per pair with both labels.
  for (const auto& [key, count] : tally.requests)
    w.Sample(count, Label("route", key.first) + "," + Label("status", key.second));
  w.Family("murkeler_browser_bytes_total", "counter", "Bytes of answers sent to browsers.");
  w.Sample(tally.bytes_to_browsers);
  w.Family("murkeler_surf_mode", "gauge", "The surf mode: 1 for the one in use.");
  static constexpr const char* kModes[] = {"direct", "murkel", "super"};
  // The index into kModes is the mode number, so a mode outside 0 to 2 gives three zeros.
  for (int mode = 0; mode < 3; ++mode) w.Sample(view.mode == mode ? 1 : 0, Label("mode", kModes[mode]));
  w.One("murkeler_sessions", "gauge", "Browser connections routed and not yet ended.", view.counted_sessions);
  w.One("murkeler_socks_sessions_total", "counter", "Connections that opened with a SOCKS handshake.",
        view.socks_sessions);
  w.Family("murkeler_hop_failures_total", "counter", "Hops through public proxies that failed, by how they failed.");
  // One sample per failure kind, from 0 up to kHopFailureKinds, labelled with HopFailureLabel's
  // text.
  for (size_t kind = 0; kind < kHopFailureKinds; ++kind)
    w.Sample(view.hop_failures[kind], Label("kind", HopFailureLabel(static_cast<THopFailure>(kind))));
  w.One("murkeler_hop_failures_destination_total", "counter",
        "Of the failed hops, those blamed on a destination that failed through other proxies too.",
        view.destination_faults);
  w.One("murkeler_outgoing_aborts_total", "counter", "Upstream connections that ended with an error.",
        view.outgoing_aborts);
  w.Family("murkeler_proxies", "gauge", "Public proxies in the list, by the verdict of their last check.");
  // ByVerdict writes good, untested and bad as three samples of the family just opened.
  w.ByVerdict("verdict", view.proxies_good, view.proxies_untested, view.proxies_bad);
  w.One("murkeler_proxies_penalised", "gauge", "Public proxies the choosers skip for a while after failures.",
        view.proxies_penalised);
  w.Family("murkeler_nodes", "gauge", "Relay nodes of the node list, by what use taught.");
  w.ByVerdict("state", view.nodes_good, view.nodes_untested, view.nodes_bad);
  w.One("murkeler_links_pooled", "gauge",
        "Connections to relay nodes, public proxies and web servers kept idle for the next request.",
        view.pooled_links);
  w.One("murkeler_checks_running", "gauge", "Proxy checks under way.", view.checks_running);
  w.One("murkeler_checks_waiting", "gauge", "Proxies of the running check not yet checked.", view.checks_waiting);
  w.Family("murkeler_checks_done_total", "counter", "Proxy checks that finished, by their result.");
  w.Sample(view.checks_working, Label("result", "working"));
  w.Sample(view.checks_failed, Label("result", "failed"));
  w.Sample(view.checks_aborted, Label("result", "aborted"));
  w.One("murkeler_questions_asked_total", "counter", "Questions about a less private route put to the user.",
        view.questions_asked);
  w.Family("murkeler_question_answers_total", "counter",
           "Answers to those questions: Yes for this request only, Yes that switched the mode, or No (also when "
           "none came in time).");
  // The three answer samples share the one family opened above.
  w.Sample(view.answers_this_request, Label("answer", "this_request"));
  w.Sample(view.answers_switch_mode, Label("answer", "switch_mode"));
  w.Sample(view.answers_no, Label("answer", "no"));
  w.One("murkeler_questions_open", "gauge", "Questions to the user not yet answered.",
        static_cast<int64_t>(view.questions.size()));
  // Left out where the kernel would not tell: a made-up zero would read as a fact.
  if (process.open_descriptors >= 0)
    w.One("process_open_fds", "gauge", "Open file descriptors.", process.open_descriptors);
  if (process.resident_bytes >= 0)
    w.One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.resident_bytes);
  return w.Text();
}

}  // namespace mk
