/*
 * Finds the groups of objects in one dump that all reach one another through references. It runs
 * an iterative depth-first search that keeps search numbers by serial, a stack of open nodes and a
 * low value per frame. Each group of two or more nodes becomes a StrongComponent node added to the
 * dump. That node holds its members sorted by serial and only the references that leave the group,
 * each with the member and slot it came from. Start nodes come in for_each_object order, chain by
 * chain, and components made on the way are replayed as start nodes when their chain comes up. At
 * the end the components are renumbered by size and, on request, each is checked by a walk from
 * its first member.
 */
#include "strongComponent.h"

#include <algorithm>
#include <cstdlib>

#include "heapDumpData.h"
#include "shellSort.h"
#include "utils.h"

namespace {

// State of one build: the search numbers, the node stack, the components found and the chain
// bookkeeping all live here, so a Search serves exactly one call of build.
struct Search {
  HeapDumpData *d;
  std::vector<uint32_t> number; // search number by serial; 0: not visited
  std::vector<EntryBase *> stack;
  uint32_t counter = 0;
  // Number given to nodes whose component is closed; build sets it to record_count + 2, above the
  // search numbers counter hands out as long as fewer nodes are opened than that, so a reference
  // to a closed node never lowers a low value.
  uint32_t done = 0;
  std::vector<StrongComponent *> found;
  // Components waiting for their chain in the start-node order.
  std::vector<std::vector<StrongComponent *>> pending_by_chain;

  // Grows the table on demand with an eighth of slack, because component nodes get serials beyond
  // the size build allocated; the returned reference is only valid until the next growth.
  uint32_t &num(uint32_t serial) {
    if (serial >= number.size())
      number.resize(serial + 1 + serial / 8, 0);
    return number[serial];
  }
  EntryBase *target(EntryBase *n, uint32_t i) {
    uint32_t s = n->getRefs()[i];
    // A zero slot is a null reference; a serial that find cannot resolve also yields nullptr.
    return s ? d->find(s) : nullptr;
  }

  // popped holds the members in pop order, newest first; the result becomes a node of the dump
  // with a fresh serial above all others.
  StrongComponent *make(std::vector<EntryBase *> &popped) {
    Utils::vmessage(8, "[STCOMP] element num:%d\n", static_cast<int>(popped.size()));
    StrongComponent *c = d->new_component();
    c->member_count = static_cast<uint32_t>(popped.size());
    c->members = static_cast<EntryBase **>(d->arena.bytes(sizeof(EntryBase *) * popped.size()));
    for (size_t i = 0; i < popped.size(); ++i) {
      EntryBase *m = popped[popped.size() - 1 - i]; // discovery order
      c->members[i] = m;
      // Temporary mark 1 tells the loop below which targets are inside this component; it must be
      // replaced before the next component is made, or that one would take these objects for its
      // own.
      m->set_component(1);
      if (m->serial > c->max_member_serial)
        c->max_member_serial = m->serial;
      if (m->serial < c->min_member_serial)
        c->min_member_serial = m->serial;
      Utils::vmessage(8, "[STCOMP] entry: %u id=%d\n", m->serial, 1);
    }
    c->serial = ++d->max_serial;
    c->set_kind(KIND_COMPONENT);
    d->adding_position = c->serial;
    d->add_node(c);
    // Room for every reference of every member; only the ones leaving the component are filled, so
    // ext_count can be smaller than ref_count.
    uint32_t slots = 0;
    for (uint32_t i = 0; i < c->member_count; ++i)
      slots += c->members[i]->getRefNum();
    c->ref_count = slots;
    c->refs = d->arena.words(slots);
    c->ext_holders = static_cast<EntryBase **>(d->arena.bytes(sizeof(EntryBase *) * slots));
    c->ext_slots = reinterpret_cast<int32_t *>(d->arena.words(slots));
    uint32_t k = 0;
    for (uint32_t i = 0; i < c->member_count; ++i) {
      EntryBase *m = c->members[i];
      for (uint32_t s = 0; s < m->getRefNum(); ++s) {
        EntryBase *t = target(m, s);
        // Null targets and references between members are dropped; e.g. members A→B, B→A, B→X keep
        // only B→X, with holder B and B's slot index.
        if (t && t->component() != 1) {
          c->refs[k] = t->serial;
          c->ext_holders[k] = m;
          c->ext_slots[k] = static_cast<int32_t>(s);
          ++k;
        }
      }
    }
    c->ext_count = k;
    // The unused tail is zeroed so readers of refs see null slots past ext_count.
    for (uint32_t i = k; i < slots; ++i)
      c->refs[i] = 0;
    // Provisional number; build overwrites both the component's number and its members' marks with
    // the final size rank.
    c->number = 2;
    for (uint32_t i = 0; i < c->member_count; ++i)
      c->members[i]->set_component(2);
    // Members sorted by serial (all different) for the membership test.
    std::sort(c->members, c->members + c->member_count,
              [](const EntryBase *x, const EntryBase *y) { return x->serial < y->serial; });
    found.push_back(c);
    return c;
  }

