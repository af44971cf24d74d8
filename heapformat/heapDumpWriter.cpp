/*
 * Encodes heap dump records big-endian into the writer's byte buffer. The buffer either keeps the
 * whole dump in memory for hd_save or, once hd_to_file sets a file, streams it out in chunks.
 * After each field or record, fs_filled flushes to the file once 64 KiB or more are buffered.
 * hd_header sets the id width and version that later records read, so it comes before them; ids
 * take 4 or 8 bytes by that width. Records with many ids are sized in one step and filled through
 * a pointer.
 */
#include "heapDumpWriter.h"

#include <cstdio>

namespace {

// The buffer a file sink fills before it writes.
const size_t kFileBuffer = 1 << 16;

// Checked only after whole fields or records, so the buffer can pass 64 KiB by up to one record
// before a flush. Without a file it just keeps growing.
void fs_filled(HdWriter *w) {
  if (w->file && w->bytes.size() >= kFileBuffer)
    hd_flush(w);
}

// Room for n more bytes at the end of the buffer: where to write them. A
// record is sized once and written through a pointer, not byte by byte.
uint8_t *fs_grow(HdWriter *w, size_t n) {
  size_t at = w->bytes.size();
  w->bytes.resize(at + n);
  // The pointer is valid only until bytes grows again.
  return w->bytes.data() + at;
}
uint8_t *fs_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
// Wide ids write the high 32 bits first, and narrow ones keep only the low 32. Example:
// 0x100000002 becomes 00 00 00 01 00 00 00 02 when wide, 00 00 00 02 when narrow.
uint8_t *fs_putId(const HdWriter *w, uint8_t *p, uint64_t v) {
  if (w->wide)
    p = fs_put32(p, static_cast<uint32_t>(v >> 32));
  return fs_put32(p, static_cast<uint32_t>(v));
}
size_t fs_idSize(const HdWriter *w) { return w->wide ? HD_ID_SIZE_WIDE : HD_ID_SIZE; }

} // namespace

void hd_to_file(HdWriter *w, FILE *f) {
  w->file = f;
  w->bytes.clear();
  // Reserves the threshold plus 4096 bytes of slack for the record that crosses it.
  w->bytes.reserve(kFileBuffer + 4096);
}

bool hd_flush(HdWriter *w) {
  if (w->file && !w->bytes.empty()) {
    // After a failure the buffer is discarded unwritten, so later records are dropped. The return
    // reports only the failed flag.
    if (!w->failed && fwrite(w->bytes.data(), 1, w->bytes.size(), w->file) != w->bytes.size())
      w->failed = true;
    w->bytes.clear();
  }
  return !w->failed;
}

void hd_u8(HdWriter *w, uint32_t v) {
  w->bytes.push_back(static_cast<uint8_t>(v));
  fs_filled(w);
}
void hd_u16(HdWriter *w, uint32_t v) {
  uint8_t *p = fs_grow(w, 2);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  fs_filled(w);
}
void hd_u32(HdWriter *w, uint32_t v) {
  fs_put32(fs_grow(w, 4), v);
  fs_filled(w);
}
void hd_id(HdWriter *w, uint64_t v) {
  fs_putId(w, fs_grow(w, fs_idSize(w)), v);
  fs_filled(w);
}

void hd_header(HdWriter *w, const HdHeader &h) {
  w->wide = h.wide;
  w->version = h.version;
  // Example: version 2 in wide data gives 0x8002. The version is masked to 15 bits so it cannot
  // set the wide flag.
  hd_u16(w, (h.wide ? uint32_t{HD_FORMAT_WIDE} : 0u) | (static_cast<uint32_t>(h.version) & HD_FORMAT_VERSION));
  hd_u8(w, static_cast<uint32_t>(h.level));
  // The year is stored as an offset from 1900 and the month counted from 0, so 2009 and 4 become
  // 109 and 3.
  hd_u16(w, static_cast<uint32_t>(h.year - 1900));
  hd_u8(w, static_cast<uint32_t>(h.month - 1));
  // Each of these six takes one byte, so a value over 255 keeps only its low byte.
  for (int v : {h.day, h.hour, h.minute, h.second, h.mode_count, h.dump_number})
    hd_u8(w, static_cast<uint32_t>(v));
  for (uint64_t v : {h.tenured_start, h.tenured_end, h.perm_start, h.perm_end})
    hd_id(w, v);
}

void hd_root(HdWriter *w, int tag, uint64_t object, uint64_t other, uint32_t frame) {
  hd_u8(w, static_cast<uint32_t>(tag));
  hd_id(w, object);
  if (hd_root_has_other(tag))
    hd_id(w, other);
  if (hd_root_has_frame(tag))
    hd_u32(w, frame);
}

void hd_dump_age(HdWriter *w, int age) {
  hd_u8(w, HD_TAG_DUMP_AGE);
  hd_u8(w, static_cast<uint32_t>(age));
}

