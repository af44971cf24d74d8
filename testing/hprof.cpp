/*
 * Builds HPROF files byte by byte, with every integer big-endian and ids of 4 or 8 bytes as
 * id_size says. HpWriter appends top-level records (names, LOAD CLASS, frames, traces) straight to
 * out, while heap dump sub-records collect in heap until end_segment wraps them as one HEAP DUMP
 * SEGMENT record; finish closes that segment and appends HEAP DUMP END. Name records therefore
 * always precede the heap records that use them. hp_gzip and hp_save compress and store a buffer,
 * and hp_write_synthetic streams a generated benchmark heap to a file, emptying out whenever the
 * open segment reaches 1 MiB.
 */
#include "hprof.h"

#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

// sizeof counts the closing NUL, which the header written by the constructor includes.
const char kHeader[] = "JAVA PROFILE 1.0.2";

} // namespace

// The file header holds the text, the id size, then the milliseconds as high word and low word;
// 1700000000000 gives 395 then 0xCFE56800.
HpWriter::HpWriter(uint32_t ids, uint64_t ms) : id_size(ids) {
  out.assign(sizeof kHeader, 0); // the text with its NUL
  memcpy(out.data(), kHeader, sizeof kHeader);
  u4(out, ids);
  u4(out, static_cast<uint32_t>(ms >> 32));
  u4(out, static_cast<uint32_t>(ms));
}

void HpWriter::u2(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void HpWriter::u4(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<uint8_t>(v >> s));
}

// With 4-byte ids the upper 32 bits of v are dropped.
void HpWriter::id(std::vector<uint8_t> &b, uint64_t v) {
  if (id_size == 8)
    u4(b, static_cast<uint32_t>(v >> 32));
  u4(b, static_cast<uint32_t>(v));
}