  // The recursive search of the strong components, on an explicit stack.
  void run(EntryBase *start) {
    // One open node of the depth-first search: its reference list, the next slot to follow and the
    // smallest search number seen below it.
    struct Frame {
      EntryBase *node;
      uint32_t *refs;
      uint32_t count;
      uint32_t low;
      uint32_t slot;
    };
    std::vector<Frame> frames;
    // Numbers a node, pushes it on both stacks and prefetches what its references will need, so
    // later lookups hit warm memory.
    auto open = [&](EntryBase *n) {
      uint32_t v = ++counter;
      num(n->serial) = v;
      stack.push_back(n);
      frames.push_back({n, n->getRefs(), n->getRefNum(), v, 0});
      const Frame &f = frames.back();
      for (uint32_t i = 0; i < f.count; ++i)
        if (uint32_t s = f.refs[i]) {
          if (s < number.size())
            __builtin_prefetch(&number[s]);
          d->prefetch_slot(s);
        }
    };
    open(start);
    // A finished child hands its low value to the frame below through these two, as a recursive
    // call would return it.
    uint32_t returned = 0;
    bool has_return = false;
    while (!frames.empty()) {
      Frame &f = frames.back();
      if (has_return) {
        if (returned < f.low)
          f.low = returned;
        has_return = false;
      }
      // Follow the next reference; once all are followed, the node is closed below.
      if (f.slot < f.count) {
        uint32_t s = f.refs[f.slot++];
        if (!s)
          continue;
        if (f.slot < f.count)
          d->prefetch_refs(f.refs[f.slot]);
        // Only nodes get numbers: a numbered serial needs no lookup.
        uint32_t v = s < number.size() ? number[s] : 0;
        // Already numbered: an open node lowers low to its number, a closed one holds done and
        // changes nothing.
        if (v) {
          if (v < f.low)
            f.low = v;
          continue;
        }
        // Serials that find cannot resolve are not nodes and are skipped without a number.
        if (EntryBase *t = d->find(s))
          open(t);
        continue;
      }
      EntryBase *n = f.node;
      uint32_t low = f.low;
      frames.pop_back();
      // No reference led below this node's number, so it roots a component: everything above it on
      // the stack belongs to it.
      if (low == num(n->serial)) {
        std::vector<EntryBase *> popped;
        for (;;) {
          EntryBase *m = stack.back();
          stack.pop_back();
          num(m->serial) = done;
          popped.push_back(m);
          if (m == n)
            break;
        }
        // A lone node is never a component, even when it refers to itself.
        if (popped.size() > 1) {
          StrongComponent *c = make(popped);
          pending(c);
        }
      }
      // Even a node that closed its component returns its low value; it equals its own number,
      // above the parent's, so the parent's low is unchanged.
      returned = low;
      has_return = true;
    }
  }

