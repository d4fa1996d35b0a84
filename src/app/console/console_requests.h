#pragma once

// The requests the console shows and counts: every access line as a request ends, kept
// for the requests page (the newest only) and tallied for the metrics. Fed on session
// threads, read on any: one lock, held for a copy.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mk {

// What the access lines said so far.
struct TRequestTally {
  // (route kind: "direct", "proxy", "node" or "none"; status, "-" for none) -> requests
  std::map<std::pair<std::string, std::string>, int64_t> requests;
  int64_t bytes_to_browsers = 0;
};

class TConsoleRequests {
 public:
  static constexpr size_t kKeptLines = 500;

  // One access line (FormatAccessLine); any thread.
  void Add(const std::string& line);
  // The kept lines, oldest first.
  std::vector<std::string> Lines() const;
  TRequestTally Tally() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  TRequestTally tally_;
};

// The route kind, status and bytes an access line names; false for a line that is no
// access line.
bool ReadAccessLine(const std::string& line, std::string& route, std::string& status, int64_t& bytes);

}  // namespace mk
