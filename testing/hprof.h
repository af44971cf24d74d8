// A small HPROF writer for tests, fuzz seeds and benchmarks: the records
// a JVM writes (names, classes, frames, traces, heap dump segments), with
// ids of 4 or 8 bytes, plain or compressed (one gzip member, or a chain
// of members as the JVM's -gz option writes them).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct HpField {
  std::string name;
  uint8_t type; // basic type code: 2 object, 4 boolean ... 11 long
};

struct HpWriter {
  uint32_t id_size = 8;
  std::vector<uint8_t> out;   // the whole file as written so far
  std::vector<uint8_t> heap;  // the open heap dump segment's body
  uint64_t next_name = 0x100000; // ids of names
  uint32_t next_class_serial = 1;
  std::vector<std::pair<std::string, uint64_t>> names;

  explicit HpWriter(uint32_t ids = 8, uint64_t ms = 1700000000000ull);

  // A name record (or the one already written for the text).
  uint64_t name(const std::string &text);
  // LOAD CLASS (name in slash form) and its class dump; fields are the
  // class's own instance fields, statics its reference statics' values.
  void klass(uint64_t id, const std::string &slash_name, uint64_t super, const std::vector<HpField> &fields,
             const std::vector<std::pair<std::string, uint64_t>> &statics = {}, uint64_t loader = 0);
  // An instance: the values of its fields as bytes, in the dump's order
  // (the class's own fields, then its super's); refs give the object
  // fields' values in that order, the other fields are zeros.
  void instance(uint64_t id, uint64_t klass, uint32_t field_bytes, const std::vector<std::pair<uint32_t, uint64_t>> &refs);
  void obj_array(uint64_t id, uint64_t klass, const std::vector<uint64_t> &elements);
  void prim_array(uint64_t id, uint8_t type, uint32_t length);
  // Roots: tag 0x01-0x08, 0xFF, with the thread serial and frame where
  // the tag has them.
  void root(uint8_t tag, uint64_t id, uint32_t thread = 0, uint32_t frame = 0);
  // A frame (method name, class serial of the declaring class, line) and
  // a trace of frames for a thread.
  void frame(uint64_t id, const std::string &method, uint32_t class_serial, int32_t line);
  void trace(uint32_t serial, uint32_t thread, const std::vector<uint64_t> &frames);
  uint32_t class_serial(uint64_t class_id) const;

  // Closes the open segment (a HEAP DUMP SEGMENT record).
  void end_segment();
  // The finished file: segments closed, HEAP DUMP END written.
  std::vector<uint8_t> finish();

  // Raw pieces, for hostile files.
  void u1(std::vector<uint8_t> &b, uint8_t v) { b.push_back(v); }
  void u2(std::vector<uint8_t> &b, uint16_t v);
  void u4(std::vector<uint8_t> &b, uint32_t v);
  void id(std::vector<uint8_t> &b, uint64_t v);
  void record(uint8_t tag, const std::vector<uint8_t> &body);

private:
  std::vector<std::pair<uint64_t, uint32_t>> class_serials_;
};

// Compressed forms: one gzip member, or members of block bytes each.
std::vector<uint8_t> hp_gzip(const std::vector<uint8_t> &data, size_t block = 0);
bool hp_save(const std::vector<uint8_t> &data, const std::string &path);

// A synthetic series for the benchmark: dump k (0-based) of n objects,
// a registry of growing size in a static map beside a stable list, the
// rest a random graph; written straight to a file (a series of 16 million
// objects a dump does not fit in memory twice).
bool hp_write_synthetic(const std::string &path, uint32_t objects, int k, uint32_t seed, bool gz);
