// The heap dump file format: one header for everything that reads or
// writes it (the analyzer's reader, the dump writer, the JVM agent). The
// numbers are stored on disk: never change one.
//
// A dump is a header, then records, each a tag byte and its fields. All
// integers are big-endian; ids are 4 bytes, or 8 in 64-bit data.
#pragma once
#include <cstdint>

// The header's first field: the format version, with the 64-bit flag.
enum : uint16_t {
  HD_FORMAT_WIDE = 0x8000,   // 64-bit data: 8-byte ids and words
  HD_FORMAT_VERSION = 0x7fff // version 1: sizes in bytes, no class ids on
                             // primitive arrays, no class size records;
                             // version 2: sizes in words
};

// Id and word widths.
enum { HD_ID_SIZE = 4, HD_ID_SIZE_WIDE = 8 };

// Dump levels (the header's level byte).
enum {
  HD_LEVEL_FULL = 1,    // every object with its references
  HD_LEVEL_SUMMARY = 3, // classes, names and class size records only
  HD_LEVEL_REDUCED = 4, // references, reduced
};

// Record tags.
enum : uint8_t {
  // Roots: the object id, then (see below) a second id and a frame.
  HD_ROOT_JNI_GLOBAL = 0x01,   // + global reference id
  HD_ROOT_JNI_LOCAL = 0x02,    // + thread id + frame
  HD_ROOT_JAVA_FRAME = 0x03,   // + thread id + frame
  HD_ROOT_NATIVE_STACK = 0x04, // + thread id
  HD_ROOT_STICKY_CLASS = 0x05,
  HD_ROOT_THREAD_BLOCK = 0x06, // + thread id
  HD_ROOT_MONITOR_USED = 0x07,
  HD_TAG_DUMP_AGE = 0x11,    // age byte of this dump
  HD_TAG_SERIES = 0x12,      // the series' identity: 8 bytes whatever the id width (the agent's dumps, right
                             // after the header; a reader that predates it stops there on an unknown tag)
  HD_TAG_CLASS = 0x20,       // age, id, super, loader, signers, domain, name, source, instance size,
                             // [class size], instance fields (sig, name), static fields (sig, name, type, value)
  HD_TAG_INSTANCE = 0x21,    // age, id, class, count, (type byte, id) per reference field
  HD_TAG_OBJ_ARRAY = 0x22,   // age, id, class, length, element ids
  HD_TAG_PRIM_ARRAY = 0x23,  // age, id, [class], element type, length
  HD_TAG_NAME = 0x24,        // id, length, bytes
  HD_TAG_METHOD = 0x25,      // method id, class id, name id
  HD_TAG_CLASS_SIZES = 0x26, // count, (class id, instance count, words) each
  HD_TAG_CALL_TRACE = 0x30,  // env id, count, (line, method id) per frame
  HD_ROOT_UNKNOWN = 0xFF,    // refused by the reader
};

// Which roots carry a second id, and which a frame number.
inline bool hd_root_has_other(int tag) {
  return tag == HD_ROOT_JNI_GLOBAL || tag == HD_ROOT_JNI_LOCAL || tag == HD_ROOT_JAVA_FRAME ||
         tag == HD_ROOT_NATIVE_STACK || tag == HD_ROOT_THREAD_BLOCK;
}
inline bool hd_root_has_frame(int tag) { return tag == HD_ROOT_JNI_LOCAL || tag == HD_ROOT_JAVA_FRAME; }
inline bool hd_is_root(int tag) { return tag >= HD_ROOT_JNI_GLOBAL && tag <= HD_ROOT_MONITOR_USED; }

// Basic type codes (the JVM's own numbering): a primitive array's element
// type, a static field's type.
enum {
  HD_TYPE_OBJECT = 2,
  HD_TYPE_BOOLEAN = 4,
  HD_TYPE_CHAR = 5,
  HD_TYPE_FLOAT = 6,
  HD_TYPE_DOUBLE = 7,
  HD_TYPE_BYTE = 8,
  HD_TYPE_SHORT = 9,
  HD_TYPE_INT = 10,
  HD_TYPE_LONG = 11,
};

// The type byte before an instance's reference value.
enum { HD_VALUE_OBJECT = HD_TYPE_OBJECT };
