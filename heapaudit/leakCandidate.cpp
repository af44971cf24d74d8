/*
 * Finds the leak candidates in the newest dump of a set and maps the structure around them.
 * resolve_leak_classes fits a least-squares line to each class row's words over all dumps and
 * keeps the rows that grow. set_class_weights then scales those rows against the first kept row.
 * mark_leak_candidates walks from the roots with MarkingVisitor and sets FLAG_MARK2 on young
 * objects of those classes and on every node that reaches one; it can also record which objects
 * the walk reached. build_depth_table and resolve_upper_objects run after it and read that mark:
 * the first records each marked node's depth, the second the nodes holding each marked node, found
 * by one pass over the reached objects or by a walk of its own. Each walk calls clear_marks before
 * and after itself, so one walk's FLAG_VISIT never stops the next.
 */
#include "leakCandidate.h"

#include <algorithm>
#include <cmath>

#include "classSizeInfo.h"
#include "heapDumpData.h"
#include "strongComponent.h"
#include "utils.h"

// --- leak classes ---

namespace {

// The first row of info with that name and row kind.
ClassSizeEntry *fs_rowByName(ClassSizeInfo *info, int32_t name, uint32_t kind) {
  // Linear in the dump's rows; the first row matching both name and kind wins.
  for (int32_t i = 0; i < info->count; ++i) {
    ClassSizeEntry &r = info->rows[static_cast<size_t>(i)];
    if (r.name_index == name && r.row_kind == kind)
      return &r;
  }
  return nullptr;
}

} // namespace

// Needs at least one dump, since the last is read at n - 1. A row is kept only when every earlier
// dump has a row of the same name and kind with the same age. Its words in dump i go to y[i + 1],
// so y[0] is unused and x runs from 1 to n.
ClassSizeInfo *resolve_leak_classes(HeapDumpDataSet *set, bool only_class) {
  const int n = set->count;
  ClassSizeInfo *last = set->class_size_info[static_cast<size_t>(n - 1)];
  ClassSizeInfo *list = ClassSizeInfo::empty(0, set->data.back().get());
  list->rows.reserve(static_cast<size_t>(last->count));
  std::vector<double> y(static_cast<size_t>(n) + 1);
  for (int32_t r = 0; r < last->count; ++r) {
    const ClassSizeEntry &R = last->rows[static_cast<size_t>(r)];
    if (only_class && R.row_kind != ROW_CLASS)
      continue;
    const char *name = NameTable::instance().text(R.name_index);
    Utils::message(5, "[ResolveLeakKlass] class: %s\n", name ? name : "(null)");
    bool all = true;
    for (int i = 0; i + 1 < n && all; ++i) {
      ClassSizeEntry *e = fs_rowByName(set->class_size_info[static_cast<size_t>(i)], R.name_index, R.row_kind);
      if (!e) {
        Utils::message(2, "->not contain all dump data (base age:%d src_age: null)\n", R.age);
        all = false;
      } else if (e->age != R.age) {
        Utils::message(2, "->not contain all dump data (base age:%d src_age:%d)\n", R.age, e->age);
        all = false;
      } else {
        y[static_cast<size_t>(i) + 1] = e->total_words;
      }
    }
    if (!all)
      continue;
    y[static_cast<size_t>(n)] = R.total_words;
    // Least-squares slope of words against dump number. With three dumps of 100, 150 and 220
    // words: sx = 6, sy = 470, sxx = 14, sxy = 1060, so slope = (1060 - 940) / (14 - 12) = 60.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int k = 1; k <= n; ++k) {
      sx += k;
      sy += y[static_cast<size_t>(k)];
      sxx += static_cast<double>(k) * k;
      sxy += k * y[static_cast<size_t>(k)];
    }
    double slope = (sxy - sy * sx / n) / (sxx - sx * sx / n);
    // A positive slope is rounded up, so 12.3 words a dump counts as 13 and any rise at all keeps
    // the row. With one dump both terms cancel to 0 / 0, a NaN that compares false both ways, so
    // the row gets growth 0 and is dropped.
    double g = slope > 0 ? std::ceil(slope) : slope < 0 ? std::floor(slope) : 0;
    if (std::isnan(g))
      g = 0;
    if (g > 0) {
      ClassSizeEntry c = R;
      // The growth replaces the row's words, clamped to what uint32_t holds; count and weight are
      // reset for set_class_weights to fill.
      c.total_words = g > 4294967295.0 ? 4294967295u : static_cast<uint32_t>(g);
      c.object_count = 0;
      c.weight = 0.0;
      c.state = BS_LARGE;
      list->rows.push_back(c);
      Utils::message(5, "->leak candidate klass\n");
    } else {
      Utils::message(5, "->not leak candidate klass\n");
    }
  }
  list->count = static_cast<int32_t>(list->rows.size());
  list->sort();
  return list;
}

