// The heap model: one graph of nodes per dump, nodes named by serials.
//
// Nodes live in dense arrays: find by serial is an index, and the object
// table's order (chain = serial mod 1000037, newest first within a chain)
// is produced from the insertion order when a phase asks for it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocks.h"
#include "heapDumpFormat.h"

// A node's kind: its record tag, or a component of the walks' own.
enum : uint32_t {
  KIND_COMPONENT = 0,
  KIND_KLASS = HD_TAG_CLASS,
  KIND_INSTANCE = HD_TAG_INSTANCE,
  KIND_OBJARRAY = HD_TAG_OBJ_ARRAY,
  KIND_PRIMARRAY = HD_TAG_PRIM_ARRAY,
};

enum : uint32_t {
  FLAG_VISIT = 1u << 0,
  FLAG_MARK2 = 1u << 1,
  FLAG_PERM = 1u << 2,
  FLAG_APART = 1u << 28, // the serial array's entry points to the node
};

const uint32_t OBJECT_TABLE_SIZE = 1000037;
const uint32_t SMALL_TABLE_SIZE = 100003;

class HeapDumpData;
class EntryBase;

// A walk's visitor; result points to the running result of the node,
// which the walk adds to its holder's, also when enter or visit refuse.
class Visitor {
public:
  virtual ~Visitor() = default;
  // Set by visit to walk another node in place of this one (a member's
  // component): same depth, no holder, slot -1; its result is this node's.
  EntryBase *redirect = nullptr;
  virtual bool enter(HeapDumpData *dump, EntryBase *node, int depth, EntryBase *holder, int slot, long *result) = 0;
  virtual bool visit(HeapDumpData *dump, EntryBase *node, int depth, EntryBase *holder, int slot, long *result) = 0;
  virtual void leave(HeapDumpData *dump, EntryBase *node, int depth, EntryBase *holder, int slot, long *result) = 0;
};

// A node: 24 bytes, no virtual table. Objects (instances and arrays) live
// in place in the dump's array by serial; classes and components, which
// carry more, live apart and are found through their serial's entry.
class EntryBase {
public:
  uint32_t flags = 0;
  uint32_t serial = 0;
  uint32_t klass = 0;
  // Reference slots: an instance's fields, an object array's elements, a
  // class's static fields, a component's outside references.
  uint32_t ref_count = 0;
  union {
    uint32_t *refs = nullptr;
    struct {
      uint32_t length, type;
    } prim;           // a primitive array's, which has no reference slots
    EntryBase *apart; // the serial array's entry of a node stored apart
  };

  uint32_t getRefNum() const { return ref_count; }
  uint32_t *getRefs() const { return refs; }
  bool isObject() const { return kind() != KIND_COMPONENT; }
  // The depth-first walk from this node (explicit stack, the visiting
  // order of the recursive form). V is the visitor's own class: its
  // calls are bound when the walk is compiled, not looked up per node.
  template <class V> long traverse(HeapDumpData *dump, V *v, int depth, EntryBase *holder, int slot);

  uint32_t kind() const { return (flags >> 3) & 0xff; }
  void set_kind(uint32_t k) { flags = (flags & ~(0xffu << 3)) | (k << 3); }
  uint32_t age() const { return (flags >> 11) & 0x1f; }
  void set_age(uint32_t a) { flags = (flags & ~(0x1fu << 11)) | ((a & 0x1f) << 11); }
  uint32_t component() const { return (flags >> 16) & 0xfff; }
  void set_component(uint32_t c) { flags = (flags & ~(0xfffu << 16)) | ((c > 4095 ? 4095 : c) << 16); }
};

// A class: its static fields are its reference slots.
class KlassEntry : public EntryBase {
public:
  uint32_t super = 0, loader = 0, signers = 0, protection_domain = 0;
  uint32_t name_id = 0, source_id = 0;
  uint32_t size_instance = 0;
  uint32_t size_klass = 0;
  uint32_t instance_field_count = 0;
  uint32_t *field_sig_ids = nullptr, *field_name_ids = nullptr;
  uint32_t *static_sig_ids = nullptr, *static_name_ids = nullptr;
  // The walks ask for a class's name with every object: its name index
  // and whether it is a weak map, kept once known.
  int32_t known_name_index = -1;
  int8_t known_weak = -1;
};

