// The HPROF reader: dumps as the JVM writes them (GC.heap_dump, jmap,
// HeapDumpOnOutOfMemoryError), plain or compressed (the JVM's -gz chain of
// gzip members, or one gzip member), into the same model as our own dumps.
//
// Two passes like our own reader: the first learns the names, the classes'
// field layouts and numbers the objects; the second builds the nodes. What
// HPROF lacks is made up as the agent does: every class is a root (its
// statics hold for as long as its loader lives), sizes come from the field
// layout, and the class size records are counted from the objects.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "bufferedReader.h"
#include "heapDumpData.h"
#include "platform/memstat.h"
#include "heapDumpFormat.h"
#include "idSerialTable.h"
#include "mwa_textsafe.h"
#include "platform/file.h"
#include "utils.h"

namespace {

// Top-level record tags, and the heap dump's sub-record tags beyond the
// roots (whose numbers are our own format's).
enum : uint8_t {
  HP_UTF8 = 0x01,
  HP_LOAD_CLASS = 0x02,
  HP_FRAME = 0x04,
  HP_TRACE = 0x05,
  HP_HEAP_DUMP = 0x0C,
  HP_HEAP_DUMP_SEGMENT = 0x1C,
  HP_HEAP_DUMP_END = 0x2C,
  HP_ROOT_UNKNOWN = 0xFF,
  HP_ROOT_THREAD_OBJ = 0x08,
  HP_CLASS_DUMP = 0x20,
  HP_INSTANCE_DUMP = 0x21,
  HP_OBJ_ARRAY_DUMP = 0x22,
  HP_PRIM_ARRAY_DUMP = 0x23,
};

const char kMagic[] = "JAVA PROFILE 1.0.";
const char kObjectSignature[] = "Ljava/lang/Object;";
uint64_t fs_inflateFloor = 256ull << 20;
// The room this process has for more memory (tests give a small one).
int (*fs_memoryRoom)(uint64_t *) = pl_memory_room;

// Bytes of a value of a basic type; 0 for a code HPROF does not have.
uint32_t fs_typeSize(uint8_t type, uint32_t ids) {
  switch (type) {
  case HD_TYPE_OBJECT: return ids;
  case HD_TYPE_BOOLEAN:
  case HD_TYPE_BYTE: return 1;
  case HD_TYPE_CHAR:
  case HD_TYPE_SHORT: return 2;
  case HD_TYPE_FLOAT:
  case HD_TYPE_INT: return 4;
  case HD_TYPE_DOUBLE:
  case HD_TYPE_LONG: return 8;
  default: return 0;
  }
}

// The file's bytes, inflated when it is compressed. A compressed file is
// one gzip member or a chain of them; it may not inflate past 1000 times
// its own size (deflate's ceiling is about 1032: only a crafted stream
// comes near it), with a floor for small files.
class Input {
public:
  Input(FILE *f, uint64_t size, bool gz) : f_(f), size_(size), gz_(gz) {
    if (gz_) {
      memset(&zs_, 0, sizeof zs_);
      zinit_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
      in_.resize(1 << 18);
      limit_ = size_ * 1000 > fs_inflateFloor ? size_ * 1000 : fs_inflateFloor;
    }
  }
  ~Input() {
    if (zinit_)
      inflateEnd(&zs_);
    fclose(f_);
  }
  uint64_t raw_offset() const { return raw_; }
  uint64_t size() const { return size_; }
  // Up to n bytes; 0 at the end, or after an error (error() says which).
  size_t read(uint8_t *out, size_t n) {
    if (!error_.empty())
      return 0;
    if (!gz_) {
      size_t got = fread(out, 1, n, f_);
      raw_ += got;
      if (got == 0 && ferror(f_))
        error_ = "read error";
      return got;
    }
    if (!zinit_) {
      error_ = "cannot start inflating (out of memory)";
      return 0;
    }
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out == n) {
      if (zs_.avail_in == 0 && !refill())
        break;
      if (ended_) {
        // Another member follows, or the file must end here.
        if (zs_.next_in[0] != 0x1f) {
          error_ = "data after the last compressed member";
          return 0;
        }
        inflateReset(&zs_);
        ended_ = false;
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = std::string("the compressed data is damaged (") + (zs_.msg ? zs_.msg : "inflate error") + ")";
        return 0;
      }
    }
    size_t got = n - zs_.avail_out;
    out_ += got;
    if (out_ > limit_) {
      char text[160];
      snprintf(text, sizeof text, "the compressed data inflates past %llu bytes, 1000 times the file's size",
               static_cast<unsigned long long>(limit_));
      error_ = text;
      return 0;
    }
    if (got == 0 && error_.empty() && !ended_)
      error_ = "the last compressed member is cut short";
    return got;
  }
  const std::string &error() const { return error_; }
  // Moves forward over n bytes of a plain file by seeking; false when
  // the file does not hold them (nothing moved) or cannot seek.
  bool can_seek() const { return !gz_; }
  bool seek_forward(uint64_t n) {
    if (n > size_ - std::min(raw_, size_))
      return false;
    if (pl_file_skip(f_, n) != 0) {
      error_ = "seek error";
      return false;
    }
    raw_ += n;
    return true;
  }

private:
  bool refill() {
    size_t got = fread(in_.data(), 1, in_.size(), f_);
    if (got == 0) {
      if (ferror(f_))
        error_ = "read error";
      return false;
    }
    raw_ += got;
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(got);
    return true;
  }

