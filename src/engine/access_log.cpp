#include "engine/access_log.h"

#include <algorithm>
#include <string_view>

#include "common/tick.h"
#include "http/http_head.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// Characters of a URL shown at most: a log line stays a line.
constexpr size_t kMaxUrl = 2000;
constexpr size_t kMaxMethod = 24;

// One word of the line: blanks, control bytes and bytes beyond ASCII as %XX.
std::string Word(std::string_view text, size_t bound) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size() && i < bound; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > bound) out += "...";
  return out.empty() ? std::string("-") : out;
}

std::string_view FirstLine(std::string_view bytes) {
  return bytes.substr(0, bytes.find_first_of("\r\n"));
}

// Word n (from 0) of a request line; words are separated by one or more blanks.
std::string_view LineWord(std::string_view line, int n) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    size_t end = std::min(line.find(' ', at), line.size());
    if (i == n) return line.substr(at, end - at);
    at = end;
  }
}

// The method and the URL a request head names: an absolute URL as it stands, a CONNECT's
// host:port, a path with the Host field's server in front.
void DescribeRequest(std::string_view head, std::string& method, std::string& url) {
  const std::string_view line = FirstLine(head);
  method = std::string(LineWord(line, 0));
  url = std::string(LineWord(line, 1));
  if (method == "CONNECT" || url.empty() || url[0] != '/') return;
  const size_t head_length = HeadLength(head);
  const std::string host = HeadFieldValue("Host:", head.substr(0, head_length ? head_length : head.size()));
  if (!host.empty()) url = "http://" + host + url;
}

}  // namespace

std::string FormatAccessLine(const TAccessLineFields& f) {
  std::string line = FormatLastTest(f.when);
  line += " [" + std::to_string(f.session) + "] ";
  line += Word(f.client, kMaxUrl) + " ";
  line += Word(f.method, kMaxMethod) + " ";
  line += Word(f.url, kMaxUrl) + " ";
  line += (f.status > 0 ? std::to_string(f.status) : std::string("-")) + " ";
  line += std::to_string(f.bytes) + " ";
  line += (f.route.empty() ? std::string("-") : f.route) + " ";
  line += "retries=" + std::to_string(f.retries) + " ";
  line += std::to_string(f.ms) + "ms";
  if (!f.ended.empty()) line += " ended=" + f.ended;
  if (!f.site.empty()) line += " site=" + Word(f.site, kMaxUrl);
  if (!f.moved.empty()) line += " moved=" + Word(f.moved, kMaxUrl);
  return line;
}

void TAnswerStatus::Sent(const char* data, size_t len) {
  static constexpr std::string_view kVersion = "HTTP/";
  while (!done_ && len > 0) {
    const size_t before = head_.size();
    const size_t take = std::min(len, kMaxHead + 1 - before);
    head_.append(data, take);
    const size_t compared = std::min(head_.size(), kVersion.size());
    if (head_.compare(0, compared, kVersion.substr(0, compared)) != 0) {
      done_ = true;  // no HTTP answer: no status to tell
      return;
    }
    const size_t head_length = HeadLength(head_);
    if (head_length == 0) {
      if (head_.size() > kMaxHead) done_ = true;
      data += take;
      len -= take;
      continue;
    }
    const int status = HeadStatusCode(std::string_view(head_).substr(0, head_length));
    if (status < 100 || status >= 200 || status == 101) {
      status_ = std::max(status, 0);
      done_ = true;
      return;
    }
    // An interim head: the answer's own comes after it, maybe in these very bytes.
    const size_t used = head_length - before;
    head_.clear();
    data += used;
    len -= used;
  }
}

TAccessRecord::TAccessRecord() : started_(GetTickCount()) {}

void TAccessRecord::RequestBytes(const char* data, size_t len) {
  if (head_done_) return;
  head_.append(data, std::min(len, kMaxHead - std::min(kMaxHead, head_.size())));
  // Empty lines before the request line are a previous request's leftovers.
  size_t start = head_.find_first_not_of("\r\n");
  head_.erase(0, start == std::string::npos ? head_.size() : start);
  if (HeadLength(head_) == 0 && head_.size() < kMaxHead) return;
  head_done_ = true;
  // A tunnel may live long: it keeps the two words, not the head.
  DescribeRequest(head_, method_, url_);
  head_.clear();
  head_.shrink_to_fit();
}

bool TAccessRecord::HasRequest() const {
  return head_done_ || head_.find_first_of("\r\n") != std::string::npos;
}

TAccessLineFields TAccessRecord::Fields(int session, const std::string& client, int64_t bytes, int retries) const {
  TAccessLineFields f;
  f.when = std::chrono::system_clock::now();
  f.session = session;
  f.client = client;
  if (head_done_) {
    f.method = method_;
    f.url = url_;
  } else {
    DescribeRequest(head_, f.method, f.url);  // the browser left before its head was whole
  }
  f.status = answer_.Status();
  f.bytes = bytes;
  f.route = route_;
  f.site = site_;
  f.moved = moved_;
  f.retries = retries;
  f.ms = GetTickCount() - started_;
  return f;
}

}  // namespace mk
