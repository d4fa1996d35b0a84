#include "engine/cookie_log.h"

namespace mk {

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

}  // namespace mk