// Weights are relative to the growth of the list's first row as it stands after the sort. Rows of
// 40 and 80 words weigh 1 and 2, and weight_base keeps the 40 for LeakObjectArray::get_weight.
void set_class_weights(ClassSizeInfo *list) {
  if (list->count == 0)
    return;
  double g0 = list->rows[0].total_words;
  list->weight_base = g0;
  for (int32_t i = 0; i < list->count; ++i) {
    ClassSizeEntry &r = list->rows[static_cast<size_t>(i)];
    r.weight = r.total_words / g0;
    r.weight_words = r.total_words;
  }
}

// --- components, youth, candidate rows ---

StrongComponent *component_of(const StrongComponentSet *cs, EntryBase *node) {
  if (!node)
    return nullptr;
  // A node that is not an object is a component itself.
  if (!node->isObject())
    return static_cast<StrongComponent *>(node);
  // Component number 0 means the object stands in no component.
  uint32_t n = node->component();
  if (n == 0 || !cs)
    return nullptr;
  // Numbers below 4095 index the set directly. From 4095 up, the components from 4095 on are
  // searched, first by their member serial range and then by membership.
  if (n < 4095)
    return n < static_cast<uint32_t>(cs->size) ? cs->component(static_cast<int32_t>(n)) : nullptr;
  for (int32_t k = 4095; k < cs->size; ++k) {
    StrongComponent *c = cs->component(k);
    if (node->serial >= c->min_member_serial && node->serial <= c->max_member_serial && c->is_member(node->serial))
      return c;
  }
  return nullptr;
}

// Only an age above the first dump's current_age counts, so an object already alive in the first
// dump never qualifies, and a component node never does.
bool is_young(const HeapDumpDataSet *set, const EntryBase *node) {
  return node->isObject() && node->age() > set->data[0]->current_age;
}

ClassSizeEntry *candidate_row(ClassSizeInfo *list, EntryBase *node) {
  if (!node->isObject() || !node->klass)
    return nullptr;
  // Class objects are looked up under the ROW_CLASS row of their klass, all others under its
  // ROW_INSTANCE row, the two kinds resolve_leak_classes keeps.
  return list->find_row(node->klass, node->kind() == KIND_KLASS ? ROW_CLASS : ROW_INSTANCE);
}

bool is_young_candidate(const HeapDumpDataSet *set, ClassSizeInfo *list, EntryBase *n) {
  if (n->isObject())
    return is_young(set, n) && candidate_row(list, n);
  // A component qualifies when any one of its members is young and has a candidate row.
  StrongComponent *c = static_cast<StrongComponent *>(n);
  for (uint32_t i = 0; i < c->member_count; ++i)
    if (is_young(set, c->members[i]) && candidate_row(list, c->members[i]))
      return true;
  return false;
}

