// The heap side of the JVM agent: every loaded class tagged and described,
// one walk of the reachable heap per dump (it tags what it meets for the
// first time with a new id and the dump's number as its age), and the
// dump written from what the walk recorded, after the walk, so that the
// application is paused only for the walk itself.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "heapDumpWriter.h"
#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

// Basic type codes of the dump format (the JVM's own numbering).
enum { BT_OBJECT = 2, BT_BOOLEAN = 4, BT_CHAR = 5, BT_FLOAT = 6, BT_DOUBLE = 7, BT_BYTE = 8, BT_SHORT = 9, BT_INT = 10, BT_LONG = 11 };

int fs_typeOf(char c) {
  switch (c) {
  case 'Z': return BT_BOOLEAN;
  case 'C': return BT_CHAR;
  case 'F': return BT_FLOAT;
  case 'D': return BT_DOUBLE;
  case 'B': return BT_BYTE;
  case 'S': return BT_SHORT;
  case 'I': return BT_INT;
  case 'J': return BT_LONG;
  default: return BT_OBJECT;
  }
}

const char *fs_primName(char c) {
  switch (c) {
  case 'Z': return "boolean";
  case 'C': return "char";
  case 'F': return "float";
  case 'D': return "double";
  case 'B': return "byte";
  case 'S': return "short";
  case 'I': return "int";
  case 'J': return "long";
  default: return nullptr;
  }
}

// Class names as Class.getName() spells them: java.lang.String, [I,
// [Ljava.lang.String; -- the form a Java programmer reads in a report.
std::string fs_javaName(const std::string &sig) {
  std::string n;
  if (!sig.empty() && sig[0] == 'L' && sig.back() == ';')
    n = sig.substr(1, sig.size() - 2);
  else
    n = sig;
  for (char &c : n)
    if (c == '/')
      c = '.';
  return n;
}

void fs_free(jvmtiEnv *jvmti, void *p) {
  if (p)
    jvmti->Deallocate(static_cast<unsigned char *>(p));
}

std::string fs_take(jvmtiEnv *jvmti, char *s) {
  std::string r = s ? s : "";
  fs_free(jvmti, s);
  return r;
}

uint32_t fs_classId(jvmtiEnv *jvmti, jclass k) {
  jlong tag = 0;
  if (!k || jvmti->GetTag(k, &tag) != JVMTI_ERROR_NONE)
    return 0;
  return jv_tag_id(tag);
}

// Every superinterface of k, each once.
void fs_interfaces(jvmtiEnv *jvmti, JNIEnv *env, jclass k, std::vector<jclass> *out, std::set<uint32_t> *seen) {
  jint n = 0;
  jclass *ifs = nullptr;
  if (jvmti->GetImplementedInterfaces(k, &n, &ifs) != JVMTI_ERROR_NONE)
    return;
  for (jint i = 0; i < n; ++i) {
    uint32_t id = fs_classId(jvmti, ifs[i]);
    jlong tag = 0;
    jvmti->GetTag(ifs[i], &tag);
    // Untagged interfaces are told apart by their object identity.
    bool fresh = true;
    if (id)
      fresh = seen->insert(id).second;
    else
      for (jclass o : *out)
        if (env->IsSameObject(o, ifs[i]))
          fresh = false;
    if (fresh) {
      out->push_back(ifs[i]);
      fs_interfaces(jvmti, env, ifs[i], out, seen);
    }
  }
  fs_free(jvmti, ifs);
}

struct Declared {
  std::string name, signature;
  bool is_static;
};

std::vector<Declared> fs_declared(jvmtiEnv *jvmti, jclass k) {
  std::vector<Declared> out;
  jint n = 0;
  jfieldID *fields = nullptr;
  if (jvmti->GetClassFields(k, &n, &fields) != JVMTI_ERROR_NONE)
    return out;
  for (jint i = 0; i < n; ++i) {
    char *name = nullptr, *sig = nullptr;
    jint mods = 0;
    jvmti->GetFieldName(k, fields[i], &name, &sig, nullptr);
    jvmti->GetFieldModifiers(k, fields[i], &mods);
    out.push_back({fs_take(jvmti, name), fs_take(jvmti, sig), (mods & 0x0008) != 0});
  }
  fs_free(jvmti, fields);
  return out;
}

} // namespace