  FILE *f_;
  uint64_t size_;
  bool gz_;
  z_stream zs_;
  bool zinit_ = false, ended_ = false;
  std::vector<uint8_t> in_;
  uint64_t raw_ = 0, out_ = 0, limit_ = 0;
  std::string error_;
};

// HPROF's fields through the shared buffer, with the offset in the
// inflated stream. The first failure is kept; reads after it yield zeros.
class Cursor : public BufferedReader {
public:
  Cursor(Input *in, const char *name) : in_(in), name_(name) {}
  void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed())
      return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    error_ = std::string(name_) + ": " + text + "\n";
  }
  int percent() const {
    return in_->size() ? static_cast<int>(in_->raw_offset() * 100 / in_->size()) : 100;
  }
  void set_id_size(uint32_t n) { ids_ = n; }
  // True at the end of the stream (nothing more, no error).
  bool at_end() {
    if (failed() || len_ > pos_)
      return false;
    if (fill(1))
      return false;
    if (!in_->error().empty())
      fail("%s at offset %llu", in_->error().c_str(), static_cast<unsigned long long>(offset_));
    return true;
  }
  uint64_t id() {
    if (!need(ids_))
      return 0;
    uint64_t v = id_at(&buf_[pos_]);
    pos_ += ids_;
    offset_ += ids_;
    return v;
  }
  // The ids of a field's bytes at offsets, from n bytes (in the buffer
  // when they fit there, else gathered).
  template <class F> void fields(uint32_t n, F f) {
    const uint8_t *p;
    if (n <= buf_.size()) {
      if (!need(n))
        return;
      p = &buf_[pos_];
      pos_ += n;
    } else {
      scratch_.clear();
      uint64_t left = n;
      while (left) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf_.size()));
        if (!need(chunk))
          return;
        scratch_.insert(scratch_.end(), &buf_[pos_], &buf_[pos_] + chunk);
        pos_ += chunk;
        left -= chunk;
      }
      p = scratch_.data();
    }
    offset_ += n;
    f(p);
  }
  uint64_t id_at(const uint8_t *p) const {
    return ids_ == 8 ? static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4) : be32(p);
  }
  void skip(uint64_t n) {
    // Large values of a plain file (a primitive array's elements, a
    // record of no use) are sought over, not read.
    const uint64_t have = len_ - pos_;
    if (n > have + buf_.size() && in_->can_seek() && !failed()) {
      if (!in_->seek_forward(n - have))
        return (void)need(buf_.size() + 1); // says why
      pos_ = len_ = 0;
      offset_ += n;
      return;
    }
    BufferedReader::skip(n);
  }
  void text(std::string *out, uint64_t n) {
    out->clear();
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      if (!need(chunk))
        return;
      out->append(reinterpret_cast<const char *>(&buf_[pos_]), chunk);
      pos_ += chunk;
      offset_ += chunk;
      n -= chunk;
    }
  }
  // Where the record being read started and its tag, for messages.
  uint64_t record_start = 0;
  uint8_t record_tag = 0;

private:
  size_t source(uint8_t *out, size_t n) override { return in_->read(out, n); }
  void short_read() override {
    if (!in_->error().empty())
      fail("%s at offset %llu", in_->error().c_str(), static_cast<unsigned long long>(offset_));
    else
      fail("the record (tag 0x%02x) at offset %llu is cut short by the end of the file", record_tag,
           static_cast<unsigned long long>(record_start));
  }

  Input *in_;
  const char *name_;
  uint32_t ids_ = 4;
  std::vector<uint8_t> scratch_;
};

// A class's layout from its class dump.
struct ClassLayout {
  uint64_t super = 0;
  std::vector<std::pair<uint64_t, uint8_t>> fields; // own instance fields: name id, type
  // Over the chain (own fields, then the super's): the reference fields'
  // byte offsets and model name ids, and the bytes of all fields.
  std::vector<uint32_t> ref_offsets, ref_names;
  uint64_t bytes = 0;
  bool resolved = false;
};

