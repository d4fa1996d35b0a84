/*
 * Catches exceptions escaping any event handler, reports them through AppException, and reports
 * that event as unhandled.
 */
#include "ui/application.h"

#include <exception>

#include "app/exception_log.h"

namespace mk {

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    AppException(error);
  } catch (...) {
    AppException("Unknown exception");
  }
  return false;
}

}  // namespace mk
