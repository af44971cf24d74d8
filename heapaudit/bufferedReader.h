// Big-endian fields through a buffer, for both dump readers (our format,
// HPROF). The first failure is kept: every read after it yields zeros, so
// a reader goes on to its next check without testing each field. Each
// reader supplies its bytes and says why a read came up short.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class BufferedReader {
public:
  BufferedReader() { buf_.resize(1 << 20); }
  virtual ~BufferedReader() = default;
  BufferedReader(const BufferedReader &) = delete;
  BufferedReader &operator=(const BufferedReader &) = delete;

  bool failed() const { return !error_.empty(); }
  const std::string &error() const { return error_; }
  uint64_t offset() const { return offset_; }

  uint8_t u8() {
    if (!need(1))
      return 0;
    ++offset_;
    return buf_[pos_++];
  }
  uint16_t u16() {
    if (!need(2))
      return 0;
    uint16_t v = static_cast<uint16_t>(buf_[pos_] << 8 | buf_[pos_ + 1]);
    pos_ += 2;
    offset_ += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4))
      return 0;
    uint32_t v = be32(&buf_[pos_]);
    pos_ += 4;
    offset_ += 4;
    return v;
  }
  void skip(uint64_t n) {
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      if (!need(chunk))
        return;
      pos_ += chunk;
      offset_ += chunk;
      n -= chunk;
    }
  }
  static uint32_t be32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
  }

protected:
  // Up to n bytes from the source; 0 at its end or on an error.
  virtual size_t source(uint8_t *out, size_t n) = 0;
  // Sets the error of a read the source could not satisfy.
  virtual void short_read() = 0;

  // At least n bytes in the buffer from pos_; false when the source ends.
  bool fill(size_t n) {
    if (len_ - pos_ >= n)
      return true;
    memmove(&buf_[0], &buf_[pos_], len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < n) {
      size_t got = source(&buf_[len_], buf_.size() - len_);
      if (got == 0)
        return false;
      len_ += got;
    }
    return true;
  }
  bool need(size_t n) {
    if (failed())
      return false;
    if (fill(n))
      return true;
    short_read();
    return false;
  }

  std::string error_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t offset_ = 0;
};
