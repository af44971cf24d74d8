// The heap profile: every object counted by class in one heap iteration,
// written as text sorted by bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "jvmAgent.h"

namespace {

// Counts and bytes by class, sized before the iteration: the callback
// runs at a safepoint and must not allocate. Slot 0 takes objects of a
// class loaded since the classes were learnt.
struct Count {
  uint64_t count, bytes;
};
struct Tally {
  JvBuf<Count> byClass; // by class id less the perm range's start, plus 1
};

jint JNICALL fs_onObject(jlong class_tag, jlong size, jlong *, jint, void *user_data) {
  Tally *t = static_cast<Tally *>(user_data);
  uint32_t id = jv_tag_id(class_tag);
  size_t slot = id >= JV_PERM_START && id - JV_PERM_START + 1 < t->byClass.size ? id - JV_PERM_START + 1 : 0;
  ++t->byClass[slot].count;
  t->byClass[slot].bytes += static_cast<uint64_t>(size);
  return 0;
}

bool fs_opt(const std::vector<std::string> &o, const char *name) { return std::find(o.begin(), o.end(), name) != o.end(); }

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
bool fs_profile(JvAgent *a, JNIEnv *env, const std::vector<std::string> &o, const std::string &path) {
  if (!jv_learn_classes(a, env))
    return false;

  if (fs_opt(o, "-collectfinalizer") && a->jvmti->ForceGarbageCollection() != JVMTI_ERROR_NONE)
    jv_say("the collection before the profile failed");
  std::string only;
  for (const std::string &s : o)
    if (s.compare(0, 6, "-class") == 0)
      only = s.substr(6);
  Tally t;
  if (!t.byClass.resize(a->next_class_id - JV_PERM_START + 1)) {
    jv_say("no memory for the profile");
    return false;
  }
  memset(t.byClass.data, 0, t.byClass.size * sizeof(Count));
  jvmtiHeapCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.heap_iteration_callback = fs_onObject;
  if (a->tags->IterateThroughHeap(0, nullptr, &cb, &t) != JVMTI_ERROR_NONE) {
    jv_say("the heap iteration failed");
    return false;
  }
  struct Row {
    std::string name;
    uint64_t count, bytes;
  };
  std::vector<Row> rows;
  uint64_t objects = 0, bytes = 0;
  for (size_t slot = 0; slot < t.byClass.size; ++slot) {
    const Count &n = t.byClass[slot];
    uint32_t id = slot ? static_cast<uint32_t>(slot - 1 + JV_PERM_START) : 0;
    auto c = a->classes.find(id);
    if (n.count == 0 || (slot && c == a->classes.end()))
      continue;
    std::string name = slot ? c->second.name : "(unknown class)";
    if (id == a->class_class && !fs_opt(o, "-withnotclassobject"))
      continue;
    if (!only.empty() && name != only)
      continue;
    rows.push_back({name, n.count, n.bytes});
    objects += n.count;
    bytes += n.bytes;
  }
  std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
    return x.bytes != y.bytes ? x.bytes > y.bytes : x.name < y.name;
  });
  std::string tmp;
  FILE *f = jv_create_temp(path, &tmp);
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
      if (fs_opt(o, "-staticcountinstanceonly") && t.byClass[c.id - JV_PERM_START + 1].count == 0)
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
  return jv_commit_temp(f, ferror(f) == 0, tmp, path);
}

} // namespace

bool jv_write_profile(JvAgent *a, JNIEnv *env, const std::vector<std::string> &o, const std::string &path) {
  // Outside a series the class tags are the profile's own, gone with it.
  bool own = !a->tags;
  if (own && !jv_tags_begin(a))
    return false;
  bool ok = fs_profile(a, env, o, path);
  if (own)
    jv_tags_end(a);
  return ok;
}
