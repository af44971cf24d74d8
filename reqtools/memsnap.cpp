#include "memsnap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "mwa_textsafe.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/proc.h"
#include "platform/procinfo.h"
#include "attachclient.h"
#include "reqchannel.h"

namespace {

const char kName[] = "memsnap";
const int kMaxDumps = 31;
// A year in seconds: the longest interval a mode file may hold.
const int kMaxInterval = 365 * 24 * 3600;
// Leak detection kinds, as -heapaudit takes them and heapaudit's -detectk.
const char *const kKinds[] = {"total", "diff", "class", "auto"};

const char *const kLongUsage[] = {
    "usage: %s [options] -p process-id\n",
    "\toptions:\n",
    "\t -dir    (absolute directory name)\n",
    "\t -name   (output file prefix)\n",
    "\t -start  (get the first dump for memory leak detection)\n",
    "\t -stop   (get the last dump and detect memory leak.)\n",
    "\t    note: all of dump and temporary file is removed automatically.\n",
    "\tspecial options:\n",
    "\t -dstop      (only change dump mode to normal mode.)\n",
    "\t -status     (show current dump status)\n",
    "\t -heapaudit (get dump and detect memory leaks)\n",
    "\t -remaindump (don't remove dump file)\n",
    "\t -removedump (remove dump files)\n",
    "\tunsupported options:\n",
    "\t -it (interval (seconds))\n",
    "\t -n  (maximum number of taking heapdump\n",
    "\t -lv (dump level)\n",
    "\t     -lv 1 ... reference dump (full)\n",
    "\t     -lv 3 ... summary dump\n",
    "\t     -lv 4 ... reference dump (reduced)\n",
};

RcChannel fs_ch;
MsSettings *fs_s;
long fs_limit;
char fs_modePath[RC_PATH_MAX];
char fs_lockPath[RC_PATH_MAX];
long fs_ownPid;
// A JVM of another user or in a container, and its user: its dumps are
// opened as that user, kept and read from what was opened.
bool fs_other;
PlProcView fs_view;
bool fs_actingAsJvm; // root acts as the JVM's user now
// The series' dumps, opened as the JVM's user before root is taken back.
std::vector<FILE *> fs_dumps;

// A dump's file name suffix: the agent's format, or HPROF from the JVM
// (the agent's too, where it asked the JVM for its own).
const char *fs_suffix(const MsSettings &s) { return s.attach || s.hprof ? "hprof" : "bin"; }

// A path as a user types it: a run of separators shown as one (the
// series' names join the folder and the name with one, after a folder
// that may end with its own). A leading pair (a Windows share) stays.
std::string fs_shown(const std::string &path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i)
    if (!(i > 1 && path[i] == pl_path_sep && out.back() == pl_path_sep))
      out += path[i];
  return mwa_shown_text(out);
}

// A file the JVM names, as this tool reaches it (in a container: through
// the JVM's root).
std::string fs_host(const std::string &jvm_path) { return rc_host_path(&fs_ch, jvm_path); }

void fs_longUsage() {
  fprintf(stderr, kLongUsage[0], kName);
  for (size_t i = 1; i < sizeof kLongUsage / sizeof *kLongUsage; ++i)
    fputs(kLongUsage[i], stderr);
}

[[noreturn]] void fs_exit(int code) {
  fflush(stderr);
  fflush(stdout);
  exit(code);
}

// Every name and argument is built in a buffer of RC_PATH_MAX.
void fs_format(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fs_format(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, RC_PATH_MAX, fmt, ap);
  va_end(ap);
  if (n < 0 || n >= RC_PATH_MAX) {
    fputs("os_snprintf: error\n", stderr);
    fs_exit(1);
  }
}

void fs_addOption(char *cmd, size_t cap, const char *arg) {
  if (strlen(cmd) + 1 + strlen(arg) + 1 > cap) {
    fputs("add_option_string: out of dest length\n", stderr);
    fs_exit(1);
  }
  strcat(cmd, " ");
  strcat(cmd, arg);
}

bool fs_allDigits(const char *s) {
  for (; *s; ++s)
    if (*s < '0' || *s > '9')
      return false;
  return true;
}

// --- the mode file ---

void fs_removeModeFiles() {
  // As the JVM's user, also when root has come back (an interruption
  // while the analyzer runs): the JVM's folder is its.
  const bool switch_now = fs_other && !fs_actingAsJvm;
  if (switch_now && pl_act_as(fs_view.uid, fs_view.gid) != 0)
    return;
  if (fs_modePath[0])
    rc_remove_work_file(stderr, kName, fs_modePath, fs_ch.tmpdir);
  if (fs_lockPath[0])
    rc_remove_work_file(stderr, kName, fs_lockPath, fs_ch.tmpdir);
  if (switch_now)
    pl_act_as_self();
}

// Deletes the series' mode files, lets the JVM see that, and ends.
[[noreturn]] void fs_errorPath() {
  fs_removeModeFiles();
  rc_exchange(&fs_ch, fs_limit, {});
  fs_exit(1);
}

void fs_lock() { rq_lock(fs_lockPath); }

void fs_unlock() {
  if (!rq_unlock(fs_lockPath) && pl_file_exists(fs_lockPath))
    fs_exit(1);
}

// The temporary directory may be shared by every user: anything at the
// mode file's name counts as a mode file (a link too), and it is used only
// when it is a regular file of ours (or an administrator's), never through
// a link; anything else is refused as a bad mode file.
bool fs_modeExists() { return pl_file_exists(fs_modePath) != 0; }

FILE *fs_openMode(const char *mode) {
  FILE *f = pl_file_open(fs_modePath, mode, PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, nullptr);
  if (!f) {
    fprintf(stderr, "%s: can't open file %s for reading\n", kName, fs_modePath);
    fs_errorPath();
  }
  return f;
}

// Counts and levels are used in arithmetic and file names: a mode file
// holding one out of range ends the run before any use.
void fs_checkRange(bool ok) {
  if (ok)
    return;
  fprintf(stderr, "%s: heapdump mode file %s holds values out of range\n", kName, fs_modePath);
  fs_exit(1);
}

bool fs_countInRange(int32_t c) { return c >= RQ_MODE_STOP && c <= kMaxDumps; }

// A mode file that cannot be read or written as laid out ends the run.
void fs_modeRead(RqModeStatus st) {
  if (st == RQ_MODE_OK)
    return;
  if (st == RQ_MODE_LONG_NAME)
    fputs("read string length is too long\n", stderr);
  else
    fprintf(stderr, "%s: can't read %s data\n", kName, st == RQ_MODE_BAD_CHAR ? "character" : "integer");
  fs_exit(1);
}

void fs_modeWritten(RqModeStatus st) {
  if (st == RQ_MODE_OK)
    return;
  fprintf(stderr, "%s: can't write %s data\n", kName, st == RQ_MODE_BAD_CHAR ? "character" : "integer");
  fs_exit(1);
}