// The heap walk numbers a field by counting, in this order, the fields of
// every superinterface of the class and of its superclasses (each
// interface once), then the fields, static and instance, of each class
// from the top of the hierarchy down, in declaration order.
bool jv_map_fields(JvAgent *a, jclass klass, JvClass *c) {
  jvmtiEnv *jvmti = a->jvmti;
  JNIEnv *env = nullptr;
  a->vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
  if (!env)
    return false;
  std::vector<jclass> chain; // the class, then its superclasses
  jclass k = static_cast<jclass>(env->NewLocalRef(klass));
  while (k) {
    chain.push_back(k);
    k = env->GetSuperclass(k);
  }
  std::vector<jclass> ifs;
  std::set<uint32_t> seen;
  for (jclass s : chain)
    fs_interfaces(jvmti, env, s, &ifs, &seen);
  int32_t index = 0;
  for (jclass i : ifs) {
    index += static_cast<int32_t>(fs_declared(jvmti, i).size());
    env->DeleteLocalRef(i);
  }
  c->fields.clear();
  c->statics.clear();
  c->static_types.clear();
  c->to_field.assign(static_cast<size_t>(index), -1);
  c->to_static.assign(static_cast<size_t>(index), -1);
  for (size_t j = chain.size(); j-- > 0;) {
    bool own = j == 0;
    for (const Declared &d : fs_declared(jvmti, chain[j])) {
      int32_t f = -1, s = -1;
      if (!d.is_static) {
        f = static_cast<int32_t>(c->fields.size());
        c->fields.push_back({d.name, d.signature});
      } else if (own) {
        s = static_cast<int32_t>(c->statics.size());
        c->statics.push_back({d.name, d.signature});
        c->static_types.push_back(fs_typeOf(d.signature.empty() ? 'L' : d.signature[0]));
      }
      c->to_field.push_back(f);
      c->to_static.push_back(s);
      ++index;
    }
  }
  for (jclass s : chain)
    env->DeleteLocalRef(s);
  return true;
}

bool jv_learn_classes(JvAgent *a, JNIEnv *env) {
  jvmtiEnv *jvmti = a->jvmti;
  jint n = 0;
  jclass *ks = nullptr;
  if (jvmti->GetLoadedClasses(&n, &ks) != JVMTI_ERROR_NONE) {
    jv_say("cannot list the loaded classes");
    return false;
  }
  // Tags first, so that every class has its id before any is described.
  std::vector<jclass> fresh;
  for (jint i = 0; i < n; ++i) {
    jlong tag = 0;
    jvmti->GetTag(ks[i], &tag);
    if (tag == 0) {
      if (a->next_class_id >= JV_PERM_END) {
        env->DeleteLocalRef(ks[i]);
        continue;
      }
      tag = jv_make_tag(a->next_class_id++, 0, 0);
      jvmti->SetTag(ks[i], tag);
      fresh.push_back(ks[i]);
    } else if (a->classes.count(jv_tag_id(tag)) == 0) {
      fresh.push_back(ks[i]);
    } else {
      env->DeleteLocalRef(ks[i]);
    }
  }
  fs_free(jvmti, ks);
  for (jclass k : fresh) {
    JvClass c;
    c.id = fs_classId(jvmti, k);
    char *sig = nullptr;
    jvmti->GetClassSignature(k, &sig, nullptr);
    c.signature = fs_take(jvmti, sig);
    c.name = fs_javaName(c.signature);
    char *src = nullptr;
    if (jvmti->GetSourceFileName(k, &src) == JVMTI_ERROR_NONE)
      c.source = fs_take(jvmti, src);
    jclass sup = env->GetSuperclass(k);
    c.super = fs_classId(jvmti, sup);
    if (sup)
      env->DeleteLocalRef(sup);
    c.is_array = !c.signature.empty() && c.signature[0] == '[';
    if (c.is_array && c.signature.size() == 2 && fs_primName(c.signature[1]))
      c.elem_type = fs_typeOf(c.signature[1]);
    if (!c.is_array)
      jv_map_fields(a, k, &c);
    if (c.signature == "Ljava/lang/Class;")
      a->class_class = c.id;
    a->classes[c.id] = std::move(c);
    env->DeleteLocalRef(k);
  }
  return true;
}

