#include "common/tunnel_refusals.h"

namespace mk {

bool TTunnelRefusals::Add(const std::string& addr, const std::string& port) {
  const std::string key = Key(addr, port);
  std::lock_guard lock(change_mutex_);
  auto current = published_.Get();
  if (current->contains(key)) return false;
  Set next = *current;
  next.insert(key);
  published_.Set(std::move(next));
  return true;
}

bool TTunnelRefusals::Clear(const std::string& addr, const std::string& port) {
  const std::string key = Key(addr, port);
  std::lock_guard lock(change_mutex_);
  auto current = published_.Get();
  if (!current->contains(key)) return false;
  Set next = *current;
  next.erase(key);
  published_.Set(std::move(next));
  return true;
}

void TTunnelRefusals::ClearAll() {
  std::lock_guard lock(change_mutex_);
  published_.Set(Set{});
}

bool TTunnelRefusals::Refuses(const std::string& addr, const std::string& port) const {
  return published_.Get()->contains(Key(addr, port));
}

TTunnelRefusals& TunnelRefusals() {
  static TTunnelRefusals refusals;
  return refusals;
}

}  // namespace mk
