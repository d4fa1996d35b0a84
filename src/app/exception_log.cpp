#include "app/exception_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/atomic_file.h"
#include "common/file_state.h"
#include "common/prompt.h"
#include "net/reactor.h"

namespace mk {

bool LogFile(const std::string& file_name, const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string entry = std::string(stamp) + "\r\n" + text + "\r\n";

  int fd = open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  int error = WriteAll(fd, entry) ? 0 : errno;
  if (error != 0) {
    // A disk that fills in the middle of an entry must not leave half of it: the log is
    // read by people, and a torn entry would run into the next one. Should this fail too,
    // the write's error is still the one to tell.
    [[maybe_unused]] const int cut = ftruncate(fd, st.st_size);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  errno = error;
  return error == 0;
}

void AppException(const std::string& message) {
  const bool logged = LogFile(kExceptionLogFile, message);
  const int error = errno;
  Prompt().Warning(message);
  // Said after the error itself, which stays as it was: the user learns both what went
  // wrong and that the log lacks it.
  if (!logged)
    Prompt().Warning("Cannot write the exception log \"" + AbsoluteFileName(kExceptionLogFile) +
                     "\": " + std::strerror(error));
}

void AppException(const std::exception& error) {
  AppException(std::string(error.what()));
}

void InstallAppExceptionHandler(Reactor& reactor) {
  reactor.SetExceptionHandler([](const std::exception& error) { AppException(error); });
}

}  // namespace mk
