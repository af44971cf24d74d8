// A set of serials of the newest dump: a sorted list up to 251 elements,
// a bitmap of 8192-bit pages beyond. Its weight (the class weights of its
// elements) is kept as it grows, as a sum of words, so it is exact and
// costs nothing to ask.
//
// Bitmap pages are shared between sets until one of them changes (copy
// on write), and each page knows the words of its elements: the sets of
// nodes that share most of what they hold (a holder and its successors)
// share the pages too, and a union adopts a page it lacks at no cost.
//
// A set may extend another one that no longer changes: it then holds its
// own elements and shares the other's, so that a holder whose one
// successor is young (a link of a list) does not copy the whole rest of
// the list. Sets are built bottom-up over the graph of components, where
// no node is among its own successors, so the two parts never overlap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct LeakPage {
  uint64_t words = 0; // of the elements whose bits are set
  uint8_t bits[1024];
};

// A sorted list's storage: up to two elements in place (most sets hold
// one young object: a real heap makes hundreds of thousands of them),
// more on the heap.
class SmallList {
public:
  SmallList() = default;
  ~SmallList() { clear(); }
  SmallList(const SmallList &) = delete;
  SmallList &operator=(const SmallList &o) {
    if (this != &o)
      assign(o.begin(), o.end());
    return *this;
  }
  uint32_t *begin() { return cap_ > 2 ? heap_ : inline_; }
  uint32_t *end() { return begin() + size_; }
  const uint32_t *begin() const { return cap_ > 2 ? heap_ : inline_; }
  const uint32_t *end() const { return begin() + size_; }
  size_t size() const { return size_; }
  uint32_t operator[](size_t i) const { return begin()[i]; }
  void reserve(size_t n);
  void insert_at(size_t at, uint32_t v);
  void assign(const uint32_t *first, const uint32_t *last);
  void clear();

private:
  union {
    uint32_t inline_[2];
    uint32_t *heap_;
  };
  uint32_t size_ = 0, cap_ = 2;
};

class ClassSizeInfo;
class HeapDumpData;
class StrongComponentSet;

// The weight words of one element: its candidate row's, or for a
// component the sum of its members' rows.
struct ElementWords {
  HeapDumpData *dump;
  ClassSizeInfo *list;
  uint64_t operator()(uint32_t serial) const;
};

class LeakObjectArray {
public:
  enum { BITMAP = 0, LIST = 1 };
  static const uint32_t MAX_LIST = 251;

  int kind = LIST;

private:
  uint32_t room_ = 2; // a list's room as its storage size counts it (here: no padding)

public:
  LeakObjectArray();
  ~LeakObjectArray();
  LeakObjectArray(const LeakObjectArray &) = delete;
  LeakObjectArray &operator=(const LeakObjectArray &) = delete;

  // A set of its own with the same elements (pages shared until written),
  // made or in the empty set c.
  LeakObjectArray *copy(const ElementWords &words) const;
  void copy_to(const ElementWords &words, LeakObjectArray *c) const;
  // An empty set of its own on top of base, which must not change any
  // more: made, or the empty set c made so.
  static LeakObjectArray *extend(const LeakObjectArray *base);
  static void extend_to(LeakObjectArray *c, const LeakObjectArray *base);
  bool contains(uint32_t serial) const;
  void add(const ElementWords &words, uint32_t serial);
  void unite(const ElementWords &words, const LeakObjectArray *other);
  // Sum of the class weights of the elements.
  double get_weight(const ClassSizeInfo *list) const;
  uint64_t weight_words() const { return words_; }
  size_t storage_size() const;
  uint32_t size() const;
  // Every element once: the own ones in ascending order, then the base's.
  template <class F> void for_each(F f) const;

private:
  template <class F> void for_each_own(F f) const;
  bool contains_own(uint32_t serial) const;
  void to_bitmap(const ElementWords &words, uint32_t covers);
  // Sets the bit of serial (worth w words): false when it was set already.
  bool set_bit(uint32_t serial, uint64_t w);
  // The page for writing: made, or copied while another set shares it.
  LeakPage *own_page(size_t page);
  // The page of that number, or null; its slot, made when missing.
  const LeakPage *page_at(size_t page) const {
    return bm_ && page >= bm_->first && page - bm_->first < bm_->pages.size() ? bm_->pages[page - bm_->first].get()
                                                                            : nullptr;
  }
  std::shared_ptr<LeakPage> &slot(size_t page);
  const LeakObjectArray *base_ = nullptr;
  uint64_t words_ = 0; // own and base's
  // List.
  SmallList elems_;
  // Bitmap: apart, as few sets grow past a list (a set is 48 bytes, and a
  // real heap makes more than a million).
  struct Bitmap {
    uint32_t covers = 0;
    // Pages first on: only the span the elements take, as the young
    // objects of a series lie together.
    size_t first = 0;
    std::vector<std::shared_ptr<LeakPage>> pages;
  };
  std::unique_ptr<Bitmap> bm_;
};

template <class F> void LeakObjectArray::for_each_own(F f) const {
  if (kind == LIST) {
    for (uint32_t s : elems_)
      f(s);
    return;
  }
  const std::vector<std::shared_ptr<LeakPage>> &pages = bm_->pages;
  for (size_t p = 0; p < pages.size(); ++p) {
    if (!pages[p])
      continue;
    for (uint32_t byte = 0; byte < 1024; ++byte) {
      uint8_t b = pages[p]->bits[byte];
      for (uint32_t bit = 0; b && bit < 8; ++bit)
        if (b & (1u << bit))
          f(static_cast<uint32_t>((bm_->first + p) * 8192 + byte * 8 + bit + 1));
    }
  }
}

template <class F> void LeakObjectArray::for_each(F f) const {
  for (const LeakObjectArray *s = this; s; s = s->base_)
    s->for_each_own(f);
}
