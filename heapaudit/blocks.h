// Elements in blocks of a fixed size: growing never moves them (pointers
// to them stay good) and never holds an old and a new array at once, and
// no element has a heap block of its own. The analyzer keeps millions of
// nodes, entries and sets this way.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

template <class T, size_t N = 1024> class Blocks {
public:
  // A new element, default made.
  T *next() {
    if (size_ % N == 0)
      blocks_.emplace_back(new T[N]);
    return &blocks_.back()[size_++ % N];
  }
  void push_back(const T &v) { *next() = v; }
  T &operator[](size_t i) { return blocks_[i / N][i % N]; }
  const T &operator[](size_t i) const { return blocks_[i / N][i % N]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};
