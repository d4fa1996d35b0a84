/*
 * Each list is a function-local static built on first call, so every caller shares that one
 * Published list for the process's life.
 */
#include "common/rule_lists.h"

namespace mk {

Published<TLineList>& PublishedAllowedClients() {
  static Published<TLineList> list;
  return list;
}

Published<TLineList>& PublishedBlockedDestinations() {
  static Published<TLineList> list;
  return list;
}

Published<TLineList>& PublishedNodeList() {
  static Published<TLineList> list;
  return list;
}

}  // namespace mk
