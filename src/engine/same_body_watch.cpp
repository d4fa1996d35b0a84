/*
 * Flags a proxy that answers two different URLs with one body that no other proxy brought for
 * either URL. Note keeps each proxy's recent answers and, for answers not flagged, adds them to a
 * per-URL table of which proxy brought which body. Confirmed marks a body as the site's own, and
 * Note never judges such a body again. Each table drops its oldest entries when full, and the
 * public calls share one mutex that OthersGave and Remember expect to be held.
 */
#include "engine/same_body_watch.h"

#include <algorithm>

namespace mk {

TBodyPrint TBodyPrint::Of(std::string_view body) {
  // FNV-1a, 64 bits: the same in every run, and fast enough for every whole answer held.
  uint64_t digest = 14695981039346656037ull;
  for (unsigned char c : body) {
    digest ^= c;
    // The unsigned multiply wraps modulo 2^64, so no body length can overflow it.
    digest *= 1099511628211ull;
  }
  return TBodyPrint{static_cast<int64_t>(body.size()), digest};
}

bool TSameBodyWatch::OthersGave(const std::string& url, const TBodyPrint& body, const std::string& proxy) const {
  auto it = by_url_.find(url);
  if (it == by_url_.end()) return false;
  auto [first, last] = it->second.equal_range(body);
  // The range holds every proxy that brought exactly this body for this URL; one proxy other than
  // the caller is enough.
  return std::any_of(first, last, [&](const auto& entry) { return entry.second != proxy; });
}

void TSameBodyWatch::Remember(const std::string& proxy, const std::string& url, const TBodyPrint& body) {
  auto it = by_url_.find(url);
  if (it == by_url_.end()) {
    // url_order_ gets a URL only when the URL is first inserted, so its front is always the oldest
    // URL still held.
    while (by_url_.size() >= kMaxUrls && !url_order_.empty()) {
      by_url_.erase(url_order_.front());
      url_order_.pop_front();
    }
    it = by_url_.emplace(url, std::multimap<TBodyPrint, std::string>{}).first;
    url_order_.push_back(url);
  }
  auto [first, last] = it->second.equal_range(body);
  // One entry per body and proxy pair, so a proxy repeating an answer does not grow the table.
  if (std::none_of(first, last, [&](const auto& entry) { return entry.second == proxy; }))
    it->second.emplace(body, proxy);
}

bool TSameBodyWatch::Note(const std::string& proxy, const std::string& url, const TBodyPrint& body, int64_t now) {
  if (body.length < kMinJudgedBytes) return false;
  std::lock_guard lock(mutex_);
  // Only a new proxy that would pass the cap evicts the least recently used one, along with its
  // history and suspicion.
  if (proxies_.count(proxy) == 0 && proxies_.size() >= kMaxProxies) {
    auto oldest = std::min_element(proxies_.begin(), proxies_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used_at < b.second.used_at; });
    proxies_.erase(oldest);
  }
  TProxyAnswers& answers = proxies_[proxy];
  answers.used_at = now;
  const bool sites_own = std::find(site_bodies_.begin(), site_bodies_.end(), body) != site_bodies_.end();
  bool repeats = false;
  for (const TAnswer& earlier : answers.recent) {
    // Say the proxy gave /a a body P and now gives /b the same P, and no other proxy brought P for
    // either URL: repeats becomes true.
    if (sites_own || earlier.url == url || !(earlier.body == body)) continue;
    // The site's own bytes at two URLs: another proxy brought them too.
    if (OthersGave(url, body, proxy) || OthersGave(earlier.url, body, proxy)) continue;
    repeats = true;
    break;
  }
  answers.recent.push_back(TAnswer{url, body});
  // The new answer is appended after the scan, so it is never compared with itself.
  if (answers.recent.size() > kAnswersPerProxy) answers.recent.pop_front();
  // A body under suspicion is no witness for other proxies' answers.
  if (repeats)
    answers.suspected_at = now;
  else
    Remember(proxy, url, body);
  return repeats;
}

void TSameBodyWatch::Confirmed(const std::string& proxy, const std::string& url, const TBodyPrint& body) {
  std::lock_guard lock(mutex_);
  Remember(proxy, url, body);
  auto it = proxies_.find(proxy);
  if (it != proxies_.end()) it->second.suspected_at = -1;
  if (std::find(site_bodies_.begin(), site_bodies_.end(), body) != site_bodies_.end()) return;
  if (site_bodies_.size() >= kMaxSiteBodies) site_bodies_.pop_front();
  site_bodies_.push_back(body);
}

bool TSameBodyWatch::Suspected(const std::string& proxy, int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = proxies_.find(proxy);
  // If suspected_at is 1000, a check at 600999 gives 599999, which is under the limit, so the
  // proxy is suspected; a check at 601000 is not.
  return it != proxies_.end() && it->second.suspected_at >= 0 && now - it->second.suspected_at < kSuspectedMs;
}

}  // namespace mk
