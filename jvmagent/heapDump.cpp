// The heap dump: one walk of the reachable heap per dump (it tags what it
// meets for the first time with a new id and the dump's number as its
// age), and the dump written from what the walk recorded, after the walk,
// so that the application is paused only for the walk itself.
//
// Before any walk the memory it will need is compared with the room the
// process has: a dump that does not fit is refused, never attempted.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>

#include "heapDumpWriter.h"
#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/memstat.h"

namespace {

// What a walk costs per object and per reference, measured on OpenJDK 17
// (64-bit): the JVM's tag map entry of a newly tagged object, and the
// agent's own records (the object, its share of the reference runs, the
// sort keys that find a referrer's position, growth slack of one half).
const uint64_t kTagMapBytes = 48;
const uint64_t kAgentObjectBytes = 96;
const uint64_t kAgentRefBytes = 18;
// Kept free for the JVM itself and the dump writer's buffer.
const uint64_t kMargin = 32ull << 20;

// What one walk records. Objects are in the order the walk first met
// them; references in the order the walk gave them, in runs of one
// referrer each.
struct WalkObj {
  uint32_t id, klass;
  int32_t length; // -1: not an array
  uint32_t size;
  uint8_t age;
};
struct WalkRef {
  uint32_t to;
  int32_t index;
  uint8_t kind;
};
struct WalkRun {
  uint32_t from, first; // referrer id, its first reference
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
  bool failed = false; // no room to record, or out of ids: the walk ends
  bool out_of_ids = false;
  JvBuf<WalkObj> objs;
  JvBuf<WalkRef> refs;
  JvBuf<WalkRun> runs;
  JvBuf<WalkRoot> roots;
};

uint8_t fs_age(const JvAgent *a, uint32_t born, int dump_number) {
  // Anything tagged when the series' tags began is older than the series.
  if (born <= static_cast<uint32_t>(a->first_dump))
    return 1;
  uint32_t age = born - static_cast<uint32_t>(a->first_dump) + 1;
  uint32_t cap = static_cast<uint32_t>(dump_number - a->first_dump + 1);
  return static_cast<uint8_t>(std::min(age, std::min(cap, 255u)));
}

// Each object met for the first time in this walk is recorded once; one
// met for the first time in the series gets its id and age.
void fs_meet(Walk *w, jlong class_tag, jlong size, jlong *tag_ptr, jint length) {
  jlong tag = *tag_ptr;
  JvAgent *a = w->a;
  if (tag != 0 && jv_tag_walk(tag) == a->walk)
    return;
  uint32_t id, born = static_cast<uint32_t>(w->dump_number);
  if (tag == 0) {
    if (a->next_object_id >= JV_TENURED_END) {
      w->failed = w->out_of_ids = true;
      return;
    }
    id = a->next_object_id++;
  } else {
    id = jv_tag_id(tag);
    if (jv_tag_born(tag) != 0) // 0: a class, tagged before any walk
      born = jv_tag_born(tag);
  }
  WalkObj o = {id, jv_tag_id(class_tag), length, static_cast<uint32_t>(size), fs_age(a, born, w->dump_number)};
  if (!w->objs.push(o)) {
    w->failed = true;
    return;
  }
  *tag_ptr = jv_make_tag(id, born, a->walk);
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

bool fs_addRef(Walk *w, uint32_t from, uint32_t to, int32_t index, jvmtiHeapReferenceKind kind) {
  uint32_t at = static_cast<uint32_t>(w->refs.size);
  if ((w->runs.size == 0 || w->runs[w->runs.size - 1].from != from) && !w->runs.push({from, at}))
    return false;
  return w->refs.push({to, index, static_cast<uint8_t>(kind)});
}

// Runs on the JVM's thread at a safepoint: it never throws and never
// allocates but through the walk's buffers; when one cannot grow, the
// walk ends.
jint JNICALL fs_onReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *info, jlong class_tag,
                            jlong, jlong size, jlong *tag_ptr, jlong *referrer_tag_ptr, jint length,
                            void *user_data) {
  Walk *w = static_cast<Walk *>(user_data);
  if (w->failed)
    return JVMTI_VISIT_ABORT;
  fs_meet(w, class_tag, size, tag_ptr, length);
  if (w->failed)
    return JVMTI_VISIT_ABORT;
  uint32_t to = jv_tag_id(*tag_ptr);
  bool ok = true;
  if (!referrer_tag_ptr) {
    WalkRoot r = {fs_rootTag(kind), to, 0, 0};
    if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL) {
      r.thread = static_cast<uint64_t>(info->stack_local.thread_id);
      r.frame = static_cast<uint32_t>(info->stack_local.depth) + 1; // frames count from 1
    } else if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
      r.thread = static_cast<uint64_t>(info->jni_local.thread_id);
      r.frame = static_cast<uint32_t>(info->jni_local.depth) + 1;
    }
    ok = w->roots.push(r);
  } else {
    uint32_t from = jv_tag_id(*referrer_tag_ptr);
    switch (kind) {
    case JVMTI_HEAP_REFERENCE_FIELD:
    case JVMTI_HEAP_REFERENCE_STATIC_FIELD: ok = fs_addRef(w, from, to, info->field.index, kind); break;
    case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT: ok = fs_addRef(w, from, to, info->array.index, kind); break;
    case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
    case JVMTI_HEAP_REFERENCE_SIGNERS:
    case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN: ok = fs_addRef(w, from, to, -1, kind); break;
    default: break;
    }
  }
  if (!ok) {
    w->failed = true;
    return JVMTI_VISIT_ABORT;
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
// name. Methods get small ids of their own. Every thread reference the JVM
// hands out is released here: the agent's thread never returns to Java,
// so a reference it keeps would hold the thread for the JVM's life.
void fs_stacks(JvAgent *a, JNIEnv *env, std::vector<Trace> *traces, std::map<jmethodID, uint32_t> *methods) {
  jvmtiEnv *jvmti = a->jvmti;
  jvmtiStackInfo *stacks = nullptr;
  jint n = 0;
  if (jvmti->GetAllStackTraces(64, &stacks, &n) != JVMTI_ERROR_NONE)
    return;
  bool room = env->EnsureLocalCapacity(n + 16) == JNI_OK;
  if (!room)
    env->ExceptionClear();
  jclass tc = room ? env->FindClass("java/lang/Thread") : nullptr;
  if (env->ExceptionCheck())
    env->ExceptionClear();
  jmethodID getId = tc ? env->GetMethodID(tc, "getId", "()J") : nullptr;
  if (env->ExceptionCheck())
    env->ExceptionClear();
  for (jint t = 0; t < n; ++t) {
    Trace tr;
    tr.thread = 0;
    if (getId) {
      jlong id = env->CallLongMethod(stacks[t].thread, getId);
      if (env->ExceptionCheck())
        env->ExceptionClear();
      else
        tr.thread = static_cast<uint64_t>(id);
    }
    env->DeleteLocalRef(stacks[t].thread);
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
        jv_free(jvmti, table);
      }
      auto it = methods->emplace(m, static_cast<uint32_t>(methods->size() + 1));
      tr.frames.push_back({line, it.first->second});
    }
    traces->push_back(std::move(tr));
  }
  if (tc)
    env->DeleteLocalRef(tc);
  jv_free(jvmti, stacks);
}

