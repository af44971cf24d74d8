// The two-pass dump reader: the first pass numbers the objects it keeps,
// the second builds the model. A broken file stops the read with a
// message; the analyzer's main decides how the run ends.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bufferedReader.h"
#include "heapDumpData.h"
#include "heapDumpFormat.h"
#include "idSerialTable.h"
#include "mwa_textsafe.h"
#include "platform/file.h"
#include "utils.h"

namespace {

// Our format's fields through the shared buffer. The first failure is
// kept (the rest of the read then yields zeros and ends at the next tag).
class Reader : public BufferedReader {
public:
  // The size from the file system: 64 bits on every platform (a long,
  // which ftell gives, is 32 bits on Windows).
  Reader(FILE *f, const char *name, uint32_t id_size) : f_(f), name_(name), id_size_(id_size) {
    // When the file system cannot give the size, size_ stays 0 and percent() reports 100
    // throughout.
    unsigned long long sz = 0;
    size_ = pl_file_size(name, &sz) == 0 ? sz : 0;
  }
  // The reader owns the stream: it is closed when the reader goes out of scope, which is why
  // read_dump opens the file again for its second pass.
  ~Reader() override { fclose(f_); }

  // Only the first failure's message is kept and later calls return at once. The text is cut to
  // what fits in 1024 bytes.
  void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed())
      return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error_ = buf;
  }
  void set_id_size(uint32_t n) { id_size_ = n; }
  // Percent of the file read so far.
  int percent() const { return size_ ? static_cast<int>(offset_ * 100 / size_) : 100; }

  // One byte of a tag; false at the end of the file or after a failure.
  bool tag(uint8_t *t) {
    // Set before the failure check, so that every message about the record names the offset of its
    // tag byte.
    record_start_ = offset_;
    if (failed())
      return false;
    // A clean end of file only ends the record loop. Only a stream error becomes a failure.
    if (!fill(1)) {
      if (ferror(f_))
        fail("%s: read error at offset %llu\n", name_, static_cast<unsigned long long>(offset_));
      return false;
    }
    *t = buf_[pos_++];
    ++offset_;
    // Kept for the messages of count() and short_read().
    tag_ = *t;
    return true;
  }
  // An id, reduced to its low 32 bits.
  uint32_t id() {
    // A wide id's first four bytes are read over and the next four are returned.
    if (id_size_ == HD_ID_SIZE_WIDE)
      u32();
    return u32();
  }
  void bytes(char *out, uint32_t n) {
    // Copies in chunks no larger than the buffer. If the data runs short, the rest of out is
    // zeroed, so the caller sees zeros as after any failure.
    while (n > 0) {
      size_t chunk = std::min<size_t>(n, buf_.size());
      if (!need(chunk)) {
        memset(out, 0, n);
        return;
      }
      memcpy(out, &buf_[pos_], chunk);
      pos_ += chunk;
      offset_ += chunk;
      out += chunk;
      n -= static_cast<uint32_t>(chunk);
    }
  }
  // A count of items of unit bytes each must fit in what the file holds.
  uint32_t count(uint64_t unit) {
    // The product is taken in 64 bits. Example: with 4-byte ids, an instance's count of 1000
    // fields of 5 bytes each needs 5000 bytes left in the file. A unit of 0 skips the check, and
    // after any failure the count is 0, so the caller's loops do not run.
    uint32_t n = u32();
    if (unit && static_cast<uint64_t>(n) * unit > size_ - offset_) {
      fail("%s: the record (tag 0x%02x) at offset %llu holds a count (%u) that runs past the end of the file\n",
           name_, tag_, static_cast<unsigned long long>(record_start_), n);
      return 0;
    }
    return failed() ? 0 : n;
  }

private:
  size_t source(uint8_t *out, size_t n) override { return fread(out, 1, n, f_); }
  // Tells a stream error apart from a file that ends inside a record.
  void short_read() override {
    if (ferror(f_))
      fail("%s: read error at offset %llu\n", name_, static_cast<unsigned long long>(offset_));
    else
      fail("%s: the record (tag 0x%02x) at offset %llu is cut short by the end of the file\n", name_, tag_,
           static_cast<unsigned long long>(record_start_));
  }

  FILE *f_;
  const char *name_;
  uint32_t id_size_;
  uint64_t size_ = 0, record_start_ = 0;
  uint8_t tag_ = 0;
};

