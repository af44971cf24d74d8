/*
 * Keeps sets of serials for the leak analysis, each with a running total of the candidate words
 * its elements stand for. A set is a sorted SmallList up to MAX_LIST elements and then becomes a
 * bitmap of 8192-serial pages held by shared_ptr, copied only when a shared page is written. A set
 * made by extend is a layer over a base: contains looks through the chain and copy flattens it.
 * ElementWords gives each serial's words from the candidate rows, and add, unite and set_bit keep
 * words_ and each page's own total in step, counting an element only when it is new.
 */
#include "leakObjectArray.h"

#include <algorithm>
#include <cstring>

#include "classSizeInfo.h"
#include "heapDumpData.h"
#include "leakCandidate.h"
#include "strongComponent.h"

// A missing serial, or an object without a candidate row, counts 0; a component counts the sum
// over its members.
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

// A capacity of 2 or less means no heap block is owned, so only a larger one is freed; the
// contents are copied before heap_ is replaced. insert_at grows capacity 2, 4, 7, 11.
void SmallList::reserve(size_t n) {
  if (n <= cap_)
    return;
  uint32_t *p = new uint32_t[n];
  if (size_)
    memcpy(p, begin(), size_ * sizeof(uint32_t));
  if (cap_ > 2)
    delete[] heap_;
  heap_ = p;
  cap_ = static_cast<uint32_t>(n);
}

void SmallList::insert_at(size_t at, uint32_t v) {
  if (size_ == cap_)
    reserve(cap_ + cap_ / 2 + 1);
  uint32_t *b = begin();
  // Shifts the tail up one place; at must not exceed size_.
  memmove(b + at + 1, b + at, (size_ - at) * sizeof(uint32_t));
  b[at] = v;
  ++size_;
}

void SmallList::assign(const uint32_t *first, const uint32_t *last) {
  // size_ is zeroed first so that reserve copies nothing it is about to overwrite.
  size_ = 0;
  reserve(static_cast<size_t>(last - first));
  if (last != first)
    memcpy(begin(), first, static_cast<size_t>(last - first) * sizeof(uint32_t));
  size_ = static_cast<uint32_t>(last - first);
}

void SmallList::clear() {
  if (cap_ > 2)
    delete[] heap_;
  // Back to capacity 2 with no heap block, the state reserve and insert_at expect.
  cap_ = 2;
  size_ = 0;
}

LeakObjectArray::LeakObjectArray() = default;

LeakObjectArray::~LeakObjectArray() = default;

LeakObjectArray *LeakObjectArray::copy(const ElementWords &words) const {
  LeakObjectArray *c = new LeakObjectArray;
  copy_to(words, c);
  return c;
}

void LeakObjectArray::copy_to(const ElementWords &words, LeakObjectArray *c) const {
  // A set with no base copies its own storage; the Bitmap copy holds the same page pointers, so
  // pages stay shared until one side writes through own_page.
  if (!base_) {
    c->kind = kind;
    c->elems_ = elems_;
    c->room_ = room_;
    if (bm_)
      c->bm_.reset(new Bitmap(*bm_)); // pages shared until one side writes
  } else {
    // Both parts into one: the elements in order, as a list while they fit.
    std::vector<uint32_t> all;
    for_each([&](uint32_t s) { all.push_back(s); });
    // Sorted so the list stays ordered and all.back() is the highest serial the bitmap must cover.
    std::sort(all.begin(), all.end());
    if (all.size() <= MAX_LIST) {
      // room_ grows in the same half-plus-one steps add uses, starting from c's current room.
      while (c->room_ < all.size())
        c->room_ = c->room_ + c->room_ / 2 + 1;
      c->elems_.assign(all.data(), all.data() + all.size());
      c->elems_.reserve(c->room_);
    } else {
      c->to_bitmap(words, all.back());
      for (uint32_t s : all)
        c->set_bit(s, words(s));
    }
  }
  // words_ is taken from this set rather than summed again; set_bit's additions in the bitmap
  // branch only fill the page totals.
  c->words_ = words_;
}

LeakObjectArray *LeakObjectArray::extend(const LeakObjectArray *base) {
  LeakObjectArray *c = new LeakObjectArray;
  extend_to(c, base);
  return c;
}

