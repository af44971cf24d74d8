// tovxjvm: the JVM's side of the request channel, as a JVMTI agent.
//
//   java -agentpath:/path/libtovxjvm.so[=verbose|quiet] ...
//   jcmd <pid> JVMTI.agent_load /path/libtovxjvm.so [verbose|quiet]
//
// An agent thread owns the mailslot named for the JVM's process id and
// serves one request at a time: a forced collection (GC), a heap profile
// (TOI) or a heap dump of a memsnap series (HDP). A request never ends or
// stops the JVM: every failure is a line on the error stream, and no
// answer or, where the requester can act on it, a refusal that says why.
// A series' tags are given back when the series ends: at its stop, when
// its mode file is gone, at a single dump's end, and at unload.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <exception>
#include <string>

#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/memstat.h"
#include "platform/procinfo.h"

namespace {

JvAgent fs_agent;
bool fs_loaded = false;
PlMailslot *fs_slot = nullptr;
volatile bool fs_quit = false;
volatile bool fs_threadDone = true;
// Collections begun and finished, counted by the events while a series'
// tag map waits to be freed.
std::atomic<unsigned> fs_gcStarts{0}, fs_gcEnds{0};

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

// The answer: the first character becomes '0'; a refusal's becomes the
// refused state, and its reason a line at the end. The file is rewritten
// in place, never truncated or replaced through a link.
bool fs_answer(const char *path, const std::string &refusal, const std::string &served) {
  int err = 0;
  FILE *fp = pl_file_open(path, "r+b", PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, &err);
  if (!fp) {
    jv_say("cannot answer %s (error %d)", path, err);
    return false;
  }
  bool ok;
  if (refusal.empty()) {
    // How it was served, for the requester: said where the line fits.
    if (!served.empty() && fseek(fp, 0, SEEK_END) == 0)
      fprintf(fp, "%s%s\n", rq_served_prefix, served.c_str());
    ok = fseek(fp, 0, SEEK_SET) == 0 && fputc(rq_answer[0], fp) != EOF;
  } else {
    ok = fseek(fp, 0, SEEK_END) == 0 && fprintf(fp, "%s%s\n", rq_refused_prefix, refusal.c_str()) > 0;
    ok = ok && fseek(fp, 0, SEEK_SET) == 0 && fputc(rq_refused_state, fp) != EOF;
  }
  ok = fclose(fp) == 0 && ok;
  return ok;
}

// Clears a pending exception: true when there was one.
bool fs_thrown(JNIEnv *env) {
  if (!env->ExceptionCheck())
    return false;
  env->ExceptionClear();
  return true;
}

long long fs_heapUsed(JNIEnv *env) {
  jclass rt = env->FindClass("java/lang/Runtime");
  if (fs_thrown(env) || !rt)
    return -1;
  jmethodID get = env->GetStaticMethodID(rt, "getRuntime", "()Ljava/lang/Runtime;");
  jmethodID total = fs_thrown(env) ? nullptr : env->GetMethodID(rt, "totalMemory", "()J");
  jmethodID free = fs_thrown(env) ? nullptr : env->GetMethodID(rt, "freeMemory", "()J");
  long long used = -1;
  if (!fs_thrown(env) && get && total && free) {
    jobject r = env->CallStaticObjectMethod(rt, get);
    if (!fs_thrown(env) && r) {
      jlong t = env->CallLongMethod(r, total);
      if (!fs_thrown(env)) {
        jlong f = env->CallLongMethod(r, free);
        if (!fs_thrown(env))
          used = t - f;
      }
    }
    if (r)
      env->DeleteLocalRef(r);
  }
  env->DeleteLocalRef(rt);
  return used;
}

void fs_runFinalization(JNIEnv *env) {
  jclass sys = env->FindClass("java/lang/System");
  if (fs_thrown(env) || !sys)
    return;
  jmethodID m = env->GetStaticMethodID(sys, "runFinalization", "()V");
  if (!fs_thrown(env) && m) {
    env->CallStaticVoidMethod(sys, m);
    fs_thrown(env);
  }
  env->DeleteLocalRef(sys);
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

// A series ends when its mode file is gone (memsnap removes it after the
// last dump) or asks for the end: its tags and tables are given back.
void fs_seriesCheck() {
  if (fs_agent.tags && !fs_agent.series_mode.empty() && !pl_file_exists(fs_agent.series_mode.c_str())) {
    jv_tags_end(&fs_agent);
    jv_note(&fs_agent, "the series ended; its tags are released");
  }
}

// A series' identity, which each of its dumps carries so that the
// analyzer can tell dumps of two series apart: the begin time, the
// process and a count, mixed. Unique enough for that; it keeps nothing
// secret.
uint64_t fs_seriesIdentity() {
  static uint64_t drawn = 0;
  uint64_t x = pl_filetime_now() ^ (static_cast<uint64_t>(fs_agent.pid) << 40) ^ (pl_monotonic_ms() << 20) ^
               (++drawn * 0x9e3779b97f4a7c15ull);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x ? x : 1;
}

// One JVM has one set of tags: a second series (another requester's mode
// file, e.g. another TMPDIR) would begin them afresh under the running
// one, whose report would then compare unrelated objects. While the
// running series' mode file is there, a dump for another mode file is
// refused and the running series left as it is. The requester learns
// that a series runs; its mode file is named only where it lies in the
// requester's own folder (spelt otherwise), since another folder's name
// is not the requester's to learn. True when refused.
bool fs_otherSeriesRuns(const char *mode, const std::string &dir, std::string *refusal) {
  fs_seriesCheck();
  const std::string &running = fs_agent.series_mode;
  if (!fs_agent.tags || running.empty() || running == mode)
    return false;
  jv_say("a heap dump request from %s is refused: the series of %s runs", dir.c_str(), running.c_str());
  size_t cut = running.find_last_of("/\\");
  bool ours = cut != std::string::npos && running.compare(0, cut, dir) == 0;
  *refusal = ours ? "a heap dump series of this JVM runs already (mode file " + running +
                       "); end it with memsnap -stop, or wait for its end"
                 : std::string("a heap dump series of this JVM runs already, begun from another temporary "
                               "folder; end it there with memsnap -stop, or wait for its end");
  return true;
}

// The walk's pause for the heap in hand, estimated: the objects (the
// last walk's count, else the heap in use at 40 bytes an object, which
// counts high) at the rate measured in this JVM, else at a rate measured
// on such JDKs (the walk is about twice as slow from JDK 21 on).
double fs_walkEstimateMs(long long used, unsigned long long *objects) {
  const long long heap = used > 0 ? used : 64LL << 20;
  *objects = fs_agent.last_objects > 0 ? fs_agent.last_objects : static_cast<unsigned long long>(heap / 40);
  const double rate = fs_agent.walk_ns_per_object > 0 ? fs_agent.walk_ns_per_object
                      : fs_agent.java_version >= 21 ? 1200
                                                     : 600;
  return static_cast<double>(*objects) * rate / 1e6;
}

// How a series' dumps are made. Asked for (-via jvm or walk), or else
// the walk only where its pause stays within about the JVM's own dump's
// (1.2 times it, or 100 ms, whichever is larger): small heaps keep exact
// ages, large ones never pause for the walk; and the walk where the JVM
// offers no dump of its own. A series begun before (the agent reloaded)
// keeps the kind of its last dump, whatever is asked. *served says which
// and why, for the requester.
JvVia fs_pickVia(JNIEnv *env, const std::vector<std::string> &options, const std::string &base, int number,
                 long long used, std::string *served) {
  if (number > 1) {
    const std::string last = base + "." + std::to_string(number - 1);
    if (pl_file_exists((last + ".hprof").c_str())) {
      *served = "the JVM's own heap dump (HPROF), as the series' earlier dumps";
      return JV_VIA_JVM;
    }
    if (pl_file_exists((last + ".bin").c_str())) {
      *served = "the agent's walk of the heap, as the series' earlier dumps";
      return JV_VIA_WALK;
    }
  }
  std::string asked;
  for (size_t i = 0; i + 1 < options.size(); ++i)
    if (options[i] == rq_via_option)
      asked = options[i + 1];
  unsigned long long objects = 0;
  const double walk_ms = fs_walkEstimateMs(used, &objects);
  char about[160];
  snprintf(about, sizeof about, "about %llu objects: the walk would pause about %.1f s", objects, walk_ms / 1000);
  if (asked == rq_via_walk) {
    *served = "the agent's walk of the heap, as asked (" + std::string(about) + ")";
    return JV_VIA_WALK;
  }
  std::string unable;
  if (asked != rq_via_jvm && !jv_jvm_dump_possible(&fs_agent, env, base, &unable)) {
    *served = "the agent's walk of the heap (" + std::string(about) + "; the JVM's own dump is not to be had: " +
              unable + ")";
    return JV_VIA_WALK;
  }
  const double jvm_ms = (used > 0 ? static_cast<double>(used) : 0) *
                        (fs_agent.jvm_ns_per_byte > 0 ? fs_agent.jvm_ns_per_byte : 1.0) / 1e6;
  const double budget = jvm_ms * 1.2 > 100 ? jvm_ms * 1.2 : 100;
  if (asked != rq_via_jvm && walk_ms <= budget) {
    *served = "the agent's walk of the heap (" + std::string(about) + ", within the JVM's own dump's)";
    return JV_VIA_WALK;
  }
  *served = "the JVM's own heap dump (HPROF; " + std::string(asked == rq_via_jvm ? "as asked; " : "") + about + ")";
  return JV_VIA_JVM;
}

// A dump that would not leave the margin free beside it is refused
// before anything is written: a full file system breaks the dump and
// whatever else writes there. The need: the series' last dump and a fifth
// more, else the heap in use and a quarter more (an HPROF dump of small
// objects is larger than the heap they take). No compressed dump is to
// be had from inside the JVM (its bean writes plain; the command that
// compresses is closed to the management server).
bool fs_diskRoomFor(const std::string &base, bool own, long long used, int number, JvRefusal *refusal) {
  unsigned long long need = used > 0 ? static_cast<unsigned long long>(used) + static_cast<unsigned long long>(used) / 4 : 0;
  unsigned long long last = 0;
  if (number > 1 && pl_file_size((base + "." + std::to_string(number - 1) + (own ? ".hprof" : ".bin")).c_str(),
                                 &last) == 0 && last > 0)
    need = last + last / 5;
  // The folder with its separator (a Windows drive or share needs it),
  // shown without.
  const size_t cut = base.rfind(pl_path_sep);
  const std::string dir = cut == std::string::npos ? "." : base.substr(0, cut + 1);
  std::string shown = dir;
  while (shown.size() > 1 && shown.back() == pl_path_sep && shown[shown.size() - 2] != ':')
    shown.pop_back();
  unsigned long long avail = 0, total = 0;
  if (need == 0 || pl_file_room(dir.c_str(), &avail, &total) != 0)
    return true;
  if (rq_dump_fits(need, avail, total))
    return true;
  const unsigned long long margin = rq_dump_margin(total);
  char text[RQ_PATH_MAX + 200];
  snprintf(text, sizeof text, "heap dump %d needs about %llu MB in %s, which has %llu MB free (%llu MB of it kept "
           "free); nothing was written", number, (need + (1 << 20) - 1) >> 20, shown.c_str(), avail >> 20, margin >> 20);
  refusal->reason = text;
  jv_say("%s", text);
  return false;
}

// HDP: one dump of the series the mode file describes, or the end of
// heap dump mode. No mode file: nothing to do but answer.
bool fs_heapDump(JNIEnv *env, const std::string &dir, const std::vector<std::string> &options, std::string *refusal,
                 std::string *served_out) {
  char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX];
  if (!rq_mode_names(dir.c_str(), fs_agent.pid, mode, lock))
    return false;
  if (!pl_file_exists(mode)) {
    fs_seriesCheck();
    return true;
  }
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
    if (fs_agent.series_mode == mode)
      jv_tags_end(&fs_agent);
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
  if (fs_otherSeriesRuns(mode, dir, refusal)) {
    fclose(f);
    return true;
  }
  // A series' first dump, or a dump of a series this agent has no tags
  // for (its tags released, or begun before the agent was loaded),
  // begins the tags afresh, under a new identity.
  int number = m.count + 1;
  const bool fresh = !fs_agent.tags || number == 1 || fs_agent.series_mode != mode;
  if (fresh) {
    if (!jv_tags_begin(&fs_agent)) {
      fclose(f);
      return false;
    }
    fs_agent.series_mode = mode;
    fs_agent.first_dump = number;
    fs_agent.series_id = fs_seriesIdentity();
  }
  int level = m.level == HD_LEVEL_SUMMARY || m.level == HD_LEVEL_REDUCED ? m.level : HD_LEVEL_FULL;
  std::string served;
  const long long used = fs_heapUsed(env);
  if (fresh)
    fs_agent.series_via = fs_pickVia(env, options, m.base, number, used, &served);
  else
    served = fs_agent.series_via == JV_VIA_JVM ? "the JVM's own heap dump (HPROF), as the series' first"
                                               : "the agent's walk of the heap, as the series' first";
  const bool own = fs_agent.series_via == JV_VIA_JVM;
  std::string path = m.base + "." + std::to_string(number) + (own ? ".hprof" : ".bin");
  uint64_t start = pl_monotonic_ms();
  JvRefusal why;
  // A summary walk writes counts by class: small whatever the heap.
  bool ok = (!own && level == HD_LEVEL_SUMMARY) || fs_diskRoomFor(m.base, own, used, number, &why);
  std::string failure;
  if (ok && own) {
    // The live objects, as the walk's. Rates are taken from heaps large
    // enough that the fixed costs do not decide them.
    ok = jv_jvm_dump(&fs_agent, env, path, true, &failure);
    if (!ok)
      jv_say("heap dump %s failed: %s", path.c_str(), failure.c_str());
    else if (used >= (64LL << 20))
      fs_agent.jvm_ns_per_byte = (pl_monotonic_ms() - start) * 1e6 / static_cast<double>(used);
  } else if (ok) {
    ok = jv_write_dump(&fs_agent, env, path, level, number, m.max > 0 && m.max < 256 ? m.max : 0, &why);
    if (ok && fs_agent.last_objects >= 100000)
      fs_agent.walk_ns_per_object =
          (pl_monotonic_ms() - start) * 1e6 / static_cast<double>(fs_agent.last_objects);
  }
  if (ok) {
    locked = fs_lockWait(lock);
    ok = rq_mode_set_flag(f, 0) == RQ_MODE_OK && rq_mode_set_int(f, RQ_MODE_COUNT, number) == RQ_MODE_OK;
    if (locked)
      rq_unlock(lock);
    if (!fs_agent.quiet)
      jv_say("heap dump %s written in %llu ms", path.c_str(), static_cast<unsigned long long>(pl_monotonic_ms() - start));
  }
  fclose(f);
  // The series' last dump, or a first that failed: nothing more will be
  // asked of these tags.
  if ((m.max > 0 && number >= m.max) || (!ok && number == fs_agent.first_dump))
    jv_tags_end(&fs_agent);
  // The requester hears of a failed dump at once rather than waiting out
  // its time limit; the error stream has the details.
  if (!ok)
    *refusal = !why.reason.empty() ? why.reason
               : !failure.empty() ? "heap dump " + std::to_string(number) + " could not be made: " + failure
                                   : "heap dump " + std::to_string(number) +
                                         " could not be made (the JVM's error stream says why)";
  else
    *served_out = served;
  return true;
}

// TOI: objtally_<pid>_<n>.txt in the requester's directory.
// A name already taken (by an earlier profile or by anyone else) is
// skipped, never replaced.
bool fs_profile(JNIEnv *env, const std::string &dir, const std::vector<std::string> &options) {
  char path[RQ_PATH_MAX];
  for (int tries = 0;; ++tries) {
    std::string base = "objtally_" + std::to_string(fs_agent.pid) + "_" + std::to_string(++fs_agent.profiles) + ".txt";
    if (snprintf(path, sizeof path, "%s%c%s", dir.c_str(), pl_path_sep, base.c_str()) >= static_cast<int>(sizeof path))
      return false;
    if (!pl_file_exists(path))
      break;
    if (tries == 1000) {
      jv_say("no free name for a heap profile in %s", dir.c_str());
      return false;
    }
  }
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
  std::string refusal, served;
  switch (wake.tool) {
  case RQ_COLLECTNOW: done = fs_collect(env, r.options); break;
  case RQ_OBJTALLY: done = fs_profile(env, dir, r.options); break;
  case RQ_MEMSNAP: done = fs_heapDump(env, dir, r.options, &refusal, &served); break;
  default: break;
  }
  if (!done)
    return;
  locked = fs_lockWait(lock);
  fs_answer(req, refusal, served);
  if (locked)
    rq_unlock(lock);
}

// One request in a local frame of its own (the agent's thread never
// returns to Java, so nothing else would release its references), under a
// guard: whatever fails, the JVM goes on and the tags of a broken series
// are given back.
void fs_serveGuarded(JNIEnv *env, const char *msg, size_t len) {
  if (env->PushLocalFrame(64) != JNI_OK) {
    env->ExceptionClear();
    jv_say("no room for a request's references; the request is not served");
    return;
  }
  try {
    fs_serve(env, msg, len);
  } catch (const std::exception &e) {
    jv_say("the request failed (%s); the series' tags are released", e.what());
    jv_tags_end(&fs_agent);
  } catch (...) {
    jv_say("the request failed; the series' tags are released");
    jv_tags_end(&fs_agent);
  }
  if (env->ExceptionCheck())
    env->ExceptionClear();
  env->PopLocalFrame(nullptr);
}

// The collection events off again: no map waits any more.
void fs_stopGcEvents() {
  fs_agent.map_pending = false;
  fs_agent.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
  fs_agent.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr);
}

