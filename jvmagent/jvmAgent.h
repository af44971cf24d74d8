// The JVM agent's shared state and its parts: the channel side
// (tovxjvm.cpp: loading, the mailslot thread, requests and answers),
// class learning (classLearn.cpp), the heap dump (heapDump.cpp) and the
// heap profile (heapProfile.cpp).
//
// The agent runs inside someone else's JVM: nothing here may throw into
// the JVM or end it, and what a series of dumps needs is given back when
// the series ends. Tags live in an environment of their own, made for a
// series and disposed when it ends, which frees the JVM's tag map at
// once; ids need only be stable within one series.
#pragma once
#include <jvmti.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "heapDumpFormat.h"
#include "platform/memstat.h"
#include "reqcodec.h"

// Object tags: the id in the low 32 bits, the dump of the series that
// first met the object in the next 16, the walk that last recorded it in
// the 16 after. Class objects get their ids from the perm range. An
// object's age in a dump is counted from the series' first dump (1 for
// anything older than the series).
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

// A growable array of plain records that never throws: what the heap walk
// callbacks fill on the JVM's own thread at a safepoint, where an
// exception would end the JVM. A failed growth returns false and leaves
// the array as it was. Its memory is whole pages from the system, so that
// large buffers that come and go leave the JVM's allocator as it was.
template <typename T> struct JvBuf {
  T *data = nullptr;
  size_t size = 0, cap = 0;
  JvBuf() = default;
  JvBuf(const JvBuf &) = delete;
  JvBuf &operator=(const JvBuf &) = delete;
  ~JvBuf() { pl_pages_free(data, cap * sizeof(T)); }
  bool reserve(size_t n) {
    if (n <= cap)
      return true;
    if (n > SIZE_MAX / sizeof(T) / 2)
      return false;
    const size_t page = 65536;
    size_t bytes = (n * sizeof(T) + page - 1) / page * page;
    T *p = static_cast<T *>(pl_pages_alloc(bytes));
    if (!p)
      return false;
    if (size)
      memcpy(static_cast<void *>(p), data, size * sizeof(T));
    pl_pages_free(data, cap * sizeof(T));
    data = p;
    cap = bytes / sizeof(T);
    return true;
  }
  bool push(const T &v) {
    if (size == cap && !reserve(cap + cap / 2 + 1))
      return false;
    data[size++] = v;
    return true;
  }
  bool resize(size_t n) {
    if (!reserve(n))
      return false;
    size = n;
    return true;
  }
  T &operator[](size_t i) { return data[i]; }
  const T &operator[](size_t i) const { return data[i]; }
};

struct JvField {
  std::string name, signature;
};

// What the agent knows of a loaded class; kept by id for one series.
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

// How a series' dumps are made: the JVM's own heap dump (HPROF) or the
// agent's walk (the dump format, with ages); picked at a series' first
// dump and kept for all of it.
enum JvVia { JV_VIA_AUTO, JV_VIA_JVM, JV_VIA_WALK };