// The state of one pass over the records. Both passes share the id table: the first fills it, the
// second looks serials up in it.
struct Pass {
  HeapDumpData *d;
  HeapDumpDataSet *set;
  int index;
  const ReadOptions *opt;
  IdSerialTable<uint32_t> *ids;
  bool second;
  bool classes_only = false; // objects are not built (ReadOptions)
  // Starts at 1 because serial 0 stands for no reference (resolve maps id 0 to 0).
  uint32_t next_serial = 1;
  uint32_t position = 0;   // first-pass serial of the record being read
  uint8_t age_so_far = 0;  // the first dump's age as read in this pass
  bool unexpected_tag = false;

  // Id 0 is a null reference and is never looked up.
  uint32_t resolve(uint32_t id) const { return id ? ids->get(id) : 0; }
  // A half-open range: perm_end itself is outside.
  bool in_perm(uint32_t id) const { return id >= d->perm_start && id < d->perm_end; }
  // Dropped in both passes alike: the first dump's age is the one read
  // so far in the pass, the same at the same record of either pass.
  bool dropped(uint8_t age) const {
    // Nothing is dropped unless detection is asked for, or when the dump is of format 1. Otherwise
    // a primitive array is dropped when its age is at most the first dump's. Example: first age 3;
    // an array of age 3 is dropped, one of age 4 is kept.
    if (!opt->detect_kind || d->format == 1)
      return false;
    uint8_t first = index == 0 ? age_so_far : set->data[0]->current_age;
    return age <= first;
  }
};

// Read in both passes so that the reader's position and id size agree; only the second pass stores
// or prints the values.
void fs_header(Reader &r, HeapDumpData *d, HeapDumpDataSet *set, bool second) {
  d->format = r.u16();
  // The wide flag must be applied before the four region bounds below are read, since they are
  // ids.
  if (d->format & HD_FORMAT_WIDE) {
    d->id_size = HD_ID_SIZE_WIDE;
    d->word_size = 8;
    d->hex_width = 16;
    r.set_id_size(d->id_size);
  }
  if (second) {
    Utils::message(1, (d->format & HD_FORMAT_WIDE) ? "Data type : 64bit\n" : "Data type : 32bit\n");
    Utils::message(1, "Format ver: %u\n", d->format & HD_FORMAT_VERSION);
  }
  d->data_level = r.u8();
  if (second)
    Utils::message(1, "Data level: %d\n", d->data_level);
  DumpTime t;
  // The year is stored as an offset from 1900 and the month from 0.
  t.year = static_cast<uint16_t>(r.u16() + 1900);
  t.month = static_cast<uint8_t>(r.u8() + 1);
  t.day = r.u8();
  t.hour = r.u8();
  t.minute = r.u8();
  t.second = r.u8();
  uint8_t modes = r.u8(), num = r.u8();
  uint32_t ts = r.id(), te = r.id(), ps = r.id(), pe = r.id();
  // The first pass stops here, so the time is allocated and the previous dump followed only once.
  if (!second)
    return;
  d->time = new DumpTime(t);
  Utils::message(1, "Dump time : %4u/%02u/%02u %02u:%02u:%02u\n", t.year, t.month, t.day, t.hour, t.minute, t.second);
  follow_previous_dump(set, d);
  d->dump_mode_count = modes;
  d->dump_num = num;
  Utils::message(1, "Total dump mode count: %d\n", d->dump_mode_count);
  Utils::message(1, "Dump num: %d\n", d->dump_num);
  // The first nonzero count becomes the set's; any later dump with another count only draws a
  // warning.
  Utils::in_order([set, d] {
    if (set->dump_mode_count == 0)
      set->dump_mode_count = d->dump_mode_count;
    else if (set->dump_mode_count != d->dump_mode_count)
      fputs("[Warning] Dump_mode_count of this data is different from a count of other data\n", stderr);
  });
  d->tenured_start = ts;
  d->tenured_end = te;
  d->perm_start = ps;
  d->perm_end = pe;
  Utils::message(1, "[Tenured] %0*x - %0*x\n", d->hex_width, ts, d->hex_width, te);
  Utils::message(1, "[Perm]    %0*x - %0*x\n", d->hex_width, ps, d->hex_width, pe);
}

