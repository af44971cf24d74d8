// The heap model's operations; the reader that fills it is
// heapDumpReader.cpp.
#include "heapDumpData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "classSizeInfo.h"
#include "utils.h"

// --- names ---

namespace {
// Set by use_own for the current thread only; while it is non-null, instance() on that thread
// answers from that table instead of the shared one.
thread_local NameTable *fs_ownNames = nullptr;
}

// The shared table is built on first use; a thread that installed its own table sees only that
// one, so names it interns stay out of the shared table until merge copies them over.
NameTable &NameTable::instance() {
  static NameTable t;
  return fs_ownNames ? *fs_ownNames : t;
}

// A fresh table runs the same constructor, so the four fixed names get the same indices as in the
// shared table.
std::unique_ptr<NameTable> NameTable::make_own() { return std::unique_ptr<NameTable>(new NameTable); }

// Passing nullptr returns the current thread to the shared table.
void NameTable::use_own(NameTable *own) { fs_ownNames = own; }

// Gives, for each index of other, the index of the same text here, interning what is new in
// other's order. Example: "a" at 4 in other and already at 9 here gives to[4] = 9; remap_names
// then applies the vector to a dump's names.
std::vector<int32_t> NameTable::merge(const NameTable &other) {
  std::vector<int32_t> to(other.by_index_.size());
  for (size_t i = 0; i < to.size(); ++i)
    to[i] = intern(other.by_index_[i], other.texts_[i].size());
  return to;
}

// The order of these four interns fixes their indices, so every table, shared or own, agrees on
// them.
NameTable::NameTable() {
  for (const char *s : {"(GC_ROOT)", "(StComp)", "java/util/Hashtable$Entry", "java/util/HashMap$Entry"})
    intern(s, strlen(s));
}

// Interned before main, as the detection's special names must be.
static const bool fs_namesReady = (NameTable::instance(), true);

// A null text aborts the run; the key is text plus length, so the text need not end in a NUL.
// Repeated text returns its first index; new text gets the next index, one past the last.
int32_t NameTable::intern(const char *text, size_t length) {
  if (!text) {
    fputs("[NameEntry] name is NULL\n", stderr);
    abort();
  }
  std::string_view key(text, length);
  auto it = by_text_.find(key);
  if (it != by_text_.end())
    return it->second;
  int32_t index = static_cast<int32_t>(by_index_.size());
  texts_.emplace_back(text, length);
  by_index_.push_back(texts_.back().c_str());
  by_text_.emplace(std::string_view(texts_.back()), index);
  return index;
}

// Looks up without interning: -1 when the text was never interned.
int32_t NameTable::find(const char *text, size_t length) const {
  auto it = by_text_.find(std::string_view(text, length));
  return it == by_text_.end() ? -1 : it->second;
}

// A negative or too-large index gives nullptr, so class_name of a node with no known class name is
// nullptr too.
const char *NameTable::text(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < by_index_.size() ? by_index_[static_cast<size_t>(index)] : nullptr;
}

// --- small pieces ---

void follow_previous_dump(HeapDumpDataSet *set, HeapDumpData *d) {
  // Run in the order of the series, also for a dump read ahead.
  Utils::in_order([set, d] {
    // An equal time also warns; it is only a message, and previous_time moves on to this dump
    // either way.
    if (set->previous_time && compare_time(*set->previous_time, *d->time) >= 0)
      fputs("Data reading order must be from old to new...\n", stderr);
    set->previous_time = d->time;
  });
}

