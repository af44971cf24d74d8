/*
 * Starts, waits for, kills and lists processes on Linux through fork and exec, posix_spawn,
 * waitpid and /proc. A started child is described by a PlProcInfo whose pid drives pl_proc_wait
 * and pl_proc_terminate; pl_proc_release only clears fields and never reaps. pl_spawn_read and
 * pl_spawn_read_as return the read end of a pipe on the child's stdout together with a heap
 * PlPipeRun, and pl_spawn_close takes both to close the stream, reap the child and free the run.
 */
#include "platform/proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

extern char **environ;

int pl_proc_start(const char *cmdline, PlProcInfo *info) {
  std::vector<std::string> args = pl_split_command_line(cmdline);
  if (args.empty())
    return EINVAL;
  std::vector<char *> argv;
  // argv points into the strings of args, so args must stay alive until execv.
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The child reports a failed exec through a pipe that closes on exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return errno;
  // Taken before the fork so the child can tell whether it has already been reparented.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return err;
  }
  if (pid == 0) {
    // Ends with the caller; a caller gone before this line ends it now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the caller ended between fork and prctl, the death signal would never come; a changed
    // parent pid shows that case.
    if (getppid() != parent)
      _exit(127);
    execv(argv[0], argv.data());
    int err = errno;
    ssize_t n = write(report[1], &err, sizeof err);
    (void)n;
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until exec closes the pipe (read returns 0) or the child writes its errno; EINTR is
  // retried.
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A whole errno value means exec failed: the child already exited, so it is reaped here and the
  // error returned.
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    return err;
  }
  memset(info, 0, sizeof *info);
  info->pid = static_cast<uint32_t>(pid);
  info->process = 1; // a child is attached
  return 0;
}

// Ending a whole process tree is not supported here.
int pl_proc_terminate_tree(PlProcInfo *) { return ENOSYS; }

int pl_proc_spawn(const char *program, const char *const *argv, int flags, PlProcInfo *info) {
  std::string path = program;
  // Falls back to a ".sh" script only when the program is not executable and its last path part
  // has no dot: "tools/run" becomes "tools/run.sh". With no slash, rfind gives npos and the +1
  // wraps to 0, so the whole name is searched.
  if (access(path.c_str(), X_OK) != 0 && path.find('.', path.rfind('/') + 1) == std::string::npos &&
      access((path + ".sh").c_str(), X_OK) == 0)
    path += ".sh";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (flags & PL_SPAWN_QUIET)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc)
    return rc;
  memset(info, 0, sizeof *info);
  info->pid = static_cast<uint32_t>(pid);
  info->process = 1;
  return 0;
}