// A series' disposed tag map is freed by the JVM's next collection, one
// begun after the disposal (a collection under way then frees nothing):
// once such a one has finished, the allocator's free memory goes back over
// the next seconds. Where none came by gc_due, one is run (the JVM
// allocates little then; a series' map of 100,000 objects or more is
// worth it); should even that not show, the memory goes back all the
// same.
void fs_awaitMapFreed() {
  const unsigned begun = fs_gcStarts.load() - fs_agent.gc_starts_at_end;
  const unsigned ended = fs_gcEnds.load() - fs_agent.gc_ends_at_end;
  const bool freed = begun > 0 && ended >= begun;
  const uint64_t now = pl_monotonic_ms();
  if (!freed && now < fs_agent.gc_due)
    return;
  if (!freed && !fs_agent.gc_forced) {
    fs_agent.gc_forced = true;
    fs_agent.gc_due = now + 2000;
    fs_agent.jvmti->ForceGarbageCollection();
    return;
  }
  fs_stopGcEvents();
  fs_agent.trims_left = 6;
  fs_agent.trim_due = now;
}

void JNICALL fs_gcStart(jvmtiEnv *) { fs_gcStarts.fetch_add(1); }
void JNICALL fs_gcFinish(jvmtiEnv *) { fs_gcEnds.fetch_add(1); }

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
    if (r == 2) {
      jv_say("a message longer than any request was dropped");
      continue;
    }
    if (r == 1 && !fs_quit)
      fs_serveGuarded(env, buf, got);
    else if (r == 0 && fs_agent.tags)
      fs_seriesCheck();
    if (r == 0 && fs_agent.map_pending)
      fs_awaitMapFreed();
    if (r == 0 && fs_agent.trims_left > 0 && pl_monotonic_ms() >= fs_agent.trim_due) {
      pl_memory_trim();
      fs_agent.trim_due = pl_monotonic_ms() + 1000;
      --fs_agent.trims_left;
    }
  }
  // A thread that stops leaves no event on.
  if (fs_agent.map_pending)
    fs_stopGcEvents();
  fs_threadDone = true;
}