// Compares field by field from year down to millis and stops at the first difference. Example:
// same date, hour 10 against 9 gives 1.
int compare_time(const DumpTime &a, const DumpTime &b) {
  const int x[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millis};
  const int y[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millis};
  for (int i = 0; i < 7; ++i)
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Size in bytes of one element of a primitive type; type 0 is counted like an object reference, 4
// bytes.
uint32_t prim_size(uint32_t type) {
  switch (type) {
  case HD_TYPE_BOOLEAN:
  case HD_TYPE_BYTE:
    return 1;
  case HD_TYPE_CHAR:
  case HD_TYPE_SHORT:
    return 2;
  case 0:
  case HD_TYPE_OBJECT:
  case HD_TYPE_FLOAT:
  case HD_TYPE_INT:
    return 4;
  case HD_TYPE_DOUBLE:
  case HD_TYPE_LONG:
    return 8;
  default:
    Utils::unexpected_kind("utils", __LINE__);
  }
}

// Binary search: members must be sorted by ascending serial. Example: serials 3, 7, 9 and s = 7
// end with lo = 1, a match.
bool StrongComponent::is_member(uint32_t s) const {
  uint32_t lo = 0, hi = member_count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (members[mid]->serial < s)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < member_count && members[lo]->serial == s;
}

// Counts n 32-bit words and takes them from bytes, so n = 0 gives nullptr.
uint32_t *Arena::words(size_t n) { return static_cast<uint32_t *>(bytes(n * sizeof(uint32_t))); }

// Rounds up to 8-byte units (13 bytes take 2 units). When the current chunk is short, a new chunk
// of at least 65536 units is started and the rest of the old one is left unused; nothing is freed
// until the arena is replaced.
void *Arena::bytes(size_t n) {
  size_t units = (n + 7) / 8;
  if (units == 0)
    return nullptr;
  if (units > left_) {
    size_t chunk = units > 65536 ? units : 65536;
    chunks_.emplace_back(new uint64_t[chunk]);
    next_ = chunks_.back().get();
    left_ = chunk;
  }
  void *p = next_;
  next_ += units;
  left_ -= units;
  return p;
}

// --- the walk ---

bool class_link_step(const HeapDumpData *d, EntryBase *n, uint32_t j, bool super_test, EntryBase **child) {
  *child = nullptr;
  // Step j of a class is its loader (0), signers (1) or protection domain (2). For a component,
  // step j is link j % 3 of member j / 3. Example: two members and j = 4 give member 1's signers,
  // while j = 6 ends the steps.
  KlassEntry *k;
  if (!n->isObject()) {
    StrongComponent *c = static_cast<StrongComponent *>(n);
    if (j / 3 >= c->member_count)
      return false;
    EntryBase *m = c->members[j / 3];
    // A member that is not a class still uses its three steps: true with a null child keeps the
    // numbering in step, and callers skip the null.
    if (m->kind() != KIND_KLASS || !m->isObject())
      return true;
    k = static_cast<KlassEntry *>(m);
    j %= 3;
  } else if (n->kind() == KIND_KLASS && j < 3) {
    k = static_cast<KlassEntry *>(n);
  } else {
    return false;
  }
  // With super_test, the protection domain is given only for a class that has a super class.
  uint32_t s = j == 0 ? k->loader : j == 1 ? k->signers : (k->super || !super_test) ? k->protection_domain : 0;
  *child = s ? d->find(s) : nullptr;
  return true;
}

// References first, each slot its index; then the class links, with slot -1. super_test is on only
// for a single object, not for a component.
bool walk_child(HeapDumpData *d, EntryBase *n, uint32_t i, EntryBase **child, int *slot) {
  uint32_t refs = n->getRefNum();
  *child = nullptr;
  if (i < refs) {
    uint32_t s = n->getRefs()[i];
    *slot = static_cast<int>(i);
    *child = s ? d->find(s) : nullptr;
    return true;
  }
  *slot = -1;
  return class_link_step(d, n, i - refs, n->isObject(), child);
}

// --- the dump's tables ---

HeapDumpData::~HeapDumpData() { delete time; }

// Indices outside the vector are left as they are. Cached class name indices are cleared so
// class_name_index reads them again through id_names.
void HeapDumpData::remap_names(const std::vector<int32_t> &to) {
  for (auto &e : id_names)
    if (e.second->name_index >= 0 && static_cast<size_t>(e.second->name_index) < to.size())
      e.second->name_index = to[static_cast<size_t>(e.second->name_index)];
  // Class name indices kept by the walks are asked for again.
  for (size_t i = 0; i < klasses_.size(); ++i)
    klasses_[i].known_name_index = -1;
}

// Swapping with empty containers frees their storage, not just their contents, so any node pointer
// handed out before this call no longer points at a live node.
void HeapDumpData::release_graph() {
  std::vector<EntryBase>().swap(nodes_);
  std::vector<EntryBase *>().swap(later_);
  used_limit_ = 0;
  hidden_.clear();
  odd_positions_.clear();
  klasses_ = Blocks<KlassEntry>();
  objects_apart_ = Blocks<EntryBase>();
  components_ = Blocks<StrongComponent>();
  method_counts_.clear();
  method_counts_ready_ = false;
  std::vector<RootData>().swap(roots);
  std::vector<CallTraceEntry>().swap(call_traces);
  id_names.clear();
  methods.clear();
  std::vector<MethodEntry *>().swap(method_list);
  std::vector<KlassSizeRecord>().swap(klass_sizes);
  arena = Arena();
  has_roots = has_call_traces = has_methods = has_klass_sizes = false;
}

// Grows only while nothing is stored past the array: later_ is indexed by s - nodes_.size(), and
// growing after that would shift those positions.
void HeapDumpData::reserve_serials(uint32_t limit) {
  if (limit > nodes_.size() && later_.empty())
    nodes_.resize(limit);
}

// Example: with 1000 nodes in the array, serial 1005 goes to later_[5]; the vector grows with
// nullptr up to it.
EntryBase **HeapDumpData::later_slot(uint32_t s) {
  size_t i = s - nodes_.size();
  if (i >= later_.size())
    later_.resize(i + 1, nullptr);
  return &later_[i];
}

void HeapDumpData::add_node(EntryBase *node) {
  uint32_t s = node->serial;
  // Only a node from new_object is an object: it is copied in. Any other node, a class, is kept by
  // pointer.
  const bool object = node == &scratch_;
  // Without a first pass to size it, the array grows for objects while
  // nothing is past it (no walk holds a node while nodes are added); a
  // class past it stays past it, as those of a dump read for its classes.
  if (s >= nodes_.size() && later_.empty() && object)
    nodes_.resize(std::max<size_t>(s + 1, nodes_.size() * 2));
  // The earlier node goes into a chain keyed by serial mod OBJECT_TABLE_SIZE, kept in descending
  // record position by the inverted upper_bound comparison.
  if (EntryBase *old = find(s)) {
    // An id given twice: the later record takes the serial; the earlier
    // node stays in its chain at its own record position (an object in
    // place moved apart, as its place is taken).
    if (s < nodes_.size() && old == &nodes_[s]) {
      EntryBase *moved = objects_apart_.next();
      *moved = *old;
      old = moved;
    }
    auto odd = odd_positions_.find(s);
    uint32_t pos = odd == odd_positions_.end() ? s : odd->second;
    auto &h = hidden_[s % OBJECT_TABLE_SIZE];
    h.insert(std::upper_bound(h.begin(), h.end(), pos,
                              [](uint32_t p, const std::pair<uint32_t, EntryBase *> &e) { return p > e.first; }),
             {pos, old});
  }
  // An object is copied into its array slot; a class gets a placeholder marked FLAG_APART that
  // points to it.
  if (s < nodes_.size()) {
    EntryBase &slot = nodes_[s];
    if (object) {
      slot = *node;
    } else {
      slot = EntryBase();
      slot.flags = FLAG_APART;
      slot.serial = s;
      slot.apart = node;
    }
  } else if (object) {
    EntryBase *e = objects_apart_.next();
    *e = *node;
    *later_slot(s) = e;
  } else {
    *later_slot(s) = node;
  }
  // One past the highest serial added so far.
  used_limit_ = std::max(used_limit_, s + 1);
  // Only a node whose record position differs from its serial is entered in odd_positions_; a
  // re-added serial at its own position drops its old entry.
  if (adding_position != s)
    odd_positions_[s] = adding_position;
  else
    odd_positions_.erase(s);
}

// The same scratch node is reset and returned each time, so its contents last only until the next
// call; add_node copies it.
EntryBase *HeapDumpData::new_object() {
  scratch_ = EntryBase();
  return &scratch_;
}


int root_rank(int kind) {
  switch (kind) {
  case HD_ROOT_STICKY_CLASS: return 0;
  case HD_ROOT_JNI_GLOBAL: return 1;
  default: return 2;
  }
}

// A counting sort: bucket sizes are counted one slot ahead, prefix sums turn them into starts, and
// roots are placed from the last to the first.
std::vector<const RootData *> HeapDumpData::root_order() const {
  // By holder rank first (what holds for good before what a thread holds
  // for a while), so that whichever root the writer lists first, the
  // walks give a leak set to its lasting holder; within a rank, chains by
  // serial mod 100003, the newest first in each.
  std::vector<uint32_t> start(3 * SMALL_TABLE_SIZE + 1, 0);
  // Example: a JNI global root with serial 5 goes to bucket SMALL_TABLE_SIZE + 5.
  auto chain = [](const RootData &r) { return root_rank(r.kind) * SMALL_TABLE_SIZE + r.serial % SMALL_TABLE_SIZE; };
  for (const RootData &r : roots)
    ++start[chain(r) + 1];
  for (uint32_t c = 0; c < 3 * SMALL_TABLE_SIZE; ++c)
    start[c + 1] += start[c];
  std::vector<const RootData *> out(roots.size());
  // Placing from the last root down puts the root listed later first within its bucket.
  for (size_t i = roots.size(); i-- > 0;)
    out[start[chain(roots[i])]++] = &roots[i];
  return out;
}

// The same counting sort, keyed on env_id >> 3 mod SMALL_TABLE_SIZE, with no rank.
std::vector<const CallTraceEntry *> HeapDumpData::call_trace_order() const {
  std::vector<uint32_t> start(SMALL_TABLE_SIZE + 1, 0);
  auto chain = [](const CallTraceEntry &e) { return (e.env_id >> 3) % SMALL_TABLE_SIZE; };
  for (const CallTraceEntry &e : call_traces)
    ++start[chain(e) + 1];
  for (uint32_t c = 0; c < SMALL_TABLE_SIZE; ++c)
    start[c + 1] += start[c];
  std::vector<const CallTraceEntry *> out(call_traces.size());
  for (size_t i = call_traces.size(); i-- > 0;)
    out[start[chain(call_traces[i])]++] = &call_traces[i];
  return out;
}

// nullptr when the node is no object, has no class id, or the id is not a class object in this
// dump.
KlassEntry *HeapDumpData::class_of(const EntryBase *node) const {
  if (!node || !node->isObject())
    return nullptr;
  EntryBase *k = node->klass ? find(node->klass) : nullptr;
  return k && k->kind() == KIND_KLASS && k->isObject() ? static_cast<KlassEntry *>(k) : nullptr;
}

// Only a found name is cached; a class whose name record is not read yet is looked up again on the
// next call.
int32_t HeapDumpData::class_name_index(const EntryBase *node) const {
  KlassEntry *k = class_of(node);
  if (!k)
    return -1;
  if (k->known_name_index >= 0)
    return k->known_name_index;
  auto it = id_names.find(k->name_id);
  if (it == id_names.end())
    return -1; // the name may come later in the file: not kept
  k->known_name_index = it->second->name_index;
  return k->known_name_index;
}

const char *HeapDumpData::class_name(const EntryBase *node) const {
  return NameTable::instance().text(class_name_index(node));
}

const char *HeapDumpData::name_of(uint32_t id) const {
  auto it = id_names.find(id);
  return it == id_names.end() ? nullptr : NameTable::instance().text(it->second->name_index);
}

// The counts for every class are built once on the first call; methods added after that are not
// counted until release_graph clears the flag.
uint32_t HeapDumpData::method_count(uint32_t klass_serial) const {
  auto *self = const_cast<HeapDumpData *>(this);
  if (!method_counts_ready_) {
    for (const MethodEntry *m : method_list)
      ++self->method_counts_[m->klass];
    self->method_counts_ready_ = true;
  }
  auto it = method_counts_.find(klass_serial);
  return it == method_counts_.end() ? 0 : it->second;
}

// The size is cached in size_klass, where 0 means not yet counted. It counts methods plus the
// fields and static references the class adds over its super class, plus 600, in words. Example:
// 10 + 5 + 3 + 600 with word_size 8 gives 77.
uint32_t HeapDumpData::klass_size(KlassEntry *k) {
  if (k->size_klass)
    return k->size_klass;
  uint32_t m = method_count(k->serial);
  uint32_t i = k->instance_field_count, s = k->ref_count;
  EntryBase *sup = k->super ? find(k->super) : nullptr;
  if (sup && sup->kind() == KIND_KLASS && sup->isObject()) {
    KlassEntry *p = static_cast<KlassEntry *>(sup);
    // A super class with more fields than the class would wrap the
    // unsigned difference to a huge size: such a difference counts 0.
    i = i > p->instance_field_count ? i - p->instance_field_count : 0;
    s = s > p->ref_count ? s - p->ref_count : 0;
  }
  k->size_klass = (m + i + s + 600) / word_size;
  return k->size_klass;
}

// Sizes in words. Example: an int array of length 10 with word_size 8 gives 40 / 8 + 3 = 8.
uint32_t HeapDumpData::size_of(EntryBase *node) {
  switch (node->kind()) {
  case KIND_KLASS:
    return klass_size(static_cast<KlassEntry *>(node));
  case KIND_INSTANCE: {
    // An instance whose class is not in the dump has no size of its own.
    KlassEntry *k = class_of(node);
    return k ? k->size_instance : 0;
  }
  case KIND_OBJARRAY:
    return node->ref_count + 3;
  case KIND_PRIMARRAY:
    return static_cast<uint32_t>(static_cast<uint64_t>(node->prim.length) * prim_size(node->prim.type) / word_size) + 3;
  default:
    // Kinds come from the reader's four object tags: nothing else is made.
    Utils::message(2, "%s(%d): unexpected EntryBase kind (%x)\n", "utils", __LINE__, node->kind());
    return 0;
  }
}

// Clears FLAG_VISIT in all three places a node can live, following placeholders to their classes;
// the walks read this flag to tell a first visit.
void HeapDumpData::clear_marks() {
  for (EntryBase &e : nodes_)
    if (e.flags & FLAG_APART)
      e.apart->flags &= ~FLAG_VISIT;
    else
      e.flags &= ~FLAG_VISIT;
  for (EntryBase *e : later_)
    if (e)
      e->flags &= ~FLAG_VISIT;
  for (auto &h : hidden_)
    for (auto &p : h.second)
      p.second->flags &= ~FLAG_VISIT;
}

// The answer is cached on the class only once its name is known; -1 in known_weak means not yet
// known.
bool HeapDumpData::is_weak_map(const EntryBase *node) const {
  if (!node || !node->isObject())
    return false;
  KlassEntry *k = class_of(node);
  if (k && k->known_weak >= 0)
    return k->known_weak == 1;
  int32_t index = class_name_index(node);
  const char *n = NameTable::instance().text(index);
  bool weak = n && (strcmp(n, "java/util/WeakHashMap") == 0 || strcmp(n, "java/util/WeakHashMap$Entry") == 0);
  if (k && index >= 0)
    k->known_weak = weak ? 1 : 0;
  return weak;
}

// The slot indexes static fields for a class and instance fields for an instance; any other
// holder, or a slot past the fields, leaves both ids 0.
void HeapDumpData::field_ids_of_reference(EntryBase *holder, int slot, uint32_t *sig, uint32_t *name) const {
  *sig = *name = 0;
  if (!holder || slot < 0)
    return;
  uint32_t i = static_cast<uint32_t>(slot);
  if (holder->kind() == KIND_KLASS && holder->isObject()) {
    KlassEntry *k = static_cast<KlassEntry *>(holder);
    if (i < k->ref_count) {
      *sig = k->static_sig_ids[i];
      *name = k->static_name_ids[i];
    }
  } else if (holder->kind() == KIND_INSTANCE && holder->isObject()) {
    KlassEntry *k = class_of(holder);
    if (k && i < k->instance_field_count) {
      *sig = k->field_sig_ids[i];
      *name = k->field_name_ids[i];
    }
  }
}

// A component gives the fixed STCOMP name and no field; an unknown holder gives a null class name.
void HeapDumpData::field_of_reference(uint32_t holder, int slot, bool component, const char **klass_name,
                                      const char **signature, const char **name) const {
  *signature = *name = nullptr;
  if (component) {
    *klass_name = NameTable::instance().text(NameTable::STCOMP);
    return;
  }
  EntryBase *h = find(holder);
  *klass_name = class_name(h);
  uint32_t sig = 0, nm = 0;
  field_ids_of_reference(h, slot, &sig, &nm);
  if (sig || nm) {
    *signature = name_of(sig);
    *name = name_of(nm);
  }
}

// Makes n empty dumps that each point back to this set; each dump's ClassSizeInfo starts null and
// is deleted by the destructor.
HeapDumpDataSet::HeapDumpDataSet(int n) : count(n) {
  for (int i = 0; i < n; ++i) {
    data.emplace_back(new HeapDumpData);
    data.back()->owner = this;
  }
  class_size_info.assign(static_cast<size_t>(n), nullptr);
  path_counts.resize(static_cast<size_t>(n));
}

// Deletes each ClassSizeInfo the set holds, null ones included, which delete ignores.
HeapDumpDataSet::~HeapDumpDataSet() {
  for (ClassSizeInfo *c : class_size_info)
    delete c;
}