int pl_proc_wait(PlProcInfo *info, int timeout_ms, uint32_t *code, const char **op, int *err) {
  uint64_t start = pl_monotonic_ms();
  for (;;) {
    int status;
    // A negative timeout blocks inside waitpid; otherwise each pass only polls with WNOHANG.
    pid_t r = waitpid(static_cast<pid_t>(info->pid), &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (r == static_cast<pid_t>(info->pid)) {
      *code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                : 0xFFFFFFFFu; // ended by a signal
      // Returns 1 once the child is reaped; the same pid cannot be waited for again afterwards.
      return 1;
    }
    if (r < 0 && errno != EINTR) {
      *op = "WaitForSingleObject";
      *err = errno;
      return -1;
    }
    // With timeout 0 this returns 0 after one poll; a positive timeout polls every 5 ms until it
    // elapses.
    if (timeout_ms >= 0 && pl_monotonic_ms() - start >= static_cast<uint64_t>(timeout_ms))
      return 0;
    if (timeout_ms > 0)
      pl_sleep_ms(5);
  }
}

int pl_proc_terminate(PlProcInfo *info) {
  // SIGKILL does not reap the child; pl_proc_wait is still needed to collect it.
  return kill(static_cast<pid_t>(info->pid), SIGKILL) == 0 ? 0 : errno;
}

void pl_proc_release(PlProcInfo *info) {
  info->process = 0;
  info->thread = 0;
}

int pl_proc_snapshot(std::vector<PlProcEntry> *out, const char **op, int *err) {
  DIR *d = opendir("/proc");
  if (!d) {
    *op = "CreateToolhelp32Snapshot";
    *err = errno;
    return -1;
  }
  // The list is cleared only once /proc could be opened, so a failure leaves the caller's old list
  // in place.
  out->clear();
  while (struct dirent *e = readdir(d)) {
    char *end;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    // Only all-digit, nonzero names are process folders.
    if (*end || pid == 0)
      continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%lu/stat", pid);
    FILE *fp = fopen(path, "r");
    if (!fp)
      continue; // ended meanwhile
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const char *close = strrchr(buf, ')');
    char state;
    unsigned long ppid;
    if (!close || sscanf(close + 1, " %c %lu", &state, &ppid) != 2)
      continue;
    const char *open = strchr(buf, '(');
    // The name is the kernel's command name between the first "(" and the last ")", not a path;
    // zombies get an empty one.
    std::string exe = state == 'Z' || !open ? "" : std::string(open + 1, close);
    out->push_back({static_cast<uint32_t>(pid), static_cast<uint32_t>(ppid), exe});
  }
  closedir(d);
  return 0;
}

void pl_proc_kill_pid(uint32_t pid) {
  // pid 0 would signal the whole process group and pid 1 is init, so both are skipped.
  if (pid > 1)
    kill(static_cast<pid_t>(pid), SIGKILL);
}

int pl_proc_alive(uint32_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%lu/stat", static_cast<unsigned long>(pid));
  FILE *fp = fopen(path, "r");
  if (!fp)
    return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, fp);
  fclose(fp);
  buf[n] = '\0';
  const char *close = strrchr(buf, ')');
  // Reads the state letter after ") ", as in "12 (a b) S 1": a missing file, zombie (Z) or dead
  // (X) process counts as not alive.
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

struct PlPipeRun {
  pid_t pid;
};

FILE *pl_spawn_read(const char *const *argv, PlPipeRun **run) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicated stdout does not carry close-on-exec, while both original pipe ends close at
  // exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets the reader see end of file once the child exits.
  close(fds[1]);
  FILE *f = rc == 0 ? fdopen(fds[0], "r") : nullptr;
  if (!f) {
    close(fds[0]);
    if (rc == 0)
      waitpid(pid, nullptr, 0);
    return nullptr;
  }
  *run = new PlPipeRun{pid};
  return f;
}

FILE *pl_spawn_read_as(const char *const *argv, unsigned long uid, unsigned long gid,
                       const std::vector<std::string> &env, PlPipeRun **run) {
  // Made before the fork: the child only calls what is safe there.
  std::vector<char *> envp;
  for (const std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  std::string file = argv[0];
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Only what is safe after fork in a program that may have threads.
    const gid_t g = static_cast<gid_t>(gid);
    // Groups are set before the user id, because once the ids are no longer root the group changes
    // would be refused; any failure ends the child with 127.
    if (dup2(fds[1], STDOUT_FILENO) < 0 || setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
      _exit(127);
    execvpe(file.c_str(), const_cast<char *const *>(argv), envp.data());
    _exit(127);
  }
  close(fds[1]);
  FILE *f = fdopen(fds[0], "r");
  if (!f) {
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  *run = new PlPipeRun{pid};
  return f;
}

int pl_spawn_close(FILE *pipe, PlPipeRun *run) {
  // Closing the stream first means a child still writing gets a broken pipe instead of blocking on
  // a full pipe before waitpid.
  fclose(pipe);
  int st = 0;
  pid_t r;
  while ((r = waitpid(run->pid, &st, 0)) < 0 && errno == EINTR) {
  }
  delete run;
  if (r < 0)
    return -1;
  // The exit status, or -1 for a child ended by a signal or a failed wait; run is freed in every
  // case.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

