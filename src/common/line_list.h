#pragma once

#include <string>
#include <vector>

namespace mk {

// An ordered list of text lines. Once switched to sorted it keeps case-insensitive order
// and silently ignores an added line equal (case-insensitively) to one already there;
// duplicates that were present when it was switched stay.
class TLineList {
 public:
  TLineList() = default;
  explicit TLineList(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  const std::vector<std::string>& Lines() const { return lines_; }
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const { return lines_[static_cast<size_t>(index)]; }
  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  // False when the line was ignored as a duplicate.
  bool Add(const std::string& line);
  void Delete(int index);
  void Clear();
  // Index of the first line equal to `line` (case-insensitively when sorted), or -1.
  int IndexOf(const std::string& line) const;

  bool operator==(const TLineList& other) const { return lines_ == other.lines_; }

 private:
  std::vector<std::string> lines_;
  bool sorted_ = false;
};

// Case-insensitive order of ASCII letters, bytes otherwise: the same on every machine.
int CompareTextNoCase(const std::string& a, const std::string& b);

// The file's lines in file order, without those that are blank after trimming; the
// others as read. False (lines empty) when the file cannot be read.
bool ReadLines(const std::string& file_name, std::vector<std::string>& lines);
// Clears the list and fills it from the file: lines that are blank after trimming are
// skipped, all others kept as read; then the list is sorted. False (list empty) when the
// file cannot be read. A file that is there but cannot be read is remembered, and
// SaveLines will not write over it.
bool LoadLines(TLineList& list, const std::string& file_name);
// Writes one entry per line (CR LF). On failure shows "IO Err saving \"<file>\": <reason>",
// leaves any old file as it was and returns false. A file that LoadLines could not read is left
// as it was, and that is said instead.
bool SaveLines(const TLineList& list, const std::string& file_name);
// Writes size bytes of data to the file; every failure is shown and gives false.
bool savepointer(const void* data, long long size, const std::string& file_name);

}  // namespace mk