namespace {

// What one walk records. Objects are in the order the walk first met
// them; references are gathered per referrer after the walk.
struct WalkObj {
  uint32_t id, klass;
  int32_t length; // -1: not an array
  uint32_t size;
  uint8_t age;
};
struct WalkRef {
  uint32_t from, to;
  int32_t index;
  uint8_t kind;
};
struct WalkRoot {
  uint8_t tag;
  uint32_t id;
  uint64_t thread;
  uint32_t frame;
};

struct Walk {
  JvAgent *a;
  int dump_number;
  uint32_t series_start; // the walk of the series' first dump
  bool failed = false;
  std::vector<WalkObj> objs;
  std::vector<WalkRef> refs;
  std::vector<WalkRoot> roots;
};

// Each object met for the first time in this walk is recorded once; one
// met for the first time ever gets its id and age.
void fs_meet(Walk *w, jlong class_tag, jlong size, jlong *tag_ptr, jint length) {
  jlong tag = *tag_ptr;
  uint32_t walk = w->a->walk;
  if (tag != 0 && jv_tag_walk(tag) == walk)
    return;
  uint32_t id, born = walk;
  if (tag == 0) {
    if (w->a->next_object_id >= JV_TENURED_END) {
      w->failed = true;
      return;
    }
    id = w->a->next_object_id++;
  } else {
    id = jv_tag_id(tag);
    if (jv_tag_born(tag) != 0) // 0: a class tagged before any walk
      born = jv_tag_born(tag);
  }
  *tag_ptr = jv_make_tag(id, born, walk);
  // Walk numbers wrap; one born "after" this walk is from before the wrap.
  int age = born <= walk && born >= w->series_start ? static_cast<int>(born - w->series_start) + 1 : 1;
  if (age > w->dump_number)
    age = w->dump_number;
  w->objs.push_back({id, jv_tag_id(class_tag), length, static_cast<uint32_t>(size), static_cast<uint8_t>(age)});
}

uint8_t fs_rootTag(jvmtiHeapReferenceKind k) {
  switch (k) {
  case JVMTI_HEAP_REFERENCE_JNI_GLOBAL: return HD_ROOT_JNI_GLOBAL;
  case JVMTI_HEAP_REFERENCE_JNI_LOCAL: return HD_ROOT_JNI_LOCAL;
  case JVMTI_HEAP_REFERENCE_STACK_LOCAL: return HD_ROOT_JAVA_FRAME;
  case JVMTI_HEAP_REFERENCE_THREAD: return HD_ROOT_THREAD_BLOCK;
  case JVMTI_HEAP_REFERENCE_MONITOR: return HD_ROOT_MONITOR_USED;
  // The system classes and the VM's other roots are held by the VM itself.
  default: return HD_ROOT_STICKY_CLASS;
  }
}

jint JNICALL fs_onReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *info, jlong class_tag,
                            jlong, jlong size, jlong *tag_ptr, jlong *referrer_tag_ptr, jint length,
                            void *user_data) {
  Walk *w = static_cast<Walk *>(user_data);
  if (w->failed)
    return JVMTI_VISIT_ABORT;
  fs_meet(w, class_tag, size, tag_ptr, length);
  uint32_t to = jv_tag_id(*tag_ptr);
  if (!referrer_tag_ptr) {
    WalkRoot r = {fs_rootTag(kind), to, 0, 0};
    if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL) {
      r.thread = static_cast<uint64_t>(info->stack_local.thread_id);
      r.frame = static_cast<uint32_t>(info->stack_local.depth) + 1; // frames count from 1
    } else if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
      r.thread = static_cast<uint64_t>(info->jni_local.thread_id);
      r.frame = static_cast<uint32_t>(info->jni_local.depth) + 1;
    }
    w->roots.push_back(r);
    return JVMTI_VISIT_OBJECTS;
  }
  switch (kind) {
  case JVMTI_HEAP_REFERENCE_FIELD:
  case JVMTI_HEAP_REFERENCE_STATIC_FIELD:
    w->refs.push_back({jv_tag_id(*referrer_tag_ptr), to, info->field.index, static_cast<uint8_t>(kind)});
    break;
  case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT:
    w->refs.push_back({jv_tag_id(*referrer_tag_ptr), to, info->array.index, static_cast<uint8_t>(kind)});
    break;
  case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
  case JVMTI_HEAP_REFERENCE_SIGNERS:
  case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN:
    w->refs.push_back({jv_tag_id(*referrer_tag_ptr), to, -1, static_cast<uint8_t>(kind)});
    break;
  default:
    break;
  }
  return JVMTI_VISIT_OBJECTS;
}