// Each record is its tag, a time offset of 0, and the body length as u4.
void HpWriter::record(uint8_t tag, const std::vector<uint8_t> &body) {
  u1(out, tag);
  u4(out, 0);
  u4(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// A linear search keeps one record per text; new ids step by 8, so the first two names get
// 0x100000 and 0x100008.
uint64_t HpWriter::name(const std::string &text) {
  for (const auto &n : names)
    if (n.first == text)
      return n.second;
  uint64_t nid = next_name;
  next_name += 8;
  names.push_back({text, nid});
  std::vector<uint8_t> b;
  id(b, nid);
  b.insert(b.end(), text.begin(), text.end());
  record(0x01, b);
  return nid;
}

// Serials start at 1, so 0 stands for a class that klass never recorded.
uint32_t HpWriter::class_serial(uint64_t class_id) const {
  for (const auto &c : class_serials_)
    if (c.first == class_id)
      return c.second;
  return 0;
}

// The LOAD CLASS record goes to out, and the CLASS DUMP goes to the open heap segment; all names
// are recorded first.
void HpWriter::klass(uint64_t cid, const std::string &slash_name, uint64_t super, const std::vector<HpField> &fields,
                     const std::vector<std::pair<std::string, uint64_t>> &statics, uint64_t loader) {
  uint64_t nid = name(slash_name);
  std::vector<uint64_t> field_names, static_names;
  for (const HpField &f : fields)
    field_names.push_back(name(f.name));
  for (const auto &s : statics)
    static_names.push_back(name(s.first));
  std::vector<uint8_t> b;
  uint32_t serial = next_class_serial++;
  class_serials_.push_back({cid, serial});
  u4(b, serial);
  id(b, cid);
  u4(b, 0);
  id(b, nid);
  record(0x02, b);
  std::vector<uint8_t> &h = heap;
  u1(h, 0x20);
  id(h, cid);
  u4(h, 0);
  id(h, super);
  id(h, loader);
  // Signers, protection domain and two reserved ids are all zero; the instance size after them is
  // also written as 0.
  for (int i = 0; i < 4; ++i)
    id(h, 0);
  u4(h, 0);
  u2(h, 0); // constant pool
  u2(h, static_cast<uint16_t>(statics.size()));
  for (size_t i = 0; i < statics.size(); ++i) {
    id(h, static_names[i]);
    // Every static is typed 2, an object reference.
    u1(h, 2);
    id(h, statics[i].second);
  }
  u2(h, static_cast<uint16_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    id(h, field_names[i]);
    u1(h, fields[i].type);
  }
}

// The field bytes start as zeros, and each reference is copied in at its byte offset only if it
// fits. With 12 bytes and 8-byte ids, offset 0 fits, but offset 8 would need 16 bytes and is
// skipped.
void HpWriter::instance(uint64_t oid, uint64_t cls, uint32_t field_bytes,
                        const std::vector<std::pair<uint32_t, uint64_t>> &refs) {
  std::vector<uint8_t> &h = heap;
  u1(h, 0x21);
  id(h, oid);
  u4(h, 0);
  id(h, cls);
  u4(h, field_bytes);
  size_t at = h.size();
  h.resize(at + field_bytes, 0);
  for (const auto &r : refs) {
    std::vector<uint8_t> v;
    id(v, r.second);
    if (r.first + v.size() <= field_bytes)
      memcpy(&h[at + r.first], v.data(), v.size());
  }
}

void HpWriter::obj_array(uint64_t oid, uint64_t cls, const std::vector<uint64_t> &elements) {
  std::vector<uint8_t> &h = heap;
  u1(h, 0x22);
  id(h, oid);
  u4(h, 0);
  u4(h, static_cast<uint32_t>(elements.size()));
  id(h, cls);
  for (uint64_t e : elements)
    id(h, e);
}

void HpWriter::prim_array(uint64_t oid, uint8_t type, uint32_t length) {
  // This table gives bytes per element by basic type code; type 8 with length 16 adds 16 bytes.
  // Codes 12 and above fall back to 0, so no element bytes follow.
  static const uint8_t size[12] = {0, 0, 0, 0, 1, 2, 4, 8, 1, 2, 4, 8};
  std::vector<uint8_t> &h = heap;
  u1(h, 0x23);
  id(h, oid);
  u4(h, 0);
  u4(h, length);
  u1(h, type);
  h.resize(h.size() + static_cast<size_t>(length) * size[type < 12 ? type : 0], 0);
}

// Tag 0x01 writes a fixed 0x77 as the JNI global reference id. Tags 0x02 and 0x03 take thread and
// frame, 0x04 and 0x06 take the thread, and 0x08 takes the thread serial with trace serial 0. Any
// other tag writes only the object id.
void HpWriter::root(uint8_t tag, uint64_t oid, uint32_t thread, uint32_t frame) {
  std::vector<uint8_t> &h = heap;
  u1(h, tag);
  id(h, oid);
  switch (tag) {
  case 0x01: id(h, 0x77); break;
  case 0x02:
  case 0x03:
    u4(h, thread);
    u4(h, frame);
    break;
  case 0x04:
  case 0x06: u4(h, thread); break;
  case 0x08:
    u4(h, thread);
    u4(h, 0);
    break;
  default: break;
  }
}

// The signature "()V" and source "Test.java" are fixed; a negative line such as -1 is written as
// 0xFFFFFFFF.
void HpWriter::frame(uint64_t fid, const std::string &method, uint32_t serial, int32_t line) {
  uint64_t m = name(method), sig = name("()V"), src = name("Test.java");
  std::vector<uint8_t> b;
  id(b, fid);
  id(b, m);
  id(b, sig);
  id(b, src);
  u4(b, serial);
  u4(b, static_cast<uint32_t>(line));
  record(0x04, b);
}

void HpWriter::trace(uint32_t serial, uint32_t thread, const std::vector<uint64_t> &frames) {
  std::vector<uint8_t> b;
  u4(b, serial);
  u4(b, thread);
  u4(b, static_cast<uint32_t>(frames.size()));
  for (uint64_t f : frames)
    id(b, f);
  record(0x05, b);
}

// Returns early so that no zero-length segment record is written.
void HpWriter::end_segment() {
  if (heap.empty())
    return;
  record(0x1C, heap);
  heap.clear();
}

std::vector<uint8_t> HpWriter::finish() {
  end_segment();
  record(0x2C, {});
  return out;
}

// Each block is its own deflate stream with a gzip wrapper (16 + MAX_WBITS), and the streams are
// concatenated. Block 0 means one member, and 2.5 MiB in blocks of 1 MiB gives three members.
// Empty input still yields one empty member through the loop's second condition and the break.
std::vector<uint8_t> hp_gzip(const std::vector<uint8_t> &data, size_t block) {
  std::vector<uint8_t> out;
  size_t step = block ? block : data.size();
  for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += step) {
    size_t n = std::min(step, data.size() - at);
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized from deflateBound plus a margin, so one Z_FINISH call finishes the
    // member.
    std::vector<uint8_t> buf(deflateBound(&z, static_cast<uLong>(n)) + 64);
    z.next_in = const_cast<uint8_t *>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FINISH);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(z.total_out));
    deflateEnd(&z);
    if (data.empty())
      break;
  }
  return out;
}

