// Class learning: every loaded class tagged with an id of the series and
// described once (name, source, superclass, the heap walk's field
// numbering), and the series' tag environment itself.
#include <cstring>
#include <set>

#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/memstat.h"

namespace {

int fs_typeOf(char c) {
  switch (c) {
  case 'Z': return HD_TYPE_BOOLEAN;
  case 'C': return HD_TYPE_CHAR;
  case 'F': return HD_TYPE_FLOAT;
  case 'D': return HD_TYPE_DOUBLE;
  case 'B': return HD_TYPE_BYTE;
  case 'S': return HD_TYPE_SHORT;
  case 'I': return HD_TYPE_INT;
  case 'J': return HD_TYPE_LONG;
  default: return HD_TYPE_OBJECT;
  }
}

uint32_t fs_classId(jvmtiEnv *tags, jclass k) {
  jlong tag = 0;
  if (!k || tags->GetTag(k, &tag) != JVMTI_ERROR_NONE)
    return 0;
  return jv_tag_id(tag);
}

// Every superinterface of k, each once, as local references the caller's
// frame releases.
void fs_interfaces(JvAgent *a, JNIEnv *env, jclass k, std::vector<jclass> *out, std::set<uint32_t> *seen) {
  jint n = 0;
  jclass *ifs = nullptr;
  if (a->jvmti->GetImplementedInterfaces(k, &n, &ifs) != JVMTI_ERROR_NONE)
    return;
  env->EnsureLocalCapacity(n + 16);
  for (jint i = 0; i < n; ++i) {
    uint32_t id = fs_classId(a->tags, ifs[i]);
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
      fs_interfaces(a, env, ifs[i], out, seen);
    } else {
      env->DeleteLocalRef(ifs[i]);
    }
  }
  jv_free(a->jvmti, ifs);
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
    out.push_back({jv_take(jvmti, name), jv_take(jvmti, sig), (mods & 0x0008) != 0});
  }
  jv_free(jvmti, fields);
  return out;
}

// One class described, in a local frame of its own.
bool fs_describe(JvAgent *a, JNIEnv *env, jclass k, JvClass *c) {
  if (env->PushLocalFrame(32) != JNI_OK) {
    env->ExceptionClear();
    return false;
  }
  c->id = fs_classId(a->tags, k);
  char *sig = nullptr;
  a->jvmti->GetClassSignature(k, &sig, nullptr);
  c->signature = jv_take(a->jvmti, sig);
  c->name = jv_java_name(c->signature);
  char *src = nullptr;
  if (a->jvmti->GetSourceFileName(k, &src) == JVMTI_ERROR_NONE)
    c->source = jv_take(a->jvmti, src);
  c->super = fs_classId(a->tags, env->GetSuperclass(k));
  c->is_array = !c->signature.empty() && c->signature[0] == '[';
  if (c->is_array && c->signature.size() == 2 && c->signature[1] != 'L' && c->signature[1] != '[')
    c->elem_type = fs_typeOf(c->signature[1]);
  bool ok = c->is_array || jv_map_fields(a, env, k, c);
  env->PopLocalFrame(nullptr);
  return ok;
}

} // namespace

void jv_free(jvmtiEnv *jvmti, void *p) {
  if (p)
    jvmti->Deallocate(static_cast<unsigned char *>(p));
}

std::string jv_take(jvmtiEnv *jvmti, char *s) {
  std::string r = s ? s : "";
  jv_free(jvmti, s);
  return r;
}