void LeakObjectArray::extend_to(LeakObjectArray *c, const LeakObjectArray *base) {
  // The new set holds nothing of its own and points at base, which must outlive it; its total
  // starts at the base's.
  c->base_ = base;
  c->words_ = base->words_;
}

bool LeakObjectArray::contains_own(uint32_t s) const {
  if (kind == LIST)
    return std::binary_search(elems_.begin(), elems_.end(), s);
  if (s == 0)
    return false;
  // Serial s is bit s - 1, so serial 0 is never stored: 8193 is page 1, offset 0, byte 0, bit 0.
  size_t page = (s - 1) / 8192;
  const LeakPage *p = page_at(page);
  if (!p)
    return false;
  uint32_t off = (s - 1) % 8192;
  return (p->bits[off / 8] >> (off % 8)) & 1;
}

bool LeakObjectArray::contains(uint32_t s) const {
  for (const LeakObjectArray *p = this; p; p = p->base_)
    if (p->contains_own(s))
      return true;
  return false;
}

std::shared_ptr<LeakPage> &LeakObjectArray::slot(size_t page) {
  std::vector<std::shared_ptr<LeakPage>> &pages = bm_->pages;
  // The pages vector covers a window starting at first; a page below it prepends nulls, one past
  // it appends them. With first 5 and two pages, page 3 inserts two nulls and first becomes 3.
  if (pages.empty()) {
    bm_->first = page;
    pages.resize(1);
  } else if (page < bm_->first) {
    pages.insert(pages.begin(), bm_->first - page, nullptr);
    bm_->first = page;
  } else if (page - bm_->first >= pages.size()) {
    pages.resize(page - bm_->first + 1);
  }
  return pages[page - bm_->first];
}

LeakPage *LeakObjectArray::own_page(size_t page) {
  std::shared_ptr<LeakPage> &p = slot(page);
  if (!p) {
    p = std::make_shared<LeakPage>();
    memset(p->bits, 0, sizeof p->bits);
  } else if (p.use_count() > 1) {
    p = std::make_shared<LeakPage>(*p);
  }
  return p.get();
}

bool LeakObjectArray::set_bit(uint32_t s, uint64_t w) {
  if (s == 0)
    return false;
  size_t page = (s - 1) / 8192;
  uint32_t off = (s - 1) % 8192;
  uint8_t bit = static_cast<uint8_t>(1u << (off % 8));
  // Tested through page_at first, so a bit already set does not force a shared page to be copied.
  const LeakPage *have = page_at(page);
  if (have && (have->bits[off / 8] & bit))
    return false;
  LeakPage *p = own_page(page);
  p->bits[off / 8] = static_cast<uint8_t>(p->bits[off / 8] | bit);
  // Only the page's total is updated; words_ is for the caller to update.
  p->words += w;
  return true;
}

void LeakObjectArray::to_bitmap(const ElementWords &words, uint32_t covers) {
  // The elements are copied out before elems_ is cleared. words_ is left alone because they are
  // already counted; without a dump, the page totals get 0.
  std::vector<uint32_t> elems(elems_.begin(), elems_.end());
  elems_.clear();
  bm_.reset(new Bitmap);
  bm_->covers = covers;
  kind = BITMAP;
  for (uint32_t s : elems)
    set_bit(s, words.dump ? words(s) : 0);
}

void LeakObjectArray::add(const ElementWords &words, uint32_t s) {
  if (kind == BITMAP) {
    uint64_t w = words(s);
    if (set_bit(s, w))
      words_ += w;
    return;
  }
  // lower_bound gives both the duplicate test and the insert point that keeps the list sorted.
  size_t at = static_cast<size_t>(std::lower_bound(elems_.begin(), elems_.end(), s) - elems_.begin());
  if (at < elems_.size() && elems_[at] == s)
    return;
  uint64_t w = words(s);
  words_ += w;
  // A full list becomes a bitmap covering the dump's highest serial, and the new element is then
  // set there.
  if (elems_.size() >= MAX_LIST) {
    to_bitmap(words, words.dump->max_serial);
    set_bit(s, w);
    return;
  }
  // room_ tracks the capacity reserved in these steps, which storage_size reports.
  if (elems_.size() == room_) {
    room_ = room_ + room_ / 2 + 1;
    elems_.reserve(room_);
  }
  elems_.insert_at(at, s);
}