// Verbose listing of a class. Names that are not known are shown as "(null)", and a zero signature
// id as a null field.
void fs_printClass(HeapDumpData *d, KlassEntry *k) {
  auto text = [d](uint32_t id) {
    const char *t = d->name_of(id);
    return t ? t : "(null)";
  };
  Utils::vmessage(8, "----------------age(%u)\n", k->age());
  Utils::vmessage(8, "object id: %8u super: %8u loader: %8u, signer: %8u domain: %8u\n", k->serial, k->super,
                  k->loader, k->signers, k->protection_domain);
  Utils::vmessage(8, "name  : %s\n", text(k->name_id));
  Utils::vmessage(8, "source: %s\n", text(k->source_id));
  Utils::vmessage(8, "sizeI : %u\n", k->size_instance);
  Utils::vmessage(8, "sizeK : %u\n", d->klass_size(k));
  Utils::vmessage(8, "instance field:\n");
  for (uint32_t i = 0; i < k->instance_field_count; ++i) {
    if (!k->field_sig_ids[i])
      Utils::vmessage(8, " [%2d] (null) null\n", i);
    else
      Utils::vmessage(8, " [%2d] (%s) %s\n", i, text(k->field_sig_ids[i]), text(k->field_name_ids[i]));
  }
  Utils::vmessage(8, "static field:\n");
  for (uint32_t i = 0; i < k->ref_count; ++i) {
    if (!k->static_sig_ids[i])
      Utils::vmessage(8, " [%2d] (null) null\n", i);
    else
      Utils::vmessage(8, " [%2d] (%s) %s\n", i, text(k->static_sig_ids[i]), text(k->static_name_ids[i]));
  }
}

