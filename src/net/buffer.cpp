/*
 * Fixed-size send chunk: writes append up to capacity, and removes advance the read position.
 */
#include "net/buffer.h"

#include <algorithm>
#include <cstring>

namespace mk {

TBuffer::TBuffer(int size) : size_(size > 0 ? size : kDefaultSize) {
  data_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size_));
}

int TBuffer::Write(const void* data, int len) {
  int n = std::min(std::max(len, 0), size_ - wr_);
  if (n > 0) {
    std::memcpy(data_.get() + wr_, data, static_cast<size_t>(n));
    wr_ += n;
  }
  return n;
}

int TBuffer::Remove(int len) {
  int n = std::min(std::max(len, 0), wr_ - rd_);
  rd_ += n;
  // Once everything is read, both positions go back to 0, so Full() turns false again.
  if (rd_ == wr_) rd_ = wr_ = 0;
  return n;
}

}  // namespace mk