bool fs_startThread(JNIEnv *env) {
  jobject thread = nullptr;
  jclass tc = env->FindClass("java/lang/Thread");
  jmethodID init = fs_thrown(env) || !tc ? nullptr : env->GetMethodID(tc, "<init>", "(Ljava/lang/String;)V");
  jstring name = fs_thrown(env) || !init ? nullptr : env->NewStringUTF("tovxjvm request server");
  if (!fs_thrown(env) && name)
    thread = env->NewObject(tc, init, name);
  bool failed = fs_thrown(env) || !thread;
  jvmtiError e = JVMTI_ERROR_NONE;
  if (!failed) {
    fs_threadDone = false;
    e = fs_agent.jvmti->RunAgentThread(thread, fs_threadMain, nullptr, JVMTI_THREAD_NORM_PRIORITY);
    if (e != JVMTI_ERROR_NONE)
      fs_threadDone = true;
  }
  for (jobject o : {static_cast<jobject>(tc), static_cast<jobject>(name), thread})
    if (o)
      env->DeleteLocalRef(o);
  if (failed)
    jv_say("cannot make the agent thread");
  else if (e != JVMTI_ERROR_NONE)
    jv_say("cannot start the agent thread (JVMTI error %d)", static_cast<int>(e));
  return !failed && e == JVMTI_ERROR_NONE;
}