// Reads one object record (tags 0x20-0x23) in either pass.
void fs_object(Reader &r, Pass &p, uint8_t tag) {
  HeapDumpData *d = p.d;
  // Age and id come first in every object record, so both passes read them before branching.
  uint8_t age = r.u8();
  uint32_t id = r.id();
  const uint32_t ids = d->id_size;
  // The first pass skips record bodies and only numbers the ids it keeps. Each skip matches the
  // field layout that the second pass reads below.
  if (!p.second) {
    bool keep = true;
    switch (tag) {
    case HD_TAG_CLASS: {
      // Skips four class links, the name and source ids, and the 4-byte instance size. Format 2
      // adds the 4-byte class size.
      r.skip(6ull * ids + 4);
      if (d->format >= 2)
        r.skip(4);
      uint32_t n = r.count(2ull * ids);
      r.skip(2ull * ids * n);
      uint32_t m = r.count(3ull * ids + 1);
      r.skip((3ull * ids + 1) * m);
      break;
    }
    case HD_TAG_INSTANCE: {
      r.id();
      uint32_t n = r.count(ids + 1);
      r.skip((ids + 1ull) * n);
      break;
    }
    case HD_TAG_OBJ_ARRAY: {
      r.id();
      uint32_t n = r.count(ids);
      r.skip(static_cast<uint64_t>(ids) * n);
      break;
    }
    default:
      if (d->format >= 2)
        r.id();
      r.u8();
      r.u32();
      // Only primitive arrays can be dropped; classes, instances and object arrays are always
      // numbered.
      keep = !p.dropped(age);
      break;
    }
    // Serials are handed out densely in record order, so the second pass, which drops the same
    // records, finds the same serial for each id.
    if (keep) {
      p.ids->put(id, p.next_serial);
      ++p.next_serial;
    }
    return;
  }

  // Counts every object record of the second pass, including skipped and dropped ones.
  ++d->record_count;
  // The records are skipped, but the position still advances for each kept record, so the classes
  // keep first-pass positions. Dropped arrays return before advancing, as the first pass did not
  // number them.
  if (tag != HD_TAG_CLASS && p.classes_only) {
    // The same bytes as the first pass reads, which found them whole.
    if (tag == HD_TAG_INSTANCE) {
      r.id();
      r.skip((ids + 1ull) * r.count(ids + 1));
    } else if (tag == HD_TAG_OBJ_ARRAY) {
      r.id();
      r.skip(static_cast<uint64_t>(ids) * r.count(ids));
    } else {
      r.id();
      r.u8();
      r.u32();
      if (p.dropped(age))
        return;
    }
    // Its place in the record order, which orders the classes' chains.
    ++p.position;
    return;
  }
  EntryBase *node = nullptr;
  switch (tag) {
  case HD_TAG_CLASS: {
    KlassEntry *k = d->new_klass();
    k->super = p.resolve(r.id());
    k->loader = p.resolve(r.id());
    k->signers = p.resolve(r.id());
    k->protection_domain = p.resolve(r.id());
    k->name_id = r.id();
    k->source_id = r.id();
    // A size that reads as negative becomes 0.
    int32_t size = static_cast<int32_t>(r.u32());
    k->size_instance = size < 0 ? 0 : static_cast<uint32_t>(size);
    // Format 1 gives the size in bytes, which is turned into words. Example: 24 bytes with 8-byte
    // words gives 3.
    if (d->format == 1)
      k->size_instance /= d->word_size;
    k->size_klass = d->format >= 2 ? r.u32() : 0;
    k->instance_field_count = r.count(2ull * ids);
    k->field_sig_ids = d->arena.words(k->instance_field_count);
    k->field_name_ids = d->arena.words(k->instance_field_count);
    for (uint32_t i = 0; i < k->instance_field_count; ++i) {
      k->field_sig_ids[i] = r.id();
      k->field_name_ids[i] = r.id();
    }
    // The static field count doubles as the class's reference count, and each static's value id
    // becomes a slot.
    k->ref_count = r.count(3ull * ids + 1);
    k->static_sig_ids = d->arena.words(k->ref_count);
    k->static_name_ids = d->arena.words(k->ref_count);
    k->refs = d->arena.words(k->ref_count);
    for (uint32_t i = 0; i < k->ref_count; ++i) {
      k->static_sig_ids[i] = r.id();
      k->static_name_ids[i] = r.id();
      // The static's type byte is read over.
      r.u8();
      k->refs[i] = p.resolve(r.id());
    }
    ++d->klass_count;
    node = k;
    break;
  }
  case HD_TAG_INSTANCE: {
    EntryBase *e = d->new_object();
    e->klass = p.resolve(r.id());
    e->ref_count = r.count(ids + 1);
    e->refs = d->arena.words(e->ref_count);
    // Ids first, then their serials: the table's cache misses overlap.
    for (uint32_t i = 0; i < e->ref_count; ++i) {
      r.u8();
      e->refs[i] = r.id();
      p.ids->prefetch(e->refs[i]);
    }
    for (uint32_t i = 0; i < e->ref_count; ++i)
      e->refs[i] = p.resolve(e->refs[i]);
    node = e;
    break;
  }
  case HD_TAG_OBJ_ARRAY: {
    EntryBase *e = d->new_object();
    e->klass = p.resolve(r.id());
    e->ref_count = r.count(ids);
    e->refs = d->arena.words(e->ref_count);
    for (uint32_t i = 0; i < e->ref_count; ++i) {
      e->refs[i] = r.id();
      p.ids->prefetch(e->refs[i]);
    }
    for (uint32_t i = 0; i < e->ref_count; ++i)
      e->refs[i] = p.resolve(e->refs[i]);
    node = e;
    break;
  }
  default: {
    // Format 1 arrays carry no class id; their class stays 0 until fs_resolvePrimArrays fills it.
    uint32_t klass = d->format >= 2 ? p.resolve(r.id()) : 0;
    uint8_t type = r.u8();
    uint32_t length = r.u32();
    // Checked only after the whole record is read, so the reader stands at the next tag even when
    // the array is dropped.
    if (p.dropped(age))
      return;
    EntryBase *e = d->new_object();
    e->klass = klass;
    e->prim.type = type;
    e->prim.length = length;
    node = e;
    break;
  }
  }
  // The same serial the first pass gave this id.
  node->serial = p.ids->get(id);
  if (tag == HD_TAG_CLASS)
    node->klass = node->serial;
  node->set_kind(tag);
  node->set_age(age);
  if (p.in_perm(id))
    node->flags |= FLAG_PERM;
  // Pre-incremented, so the first kept record has position 1, matching the first serial. add_node
  // reads adding_position, so it is set first.
  d->adding_position = ++p.position;
  d->add_node(node);
  if (tag == HD_TAG_CLASS && Utils::verbose && Utils::silence_level >= 8)
    fs_printClass(d, static_cast<KlassEntry *>(node));
}