// A strong component of the walks: its outside references are its slots.
class StrongComponent : public EntryBase {
public:
  uint32_t number = 0;
  uint32_t member_count = 0;
  uint32_t max_member_serial = 0, min_member_serial = 0xffffffffu;
  EntryBase **members = nullptr;
  EntryBase **ext_holders = nullptr;
  int32_t *ext_slots = nullptr;
  int32_t depth = 2147483647;
  uint32_t ext_count = 0; // external references in use
  uint32_t leak_word = 0;
  double weight = 0.0;
  uint32_t leak_word2 = 0;

  bool is_member(uint32_t serial) const;
};

struct DumpTime {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
  // Milliseconds, where the dump carries them (HPROF); 0 where it does
  // not, so that dumps of one second compare equal at the seconds they
  // carry.
  uint16_t millis = 0;
};
// <0 earlier, 0 equal, >0 later, to the millisecond.
int compare_time(const DumpTime &a, const DumpTime &b);

// A root kind's rank as a holder: 0 a class (its static fields hold for
// good), 1 a JNI global, 2 what a thread holds (frames, JNI locals, the
// thread object, monitors). Lower ranks are walked first.
int root_rank(int kind);

struct RootData {
  uint8_t kind;
  uint32_t serial;
  uint32_t global_ref_id;
  uint32_t thread_id;
  uint32_t frame;
};

struct IdNameEntry {
  uint32_t id;
  uint32_t length;
  char *text;
  int32_t name_index;
};

struct MethodEntry {
  uint32_t klass;
  uint32_t method_id;
  uint32_t name_id;
};

struct KlassSizeRecord {
  uint32_t klass;
  uint32_t instance_count;
  uint32_t total_words;
};

struct CallFrame {
  int32_t line;
  uint32_t method_id;
};
struct CallTraceEntry {
  uint32_t env_id;
  int32_t frame_count;
  CallFrame *frames;
};

// Interns names: each distinct text gets the next index.
class NameTable {
public:
  // The table of this thread: the one of the run, or a table of its own
  // while the thread reads a dump ahead (use_own).
  static NameTable &instance();
  // A new table with only the fixed names; made the calling thread's own
  // with use_own (null: the run's again).
  static std::unique_ptr<NameTable> make_own();
  static void use_own(NameTable *own);
  // Interns the texts of another table in its order; the index each of
  // its indices has here.
  std::vector<int32_t> merge(const NameTable &other);
  // Index of text, interning a copy of it when new.
  int32_t intern(const char *text, size_t length);
  int32_t find(const char *text, size_t length) const;
  const char *text(int32_t index) const;
  enum { GC_ROOT = 0, STCOMP = 1, HASHTABLE_ENTRY = 2, HASHMAP_ENTRY = 3 };

private:
  NameTable();
  std::unordered_map<std::string_view, int32_t> by_text_;
  std::vector<const char *> by_index_;
  // The table's own copies: interned names outlive the dumps that named
  // them (a process may read and drop dump sets, as the tests do).
  std::deque<std::string> texts_;
};

// Bump allocation of the arrays nodes point to: no per-array overhead.
class Arena {
public:
  uint32_t *words(size_t n);
  void *bytes(size_t n);

private:
  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
  size_t left_ = 0;
  uint64_t *next_ = nullptr;
};

class HeapDumpDataSet;

