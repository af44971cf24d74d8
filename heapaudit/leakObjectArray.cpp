#include "leakObjectArray.h"

#include <algorithm>
#include <cstring>

#include "classSizeInfo.h"
#include "heapDumpData.h"
#include "leakCandidate.h"
#include "strongComponent.h"

uint64_t ElementWords::operator()(uint32_t serial) const {
  EntryBase *n = dump->find(serial);
  if (!n)
    return 0;
  if (n->isObject()) {
    ClassSizeEntry *r = candidate_row(list, n);
    return r ? r->weight_words : 0;
  }
  StrongComponent *c = static_cast<StrongComponent *>(n);
  uint64_t w = 0;
  for (uint32_t i = 0; i < c->member_count; ++i)
    if (ClassSizeEntry *r = candidate_row(list, c->members[i]))
      w += r->weight_words;
  return w;
}

LeakObjectArray::LeakObjectArray() { elems_.reserve(room_); }

LeakObjectArray::~LeakObjectArray() = default;

LeakObjectArray *LeakObjectArray::copy() const {
  LeakObjectArray *c = new LeakObjectArray;
  if (!base_) {
    c->kind = kind;
    c->elems_ = elems_;
    c->room_ = room_;
    c->covers_ = covers_;
    c->pages_.resize(pages_.size());
    for (size_t p = 0; p < pages_.size(); ++p)
      if (pages_[p]) {
        c->pages_[p].reset(new uint8_t[1024]);
        memcpy(c->pages_[p].get(), pages_[p].get(), 1024);
      }
  } else {
    // Both parts into one: the elements in order, as a list while they fit.
    std::vector<uint32_t> all;
    for_each([&](uint32_t s) { all.push_back(s); });
    std::sort(all.begin(), all.end());
    if (all.size() <= MAX_LIST) {
      while (c->room_ < all.size())
        c->room_ = c->room_ + c->room_ / 2 + 1;
      c->elems_ = std::move(all);
      c->elems_.reserve(c->room_);
    } else {
      c->to_bitmap(all.back());
      for (uint32_t s : all)
        c->set_bit(s);
    }
  }
  c->words_ = words_;
  return c;
}

LeakObjectArray *LeakObjectArray::extend(const LeakObjectArray *base) {
  LeakObjectArray *c = new LeakObjectArray;
  c->base_ = base;
  c->words_ = base->words_;
  return c;
}

bool LeakObjectArray::contains_own(uint32_t s) const {
  if (kind == LIST)
    return std::binary_search(elems_.begin(), elems_.end(), s);
  if (s == 0)
    return false;
  size_t page = (s - 1) / 8192;
  if (page >= pages_.size() || !pages_[page])
    return false;
  uint32_t off = (s - 1) % 8192;
  return (pages_[page][off / 8] >> (off % 8)) & 1;
}

bool LeakObjectArray::contains(uint32_t s) const {
  for (const LeakObjectArray *p = this; p; p = p->base_)
    if (p->contains_own(s))
      return true;
  return false;
}

bool LeakObjectArray::set_bit(uint32_t s) {
  if (s == 0)
    return false;
  size_t page = (s - 1) / 8192;
  // Serials beyond the dump's count at creation (none are expected)
  // widen the map rather than fall outside it.
  if (page >= pages_.size())
    pages_.resize(page + 1);
  if (!pages_[page]) {
    pages_[page].reset(new uint8_t[1024]);
    memset(pages_[page].get(), 0, 1024);
  }
  uint32_t off = (s - 1) % 8192;
  uint8_t &b = pages_[page][off / 8];
  uint8_t bit = static_cast<uint8_t>(1u << (off % 8));
  if (b & bit)
    return false;
  b = static_cast<uint8_t>(b | bit);
  return true;
}

void LeakObjectArray::to_bitmap(uint32_t covers) {
  covers_ = covers;
  std::vector<uint32_t> elems;
  elems.swap(elems_);
  pages_.clear();
  pages_.resize(covers_ / 8192 + 1);
  kind = BITMAP;
  for (uint32_t s : elems)
    set_bit(s);
}

void LeakObjectArray::add(const ElementWords &words, uint32_t s) {
  if (kind == BITMAP) {
    if (set_bit(s))
      words_ += words(s);
    return;
  }
  size_t at = static_cast<size_t>(std::lower_bound(elems_.begin(), elems_.end(), s) - elems_.begin());
  if (at < elems_.size() && elems_[at] == s)
    return;
  words_ += words(s);
  if (elems_.size() >= MAX_LIST) {
    to_bitmap(words.dump->max_serial);
    set_bit(s);
    return;
  }
  if (elems_.size() == room_) {
    room_ = room_ + room_ / 2 + 1;
    elems_.reserve(room_);
  }
  elems_.insert(elems_.begin() + static_cast<std::ptrdiff_t>(at), s);
}

void LeakObjectArray::unite(const ElementWords &words, const LeakObjectArray *o) {
  if (o->base_ || kind == LIST || o->kind == LIST) {
    if (kind == LIST && !o->base_ && o->kind == LIST) {
      std::vector<uint32_t> merged;
      merged.reserve(elems_.size() + o->elems_.size());
      std::set_union(elems_.begin(), elems_.end(), o->elems_.begin(), o->elems_.end(), std::back_inserter(merged));
      // What the union adds: the other's elements this set lacked.
      for (uint32_t s : o->elems_)
        if (!std::binary_search(elems_.begin(), elems_.end(), s))
          words_ += words(s);
      if (merged.size() <= MAX_LIST) {
        while (room_ < merged.size())
          room_ = room_ + room_ / 2 + 1;
        elems_.swap(merged);
        elems_.reserve(room_);
        return;
      }
      to_bitmap(words.dump->max_serial);
      for (uint32_t s : merged)
        set_bit(s);
      return;
    }
    if (kind == LIST)
      to_bitmap(words.dump->max_serial);
    o->for_each([&](uint32_t s) {
      if (set_bit(s))
        words_ += words(s);
    });
    return;
  }
  if (pages_.size() < o->pages_.size())
    pages_.resize(o->pages_.size());
  for (size_t p = 0; p < o->pages_.size(); ++p) {
    if (!o->pages_[p])
      continue;
    if (!pages_[p]) {
      pages_[p].reset(new uint8_t[1024]);
      memset(pages_[p].get(), 0, 1024);
    }
    for (uint32_t b = 0; b < 1024; ++b) {
      uint8_t fresh = static_cast<uint8_t>(o->pages_[p][b] & ~pages_[p][b]);
      if (!fresh)
        continue;
      pages_[p][b] = static_cast<uint8_t>(pages_[p][b] | fresh);
      for (uint32_t bit = 0; bit < 8; ++bit)
        if (fresh & (1u << bit))
          words_ += words(static_cast<uint32_t>(p * 8192 + b * 8 + bit + 1));
    }
  }
}

double LeakObjectArray::get_weight(const ClassSizeInfo *list) const {
  return list->weight_base > 0 ? static_cast<double>(words_) / list->weight_base : 0.0;
}

size_t LeakObjectArray::storage_size() const {
  if (kind == LIST)
    return room_ * 4;
  size_t n = pages_.size() * 4;
  for (const auto &p : pages_)
    if (p)
      n += 1024;
  return n;
}

uint32_t LeakObjectArray::size() const {
  uint32_t n = 0;
  for_each([&](uint32_t) { ++n; });
  return n;
}