void fs_other(Reader &r, Pass &p, uint8_t tag) {
  HeapDumpData *d = p.d;
  const uint32_t ids = d->id_size;
  switch (tag) {
  case HD_ROOT_JNI_GLOBAL:
  case HD_ROOT_JNI_LOCAL:
  case HD_ROOT_JAVA_FRAME:
  case HD_ROOT_NATIVE_STACK:
  case HD_ROOT_STICKY_CLASS:
  case HD_ROOT_THREAD_BLOCK:
  case HD_ROOT_MONITOR_USED: {
    RootData root = {tag, 0, 0, 0, 0};
    root.serial = p.resolve(r.id());
    // A JNI global carries its global ref id; the kinds hd_root_has_other accepts carry a thread
    // id instead.
    if (tag == HD_ROOT_JNI_GLOBAL)
      root.global_ref_id = r.id();
    else if (hd_root_has_other(tag))
      root.thread_id = r.id();
    if (hd_root_has_frame(tag))
      root.frame = r.u32();
    // A summary type dump has no root table: such a record is read over.
    if (p.second && d->has_roots)
      d->roots.push_back(root);
    return;
  }
  case HD_TAG_DUMP_AGE: {
    uint8_t age = r.u8();
    // Set at the same record in both passes, so dropped() decides alike in each.
    p.age_so_far = age;
    if (p.second)
      d->current_age = age;
    return;
  }
  case HD_TAG_SERIES: {
    uint64_t high = r.u32();
    // The high word comes first. The series is stored in the first pass too, which the series
    // check in read_dump relies on.
    d->series = high << 32 | r.u32();
    return;
  }
  case HD_TAG_NAME: {
    uint32_t id = r.id();
    // count(1) makes sure the text fits in the rest of the file.
    uint32_t len = r.count(1);
    if (!p.second) {
      r.skip(len);
      return;
    }
    IdNameEntry *e = static_cast<IdNameEntry *>(d->arena.bytes(sizeof(IdNameEntry)));
    e->id = id;
    e->length = len;
    e->text = static_cast<char *>(d->arena.bytes(len + 1));
    r.bytes(e->text, len);
    e->text[len] = '\0';
    // A dump is outside input: its names are kept as they can be shown,
    // so no report, message or table passes a terminal control on.
    std::string safe = mwa_safe_text(e->text, len);
    if (safe.size() != len) {
      e->length = static_cast<uint32_t>(safe.size());
      e->text = static_cast<char *>(d->arena.bytes(safe.size() + 1));
      memcpy(e->text, safe.c_str(), safe.size() + 1);
    }
    // Interned in this thread's current table; remap_names translates the indices when that table
    // is one of its own.
    e->name_index = NameTable::instance().intern(e->text, e->length);
    // A later name record with the same id replaces the earlier one.
    d->id_names[id] = e;
    return;
  }
  case HD_TAG_METHOD: {
    uint32_t mid = r.id();
    uint32_t cls = r.id();
    uint32_t name = r.id();
    if (p.second && d->has_methods) {
      MethodEntry *m = static_cast<MethodEntry *>(d->arena.bytes(sizeof(MethodEntry)));
      *m = {p.resolve(cls), mid, name};
      d->methods[mid] = m;
      d->method_list.push_back(m);
    }
    return;
  }
  case HD_TAG_CLASS_SIZES: {
    // Each entry is a class id plus two 4-byte counts.
    uint32_t n = r.count(ids + 8ull);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t cls = r.id();
      uint32_t count = r.u32();
      uint32_t words = r.u32();
      // The entry is read in full before being passed over, to keep the reader in step.
      if (!p.second || !d->has_klass_sizes)
        continue;
      KlassSizeRecord k = {p.resolve(cls), count, words};
      Utils::vmessage(8, "klass:%08x  size:%u (word)\n", k.klass, k.total_words);
      d->klass_sizes.push_back(k);
    }
    return;
  }
  case HD_TAG_CALL_TRACE: {
    uint32_t env = r.id();
    uint32_t n = r.count(4ull + ids);
    CallFrame *frames = p.second ? static_cast<CallFrame *>(d->arena.bytes(sizeof(CallFrame) * n)) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      int32_t line = static_cast<int32_t>(r.u32());
      uint32_t mid = r.id();
      if (frames)
        frames[i] = {line, mid};
    }
    if (p.second && d->has_call_traces)
      d->call_traces.push_back({env, static_cast<int32_t>(n), frames});
    return;
  }
  case HD_ROOT_UNKNOWN:
    // Kept as a failure; the record loop then ends at the next tag.
    r.fail("found ZENTRAK_ROOT_UNKNOWN dump\n");
    return;
  default:
    // The record's length is unknown, so reading cannot go on; the loop stops at once.
    p.unexpected_tag = true;
    return;
  }
}