struct HprofState {
  HeapDumpData *d;
  const char *name;
  uint32_t ids = 4;
  IdSerialTable<uint64_t> serials;
  uint32_t next_serial = 1, position = 0;
  // Names: HPROF string ids get small model ids (no two wide ids can then
  // meet in the model's 32 bits); class names get their own, dotted.
  std::unordered_map<uint64_t, uint32_t> string_ids;
  uint32_t next_name = 1;
  uint32_t object_signature = 0;
  std::unordered_map<uint64_t, uint32_t> class_names; // class id -> dotted name id
  std::unordered_map<uint32_t, uint64_t> class_by_serial; // LOAD CLASS serial -> class id
  std::unordered_map<uint64_t, size_t> layout_of;       // class id -> layouts index
  std::vector<ClassLayout> layouts;
  uint64_t prim_class[12] = {}; // basic type -> its array class id
  std::unordered_map<uint64_t, uint32_t> frame_ids;       // HPROF frame id -> model method id
  std::unordered_map<uint32_t, int32_t> frame_lines;      // model method id -> line
  std::vector<uint32_t> scratch;
  std::vector<uint64_t> raw;
  bool second = false;
  uint64_t roots_declared = 0; // root records the first pass met

  std::vector<bool> is_class; // by serial, from the first pass

  // The layout of a class, its chain resolved (null when the dump has
  // no such class), through a small cache: instances come in runs.
  struct CachedLayout {
    uint64_t id;
    ClassLayout *layout;
  };
  std::vector<CachedLayout> layout_cache = std::vector<CachedLayout>(4096, CachedLayout{~0ull, nullptr});
  ClassLayout *layout(uint64_t klass);

  uint32_t resolve(uint64_t id) const { return id ? serials.get(id) : 0; }
  // A reference value: a class is held by its loader for as long as that
  // lives (and is a root here), not by whatever holds its Class object; a
  // reference to one (the loader's list of its classes, a Class field)
  // would give every class's statics to whichever holder the walks meet
  // first.
  uint32_t value(uint64_t id) const {
    uint32_t s = resolve(id);
    return s < is_class.size() && is_class[s] ? 0 : s;
  }
  uint32_t name_id(uint64_t id) const {
    auto it = string_ids.find(id);
    return it == string_ids.end() ? 0 : it->second;
  }
  // A dump is outside input: its names are kept as they can be shown
  // (mwa_safe_text), so no report, message or table passes a terminal
  // control on. The escape is one to one: names stay apart as they were.
  uint32_t add_name(const char *raw, size_t raw_n) {
    std::string safe = mwa_safe_text(raw, raw_n);
    return add_safe_name(safe.data(), safe.size());
  }
  // A name made from names already kept (a class name made dotted).
  uint32_t add_safe_name(const char *text, size_t n) {
    uint32_t id = next_name++;
    IdNameEntry *e = static_cast<IdNameEntry *>(d->arena.bytes(sizeof(IdNameEntry)));
    e->id = id;
    e->length = static_cast<uint32_t>(n);
    e->text = static_cast<char *>(d->arena.bytes(n + 1));
    memcpy(e->text, text, n);
    e->text[n] = '\0';
    e->name_index = NameTable::instance().intern(e->text, n);
    d->id_names[id] = e;
    return id;
  }
  const char *text_of(uint32_t id) const {
    auto it = d->id_names.find(id);
    return it == d->id_names.end() ? nullptr : it->second->text;
  }
};

// A count of items of unit bytes must fit before end (the record's).
bool fs_fits(Cursor &c, uint64_t count, uint64_t unit, uint64_t end) {
  if (count * unit <= (end > c.offset() ? end - c.offset() : 0))
    return true;
  c.fail("the record (tag 0x%02x) at offset %llu holds a count (%llu) that runs past the end of its record",
         c.record_tag, static_cast<unsigned long long>(c.record_start), static_cast<unsigned long long>(count));
  return false;
}

// Reference fields over a class's chain: own fields first, then the
// super's. A chain that comes back to a class (a broken file) stops.
void fs_resolveLayout(HprofState &s, ClassLayout &l) {
  if (l.resolved)
    return;
  l.resolved = true;
  uint64_t offset = 0;
  const ClassLayout *k = &l;
  for (size_t steps = 0; k && steps <= s.layouts.size(); ++steps) {
    for (const auto &f : k->fields) {
      if (f.second == HD_TYPE_OBJECT && offset <= 0xffffffffu) {
        l.ref_offsets.push_back(static_cast<uint32_t>(offset));
        l.ref_names.push_back(s.name_id(f.first));
      }
      offset += fs_typeSize(f.second, s.ids);
    }
    auto it = k->super ? s.layout_of.find(k->super) : s.layout_of.end();
    k = it == s.layout_of.end() ? nullptr : &s.layouts[it->second];
  }
  l.bytes = offset;
}