// The mailslot before anything is installed: a JVM whose slot is taken
// (by another copy of the agent, loaded from another path, whose state is
// apart from this one's) says so at once and keeps nothing of this copy.
bool fs_openSlot() {
  char name[64];
  rq_mailslot_name(fs_agent.pid, name, sizeof name);
  int e = pl_mailslot_create(name, RQ_WAKEUP_MAX, &fs_slot);
  if (e) {
    jv_say("cannot create the mailslot %s (error %d); requests are not served%s", name, e,
           e == EADDRINUSE ? " (another copy of the agent serves this JVM)" : "");
    return false;
  }
  return true;
}

// Stops the agent's thread and closes the mailslot; once the thread has
// stopped, a series' tags go too.
void fs_closeSlot() {
  fs_quit = true;
  for (int i = 0; i < 100 && !fs_threadDone; ++i)
    pl_sleep_ms(10);
  if (!fs_threadDone)
    return;
  if (fs_slot) {
    pl_mailslot_close(fs_slot);
    fs_slot = nullptr;
  }
  if (fs_agent.tags)
    jv_tags_end(&fs_agent);
}

void JNICALL fs_vmInit(jvmtiEnv *, JNIEnv *env, jthread) {
  if (!fs_startThread(env))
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

// What a load that fails leaves: nothing. The environment (with any
// callbacks) is disposed and the mailslot closed, so that nothing points
// into a library the JVM may unload.
void fs_unload() {
  if (fs_slot) {
    pl_mailslot_close(fs_slot);
    fs_slot = nullptr;
  }
  if (fs_agent.jvmti) {
    fs_agent.jvmti->DisposeEnvironment();
    fs_agent.jvmti = nullptr;
  }
}

// Common to both ways of loading, up to the mailslot: true, or false
// after saying why with nothing left behind.
bool fs_load(JavaVM *vm, const char *options) {
  if (!fs_options(options))
    return false;
  jvmtiEnv *jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti) {
    jv_say("this JVM offers no JVMTI 1.2 environment");
    return false;
  }
  fs_agent.jvmti = jvmti;
  fs_agent.vm = vm;
  fs_agent.pid = pl_getpid();
  // Source files and line numbers name the frames of call traces; a JVM
  // that cannot give them still gets dumps.
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_get_source_file_name = 1;
  caps.can_get_line_numbers = 1;
  jvmti->AddCapabilities(&caps);
  // The collection events tell when a series' tag map is freed.
  memset(&caps, 0, sizeof caps);
  caps.can_generate_garbage_collection_events = 1;
  jvmti->AddCapabilities(&caps);
  // The walk's expected rate depends on the JDK (slower from 21 on). The
  // VM's own version ("17.0.15+6", "25.0.3+9") begins with the release.
  char *version = nullptr;
  if (jvmti->GetSystemProperty("java.vm.version", &version) == JVMTI_ERROR_NONE && version) {
    fs_agent.java_version = atoi(version);
    jv_free(jvmti, version);
  }
  // Tags are kept in an environment of each series': make sure now that
  // one can be had.
  if (!jv_tags_begin(&fs_agent)) {
    fs_unload();
    return false;
  }
  jv_tags_end(&fs_agent);
  if (!fs_openSlot()) {
    fs_unload();
    return false;
  }
  return true;
}