// Counts the heap's objects (the first walk of a series, which has no
// count of its own yet).
jint JNICALL fs_onCount(jlong, jlong, jlong *, jint, void *user_data) {
  ++*static_cast<uint64_t *>(user_data);
  return 0;
}

uint64_t fs_heldBytes(const JvAgent *a) {
  const Walk *w = static_cast<const Walk *>(a->held);
  return w ? w->objs.cap * sizeof(WalkObj) + w->refs.cap * sizeof(WalkRef) + w->runs.cap * sizeof(WalkRun) +
                 w->roots.cap * sizeof(WalkRoot)
           : 0;
}

// What the coming walk will need against the room the process has. The
// first walk of a series tags every object it reaches, later ones only
// the new.
bool fs_roomFor(JvAgent *a, int dump_number, JvRefusal *refusal) {
  uint64_t objects = a->last_objects, refs = a->last_refs, tagged = objects / 4;
  if (a->walk == 0) {
    jvmtiHeapCallbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.heap_iteration_callback = fs_onCount;
    objects = 0;
    if (a->tags->IterateThroughHeap(0, nullptr, &cb, &objects) != JVMTI_ERROR_NONE)
      return true; // no count: the walk's own guards stay
    refs = objects * 2;
    tagged = objects;
  }
  uint64_t need = tagged * kTagMapBytes + objects * kAgentObjectBytes + refs * kAgentRefBytes + kMargin;
  // What the series' earlier walks left held is in use already.
  uint64_t held = fs_heldBytes(a);
  need = need > held ? need - held : 0;
  uint64_t room = 0;
  if (pl_memory_room(&room) != 0 || need <= room)
    return true;
  char text[160];
  snprintf(text, sizeof text, "the JVM has no room for heap dump %d: it needs about %llu MB and has %llu MB",
           dump_number, static_cast<unsigned long long>(need >> 20), static_cast<unsigned long long>(room >> 20));
  refusal->reason = text;
  jv_say("%s (%llu objects)", text, static_cast<unsigned long long>(objects));
  return false;
}