namespace {

bool fs_standardEnter(EntryBase *n) {
  // Each node gets in once per walk: the first entry sets FLAG_VISIT and every later one is
  // refused, which keeps a walk finite on cycles.
  if (n->flags & FLAG_VISIT)
    return false;
  n->flags |= FLAG_VISIT;
  return true;
}

class MarkVisitor : public MarkingVisitor<MarkVisitor> {
public:
  MarkVisitor(HeapDumpDataSet *set, StrongComponentSet *cs, ClassSizeInfo *list)
      : MarkingVisitor(cs), set_(set), list_(list) {}
  // MarkingVisitor calls this from leave; a node with no marked child is marked only when this
  // holds.
  bool qualifies(EntryBase *n) { return is_young_candidate(set_, list_, n); }

private:
  HeapDumpDataSet *set_;
  ClassSizeInfo *list_;
};

class DepthVisitor : public Visitor {
public:
  DepthVisitor(StrongComponentSet *cs, DepthTable *t) : cs_(cs), t_(t) {}
  bool enter(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *) override { return fs_standardEnter(n); }
  bool visit(HeapDumpData *, EntryBase *n, int depth, EntryBase *, int, long *) override {
    if (n->isObject() && n->component()) {
      // A component member is not walked itself: redirect sends the walk to its component and
      // false stops it here, as in MarkingVisitor, so depths follow the same graph the marking
      // walk used.
      redirect = component_of(cs_, n);
      if (redirect)
        return false;
    }
    // Only marked nodes are recorded and descended into; insert refuses a serial it already has,
    // so each node keeps the first depth it is met at.
    if ((n->flags & FLAG_MARK2) && t_->depth.insert(n->serial, depth)) {
      ++t_->count;
      if (depth > t_->max_depth)
        t_->max_depth = depth;
      return true;
    }
    return false;
  }
  void leave(HeapDumpData *, EntryBase *, int, EntryBase *, int, long *) override {}

private:
  StrongComponentSet *cs_;
  DepthTable *t_;
};

// A row's serial and one holder's (0: the row alone, as a root's).
struct HolderPair {
  uint32_t row, holder;
};

class UpperVisitor : public Visitor {
public:
  explicit UpperVisitor(std::vector<HolderPair> *t) : t_(t) {}
  // The pair is recorded before the FLAG_VISIT check, so every holder stepping to a marked node is
  // noted, not only the first; a root arrives with no holder and records 0.
  bool enter(HeapDumpData *, EntryBase *n, int, EntryBase *holder, int, long *) override {
    if (n->flags & FLAG_MARK2)
      t_->push_back({n->serial, holder ? holder->serial : 0});
    return fs_standardEnter(n);
  }
  bool visit(HeapDumpData *, EntryBase *, int, EntryBase *, int, long *) override { return true; }
  void leave(HeapDumpData *, EntryBase *, int, EntryBase *, int, long *) override {}

private:
  std::vector<HolderPair> *t_;
};

} // namespace

namespace {

// The objects the marking walk reached: those it entered, and every member
// of a component it walked. The walk steps from a component to its member
// classes' protection domains even without a super class, where the
// object walk does not; with such a member, reached is left empty.
void fs_reached(HeapDumpData *d, SerialBits *reached) {
  // Must run before clear_marks, because it reads the FLAG_VISIT left by the marking walk.
  reached->reset(d->serial_limit());
  for (uint32_t s = 0; s < d->serial_limit(); ++s) {
    EntryBase *n = d->find(s);
    if (!n || !(n->flags & FLAG_VISIT))
      continue;
    if (n->isObject()) {
      reached->set(s);
      continue;
    }
    StrongComponent *c = static_cast<StrongComponent *>(n);
    for (uint32_t i = 0; i < c->member_count; ++i) {
      EntryBase *m = c->members[i];
      if (m->kind() == KIND_KLASS && !static_cast<KlassEntry *>(m)->super &&
          static_cast<KlassEntry *>(m)->protection_domain) {
        // Emptying words is the signal resolve_upper_objects tests before it falls back to its own
        // walk.
        reached->words.clear();
        return;
      }
      reached->set(m->serial);
    }
  }
}

} // namespace