void fs_records(Reader &r, Pass &p) {
  TimeMeasure t;
  t.start(p.second ? "data read" : "data read (dummy)");
  uint8_t tag;
  uint32_t records = 0;
  while (!p.unexpected_tag && r.tag(&tag)) {
    // Progress is reported once every 65536 records.
    if ((++records & 0xffff) == 0)
      Utils::progress("reading dump %d/%d: %s pass %d%%", p.index + 1, p.set->count, p.second ? "second" : "first",
                      r.percent());
    if (!p.second)
      Utils::vmessage(10, "[DUMMYREAD] type=%u\n", tag);
    // The four object tags form one contiguous range.
    if (tag >= HD_TAG_CLASS && tag <= HD_TAG_PRIM_ARRAY)
      fs_object(r, p, tag);
    else
      fs_other(r, p, tag);
  }
  t.stop();
}

// Version 1 primitive arrays take the class of the last holder, in
// object-table order, that references them.
void fs_resolvePrimArrays(HeapDumpData *d) {
  TimeMeasure t;
  t.start("resolvePrimArray");
  // Every holder overwrites, so the last holder in object-table order gives the array its class. A
  // class holder gives its own serial.
  d->for_each_object([d](EntryBase *h) {
    if (h->kind() == KIND_PRIMARRAY)
      return;
    uint32_t n = h->getRefNum();
    uint32_t *refs = h->getRefs();
    for (uint32_t i = 0; i < n; ++i) {
      EntryBase *t = refs[i] ? d->find(refs[i]) : nullptr;
      if (t && t->kind() == KIND_PRIMARRAY && t->isObject())
        t->klass = h->klass;
    }
  });
  t.stop();
}

// How a pass ended: OK, a failure the reader kept, or an unknown tag.
ReadResult fs_passEnd(const Reader &r, const Pass &p) {
  ReadResult rr;
  // An unknown tag takes precedence over a kept failure.
  if (p.unexpected_tag) {
    rr.kind = ReadResult::ABORT;
    // The message carries the source line where it was made.
    rr.message = "heapDumpReader:" + std::to_string(__LINE__) + " Unexpected kind\n";
  } else if (r.failed()) {
    rr.kind = ReadResult::FAIL;
    rr.status = -1;
    rr.message = r.error();
  }
  return rr;
}

ReadResult fs_exitWith(int status, const std::string &message) {
  ReadResult rr;
  rr.kind = ReadResult::EXIT;
  rr.status = status;
  rr.message = message;
  return rr;
}

} // namespace