ClassLayout *HprofState::layout(uint64_t klass) {
  CachedLayout &e = layout_cache[(klass >> 3) & 4095];
  if (e.id == klass)
    return e.layout;
  auto it = layout_of.find(klass);
  ClassLayout *l = it == layout_of.end() ? nullptr : &layouts[it->second];
  if (l)
    fs_resolveLayout(*this, *l);
  e = {klass, l};
  return l;
}

void fs_root(Cursor &c, HprofState &s, uint8_t tag) {
  RootData r = {tag, 0, 0, 0, 0};
  uint64_t id = c.id();
  switch (tag) {
  case HD_ROOT_JNI_GLOBAL: r.global_ref_id = static_cast<uint32_t>(c.id()); break;
  case HD_ROOT_JNI_LOCAL:
  case HD_ROOT_JAVA_FRAME:
    r.thread_id = c.u32();
    r.frame = c.u32() + 1; // HPROF counts frames from 0, the model from 1
    break;
  case HD_ROOT_NATIVE_STACK:
  case HD_ROOT_THREAD_BLOCK: r.thread_id = c.u32(); break;
  case HP_ROOT_THREAD_OBJ:
    // The thread object: held by its running thread.
    r.kind = HD_ROOT_THREAD_BLOCK;
    r.thread_id = c.u32();
    c.u32();
    break;
  case HP_ROOT_UNKNOWN: r.kind = HD_ROOT_MONITOR_USED; break; // held, by nothing more precise
  default: break;
  }
  if (s.second) {
    r.serial = s.resolve(id);
    s.d->roots.push_back(r);
  } else {
    ++s.roots_declared;
  }
}

void fs_classDump(Cursor &c, HprofState &s, uint64_t end) {
  HeapDumpData *d = s.d;
  uint64_t id = c.id();
  c.u32();
  uint64_t super = c.id(), loader = c.id(), signers = c.id(), domain = c.id();
  c.id();
  c.id();
  c.u32(); // the JVM's instance size: ours comes from the layout
  uint16_t pool = c.u16();
  for (uint16_t i = 0; i < pool && !c.failed(); ++i) {
    c.u16();
    uint8_t type = c.u8();
    uint32_t n = fs_typeSize(type, s.ids);
    if (!n)
      return c.fail("the class at offset %llu has a constant of an unknown type (%u)",
                    static_cast<unsigned long long>(c.record_start), type);
    c.skip(n);
  }
  uint16_t statics = c.u16();
  KlassEntry *k = nullptr;
  if (s.second) {
    k = d->new_klass();
    k->super = s.resolve(super);
    k->loader = s.resolve(loader);
    k->signers = s.resolve(signers);
    k->protection_domain = s.resolve(domain);
    auto name = s.class_names.find(id);
    k->name_id = name == s.class_names.end() ? 0 : name->second;
    k->static_sig_ids = d->arena.words(statics);
    k->static_name_ids = d->arena.words(statics);
    k->refs = d->arena.words(statics);
  }
  // Only reference statics are the class's references in the model.
  uint32_t refs = 0;
  for (uint16_t i = 0; i < statics && !c.failed(); ++i) {
    uint64_t name = c.id();
    uint8_t type = c.u8();
    uint32_t n = fs_typeSize(type, s.ids);
    if (!n)
      return c.fail("the class at offset %llu has a static field of an unknown type (%u)",
                    static_cast<unsigned long long>(c.record_start), type);
    if (type == HD_TYPE_OBJECT) {
      uint64_t value = c.id();
      if (k) {
        k->static_sig_ids[refs] = s.object_signature;
        k->static_name_ids[refs] = s.name_id(name);
        k->refs[refs] = s.value(value);
      }
      ++refs;
    } else {
      c.skip(n);
    }
  }
  uint16_t fields = c.u16();
  if (!fs_fits(c, fields, s.ids + 1ull, end))
    return;
  ClassLayout *l = nullptr;
  if (!s.second) {
    s.layout_of[id] = s.layouts.size();
    s.layouts.emplace_back();
    l = &s.layouts.back();
    l->super = super;
    l->fields.reserve(fields);
  }
  for (uint16_t i = 0; i < fields && !c.failed(); ++i) {
    uint64_t name = c.id();
    uint8_t type = c.u8();
    if (!fs_typeSize(type, s.ids))
      return c.fail("the class at offset %llu has a field of an unknown type (%u)",
                    static_cast<unsigned long long>(c.record_start), type);
    if (l)
      l->fields.push_back({name, type});
  }
  if (!s.second) {
    if (s.next_serial == UINT32_MAX)
      return c.fail("the dump declares more than %u objects", UINT32_MAX - 1);
    if (s.is_class.size() <= s.next_serial)
      s.is_class.resize(s.next_serial + s.next_serial / 2 + 16, false);
    s.is_class[s.next_serial] = true;
    s.serials.put(id, s.next_serial++);
    return;
  }
  k->ref_count = refs;
  auto it = s.layout_of.find(id);
  if (it != s.layout_of.end()) {
    ClassLayout &cl = s.layouts[it->second];
    fs_resolveLayout(s, cl);
    uint64_t words = (2ull * s.ids + cl.bytes + s.ids - 1) / s.ids;
    k->size_instance = words > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(words);
    k->instance_field_count = static_cast<uint32_t>(cl.ref_offsets.size());
    k->field_sig_ids = d->arena.words(k->instance_field_count);
    k->field_name_ids = d->arena.words(k->instance_field_count);
    for (uint32_t i = 0; i < k->instance_field_count; ++i) {
      k->field_sig_ids[i] = s.object_signature;
      k->field_name_ids[i] = cl.ref_names[i];
    }
  }
  k->serial = s.resolve(id);
  k->klass = k->serial;
  k->set_kind(KIND_KLASS);
  ++d->klass_count;
  ++d->record_count;
  d->adding_position = ++s.position;
  d->add_node(k);
}

