/*
 * Builds one dump's table of class and instance sizes, keyed by class name: each name gets a class
 * row (the class objects' own words) and an instance row. rows_from_classes makes the rows from
 * the class objects. Then a walk from the roots, or the dump's class size records, fills the
 * instance rows, and sort orders the rows by total_words and rebuilds the name index. Tables are
 * read from the last row back.
 */
#include "classSizeInfo.h"

#include "heapDumpData.h"
#include "shellSort.h"
#include "utils.h"

namespace {

// Joins a name index and a row kind into one key, with kinds 1 and 2 in the low two bits. For
// example, name 5 with ROW_INSTANCE gives 5 << 2 | 2 = 22.
uint64_t fs_key(int32_t name, uint32_t kind) { return static_cast<uint64_t>(static_cast<uint32_t>(name)) << 2 | kind; }

// Counts each object the roots reach once.
class CountVisitor : public Visitor {
public:
  CountVisitor(ClassSizeInfo *info, bool only_class) : info_(info), only_class_(only_class) {}
  // A node already carrying FLAG_VISIT is not entered again, so each object is counted once,
  // however many paths reach it.
  bool enter(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *) override {
    if (n->flags & FLAG_VISIT)
      return false;
    n->flags |= FLAG_VISIT;
    return true;
  }
  bool visit(HeapDumpData *d, EntryBase *n, int, EntryBase *, int, long *) override {
    // Class objects and non-object nodes are not counted. An instance adds its class's
    // size_instance words, not a size of its own, and with only_class only objects with FLAG_PERM
    // count.
    if (n->kind() == KIND_KLASS || !n->isObject())
      return true;
    KlassEntry *k = d->class_of(n);
    if (!k || (only_class_ && !(n->flags & FLAG_PERM)))
      return true;
    info_->add(k->serial, k->size_instance, 1, ROW_INSTANCE);
    return true;
  }
  void leave(HeapDumpData *, EntryBase *, int, EntryBase *, int, long *) override {}

private:
  ClassSizeInfo *info_;
  bool only_class_;
};

} // namespace

// Rows are found by the class's name, not its serial, so class objects with the same name share
// rows. A missing class or a negative name index finds none.
ClassSizeEntry *ClassSizeInfo::find_row(uint32_t klass, uint32_t row_kind) {
  EntryBase *k = dump->find(klass);
  if (!k)
    return nullptr;
  int32_t name = dump->class_name_index(k);
  if (name < 0)
    return nullptr;
  auto it = index_.find(fs_key(name, row_kind));
  return it == index_.end() ? nullptr : &rows[static_cast<size_t>(it->second)];
}

void ClassSizeInfo::append(const ClassSizeEntry &row) {
  // emplace leaves an existing key alone, so a second row with the same name and kind is kept but
  // never found.
  if (row.name_index >= 0)
    index_.emplace(fs_key(row.name_index, row.row_kind), static_cast<int32_t>(rows.size()));
  rows.push_back(row);
  count = static_cast<int32_t>(rows.size());
}

void ClassSizeInfo::add(uint32_t klass, uint32_t words, uint32_t objects, uint32_t row_kind) {
  if (ClassSizeEntry *r = find_row(klass, row_kind)) {
    r->total_words += words;
    r->object_count += objects;
  }
}

void ClassSizeInfo::rows_from_classes() {
  size_t room = 2 * static_cast<size_t>(dump->klass_count > 0 ? dump->klass_count : 0);
  rows.reserve(room);
  Utils::message(5, "ClassSizeInfo:: num_klass: %d\n", static_cast<int>(room));
  Utils::message(3, "ClassSizeInfo:: inner_serial_table_size: %d\n", static_cast<int>(OBJECT_TABLE_SIZE));
  dump->for_each_object([this](EntryBase *n) {
    if (n->kind() != KIND_KLASS || !n->isObject())
      return;
    KlassEntry *k = static_cast<KlassEntry *>(n);
    int32_t age = static_cast<int32_t>(k->age());
    uint32_t size = dump->klass_size(k);
    // A later class object with an existing name merges into its rows: both rows take the lower
    // age, and the class row gains its words and one object.
    if (ClassSizeEntry *c = find_row(k->serial, ROW_CLASS)) {
      ClassSizeEntry *i = find_row(k->serial, ROW_INSTANCE);
      if (age < c->age)
        c->age = age;
      if (i && age < i->age)
        i->age = age;
      c->total_words += size;
      c->object_count += 1;
      return;
    }
    int32_t name = dump->class_name_index(k);
    for (uint32_t kind : {ROW_CLASS, ROW_INSTANCE}) {
      ClassSizeEntry r;
      r.row_kind = kind;
      r.klass = k->serial;
      r.age = age;
      r.name_index = name;
      r.state = 0;
      r.total_words = kind == ROW_CLASS ? size : 0;
      r.object_count = kind == ROW_CLASS ? 1 : 0;
      // A nameless class still gets its two rows, but they are never found, so its instances are
      // never added.
      if (name >= 0)
        index_.emplace(fs_key(name, kind), static_cast<int32_t>(rows.size()));
      rows.push_back(r);
    }
  });
  count = static_cast<int32_t>(rows.size());
}