bool fs_walk(JvAgent *a, Walk *w) {
  // The first walk of a series tags what it meets as it goes (fs_meet),
  // with no tagging pass of its own before it: one pause shorter than the
  // two were (measured at 5.3M objects: 2.6 s against 1.6 s and 2.7 s).
  // What it does not reach (held only weakly then) is not tagged: a
  // later walk that meets it counts it born at that dump.
  a->walk = a->walk % 0xffff + 1;
  jvmtiHeapCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.heap_reference_callback = fs_onReference;
  jvmtiError e = a->tags->FollowReferences(0, nullptr, nullptr, &cb, w);
  if (e != JVMTI_ERROR_NONE || w->failed) {
    jv_say("the heap walk failed (%s)", w->out_of_ids ? "out of ids" : w->failed ? "out of memory" : "JVMTI error");
    return false;
  }
  return true;
}

// Sorts 64-bit keys by their high 32 bits, stably: a radix sort of four
// 8-bit digits (small count tables stay in cache), counted in one read,
// a digit every key shares skipped (ids of a series share their top one).
bool fs_sortByHigh(JvBuf<uint64_t> *keys) {
  JvBuf<uint64_t> tmp;
  if (!tmp.resize(keys->size))
    return false;
  size_t count[4][256] = {};
  for (size_t i = 0; i < keys->size; ++i) {
    uint32_t k = static_cast<uint32_t>((*keys)[i] >> 32);
    ++count[0][k & 0xff];
    ++count[1][(k >> 8) & 0xff];
    ++count[2][(k >> 16) & 0xff];
    ++count[3][k >> 24];
  }
  for (int d = 0; d < 4; ++d) {
    size_t *c = count[d];
    bool shared = false;
    for (size_t v = 0; v < 256 && !shared; ++v)
      shared = c[v] == keys->size;
    if (shared)
      continue;
    size_t sum = 0;
    for (size_t v = 0; v < 256; ++v) {
      size_t n = c[v];
      c[v] = sum;
      sum += n;
    }
    const int shift = 32 + 8 * d;
    for (size_t i = 0; i < keys->size; ++i) {
      uint64_t k = (*keys)[i];
      tmp[c[(k >> shift) & 0xff]++] = k;
    }
    std::swap(tmp.data, keys->data);
    std::swap(tmp.cap, keys->cap);
  }
  return true;
}

// The references of each recorded object: runs[order[first[i]] ..
// order[first[i + 1] - 1]] are object i's runs. A referrer's position is
// found by sorting objects and runs by id and joining them, so no table
// over the whole id range is needed.
struct Owners {
  JvBuf<uint32_t> first, order;
};