// Class names as Class.getName() spells them: java.lang.String, [I,
// [Ljava.lang.String; -- the form a Java programmer reads in a report.
std::string jv_java_name(const std::string &sig) {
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

bool jv_tags_begin(JvAgent *a) {
  jv_tags_end(a);
  jvmtiEnv *t = nullptr;
  // Each request for an environment makes a new one, with a tag map of
  // its own.
  if (a->vm->GetEnv(reinterpret_cast<void **>(&t), JVMTI_VERSION_1_2) != JNI_OK || !t) {
    jv_say("cannot get an environment for the series' tags");
    return false;
  }
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_tag_objects = 1;
  if (t->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
    t->DisposeEnvironment();
    jv_say("this JVM cannot tag objects");
    return false;
  }
  a->tags = t;
  return true;
}

void jv_tags_end(JvAgent *a) {
  bool released = a->tags || a->held;
  // Only a map of many objects waits for the JVM to free it: not the one
  // made at load to see that one can be, nor a profile's (classes only),
  // nor a series of the JVM's own dumps, nor a small walk's (the JVM's
  // next collection frees those in its own time).
  const bool large = a->tags && a->next_object_id - JV_TENURED_START >= 100000;
  if (a->tags) {
    a->tags->DisposeEnvironment();
    a->tags = nullptr;
  }
  a->series_mode.clear();
  a->first_dump = 1;
  a->series_id = 0;
  a->next_object_id = JV_TENURED_START;
  a->next_class_id = JV_PERM_START;
  a->walk = 0;
  a->last_objects = a->last_refs = 0;
  a->series_via = JV_VIA_AUTO;
  a->class_class = 0;
  std::unordered_map<uint32_t, JvClass>().swap(a->classes);
  jv_release_held(a);
  if (!released)
    return;
  // The JVM frees a disposed environment (its tag map) only at its next
  // collection, which a JVM that allocates little may not run for long:
  // the agent's thread waits for one begun after now (the collection
  // events count them, enabled from here: the finish first, so that none
  // is counted begun and never finished), runs one itself if none came
  // soon, and then hands the allocator's free memory back.
  pl_memory_trim();
  if (!large || !a->jvmti)
    return;
  a->jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr);
  a->jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
  jv_gc_counts(&a->gc_starts_at_end, &a->gc_ends_at_end);
  a->map_pending = true;
  a->gc_forced = false;
  a->gc_due = pl_monotonic_ms() + 2000;
}

// The heap walk numbers a field by counting, in this order, the fields of
// every superinterface of the class and of its superclasses (each
// interface once), then the fields, static and instance, of each class
// from the top of the hierarchy down, in declaration order.
bool jv_map_fields(JvAgent *a, JNIEnv *env, jclass klass, JvClass *c) {
  jvmtiEnv *jvmti = a->jvmti;
  std::vector<jclass> chain; // the class, then its superclasses
  for (jclass k = klass; k; k = env->GetSuperclass(k)) {
    chain.push_back(k);
    env->EnsureLocalCapacity(static_cast<jint>(chain.size()) + 16);
  }
  std::vector<jclass> ifs;
  std::set<uint32_t> seen;
  for (jclass s : chain)
    fs_interfaces(a, env, s, &ifs, &seen);
  int32_t index = 0;
  for (jclass i : ifs)
    index += static_cast<int32_t>(fs_declared(jvmti, i).size());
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
  return true;
}

bool jv_learn_classes(JvAgent *a, JNIEnv *env) {
  if (!a->tags)
    return false;
  jint n = 0;
  jclass *ks = nullptr;
  if (a->jvmti->GetLoadedClasses(&n, &ks) != JVMTI_ERROR_NONE) {
    jv_say("cannot list the loaded classes");
    return false;
  }
  // The list's references count against the request's frame: room for
  // them, all released at the end.
  if (env->EnsureLocalCapacity(n + 16) != JNI_OK) {
    env->ExceptionClear();
    for (jint i = 0; i < n; ++i)
      env->DeleteLocalRef(ks[i]);
    jv_free(a->jvmti, ks);
    jv_say("no room for the loaded classes' references");
    return false;
  }
  // Tags first, so that every class has its id before any is described.
  std::vector<jclass> fresh;
  for (jint i = 0; i < n; ++i) {
    jlong tag = 0;
    a->tags->GetTag(ks[i], &tag);
    if (tag == 0) {
      if (a->next_class_id >= JV_PERM_END)
        continue;
      tag = jv_make_tag(a->next_class_id++, 0, 0);
      a->tags->SetTag(ks[i], tag);
      fresh.push_back(ks[i]);
    } else if (a->classes.count(jv_tag_id(tag)) == 0) {
      fresh.push_back(ks[i]);
    }
  }
  bool ok = true;
  for (jclass k : fresh) {
    JvClass c;
    if (!fs_describe(a, env, k, &c)) {
      ok = false;
      break;
    }
    if (c.signature == "Ljava/lang/Class;")
      a->class_class = c.id;
    a->classes[c.id] = std::move(c);
  }
  for (jint i = 0; i < n; ++i)
    env->DeleteLocalRef(ks[i]);
  jv_free(a->jvmti, ks);
  if (!ok)
    jv_say("cannot describe the loaded classes");
  return ok;
}
