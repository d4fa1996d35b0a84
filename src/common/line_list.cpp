/*
 * Keeps a list of text lines that, once sorted, stays in case-insensitive order without new
 * duplicates, and moves such lists to and from disk. LoadLines reads through ReadLines, sorts, and
 * records in a process-wide set any file that exists but could not be read. SaveLines checks that
 * set before writing CR LF lines through WriteFileAtomically, so an unread file is not replaced by
 * an empty list. savepointer writes a raw byte block and shows every failure through Prompt.
 */
#include "common/line_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>

#include "common/atomic_file.h"
#include "common/file_state.h"
#include "common/prompt.h"

namespace mk {

int CompareTextNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // Equal up to the shorter length means the shorter text comes first, so "ab" sorts before "ABC".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void TLineList::SetSorted(bool sorted) {
  sorted_ = sorted;
  // stable_sort keeps lines that differ only in case in their old order.
  if (sorted_)
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const std::string& a, const std::string& b) { return CompareTextNoCase(a, b) < 0; });
}

bool TLineList::Add(const std::string& line) {
  if (!sorted_) {
    lines_.push_back(line);
    return true;
  }
  auto it = std::lower_bound(lines_.begin(), lines_.end(), line,
                             [](const std::string& a, const std::string& b) { return CompareTextNoCase(a, b) < 0; });
  // lower_bound lands on the first line not below the new one; if that line compares equal
  // ignoring case, as "Host" does against "host", nothing is added.
  if (it != lines_.end() && CompareTextNoCase(*it, line) == 0) return false;
  lines_.insert(it, line);
  return true;
}

void TLineList::Delete(int index) {
  if (index >= 0 && index < Count()) lines_.erase(lines_.begin() + index);
}

void TLineList::Clear() {
  lines_.clear();
}

int TLineList::IndexOf(const std::string& line) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (sorted_ ? CompareTextNoCase(lines_[i], line) == 0 : lines_[i] == line) return static_cast<int>(i);
  return -1;
}

namespace {

// Files that are there but could not be read when they were loaded: what they hold is
// not in memory, so writing the list back would destroy it. By absolute path, since the
// names are relative to the working directory.
std::set<std::string>& UnreadableFiles() {
  static std::set<std::string> files;
  return files;
}

bool IsThere(const std::string& file_name) {
  struct stat st {};
  // Any stat failure other than a missing file or path component means something may be there, so
  // it counts as present and its list is guarded.
  return stat(file_name.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

bool ReadLines(const std::string& file_name, std::vector<std::string>& lines) {
  lines.clear();
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Bytes are compared as unsigned, so bytes above 127 are never blank; only bytes up to the
    // space are.
    bool blank = std::all_of(line.begin(), line.end(), [](unsigned char c) { return c <= ' '; });
    if (!blank) lines.push_back(line);
  }
  // bad() marks a read error; eof and the fail bit after the last line are the normal end.
  if (in.bad()) {
    lines.clear();
    return false;
  }
  return true;
}

bool LoadLines(TLineList& list, const std::string& file_name) {
  list.Clear();
  list.SetSorted(false);
  std::vector<std::string> lines;
  bool read = ReadLines(file_name, lines);
  // Every load resets the mark: a file that was read well, or one that is gone, may be written
  // again.
  if (!read && IsThere(file_name)) {
    UnreadableFiles().insert(AbsoluteFileName(file_name));
  } else {
    UnreadableFiles().erase(AbsoluteFileName(file_name));
  }
  if (!read) return false;
  // Sorting happens only after the lines are in place, so duplicates already in the file stay.
  list = TLineList(std::move(lines));
  list.SetSorted(true);
  return true;
}

bool SaveLines(const TLineList& list, const std::string& file_name) {
  if (UnreadableFiles().count(AbsoluteFileName(file_name)) != 0) {
    Prompt().Message("Not saving \"" + file_name + "\": it could not be read, so it stays as it was");
    return false;
  }
  std::string text;
  for (const std::string& line : list.Lines()) {
    text += line;
    text += "\r\n";
  }
  const int error = WriteFileAtomically(file_name, text);
  if (error == 0) return true;
  // The reason tells the user what to do about it: a full disk, a read-only folder.
  Prompt().Message("IO Err saving \"" + file_name + "\": " + std::strerror(error));
  return false;
}

bool savepointer(const void* data, long long size, const std::string& file_name) {
  if (data == nullptr || size < 1) {
    Prompt().Message("Nothing to save: no data received yet");
    return false;
  }
  if (file_name.empty()) {
    Prompt().Message("Cannot save: no file name given");
    return false;
  }
  int fd = open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Prompt().Message("Cannot write " + file_name + ": " + std::strerror(errno));
    return false;
  }
  bool result = true;
  const char* p = static_cast<const char*>(data);
  long long written = 0;
  while (written < size) {
    ssize_t n = write(fd, p + written, static_cast<size_t>(size - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Prompt().Message("savepointer: Blockwrite Error " + std::to_string(errno) + " = I/O Fehler");
      result = false;
      break;
    }
    // A write that takes nothing ends the loop; the shortfall is then reported below with EIO.
    if (n == 0) break;
    written += n;
  }
  if (result && written < size)
    Prompt().Message("savepointer: Blockwrite Error " + std::to_string(EIO) + " = Konnte nicht alle Daten sichern");
  if (close(fd) != 0) {
    Prompt().Message("savepointer: CloseFile Error " + std::to_string(errno) +
                     " = Datei kann nicht geschlossen werden");
    result = false;
  }
  return result;
}

}  // namespace mk