bool fs_owners(const Walk &w, Owners *o) {
  const uint32_t none = UINT32_MAX;
  JvBuf<uint32_t> runPos;
  {
    JvBuf<uint64_t> byId, runsById;
    if (!byId.resize(w.objs.size) || !runsById.resize(w.runs.size) || !runPos.resize(w.runs.size))
      return false;
    for (size_t i = 0; i < w.objs.size; ++i)
      byId[i] = static_cast<uint64_t>(w.objs[i].id) << 32 | i;
    for (size_t j = 0; j < w.runs.size; ++j)
      runsById[j] = static_cast<uint64_t>(w.runs[j].from) << 32 | j;
    if (!fs_sortByHigh(&byId) || !fs_sortByHigh(&runsById))
      return false;
    size_t i = 0;
    for (size_t k = 0; k < runsById.size; ++k) {
      uint32_t from = static_cast<uint32_t>(runsById[k] >> 32);
      while (i < byId.size && (byId[i] >> 32) < from)
        ++i;
      runPos[static_cast<uint32_t>(runsById[k])] =
          i < byId.size && (byId[i] >> 32) == from ? static_cast<uint32_t>(byId[i]) : none;
    }
  }
  if (!o->first.resize(w.objs.size + 1) || !o->order.resize(w.runs.size))
    return false;
  memset(o->first.data, 0, o->first.size * sizeof(uint32_t));
  for (size_t j = 0; j < w.runs.size; ++j)
    if (runPos[j] != none)
      ++o->first[runPos[j] + 1];
  for (size_t i = 1; i < o->first.size; ++i)
    o->first[i] += o->first[i - 1];
  JvBuf<uint32_t> fill;
  if (!fill.resize(w.objs.size))
    return false;
  memcpy(fill.data, o->first.data, w.objs.size * sizeof(uint32_t));
  for (size_t j = 0; j < w.runs.size; ++j)
    if (runPos[j] != none)
      o->order[fill[runPos[j]]++] = static_cast<uint32_t>(j);
  return true;
}

// Calls f(ref) for each reference of object i, in the walk's order.
template <typename F> void fs_eachRef(const Walk &w, const Owners &o, uint32_t i, F f) {
  for (uint32_t k = o.first[i]; k < o.first[i + 1]; ++k) {
    uint32_t run = o.order[k];
    uint32_t end = run + 1 < w.runs.size ? w.runs[run + 1].first : static_cast<uint32_t>(w.refs.size);
    for (uint32_t r = w.runs[run].first; r < end; ++r)
      f(w.refs[r]);
  }
}

} // namespace

void jv_release_held(JvAgent *a) {
  delete static_cast<Walk *>(a->held);
  a->held = nullptr;
}