void fs_object(Cursor &c, HprofState &s, uint8_t tag, uint64_t end) {
  HeapDumpData *d = s.d;
  uint64_t id = c.id();
  c.u32();
  EntryBase *node = nullptr;
  switch (tag) {
  case HP_INSTANCE_DUMP: {
    uint64_t klass = c.id();
    uint32_t n = c.u32();
    if (!fs_fits(c, n, 1, end))
      return;
    if (!s.second) {
      c.skip(n);
      break;
    }
    EntryBase *e = d->new_object();
    e->klass = s.resolve(klass);
    ClassLayout *l = s.layout(klass);
    c.fields(n, [&](const uint8_t *p) {
      if (!l)
        return;
      // A field past the bytes given (a broken file) holds nothing.
      e->ref_count = static_cast<uint32_t>(l->ref_offsets.size());
      e->refs = d->arena.words(e->ref_count);
      // Ids first, then their serials: the table's cache misses overlap.
      s.raw.resize(e->ref_count);
      for (uint32_t i = 0; i < e->ref_count; ++i) {
        uint32_t at = l->ref_offsets[i];
        s.raw[i] = static_cast<uint64_t>(at) + s.ids <= n ? c.id_at(p + at) : 0;
        s.serials.prefetch(s.raw[i]);
      }
      for (uint32_t i = 0; i < e->ref_count; ++i)
        e->refs[i] = s.value(s.raw[i]);
    });
    node = e;
    break;
  }
  case HP_OBJ_ARRAY_DUMP: {
    uint32_t n = c.u32();
    uint64_t klass = c.id();
    if (!fs_fits(c, n, s.ids, end))
      return;
    if (!s.second) {
      c.skip(static_cast<uint64_t>(n) * s.ids);
      break;
    }
    // Gathered as they come: the count is only a claim until the bytes
    // are there.
    s.scratch.clear();
    s.raw.resize(256);
    for (uint32_t i = 0; i < n && !c.failed(); i += 256) {
      uint32_t m = std::min<uint32_t>(256, n - i);
      for (uint32_t j = 0; j < m; ++j) {
        s.raw[j] = c.id();
        s.serials.prefetch(s.raw[j]);
      }
      for (uint32_t j = 0; j < m; ++j)
        s.scratch.push_back(s.value(s.raw[j]));
    }
    if (c.failed())
      return;
    EntryBase *e = d->new_object();
    e->klass = s.resolve(klass);
    e->ref_count = n;
    e->refs = d->arena.words(n);
    if (n)
      memcpy(e->refs, s.scratch.data(), n * sizeof(uint32_t));
    node = e;
    break;
  }
  default: {
    uint32_t n = c.u32();
    uint8_t type = c.u8();
    uint32_t size = fs_typeSize(type, s.ids);
    if (!size || type == HD_TYPE_OBJECT)
      return c.fail("the primitive array at offset %llu has an unknown element type (%u)",
                    static_cast<unsigned long long>(c.record_start), type);
    if (!fs_fits(c, n, size, end))
      return;
    c.skip(static_cast<uint64_t>(n) * size);
    if (!s.second)
      break;
    EntryBase *e = d->new_object();
    e->klass = s.resolve(s.prim_class[type]);
    e->prim.type = type;
    e->prim.length = n;
    node = e;
    break;
  }
  }
  if (c.failed())
    return;
  if (!s.second) {
    // The model numbers objects in 32 bits: a file that declares more is
    // refused rather than numbered again from the start.
    if (s.next_serial == UINT32_MAX) {
      c.fail("the dump declares more than %u objects", UINT32_MAX - 1);
      return;
    }
    s.serials.put(id, s.next_serial++);
    return;
  }
  node->serial = s.resolve(id);
  node->set_kind(tag);
  ++d->record_count;
  d->adding_position = ++s.position;
  d->add_node(node);
}