void fs_createMode(const MsSettings &s) {
  fs_lock();
  // A new file, made exclusively: whatever has the name already is not ours.
  FILE *f = pl_file_create_new(fs_modePath) == 0
                ? pl_file_open(fs_modePath, "r+b", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr)
                : nullptr;
  if (!f) {
    fprintf(stderr, "%s: can't open file %s for writing.\n", kName, fs_modePath);
    fs_unlock();
    fs_errorPath();
  }
  RqModeFile m;
  m.owner = static_cast<int32_t>(fs_ownPid);
  m.level = s.level;
  m.interval = s.interval;
  m.max = s.max;
  m.base = s.base;
  fs_modeWritten(rq_mode_write(f, m));
  fclose(f);
  fs_unlock();
}

RqModeFile fs_readAll() {
  FILE *f = fs_openMode("rb");
  RqModeFile m;
  fs_modeRead(rq_mode_read(f, &m));
  fclose(f);
  fs_checkRange(fs_countInRange(m.count) && m.max >= -1 && m.max <= kMaxDumps && m.level >= -1 && m.level <= 4 &&
                m.interval >= 0 && m.interval <= kMaxInterval);
  return m;
}

void fs_markForDump(int level) {
  fs_lock();
  FILE *f = fs_openMode("r+b");
  fs_modeWritten(rq_mode_set_flag(f, 1));
  fs_modeWritten(rq_mode_set_int(f, RQ_MODE_LEVEL, level));
  fclose(f);
  fs_unlock();
}

int32_t fs_readCount() {
  fs_lock();
  FILE *f = fs_openMode("rb");
  int32_t c = 0;
  fs_modeRead(rq_mode_get_int(f, RQ_MODE_COUNT, &c));
  fclose(f);
  fs_unlock();
  fs_checkRange(fs_countInRange(c));
  return c;
}

void fs_stopOperation(const MsSettings &s) {
  fputs("\n*** Stop heapdump mode operation ***\n", stderr);
  if (!fs_modeExists()) {
    fprintf(stderr, "JavaVM %d is normal mode\n", static_cast<int>(s.pid));
    return;
  }
  fs_lock();
  FILE *f = fs_openMode("r+b");
  fs_modeWritten(rq_mode_set_flag(f, 1));
  fs_modeWritten(rq_mode_set_int(f, RQ_MODE_COUNT, RQ_MODE_STOP));
  fclose(f);
  fs_unlock();
  if (s.attach) {
    // No agent to end the mode: the series' files go here.
    fs_removeModeFiles();
    return;
  }
  int rc = rc_exchange(&fs_ch, fs_limit, {});
  if (rc >= 0)
    fs_exit(rc);
}

void fs_status(const MsSettings &s) {
  fputs("\n*** JavaVM Heapdump Status ***\n", stderr);
  if (!fs_modeExists()) {
    fprintf(stderr, "JavaVM %d isn't heapdump mode\n", static_cast<int>(s.pid));
    return;
  }
  fs_lock();
  RqModeFile m = fs_readAll();
  fs_unlock();
  fprintf(stderr, "JavaVM process     : %d\n", static_cast<int>(s.pid));
  fprintf(stderr, "memsnap prodess  : %d\n", m.owner);
  fprintf(stderr, "Heapdump level     : %d\n", m.level);
  fprintf(stderr, "Heapdump interval  : %d\n", m.interval);
  fprintf(stderr, "Heapdump number    : %d / %d\n", m.count, m.max);
  fprintf(stderr, "Output dir/name    : %s\n", fs_shown(fs_host(m.base)).c_str());
  fprintf(stderr, "Served through     : %s\n",
          s.attach ? "the JVM's attach mechanism (HPROF dumps; no agent in the JVM)" : "the agent");
}

// --- dump files ---

// Whether two folder names are the same text once trailing separators go.
bool fs_sameFolder(std::string a, std::string b) {
  while (a.size() > 1 && a.back() == pl_path_sep)
    a.pop_back();
  while (b.size() > 1 && b.back() == pl_path_sep)
    b.pop_back();
  return a == b;
}

bool fs_firstRunCheck(const std::string &dir, const std::string &prefix) {
  std::string bad = ms_invalid_characters(prefix);
  if (!bad.empty()) {
    fprintf(stderr, "filename \"%s\" contains invalid character. [%s]\n", prefix.c_str(), bad.c_str());
    return false;
  }
  std::vector<std::string> entries;
  if (pl_dir_list(dir.c_str(), &entries) != 0) {
    fprintf(stderr, "directory %s cannot be accessed\n", dir.c_str());
    return false;
  }
  if (dir.size() + prefix.size() + 10 > RC_PATH_MAX) {
    fputs("too long directory and header name\n", stderr);
    return false;
  }
  std::string lead = prefix + ".";
  for (const std::string &e : entries) {
    if (e.compare(0, lead.size(), lead) != 0)
      continue;
    std::string path = dir;
    if (path.empty() || path.back() != pl_path_sep)
      path += pl_path_sep;
    path += e;
    if (pl_file_kind(path.c_str()) == 2) // a directory
      continue;
    fprintf(stderr, "%s* has already been existed in %s probably...\n", lead.c_str(), dir.c_str());
    return false;
  }
  return true;
}

bool fs_nextDumpCheck(const MsSettings &s) {
  if (s.base.empty()) {
    fputs("heapdump mode file doesn't include dump header name\n", stderr);
    return false;
  }
  char name[RC_PATH_MAX];
  fs_format(name, "%s.%d.%s", fs_host(s.base).c_str(), s.current + 1, fs_suffix(s));
  // Whatever has the name (a FIFO too, never opened) is there already.
  if (pl_file_exists(name)) {
    fprintf(stderr, "Heap dump file %s is already existed\n", name);
    return false;
  }
  return true;
}

// A folder with its separator, for the dump names that follow.
std::string fs_withSep(std::string dir) {
  if (dir.empty() || dir.back() != pl_path_sep)
    dir += pl_path_sep;
  return dir;
}

// The series' dump folder as this tool reaches it.
std::string fs_dumpDir(const MsSettings &s) { return fs_withSep(fs_host(s.dir)); }

// Whether a dump name is the JVM user's (a shared folder holds other
// users' files under any name the JVM's user chose): the only files the
// tool deletes. Where the system has no owner numbers, the rights of the
// deleting user decide.
bool fs_jvmOwns(const char *name) {
  unsigned long uid = 0;
  int e = pl_file_owner(name, &uid);
  if (e == ENOTSUP)
    return true;
  if (e == 0 && uid == fs_view.uid)
    return true;
  if (e == 0)
    fprintf(stderr, "%s: %s is not the JVM user's; it stays.\n", kName, name);
  return false;
}