// Names: every text gets one id, the first from 1.
struct Names {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<const std::string *> order;
  uint32_t of(const std::string &s) {
    if (s.empty())
      return 0;
    auto it = ids.emplace(s, static_cast<uint32_t>(ids.size() + 1));
    if (it.second)
      order.push_back(&it.first->first);
    return it.first->second;
  }
};

struct Trace {
  uint64_t thread;
  std::vector<HdFrame> frames;
};

// The threads' stacks just before the walk: the frames its stack roots
// name. Methods get small ids of their own.
void fs_stacks(JvAgent *a, JNIEnv *env, std::vector<Trace> *traces,
               std::map<jmethodID, uint32_t> *methods) {
  jvmtiEnv *jvmti = a->jvmti;
  jvmtiStackInfo *stacks = nullptr;
  jint n = 0;
  if (jvmti->GetAllStackTraces(64, &stacks, &n) != JVMTI_ERROR_NONE)
    return;
  jclass tc = env->FindClass("java/lang/Thread");
  jmethodID getId = tc ? env->GetMethodID(tc, "getId", "()J") : nullptr;
  for (jint t = 0; t < n; ++t) {
    Trace tr;
    tr.thread = getId ? static_cast<uint64_t>(env->CallLongMethod(stacks[t].thread, getId)) : 0;
    if (env->ExceptionCheck())
      env->ExceptionClear();
    for (jint f = 0; f < stacks[t].frame_count; ++f) {
      jmethodID m = stacks[t].frame_buffer[f].method;
      uint32_t line = 0;
      jint entries = 0;
      jvmtiLineNumberEntry *table = nullptr;
      if (jvmti->GetLineNumberTable(m, &entries, &table) == JVMTI_ERROR_NONE) {
        jlocation loc = stacks[t].frame_buffer[f].location;
        for (jint e = 0; e < entries; ++e)
          if (table[e].start_location <= loc)
            line = static_cast<uint32_t>(table[e].line_number);
        fs_free(jvmti, table);
      }
      auto it = methods->emplace(m, static_cast<uint32_t>(methods->size() + 1));
      tr.frames.push_back({line, it.first->second});
    }
    traces->push_back(std::move(tr));
  }
  if (tc)
    env->DeleteLocalRef(tc);
  fs_free(jvmti, stacks);
}

bool fs_finish(HdWriter *w, FILE *f, const std::string &tmp, const std::string &path) {
  bool ok = hd_flush(w);
  ok = fclose(f) == 0 && ok;
  if (ok && pl_file_replace(tmp.c_str(), path.c_str()) == 0)
    return true;
  pl_file_delete(tmp.c_str());
  jv_say("cannot write %s", path.c_str());
  return false;
}

FILE *fs_create(const std::string &tmp) {
  pl_file_delete(tmp.c_str());
  int err = 0;
  FILE *f = pl_file_open(tmp.c_str(), "wb", PL_OPEN_NOFOLLOW, &err);
  if (!f)
    jv_say("cannot create %s (error %d)", tmp.c_str(), err);
  return f;
}

// Tags every object not tagged yet, in a heap iteration of its own: the
// first walk of a JVM then finds its objects tagged, and the application's
// longest pause is the longer of the two passes rather than their sum.
jint JNICALL fs_onUntagged(jlong, jlong, jlong *tag_ptr, jint, void *user_data) {
  JvAgent *a = static_cast<JvAgent *>(user_data);
  if (*tag_ptr != 0)
    return 0;
  if (a->next_object_id >= JV_TENURED_END)
    return JVMTI_VISIT_ABORT;
  *tag_ptr = jv_make_tag(a->next_object_id++, a->walk % 0xffff + 1, 0);
  return 0;
}