ClassSizeInfo *ClassSizeInfo::build_by_walking(HeapDumpData *d, bool only_class, bool toi) {
  ClassSizeInfo *info = new ClassSizeInfo;
  info->dump = d;
  d->clear_marks();
  Utils::message(1, "==> Collect total instance number of each class\n");
  info->rows_from_classes();
  CountVisitor v(info, only_class);
  walk_roots(d, &v);
  info->sort();
  if (toi)
    info->write_class_size_table();
  Utils::message(1, "..... done\n");
  return info;
}

ClassSizeInfo *ClassSizeInfo::build_from_records(HeapDumpData *d, bool toi) {
  ClassSizeInfo *info = new ClassSizeInfo;
  info->dump = d;
  d->clear_marks();
  Utils::message(1, "==> Collect total instance number of each class from summary type dump\n");
  info->rows_from_classes();
  for (const KlassSizeRecord &k : d->klass_sizes)
    if (d->find(k.klass))
      info->add(k.klass, k.total_words, k.instance_count, ROW_INSTANCE);
  info->sort();
  if (toi)
    info->write_class_size_table();
  Utils::message(1, "..... done\n");
  return info;
}

ClassSizeInfo *ClassSizeInfo::empty(int32_t n, HeapDumpData *d) {
  ClassSizeInfo *info = new ClassSizeInfo;
  info->dump = d;
  // The n rows are default rows and index_ stays empty, so find_row finds none of them until sort
  // or append runs.
  info->rows.assign(static_cast<size_t>(n > 0 ? n : 0), ClassSizeEntry());
  info->count = n > 0 ? n : 0;
  return info;
}

void ClassSizeInfo::sort() {
  shell_sort(rows.data(), count, [](const ClassSizeEntry &r) { return r.total_words; });
  // Sorting moves rows, so the index is rebuilt from their new positions.
  index_.clear();
  for (int32_t i = 0; i < count; ++i)
    if (rows[static_cast<size_t>(i)].name_index >= 0)
      index_.emplace(fs_key(rows[static_cast<size_t>(i)].name_index, rows[static_cast<size_t>(i)].row_kind), i);
}

void ClassSizeInfo::write_class_size_table() {
  FILE *out = Utils::open_resultfile();
  Utils::output2file(out, "****************** Class size info ****************\n");
  Utils::output2file(out, "         Count word/obj Total wd Typ Class\n");
  Utils::output2file(out, "---------------------------------------------------\n");
  double words = 0;
  long objects = 0;
  int n = 1;
  for (int32_t i = count - 1; i >= 0; --i, ++n) {
    ClassSizeEntry &r = rows[static_cast<size_t>(i)];
    EntryBase *k = dump->find(r.klass);
    uint32_t per = 0;
    // per is the words of one object: the class's own size for a class row, its instance size
    // otherwise, and 0 when the class is gone.
    if (k && k->kind() == KIND_KLASS && k->isObject())
      per = r.row_kind == ROW_CLASS ? dump->klass_size(static_cast<KlassEntry *>(k))
                                    : static_cast<KlassEntry *>(k)->size_instance;
    const char *name = NameTable::instance().text(r.name_index);
    Utils::output2file(out, "[%3d] %8d %8u %8u (%s) %s\n", n, static_cast<int>(r.object_count), per, r.total_words,
                       r.row_kind == ROW_CLASS ? "C" : "I", name ? name : "(null)");
    if (k && k->age() > dump->current_age)
      Utils::output2file(out, "INVALID age (%u)\n", k->age());
    words += r.total_words;
    objects += r.object_count;
  }
  // For example, 262144 words with a word size of 8 give 2.00 MBytes.
  Utils::output2file(out, "Used heap size: %8.2lf MBytes (%ld objects)\n", dump->word_size * words / 1048576.0, objects);
  Utils::close_resultfile(out);
}

std::vector<LeakDiffRow> ClassSizeInfo::difference_rows(HeapDumpData *d) const {
  std::vector<LeakDiffRow> out;
  int n = 1;
  for (int32_t i = count - 1; i >= 0; --i, ++n) {
    const ClassSizeEntry &r = rows[static_cast<size_t>(i)];
    // Reading from the last row, the listing stops at the first row whose state is outside
    // ONLY_SRC..BS_LARGE. Rows made by rows_from_classes have state 0, so any such row ends it.
    if (r.state < ONLY_SRC || r.state > BS_LARGE)
      break;
    const char *name = NameTable::instance().text(r.name_index);
    out.push_back(LeakDiffRow{n, r.total_words, r.weight, r.row_kind == ROW_CLASS ? 'C' : 'I', name ? name : "(null)",
                              !d->find(r.klass)});
  }
  return out;
}

