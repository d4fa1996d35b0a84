/*
 * Gives a node its lasting TLS identity. LoadOrMakeNodeIdentity reads the key file if the path
 * exists, and makes and writes a new key only when lstat reports ENOENT. It then builds a server
 * context from the key and returns that context's pin. Every failure returns with error set and
 * server null, and made_new is true only when this call wrote the key and it loaded.
 */
#include "app/node_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mk {
namespace {

// 16 << 10 = 16384 bytes. The check runs after each 4096-byte block, so reading stops at most one
// block past the limit.
constexpr size_t kMaxKeyFile = 16 << 10;

bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
  // With O_NOFOLLOW, a symbolic link as the last path component makes the open fail instead of
  // being followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  text.clear();
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > kMaxKeyFile) {
      error = path + ": too large for a key";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Made exclusively, so a key that appeared meanwhile (another start) is never replaced.
bool WriteNewKeyFile(const std::string& path, const std::string& pem, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());  // half a key is no key; the next start makes a whole one
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before close, so a key reported as written has reached the disk. A failure in
  // either call removes the file, as a short write does.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

TNodeIdentity LoadOrMakeNodeIdentity(const std::string& path) {
  TNodeIdentity id;
  std::string pem;
  struct stat st {};
  // lstat, not stat: a dangling symbolic link still counts as present. It is then refused by the
  // read and never written over.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!ReadSmallFile(path, pem, id.error)) return id;
  } else if (errno == ENOENT) {
    pem = NewPrivateKeyPem();
    if (pem.empty()) {
      id.error = "no key could be made";
      return id;
    }
    if (!WriteNewKeyFile(path, pem, id.error)) {
      // Another start may have made it first: that one is the key.
      if (::lstat(path.c_str(), &st) != 0 || !ReadSmallFile(path, pem, id.error)) return id;
    } else {
      id.made_new = true;
    }
  } else {
    id.error = path + ": " + std::strerror(errno);
    return id;
  }
  id.server = TTlsContext::Server(pem, id.error);
  if (!id.server) {
    id.error = path + ": " + id.error;
    id.made_new = false;
    return id;
  }
  id.pin = id.server->Pin();
  return id;
}

}  // namespace mk
