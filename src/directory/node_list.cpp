#include "directory/node_list.h"

#include <algorithm>
#include <unordered_set>

namespace mk::directory {
namespace {

// `count` distinct indices below `size`, in ascending order (Floyd's algorithm: no pass over
// all `size`).
std::vector<size_t> ChooseIndices(size_t size, size_t count, std::mt19937_64& random) {
  std::unordered_set<size_t> chosen;
  chosen.reserve(count * 2);
  for (size_t j = size - count; j < size; ++j) {
    size_t t = std::uniform_int_distribution<size_t>(0, j)(random);
    chosen.insert(chosen.contains(t) ? j : t);
  }
  std::vector<size_t> out(chosen.begin(), chosen.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Up to `wanted` of `from`, at random, appended to `chosen`.
void Choose(const std::vector<uint32_t>& from, size_t wanted, std::mt19937_64& random, std::vector<uint32_t>& chosen) {
  if (from.size() <= wanted) {
    chosen.insert(chosen.end(), from.begin(), from.end());
    return;
  }
  for (size_t i : ChooseIndices(from.size(), wanted, random)) chosen.push_back(from[i]);
}

}  // namespace

ListedNodes Compose(const std::vector<NodeRecord>& listed) {
  ListedNodes nodes;
  nodes.rows.reserve(listed.size());
  for (const NodeRecord& node : listed) {
    (node.answered ? nodes.answering : nodes.unreachable).push_back(static_cast<uint32_t>(nodes.rows.size()));
    nodes.rows.push_back({ComposeRow(node), node.announced_ms});
  }
  return nodes;
}

std::string ComposeSample(const std::string& version, const ListedNodes& nodes, int max_rows, int64_t expired_before,
                          std::mt19937_64& random) {
  const size_t bound = static_cast<size_t>(std::max(max_rows, 0));
  std::vector<uint32_t> chosen;
  Choose(nodes.answering, bound, random, chosen);
  if (chosen.size() < bound) Choose(nodes.unreachable, bound - chosen.size(), random, chosen);
  std::sort(chosen.begin(), chosen.end());
  std::string out = "<VER>" + version + "</VER><START>";
  for (uint32_t i : chosen) {
    const ListedNodes::Row& row = nodes.rows[i];
    if (row.announced_ms < expired_before) continue;  // expired since the snapshot was read
    out += row.text;
    out += "<br>";
  }
  return out;
}

ListedSnapshot::ListedSnapshot(NodeStore& store, Clock clock, std::chrono::milliseconds refresh)
    : store_(store), clock_(std::move(clock)), refresh_(refresh), current_(std::make_shared<ListedNodes>()) {}

ListedSnapshot::~ListedSnapshot() {
  Stop();
}

void ListedSnapshot::Start() {
  Refresh();
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, refresh_, [this] { return stopping_; })) {
      lock.unlock();
      Refresh();
      lock.lock();
    }
  });
}

void ListedSnapshot::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const ListedNodes> ListedSnapshot::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

void ListedSnapshot::Refresh() {
  std::optional<std::vector<NodeRecord>> listed = store_.TryListed(clock_());
  if (!listed) return;  // the store is out of reach: the last list stands until it is back
  auto fresh = std::make_shared<const ListedNodes>(Compose(*listed));
  std::lock_guard lock(mu_);
  current_ = std::move(fresh);
}

}  // namespace mk::directory
