/*
 * Pins one process's root ("/proc/PID/root") as an open directory handle and resolves names inside
 * it, so that callers can tell whether a path lies under it and act on it there. pl_inroot_pin
 * fills the single global fs_pin (pid, start time, optional pidfd, root handle, prefix); every
 * other call reads it, and rootfd below zero means nothing is pinned. inr_under matches a path
 * against the prefix, and inr_parent, inr_open_dir and inr_socket_name open names through
 * fs_resolve, relative to the root handle. Pinning again first unpins, so at most one root is held
 * at a time.
 */
#include "platform/inroot.h"
#include "inroot_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// rootfd is the pin's marker (-1 when unpinned); pidfd stays -1 when pidfd_open fails, and prefix
// holds "/proc/PID/root" for inr_under to compare.
struct Pin {
  unsigned long pid = 0;
  int pidfd = -1;
  int rootfd = -1;
  unsigned long long start = 0;
  char prefix[64] = "";
  size_t prefix_len = 0;
};
Pin fs_pin;

// The process's start time (field 22 of its stat): a pid reused by another
// process has another. 0 when it cannot be read.
unsigned long long fs_startTime(unsigned long pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%lu/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return 0;
  buf[n] = '\0';
  // The name in parentheses may hold anything: count from its end.
  char *p = strrchr(buf, ')');
  if (!p)
    return 0;
  unsigned long long v = 0;
  // p starts on the ')' closing field 2, and each space moves to the next field, so the loop stops
  // with p at the first character of field 22.
  for (int field = 2; *p && field < 22; ++p)
    if (*p == ' ')
      ++field;
  if (sscanf(p, "%llu", &v) != 1)
    return 0;
  return v;
}

// Opens inner from the root's handle, resolved inside it. Where openat2 is
// missing (older kernels) the path is walked name by name, no link at all
// followed.
int fs_resolve(const char *inner, int oflags) {
  open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(oflags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const char *rel = inner;
  while (*rel == '/')
    ++rel;
  // RESOLVE_IN_ROOT makes rootfd act as "/", so absolute links and ".." stay inside the root; a
  // path of only slashes opens "." (the root itself).
  long fd = syscall(SYS_openat2, fs_pin.rootfd, *rel ? rel : ".", &how, sizeof how);
  if (fd >= 0)
    return static_cast<int>(fd);
  // Only a kernel without openat2 takes the walk below; any other failure is returned as -errno.
  if (errno != ENOSYS)
    return -errno;
  // A copy, so that closing dir on each step never closes the pinned handle.
  int dir = dup(fs_pin.rootfd);
  if (dir < 0)
    return -errno;
  std::string path = rel;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".")
      continue;
    // The walk keeps no record of where it came from, so ".." is refused outright rather than
    // resolved.
    if (part == "..") {
      close(dir);
      return -EXDEV;
    }
    const bool last = pos >= path.size();
    // Folders on the way are opened O_PATH; only the last name gets the caller's flags, and
    // O_NOFOLLOW on every step means no name is followed as a link.
    int next = openat(dir, part.c_str(), (last ? oflags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close(), which may change errno.
    int e = errno;
    close(dir);
    if (next < 0)
      return -e;
    dir = next;
  }
  return dir;
}

} // namespace

int pl_inroot_pin(unsigned long pid) {
  pl_inroot_unpin();
  if (pid == 0)
    return ESRCH;
  Pin p;
  p.pid = pid;
  // Read before the root is opened and compared again after, so a pid reused in between is caught.
  p.start = fs_startTime(pid);
  if (p.start == 0)
    return ESRCH;
  long pfd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  p.pidfd = pfd >= 0 ? static_cast<int>(pfd) : -1;
  snprintf(p.prefix, sizeof p.prefix, "/proc/%lu/root", pid);
  p.prefix_len = strlen(p.prefix);
  p.rootfd = open(p.prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int e = p.rootfd < 0 ? errno : 0;
  // The root must be the pinned process's: the same start time after the
  // open means the pid was not reused meanwhile.
  if (e == 0 && fs_startTime(pid) != p.start)
    e = ESRCH;
  if (e) {
    if (p.rootfd >= 0)
      close(p.rootfd);
    if (p.pidfd >= 0)
      close(p.pidfd);
    // ENOENT from /proc means the process has gone, reported as ESRCH.
    return e == ENOENT ? ESRCH : e;
  }
  fs_pin = p;
  return 0;
}

void pl_inroot_unpin() {
  if (fs_pin.rootfd >= 0)
    close(fs_pin.rootfd);
  if (fs_pin.pidfd >= 0)
    close(fs_pin.pidfd);
  fs_pin = Pin();
}

int pl_inroot_alive() {
  if (fs_pin.rootfd < 0)
    return -1;
  // 0 when the process has exited, its pid now belongs to another process, or its stat cannot be
  // read.
  return fs_startTime(fs_pin.pid) == fs_pin.start ? 1 : 0;
}

int pl_inroot_signal(unsigned long pid, int sig) {
  if (fs_pin.rootfd < 0 || fs_pin.pid != pid)
    return kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
  if (fs_pin.pidfd >= 0)
    return syscall(SYS_pidfd_send_signal, fs_pin.pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
  // No process handle (an older kernel): the start time, checked just before.
  if (pl_inroot_alive() != 1)
    return ESRCH;
  return kill(static_cast<pid_t>(fs_pin.pid), sig) == 0 ? 0 : errno;
}

bool inr_under(const char *path, const char **inner) {
  if (fs_pin.rootfd < 0 || strncmp(path, fs_pin.prefix, fs_pin.prefix_len) != 0)
    return false;
  const char *rest = path + fs_pin.prefix_len;
  // With pid 12 pinned, "/proc/12/root" gives inner "/", while "/proc/12/rootfs" shares the prefix
  // but is refused here.
  if (*rest != '\0' && *rest != '/')
    return false;
  *inner = *rest ? rest : "/";
  return true;
}

int inr_parent(const char *inner, std::string *name) {
  std::string p = inner;
  // "/a/b/" becomes "/a/b": name "b", folder "/a"; "/" leaves an empty name and gets EINVAL.
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  size_t cut = p.rfind('/');
  *name = cut == std::string::npos ? p : p.substr(cut + 1);
  if (name->empty() || *name == "." || *name == "..")
    return -EINVAL;
  std::string dir = cut == std::string::npos || cut == 0 ? "/" : p.substr(0, cut);
  return fs_resolve(dir.c_str(), O_PATH | O_DIRECTORY);
}

int inr_open_dir(const char *inner) { return fs_resolve(inner, O_RDONLY | O_DIRECTORY | O_NONBLOCK); }

int inr_socket_name(const char *inner, std::string *name, int *fd, unsigned *uid) {
  *fd = -1;
  std::string last;
  int dir = inr_parent(inner, &last);
  if (dir < 0)
    return -dir;
  // O_PATH with O_NOFOLLOW opens the entry itself, even a link, so the fstat below sees what the
  // name really is.
  int s = openat(dir, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int e = s < 0 ? errno : 0;
  close(dir);
  if (e)
    return e;
  struct stat st;
  if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    close(s);
    return ENOTSOCK;
  }
  *fd = s;
  *uid = st.st_uid;
  *name = "/proc/self/fd/" + std::to_string(s);
  return 0;
}