bool fs_walk(JvAgent *a, Walk *w) {
  if (a->walk == 0) {
    jvmtiHeapCallbacks tc;
    memset(&tc, 0, sizeof tc);
    tc.heap_iteration_callback = fs_onUntagged;
    a->jvmti->IterateThroughHeap(JVMTI_HEAP_FILTER_TAGGED, nullptr, &tc, a);
    pl_sleep_ms(50); // the application runs between the two pauses
  }
  a->walk = a->walk % 0xffff + 1;
  jvmtiHeapCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.heap_reference_callback = fs_onReference;
  jvmtiError e = a->jvmti->FollowReferences(0, nullptr, nullptr, &cb, w);
  if (e != JVMTI_ERROR_NONE || w->failed) {
    jv_say("the heap walk failed (%s)", w->failed ? "out of ids" : "JVMTI error");
    return false;
  }
  return true;
}

} // namespace

bool jv_write_dump(JvAgent *a, JNIEnv *env, const std::string &path, int level, int dump_number, int mode_count) {
  uint64_t t0 = pl_monotonic_ms();
  if (!jv_learn_classes(a, env))
    return false;
  Names names;
  std::vector<Trace> traces;
  std::map<jmethodID, uint32_t> methods;
  if (level != HD_LEVEL_SUMMARY)
    fs_stacks(a, env, &traces, &methods);
  Walk w;
  w.a = a;
  w.dump_number = dump_number;
  // Room as the last walk needed, so that the walk, which pauses the
  // application, does not move its buffers.
  w.objs.reserve(a->last_objects + a->last_objects / 8);
  w.refs.reserve(a->last_refs + a->last_refs / 8);
  // Dumps of a series are one walk apart.
  uint32_t next = a->walk % 0xffff + 1;
  w.series_start = next >= static_cast<uint32_t>(dump_number) ? next - static_cast<uint32_t>(dump_number) + 1 : 1;
  uint64_t t1 = pl_monotonic_ms();
  if (!fs_walk(a, &w))
    return false;
  uint64_t t2 = pl_monotonic_ms();
  a->last_objects = w.objs.size();
  a->last_refs = w.refs.size();

  // References per referrer, in the order the walk gave them. Positions
  // in objs by id: ids are dense (classes from the perm range's start,
  // objects from the tenured range's), so a table of 4 bytes per id handed
  // out does it.
  const uint32_t classIds = a->next_class_id - JV_PERM_START;
  std::vector<uint32_t> slot(classIds + (a->next_object_id - JV_TENURED_START), UINT32_MAX);
  auto slotOf = [&](uint32_t id) -> uint32_t & {
    static uint32_t none;
    none = UINT32_MAX;
    size_t i = id >= JV_TENURED_START ? classIds + (id - JV_TENURED_START)
                                      : id >= JV_PERM_START ? id - JV_PERM_START : slot.size();
    return i < slot.size() ? slot[i] : none;
  };
  for (uint32_t i = 0; i < w.objs.size(); ++i)
    slotOf(w.objs[i].id) = i;
  std::vector<uint32_t> first(w.objs.size() + 1, 0);
  for (const WalkRef &r : w.refs) {
    uint32_t at = slotOf(r.from);
    if (at != UINT32_MAX)
      ++first[at + 1];
  }
  for (size_t i = 1; i < first.size(); ++i)
    first[i] += first[i - 1];
  std::vector<uint32_t> byFrom(w.refs.size(), UINT32_MAX);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (uint32_t r = 0; r < w.refs.size(); ++r) {
      uint32_t at = slotOf(w.refs[r].from);
      if (at != UINT32_MAX)
        byFrom[fill[at]++] = r;
    }
  }

  std::string tmp = path + ".tmp";
  FILE *f = fs_create(tmp);
  if (!f)
    return false;
  HdWriter out;
  hd_to_file(&out, f);
  HdHeader h;
  time_t now = time(nullptr);
  struct tm t;
  t = *localtime(&now);
  h.version = 2;
  h.level = level;
  h.year = t.tm_year + 1900;
  h.month = t.tm_mon + 1;
  h.day = t.tm_mday;
  h.hour = t.tm_hour;
  h.minute = t.tm_min;
  h.second = t.tm_sec;
  h.mode_count = mode_count;
  h.dump_number = dump_number;
  h.tenured_start = JV_TENURED_START;
  h.tenured_end = JV_TENURED_END;
  h.perm_start = JV_PERM_START;
  h.perm_end = JV_PERM_END;
  hd_header(&out, h);
  hd_dump_age(&out, dump_number);

  // Per class: the walk's counts, and its class object's loader, signers
  // and domain.
  struct Seen {
    uint32_t count = 0;
    uint64_t bytes = 0;
    uint32_t loader = 0, signers = 0, domain = 0;
    int age = 0;
    bool met = false;
  };
  std::unordered_map<uint32_t, Seen> seen;
  for (uint32_t i = 0; i < w.objs.size(); ++i) {
    const WalkObj &o = w.objs[i];
    if (a->classes.count(o.id)) {
      Seen &s = seen[o.id];
      s.met = true;
      s.age = o.age;
      for (uint32_t j = first[i]; j < first[i + 1]; ++j) {
        const WalkRef &r = w.refs[byFrom[j]];
        if (r.kind == JVMTI_HEAP_REFERENCE_CLASS_LOADER)
          s.loader = r.to;
        else if (r.kind == JVMTI_HEAP_REFERENCE_SIGNERS)
          s.signers = r.to;
        else if (r.kind == JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN)
          s.domain = r.to;
      }
      continue;
    }
    Seen &s = seen[o.klass];
    ++s.count;
    s.bytes += o.size;
    auto c = a->classes.find(o.klass);
    if (c != a->classes.end() && !c->second.is_array)
      c->second.instance_bytes = static_cast<int32_t>(o.size);
  }

  // Names first, so that a reader meets each before it is used.
  std::vector<const JvClass *> written;
  for (auto &kv : a->classes) {
    auto s = seen.find(kv.first);
    if (s == seen.end() || !s->second.met)
      continue; // a class the walk did not reach (being unloaded)
    const JvClass &c = kv.second;
    written.push_back(&c);
    names.of(c.name);
    names.of(c.source);
    for (const JvField &fd : c.fields) {
      names.of(fd.name);
      names.of(fd.signature);
    }
    for (const JvField &fd : c.statics) {
      names.of(fd.name);
      names.of(fd.signature);
    }
  }
  std::sort(written.begin(), written.end(), [](const JvClass *x, const JvClass *y) { return x->id < y->id; });
  std::vector<std::pair<uint32_t, uint32_t>> methodNames; // method id, name id
  std::vector<std::pair<uint32_t, uint32_t>> methodClasses;
  for (auto &m : methods) {
    char *name = nullptr, *sig = nullptr;
    a->jvmti->GetMethodName(m.first, &name, &sig, nullptr);
    std::string text = fs_take(a->jvmti, name);
    fs_free(a->jvmti, sig);
    jclass k = nullptr;
    a->jvmti->GetMethodDeclaringClass(m.first, &k);
    methodClasses.push_back({m.second, fs_classId(a->jvmti, k)});
    if (k)
      env->DeleteLocalRef(k);
    methodNames.push_back({m.second, names.of(text)});
  }
  for (const std::string *s : names.order)
    hd_name(&out, names.ids[*s], *s);

  for (const JvClass *c : written) {
    const Seen &s = seen[c->id];
    HdClass k;
    k.age = s.age;
    k.id = c->id;
    k.super = c->super;
    k.loader = s.loader;
    k.signers = s.signers;
    k.domain = s.domain;
    k.name = names.of(c->name);
    k.source = names.of(c->source);
    int32_t bytes = c->instance_bytes >= 0 ? c->instance_bytes : static_cast<int32_t>(16 + 8 * c->fields.size());
    k.instance_size = (bytes + 3) / 4; // 32-bit data: words of 4 bytes
    k.class_size = 0; // the reader computes it
    for (const JvField &fd : c->fields)
      k.fields.push_back({names.of(fd.signature), names.of(fd.name)});
    for (size_t i = 0; i < c->statics.size(); ++i)
      k.statics.push_back({names.of(c->statics[i].signature), names.of(c->statics[i].name), c->static_types[i], 0});
    // Static reference values from the walk.
    uint32_t at = slotOf(c->id);
    if (at != UINT32_MAX)
      for (uint32_t j = first[at]; j < first[at + 1]; ++j) {
        const WalkRef &r = w.refs[byFrom[j]];
        if (r.kind != JVMTI_HEAP_REFERENCE_STATIC_FIELD || r.index < 0 ||
            static_cast<size_t>(r.index) >= c->to_static.size() || c->to_static[static_cast<size_t>(r.index)] < 0)
          continue;
        k.statics[static_cast<size_t>(c->to_static[static_cast<size_t>(r.index)])].value = r.to;
      }
    hd_class(&out, k);
  }
  std::vector<HdClassSize> sizes;
  for (const JvClass *c : written) {
    const Seen &s = seen[c->id];
    if (s.count)
      sizes.push_back({c->id, s.count, static_cast<uint32_t>((s.bytes + 3) / 4)});
  }
  hd_class_sizes(&out, sizes);

  if (level != HD_LEVEL_SUMMARY) {
    std::vector<uint64_t> values;
    for (uint32_t i = 0; i < w.objs.size(); ++i) {
      const WalkObj &o = w.objs[i];
      auto c = a->classes.find(o.klass);
      if (a->classes.count(o.id) || c == a->classes.end())
        continue;
      const JvClass &k = c->second;
      if (!k.is_array) {
        values.assign(k.fields.size(), 0);
        for (uint32_t j = first[i]; j < first[i + 1]; ++j) {
          const WalkRef &r = w.refs[byFrom[j]];
          if (r.kind == JVMTI_HEAP_REFERENCE_FIELD && r.index >= 0 &&
              static_cast<size_t>(r.index) < k.to_field.size() && k.to_field[static_cast<size_t>(r.index)] >= 0)
            values[static_cast<size_t>(k.to_field[static_cast<size_t>(r.index)])] = r.to;
        }
        hd_instance(&out, o.age, o.id, o.klass, values);
      } else if (k.elem_type) {
        if (level == HD_LEVEL_FULL)
          hd_prim_array(&out, o.age, o.id, o.klass, k.elem_type, static_cast<uint32_t>(o.length < 0 ? 0 : o.length));
      } else {
        values.assign(static_cast<size_t>(o.length < 0 ? 0 : o.length), 0);
        for (uint32_t j = first[i]; j < first[i + 1]; ++j) {
          const WalkRef &r = w.refs[byFrom[j]];
          if (r.kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT && r.index >= 0 && static_cast<size_t>(r.index) < values.size())
            values[static_cast<size_t>(r.index)] = r.to;
        }
        hd_obj_array(&out, o.age, o.id, o.klass, values);
      }
    }
    for (const WalkRoot &r : w.roots)
      hd_root(&out, r.tag, r.id, r.tag == HD_ROOT_THREAD_BLOCK ? r.id : r.thread, r.frame);
    {
      for (size_t i = 0; i < methodNames.size(); ++i)
        hd_method(&out, methodNames[i].first, methodClasses[i].second, methodNames[i].second);
      for (const Trace &t : traces)
        hd_call_trace(&out, t.thread, t.frames);
    }
  }
  bool ok = fs_finish(&out, f, tmp, path);
  jv_note(a, "dump %d: classes and stacks %llu ms, walk %llu ms (%zu objects, %zu references, %zu roots), write %llu ms",
          dump_number, static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
          w.objs.size(), w.refs.size(), w.roots.size(), static_cast<unsigned long long>(pl_monotonic_ms() - t2));
  return ok;
}