class HeapDumpData {
public:
  HeapDumpDataSet *owner = nullptr;
  uint32_t format = 0;
  // From the header's 64-bit flag: id and word bytes, and hex digits
  // shown for an id.
  uint32_t id_size = 4, word_size = 4;
  int hex_width = 8;
  uint8_t data_level = 0;
  DumpTime *time = nullptr;
  uint32_t dump_mode_count = 0, dump_num = 0;
  uint32_t tenured_start = 0, tenured_end = 0, perm_start = 0, perm_end = 0;
  uint8_t current_age = 0;
  // The identity of the series the agent took the dump in; 0 for a dump
  // that carries none (HPROF, or of an agent that wrote none).
  uint64_t series = 0;
  int32_t record_count = 0;
  int32_t klass_count = 0;
  uint32_t max_serial = 0;
  bool has_roots = false, has_call_traces = false, has_methods = false, has_klass_sizes = false;
  bool hprof = false; // read from an HPROF dump: no ages, no regions

  std::vector<RootData> roots;              // insertion order
  std::vector<CallTraceEntry> call_traces;  // insertion order
  std::unordered_map<uint32_t, IdNameEntry *> id_names; // the newest per id
  std::unordered_map<uint32_t, MethodEntry *> methods;  // the newest per id
  std::vector<MethodEntry *> method_list;
  std::vector<KlassSizeRecord> klass_sizes;
  Arena arena;

  ~HeapDumpData();
  // Adds a node (the newest with its serial is the one found).
  void add_node(EntryBase *node);
  // The serials below limit, known after a first pass: the node array is
  // made once, not grown by doubling (which held the old and the new array
  // at once, and would move the nodes).
  void reserve_serials(uint32_t limit);
  EntryBase *find(uint32_t serial) const {
    if (serial < nodes_.size()) {
      EntryBase *e = const_cast<EntryBase *>(&nodes_[serial]);
      return e->flags & FLAG_APART ? e->apart : e->flags ? e : nullptr;
    }
    serial -= static_cast<uint32_t>(nodes_.size());
    return serial < later_.size() ? later_[serial] : nullptr;
  }
  // Calls f(node) for every node in object-table order.
  template <class F> void for_each_object(F f) const;
  // Root table by holder rank (root_rank), then in chain order; call
  // trace table in chain order.
  std::vector<const RootData *> root_order() const;
  std::vector<const CallTraceEntry *> call_trace_order() const;
  uint32_t serial_limit() const {
    return later_.empty() ? used_limit_ : static_cast<uint32_t>(nodes_.size() + later_.size());
  }
  // Asks the memory for a serial's node ahead of its find (the walks meet
  // nodes at random: the loads of one node's children overlap this way).
  void prefetch_slot(uint32_t serial) const {
    if (serial < nodes_.size())
      __builtin_prefetch(&nodes_[serial]);
  }
  // The same for the node's reference slots, once the node is at hand (a
  // prefetch of what is no address does not fault).
  void prefetch_refs(uint32_t serial) const {
    if (serial < nodes_.size())
      __builtin_prefetch(nodes_[serial].refs);
  }

  // The names read with this dump were interned in a table of their own:
  // their indices in the run's table (NameTable::merge).
  void remap_names(const std::vector<int32_t> &to);

  // Frees the object graph and the tables read with it, keeping the
  // header's values: an older dump of a series needs only its class size
  // summary once that is made.
  void release_graph();

  KlassEntry *class_of(const EntryBase *node) const;
  const char *class_name(const EntryBase *node) const;
  int32_t class_name_index(const EntryBase *node) const;
  const char *name_of(uint32_t id) const;
  uint32_t size_of(EntryBase *node);
  uint32_t klass_size(KlassEntry *k);
  uint32_t method_count(uint32_t klass_serial) const;
  void clear_marks();
  bool is_weak_map(const EntryBase *node) const;
  // The class name and field texts of holder's slot (see the report).
  void field_of_reference(uint32_t holder, int slot, bool component, const char **klass_name,
                          const char **signature, const char **name) const;
  void field_ids_of_reference(EntryBase *holder, int slot, uint32_t *signature, uint32_t *name) const;