// Deletes as the JVM's user where root serves another user's JVM, and
// only a file of that user's: in a shared folder, nothing of anyone
// else's goes (owner and name read in one opened folder).
void fs_removeAsJvm(const char *name, const std::string &dir) {
  const bool switch_now = fs_other && !fs_actingAsJvm;
  if (switch_now && pl_act_as(fs_view.uid, fs_view.gid) != 0) {
    fprintf(stderr, "%s: %s stays: the tool cannot act as the JVM's user.\n", kName, name);
    return;
  }
  int e = pl_file_delete_owned(name, fs_view.uid);
  if (switch_now)
    pl_act_as_self();
  if (e == EPERM && pl_file_exists(name))
    fprintf(stderr, "%s: %s is not the JVM user's; it stays.\n", kName, name);
  else if (e != 0 && e != ENOENT)
    fprintf(stderr, "%s: please delete %s in \"%s\".\n", kName,
            strncmp(name, dir.c_str(), dir.size()) == 0 && name[dir.size()] == pl_path_sep ? name + dir.size() + 1 : name,
            dir.c_str());
}

void fs_removeDumps(const MsSettings &s) {
  const std::string dir = fs_dumpDir(s);
  if (!s.remaindump) {
    for (int n = 1; n <= kMaxDumps; ++n) {
      char name[RC_PATH_MAX];
      fs_format(name, "%s%s.%d.%s", dir.c_str(), s.prefix.c_str(), n, fs_suffix(s));
      if (pl_file_exists(name))
        fs_removeAsJvm(name, fs_host(s.dir));
    }
  }
  fprintf(stderr, "Removed dumpfile: %s%s.?.%s\n", fs_shown(dir).c_str(), s.prefix.c_str(), fs_suffix(s));
}

// The dumps of a series under dir and prefix, of either kind (a series
// that ended has no mode file to say which), as this tool reaches them.
std::vector<std::string> fs_seriesDumps(const MsSettings &s) {
  std::vector<std::string> found;
  const std::string dir = fs_dumpDir(s);
  for (int n = 1; n <= kMaxDumps; ++n)
    for (const char *suffix : {"bin", "hprof"}) {
      char name[RC_PATH_MAX];
      fs_format(name, "%s%s.%d.%s", dir.c_str(), s.prefix.c_str(), n, suffix);
      if (pl_file_exists(name) && fs_jvmOwns(name))
        found.push_back(name);
    }
  return found;
}

// The command that removes the dumps of the series' folder and prefix (a
// container's folder is its /tmp, which -dir does not name).
std::string fs_removeHint(const MsSettings &s) {
  std::string hint = "memsnap -removedump";
  if (!fs_ch.root[0])
    hint += " -dir " + s.dir;
  return hint + " -name " + s.prefix + " -p " + std::to_string(s.pid);
}

// A series that ended by its count with no leak detection leaves its
// dumps: where they are, and how to read or remove them.
void fs_sayEnded(const MsSettings &s, const std::string &where) {
  fprintf(stderr, "%s: the series of process %d ended at its count (%d dumps) without leak detection; its dumps "
          "stay in %s:\n", kName, static_cast<int>(s.pid), s.current, fs_shown(where).c_str());
  std::string cmd = "heapaudit -detectk auto -detail -datanum " + std::to_string(s.current);
  for (int n = 1; n <= s.current; ++n)
    cmd += " " + fs_withSep(where) + s.prefix + "." + std::to_string(n) + "." + fs_suffix(s);
  fprintf(stderr, "  read them:   %s\n", cmd.c_str());
  if (!fs_ch.root[0])
    fprintf(stderr, "  remove them: %s\n", fs_removeHint(s).c_str());
}

// The room a dump will take: the last one's size with a fifth more for
// growth (a compressed one's five times over: what it would take plain),
// else, without an agent, the heap the JVM uses (what a dump of the live
// objects writes at most, about). 0 when it cannot be told.
unsigned long long fs_dumpNeed(const MsSettings &s) {
  if (s.current > 0) {
    char name[RC_PATH_MAX];
    fs_format(name, "%s.%d.%s", fs_host(s.base).c_str(), s.current, fs_suffix(s));
    unsigned long long size = 0;
    if (FILE *last = pl_file_open(name, "rb", PL_OPEN_NOFOLLOW, nullptr)) {
      const bool sized = pl_file_size_of(last, &size) == 0;
      const bool gz = fgetc(last) == 0x1f && fgetc(last) == 0x8b;
      fclose(last);
      if (sized)
        return (size + size / 5) * (gz ? 5 : 1);
    }
  }
  if (!s.attach)
    return 0;
  int status = 0;
  std::string text;
  if (ac_jcmd(static_cast<unsigned long>(s.pid), "GC.heap_info", rc_attach_timeout(fs_ch.prof, fs_limit),
              rc_attach_reply_ms(fs_ch.prof, fs_limit), &status, &text) != 0 || status != 0)
    return 0;
  return ms_heap_used(text);
}

// Whether the JVM compresses a dump the attach mechanism asks for (JDK 15
// and later; an older one would write it plain into room judged short).
bool fs_compressesDumps(const MsSettings &s) {
  int status = 0;
  std::string text;
  if (ac_jcmd(static_cast<unsigned long>(s.pid), "VM.version", rc_attach_timeout(fs_ch.prof, fs_limit),
              rc_attach_reply_ms(fs_ch.prof, fs_limit), &status, &text) != 0 || status != 0)
    return false;
  const size_t at = text.find("\nJDK ");
  return at != std::string::npos && atoi(text.c_str() + at + 5) >= 15;
}

// A dump that would not leave the margin free beside it is refused
// before anything is written: a full file system breaks the dump and
// whatever else writes there (a container's /tmp is often its memory).
// The JVM's own dump that fits only compressed (about a fifth) is asked
// for compressed (s.compress).
bool fs_roomFor(MsSettings &s) {
  const unsigned long long need = fs_dumpNeed(s);
  unsigned long long avail = 0, total = 0;
  s.compress = false;
  if (need == 0 || pl_file_room(fs_host(s.dir).c_str(), &avail, &total) != 0)
    return true;
  if (rq_dump_fits(need, avail, total))
    return true;
  if (s.attach && rq_dump_fits(need / 5, avail, total) && fs_compressesDumps(s)) {
    s.compress = true;
    return true;
  }
  fprintf(stderr, "%s: a heap dump of process %d needs about %llu MB in %s, which has %llu MB free (%llu MB of it "
          "kept free); nothing was written.\n", kName, static_cast<int>(s.pid),
          ((s.attach ? need / 5 : need) + (1 << 20) - 1) >> 20, mwa_shown_text(s.dir).c_str(), avail >> 20,
          rq_dump_margin(total) >> 20);
  if (s.current > 0 && s.manual)
    fprintf(stderr, "%s: the series stays as it is: free room and ask again, or end it without another dump "
            "(memsnap -dstop -p %d, then %s).\n", kName, static_cast<int>(s.pid), fs_removeHint(s).c_str());
  return false;
}