bool jv_write_dump(JvAgent *a, JNIEnv *env, const std::string &path, int level, int dump_number, int mode_count,
                   JvRefusal *refusal) {
  uint64_t t0 = pl_monotonic_ms();
  if (!jv_learn_classes(a, env))
    return false;
  if (!fs_roomFor(a, dump_number, refusal))
    return false;
  Names names;
  std::vector<Trace> traces;
  std::map<jmethodID, uint32_t> methods;
  if (level != HD_LEVEL_SUMMARY)
    fs_stacks(a, env, &traces, &methods);
  // The walk's buffers are kept from dump to dump of a series (released
  // with its tags): the application's pause then neither waits for fresh
  // pages nor moves buffers. Room as the last walk needed, and an eighth.
  if (!a->held)
    a->held = new (std::nothrow) Walk;
  if (!a->held) {
    jv_say("no memory for the heap walk");
    return false;
  }
  Walk &w = *static_cast<Walk *>(a->held);
  w.a = a;
  w.dump_number = dump_number;
  w.failed = w.out_of_ids = false;
  w.objs.size = w.refs.size = w.runs.size = w.roots.size = 0;
  w.objs.reserve(a->last_objects + a->last_objects / 8);
  w.refs.reserve(a->last_refs + a->last_refs / 8);
  w.runs.reserve(a->last_objects / 2);
  uint64_t t1 = pl_monotonic_ms();
  if (!fs_walk(a, &w))
    return false;
  uint64_t t2 = pl_monotonic_ms();
  a->last_objects = w.objs.size;
  a->last_refs = w.refs.size;
  Owners owners;
  if (!fs_owners(w, &owners)) {
    jv_say("no memory to order the walk's references");
    return false;
  }
  uint64_t t3 = pl_monotonic_ms();

  // Classes by id (their ids are dense from the perm range's start).
  std::vector<JvClass *> byId(a->next_class_id - JV_PERM_START, nullptr);
  for (auto &kv : a->classes)
    if (kv.first >= JV_PERM_START && kv.first < a->next_class_id)
      byId[kv.first - JV_PERM_START] = &kv.second;
  auto classOf = [&](uint32_t id) -> JvClass * {
    return id >= JV_PERM_START && id - JV_PERM_START < byId.size() ? byId[id - JV_PERM_START] : nullptr;
  };

  std::string tmp;
  FILE *f = jv_create_temp(path, &tmp);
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
  // Right after the header, so that a reader that predates the record
  // stops at once rather than reading half a dump.
  if (a->series_id)
    hd_series(&out, a->series_id);
  hd_dump_age(&out, dump_number);

  // Per class: the walk's counts, and its class object's loader, signers
  // and domain, and where the class object was recorded.
  struct Seen {
    uint32_t count = 0;
    uint64_t bytes = 0;
    uint32_t loader = 0, signers = 0, domain = 0, at = UINT32_MAX;
    int age = 0;
    bool met = false;
  };
  std::vector<Seen> seen(byId.size());
  auto seenOf = [&](uint32_t id) -> Seen * {
    return id >= JV_PERM_START && id - JV_PERM_START < seen.size() ? &seen[id - JV_PERM_START] : nullptr;
  };
  for (uint32_t i = 0; i < w.objs.size; ++i) {
    const WalkObj &o = w.objs[i];
    if (classOf(o.id)) {
      Seen &s = *seenOf(o.id);
      s.met = true;
      s.age = o.age;
      s.at = i;
      fs_eachRef(w, owners, i, [&](const WalkRef &r) {
        if (r.kind == JVMTI_HEAP_REFERENCE_CLASS_LOADER)
          s.loader = r.to;
        else if (r.kind == JVMTI_HEAP_REFERENCE_SIGNERS)
          s.signers = r.to;
        else if (r.kind == JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN)
          s.domain = r.to;
      });
      continue;
    }
    Seen *s = seenOf(o.klass);
    if (!s)
      continue;
    ++s->count;
    s->bytes += o.size;
    JvClass *c = classOf(o.klass);
    if (c && !c->is_array)
      c->instance_bytes = static_cast<int32_t>(o.size);
  }

  // Names first, so that a reader meets each before it is used.
  std::vector<const JvClass *> written;
  for (size_t k = 0; k < byId.size(); ++k) {
    if (!byId[k] || !seen[k].met)
      continue; // a class the walk did not reach (being unloaded)
    const JvClass &c = *byId[k];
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
  std::vector<std::pair<uint32_t, uint32_t>> methodNames; // method id, name id
  std::vector<std::pair<uint32_t, uint32_t>> methodClasses;
  for (auto &m : methods) {
    char *name = nullptr, *sig = nullptr;
    a->jvmti->GetMethodName(m.first, &name, &sig, nullptr);
    std::string text = jv_take(a->jvmti, name);
    jv_free(a->jvmti, sig);
    jclass k = nullptr;
    a->jvmti->GetMethodDeclaringClass(m.first, &k);
    jlong tag = 0;
    if (k)
      a->tags->GetTag(k, &tag);
    methodClasses.push_back({m.second, jv_tag_id(tag)});
    if (k)
      env->DeleteLocalRef(k);
    methodNames.push_back({m.second, names.of(text)});
  }
  for (const std::string *s : names.order)
    hd_name(&out, names.ids[*s], *s);

  for (const JvClass *c : written) {
    const Seen &s = *seenOf(c->id);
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
    if (s.at != UINT32_MAX)
      fs_eachRef(w, owners, s.at, [&](const WalkRef &r) {
        if (r.kind != JVMTI_HEAP_REFERENCE_STATIC_FIELD || r.index < 0 ||
            static_cast<size_t>(r.index) >= c->to_static.size() || c->to_static[static_cast<size_t>(r.index)] < 0)
          return;
        k.statics[static_cast<size_t>(c->to_static[static_cast<size_t>(r.index)])].value = r.to;
      });
    hd_class(&out, k);
  }
  std::vector<HdClassSize> sizes;
  for (const JvClass *c : written) {
    const Seen &s = *seenOf(c->id);
    if (s.count)
      sizes.push_back({c->id, s.count, static_cast<uint32_t>((s.bytes + 3) / 4)});
  }
  hd_class_sizes(&out, sizes);

  if (level != HD_LEVEL_SUMMARY) {
    std::vector<uint64_t> values;
    for (uint32_t i = 0; i < w.objs.size; ++i) {
      const WalkObj &o = w.objs[i];
      const JvClass *c = classOf(o.klass);
      if (classOf(o.id) || !c)
        continue;
      const JvClass &k = *c;
      if (!k.is_array) {
        values.assign(k.fields.size(), 0);
        fs_eachRef(w, owners, i, [&](const WalkRef &r) {
          if (r.kind == JVMTI_HEAP_REFERENCE_FIELD && r.index >= 0 &&
              static_cast<size_t>(r.index) < k.to_field.size() && k.to_field[static_cast<size_t>(r.index)] >= 0)
            values[static_cast<size_t>(k.to_field[static_cast<size_t>(r.index)])] = r.to;
        });
        hd_instance(&out, o.age, o.id, o.klass, values);
      } else if (k.elem_type) {
        if (level == HD_LEVEL_FULL)
          hd_prim_array(&out, o.age, o.id, o.klass, k.elem_type, static_cast<uint32_t>(o.length < 0 ? 0 : o.length));
      } else {
        values.assign(static_cast<size_t>(o.length < 0 ? 0 : o.length), 0);
        fs_eachRef(w, owners, i, [&](const WalkRef &r) {
          if (r.kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT && r.index >= 0 && static_cast<size_t>(r.index) < values.size())
            values[static_cast<size_t>(r.index)] = r.to;
        });
        hd_obj_array(&out, o.age, o.id, o.klass, values);
      }
    }
    std::vector<bool> classRoot(byId.size(), false);
    for (size_t i = 0; i < w.roots.size; ++i) {
      const WalkRoot &r = w.roots[i];
      hd_root(&out, r.tag, r.id, r.tag == HD_ROOT_THREAD_BLOCK ? r.id : r.thread, r.frame);
      if (r.tag == HD_ROOT_STICKY_CLASS && classOf(r.id))
        classRoot[r.id - JV_PERM_START] = true;
    }
    // Every class the walk met is held for as long as its loader lives,
    // and so are the objects its static fields hold: a class root too,
    // not only the system classes the JVM names as roots, so that the
    // analyzer sees a static field as the lasting holder it is.
    for (const JvClass *c : written)
      if (!classRoot[c->id - JV_PERM_START])
        hd_root(&out, HD_ROOT_STICKY_CLASS, c->id, 0, 0);
    for (size_t i = 0; i < methodNames.size(); ++i)
      hd_method(&out, methodNames[i].first, methodClasses[i].second, methodNames[i].second);
    for (const Trace &tr : traces)
      hd_call_trace(&out, tr.thread, tr.frames);
  }
  bool ok = jv_commit_temp(f, hd_flush(&out), tmp, path);
  jv_note(a,
          "dump %d: classes and stacks %llu ms, walk %llu ms (%zu objects, %zu references, %zu roots), write %llu ms "
          "(references ordered in %llu ms)",
          dump_number, static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
          w.objs.size, w.refs.size, w.roots.size, static_cast<unsigned long long>(pl_monotonic_ms() - t2),
          static_cast<unsigned long long>(t3 - t2));
  return ok;
}
