// tovxjvm: the JVM's side of the request channel, as a JVMTI agent.
//
//   java -agentpath:/path/libtovxjvm.so[=verbose|quiet] ...
//   jcmd <pid> JVMTI.agent_load /path/libtovxjvm.so [verbose|quiet]
//
// An agent thread owns the mailslot named for the JVM's process id and
// serves one request at a time: a forced collection (GC), a heap profile
// (TOI) or a heap dump of a memsnap series (HDP). A request never ends or
// stops the JVM: every failure is a line on the error stream and no
// answer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/procinfo.h"

namespace {

JvAgent fs_agent;
bool fs_loaded = false;
PlMailslot *fs_slot = nullptr;
volatile bool fs_quit = false;
volatile bool fs_threadDone = true;

// How long a lock held by a tool is waited for before the agent goes on
// without it (a tool killed while holding it leaves it behind).
const int kLockWaitMs = 3000;

void fs_vsay(const char *fmt, va_list ap) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
  fprintf(stderr, "tovxjvm: %s\n", line);
  fflush(stderr);
}

bool fs_lockWait(const char *path) {
  for (int waited = 0; waited < kLockWaitMs; waited += 20) {
    if (rq_lock(path))
      return true;
    pl_sleep_ms(20);
  }
  return false;
}

// The request file, read only when it is a regular file of the JVM's
// user or an administrator, never through a link.
bool fs_readRequest(const char *path, std::string *content) {
  int err = 0;
  FILE *fp = pl_file_open(path, "rb", PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, &err);
  if (!fp) {
    jv_note(&fs_agent, "request file %s not served (error %d)", path, err);
    return false;
  }
  char buf[4096];
  size_t n;
  content->clear();
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0 && content->size() < 65536)
    content->append(buf, n);
  fclose(fp);
  return true;
}

// The answer: the first character becomes '0'; the file is rewritten in
// place, never truncated or replaced through a link.
bool fs_answer(const char *path) {
  int err = 0;
  FILE *fp = pl_file_open(path, "r+b", PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, &err);
  if (!fp) {
    jv_say("cannot answer %s (error %d)", path, err);
    return false;
  }
  bool ok = fputc(rq_answer[0], fp) != EOF;
  ok = fclose(fp) == 0 && ok;
  return ok;
}

long long fs_heapUsed(JNIEnv *env) {
  jclass rt = env->FindClass("java/lang/Runtime");
  if (!rt) {
    env->ExceptionClear();
    return -1;
  }
  jmethodID get = env->GetStaticMethodID(rt, "getRuntime", "()Ljava/lang/Runtime;");
  jmethodID total = env->GetMethodID(rt, "totalMemory", "()J");
  jmethodID free = env->GetMethodID(rt, "freeMemory", "()J");
  long long used = -1;
  if (get && total && free) {
    jobject r = env->CallStaticObjectMethod(rt, get);
    if (r) {
      used = env->CallLongMethod(r, total) - env->CallLongMethod(r, free);
      env->DeleteLocalRef(r);
    }
  }
  if (env->ExceptionCheck())
    env->ExceptionClear();
  env->DeleteLocalRef(rt);
  return used;
}

void fs_runFinalization(JNIEnv *env) {
  jclass sys = env->FindClass("java/lang/System");
  if (sys) {
    jmethodID m = env->GetStaticMethodID(sys, "runFinalization", "()V");
    if (m)
      env->CallStaticVoidMethod(sys, m);
    env->DeleteLocalRef(sys);
  }
  if (env->ExceptionCheck())
    env->ExceptionClear();
}

bool fs_has(const std::vector<std::string> &options, const char *o) {
  for (const std::string &s : options)
    if (s == o)
      return true;
  return false;
}

// GC: a full collection. -s also runs pending finalization and collects
// again, so that what finalizers released is gone too; -v reports the
// heap in use before and after.
bool fs_collect(JNIEnv *env, const std::vector<std::string> &options) {
  long long before = fs_heapUsed(env);
  uint64_t start = pl_monotonic_ms();
  jvmtiError e = fs_agent.jvmti->ForceGarbageCollection();
  if (e == JVMTI_ERROR_NONE && fs_has(options, "-s")) {
    fs_runFinalization(env);
    e = fs_agent.jvmti->ForceGarbageCollection();
  }
  if (e != JVMTI_ERROR_NONE) {
    jv_say("the collection failed (JVMTI error %d)", static_cast<int>(e));
    return false;
  }
  if (fs_has(options, "-v"))
    jv_say("GC: heap in use %lld KB before, %lld KB after, %llu ms", before / 1024, fs_heapUsed(env) / 1024,
           static_cast<unsigned long long>(pl_monotonic_ms() - start));
  return true;
}

