#pragma once

// Which relay node a request goes through, and the bookkeeping of nodes that worked or
// failed (the GooDList and the BadList).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/line_list.h"
#include "common/snapshot.h"
#include "engine/proxy_chooser.h"

namespace mk {

// A failed node stays out of the node-list choice this long when its penalty is "-1".
inline constexpr int64_t kDefaultNodePenaltyMs = 300000;

// True when the node-list row's status marks a node that is not to be used.
bool IsNodeUnavailable(const std::string& node_row);

// Owned by the route selection; any thread, behind one lock. Asks nobody and changes no
// surf mode: what to do when it finds no node is the route selection's.
class TNodeChooser {
 public:
  explicit TNodeChooser(const Published<TLineList>& node_list);

  // A node of the GooDList (not the last one used, not penalised since, with a private
  // link when only such are allowed), else one of the node list; true with host, port
  // and key filled (all cleared first). `log_lines` receives the route log's lines of the
  // choice: the node taken, or why there is none. `pruned` says whether rows of nodes the
  // list no longer holds went from the GooDList.
  // With a site's `wish` (proxy_chooser.h; exits named "host:port"), the node the site
  // holds is taken again while it may serve, and a new choice steps around the nodes
  // other sites hold while another node may serve.
  bool Choose(std::string& host, std::string& port, std::string& key, std::vector<std::string>& log_lines, bool& pruned,
              int64_t now, const TSiteWish* wish = nullptr);

  // Books the node as failed (with `penalty` in milliseconds as text; "-1" stands for
  // kDefaultNodePenaltyMs) or as working, in place of its earlier row.
  void MarkBad(const std::string& host, const std::string& port, const std::string& key, const std::string& penalty,
               const std::string& message, int64_t now);
  void MarkGood(const std::string& host, const std::string& port, const std::string& key, const std::string& message,
                int64_t now);
  bool IsKnown(const std::string& address) const;
  bool IsPenalised(const std::string& node_row, int64_t now) const;
  bool IsGood(const std::string& node_row) const;
  // TAB-separated rows: address, port, key, tick, message (and the penalty in BadList).
  TLineList GooDList() const;
  TLineList BadList() const;
  std::string LastHost() const;

  struct Counts {
    int good = 0;
    int untested = 0;
    int bad = 0;
  };
  // Drops the rows of nodes the node list no longer holds, and counts.
  Counts Count(int64_t now);

 private:
  // These expect mutex_ held.
  bool IsPenalisedLocked(const std::string& node_row, int64_t now) const;
  bool IsPenalisedLocked(const std::string& address, const std::string& key, int64_t now) const;
  bool IsGoodLocked(const std::string& node_row) const;

  const Published<TLineList> node_list_;
  mutable std::mutex mutex_;
  std::vector<std::string> good_;
  std::vector<std::string> bad_;
  std::string last_host_;
};

}  // namespace mk
