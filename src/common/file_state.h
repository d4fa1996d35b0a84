#pragma once

#include <cstdint>
#include <string>

namespace mk {

// What a file on disk is, as far as telling that someone changed it goes: which file it
// is (device and inode: a file put in its place is another one), its size and its time of
// change to the nanosecond. A name with no file behind it has a stamp too.
struct TFileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};

// The stamp of what `path` names now (links followed); `exists` is false when there is
// nothing (or nothing that can be looked at).
TFileStamp StampOf(const std::string& path);

// Reads the whole file, bytes as they are. Returns 0, or the errno of the failure (EISDIR
// for a directory); `text` is then empty.
int ReadWholeFile(const std::string& path, std::string& text);

// `path` from the working directory when it is relative: the one spelling of a file that
// names it wherever the program stands later.
std::string AbsoluteFileName(const std::string& path);

}  // namespace mk
