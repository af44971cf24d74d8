/*
 * Reports facts about this process and its environment: pid, executable folder, environment
 * variables, user name and command line. It also reads other processes' ids and mount namespace
 * from /proc/<pid>/status and /proc/<pid>/ns/mnt. pl_act_as switches the effective group and user
 * and pl_act_as_self switches back, sharing the supplementary group list saved in fs_ownGroups. A
 * few calls give fixed answers on this platform.
 */
#include "platform/procinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned long pl_getpid() { return static_cast<unsigned long>(getpid()); }

int pl_self_dir(char *buf, size_t size) {
  if (size < 2)
    return ERANGE;
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n < 0)
    return errno;
  // readlink does not add a terminator; a result that fills the buffer may be cut short, so it is
  // refused.
  if (static_cast<size_t>(n) >= size - 1)
    return ENAMETOOLONG;
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  if (!slash)
    return ENOENT;
  // For an executable directly under "/", the folder is "/" itself; "/usr/bin/x" gives "/usr/bin".
  if (slash == buf)
    slash[1] = '\0';
  else
    *slash = '\0';
  return 0;
}

int pl_setenv(const char *name, const char *value) {
  // A null value removes the variable.
  int rc = value ? setenv(name, value, 1) : unsetenv(name);
  return rc == 0 ? 0 : errno;
}

const char pl_path_list_sep = ':';

int pl_env_exists(const char *name) { return getenv(name) != nullptr; }

long pl_getenv(const char *name, char *buf, size_t size) {
  const char *v = getenv(name);
  if (!v)
    return -1;
  size_t n = strlen(v);
  if (n < size)
    memcpy(buf, v, n + 1);
  // Returns the length without the terminator and copies only when it fits: for "abc", size 3
  // copies nothing and returns 3, while size 4 copies.
  return static_cast<long>(n);
}

int pl_user_name(char *buf, size_t size) {
  struct passwd *pw = getpwuid(geteuid());
  // Looks up the effective user, and falls back to USER only when there is no passwd entry.
  const char *name = pw ? pw->pw_name : getenv("USER");
  if (!name || strlen(name) >= size)
    return ENOENT;
  memcpy(buf, name, strlen(name) + 1);
  return 0;
}

void pl_command_line(int argc, char **argv, char *buf, size_t size) {
  if (size == 0)
    return;
  buf[0] = '\0';
  size_t n = 0;
  for (int i = 0; i < argc; ++i) {
    int w = snprintf(buf + n, size - n, "%s%s", i ? " " : "", argv[i]);
    // An argument that does not fit is left cut short by snprintf and the loop stops there;
    // arguments are joined by single spaces without quoting.
    if (w < 0 || static_cast<size_t>(w) >= size - n)
      break;
    n += static_cast<size_t>(w);
  }
}

int pl_is_wow64() { return 0; }
int pl_reg_has_view_delete() { return 0; }

int pl_stderr_is_terminal() { return isatty(STDERR_FILENO) ? 1 : 0; }

void pl_utf8_args(int *, char ***) {}

int pl_proc_view(unsigned long pid, PlProcView *v) {
  memset(v, 0, sizeof *v);
  v->own_pid = pid;
  char path[64];
  snprintf(path, sizeof path, "/proc/%lu/status", pid);
  // "e" opens the file close-on-exec.
  FILE *f = fopen(path, "re");
  if (!f)
    return errno == ENOENT ? ESRCH : errno;
  char line[512];
  bool uid = false, gid = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long real = 0, eff = 0;
    if (strncmp(line, "NSpid:", 6) == 0) {
      // The last value is the pid in the process's own namespace.
      for (char *p = line + 6, *end = nullptr;; p = end) {
        unsigned long n = strtoul(p, &end, 10);
        if (end == p)
          break;
        v->own_pid = n;
      }
    } else if (sscanf(line, "Uid: %lu %lu", &real, &eff) == 2) {
      v->uid = eff;
      uid = true;
    } else if (sscanf(line, "Gid: %lu %lu", &real, &eff) == 2) {
      v->gid = eff;
      gid = true;
    }
  }
  fclose(f);
  // A status file without both lines is treated as unreadable.
  if (!uid || !gid)
    return EIO;
  v->other_user = v->uid != static_cast<unsigned long>(geteuid());
  // Another mount namespace: its files are reached through its root.
  struct stat mine, its;
  char ns[64];
  snprintf(ns, sizeof ns, "/proc/%lu/ns/mnt", pid);
  if (stat("/proc/self/ns/mnt", &mine) == 0 && stat(ns, &its) == 0 &&
      (mine.st_ino != its.st_ino || mine.st_dev != its.st_dev))
    snprintf(v->root, sizeof v->root, "/proc/%lu/root", pid);
  else if (stat(ns, &its) != 0 && errno == EACCES)
    snprintf(v->root, sizeof v->root, "/proc/%lu/root", pid); // cannot tell: the sure way
  return 0;
}

namespace {
// This process's own supplementary groups while it acts as another user.
gid_t fs_ownGroups[256];
// -1 means no group list is saved; pl_act_as_self restores the list only when one is.
int fs_ownGroupCount = -1;
} // namespace

int pl_act_as(unsigned long uid, unsigned long gid) {
  // Root's supplementary groups would go along with the other user's ids:
  // the user acted as has its own group and no other. Groups and group
  // first: once the user is not root, neither could be changed.
  if (geteuid() == 0 && fs_ownGroupCount < 0) {
    int n = getgroups(256, fs_ownGroups);
    if (n < 0)
      return errno;
    const gid_t only = static_cast<gid_t>(gid);
    if (setgroups(1, &only) != 0)
      return errno;
    fs_ownGroupCount = n;
  }
  if (setegid(static_cast<gid_t>(gid)) != 0) {
    int e = errno;
    // Undoes whatever part of the switch already happened before reporting the error.
    pl_act_as_self();
    return e;
  }
  if (seteuid(static_cast<uid_t>(uid)) != 0) {
    int e = errno;
    pl_act_as_self();
    return e;
  }
  return 0;
}

int pl_act_as_self() {
  // The user id comes back first so that root regains the right to change its group and groups.
  if (seteuid(getuid()) != 0)
    return errno;
  if (setegid(getgid()) != 0)
    return errno;
  if (fs_ownGroupCount >= 0 && geteuid() == 0) {
    if (setgroups(static_cast<size_t>(fs_ownGroupCount), fs_ownGroups) != 0)
      return errno;
    // Reset so the next pl_act_as saves the list again.
    fs_ownGroupCount = -1;
  }
  return 0;
}

int pl_unprivileged_ids(unsigned long *uid, unsigned long *gid) {
  struct passwd *pw = getpwnam("nobody");
  *uid = pw ? pw->pw_uid : 65534;
  *gid = pw ? pw->pw_gid : 65534;
  return 0;
}

void pl_env_list(std::vector<std::string> *out) {
  out->clear();
  for (char **e = environ; e && *e; ++e)
    out->push_back(*e);
}

// The real id is checked too, so a root process still counts as root while it acts as another user
// through pl_act_as.
int pl_is_root() { return geteuid() == 0 || getuid() == 0; }