int mark_leak_candidates(HeapDumpDataSet *set, StrongComponentSet *cs, ClassSizeInfo *list, SerialBits *reached) {
  TimeMeasure t;
  t.start("LeakCandidateMark");
  HeapDumpData *d = set->data.back().get();
  // Cleared first so that FLAG_VISIT from an earlier walk does not stop this one at the roots.
  d->clear_marks();
  MarkVisitor v(set, cs, list);
  for (const RootData *r : d->root_order())
    if (EntryBase *n = d->find(r->serial))
      n->traverse(d, &v, 0, nullptr, -1);
  // Read here, before the next clear_marks removes the visits it needs.
  if (reached)
    fs_reached(d, reached);
  d->clear_marks();
  // A marked component and each of its members are counted separately, so the count can exceed the
  // number of objects.
  Utils::message(1, "total marked: %d\n", v.marked);
  t.stop();
  return v.marked;
}

bool SerialMap::insert(uint32_t serial, int32_t value) {
  // Grows before the table would pass seven slots in eight. An empty table grows to 1024 on the
  // first insert. At 1024 slots, the 897th insert (897 * 8 = 7176 > 7168) doubles it to 2048, and
  // shift_ becomes 64 minus log2 of the size, so the product's top bits pick the slot.
  if ((used_ + 1) * 8 > slots_.size() * 7) {
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2), Slot{0, 0});
    old.swap(slots_);
    shift_ = 64;
    for (size_t k = slots_.size(); k > 1; k >>= 1)
      --shift_;
    // Old entries are rehashed into the new table; serial 0 marks a free slot, so only nonzero
    // serials are moved.
    for (const Slot &o : old)
      if (o.serial)
        slots_[slot(o.serial)] = o;
  }
  Slot &s = slots_[slot(serial)];
  // A serial already present keeps its first value.
  if (s.serial)
    return false;
  s = {serial, value};
  ++used_;
  return true;
}

bool DepthTable::find(uint32_t serial, int32_t *out) const {
  const int32_t *v = depth.find(serial);
  *out = v ? *v : 0;
  return v != nullptr;
}

DepthTable *build_depth_table(HeapDumpDataSet *set, StrongComponentSet *cs) {
  TimeMeasure t;
  t.start("LeakCandidateDepth");
  HeapDumpData *d = set->data.back().get();
  // The caller owns the returned table.
  DepthTable *table = new DepthTable;
  d->clear_marks();
  DepthVisitor v(cs, table);
  for (const RootData *r : d->root_order()) {
    EntryBase *n = d->find(r->serial);
    if (!n)
      continue;
    // A root inside a component is judged by its component's mark. An unmarked root is skipped,
    // since the visitor would neither record it nor descend from it.
    EntryBase *m = n->isObject() && n->component() ? component_of(cs, n) : n;
    if (m && (m->flags & FLAG_MARK2))
      n->traverse(d, &v, 0, nullptr, -1);
  }
  d->clear_marks();
  Utils::message(2, "Depth obj:%d (max depth=%d)\n", table->count, table->max_depth);
  t.stop();
  return table;
}

// Rows are ascending, so a binary search finds the row. An empty run still has found set, which
// tells a marked root without holders apart from an unmarked node.
HolderList UpperObjectTable::find(uint32_t serial) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), serial);
  if (it == rows.end() || *it != serial)
    return {};
  size_t i = static_cast<size_t>(it - rows.begin());
  return {holders.data() + starts[i], starts[i + 1] - starts[i], true};
}

namespace {

// The table from its pairs, each row's holders in the order given, a
// holder given twice in a row once.
void fs_rowsFrom(HeapDumpData *d, std::vector<HolderPair> &pairs, UpperObjectTable *t) {
  // stable_sort keeps each row's holders in the order the pairs came, which the pass already gives
  // ascending.
  std::stable_sort(pairs.begin(), pairs.end(), [](const HolderPair &a, const HolderPair &b) { return a.row < b.row; });
  // Counting first lets the three arrays be reserved exactly.
  size_t rows = 0, held = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    rows += i == 0 || pairs[i].row != pairs[i - 1].row;
    held += pairs[i].holder != 0;
  }
  t->rows.reserve(rows);
  t->starts.reserve(rows + 1);
  t->holders.reserve(held);
  for (const HolderPair &p : pairs) {
    if (t->rows.empty() || t->rows.back() != p.row) {
      t->rows.push_back(p.row);
      t->starts.push_back(static_cast<uint32_t>(t->holders.size()));
    }
    // Only a repeat of the holder just added to this row is dropped, so duplicates must be
    // adjacent. For example, (7,0), (7,3), (7,3), (9,5) give rows 7 and 9, starts 0, 1, 2 and
    // holders 3 and 5.
    if (p.holder && (t->holders.size() == t->starts.back() || t->holders.back()->serial != p.holder))
      t->holders.push_back(d->find(p.holder));
  }
  t->starts.push_back(static_cast<uint32_t>(t->holders.size()));
}

