#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string_view>

namespace mk {
namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameTries = 100;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 8;
// A temporary file this old was left by a save that never ended (a kill, a power cut); a
// save under way is done in well under a second.
constexpr time_t kStaleTemporaryS = 10 * 60;

// "dir/" of "dir/name", "" for a bare name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a write to `path` lands: `path` itself, or the final target of the links it names
// (a link to a file that is not there yet names the file to create). Returns 0 or errno.
int ResolveTarget(const std::string& path, std::string& target) {
  target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    ssize_t n = readlink(target.c_str(), link, sizeof link);
    if (n < 0) return errno;
    if (n == static_cast<ssize_t>(sizeof link)) return ENAMETOOLONG;
    std::string next(link, static_cast<size_t>(n));
    target = next[0] == '/' ? next : DirectoryOf(target) + next;
  }
  return ELOOP;
}

// Opens a new file ".<name>.XXXXXXXX" beside `target`; fd or -1 with errno set.
int CreateTemporary(const std::string& target, mode_t mode, std::string& temp) {
  std::string base = target.substr(DirectoryOf(target).size());
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    unsigned char random[kSuffixLength];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string suffix;
    for (unsigned char r : random) suffix += kLetters[r % (sizeof kLetters - 1)];
    temp = DirectoryOf(target) + "." + base + "." + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes the rename itself durable; a directory that cannot be synced costs nothing else.
void SyncDirectory(const std::string& target) {
  std::string dir = DirectoryOf(target);
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Every save cut off before its rename leaves its temporary file behind: without this, a
// program killed now and then would gather them for good. Only regular files of the exact
// temporary form, and only old ones: a fresh one may be another save under way.
void RemoveStaleTemporaries(const std::string& target) {
  const std::string dir = DirectoryOf(target);
  const std::string prefix = "." + target.substr(dir.size()) + ".";
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) continue;
    if (name.substr(prefix.size()).find_first_not_of(kLetters) != std::string_view::npos) continue;
    struct stat st {};
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= kStaleTemporaryS) unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would never end
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

int WriteFileAtomically(const std::string& path, const std::string& text, mode_t new_file_mode) {
  std::string target;
  if (int err = ResolveTarget(path, target); err != 0) return err;
  struct stat old {};
  bool exists = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // Private until it carries the old file's mode; a new file gets the umask from open.
  std::string temp;
  int fd = CreateTemporary(target, exists ? 0600 : new_file_mode, temp);
  if (fd < 0) return errno;
  bool ok = WriteAll(fd, text);
  if (ok && exists) {
    // Owner first: changing it clears set-id bits that the mode then restores.
    if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)fchown(fd, old.st_uid, old.st_gid);
    ok = fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return err;
  }
  SyncDirectory(target);
  RemoveStaleTemporaries(target);
  return 0;
}

}  // namespace mk