namespace {

struct Tally {
  std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>> byClass; // count, bytes
};

jint JNICALL fs_onObject(jlong class_tag, jlong size, jlong *, jint, void *user_data) {
  auto &e = static_cast<Tally *>(user_data)->byClass[jv_tag_id(class_tag)];
  ++e.first;
  e.second += static_cast<uint64_t>(size);
  return 0;
}

bool fs_opt(const std::vector<std::string> &o, const char *name) { return std::find(o.begin(), o.end(), name) != o.end(); }

} // namespace

// The profile, sorted by bytes. Its options:
//   -instance             a line per class for its instances and arrays
//   -static               a section of the classes with static fields
//   -perm                 the class metadata count (classes, loaders)
//   -class<name>          only the class of that name
//   -withnotclassobject   java.lang.Class objects counted among instances
//   -withstaticmember     each static field listed with its type
//   -staticcountinstanceonly  the static section lists only classes that
//                         have instances
//   -collectfinalizer     a full collection first: live objects only
bool jv_write_profile(JvAgent *a, JNIEnv *env, const std::vector<std::string> &o, const std::string &path) {
  if (!jv_learn_classes(a, env))
    return false;
  if (fs_opt(o, "-collectfinalizer") && a->jvmti->ForceGarbageCollection() != JVMTI_ERROR_NONE)
    jv_say("the collection before the profile failed");
  std::string only;
  for (const std::string &s : o)
    if (s.compare(0, 6, "-class") == 0)
      only = s.substr(6);
  Tally t;
  jvmtiHeapCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.heap_iteration_callback = fs_onObject;
  if (a->jvmti->IterateThroughHeap(0, nullptr, &cb, &t) != JVMTI_ERROR_NONE) {
    jv_say("the heap iteration failed");
    return false;
  }
  struct Row {
    std::string name;
    uint64_t count, bytes;
  };
  std::vector<Row> rows;
  uint64_t objects = 0, bytes = 0;
  for (auto &kv : t.byClass) {
    auto c = a->classes.find(kv.first);
    std::string name = c != a->classes.end() ? c->second.name : "(unknown class)";
    if (kv.first == a->class_class && !fs_opt(o, "-withnotclassobject"))
      continue;
    if (!only.empty() && name != only)
      continue;
    rows.push_back({name, kv.second.first, kv.second.second});
    objects += kv.second.first;
    bytes += kv.second.second;
  }
  std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
    return x.bytes != y.bytes ? x.bytes > y.bytes : x.name < y.name;
  });
  std::string tmp = path + ".tmp";
  FILE *f = fs_create(tmp);
  if (!f)
    return false;
  time_t now = time(nullptr);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&now));
  fprintf(f, "# tovxjvm heap profile 1\npid: %lu\ntime: %s\noptions:", a->pid, when);
  for (const std::string &s : o)
    fprintf(f, " %s", s.c_str());
  fprintf(f, "\n");
  if (fs_opt(o, "-instance")) {
    fprintf(f, "[instances] %zu classes, %llu objects, %llu bytes\n", rows.size(),
            static_cast<unsigned long long>(objects), static_cast<unsigned long long>(bytes));
    fprintf(f, "%14s %16s  %s\n", "count", "bytes", "class");
    for (const Row &r : rows)
      fprintf(f, "%14llu %16llu  %s\n", static_cast<unsigned long long>(r.count),
              static_cast<unsigned long long>(r.bytes), r.name.c_str());
  }
  if (fs_opt(o, "-static")) {
    std::vector<const JvClass *> list;
    for (auto &kv : a->classes) {
      const JvClass &c = kv.second;
      if (c.statics.empty() || (!only.empty() && c.name != only))
        continue;
      if (fs_opt(o, "-staticcountinstanceonly") && t.byClass.count(c.id) == 0)
        continue;
      list.push_back(&c);
    }
    std::sort(list.begin(), list.end(), [](const JvClass *x, const JvClass *y) { return x->name < y->name; });
    fprintf(f, "[static] %zu classes\n", list.size());
    for (const JvClass *c : list) {
      fprintf(f, "%14zu  %s\n", c->statics.size(), c->name.c_str());
      if (fs_opt(o, "-withstaticmember"))
        for (const JvField &fd : c->statics)
          fprintf(f, "%14s  %s %s\n", "", fd.signature.c_str(), fd.name.c_str());
    }
  }
  if (fs_opt(o, "-perm")) {
    size_t arrays = 0;
    for (auto &kv : a->classes)
      arrays += kv.second.is_array ? 1 : 0;
    fprintf(f, "[perm] %zu classes known, %zu of them array classes\n", a->classes.size(), arrays);
  }
  bool ok = fclose(f) == 0;
  if (ok && pl_file_replace(tmp.c_str(), path.c_str()) == 0)
    return true;
  pl_file_delete(tmp.c_str());
  jv_say("cannot write %s", path.c_str());
  return false;
}
