// Object ids to serials while a dump is read, for ids of 32 bits (the
// agent's format, which keeps the low half of a wide id) or 64 (HPROF).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/memstat.h"

// Object ids to serials while a dump is read; the later serial of an id
// given twice wins. The first pass only collects the pairs; finish() then
// picks the tables: the ids of a dense window (a constant power-of-two
// stride, at most four slots per id: a JVM's object ids, aligned
// allocations) go to a bitmap of the window's slots with the serials of
// the set bits in slot order (5 bytes an id where a serial per slot took
// up to 16: two dumps' tables are alive at once while one is read ahead),
// the others (class ids in a region of their own, scattered addresses)
// to open addressing sized once.
template <class Id> class IdSerialTable {
public:
  void put(Id id, uint32_t serial) {
    if (pairs_.empty()) {
      lo_ = hi_ = first_ = id;
    }
    lo_ = std::min(lo_, id);
    hi_ = std::max(hi_, id);
    // The stride: every id's distance from the first one is a multiple of it.
    bits_ |= id ^ first_;
    pairs_.push_back({id, serial});
  }
  void finish() {
    const uint64_t n = pairs_.size();
    shift_d_ = bits_ ? static_cast<uint32_t>(__builtin_ctzll(bits_)) : 0;
    const uint64_t room = 4 * n + 1024; // slots a dense window may take
    // The window: all ids, or the highest ids as far as the room goes
    // when nine in ten of them lie there.
    uint64_t low = lo_;
    bool window = n > 0;
    if (n && (static_cast<uint64_t>(hi_ - lo_) >> shift_d_) >= room) {
      // (room - 1) << shift_d_, saturated: a wide stride must not wrap.
      uint64_t reach = shift_d_ < 64 && (room - 1) <= (~0ull >> shift_d_) ? (room - 1) << shift_d_ : ~0ull;
      low = hi_ > reach ? hi_ - reach : 0;
      uint64_t inside = 0;
      for (const Entry &e : pairs_)
        inside += e.id >= low;
      window = inside * 10 >= n * 9;
    }
    size_t outside = 0;
    if (window) {
      lo_ = static_cast<Id>(low);
      const size_t slots = static_cast<size_t>((static_cast<uint64_t>(hi_ - lo_) >> shift_d_) + 1);
      dense_.assign(slots / 64 + 1, Word{0, 0});
      for (const Entry &e : pairs_) {
        if (in_window(e.id)) {
          size_t k = static_cast<size_t>((e.id - lo_) >> shift_d_);
          dense_[k / 64].bits |= uint64_t{1} << (k % 64);
        } else {
          ++outside;
        }
      }
      uint32_t set = 0;
      for (Word &w : dense_) {
        w.rank = set;
        set += static_cast<uint32_t>(__builtin_popcountll(w.bits));
      }
      serials_.reserve(set);
      // Read at random: past 128 MB large pages save more in address
      // translation than they cost to make (measured: 16M objects a dump
      // read in 4.2 s, not 5.1; a 48 MB table was slower with them).
      if (set * sizeof(uint32_t) >= (128u << 20))
        pl_memory_prefer_large_pages(serials_.data(), set * sizeof(uint32_t));
      serials_.assign(set, 0);
    } else {
      hi_ = 0;
      lo_ = 1; // an empty window
      outside = n;
    }
    if (outside) {
      size_t want = 1024;
      while (want * 3 < outside * 4 + 4)
        want *= 2;
      slots_.assign(want, Entry{0, 0});
      shift_ = 64;
      for (size_t k = slots_.size(); k > 1; k >>= 1)
        --shift_;
    }
    // The stride divides every distance between ids, so an id of the
    // window always has its slot.
    for (const Entry &e : pairs_) {
      if (in_window(e.id))
        serials_[rank((e.id - lo_) >> shift_d_)] = e.serial;
      else
        slots_[slot(e.id)] = e;
    }
    std::vector<Entry>().swap(pairs_);
  }
  void prefetch(Id id) const {
    if (in_window(id))
      // Near the serial: those of a bitmap word's ids lie together.
      __builtin_prefetch(&serials_[dense_[((id - lo_) >> shift_d_) / 64].rank]);
    else if (!slots_.empty())
      __builtin_prefetch(&slots_[home(id)]);
  }
  uint32_t get(Id id) const {
    if (in_window(id)) {
      if ((id - lo_) & ((Id(1) << shift_d_) - 1))
        return 0;
      const size_t k = static_cast<size_t>((id - lo_) >> shift_d_);
      return (dense_[k / 64].bits >> (k % 64)) & 1 ? serials_[rank(k)] : 0;
    }
    if (slots_.empty())
      return 0;
    return slots_[slot(id)].serial;
  }

private:
  struct Entry {
    Id id;
    uint32_t serial; // serial 0: free
  };
  bool in_window(Id id) const { return id >= lo_ && id <= hi_ && !dense_.empty(); }
  // The place of slot k's serial: the set bits before it.
  size_t rank(uint64_t k) const {
    const Word &w = dense_[k / 64];
    return w.rank + static_cast<size_t>(__builtin_popcountll(w.bits & ((uint64_t{1} << (k % 64)) - 1)));
  }
  // Fibonacci hashing: the top bits of the product spread ids that share
  // their low bits (aligned addresses) over the whole table.
  size_t home(Id id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t slot(Id id) const {
    size_t mask = slots_.size() - 1;
    size_t i = home(id);
    while (slots_[i].serial && slots_[i].id != id)
      i = (i + 1) & mask;
    return i;
  }
  std::vector<Entry> pairs_;
  Id lo_ = 0, hi_ = 0, first_ = 0, bits_ = 0;
  uint32_t shift_d_ = 0;
  struct Word {
    uint64_t bits;
    uint32_t rank; // set bits in the words before
  };
  std::vector<Word> dense_;
  std::vector<uint32_t> serials_;
  std::vector<Entry> slots_;
  unsigned shift_ = 64;
};