bool hp_save(const std::vector<uint8_t> &data, const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose is checked as well, since buffered write errors can surface only on close.
  return fclose(f) == 0 && ok;
}

namespace {

// The synthetic series' output: plain, or gzip members of 1 MiB as the
// JVM writes them.
struct Sink {
  FILE *f = nullptr;
  bool gz = false;
  bool ok = true;
  void put(const std::vector<uint8_t> &b) {
    if (b.empty())
      return;
    // Each put is compressed separately, so each flushed piece becomes its own members.
    const std::vector<uint8_t> &w = gz ? hp_gzip(b, 1 << 20) : b;
    if (fwrite(w.data(), 1, w.size(), f) != w.size())
      ok = false;
  }
};

// This is xorshift32; a zero state stays zero for ever, hence the seed | 1 below.
uint32_t fs_next(uint32_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

} // namespace

bool hp_write_synthetic(const std::string &path, uint32_t objects, int k, uint32_t seed, bool gz) {
  Sink sink;
  sink.f = fopen(path.c_str(), "wb");
  sink.gz = gz;
  if (!sink.f)
    return false;
  // Each dump's timestamp is one minute (60000 ms) after the previous dump's.
  HpWriter w(8, 1700000000000ull + static_cast<uint64_t>(k) * 60000);
  const uint64_t base = 0x7f0000000ull;
  // Object ids are 24 apart from base, and id 0 is never used for an object.
  auto oid = [&](uint64_t n) { return base + n * 24; };
  const uint64_t kObject = 0x100, kBench = 0x108, kNode = 0x110, kString = 0x120, kObj = 0x128,
                 kArray = 0x130, kBytes = 0x138, kList = 0x140, kMap = 0x148;
  // The shape: a tenth of the objects a stable list of strings (with their
  // bytes); a registry of strings growing by 1/64 of the objects each dump
  // (node, string, bytes): the growing class has many more stable
  // instances elsewhere; the rest a random graph (two references each, to
  // earlier objects) under chunks of one root array.
  const uint64_t stable = objects / 20, grown = objects / 192 * static_cast<uint64_t>(k + 1);
  const uint64_t chunk = 4096;
  // For 1000000 objects and k = 0: stable 50000, grown 5208, used 115630, graph 884153, chunks
  // 216. Adding the unused id 0, that sums to 1000000.
  uint64_t used = 6 + 2 * stable + 3 * grown;
  // The graph size leaves room for its own chunk arrays; when objects are too few, the graph is
  // empty.
  uint64_t graph = objects > used + 1 + chunk ? (objects - used - 1) * chunk / (chunk + 1) : 0;
  uint64_t chunks = (graph + chunk - 1) / chunk;
  // Ids: 1 the stable list, 2 the registry, 3 the chunk list, 4 and 5
  // the list's and the registry's arrays, then strings and bytes, nodes,
  // strings and bytes, graph objects, chunk arrays.
  uint64_t s0 = 6, n0 = s0 + 2 * stable, g0 = n0 + 3 * grown, c0 = g0 + graph;
  w.klass(kObject, "java/lang/Object", 0, {});
  w.klass(kArray, "[Ljava/lang/Object;", kObject, {});
  w.klass(kBytes, "[B", kObject, {});
  w.klass(kString, "java/lang/String", kObject, {{"value", 2}, {"hash", 10}});
  w.klass(kNode, "Bench$Node", kObject, {{"key", 10}, {"value", 2}, {"next", 2}});
  w.klass(kObj, "Bench$Obj", kObject, {{"a", 2}, {"b", 2}});
  w.klass(kList, "java/util/ArrayList", kObject, {{"elementData", 2}, {"size", 10}});
  w.klass(kMap, "java/util/HashMap", kObject, {{"table", 2}, {"size", 10}});
  w.klass(kBench, "Bench", kObject, {}, {{"STABLE", oid(1)}, {"REGISTRY", oid(2)}, {"GRAPH", oid(3)}});
  // Bench is a sticky class root, and the chunk list is a thread object root for thread serial 1.
  w.root(0x05, kBench);
  w.root(0x08, oid(3), 1);
  // Header and class records go out before any object; out is cleared after each put, so it holds
  // only unwritten bytes.
  sink.put(w.out);
  w.out.clear();
  uint32_t state = seed | 1;
  auto flush = [&]() {
    if (w.heap.size() >= (1 << 20)) {
      w.end_segment();
      sink.put(w.out);
      w.out.clear();
    }
  };
  std::vector<uint64_t> elems;
  for (uint64_t i = 0; i < stable; ++i)
    elems.push_back(oid(s0 + 2 * i));
  // The 12 bytes are an 8-byte reference at offset 0, then a 4-byte size left zero.
  w.instance(oid(1), kList, 12, {{0, oid(4)}});
  w.instance(oid(2), kMap, 12, {{0, oid(5)}});
  w.obj_array(oid(4), kArray, elems);
  flush();
  elems.clear();
  for (uint64_t i = 0; i < grown; ++i)
    elems.push_back(oid(n0 + 3 * i));
  w.obj_array(oid(5), kArray, elems);
  flush();
  elems.clear();
  for (uint64_t i = 0; i < chunks; ++i)
    elems.push_back(oid(c0 + i));
  w.obj_array(oid(3), kArray, elems);
  flush();
  for (uint64_t i = 0; i < stable; ++i) {
    w.instance(oid(s0 + 2 * i), kString, 12, {{0, oid(s0 + 2 * i + 1)}});
    w.prim_array(oid(s0 + 2 * i + 1), 8, 16);
    flush();
  }
  for (uint64_t i = 0; i < grown; ++i) {
    // The 20 bytes are an int key at 0, the value reference at 4, and next at 12, which is left
    // zero.
    w.instance(oid(n0 + 3 * i), kNode, 20, {{4, oid(n0 + 3 * i + 1)}});
    w.instance(oid(n0 + 3 * i + 1), kString, 12, {{0, oid(n0 + 3 * i + 2)}});
    w.prim_array(oid(n0 + 3 * i + 2), 8, 16);
    flush();
  }
  for (uint64_t i = 0; i < graph; ++i) {
    // Each graph object points to two uniformly random earlier graph objects, while the first one
    // points to none.
    uint64_t a = i ? g0 + fs_next(&state) % i : 0, b = i ? g0 + fs_next(&state) % i : 0;
    w.instance(oid(g0 + i), kObj, 16, {{0, a ? oid(a) : 0}, {8, b ? oid(b) : 0}});
    flush();
  }
  for (uint64_t c = 0; c < chunks; ++c) {
    elems.clear();
    // Chunk c holds graph objects c*4096 up to (c+1)*4096 or the end of the graph.
    for (uint64_t i = c * chunk; i < graph && i < (c + 1) * chunk; ++i)
      elems.push_back(oid(g0 + i));
    w.obj_array(oid(c0 + c), kArray, elems);
    flush();
  }
  // finish closes the last segment and appends HEAP DUMP END.
  std::vector<uint8_t> tail = w.finish();
  sink.put(tail);
  return fclose(sink.f) == 0 && sink.ok;
}