// The events, last of all: VM init starts the thread of an agent loaded
// at start, VM death stops it.
bool fs_installEvents(bool init) {
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.VMInit = fs_vmInit;
  cb.VMDeath = fs_vmDeath;
  cb.GarbageCollectionStart = fs_gcStart;
  cb.GarbageCollectionFinish = fs_gcFinish;
  jvmtiEnv *j = fs_agent.jvmti;
  return j->SetEventCallbacks(&cb, sizeof cb) == JVMTI_ERROR_NONE &&
         j->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) == JVMTI_ERROR_NONE &&
         (!init || j->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) == JVMTI_ERROR_NONE);
}

} // namespace

void jv_gc_counts(unsigned *begun, unsigned *ended) {
  *begun = fs_gcStarts.load();
  *ended = fs_gcEnds.load();
}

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

std::string jv_temp_suffix(const char *end) {
  static unsigned serial = 0;
  char suffix[64];
  const uint64_t mix = (pl_filetime_now() ^ (static_cast<uint64_t>(fs_agent.pid) << 40) ^ (pl_monotonic_ms() << 16)) *
                       0x9e3779b97f4a7c15ull;
  snprintf(suffix, sizeof suffix, ".%016llx%04x%s", static_cast<unsigned long long>(mix), ++serial & 0xffff, end);
  return suffix;
}