// A JVM in a container: the dumps of a finished series that are kept
// move out of the container into the folder the user named on the host
// (a name already there is not replaced: that dump stays where it is,
// and the user is told).
void fs_keepDumps(const MsSettings &s) {
  const std::string from = fs_dumpDir(s), to = fs_withSep(s.keep_dir);
  int moved = 0;
  for (int n = 1; n <= kMaxDumps; ++n) {
    char src[RC_PATH_MAX], dst[RC_PATH_MAX];
    fs_format(src, "%s%s.%d.%s", from.c_str(), s.prefix.c_str(), n, fs_suffix(s));
    fs_format(dst, "%s%s.%d.%s", to.c_str(), s.prefix.c_str(), n, fs_suffix(s));
    if (!pl_file_exists(src))
      continue;
    // Copied from what was opened as the JVM's user, never by name here;
    // the copy is the requester's alone (dumps hold passwords and keys).
    FILE *from_jvm = n <= static_cast<int>(fs_dumps.size()) ? fs_dumps[static_cast<size_t>(n - 1)] : nullptr;
    if (!from_jvm || pl_file_copy_out(from_jvm, dst) != 0) {
      fprintf(stderr, "%s: dump %s could not be moved to %s; it stays in the container.\n", kName, src, dst);
      continue;
    }
    fs_removeAsJvm(src, fs_host(s.dir));
    ++moved;
  }
  fprintf(stderr, "Kept dumpfile: %s%s.?.%s (%d moved out of the container)\n", fs_shown(to).c_str(), s.prefix.c_str(),
          fs_suffix(s), moved);
}