  // A node to fill and add: classes and components in blocks; an object
  // (instance or array: the common node alone) in a scratch node, which
  // add_node copies into place.
  KlassEntry *new_klass() { return klasses_.next(); }
  EntryBase *new_object();
  StrongComponent *new_component() { return components_.next(); }

  // The record position (first-pass serial) of the node being added, for
  // the chain order of nodes an id given twice has hidden.
  uint32_t adding_position = 0;

private:
  // Where serial's entry goes: in the node array, or past it.
  EntryBase **later_slot(uint32_t serial);
  // The newest node per serial: objects in place, classes and components
  // as entries pointing apart (FLAG_APART); zero where none.
  std::vector<EntryBase> nodes_;
  // Serials past the node array (the components, numbered after the
  // objects): pointers, as the array cannot move under the walks.
  std::vector<EntryBase *> later_;
  uint32_t used_limit_ = 0; // 1 + the highest serial added
  EntryBase scratch_;
  // Nodes whose serial a later node of the same id took, with their
  // record positions, by chain.
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, EntryBase *>>> hidden_;
  std::unordered_map<uint32_t, uint32_t> odd_positions_; // serial -> position, where they differ
  Blocks<KlassEntry> klasses_;
  Blocks<EntryBase> objects_apart_; // hidden objects, objects past the array
  Blocks<StrongComponent> components_;
  std::unordered_map<uint32_t, uint32_t> method_counts_;
  bool method_counts_ready_ = false;
};

// Objects of a dump counted by their path from the roots (pathGrowth.h),
// by key.
struct PathCount {
  uint64_t key;
  uint32_t count;
};

class HeapDumpDataSet {
public:
  explicit HeapDumpDataSet(int count);
  ~HeapDumpDataSet();
  HeapDumpDataSet(const HeapDumpDataSet &) = delete;
  HeapDumpDataSet &operator=(const HeapDumpDataSet &) = delete;
  int32_t count;
  std::vector<std::unique_ptr<HeapDumpData>> data;
  std::vector<class ClassSizeInfo *> class_size_info; // owned
  void *leak_first = nullptr, *leak_second = nullptr; // leak detection's
  DumpTime *previous_time = nullptr;
  uint32_t dump_mode_count = 0;
  std::vector<std::vector<PathCount>> path_counts; // per dump, of an HPROF series
};

template <class F> void HeapDumpData::for_each_object(F f) const {
  const uint32_t n = serial_limit();
  for (uint32_t c = 0; c < OBJECT_TABLE_SIZE && c < n; ++c) {
    const std::vector<std::pair<uint32_t, EntryBase *>> *h = nullptr;
    if (!hidden_.empty()) {
      auto it = hidden_.find(c);
      if (it != hidden_.end())
        h = &it->second; // newest position first
    }
    size_t hi = 0;
    uint32_t top = c + (n - 1 - c) / OBJECT_TABLE_SIZE * OBJECT_TABLE_SIZE;
    for (uint32_t s = top;; s -= OBJECT_TABLE_SIZE) {
      // A node's position is its serial; hidden ones keep their own.
      while (h && hi < h->size() && (*h)[hi].first > s)
        f((*h)[hi++].second);
      if (EntryBase *e = find(s))
        f(e);
      if (s < OBJECT_TABLE_SIZE)
        break;
    }
    while (h && hi < h->size())
      f((*h)[hi++].second);
  }
}

// Says when a dump is not newer than the one read before it, and makes it
// the one before the next.
void follow_previous_dump(HeapDumpDataSet *set, HeapDumpData *d);