  // Chain that the for_each_object walk in build is currently in; started stays false until build
  // begins that walk.
  uint32_t current_chain = 0;
  bool started = false;
  // A component lands at the head of its chain: the start-node order
  // meets it when that chain is still ahead.
  void pending(StrongComponent *c) {
    uint32_t chain = c->serial % OBJECT_TABLE_SIZE;
    // A component on the current chain or an earlier one is not replayed.
    if (!started || chain <= current_chain)
      return;
    pending_by_chain.resize(OBJECT_TABLE_SIZE);
    auto &p = pending_by_chain[chain];
    // Inserted at the front, so later components run first, in the order head insertion into the
    // chain would give.
    p.insert(p.begin(), c);
  }
  void start_node(EntryBase *n) {
    // Primitive arrays hold no references; numbered nodes were already searched from an earlier
    // start.
    if (n->kind() == KIND_PRIMARRAY || num(n->serial))
      return;
    run(n);
  }
  void chains_up_to(uint32_t chain) {
    // Pending heads of chains up to and including chain, in chain order.
    if (pending_by_chain.empty())
      return;
    for (uint32_t c = current_chain + 1; c <= chain && c < OBJECT_TABLE_SIZE; ++c) {
      current_chain = c;
      std::vector<StrongComponent *> heads;
      // Swapped out first because start_node can queue new components, which changes
      // pending_by_chain while this list is being walked.
      heads.swap(pending_by_chain[c]);
      for (StrongComponent *h : heads)
        start_node(h);
    }
  }
};

// Counts the members a walk from the first member reaches.
class CheckVisitor : public Visitor {
public:
  // n is the component's number, used only in messages.
  CheckVisitor(StrongComponent *c, int32_t n) : c_(c), n_(n) {}
  uint32_t counted = 0;
  bool failed = false;
  bool enter(HeapDumpData *, EntryBase *e, int, EntryBase *, int, long *) override {
    // The walk enters only members not yet visited, so each member is counted at most once.
    return !(e->flags & FLAG_VISIT) && c_->is_member(e->serial);
  }
  bool visit(HeapDumpData *d, EntryBase *e, int, EntryBase *holder, int, long *) override {
    e->flags |= FLAG_VISIT;
    bool any = false;
    for (uint32_t i = 0; i < e->getRefNum(); ++i) {
      uint32_t s = e->getRefs()[i];
      if (!s || !c_->is_member(s))
        continue;
      any = true;
      EntryBase *t = d->find(s);
      const char *a = d->class_name(e), *b = d->class_name(t);
      Utils::vmessage(5, "SC%4d  %u(%02x) %s -> %u(%02x) %s\n", n_, e->serial, e->kind(), a ? a : "(null)", s,
                      t ? t->kind() : 0, b ? b : "(null)");
    }
    // A member of a component of two or more must refer to another member; one that refers to none
    // is reported and not counted.
    if (any) {
      ++counted;
      return true;
    }
    Utils::message(0, "[SC%4d] not correct object...(%u)\n", n_, e->serial);
    // Extra hint when the member is the loader of the class that held the reference.
    if (holder && holder->kind() == KIND_KLASS && holder->isObject() &&
        static_cast<KlassEntry *>(holder)->loader == e->serial)
      fputs("this is loader...\n", stderr);
    return false;
  }
  void leave(HeapDumpData *, EntryBase *, int, EntryBase *, int, long *) override {}

private:
  StrongComponent *c_;
  int32_t n_;
};

} // namespace