void fs_detect(const MsSettings &s) {
  if (s.current < 2) {
    fputs("Two dump files are needed at least for memory leak detection.\n", stderr);
    return;
  }
  if (s.kind < 0 || s.kind > 3) {
    fputs("process_heapaudit: unexpected kind for leak detection\n", stderr);
    fs_exit(1);
  }
  // The command line is shown and its length kept as always; the analyzer
  // itself gets an argument vector, so no name is ever read as a command.
  char cmd[RC_PATH_MAX] = "";
  char arg[RC_PATH_MAX];
  std::vector<std::string> argv;
  auto add = [&](const char *a) {
    fs_addOption(cmd, sizeof cmd, a);
    argv.push_back(a);
  };
  for (const char *a : {"heapaudit", "-detectk", kKinds[s.kind], "-o"})
    add(a);
  fs_format(arg, ".%c%s.leak.txt", pl_path_sep, s.prefix.c_str());
  add(arg);
  add("-detail");
  add("-datanum");
  add(std::to_string(s.current).c_str());
  // The JVM's dumps are hostile input for a JVM of another user or in a
  // container: heapaudit runs with no rights and reads what this tool
  // opened as the JVM's user, and writes the report this tool opened as
  // itself.
  std::vector<std::string> env;
  FILE *report = nullptr;
  auto handed = [&](FILE *f, const char *path, const char *use) {
    std::string name;
    if (!f || pl_file_hand_down(f, path, &name) != 0) {
      fprintf(stderr, "%s: can't open file %s for %s\n", kName, path, use);
      fs_exit(1);
    }
    return name;
  };
  for (int n = 1; n <= s.current; ++n) {
    fs_format(arg, "%s.%d.%s", fs_host(s.base).c_str(), n, fs_suffix(s));
    if (!fs_other) {
      add(arg);
      continue;
    }
    fs_addOption(cmd, sizeof cmd, arg);
    argv.push_back(handed(n <= static_cast<int>(fs_dumps.size()) ? fs_dumps[static_cast<size_t>(n - 1)] : nullptr, arg,
                           "reading"));
  }
  if (fs_other) {
    for (size_t i = 0; i < argv.size(); ++i)
      if (argv[i] == "-o") {
        report = pl_file_open(argv[i + 1].c_str(), "a+b", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
        argv[i + 1] = handed(report, argv[i + 1].c_str(), "writing");
        break;
      }
    char page[RC_PATH_MAX];
    long n = pl_getenv("MEMLEAK_HTML", page, sizeof page);
    if (n > 0 && n < RC_PATH_MAX) {
      FILE *html = pl_file_open(page, "wb", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
      env.push_back("MEMLEAK_HTML=" + handed(html, page, "writing"));
    }
  }
  fprintf(stderr, "command: %s\n", cmd);
  fflush(stderr);
  // The heapaudit beside this memsnap first (an installed or built tree
  // that is not on PATH), then the one PATH finds.
  char self[RC_PATH_MAX];
  std::string beside;
  if (pl_self_dir(self, sizeof self) == 0) {
    beside = std::string(self) + pl_path_sep + "heapaudit" + pl_exe_suffix;
    if (pl_file_kind(beside.c_str()) == 1)
      argv[0] = beside;
  }
  std::vector<const char *> av;
  for (const std::string &a : argv)
    av.push_back(a.c_str());
  av.push_back(nullptr);
  PlPipeRun *run = nullptr;
  FILE *p = nullptr;
  if (fs_other) {
    // Not as the JVM's user (root in many a container, and able to watch
    // or stop its own processes): as the account of no rights, with no
    // more of this tool's environment than the analyzer's own settings.
    unsigned long uid = 0, gid = 0;
    std::vector<std::string> all;
    pl_env_list(&all);
    for (const std::string &e : all)
      if (e.rfind("MEMLEAK_", 0) == 0 ? e.rfind("MEMLEAK_HTML=", 0) != 0
                                      : e.rfind("PATH=", 0) == 0 || e.rfind("LANG=", 0) == 0 || e.rfind("LC_", 0) == 0)
        env.push_back(e);
    if (pl_unprivileged_ids(&uid, &gid) == 0)
      p = pl_spawn_read_as(av.data(), uid, gid, env, &run);
  } else {
    p = pl_spawn_read(av.data(), &run);
  }
  if (!p) {
    fprintf(stderr, "%s: heapaudit was found neither in %s nor on PATH\n", kName, beside.empty() ? "(this program's folder)" : self);
    fputs("os_popen: error\n", stderr);
    fs_exit(1);
  }
  char buf[4096];
  while (fread(buf, 1, sizeof buf, p) > 0) {
  }
  int status = pl_spawn_close(p, run);
  if (report)
    fclose(report);
  if (status != 0) {
    fputs("error occured in Heapauditor\n", stderr);
    fs_exit(1);
  }
}

// Opens the series' dumps as the JVM's user (this tool acts as it still):
// never through a link at the name, never blocking, regular files of that
// user's only.
void fs_openDumps(const MsSettings &s) {
  for (int n = 1; n <= s.current; ++n) {
    char name[RC_PATH_MAX];
    fs_format(name, "%s.%d.%s", fs_host(s.base).c_str(), n, fs_suffix(s));
    // Only the JVM user's own file (checked on what was opened): one that
    // another user put at a series' name is never read into the report.
    fs_dumps.push_back(pl_file_open(name, "rb", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr));
  }
}

// The JVM answers even when its dump failed (a full file system cuts it
// short): its word (said_done), and the file ending on a whole record,
// say done. A broken dump ends the series, with nothing of it left.
void fs_checkWhole(MsSettings &s, const char *name, bool said_done, const std::string &text) {
  FILE *dump = pl_file_open(fs_host(name).c_str(), "rb", PL_OPEN_NOFOLLOW, nullptr);
  const bool whole = dump && ms_hprof_whole(dump);
  if (dump)
    fclose(dump);
  if (whole && said_done)
    return;
  fprintf(stderr, "%s: the heap dump %s of process %d is not whole (%s); the series ends.\n", kName, name,
          static_cast<int>(s.pid),
          !dump ? "not a regular file of the JVM's" : !whole ? "cut short: the file system may be full" : text.c_str());
  fs_removeAsJvm(fs_host(name).c_str(), fs_host(s.dir));
  fs_removeModeFiles(); // an agent ends the series when its mode file goes
  fs_removeDumps(s);
  fs_exit(1);
}

// One dump: the agent's answer to the mode file, or, without an agent,
// the JVM's own HPROF dump (dumpheap, the live objects: the set the
// agent's dumps hold) under the series' next name, the count moved on as
// the agent would.
void fs_takeDump(MsSettings &s) {
  if (!s.attach) {
    std::vector<std::string> lines;
    if (!s.via.empty())
      lines = {std::string(rq_via_option) + "\n", s.via + "\n"}; // each line with its end
    int rc = rc_exchange(&fs_ch, fs_limit, lines);
    if (rc >= 0) {
      // A series refused (or failed) at its first dump has nothing to
      // keep: its mode file would only stand in the next one's way.
      if (s.current == 0)
        fs_removeModeFiles();
      fs_exit(rc);
    }
    if (fs_ch.served[0])
      fprintf(stderr, "Served through     : the agent, %s\n", fs_ch.served);
    // Which kind the agent wrote: its HPROF is checked as the JVM's is.
    char name[RC_PATH_MAX];
    fs_format(name, "%s.%d.hprof", s.base.c_str(), fs_readCount());
    s.hprof = pl_file_exists(fs_host(name).c_str()) == 1 && fs_jvmOwns(fs_host(name).c_str());
    if (s.hprof)
      fs_checkWhole(s, name, true, "");
    return;
  }
  int32_t count = fs_readCount();
  char name[RC_PATH_MAX];
  fs_format(name, "%s.%d.hprof", s.base.c_str(), count + 1);
  int status = 0;
  std::string text;
  // Compressed where room is short: gzip level 1, about a fifth.
  if (s.compress)
    fprintf(stderr, "%s: room in %s is short: the dump is compressed.\n", kName, mwa_shown_text(s.dir).c_str());
  int e = ac_run(static_cast<unsigned long>(s.pid), "dumpheap", name, "-live", s.compress ? "1" : "",
                 rc_attach_timeout(fs_ch.prof, fs_limit),
                 rc_attach_reply_ms(fs_ch.prof, fs_limit),
                 &status, &text);
  if (e != 0 || status != 0 || !pl_file_exists(fs_host(name).c_str())) {
    if (e != 0)
      fprintf(stderr, "%s: %s", kName, ac_explain(e, static_cast<unsigned long>(s.pid)).c_str());
    else
      fprintf(stderr, "%s: process %d did not write %s: %s", kName, static_cast<int>(s.pid), name, text.c_str());
    fs_removeModeFiles();
    fs_exit(1);
  }
  fs_checkWhole(s, name, text.empty() || text.find("Heap dump file created") != std::string::npos, text);
  fs_lock();
  FILE *f = fs_openMode("r+b");
  fs_modeWritten(rq_mode_set_flag(f, 0));
  fs_modeWritten(rq_mode_set_int(f, RQ_MODE_COUNT, count + 1));
  fclose(f);
  fs_unlock();
}

void fs_afterDump(MsSettings &s) {
  int32_t count = fs_readCount();
  if (count <= s.current) {
    fprintf(stderr, "%s: no heapdump is output...\n", kName);
    fs_errorPath();
  }
  s.current = count;
  fprintf(stderr, "... heap dump done (Num: %d / %d)\n", s.current, s.max);
  if (s.stop || s.current == s.max) {
    fs_removeModeFiles();
    fs_stopOperation(s);
  }
  // The report and the kept dumps are the requester's (run by root for a
  // JVM of another user, the tool acted as that user so far).
  if (fs_other)
    fs_openDumps(s);
  pl_act_as_self();
  fs_actingAsJvm = false;
  if (s.detect)
    fs_detect(s);
  if (s.stop && !s.remaindump)
    fs_removeDumps(s);
  else if (fs_ch.root[0] && (s.stop || s.current == s.max))
    fs_keepDumps(s); // nothing of a finished series stays in the container
  if (!s.stop && !s.detect && s.current == s.max)
    fs_sayEnded(s, fs_ch.root[0] ? s.keep_dir : fs_host(s.dir));
}

void fs_intervalLoop(MsSettings &s) {
  for (;;) {
    fs_lock();
    FILE *f = fs_openMode("rb");
    uint8_t flag;
    int32_t done, owner;
    fs_modeRead(rq_mode_get_flag(f, &flag));
    fs_modeRead(rq_mode_get_int(f, RQ_MODE_COUNT, &done));
    fs_modeRead(rq_mode_get_int(f, RQ_MODE_OWNER, &owner));
    fclose(f);
    fs_unlock();
    if (owner != static_cast<int32_t>(fs_ownPid)) {
      fprintf(stderr, "%s(%d): heapdump mode file is created by process(%d)\n", kName, static_cast<int>(fs_ownPid),
              owner);
      fs_exit(1);
    }
    fs_markForDump(s.level);
    // Each dump of the run is checked for room, as a manual one is.
    if (!fs_roomFor(s))
      fs_errorPath();
    fprintf(stderr, "Send SIGBREAK to JavaVM %d ... ", static_cast<int>(s.pid));
    fs_takeDump(s);
    int32_t count = fs_readCount();
    if (count <= s.current) {
      fprintf(stderr, "%s: no heapdump is output...\n", kName);
      fs_errorPath();
    }
    s.current = count;
    fprintf(stderr, "done (Num: %d / %d, Elapsed time: %lld)\n", count, s.max,
            static_cast<long long>(count - 1) * s.interval);
    pl_sleep_ms(static_cast<unsigned>(s.interval) * 1000u);
    if (s.current < s.max - 1)
      continue;
    if (s.detect)
      s.level = 4;
    s.stop = true;
    fs_markForDump(s.level);
    return;
  }
}

void fs_header(const MsSettings &s) {
  fprintf(stderr, "JavaVM process     : %d\n", static_cast<int>(s.pid));
  fprintf(stderr, "Heapdump level     : %d ... ", s.level);
  switch (s.level) {
  case 1:
    fputs("full reference\n", stderr);
    break;
  case 3:
    fputs("summary only\n", stderr);
    break;
  case 4:
    fputs("full reference (reduced)\n", stderr);
    break;
  default:
    fputs("unexpected type (error)\n", stderr);
    fs_exit(1);
  }
  if (s.manual) {
    fputs("Heapdump mode      : manual dump\n", stderr);
    fprintf(stderr, "Heapdump number    : %d/%d\n", s.current + 1, s.max);
  } else {
    fprintf(stderr, "Heapdump mode      : interval dump (%d)\n", s.interval);
    fprintf(stderr, "Heapdump number    : %d\n", s.max);
  }
  fprintf(stderr, "Output dir/name    : %s\n", fs_shown(fs_host(s.base)).c_str());
  if (s.attach)
    fputs("Served through     : the JVM's attach mechanism (HPROF dumps; no agent in the JVM)\n", stderr);
}

// A text option's value: present, not an option, and within the buffers.
bool fs_textValue(MsSettings *s, int argc, char **argv, int *i, bool *bad, const char *what, std::string *out) {
  if (*i + 1 >= argc || argv[*i + 1][0] == '-') {
    *s->msgs += std::string(kName) + ": " + what + " option needs string argument\n";
    *bad = true;
    return false;
  }
  const char *v = argv[++*i];
  if (strlen(v) >= RC_PATH_MAX) {
    *s->msgs += std::string(kName) + ": " + what + " value is too long (259 characters at most)\n";
    *bad = true;
    return false;
  }
  *out = v;
  return true;
}

} // namespace

namespace {

// A dump's bytes in order: as they are, or inflated where the file is
// gzip (the JVM's -gz writes a chain of members, each whole).
struct FsDumpBytes {
  FILE *f;
  bool gz;
  z_stream z;
  unsigned char in[65536];
  bool failed = false, member_open = false;
  // Bounds for a compressed file: its size when checked (a file that
  // keeps growing is read no further), and 64 times that inflated (the
  // JVM's level 1 gives 3 to 10 times; a chain of crafted members would
  // give a thousand).
  unsigned long long in_left, out_left;
  FsDumpBytes(FILE *file, bool gzip, unsigned long long size)
      : f(file), gz(gzip), in_left(size), out_left(size * 64 + (1 << 20)) {
    memset(&z, 0, sizeof z);
    failed = gz && inflateInit2(&z, 15 + 16) != Z_OK;
  }
  ~FsDumpBytes() {
    if (gz)
      inflateEnd(&z);
  }
  // Up to n bytes into out: fewer only at the end (or where the stream
  // breaks: failed then says so).
  size_t get(unsigned char *out, size_t n) {
    if (!gz)
      return fread(out, 1, n, f);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out > 0 && !failed) {
      if (z.avail_in == 0) {
        z.next_in = in;
        z.avail_in = static_cast<uInt>(fread(in, 1, in_left < sizeof in ? static_cast<size_t>(in_left) : sizeof in, f));
        in_left -= z.avail_in;
        if (z.avail_in == 0) {
          failed = member_open; // a member cut short
          break;
        }
      }
      member_open = true;
      int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        member_open = false;
        failed = inflateReset(&z) != Z_OK;
      } else if (r != Z_OK) {
        failed = true;
      }
    }
    const size_t made = n - z.avail_out;
    if (made > out_left)
      failed = true;
    out_left -= made > out_left ? out_left : made;
    return failed ? 0 : made;
  }
  // n bytes passed over: false when the dump ends first.
  bool skip(unsigned long long n) {
    static unsigned char sink[65536];
    if (!gz)
      return n == 0 || (pl_file_skip(f, n - 1) == 0 && fgetc(f) != EOF);
    while (n > 0) {
      const size_t step = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
      if (get(sink, step) != step)
        return false;
      n -= step;
    }
    return true;
  }
};

} // namespace