// Reading (heapDumpData.cpp). Names may be fewer than the set's count.
struct ReadOptions {
  int detect_kind = 0;
  // An older dump of our format (version 2 on) is read for its class
  // summary only, which its class size records give: its classes, calls
  // and roots are kept, its objects checked and counted but not built.
  bool older_classes_only = false;
};
// How a read ended: OK, or the message to show and how the analyzer ends.
struct ReadResult {
  enum Kind {
    OK,
    FAIL,  // a broken file: shown unless silenced, status -1
    EXIT,  // a missing name or file: shown, status given
    ABORT, // an unknown record tag: shown, then as abort() ends
  } kind = OK;
  int status = 0;
  std::string message;
};
// Reads dump index (data name index) into set->data[index], in two
// passes: an HPROF dump (plain or compressed) or one of our own format,
// told apart by the file's first bytes. Library code: prints progress,
// never ends the process.
ReadResult read_dump(HeapDumpDataSet *set, int index, const std::vector<const char *> &names,
                     const ReadOptions &opt);
// HPROF (hprofReader.cpp): whether a file's first bytes are an HPROF
// header or a gzip member's; the reader; the floor of the inflating limit
// (tests make it small).
bool hprof_recognise(const unsigned char *head, size_t n);
ReadResult read_hprof(HeapDumpDataSet *set, int index, const char *name);
void hprof_set_inflate_floor(uint64_t bytes);
// The room the reader checks a dump's declared records against before it
// builds the model (tests); null restores the system's.
void hprof_set_memory_room(int (*room)(uint64_t *bytes));

// Step j after a node's reference slots in the walks: a class's loader,
// signers and protection domain (j 0 to 2); for a component, those of
// each member class in turn. False past the last step; *child is null
// when the step names nothing. With super_test, a protection domain
// counts only for a class with a super class.
bool class_link_step(const HeapDumpData *dump, EntryBase *node, uint32_t j, bool super_test, EntryBase **child);

// Primitive type codes and their sizes in bytes.
uint32_t prim_size(uint32_t type);

// The child of step i of node n (slot index in *slot), or null when the
// step names nothing; false when n has no such step.
bool walk_child(HeapDumpData *d, EntryBase *n, uint32_t i, EntryBase **child, int *slot);

template <class V> long EntryBase::traverse(HeapDumpData *d, V *v, int depth, EntryBase *holder, int slot) {
  struct Frame {
    EntryBase *node;
    EntryBase *holder;
    int depth;
    int slot;
    uint32_t next; // next child step: slots, then the class's extra steps
    long result;
  };
  std::vector<Frame> stack;
  long total = 0;
  auto give = [&](long r) {
    if (stack.empty())
      total += r;
    else
      stack.back().result += r;
  };
  // Opens a node: pushed when enter and visit accept, else its result
  // goes to the holder at once.
  auto open = [&](EntryBase *n, int dp, EntryBase *h, int sl) {
    for (;;) {
      Frame f{n, h, dp, sl, 0, 0};
      v->redirect = nullptr;
      if (!v->V::enter(d, n, dp, h, sl, &f.result) || !v->V::visit(d, n, dp, h, sl, &f.result)) {
        if (v->redirect) {
          n = v->redirect;
          h = nullptr;
          sl = -1;
          give(f.result);
          continue;
        }
        give(f.result);
        return;
      }
      stack.push_back(f);
      const uint32_t *refs = n->getRefs();
      for (uint32_t i = 0, count = n->getRefNum(); i < count; ++i)
        if (refs[i])
          d->prefetch_slot(refs[i]);
      return;
    }
  };
  open(this, depth, holder, slot);
  while (!stack.empty()) {
    Frame &f = stack.back();
    EntryBase *child;
    int sl;
    if (walk_child(d, f.node, f.next++, &child, &sl)) {
      if (f.next < f.node->getRefNum())
        d->prefetch_refs(f.node->getRefs()[f.next]);
      if (child)
        open(child, f.depth + 1, f.node, sl);
      continue;
    }
    v->V::leave(d, f.node, f.depth, f.holder, f.slot, &f.result);
    long r = f.result;
    stack.pop_back();
    give(r);
  }
  return total;
}

// Walks from every root (root table order) with the visitor.
template <class V> void walk_roots(HeapDumpData *dump, V *v) {
  for (const RootData *r : dump->root_order())
    if (EntryBase *n = dump->find(r->serial))
      n->traverse(dump, v, -1, nullptr, -1);
}