// The holders of the marked objects in one pass over the reached ones in
// serial order: a walk from the roots enters every step of every object it
// reaches once, so the holders it records are the reached objects with a
// step to a marked one, which this finds in the order the table keeps
// (ascending serials, each once). A marked root is entered without a
// holder: its row is made, empty.
void fs_holdersByPass(HeapDumpData *d, const SerialBits &reached, std::vector<HolderPair> *pairs) {
  // The marked objects as a bitmap, so each reference below is tested in constant time.
  const uint32_t limit = d->serial_limit();
  SerialBits marked;
  marked.reset(limit);
  for (uint32_t s = 0; s < limit; ++s)
    if (EntryBase *n = d->find(s))
      if (n->isObject() && (n->flags & FLAG_MARK2))
        marked.set(s);
  // Marked roots go in first with holder 0, so they get a row even when nothing reached holds
  // them.
  for (const RootData *r : d->root_order())
    if (marked.test(r->serial))
      pairs->push_back({r->serial, 0});
  auto hold = [&](EntryBase *child, EntryBase *holder) { pairs->push_back({child->serial, holder->serial}); };
  // Ascending serials leave each row's holders ascending after the stable sort. Two references
  // from one object to the same child give adjacent pairs, which fs_rowsFrom merges.
  for (uint32_t s = 0; s < limit; ++s) {
    if (!reached.test(s))
      continue;
    EntryBase *n = d->find(s);
    if (!n || !n->isObject())
      continue;
    const uint32_t *refs = n->getRefs();
    for (uint32_t i = 0, count = n->getRefNum(); i < count; ++i)
      if (refs[i] && marked.test(refs[i]))
        if (EntryBase *c = d->find(refs[i]))
          hold(c, n);
    EntryBase *child;
    // Class link steps are checked as well as the references, until class_link_step returns false;
    // a step may yield no child.
    for (uint32_t j = 0; class_link_step(d, n, j, true, &child); ++j)
      if (child && (child->flags & FLAG_MARK2))
        hold(child, n);
  }
}

} // namespace

UpperObjectTable *resolve_upper_objects(HeapDumpDataSet *set, const SerialBits *reached) {
  HeapDumpData *d = set->data.back().get();
  UpperObjectTable *table = new UpperObjectTable;
  // An empty reached means fs_reached gave up or was never run, so the walk below is needed
  // instead.
  if (reached && !reached->words.empty()) {
    TimeMeasure pass;
    pass.start("setUpperObjects pass");
    std::vector<HolderPair> pairs;
    fs_holdersByPass(d, *reached, &pairs);
    fs_rowsFrom(d, pairs, table);
    pass.stop();
    return table;
  }
  TimeMeasure first;
  first.start("setUpperObjects first");
  d->clear_marks();
  std::vector<HolderPair> pairs;
  UpperVisitor v(&pairs);
  walk_roots(d, &v);
  d->clear_marks();
  first.stop();
  TimeMeasure second;
  second.start("setUpperObjects second");
  // Holders by serial in each row (the walk meets them in its order); the
  // rows drop the null holder and repeats.
  std::sort(pairs.begin(), pairs.end(),
            [](const HolderPair &a, const HolderPair &b) { return a.row != b.row ? a.row < b.row : a.holder < b.holder; });
  // With the pairs fully sorted, repeats are adjacent and the null holder 0 comes first in its
  // row, so fs_rowsFrom drops both.
  fs_rowsFrom(d, pairs, table);
  second.stop();
  return table;
}