bool ms_hprof_whole(FILE *f) {
  // Judged against the size the file has now: a record past it, or a zero
  // hole of a sparse file, is no dump's. A compressed dump (the JVM's own
  // where room is short) is judged on what it inflates to, and its last
  // member must be whole.
  unsigned long long size = 0;
  if (pl_file_size_of(f, &size) != 0)
    return false;
  rewind(f);
  unsigned char magic[2] = {0, 0};
  const bool gz = fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  rewind(f);
  FsDumpBytes b(f, gz, size);
  // "JAVA PROFILE 1.0.x", its zero byte, the id size and the time.
  unsigned char c = 0;
  if (b.get(&c, 1) != 1 || c != 'J')
    return false;
  unsigned long long pos = 1;
  for (int n = 0; c != 0 && n < 64; ++n, ++pos)
    if (b.get(&c, 1) != 1)
      return false;
  unsigned char head[12];
  if (c != 0 || b.get(head, 12) != 12)
    return false;
  pos += 12;
  // Records to the end: a tag the format has, a time and a length, then
  // that many bytes; only the heap dump's records may be empty.
  for (;;) {
    const size_t got = b.get(head, 9);
    if (got == 0)
      return gz ? !b.failed && !b.member_open : pos == size;
    if (got != 9 || (!gz && size - pos < 9))
      return false;
    pos += 9;
    const unsigned char tag = head[0];
    const bool known = (tag >= 0x01 && tag <= 0x07) || (tag >= 0x0a && tag <= 0x0e) || tag == 0x1c || tag == 0x2c;
    const unsigned long long len = (static_cast<unsigned long long>(head[5]) << 24) |
                                   (static_cast<unsigned long long>(head[6]) << 16) | (head[7] << 8) | head[8];
    if (!known || (len == 0 && tag != 0x0c && tag != 0x1c && tag != 0x2c) || (!gz && len > size - pos))
      return false;
    if (!b.skip(len))
      return false;
    pos += len;
  }
}

unsigned long long ms_heap_used(const std::string &text) {
  // "used 2048K" (most collectors) or "10240K used" (some), in K, M or G;
  // the class metadata's lines are not the heap.
  unsigned long long sum = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find("Metaspace") != std::string::npos || line.find("class space") != std::string::npos)
      continue;
    for (size_t at = line.find("used"); at != std::string::npos; at = line.find("used", at + 4)) {
      auto number = [&](size_t i, size_t stop) -> unsigned long long {
        unsigned long long v = 0;
        size_t digits = 0;
        for (; i < stop && line[i] >= '0' && line[i] <= '9' && digits < 15; ++i, ++digits)
          v = v * 10 + static_cast<unsigned long long>(line[i] - '0');
        if (digits == 0 || i >= stop)
          return 0;
        int shift = line[i] == 'K' ? 10 : line[i] == 'M' ? 20 : line[i] == 'G' ? 30 : -1;
        // A heap past an exbibyte is none a JVM reports: the value is
        // capped there rather than wrapped to a small one.
        const unsigned long long cap = 1ULL << 60;
        return shift < 0 ? 0 : v > (cap >> shift) ? cap : v << shift;
      };
      unsigned long long v = number(at + 5, line.size());
      if (v == 0 && at >= 2) {
        // The number before: back over its unit and digits.
        size_t i = at - 1;
        while (i > 0 && line[i] == ' ')
          --i;
        size_t unit = i;
        while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9')
          --i;
        if (i < unit)
          v = number(i, unit + 1);
      }
      sum = sum + v < sum || sum + v > (1ULL << 60) ? 1ULL << 60 : sum + v;
    }
  }
  return sum;
}

