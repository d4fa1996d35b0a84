/*
 * Remembers, for each site, its last exit, when that exit was last used, how many requests it has
 * carried in a row, and whether it failed, all under one mutex. Hold records a choice and returns
 * the exit that a live site moved off. Held and HeldByOthers read only live, unfailed entries.
 * ExitFailed marks every site on one exit, and Rows lists the live entries.
 */
#include "engine/site_exits.h"

#include <algorithm>

namespace mk {

std::string TSiteExits::Held(const std::string& site, int64_t now, int64_t idle_ms) const {
  std::lock_guard lock(mutex_);
  auto it = sites_.find(site);
  if (it == sites_.end() || it->second.failed || !Live(it->second, now, idle_ms)) return {};
  return it->second.exit;
}

std::vector<std::string> TSiteExits::HeldByOthers(const std::string& site, int64_t now, int64_t idle_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> exits;
  // An exit shared by several other sites is listed once.
  for (const auto& [name, held] : sites_)
    if (name != site && !held.failed && Live(held, now, idle_ms) &&
        std::find(exits.begin(), exits.end(), held.exit) == exits.end())
      exits.push_back(held.exit);
  return exits;
}

std::string TSiteExits::Hold(const std::string& site, const std::string& exit, int64_t now, int64_t idle_ms) {
  std::lock_guard lock(mutex_);
  auto it = sites_.find(site);
  if (it == sites_.end()) {
    // At kMaxSites entries, the one with the smallest used_at is dropped to make room for the new
    // site.
    if (sites_.size() >= kMaxSites) {
      auto oldest = std::min_element(sites_.begin(), sites_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used_at < b.second.used_at; });
      sites_.erase(oldest);
    }
    it = sites_.emplace(site, TSite{}).first;
  }
  TSite& held = it->second;
  // A site back after its idle time simply starts afresh; one whose exit failed, or could
  // not take this request, moves.
  std::string left;
  // A move counts only for a live site that had another exit: a site on A that Holds B returns "A"
  // and adds to moves_, while Holding A again returns empty.
  if (!held.exit.empty() && held.exit != exit && Live(held, now, idle_ms)) {
    left = held.exit;
    ++moves_;
  }
  // The count restarts on a new exit or after the entry stopped being live, so requests counts
  // consecutive uses of one exit.
  if (held.exit != exit || !Live(held, now, idle_ms)) held.requests = 0;
  held.exit = exit;
  held.used_at = now;
  held.failed = false;
  ++held.requests;
  return left;
}

void TSiteExits::ExitFailed(const std::string& exit) {
  std::lock_guard lock(mutex_);
  for (auto& [name, held] : sites_)
    if (held.exit == exit) held.failed = true;
}

int TSiteExits::Moves() const {
  std::lock_guard lock(mutex_);
  return moves_;
}

std::vector<TSiteExitRow> TSiteExits::Rows(int64_t now, int64_t idle_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<TSiteExitRow> rows;
  for (const auto& [name, held] : sites_)
    if (Live(held, now, idle_ms)) rows.push_back(TSiteExitRow{name, held.exit, now - held.used_at, held.requests});
  // Smallest idle time first, so the most recently used site leads.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.idle_ms < b.idle_ms; });
  return rows;
}

}  // namespace mk
