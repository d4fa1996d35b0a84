#include "app/console/console_requests.h"

#include <charconv>
#include <string_view>

namespace mk {

bool ReadAccessLine(const std::string& line, std::string& route, std::string& status, int64_t& bytes) {
  // "<date> <time> [<session>] <client> <METHOD> <URL> <status|-> <bytes> <route> ...":
  // every field one word (the access log escapes blanks in what the browser sent). Read
  // on the session's thread as each request ends, so by hand rather than by a stream.
  std::string_view words[9];
  std::string_view rest(line);
  for (std::string_view& word : words) {
    const size_t end = rest.find(' ');
    word = rest.substr(0, end);
    if (word.empty()) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (words[2].front() != '[') return false;
  auto [end, error] = std::from_chars(words[7].data(), words[7].data() + words[7].size(), bytes);
  if (error != std::errc() || end != words[7].data() + words[7].size()) return false;
  const std::string_view kind = words[8] == "-" ? std::string_view("none") : words[8];
  if (kind != "direct" && kind != "proxy" && kind != "node" && kind != "none") return false;
  route = std::string(kind);
  status = std::string(words[6]);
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
