// The JVM agent's shared state and its two halves: the channel side
// (tovxjvm.cpp: loading, the mailslot thread, requests and answers) and
// the heap side (heapWalk.cpp: classes, tags, dumps and profiles).
#pragma once
#include <jvmti.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "heapDumpFormat.h"
#include "reqcodec.h"

// Object tags: the id in the low 32 bits, the walk that first met the
// object in the next 16, the walk that last recorded it in the 16 after.
// Ids are handed out once and stay with the object, so they are stable
// from dump to dump; class objects get theirs from the perm range. An
// object's age in a dump is the number of the series' dump that first
// met it (1 for anything older than the series).
enum : uint32_t {
  JV_PERM_START = 0x00001000,
  JV_PERM_END = 0x01000000,
  JV_TENURED_START = 0x01000000,
  JV_TENURED_END = 0xfffff000,
};
inline uint32_t jv_tag_id(jlong tag) { return static_cast<uint32_t>(tag); }
inline uint32_t jv_tag_born(jlong tag) { return static_cast<uint32_t>((static_cast<uint64_t>(tag) >> 32) & 0xffff); }
inline uint32_t jv_tag_walk(jlong tag) { return static_cast<uint32_t>((static_cast<uint64_t>(tag) >> 48) & 0xffff); }
inline jlong jv_make_tag(uint32_t id, uint32_t born, uint32_t walk) {
  return static_cast<jlong>(static_cast<uint64_t>(id) | (static_cast<uint64_t>(born & 0xffff) << 32) |
                            (static_cast<uint64_t>(walk & 0xffff) << 48));
}

struct JvField {
  std::string name, signature;
};

// What the agent knows of a loaded class; kept by id for the agent's life.
struct JvClass {
  uint32_t id = 0;
  std::string signature; // JVM form: Ljava/lang/String; [I ...
  std::string name;      // dotted Java form; arrays as in Class.getName()
  std::string source;
  uint32_t super = 0;
  bool is_array = false;
  int elem_type = 0; // primitive arrays: the element's basic type code
  std::vector<JvField> fields;  // instance fields, the top class's first
  std::vector<JvField> statics; // this class's own static fields
  std::vector<int> static_types;
  std::vector<int32_t> to_field;  // heap walk field index -> instance field
  std::vector<int32_t> to_static; // heap walk field index -> static field
  int32_t instance_bytes = -1;    // from an instance met in a walk
};

struct JvAgent {
  jvmtiEnv *jvmti = nullptr;
  JavaVM *vm = nullptr;
  bool verbose = false, quiet = false;
  unsigned long pid = 0;
  uint32_t next_object_id = JV_TENURED_START;
  uint32_t next_class_id = JV_PERM_START;
  uint32_t walk = 0;       // 1..65535, the walk under way
  unsigned profiles = 0;   // profiles written so far
  size_t last_objects = 0, last_refs = 0; // what the last walk recorded
  std::unordered_map<uint32_t, JvClass> classes;
  uint32_t class_class = 0; // id of java.lang.Class
};

// A line on the JVM's error stream, "tovxjvm: ..." (always).
void jv_say(const char *fmt, ...);
// The same, only in verbose mode.
void jv_note(const JvAgent *a, const char *fmt, ...);

// Heap side. Each returns false after saying why.
// Tags every loaded class and learns the new ones.
bool jv_learn_classes(JvAgent *a, JNIEnv *env);
// One heap dump of the given level to path (written to a temporary name
// and renamed when complete).
bool jv_write_dump(JvAgent *a, JNIEnv *env, const std::string &path, int level, int dump_number,
                   int mode_count);
// A heap profile by class for the option lines of a TOI request, written
// to path the same way.
bool jv_write_profile(JvAgent *a, JNIEnv *env, const std::vector<std::string> &options, const std::string &path);
// Field numbering of the heap walk for one class, from its hierarchy.
bool jv_map_fields(JvAgent *a, jclass klass, JvClass *c);
