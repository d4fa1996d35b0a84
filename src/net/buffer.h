#pragma once

#include <cstddef>
#include <memory>

namespace mk {

// One chunk of a socket's send chain: a fixed-capacity block with a write position and a
// read position. Emptied chunks reset both positions so they can be filled again.
class TBuffer {
 public:
  static constexpr int kDefaultSize = 1514;

  explicit TBuffer(int size = kDefaultSize);

  int Size() const { return size_; }
  // Copies as much of data as fits after the write position; returns the count copied.
  int Write(const void* data, int len);
  // The unread bytes (read position up to write position).
  const char* Peek(int& len) const {
    len = wr_ - rd_;
    return data_.get() + rd_;
  }
  int Unread() const { return wr_ - rd_; }
  bool Full() const { return wr_ >= size_; }
  // Consumes up to len unread bytes; returns the count consumed.
  int Remove(int len);

 private:
  std::unique_ptr<char[]> data_;
  int size_;
  int wr_ = 0;
  int rd_ = 0;
};

}  // namespace mk