void fs_heapDump(Cursor &c, HprofState &s, uint64_t end, int index, int count) {
  uint32_t records = 0;
  while (!c.failed() && c.offset() < end) {
    if ((++records & 0xffff) == 0)
      Utils::progress("reading dump %d/%d: %s pass %d%%", index + 1, count, s.second ? "second" : "first",
                      c.percent());
    c.record_start = c.offset();
    uint8_t tag = c.u8();
    c.record_tag = tag;
    switch (tag) {
    case HD_ROOT_JNI_GLOBAL:
    case HD_ROOT_JNI_LOCAL:
    case HD_ROOT_JAVA_FRAME:
    case HD_ROOT_NATIVE_STACK:
    case HD_ROOT_STICKY_CLASS:
    case HD_ROOT_THREAD_BLOCK:
    case HD_ROOT_MONITOR_USED:
    case HP_ROOT_THREAD_OBJ:
    case HP_ROOT_UNKNOWN: fs_root(c, s, tag); break;
    case HP_CLASS_DUMP: fs_classDump(c, s, end); break;
    case HP_INSTANCE_DUMP:
    case HP_OBJ_ARRAY_DUMP:
    case HP_PRIM_ARRAY_DUMP: fs_object(c, s, tag, end); break;
    default:
      return c.fail("unknown heap dump record (tag 0x%02x) at offset %llu", tag,
                    static_cast<unsigned long long>(c.record_start));
    }
    if (!c.failed() && c.offset() > end)
      c.fail("the record (tag 0x%02x) at offset %llu runs past the end of its segment (offset %llu)", tag,
             static_cast<unsigned long long>(c.record_start), static_cast<unsigned long long>(end));
  }
}

void fs_utf8(Cursor &c, HprofState &s, uint32_t length) {
  if (length < s.ids)
    return c.fail("the name record at offset %llu is shorter than its id",
                  static_cast<unsigned long long>(c.record_start));
  uint64_t id = c.id();
  if (s.second)
    return c.skip(length - s.ids);
  std::string text;
  c.text(&text, length - s.ids);
  if (!c.failed())
    s.string_ids[id] = s.add_name(text.data(), text.size());
}

void fs_loadClass(Cursor &c, HprofState &s) {
  uint32_t serial = c.u32();
  uint64_t id = c.id();
  c.u32();
  uint64_t name = c.id();
  if (s.second || c.failed())
    return;
  s.class_by_serial[serial] = id;
  uint32_t nid = s.name_id(name);
  const char *text = nid ? s.text_of(nid) : nullptr;
  if (!text)
    return;
  // Names as the agent writes them: java.lang.String, [I, [Ljava.lang.Object;
  std::string dotted = text;
  for (char &ch : dotted)
    if (ch == '/')
      ch = '.';
  s.class_names[id] = s.add_safe_name(dotted.data(), dotted.size());
  if (dotted.size() == 2 && dotted[0] == '[') {
    static const char codes[] = "????ZCFDBSIJ"; // by basic type code
    for (uint8_t t = HD_TYPE_BOOLEAN; t <= HD_TYPE_LONG; ++t)
      if (codes[t] == dotted[1])
        s.prim_class[t] = id;
  }
}

void fs_frame(Cursor &c, HprofState &s) {
  uint64_t frame = c.id(), method = c.id();
  c.id();
  c.id();
  uint32_t klass = c.u32();
  int32_t line = static_cast<int32_t>(c.u32());
  if (!s.second || c.failed())
    return;
  HeapDumpData *d = s.d;
  uint32_t mid = s.next_name++; // a model id of its own for the frame
  s.frame_ids[frame] = mid;
  s.frame_lines[mid] = line;
  auto k = s.class_by_serial.find(klass);
  MethodEntry *m = static_cast<MethodEntry *>(d->arena.bytes(sizeof(MethodEntry)));
  *m = {k == s.class_by_serial.end() ? 0 : s.resolve(k->second), mid, s.name_id(method)};
  d->methods[mid] = m;
  d->method_list.push_back(m);
}