void LeakObjectArray::unite(const ElementWords &words, const LeakObjectArray *o) {
  if (kind == LIST && !o->base_ && o->kind == LIST) {
    std::vector<uint32_t> merged;
    merged.reserve(elems_.size() + o->elems_.size());
    std::set_union(elems_.begin(), elems_.end(), o->elems_.begin(), o->elems_.end(), std::back_inserter(merged));
    // What the union adds: the other's elements this set lacked.
    for (uint32_t s : o->elems_)
      if (!std::binary_search(elems_.begin(), elems_.end(), s))
        words_ += words(s);
    // words_ already holds the other's new elements, counted against the old list before it is
    // replaced; a union longer than MAX_LIST goes to a bitmap.
    if (merged.size() <= MAX_LIST) {
      while (room_ < merged.size())
        room_ = room_ + room_ / 2 + 1;
      elems_.assign(merged.data(), merged.data() + merged.size());
      elems_.reserve(room_);
      return;
    }
    elems_.clear();
    to_bitmap(words, words.dump->max_serial);
    for (uint32_t s : merged)
      set_bit(s, words(s));
    return;
  }
  // From here on this set is a bitmap; a layered or list other is added element by element,
  // counting only bits not yet set.
  if (kind == LIST)
    to_bitmap(words, words.dump->max_serial);
  if (o->base_ || o->kind == LIST) {
    o->for_each([&](uint32_t s) {
      uint64_t w = words(s);
      if (set_bit(s, w))
        words_ += w;
    });
    return;
  }
  // Bitmap with bitmap, page by page: a page this set lacks is adopted
  // with its words; the same page (shared) adds nothing; two different
  // pages are merged, counting only the bits that are new.
  for (size_t i = 0; i < o->bm_->pages.size(); ++i) {
    const std::shared_ptr<LeakPage> &op = o->bm_->pages[i];
    size_t p = o->bm_->first + i;
    if (!op)
      continue;
    const LeakPage *have = page_at(p);
    // The very same page object is already shared, so nothing is new.
    if (have == op.get())
      continue;
    if (!have) {
      // A page this set lacks is adopted by pointer and stays shared with the other.
      slot(p) = op;
      words_ += op->words;
      continue;
    }
    LeakPage *mine = nullptr;
    for (uint32_t b = 0; b < 1024; ++b) {
      // Fresh bits are tested against this set's own page once it has one, else against the page
      // it shares.
      uint8_t fresh = static_cast<uint8_t>(op->bits[b] & ~(mine ? mine : have)->bits[b]);
      if (!fresh)
        continue;
      if (!mine)
        mine = own_page(p);
      mine->bits[b] = static_cast<uint8_t>(mine->bits[b] | fresh);
      for (uint32_t bit = 0; bit < 8; ++bit)
        if (fresh & (1u << bit)) {
          // The inverse of set_bit's mapping: page 1, byte 2, bit 3 is serial 8192 + 16 + 3 + 1 =
          // 8212.
          uint64_t w = words(static_cast<uint32_t>(p * 8192 + b * 8 + bit + 1));
          mine->words += w;
          words_ += w;
        }
    }
    // A page now holding all of the other's bits and nothing more is the other's.
    if (mine && mine->words == op->words && memcmp(mine->bits, op->bits, sizeof mine->bits) == 0)
      slot(p) = op;
  }
}

double LeakObjectArray::get_weight(const ClassSizeInfo *list) const {
  // Words over the first candidate's growth: 300 words against a base of 60 weigh 5; a base not
  // above 0 gives 0.
  return list->weight_base > 0 ? static_cast<double>(words_) / list->weight_base : 0.0;
}

size_t LeakObjectArray::storage_size() const {
  // A byte estimate: a list counts its reserved room at 4 bytes an element, a bitmap 4 per page
  // slot plus 1024 per page present, and a shared page is counted by every set holding it.
  if (kind == LIST)
    return room_ * 4;
  size_t n = bm_->pages.size() * 4;
  for (const auto &p : bm_->pages)
    if (p)
      n += 1024;
  return n;
}

uint32_t LeakObjectArray::size() const {
  // Counted by visiting every element through for_each, so it costs a full iteration.
  uint32_t n = 0;
  for_each([&](uint32_t) { ++n; });
  return n;
}