FILE *jv_create_temp(const std::string &path, std::string *tmp) {
  // The name is hard to guess, and the file is made exclusively: a name
  // somebody planted is passed over, never opened.
  int err = 0;
  for (int tries = 0; tries < 16; ++tries) {
    *tmp = path + jv_temp_suffix(".tmp");
    err = pl_file_create_new(tmp->c_str());
    if (err == EEXIST)
      continue;
    if (err)
      break;
    FILE *f = pl_file_open(tmp->c_str(), "r+b", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, &err);
    if (f)
      return f;
    break;
  }
  jv_say("cannot create a file beside %s (error %d)", path.c_str(), err);
  return nullptr;
}

bool jv_commit_temp(FILE *f, bool written, const std::string &tmp, const std::string &path) {
  written = fclose(f) == 0 && written;
  if (written && pl_file_replace(tmp.c_str(), path.c_str()) == 0)
    return true;
  pl_file_delete(tmp.c_str());
  jv_say("cannot write %s", path.c_str());
  return false;
}

extern "C" {

// A load that fails returns an error only where the JVM can take one
// without harm: at start an error would end the JVM, so a refused load is
// reported and the JVM starts without this copy.
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *) {
  if (fs_loaded) {
    jv_say("already loaded in this JVM; this load is refused");
    return JNI_OK;
  }
  if (!fs_load(vm, options))
    return JNI_OK;
  if (!fs_installEvents(true)) {
    jv_say("cannot install the agent's events; requests are not served");
    fs_unload();
    return JNI_OK;
  }
  fs_loaded = true;
  return JNI_OK;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM *vm, char *options, void *) {
  if (fs_loaded) {
    jv_say("already loaded in this JVM; this load is refused");
    return JNI_ERR;
  }
  if (!fs_load(vm, options))
    return JNI_ERR;
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK || !env || !fs_startThread(env)) {
    fs_unload();
    return JNI_ERR;
  }
  // The thread runs: from here nothing is refused. Without the death
  // event the unload still stops it.
  fs_installEvents(false);
  fs_loaded = true;
  if (!fs_agent.quiet)
    jv_say("serving requests for process %lu", fs_agent.pid);
  return JNI_OK;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM *) { fs_closeSlot(); }

} // extern "C"