std::string ms_invalid_characters(const std::string &p) {
  static const char bad[] = {'\\', '/', ':', '*', '?', '<', '>', '|'};
  std::string list;
  for (char c : bad)
    if (p.find(c) != std::string::npos) {
      if (!list.empty())
        list += ",";
      list += std::string("'") + c + "'";
    }
  return list;
}


bool ms_tool_option(void *ctx, int argc, char **argv, int *i, bool *bad) {
  MsSettings *s = static_cast<MsSettings *>(ctx);
  const char *a = argv[*i];
  std::string &msgs = *s->msgs;
  const std::string name = kName;
  const bool more = *i + 1 < argc;
  const char *v = more ? argv[*i + 1] : nullptr;
  if (strcmp(a, "-dir") == 0) {
    fs_textValue(s, argc, argv, i, bad, "-dir", &s->dir);
  } else if (strcmp(a, "-name") == 0) {
    fs_textValue(s, argc, argv, i, bad, "-name", &s->prefix);
  } else if (strcmp(a, "-start") == 0) {
    s->level = 3;
    s->start = true;
    s->level_given = true;
  } else if (strcmp(a, "-stop") == 0) {
    s->level = 4;
    s->stop = true;
    s->level_given = true;
    s->detect = true;
    s->kind = 3;
  } else if (strcmp(a, "-heapaudit") == 0) {
    if (!more || v[0] == '-') {
      msgs += name + ": -heapaudit option needs string argument\n";
      *bad = true;
      return true;
    }
    int k = -1;
    for (int j = 0; j < 4; ++j)
      if (strcmp(v, kKinds[j]) == 0)
        k = j;
    if (k < 0) {
      msgs += name + ": unexpected leak detection type\n";
      *bad = true;
      return true; // the word is met again as an argument
    }
    ++*i;
    s->level = 4;
    s->detect = true;
    s->level_given = true;
    s->kind = k;
  } else if (strcmp(a, "-nodetect") == 0) {
    s->detect = false;
  } else if (strcmp(a, "-dstop") == 0) {
    s->dstop = true;
  } else if (strcmp(a, "-status") == 0) {
    s->status = true;
  } else if (strcmp(a, "-remaindump") == 0) {
    s->remaindump = true;
  } else if (strcmp(a, "-removedump") == 0) {
    s->removedump = true;
  } else if (strcmp(a, "-help") == 0) {
    s->help = true;
  } else if (strcmp(a, "-via") == 0) {
    // How the agent makes the dumps: the JVM's own (HPROF) or its walk.
    if (!more || (strcmp(v, rq_via_jvm) != 0 && strcmp(v, rq_via_walk) != 0)) {
      msgs += name + ": -via takes " + rq_via_jvm + " (the JVM's own heap dump) or " + rq_via_walk +
              " (the agent's walk of the heap)\n";
      *bad = true;
      return true;
    }
    s->via = v;
    ++*i;
  } else if (strcmp(a, "-n") == 0) {
    if (!more) {
      msgs += name + ": -n option needs integer number\n";
      *bad = true;
    } else if (v[0] == '-' || !fs_allDigits(v)) {
      msgs += name + ": maximum number of heapdump isn't digit\n";
      s->max = -1;
    } else {
      s->max = atoi(v);
      ++*i;
    }
  } else if (strcmp(a, "-it") == 0) {
    if (!more) {
      msgs += name + ": interval isn't digit\n";
      *bad = true;
    } else if (!fs_allDigits(v)) {
      msgs += name + ": interval isn't digit\n";
      *bad = true;
    } else {
      s->interval = atoi(v);
      s->interval_given = true;
      ++*i;
    }
  } else if (strcmp(a, "-lv") == 0) {
    if (!more) {
      msgs += name + ": dump level must be digit.\n";
      *bad = true;
    } else if (v[0] == '-' || !fs_allDigits(v) || atoi(v) == 0 || atoi(v) > 4) {
      msgs += name + ": heapdump level is out of range\n";
      s->level = -1;
    } else {
      s->level = atoi(v);
      s->level_given = true;
      ++*i;
    }
  } else {
    // Any other option is a command-line error without a message.
    *bad = true;
  }
  return true;
}

bool ms_check_combination(MsSettings *s, std::string *msgs) {
  char line[RC_PATH_MAX];
  int problems = 0;
  if (s->max > kMaxDumps) {
    snprintf(line, sizeof line, "%s: maximum number of heapdump(%d) > %d. set %d.\n", kName, s->max, kMaxDumps,
             kMaxDumps);
    *msgs += line;
    s->max = kMaxDumps;
  }
  auto problem = [&](const char *text) {
    *msgs += text;
    ++problems;
  };
  if (s->start && s->stop)
    problem("-start and -stop options must be used exclusively.\n");
  if (s->start && s->level != 3)
    problem("-start option is specified, but dump level isnot summary dump type\n");
  if ((s->detect || s->stop) && s->interval == 0 && s->level != 1 && s->level != 4)
    problem("Dump level must be 1 or 4 for memory leak detection\n");
  if (s->start && s->removedump)
    problem("-start and -removedump can't be specified.\n");
  if (s->remaindump && s->removedump)
    problem("-remaindump and -removedump can't be specified.\n");
  if (s->attach && s->via == rq_via_walk)
    problem("memsnap: -via walk needs the agent in the JVM; without it the JVM makes its own dumps.\n");
  if (problems)
    return false;
  if (s->level == 2)
    s->level = 1;
  return true;
}

