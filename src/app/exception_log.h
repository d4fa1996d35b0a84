#pragma once

#include <exception>
#include <string>

namespace mk {

class Reactor;

inline constexpr const char* kExceptionLogFile = "_exception.log";

// Appends one entry to the file: the local date and time ("YYYY-MM-DD HH:MM:SS"), then the
// text, each line ended by CR LF. False, with errno telling why, when the file cannot be
// written; the file then holds no part of the entry.
bool LogFile(const std::string& file_name, const std::string& text);

// The handler of last resort for errors on the app thread: the error goes to the
// exception log and is shown; it is shown even when it cannot be logged, and then a second
// warning names the log and the reason.
void AppException(const std::string& message);
void AppException(const std::exception& error);

// Makes AppException the reactor's exception handler: a posted task, timer or socket
// handler of the app thread that throws is abandoned, the error is logged and shown, and
// the loop goes on. Installed once at start-up by the program that runs the app thread.
void InstallAppExceptionHandler(Reactor& reactor);

}  // namespace mk