ReadResult read_dump(HeapDumpDataSet *set, int index, const std::vector<const char *> &names, const ReadOptions &opt) {
  // With no names at all, the run exits with status 1.
  if (names.empty())
    return fs_exitWith(1, "No input data names\n");
  HeapDumpData *d = set->data[static_cast<size_t>(index)].get();
  // An index past the names gives no name, which is reported as a file that cannot be opened.
  const char *name = static_cast<size_t>(index) < names.size() ? names[static_cast<size_t>(index)] : nullptr;
  FILE *f = name ? pl_file_open(name, "rb", 0, nullptr) : nullptr;
  if (!f)
    return fs_exitWith(-1, std::string("Cannot open file ") + (name ? name : "(no data name)") + " ..\n");
  unsigned char head[32];
  size_t got = fread(head, 1, sizeof head, f);
  // The probe may read fewer than 32 bytes. Rewinding puts the first pass back at the header.
  rewind(f);
  const bool hprof = hprof_recognise(head, got);
  // Dump 0 is read before any other, so every later dump is compared with its kind.
  if (index > 0 && set->data[0]->hprof != hprof) {
    fclose(f);
    ReadResult rr;
    rr.kind = ReadResult::FAIL;
    rr.status = -1;
    rr.message = std::string(name) +
                 ": HPROF dumps and dumps of the agent cannot be compared in one series; take all of one kind\n";
    return rr;
  }
  if (hprof) {
    // The HPROF reader opens the file itself, by name.
    fclose(f);
    return read_hprof(set, index, name);
  }
  IdSerialTable<uint32_t> ids;
  Utils::vmessage(1, "[create IdSerialTable] Input file: %s\n", name);
  Pass first{d, set, index, &opt, &ids, false};
  {
    // The scope closes this reader, and with it the file, before the series check.
    Reader r(f, name, d->id_size);
    fs_header(r, d, set, false);
    fs_records(r, first);
    ReadResult rr = fs_passEnd(r, first);
    if (rr.kind != ReadResult::OK)
      return rr;
  }
  // Ages and ids mean something only within one series: dumps of two
  // (two requesters' series of one JVM, or of two JVMs) are refused, each
  // against the first dump, which is read before any other.
  if (index > 0 && d->series != set->data[0]->series) {
    ReadResult rr;
    rr.kind = ReadResult::FAIL;
    rr.status = -1;
    rr.message = std::string("heapaudit: ") + name + " is of another heap dump series than " + names[0] +
                 " (taken by another memsnap series); a leak is found only within one series\n";
    return rr;
  }
  // One past the highest serial given. Example: three kept records get serials 1 to 3, so
  // max_serial is 4.
  d->max_serial = first.next_serial;
  // The table is finished before the second pass starts looking serials up in it.
  ids.finish();
  Utils::message(2, "IdSerial...inner_serial=%u\n", d->max_serial);
  Utils::memory_guard();

  f = pl_file_open(name, "rb", 0, nullptr);
  if (!f)
    return fs_exitWith(-1, std::string("Cannot open file ") + name + " ...\n");
  Reader r(f, name, d->id_size);
  fs_header(r, d, set, true);
  Utils::message(1, "Input file: %s\n", name);
  // Only format 2 and later carry class size records.
  d->has_klass_sizes = d->format > 1;
  // A summary level dump keeps no roots, call traces or methods.
  d->has_roots = d->has_call_traces = d->has_methods = d->data_level != HD_LEVEL_SUMMARY;
  Utils::memory_guard();
  Pass second{d, set, index, &opt, &ids, true};
  // Only a dump that is not the last of the set, of format 2 or later, is read for its classes
  // alone, and only when asked.
  second.classes_only = opt.older_classes_only && index + 1 < set->count && d->format >= 2;
  // Objects in place; the classes of a dump read for them alone go apart.
  if (!second.classes_only)
    d->reserve_serials(d->max_serial + 1);
  fs_records(r, second);
  ReadResult rr = fs_passEnd(r, second);
  if (rr.kind != ReadResult::OK)
    return rr;
  Utils::memory_guard();
  Utils::vmessage(1, "[HEAPDUMPDATA] total: %d\n", d->record_count);
  // Only format 1 arrays lack a class, and a summary level dump has no references to take one
  // from.
  if (d->data_level != HD_LEVEL_SUMMARY && d->format == 1)
    fs_resolvePrimArrays(d);
  return rr;
}