int ms_main(int argc, char **argv) {
  const RcProfile *prof = &rc_profiles[RC_MEMSNAP];
  static MsSettings settings;
  MsSettings &s = settings;
  fs_s = &s;
  fs_ownPid = static_cast<long>(pl_getpid());
  char env[RC_PATH_MAX + 1];
  for (auto v : {std::make_pair("ZENTRAK_HEAPDUMP_DIR", &s.dir), std::make_pair("ZENTRAK_HEAPDUMP_PREFIX", &s.prefix)}) {
    long n = pl_getenv(v.first, env, sizeof env);
    if (n < 0)
      continue;
    if (n >= RC_PATH_MAX) {
      fprintf(stderr, "%s: %s is too long (259 characters at most)\n", kName, v.first);
      return 1;
    }
    *v.second = env;
  }
  rc_init(&fs_ch, prof, 0);
  fs_ch.extra_cleanup = fs_removeModeFiles;
  int rc = rc_install_handlers(&fs_ch);
  if (rc >= 0)
    return rc;

  RcOptions opts;
  std::string msgs;
  s.msgs = &msgs;
  rc = rc_parse_options(prof, argc, argv, ms_tool_option, &s, &opts, &msgs);
  if (s.help) {
    fs_longUsage();
    return 0;
  }
  fputs(msgs.c_str(), stderr);
  if (rc >= 0)
    return rc;
  if (!opts.force && !rc_confirm(prof, stdin, stderr))
    return 1;
  s.pid = static_cast<long>(opts.pid);
  fs_limit = opts.limit;

  fs_ch.pid = opts.pid;
  PlProcView &view = fs_view;
  bool &other = fs_other;
  if ((rc = rc_check_reach(&fs_ch, &view, &other)) >= 0)
    return rc;
  // The channel, the mode file and the dumps as the JVM's user (from the
  // first file on); the report and the kept dumps as the requester.
  if (other && (rc = rc_act_as(&fs_ch, view)) >= 0)
    return rc;
  fs_actingAsJvm = other;
  // A JVM that has ended has no user to ask: the files removed for it are
  // this tool's own user's.
  PlProcView seen;
  if (pl_proc_view(fs_ch.pid, &seen) != 0 && pl_proc_view(pl_getpid(), &seen) == 0)
    fs_view.uid = seen.uid;
  if ((rc = rc_prepare(&fs_ch)) >= 0)
    return rc;
  // The attach mechanism serves only a JVM: anything else is told it
  // cannot be reached, as without an agent.
  const bool agent = rc_agent_serves(&fs_ch);
  s.attach = !agent && pl_attach_is_jvm(fs_ch.pid) == 1;
  if (s.attach)
    rc_say_container_without_agent(&fs_ch);
  msgs.clear();
  bool ok = ms_check_combination(&s, &msgs);
  fputs(msgs.c_str(), stderr);
  if (!ok) {
    fs_longUsage();
    return 1;
  }
  if (!rq_mode_names(fs_ch.tmpdir, fs_ch.own_pid, fs_modePath, fs_lockPath)) {
    fputs("os_snprintf: error\n", stderr);
    fs_exit(1);
  }
  if (fs_ch.root[0]) {
    // In a container the dumps are made in the JVM's /tmp; -dir names
    // where the kept ones land on the host.
    char cwd[RC_PATH_MAX];
    s.keep_dir = !s.dir.empty() ? s.dir : pl_getcwd(cwd, sizeof cwd) == 0 ? cwd : ".";
    s.dir = fs_ch.jvm_dir;
  }
  if (s.dir.empty())
    s.dir = fs_ch.tmpdir;
  // The JVM writes an HPROF dump itself, from its own working folder.
  if (s.attach && !s.dir.empty() && s.dir[0] != '/' && s.dir[0] != pl_path_sep && s.dir.find(':') == std::string::npos) {
    char cwd[RC_PATH_MAX];
    if (pl_getcwd(cwd, sizeof cwd) == 0)
      s.dir = std::string(cwd) + pl_path_sep + s.dir;
  }
  bool exists = fs_modeExists();

  if (s.dstop) {
    fs_stopOperation(s);
    return 0;
  }
  if (s.status) {
    fs_status(s);
    return 0;
  }
  if (exists) {
    if (s.interval_given) {
      fprintf(stderr, "%d: Now processing previous request, this request canceled\n", static_cast<int>(s.pid));
      return 1;
    }
    int remembered = s.level;
    RqModeFile m = fs_readAll();
    s.current = m.count;
    s.level = m.level;
    s.interval = m.interval;
    s.max = m.max;
    s.base = m.base;
    size_t cut = s.base.rfind(pl_path_sep);
    if (cut == std::string::npos) {
      fputs("invalid heapdump file names\n", stderr);
      return 1;
    }
    // The JVM's user may write the mode file: for its JVM the dumps are
    // looked for only in the folder this tool asks for them, never in one
    // the file names.
    if (other && !fs_sameFolder(s.base.substr(0, cut), s.dir)) {
      fprintf(stderr, "%s: the heapdump mode file of process %d names another folder for its dumps than %s; "
              "nothing is read from there.\n", kName, static_cast<int>(s.pid), s.dir.c_str());
      return 1;
    }
    // Nor a name this tool would not make (its messages print it).
    if (other && (!ms_invalid_characters(s.base.substr(cut + 1)).empty() ||
                  !mwa_text_is_safe(s.base.data(), s.base.size()))) {
      fprintf(stderr, "%s: the heapdump mode file of process %d names dumps this tool does not make (%s); "
              "nothing is read from there.\n", kName, static_cast<int>(s.pid), mwa_safe_text(s.base).c_str());
      return 1;
    }
    s.prefix = s.base.substr(cut + 1);
    s.dir = s.base.substr(0, cut + 1);
    // The agent's series go on in the kind they began with.
    char first[RC_PATH_MAX];
    fs_format(first, "%s.%d.hprof", fs_host(s.base).c_str(), s.current);
    s.hprof = s.current > 0 && pl_file_exists(first) == 1 && fs_jvmOwns(first);
    if (!s.via.empty() && s.current > 0)
      fprintf(stderr, "%s: the series goes on as its first dump was made; -via is not used.\n", kName);
    if (s.removedump) {
      fs_removeDumps(s);
      fs_stopOperation(s);
      return 0;
    }
    if (s.interval != 0) {
      fprintf(stderr, "%d: Now processing previous request, this request canceled\n", static_cast<int>(s.pid));
      return 1;
    }
    if (s.start && s.current > 0) {
      fputs("-start option can be specified only at first.\n", stderr);
      return 1;
    }
    if (s.level_given)
      s.level = remembered;
    if (!fs_nextDumpCheck(s))
      fs_errorPath();
    s.manual = true;
  } else {
    // A series that ended by its count left its dumps: -removedump takes
    // them, -stop says so.
    // Only for a JVM, and only its user's files: anything else in a shared
    // folder is not this series'.
    const std::vector<std::string> ended = agent || s.attach ? fs_seriesDumps(s) : std::vector<std::string>();
    if (s.removedump && !ended.empty()) {
      for (const std::string &name : ended)
        fs_removeAsJvm(name.c_str(), fs_host(s.dir));
      fprintf(stderr, "Removed dumpfile: %s%s.?.*\n", fs_shown(fs_dumpDir(s)).c_str(), s.prefix.c_str());
      return 0;
    }
    if (s.removedump) {
      fprintf(stderr, "Cannot remove dumpfiles (JavaVM(PID=%d) isnot heapdump mode).\n", static_cast<int>(s.pid));
      return 1;
    }
    if (s.stop && !ended.empty()) {
      fprintf(stderr, "%s: no series of process %d runs: the last one ended; its %zu dumps are still in %s "
              "(%s removes them).\n", kName, static_cast<int>(s.pid), ended.size(), fs_shown(fs_dumpDir(s)).c_str(),
              fs_removeHint(s).c_str());
      return 1;
    }
    if (!fs_firstRunCheck(fs_host(s.dir), s.prefix))
      fs_errorPath();
    char base[RC_PATH_MAX];
    fs_format(base, "%s%c%s", s.dir.c_str(), pl_path_sep, s.prefix.c_str());
    s.base = base;
    if (s.interval <= 0)
      s.manual = true;
  }
  if (s.manual && !fs_roomFor(s))
    return 1;
  fs_header(s);
  if (!exists) {
    fs_createMode(s);
    fputs("... new heapdump mode file is created.\n\n", stderr);
  }
  if (s.manual)
    fs_markForDump(s.level);
  else
    fs_intervalLoop(s);
  fs_takeDump(s);
  fs_afterDump(s);
  fs_exit(0);
}