void hd_series(HdWriter *w, uint64_t id) {
  hd_u8(w, HD_TAG_SERIES);
  // Always 8 bytes, high word first, whatever the id width.
  hd_u32(w, static_cast<uint32_t>(id >> 32));
  hd_u32(w, static_cast<uint32_t>(id));
}

void hd_class(HdWriter *w, const HdClass &c) {
  hd_u8(w, HD_TAG_CLASS);
  hd_u8(w, static_cast<uint32_t>(c.age));
  for (uint64_t v : {c.id, c.super, c.loader, c.signers, c.domain, c.name, c.source})
    hd_id(w, v);
  hd_u32(w, static_cast<uint32_t>(c.instance_size));
  // Version 1 records carry no class size field, so a reader must follow the header's version.
  if (w->version >= 2)
    hd_u32(w, c.class_size);
  hd_u32(w, static_cast<uint32_t>(c.fields.size()));
  for (const HdField &f : c.fields) {
    hd_id(w, f.signature);
    hd_id(w, f.name);
  }
  hd_u32(w, static_cast<uint32_t>(c.statics.size()));
  for (const HdStatic &s : c.statics) {
    hd_id(w, s.signature);
    hd_id(w, s.name);
    hd_u8(w, static_cast<uint32_t>(s.type));
    hd_id(w, s.value);
  }
}

void hd_instance(HdWriter *w, int age, uint64_t id, uint64_t klass, const std::vector<uint64_t> &values) {
  size_t ids = fs_idSize(w);
  // The tag and age take 2 bytes, then the id and class, a 4-byte count, and for each value a type
  // byte and an id. Example: three values in narrow data take 2+8+4+15 = 29 bytes.
  uint8_t *p = fs_grow(w, 2 + 2 * ids + 4 + values.size() * (1 + ids));
  *p++ = HD_TAG_INSTANCE;
  *p++ = static_cast<uint8_t>(age);
  p = fs_putId(w, p, id);
  p = fs_putId(w, p, klass);
  p = fs_put32(p, static_cast<uint32_t>(values.size()));
  for (uint64_t v : values) {
    *p++ = HD_VALUE_OBJECT;
    p = fs_putId(w, p, v);
  }
  fs_filled(w);
}

void hd_obj_array(HdWriter *w, int age, uint64_t id, uint64_t klass, const std::vector<uint64_t> &elements) {
  size_t ids = fs_idSize(w);
  // Like an instance but without a type byte per element: n elements take 2 + 2 ids + 4 + n ids.
  uint8_t *p = fs_grow(w, 2 + 2 * ids + 4 + elements.size() * ids);
  *p++ = HD_TAG_OBJ_ARRAY;
  *p++ = static_cast<uint8_t>(age);
  p = fs_putId(w, p, id);
  p = fs_putId(w, p, klass);
  p = fs_put32(p, static_cast<uint32_t>(elements.size()));
  for (uint64_t e : elements)
    p = fs_putId(w, p, e);
  fs_filled(w);
}

void hd_prim_array(HdWriter *w, int age, uint64_t id, uint64_t klass, int type, uint32_t length) {
  hd_u8(w, HD_TAG_PRIM_ARRAY);
  hd_u8(w, static_cast<uint32_t>(age));
  hd_id(w, id);
  // Version 1 has no class id here.
  if (w->version >= 2)
    hd_id(w, klass);
  hd_u8(w, static_cast<uint32_t>(type));
  hd_u32(w, length);
}

void hd_name(HdWriter *w, uint64_t id, const std::string &text) {
  hd_u8(w, HD_TAG_NAME);
  hd_id(w, id);
  hd_u32(w, static_cast<uint32_t>(text.size()));
  // The byte length is followed by the raw text, with no terminator.
  w->bytes.insert(w->bytes.end(), text.begin(), text.end());
  fs_filled(w);
}

void hd_method(HdWriter *w, uint64_t id, uint64_t klass, uint64_t name) {
  hd_u8(w, HD_TAG_METHOD);
  hd_id(w, id);
  hd_id(w, klass);
  hd_id(w, name);
}

void hd_class_sizes(HdWriter *w, const std::vector<HdClassSize> &sizes) {
  hd_u8(w, HD_TAG_CLASS_SIZES);
  hd_u32(w, static_cast<uint32_t>(sizes.size()));
  for (const HdClassSize &s : sizes) {
    hd_id(w, s.klass);
    hd_u32(w, s.count);
    hd_u32(w, s.words);
  }
}

void hd_call_trace(HdWriter *w, uint64_t env, const std::vector<HdFrame> &frames) {
  hd_u8(w, HD_TAG_CALL_TRACE);
  hd_id(w, env);
  hd_u32(w, static_cast<uint32_t>(frames.size()));
  for (const HdFrame &f : frames) {
    hd_u32(w, f.line);
    hd_id(w, f.method);
  }
}

bool hd_save(const HdWriter &w, const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  // Returns false if the file cannot be opened, the write falls short, or closing fails.
  bool ok = fwrite(w.bytes.data(), 1, w.bytes.size(), f) == w.bytes.size();
  return fclose(f) == 0 && ok;
}

