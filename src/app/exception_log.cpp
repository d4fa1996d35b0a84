#include "app/exception_log.h"

#include <cstdio>
#include <ctime>

#include "common/prompt.h"
#include "net/reactor.h"

namespace mk {

bool LogFile(const std::string& file_name, const std::string& text) {
  std::FILE* f = std::fopen(file_name.c_str(), "ab");
  if (f == nullptr) return false;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  bool ok = std::fprintf(f, "%s\r\n%s\r\n", stamp, text.c_str()) > 0;
  return std::fclose(f) == 0 && ok;
}

void AppException(const std::string& message) {
  LogFile(kExceptionLogFile, message);
  Prompt().Warning(message);
}

void AppException(const std::exception& error) {
  AppException(std::string(error.what()));
}

void InstallAppExceptionHandler(Reactor& reactor) {
  reactor.SetExceptionHandler([](const std::exception& error) { AppException(error); });
}

}  // namespace mk
