// Leak candidates in the newest dump: their classes, the marking of what
// holds their young objects, the depth of each marked node and the nodes
// that hold it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "heapDumpData.h"

struct ClassSizeEntry;
class ClassSizeInfo;
class StrongComponent;
class StrongComponentSet;

// The classes that grow steadily over the dumps, smallest growth first.
ClassSizeInfo *resolve_leak_classes(HeapDumpDataSet *set, bool only_class);
void set_class_weights(ClassSizeInfo *list);

// The component a node stands in (itself for a component node), or null.
StrongComponent *component_of(const StrongComponentSet *cs, EntryBase *node);
// Allocated after the first dump was taken.
bool is_young(const HeapDumpDataSet *set, const EntryBase *node);
// The candidate row of an object's class, or null.
ClassSizeEntry *candidate_row(ClassSizeInfo *list, EntryBase *node);
// A young object with a candidate row, or a component with such a member.
bool is_young_candidate(const HeapDumpDataSet *set, ClassSizeInfo *list, EntryBase *node);

// The marking walk: sets the second mark on the nodes that qualify and on
// everything that reaches one (a node met again passes its mark on to its
// new holder); a component member is walked through its component, and a
// marked component marks its members. Self, the visitor's own class,
// says which nodes qualify for their own sake (qualifies) and may count
// what is marked (on_marked); both bound at compile time.
template <class Self> class MarkingVisitor : public Visitor {
public:
  explicit MarkingVisitor(StrongComponentSet *cs) : cs_(cs) {}
  int marked = 0;
  bool enter(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *result) override {
    if (n->flags & FLAG_VISIT) {
      if (n->flags & FLAG_MARK2)
        *result += 1;
      return false;
    }
    n->flags |= FLAG_VISIT;
    return true;
  }
  bool visit(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *) override {
    if (n->isObject() && n->component()) {
      redirect = component_of(cs_, n);
      if (redirect)
        return false;
    }
    return true;
  }
  void leave(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *result) override {
    Self *self = static_cast<Self *>(this);
    if (*result < 1 && !self->qualifies(n))
      return;
    n->flags |= FLAG_MARK2;
    *result = 1;
    ++marked;
    self->on_marked(n);
    if (!n->isObject() && static_cast<StrongComponent *>(n)->number >= 1) {
      StrongComponent *c = static_cast<StrongComponent *>(n);
      for (uint32_t i = 0; i < c->member_count; ++i) {
        c->members[i]->flags |= FLAG_MARK2;
        ++marked;
        self->on_marked(c->members[i]);
      }
    }
  }
  void on_marked(EntryBase *) {}

private:
  StrongComponentSet *cs_;
};

// One bit per serial of a dump.
struct SerialBits {
  std::vector<uint64_t> words;
  void reset(uint32_t limit) { words.assign(limit / 64 + 1, 0); }
  bool test(uint32_t s) const { return s / 64 < words.size() && ((words[s / 64] >> (s % 64)) & 1); }
  void set(uint32_t s) { words[s / 64] |= uint64_t{1} << (s % 64); }
};

// Sets the second mark on every young candidate object and on everything
// that reaches one; returns how many nodes were marked. With reached, also
// the objects the walk from the roots reaches, by serial; left empty where
// the component walk reaches more than the object walk would (a member
// class with no super class and a protection domain).
int mark_leak_candidates(HeapDumpDataSet *set, StrongComponentSet *cs, ClassSizeInfo *list,
                         SerialBits *reached = nullptr);

// Serials (never 0) to values by open addressing, at most seven slots in
// eight used: 8 bytes a slot where a node-based map takes 40 an entry.
class SerialMap {
public:
  const int32_t *find(uint32_t serial) const {
    if (slots_.empty())
      return nullptr;
    const Slot &s = slots_[slot(serial)];
    return s.serial ? &s.value : nullptr;
  }
  // False when serial is there already (its value kept).
  bool insert(uint32_t serial, int32_t value);
  size_t size() const { return used_; }

private:
  struct Slot {
    uint32_t serial;
    int32_t value;
  };
  size_t slot(uint32_t serial) const {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>((serial * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].serial && slots_[i].serial != serial)
      i = (i + 1) & mask;
    return i;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
  unsigned shift_ = 64;
};

struct DepthTable {
  SerialMap depth;
  int32_t count = 0;
  int32_t max_depth = 0;
  // The depth recorded for a serial, or 0 with false.
  bool find(uint32_t serial, int32_t *out) const;
};
DepthTable *build_depth_table(HeapDumpDataSet *set, StrongComponentSet *cs);

// The holders of one node: a run of the table's array.
struct HolderList {
  EntryBase *const *first = nullptr;
  uint32_t count = 0;
  bool found = false; // the node has a row (a marked root's may be empty)
  explicit operator bool() const { return found; }
  uint32_t size() const { return count; }
  EntryBase *operator[](uint32_t i) const { return first[i]; }
  EntryBase *const *begin() const { return first; }
  EntryBase *const *end() const { return first + count; }
  bool operator==(const HolderList &o) const { return std::equal(begin(), end(), o.begin(), o.end()); }
};

// For each marked node: the nodes that hold it, in ascending serial
// order without repeats and without the root's null holder. Rows by
// serial, each a run of one array (a real heap has a million rows: a
// list apiece would take ten times the room).
struct UpperObjectTable {
  std::vector<uint32_t> rows;   // the rows' serials, ascending
  std::vector<uint32_t> starts; // row i's run: starts[i] to starts[i + 1]
  std::vector<EntryBase *> holders;
  HolderList find(uint32_t serial) const;
};
// With the objects the roots reach (mark_leak_candidates), one pass over
// them in serial order in place of a walk from the roots.
UpperObjectTable *resolve_upper_objects(HeapDumpDataSet *set, const SerialBits *reached = nullptr);