// Finds all components of d, numbers them 1..count by size and returns a new set whose table is
// indexed by that number, entry 0 unused; with check, exits the process if a component fails its
// walk check.
StrongComponentSet *StrongComponentSet::build(HeapDumpData *d, bool check) {
  Utils::message(1, "==> Cycle object reference detection\n");
  d->clear_marks();
  Search s;
  s.d = d;
  s.done = static_cast<uint32_t>(d->record_count) + 2;
  // One slot per serial up to the dump's limit; component nodes beyond it are handled by num
  // growing the table.
  s.number.assign(d->serial_limit() + 1, 0);
  s.started = true;
  bool first = true;
  // Objects arrive chain by chain; whenever the chain grows, components queued for the chains
  // passed in between are searched first.
  d->for_each_object([&](EntryBase *n) {
    uint32_t chain = n->serial % OBJECT_TABLE_SIZE;
    if (first) {
      s.current_chain = chain;
      first = false;
    } else if (chain > s.current_chain) {
      s.chains_up_to(chain);
      s.current_chain = chain;
    }
    s.start_node(n);
  });
  // Components queued for chains after the last object's chain still get their search.
  s.chains_up_to(OBJECT_TABLE_SIZE - 1);
  s.number.clear();
  s.number.shrink_to_fit();
  Utils::message(1, "..... done\n");

  // Numbering: by size, the largest first.
  StrongComponentSet *set = new StrongComponentSet;
  set->dump = d;
  int32_t c = static_cast<int32_t>(s.found.size());
  std::vector<StrongComponent *> rec = s.found;
  for (int32_t k = 0; k < c; ++k)
    rec[static_cast<size_t>(k)]->number = static_cast<uint32_t>(k + 1);
  // After the sort, position p gets number c + 1 - p; e.g. with c = 3, positions 1, 2, 3 get
  // numbers 3, 2, 1, so the component sorted last is number 1.
  shell_sort(rec.data(), c, [](StrongComponent *x) { return x->member_count; });
  set->size = c + 1;
  set->table.assign(static_cast<size_t>(c + 1), nullptr);
  for (int32_t p = 1; p <= c; ++p) {
    StrongComponent *x = rec[static_cast<size_t>(p - 1)];
    uint32_t number = static_cast<uint32_t>(c + 1 - p);
    x->number = number;
    for (uint32_t i = 0; i < x->member_count; ++i)
      x->members[i]->set_component(number);
    set->table[number] = x;
  }
  Utils::vmessage(3, "[STCOMP] number of SC: %d\n", c);
  uint32_t total = 0;
  for (int32_t n = 1; n <= c; ++n) {
    Utils::vmessage(5, "[STCOMP] SC%3d: %u\n", n, set->table[static_cast<size_t>(n)]->member_count);
    total += set->table[static_cast<size_t>(n)]->member_count;
  }
  Utils::vmessage(3, "[STCOMP] total objects: %u\n", total);

  if (check) {
    Utils::vmessage(1, "==> Check StrongComponent validity\n");
    int32_t failed = 0, failed_members = 0, failed_counted = 0, failures = 0;
    for (int32_t n = 1; n <= c; ++n) {
      StrongComponent *x = set->table[static_cast<size_t>(n)];
      d->clear_marks();
      CheckVisitor v(x, n);
      // Marks are cleared per component because the walk sets FLAG_VISIT; the walk passes only
      // through members, so counted equals member_count only if the first member reaches all the
      // others.
      x->members[0]->traverse(d, &v, -1, nullptr, -1);
      Utils::vmessage(5, "[SC CHECK] check start SC%4u\n", static_cast<uint32_t>(n));
      if (v.counted == x->member_count) {
        Utils::vmessage(5, "[SC CHECK] %4d check correct numSc:%d  check:%d\n\n", n, x->member_count, v.counted);
      } else {
        Utils::vmessage(5, "[SC CHECK] %4d check failed numSc:%d  check:%d\n\n", n, x->member_count, v.counted);
        // Only the first failing component is kept for the message; failures counts all of them.
        if (failures++ == 0) {
          failed = n;
          failed_members = static_cast<int32_t>(x->member_count);
          failed_counted = static_cast<int32_t>(v.counted);
        }
      }
    }
    if (failures) {
      // A check that failed is a failure: the status says so, and which.
      Utils::message(0, "Error: validity check of strong component elements\n");
      Utils::message(0, "SC%d holds %d members, %d of them reached from its first (%d component%s failed)\n", failed,
                     failed_members, failed_counted, failures, failures == 1 ? "" : "s");
      // Any failed check ends the process with status -1.
      exit(-1);
    }
    Utils::vmessage(1, "..... done\n");
  }
  return set;
}