void fs_trace(Cursor &c, HprofState &s, uint64_t end) {
  c.u32();
  uint32_t thread = c.u32();
  uint32_t n = c.u32();
  if (!fs_fits(c, n, s.ids, end))
    return;
  if (!s.second)
    return c.skip(static_cast<uint64_t>(n) * s.ids);
  HeapDumpData *d = s.d;
  std::vector<CallFrame> frames;
  for (uint32_t i = 0; i < n && !c.failed(); ++i) {
    auto f = s.frame_ids.find(c.id());
    uint32_t mid = f == s.frame_ids.end() ? 0 : f->second;
    auto line = s.frame_lines.find(mid);
    frames.push_back({line == s.frame_lines.end() ? 0 : line->second, mid});
  }
  if (c.failed())
    return;
  CallFrame *copy = static_cast<CallFrame *>(d->arena.bytes(sizeof(CallFrame) * n));
  if (n)
    memcpy(copy, frames.data(), sizeof(CallFrame) * n);
  d->call_traces.push_back({thread, static_cast<int32_t>(n), copy});
}

// The header: "JAVA PROFILE 1.0.2", NUL, the id size, the time in ms.
void fs_header(Cursor &c, HprofState &s, DumpTime *t) {
  std::string magic;
  for (uint8_t ch; !c.failed() && (ch = c.u8()) != 0 && magic.size() < 64;)
    magic += static_cast<char>(ch);
  if (magic.compare(0, sizeof kMagic - 1, kMagic) != 0)
    return c.fail("not an HPROF dump (header \"%s\")", mwa_safe_text(magic.substr(0, 40)).c_str());
  uint32_t ids = c.u32();
  if (ids != 4 && ids != 8)
    return c.fail("identifier size %u is not one this reader takes (4 or 8)", ids);
  s.ids = ids;
  c.set_id_size(ids);
  uint64_t ms = static_cast<uint64_t>(c.u32()) << 32;
  ms |= c.u32();
  // The civil date (UTC) of the day count, as in the proleptic Gregorian
  // calendar.
  int64_t secs = static_cast<int64_t>(ms / 1000), days = secs / 86400, rest = secs % 86400;
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  t->year = static_cast<uint16_t>(year);
  t->month = static_cast<uint8_t>(month);
  t->day = static_cast<uint8_t>(day);
  t->hour = static_cast<uint8_t>(rest / 3600);
  t->minute = static_cast<uint8_t>(rest / 60 % 60);
  t->second = static_cast<uint8_t>(rest % 60);
  t->millis = static_cast<uint16_t>(ms % 1000);
}

// One pass over the file.
void fs_pass(Cursor &c, HprofState &s, int index, int count) {
  TimeMeasure t;
  t.start(s.second ? "data read" : "data read (dummy)");
  DumpTime time;
  fs_header(c, s, &time);
  if (s.second && !c.failed())
    s.d->time = new DumpTime(time);
  while (!c.failed() && !c.at_end()) {
    c.record_start = c.offset();
    uint8_t tag = c.u8();
    c.record_tag = tag;
    c.u32();
    uint32_t length = c.u32();
    uint64_t end = c.offset() + length;
    switch (tag) {
    case HP_UTF8: fs_utf8(c, s, length); break;
    case HP_LOAD_CLASS: fs_loadClass(c, s); break;
    case HP_FRAME: fs_frame(c, s); break;
    case HP_TRACE: fs_trace(c, s, end); break;
    case HP_HEAP_DUMP:
    case HP_HEAP_DUMP_SEGMENT: fs_heapDump(c, s, end, index, count); break;
    default: break; // records the model has no use for
    }
    if (c.failed())
      break;
    if (c.offset() > end)
      c.fail("the record (tag 0x%02x) at offset %llu runs past its length (%u)", tag,
             static_cast<unsigned long long>(c.record_start), length);
    else
      c.skip(end - c.offset());
  }
  t.stop();
}

// Every class holds its statics for as long as its loader lives: a class
// root for each, as the agent writes them.
void fs_classRoots(HeapDumpData *d) {
  std::vector<bool> rooted(d->serial_limit(), false);
  for (const RootData &r : d->roots)
    if (r.kind == HD_ROOT_STICKY_CLASS && r.serial < rooted.size())
      rooted[r.serial] = true;
  d->for_each_object([&](EntryBase *n) {
    if (n->kind() == KIND_KLASS && n->serial < rooted.size() && !rooted[n->serial]) {
      rooted[n->serial] = true;
      d->roots.push_back({HD_ROOT_STICKY_CLASS, n->serial, 0, 0, 0});
    }
  });
}

// The class size records HPROF does not have, counted from the objects.
void fs_classSizes(HeapDumpData *d) {
  std::unordered_map<uint32_t, size_t> at;
  uint32_t last = 0;
  size_t last_at = 0;
  d->for_each_object([&](EntryBase *n) {
    if (n->kind() == KIND_KLASS || !n->klass)
      return;
    if (n->klass != last || d->klass_sizes.empty()) {
      auto it = at.emplace(n->klass, d->klass_sizes.size());
      if (it.second)
        d->klass_sizes.push_back({n->klass, 0, 0});
      last = n->klass;
      last_at = it.first->second;
    }
    KlassSizeRecord &r = d->klass_sizes[last_at];
    r.instance_count += 1;
    r.total_words += d->size_of(n);
  });
}

} // namespace