// HDP: one dump of the series the mode file describes, or the end of
// heap dump mode. No mode file: nothing to do but answer.
bool fs_heapDump(JNIEnv *env, const std::string &dir) {
  char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX];
  if (!rq_mode_names(dir.c_str(), fs_agent.pid, mode, lock))
    return false;
  if (!pl_file_exists(mode))
    return true;
  bool locked = fs_lockWait(lock);
  int err = 0;
  FILE *f = pl_file_open(mode, "r+b", PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, &err);
  RqModeFile m;
  RqModeStatus st = f ? rq_mode_read(f, &m) : RQ_MODE_BAD_CHAR;
  if (f && st == RQ_MODE_OK && m.count == RQ_MODE_STOP) {
    fclose(f);
    pl_file_delete(mode);
    if (locked)
      rq_unlock(lock);
    jv_note(&fs_agent, "heap dump mode ended");
    return true;
  }
  if (locked)
    rq_unlock(lock);
  if (!f || st != RQ_MODE_OK) {
    if (f)
      fclose(f);
    jv_say("heap dump mode file %s not used (%s)", mode, f ? "unreadable" : "not ours or not a file");
    return false;
  }
  if (m.flag != 1 || m.count < 0 || m.count >= 255 || m.base.empty()) {
    fclose(f);
    jv_say("heap dump mode file %s asks for no dump", mode);
    return true;
  }
  int level = m.level == HD_LEVEL_SUMMARY || m.level == HD_LEVEL_REDUCED ? m.level : HD_LEVEL_FULL;
  std::string path = m.base + "." + std::to_string(m.count + 1) + ".bin";
  uint64_t start = pl_monotonic_ms();
  bool ok = jv_write_dump(&fs_agent, env, path, level, m.count + 1, m.max > 0 && m.max < 256 ? m.max : 0);
  if (ok) {
    locked = fs_lockWait(lock);
    ok = rq_mode_set_flag(f, 0) == RQ_MODE_OK && rq_mode_set_int(f, RQ_MODE_COUNT, m.count + 1) == RQ_MODE_OK;
    if (locked)
      rq_unlock(lock);
    if (!fs_agent.quiet)
      jv_say("heap dump %s written in %llu ms", path.c_str(), static_cast<unsigned long long>(pl_monotonic_ms() - start));
  }
  fclose(f);
  return ok;
}

// TOI: objtally_<pid>_<n>.txt in the requester's directory.
bool fs_profile(JNIEnv *env, const std::string &dir, const std::vector<std::string> &options) {
  char path[RQ_PATH_MAX];
  std::string base = "objtally_" + std::to_string(fs_agent.pid) + "_" + std::to_string(++fs_agent.profiles) + ".txt";
  if (snprintf(path, sizeof path, "%s%c%s", dir.c_str(), pl_path_sep, base.c_str()) >= static_cast<int>(sizeof path))
    return false;
  if (!jv_write_profile(&fs_agent, env, options, path))
    return false;
  jv_say("heap profile written to %s", path);
  return true;
}

void fs_serve(JNIEnv *env, const char *msg, size_t len) {
  RqWakeup wake;
  const char *why = nullptr;
  if (!rq_parse_wakeup(msg, len, &wake, &why)) {
    jv_note(&fs_agent, "message ignored: %s", why);
    return;
  }
  // The tools send their folder with its separator, which the names add.
  std::string dir = wake.dir;
  if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
    dir.pop_back();
  const RqTool &tool = rq_tools[wake.tool];
  char req[RQ_PATH_MAX], lock[RQ_PATH_MAX];
  if (!rq_file_name(req, dir.c_str(), tool.req_base, fs_agent.pid) ||
      !rq_file_name(lock, dir.c_str(), tool.lock_base, fs_agent.pid)) {
    jv_note(&fs_agent, "message ignored: the directory is too long");
    return;
  }
  bool locked = fs_lockWait(lock);
  std::string content;
  bool read = fs_readRequest(req, &content);
  if (locked)
    rq_unlock(lock);
  RqRequest r;
  if (!read || !rq_parse_request(content, &r, &why) || r.state != '1') {
    if (read)
      jv_note(&fs_agent, "request %s ignored: %s", req, why ? why : "already answered");
    return;
  }
  jv_note(&fs_agent, "%s request from %s", tool.tag, dir.c_str());
  bool done = false;
  switch (wake.tool) {
  case RQ_COLLECTNOW: done = fs_collect(env, r.options); break;
  case RQ_OBJTALLY: done = fs_profile(env, dir, r.options); break;
  case RQ_MEMSNAP: done = fs_heapDump(env, dir); break;
  default: break;
  }
  if (!done)
    return;
  locked = fs_lockWait(lock);
  fs_answer(req);
  if (locked)
    rq_unlock(lock);
}

void JNICALL fs_threadMain(jvmtiEnv *, JNIEnv *env, void *) {
  while (!fs_quit) {
    char buf[RQ_WAKEUP_MAX + 64];
    size_t got = 0;
    int err = 0;
    int r = pl_mailslot_read(fs_slot, buf, sizeof buf, 250, &got, &err);
    if (r < 0) {
      jv_say("the mailslot cannot be read (error %d); requests are not served", err);
      break;
    }
    if (r == 1 && !fs_quit)
      fs_serve(env, buf, got);
  }
  fs_threadDone = true;
}

