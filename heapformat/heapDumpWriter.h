// Writes heap dump files record by record, streaming to a file or into
// memory: the one writer of the format (heapDumpFormat.h).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "heapDumpFormat.h"

// Where records go: into bytes (a dump kept in memory), or, with a file
// set, through bytes as a buffer to the file. A failed write sets failed,
// which stays set; later records are dropped.
struct HdWriter {
  std::vector<uint8_t> bytes;
  FILE *file = nullptr;
  bool failed = false;
  bool wide = false; // 64-bit data: 8-byte ids
  int version = 2;
};

// Streams to f (opened for binary writing; the caller closes it).
void hd_to_file(HdWriter *w, FILE *f);
// Writes what the buffer holds: false once any write failed.
bool hd_flush(HdWriter *w);

struct HdHeader {
  bool wide = false;
  int version = 2;
  int level = 0; // 3: summary type dump
  int year = 2009, month = 4, day = 20, hour = 1, minute = 20, second = 29;
  int mode_count = 1;
  int dump_number = 1;
  uint64_t tenured_start = 0, tenured_end = 0, perm_start = 0, perm_end = 0;
};

struct HdField {
  uint64_t signature, name;
};
struct HdStatic {
  uint64_t signature, name;
  int type;
  uint64_t value;
};
struct HdClass {
  int age = 0;
  uint64_t id = 0, super = 0, loader = 0, signers = 0, domain = 0, name = 0, source = 0;
  int32_t instance_size = 0; // bytes in version 1, words later
  uint32_t class_size = 0;   // words; written from version 2 on
  std::vector<HdField> fields;
  std::vector<HdStatic> statics;
};
struct HdClassSize {
  uint64_t klass;
  uint32_t count, words;
};
struct HdFrame {
  uint32_t line;
  uint64_t method;
};

void hd_header(HdWriter *w, const HdHeader &h);
void hd_u8(HdWriter *w, uint32_t v);
void hd_u16(HdWriter *w, uint32_t v);
void hd_u32(HdWriter *w, uint32_t v);
void hd_id(HdWriter *w, uint64_t v);
// A root: the fields its tag takes (a second id, a frame number).
void hd_root(HdWriter *w, int tag, uint64_t object, uint64_t other = 0, uint32_t frame = 0);
void hd_dump_age(HdWriter *w, int age);
// The identity of the series a dump belongs to (never 0).
void hd_series(HdWriter *w, uint64_t id);
void hd_class(HdWriter *w, const HdClass &c);
void hd_instance(HdWriter *w, int age, uint64_t id, uint64_t klass, const std::vector<uint64_t> &values);
void hd_obj_array(HdWriter *w, int age, uint64_t id, uint64_t klass, const std::vector<uint64_t> &elements);
// The class id is written from version 2 on.
void hd_prim_array(HdWriter *w, int age, uint64_t id, uint64_t klass, int type, uint32_t length);
void hd_name(HdWriter *w, uint64_t id, const std::string &text);
void hd_method(HdWriter *w, uint64_t id, uint64_t klass, uint64_t name);
void hd_class_sizes(HdWriter *w, const std::vector<HdClassSize> &sizes);
void hd_call_trace(HdWriter *w, uint64_t env, const std::vector<HdFrame> &frames);
// Writes a dump kept in memory to a file.
bool hd_save(const HdWriter &w, const std::string &path);