bool hprof_recognise(const unsigned char *head, size_t n) {
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b)
    return true;
  return n >= sizeof kMagic - 1 && memcmp(head, kMagic, sizeof kMagic - 1) == 0;
}

void hprof_set_inflate_floor(uint64_t bytes) { fs_inflateFloor = bytes; }

void hprof_set_memory_room(int (*room)(uint64_t *bytes)) { fs_memoryRoom = room ? room : pl_memory_room; }

ReadResult read_hprof(HeapDumpDataSet *set, int index, const char *name) {
  HeapDumpData *d = set->data[static_cast<size_t>(index)].get();
  ReadResult rr;
  unsigned long long size = 0;
  unsigned char head[2] = {0, 0};
  auto open = [&]() -> FILE * {
    int err = 0;
    FILE *f = pl_file_open(name, "rb", 0, &err);
    if (f) {
      size_t got = fread(head, 1, 2, f);
      (void)got;
      rewind(f);
    }
    return f;
  };
  auto failed = [&](const Cursor &c) {
    rr.kind = ReadResult::FAIL;
    rr.status = -1;
    rr.message = c.error();
    return rr;
  };
  FILE *f = open();
  if (!f) {
    rr.kind = ReadResult::EXIT;
    rr.status = -1;
    rr.message = std::string("Cannot open file ") + name + " ..\n";
    return rr;
  }
  pl_file_size(name, &size);
  const bool gz = head[0] == 0x1f && head[1] == 0x8b;
  d->hprof = true;
  HprofState s;
  s.d = d;
  s.name = name;
  Utils::vmessage(1, "[create IdSerialTable] Input file: %s\n", name);
  {
    Input in(f, size, gz);
    Cursor c(&in, name);
    s.object_signature = s.add_name(kObjectSignature, sizeof kObjectSignature - 1);
    fs_pass(c, s, index, set->count);
    if (c.failed())
      return failed(c);
  }
  // What the first pass counted, against the room this process has: a
  // small file may declare more records than any machine holds (a
  // compressed run of roots), and is refused before the model is built.
  // At least a node per object and a root per root record.
  uint64_t room = 0;
  const uint64_t need = static_cast<uint64_t>(s.next_serial) * 16 + s.roots_declared * sizeof(RootData);
  if (fs_memoryRoom(&room) == 0 && need > room) {
    rr.kind = ReadResult::FAIL;
    rr.status = -1;
    char text[512];
    snprintf(text, sizeof text,
             "%s: the dump declares %u objects and %llu roots; reading them needs at least %llu MB, more than the "
             "%llu MB this process can have\n",
             name, s.next_serial - 1, static_cast<unsigned long long>(s.roots_declared),
             static_cast<unsigned long long>((need + (1 << 20) - 1) >> 20),
             static_cast<unsigned long long>(room >> 20));
    rr.message = text;
    return rr;
  }
  d->max_serial = s.next_serial;
  d->reserve_serials(d->max_serial + 1);
  s.serials.finish();
  Utils::message(2, "IdSerial...inner_serial=%u\n", d->max_serial);
  Utils::memory_guard();

  f = open();
  if (!f) {
    rr.kind = ReadResult::EXIT;
    rr.status = -1;
    rr.message = std::string("Cannot open file ") + name + " ...\n";
    return rr;
  }
  d->id_size = d->word_size = s.ids;
  d->hex_width = static_cast<int>(2 * s.ids);
  d->format = 2 | (s.ids == 8 ? HD_FORMAT_WIDE : 0);
  d->data_level = HD_LEVEL_FULL;
  d->dump_num = static_cast<uint32_t>(index + 1);
  d->has_klass_sizes = d->has_roots = d->has_call_traces = d->has_methods = true;
  s.second = true;
  {
    Input in(f, size, gz);
    Cursor c(&in, name);
    fs_pass(c, s, index, set->count);
    if (c.failed())
      return failed(c);
  }
  const DumpTime &t = *d->time;
  Utils::message(1, "Data type : HPROF, %u-byte ids%s\n", s.ids, gz ? ", compressed" : "");
  Utils::message(1, "Dump time : %4u/%02u/%02u %02u:%02u:%02u (UTC)\n", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
  follow_previous_dump(set, d);
  Utils::message(1, "Input file: %s\n", name);
  fs_classRoots(d);
  fs_classSizes(d);
  Utils::memory_guard();
  Utils::vmessage(1, "[HEAPDUMPDATA] total: %d\n", d->record_count);
  return rr;
}