bool fs_startThread(JNIEnv *env) {
  jclass tc = env->FindClass("java/lang/Thread");
  jmethodID init = tc ? env->GetMethodID(tc, "<init>", "(Ljava/lang/String;)V") : nullptr;
  jstring name = env->NewStringUTF("tovxjvm request server");
  jobject thread = init && name ? env->NewObject(tc, init, name) : nullptr;
  if (!thread) {
    env->ExceptionClear();
    jv_say("cannot make the agent thread");
    return false;
  }
  fs_threadDone = false;
  jvmtiError e = fs_agent.jvmti->RunAgentThread(thread, fs_threadMain, nullptr, JVMTI_THREAD_NORM_PRIORITY);
  if (e != JVMTI_ERROR_NONE) {
    fs_threadDone = true;
    jv_say("cannot start the agent thread (JVMTI error %d)", static_cast<int>(e));
    return false;
  }
  return true;
}

// The mailslot first, so that a JVM whose slot is taken says so at once.
bool fs_openSlot() {
  char name[64];
  rq_mailslot_name(fs_agent.pid, name, sizeof name);
  int e = pl_mailslot_create(name, &fs_slot);
  if (e) {
    jv_say("cannot create the mailslot %s (error %d); requests are not served", name, e);
    return false;
  }
  return true;
}

void fs_closeSlot() {
  fs_quit = true;
  for (int i = 0; i < 100 && !fs_threadDone; ++i)
    pl_sleep_ms(10);
  if (fs_slot && fs_threadDone) {
    pl_mailslot_close(fs_slot);
    fs_slot = nullptr;
  }
}

void JNICALL fs_vmInit(jvmtiEnv *, JNIEnv *env, jthread) {
  if (fs_openSlot() && !fs_startThread(env))
    fs_closeSlot();
}

void JNICALL fs_vmDeath(jvmtiEnv *, JNIEnv *) { fs_closeSlot(); }

// Options: "verbose" or "quiet", comma-separated. Anything else is
// refused, so that a misspelt option is noticed.
bool fs_options(const char *options) {
  std::string o = options ? options : "";
  size_t start = 0;
  while (start <= o.size()) {
    size_t end = o.find(',', start);
    if (end == std::string::npos)
      end = o.size();
    std::string w = o.substr(start, end - start);
    if (w == "verbose")
      fs_agent.verbose = true;
    else if (w == "quiet")
      fs_agent.quiet = true;
    else if (!w.empty()) {
      jv_say("unknown option \"%s\" (verbose, quiet)", w.c_str());
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Common to both ways of loading: 0, or the JNI error the JVM gets.
jint fs_load(JavaVM *vm, const char *options) {
  if (fs_loaded) {
    jv_say("already loaded in this JVM; this load is refused");
    return JNI_ERR;
  }
  if (!fs_options(options))
    return JNI_ERR;
  jvmtiEnv *jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti) {
    jv_say("this JVM offers no JVMTI 1.2 environment");
    return JNI_ERR;
  }
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_tag_objects = 1;
  caps.can_get_source_file_name = 1;
  caps.can_get_line_numbers = 1;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
    memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
      jv_say("this JVM cannot tag objects");
      return JNI_ERR;
    }
  }
  fs_agent.jvmti = jvmti;
  fs_agent.vm = vm;
  fs_agent.pid = pl_getpid();
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.VMInit = fs_vmInit;
  cb.VMDeath = fs_vmDeath;
  jvmti->SetEventCallbacks(&cb, sizeof cb);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  fs_loaded = true;
  return JNI_OK;
}

} // namespace

void jv_say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fs_vsay(fmt, ap);
  va_end(ap);
}

void jv_note(const JvAgent *a, const char *fmt, ...) {
  if (!a->verbose)
    return;
  va_list ap;
  va_start(ap, fmt);
  fs_vsay(fmt, ap);
  va_end(ap);
}

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *) {
  // A second -agentpath of this library must not stop the JVM's start.
  if (fs_loaded) {
    jv_say("already loaded in this JVM; this load is refused");
    return JNI_OK;
  }
  jint r = fs_load(vm, options);
  if (r == JNI_OK)
    fs_agent.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
  return r;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM *vm, char *options, void *) {
  jint r = fs_load(vm, options);
  if (r != JNI_OK)
    return r;
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || !fs_openSlot())
    return JNI_ERR;
  if (!fs_startThread(env)) {
    fs_closeSlot();
    return JNI_ERR;
  }
  if (!fs_agent.quiet)
    jv_say("serving requests for process %lu", fs_agent.pid);
  return JNI_OK;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM *) { fs_closeSlot(); }

} // extern "C"
