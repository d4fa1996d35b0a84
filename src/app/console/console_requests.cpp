#include "app/console/console_requests.h"

#include <charconv>
#include <sstream>

namespace mk {

bool ReadAccessLine(const std::string& line, std::string& route, std::string& status, int64_t& bytes) {
  // "<date> <time> [<session>] <client> <METHOD> <URL> <status|-> <bytes> <route> ...":
  // every field one word (the access log escapes blanks in what the browser sent).
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; words.size() < 9 && in >> word;) words.push_back(word);
  if (words.size() < 9 || words[2].front() != '[') return false;
  status = words[6];
  const std::string& count = words[7];
  auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), bytes);
  if (error != std::errc() || end != count.data() + count.size()) return false;
  route = words[8] == "-" ? "none" : words[8];
  if (route != "direct" && route != "proxy" && route != "node" && route != "none") return false;
  return true;
}

void TConsoleRequests::Add(const std::string& line) {
  std::string route, status;
  int64_t bytes = 0;
  const bool counted = ReadAccessLine(line, route, status, bytes);
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  if (lines_.size() > kKeptLines) lines_.pop_front();
  if (!counted) return;
  ++tally_.requests[{route, status}];
  tally_.bytes_to_browsers += bytes;
}

std::vector<std::string> TConsoleRequests::Lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

TRequestTally TConsoleRequests::Tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

}  // namespace mk
