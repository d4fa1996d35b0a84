/*
 * Gathers cookie decisions into one bounded log owned by the app thread: HandToCookieLog sends
 * each row through the gate when one is set, Deliver adds it at once on the app thread or posts it
 * there, and Add drops the oldest rows while counting every one.
 */
#include "engine/cookie_log.h"

#include <atomic>

#include "net/app_thread.h"

namespace mk {
namespace {

// Never destroyed: sessions may still look at it while the process ends.
std::atomic<std::shared_ptr<TSinkGate>>& Gate() {
  static auto* gate = new std::atomic<std::shared_ptr<TSinkGate>>();
  return *gate;
}

void Deliver(CookieLogRow& row) {
  if (OnAppThread()) {
    CookieLog().Add(std::move(row));
    return;
  }
  PostToAppThread([row = std::move(row)]() mutable { CookieLog().Add(std::move(row)); });
}

}  // namespace

void TCookieLog::Add(CookieLogRow row) {
  rows_.push_back(std::move(row));
  if (rows_.size() > kMaxRows) rows_.pop_front();
  ++added_;
  NotifyChanged();
}

void TCookieLog::Clear() {
  rows_.clear();
  NotifyChanged();
}

TCookieLog& CookieLog() {
  static TCookieLog log;
  return log;
}

void HandToCookieLog(CookieLogRow row) {
  std::shared_ptr<TSinkGate> gate = Gate().load();
  if (gate) {
    // The lambda holds row by reference, and the row lives only until this call returns.
    gate->Pass([&] { Deliver(row); });
  } else {
    Deliver(row);
  }
}

void SetCookieLogGate(std::shared_ptr<TSinkGate> gate) {
  Gate().store(std::move(gate));
}

}  // namespace mk