struct JvAgent {
  jvmtiEnv *jvmti = nullptr; // events, classes, stacks: the agent's life
  jvmtiEnv *tags = nullptr;  // the tags of one series, or none
  JavaVM *vm = nullptr;
  bool verbose = false, quiet = false;
  unsigned long pid = 0;
  unsigned profiles = 0; // profiles written so far
  // The series under way (with tags set): its mode file, the dump number
  // it started at, its identity, and what its walks handed out and met.
  std::string series_mode;
  int first_dump = 1;
  uint64_t series_id = 0; // the identity its dumps carry (never 0 in a series)
  uint32_t next_object_id = JV_TENURED_START;
  uint32_t next_class_id = JV_PERM_START;
  uint32_t walk = 0;                      // walks in this series, 1..65535
  size_t last_objects = 0, last_refs = 0; // what the last walk recorded
  JvVia series_via = JV_VIA_AUTO;
  // Measured in this JVM (0 until measured): the walk's time per object,
  // the JVM's own dump's per byte of heap in use; the Java feature version.
  double walk_ns_per_object = 0, jvm_ns_per_byte = 0;
  int java_version = 0;
  // Whether the JVM has the bean that makes its own dump (0: not asked
  // yet, 1: it has, -1: it has not, and why).
  int jvm_bean = 0;
  std::string jvm_bean_why;
  std::unordered_map<uint32_t, JvClass> classes;
  uint32_t class_class = 0; // id of java.lang.Class
  void *held = nullptr;     // the walk's buffers, kept for the series' next dump
  // The JVM frees a disposed environment's tag map at its next
  // collection: the series' end waits for one (or runs one once gc_due
  // passes), then memory the allocator keeps free is handed back a few
  // times after.
  bool map_pending = false, gc_forced = false;
  unsigned gc_starts_at_end = 0, gc_ends_at_end = 0;
  uint64_t gc_due = 0;
  int trims_left = 0;
  uint64_t trim_due = 0;
};

// Collections the JVM has begun and finished while the agent watched.
void jv_gc_counts(unsigned *begun, unsigned *ended);

// A line on the JVM's error stream, "tovxjvm: ..." (always).
void jv_say(const char *fmt, ...);
// The same, only in verbose mode.
void jv_note(const JvAgent *a, const char *fmt, ...);

// Tags: a new environment of its own for a series (false after saying
// why), and its end, which disposes the environment with every tag in it
// and releases the agent's tables.
bool jv_tags_begin(JvAgent *a);
void jv_tags_end(JvAgent *a);

// Class learning. Tags every loaded class and learns the new ones.
bool jv_learn_classes(JvAgent *a, JNIEnv *env);
// Field numbering of the heap walk for one class, from its hierarchy.
bool jv_map_fields(JvAgent *a, JNIEnv *env, jclass klass, JvClass *c);
// The Java form of a class signature.
std::string jv_java_name(const std::string &sig);
// Memory the JVM allocated for the agent, released (null is fine).
void jv_free(jvmtiEnv *jvmti, void *p);
// A text the JVM allocated, copied and released.
std::string jv_take(jvmtiEnv *jvmti, char *s);

// The file a dump or profile is written to before it is complete: a new
// file made exclusively under a name nobody can guess, beside path. Null
// after saying why.
FILE *jv_create_temp(const std::string &path, std::string *tmp);
// A name ending nobody can guess (a mix of the time and the process, and a
// count), then end: ".<hex><count><end>".
std::string jv_temp_suffix(const char *end);
// Closes f and puts tmp in place of path; false (tmp removed) after
// saying why.
bool jv_commit_temp(FILE *f, bool written, const std::string &tmp, const std::string &path);

// Why a request was refused, for the requester; empty when it failed for
// a reason of the agent's own.
struct JvRefusal {
  std::string reason;
};

// Releases the walk's buffers a series keeps from dump to dump.
void jv_release_held(JvAgent *a);
// One heap dump of the given level to path. False after saying why; a
// dump the process has no memory for is refused with the reason set.
bool jv_write_dump(JvAgent *a, JNIEnv *env, const std::string &path, int level, int dump_number,
                   int mode_count, JvRefusal *refusal);
// The JVM's own heap dump (HPROF, the live objects or all) to path,
// through its management interface; false with *why (the JVM's words).
bool jv_jvm_dump(JvAgent *a, JNIEnv *env, const std::string &path, bool live, std::string *why);
// Whether the JVM can make its own dump beside path: it has the bean (a
// runtime without its management module has not) and the name is plain
// text the bean takes. False with *why.
bool jv_jvm_dump_possible(JvAgent *a, JNIEnv *env, const std::string &path, std::string *why);
// A heap profile by class for the option lines of a TOI request.
bool jv_write_profile(JvAgent *a, JNIEnv *env, const std::vector<std::string> &options, const std::string &path);
