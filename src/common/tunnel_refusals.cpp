/*
 * Keeps the refusal keys copy-on-write: each change copies the published set under change_mutex_,
 * edits the copy and publishes it whole, while Refuses reads the current snapshot without taking
 * that mutex.
 */
#include "common/tunnel_refusals.h"

namespace mk {

bool TTunnelRefusals::Add(const std::string& addr, const std::string& port, const std::string& to) {
  const std::string key = Key(addr, port, to);
  // The mutex spans both Get and Set, so two concurrent changes cannot each copy the same old set
  // and lose one another's edit.
  std::lock_guard lock(change_mutex_);
  auto current = published_.Get();
  // A duplicate key returns false without publishing a new set.
  if (current->contains(key)) return false;
  Set next = *current;
  next.insert(key);
  published_.Set(std::move(next));
  return true;
}

bool TTunnelRefusals::Clear(const std::string& addr, const std::string& port, const std::string& to) {
  // With `to` empty, both keys are the same "addr:port" key, so only the refusal of every tunnel
  // is cleared.
  const std::string every = Key(addr, port);
  const std::string this_port = Key(addr, port, to);
  std::lock_guard lock(change_mutex_);
  auto current = published_.Get();
  if (!current->contains(every) && !current->contains(this_port)) return false;
  Set next = *current;
  next.erase(every);
  next.erase(this_port);
  published_.Set(std::move(next));
  return true;
}

void TTunnelRefusals::ClearAll() {
  std::lock_guard lock(change_mutex_);
  published_.Set(Set{});
}

bool TTunnelRefusals::Refuses(const std::string& addr, const std::string& port, const std::string& to) const {
  return Refuses(*published_.Get(), addr, port, to);
}

bool TTunnelRefusals::Refuses(const Set& set, const std::string& addr, const std::string& port, const std::string& to) {
  return set.contains(Key(addr, port)) || (!to.empty() && set.contains(Key(addr, port, to)));
}

TTunnelRefusals& TunnelRefusals() {
  static TTunnelRefusals refusals;
  return refusals;
}

}  // namespace mk
