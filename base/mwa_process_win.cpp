/*
 * Starts one child process on Windows from an argument vector, watches for its end or ends it, and
 * can end a whole process tree. MwaProcess_start joins the arguments into one command line using
 * mwa_quoteArg's quoting and hands it to pl_proc_start. fs_observe serves both
 * MwaProcess_isRunning and MwaProcess_waitEnd; once it sees the end, it records the exit code and
 * releases the handles. A zero pi.process means no child is attached: calloc in MwaProcess_new
 * sets it, and it is zero again once the end has been observed, so a start needs a fresh or
 * finished process. MwaProcess_killTree prefers the system's whole-tree end and otherwise walks a
 * snapshot of parent ids.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "mwa_process.h"

static const char fs_moduleName[] = "mwa_process_win";

// calloc zeroes every field, so a new process has no child attached and exitCode 0. If allocation
// fails, it returns NULL with the error set to "malloc".
MwaProcess *MwaProcess_new(MwaErrorInfo *pErrorInfo) {
  MWA_CHECK(pErrorInfo != NULL);
  MwaProcess *p = static_cast<MwaProcess *>(calloc(1, sizeof(MwaProcess)));
  if (!p && pErrorInfo)
    MwaErrorInfo_set(pErrorInfo, "malloc", -1);
  return p;
}

void MwaProcess_free(MwaProcess *process) {
  MWA_CHECK(process != NULL);
  if (!process)
    return;
  pl_proc_release(&process->pi);
  free(process);
}

// Writes arg in a form that splitting the command line reads back as the same argument, with no
// terminating NUL, and returns the bytes written. out must hold 2*length+2 bytes, which is the
// worst case: a quoted argument made only of backslashes or quotes.
size_t mwa_quoteArg(const char *arg, size_t length, char *out) {
  // Only a space or a tab makes the argument quoted. An empty argument therefore writes nothing at
  // all.
  bool quote = memchr(arg, ' ', length) || memchr(arg, '\t', length);
  size_t n = 0;
  if (quote)
    out[n++] = '"';
  for (size_t i = 0; i < length;) {
    size_t slashes = 0;
    while (i < length && arg[i] == '\\') {
      ++slashes;
      ++i;
    }
    bool beforeQuote = i < length && arg[i] == '"';
    bool beforeClose = i == length && quote;
    size_t copies = (beforeQuote || beforeClose) ? slashes * 2 : slashes;
    memset(out + n, '\\', copies);
    n += copies;
    if (i < length) {
      // An embedded quote gets one more backslash after the doubled run. So a, two backslashes, a
      // quote, b becomes a, five backslashes, a quote, b.
      if (arg[i] == '"')
        out[n++] = '\\';
      out[n++] = arg[i++];
    }
  }
  if (quote)
    out[n++] = '"';
  MWA_CHECK(n <= length * 2 + 2);
  return n;
}

// Each argument is given 2*len+2 bytes for its worst quoted form plus 1 for the blank after it,
// and room starts at 1 for the NUL. For {"a b"}, need is 9 and room is 10, while the quoted form
// takes 5. args is NULL-terminated, and the caller frees the result.
char *mwa_buildCommandLine(const char *const *args, MwaErrorInfo *pErrorInfo) {
  size_t room = 1, scratchSize = 0;
  for (const char *const *a = args; *a; ++a) {
    size_t need = 2 * strlen(*a) + 3;
    room += need;
    if (need > scratchSize)
      scratchSize = need;
  }
  char *cmd = static_cast<char *>(malloc(room));
  // Each argument is quoted into scratch, which is sized for the largest one, then copied on. If
  // either allocation fails, both buffers are freed and NULL is returned with "malloc" set.
  char *scratch = static_cast<char *>(malloc(scratchSize + 1));
  if (!cmd || !scratch) {
    free(cmd);
    free(scratch);
    MwaErrorInfo_set(pErrorInfo, "malloc", -1);
    return nullptr;
  }
  char *p = cmd;
  for (const char *const *a = args; *a; ++a) {
    // Blanks go only between arguments, so an empty argument still leaves its blank.
    if (a != args)
      *p++ = ' ';
    size_t n = mwa_quoteArg(*a, strlen(*a), scratch);
    memcpy(p, scratch, n);
    p += n;
    MWA_CHECK(static_cast<size_t>(p - cmd) < room);
  }
  *p = '\0';
  free(scratch);
  return cmd;
}

// Returns 1 once the child is created. It returns 0 with pErrorInfo set: "malloc" if the command
// line cannot be built, or "CreateProcess" with pl_proc_start's code. The command line is freed in
// both cases.
int MwaProcess_start(MwaProcess *process, const char *const *args, MwaErrorInfo *pErrorInfo) {
  MWA_CHECK(process != NULL);
  MWA_CHECK(args != NULL);
  MWA_CHECK(process->pi.process == 0);
  char *cmd = mwa_buildCommandLine(args, pErrorInfo);
  if (!cmd)
    return 0;
  int rc = pl_proc_start(cmd, &process->pi);
  free(cmd);
  if (rc) {
    MwaErrorInfo_set(pErrorInfo, "CreateProcess", rc);
    return 0;
  }
  return 1;
}

// Observes the child's end: 1 ended (or none attached), 0 runs, -1 failed.
static int fs_observe(MwaProcess *process, int timeout, MwaErrorInfo *pErrorInfo) {
  if (process->pi.process == 0)
    return 1;
  // op starts as "unknown" so that an error still names something if the wait does not set it.
  uint32_t code = 0;
  const char *op = "unknown";
  int err = 0;
  int r = pl_proc_wait(&process->pi, timeout, &code, &op, &err);
  if (r < 0) {
    MwaErrorInfo_set(pErrorInfo, op, err);
    return -1;
  }
  if (r == 0)
    return 0;
  // The exit code is kept and the handles released together. Every later call then finds no child
  // and returns 1 at once, so the end is observed only once.
  process->exitCode = code;
  pl_proc_release(&process->pi);
  return 1;
}

int MwaProcess_isRunning(MwaProcess *process, MwaErrorInfo *pErrorInfo) {
  MWA_CHECK(process != NULL);
  MWA_CHECK(pErrorInfo != NULL);
  // A timeout of 0 polls. A result of 0 covers both an ended child and a failed wait; a failed
  // wait also sets pErrorInfo.
  return fs_observe(process, 0, pErrorInfo) == 0 ? 1 : 0;
}

int MwaProcess_waitEnd(MwaProcess *process, MwaErrorInfo *pErrorInfo) {
  MWA_CHECK(process != NULL);
  MWA_CHECK(pErrorInfo != NULL);
  // A timeout of -1 is passed to the wait. Returns 1 if the child has ended or none is attached,
  // and 0 if the wait failed.
  return fs_observe(process, -1, pErrorInfo) == 1 ? 1 : 0;
}

int MwaProcess_terminate(MwaProcess *process, MwaErrorInfo *pErrorInfo) {
  MWA_CHECK(process != NULL);
  MWA_CHECK(pErrorInfo != NULL);
  if (process->pi.process == 0)
    return 1;
  // Terminating leaves the handles and exit code as they are. The child stays attached until
  // waitEnd or isRunning observes its end.
  int rc = pl_proc_terminate(&process->pi);
  if (rc) {
    MwaErrorInfo_set(pErrorInfo, "TerminateProcess", rc);
    return 0;
  }
  return 1;
}

// Appends one (pid, ppid) entry for each process in a system snapshot. If the snapshot fails with
// err 0, pErrorInfo is cleared and 0 is returned, which MwaProcess_killTree treats as "no list,
// nothing wrong". A failed push returns 0 and can leave only part of the entries in list.
int mwa_listProcesses(ProcessEntryArray *list, MwaErrorInfo *pErrorInfo) {
  std::vector<PlProcEntry> entries;
  const char *op = "unknown";
  int err = 0;
  if (pl_proc_snapshot(&entries, &op, &err) != 0) {
    if (err == 0)
      MwaErrorInfo_clear(pErrorInfo);
    else
      MwaErrorInfo_set(pErrorInfo, op, err);
    return 0;
  }
  for (const PlProcEntry &e : entries) {
    MwaProcessEntry x = {e.pid, e.ppid};
    if (!ProcessEntryArray_pushBack(list, &x)) {
      MwaErrorInfo_set(pErrorInfo, "ProcessEntryArray_pushBack", 8);
      return 0;
    }
  }
  return 1;
}

// Works depth first: each child's own descendants are ended before the child, so grandchildren go
// before their parents. seen skips pids already visited, so a cycle of reused ids cannot recurse
// without end; an entry naming itself as its parent is skipped too. Example with entries 1<-0,
// 2<-1 and 1<-2, starting from 0: 1 is taken, then 2, then 1 again is found in seen; 2 is ended,
// then 1.
static void fs_killDescendants(ProcessEntryArray *list, uint32_t pid, std::set<uint32_t> *seen) {
  MwaProcessEntry *e = ProcessEntryArray_getBuffer(list);
  int32_t n = ProcessEntryArray_getSize(list);
  for (int32_t i = 0; i < n; ++i) {
    if (e[i].ppid != pid || e[i].pid == pid || !seen->insert(e[i].pid).second)
      continue;
    fs_killDescendants(list, e[i].pid, seen);
    pl_proc_kill_pid(e[i].pid);
  }
}

void mwa_killDescendants(ProcessEntryArray *list, uint32_t pid) {
  // Seeding seen with pid keeps the root out of the walk, even when a cycle lists it as its own
  // descendant.
  std::set<uint32_t> seen = {pid};
  fs_killDescendants(list, pid, &seen);
}

int MwaProcess_killTree(MwaProcess *process, MwaErrorInfo *pErrorInfo) {
  if (process->pi.pid == 0)
    return 1;
  // Where the system keeps the tree together it ends it whole; walking
  // parent ids could reach a process that took a freed id.
  int rc = pl_proc_terminate_tree(&process->pi);
  if (rc == 0)
    return 1;
  // Only ENOSYS, meaning no whole-tree end is available, falls through to the walk. Any other code
  // fails with "TerminateJobObject".
  if (rc != ENOSYS) {
    MwaErrorInfo_set(pErrorInfo, "TerminateJobObject", rc);
    return 0;
  }
  ProcessEntryArray *list = ProcessEntryArray_new();
  if (!list) {
    MwaErrorInfo_set(pErrorInfo, "ProcessEntryArray_new", 0);
    return 0;
  }
  int result;
  // Descendants are ended before the child itself. If listing failed with err 0, only the child is
  // ended; any other listing failure returns 0 with its error.
  if (mwa_listProcesses(list, pErrorInfo)) {
    mwa_killDescendants(list, process->pi.pid);
    result = MwaProcess_terminate(process, pErrorInfo);
  } else if (pErrorInfo->err == 0) {
    result = MwaProcess_terminate(process, pErrorInfo);
  } else {
    result = 0;
  }
  ProcessEntryArray_free(list);
  return result;
}
