#include "platform/attach.h"
#include "platform/inroot.h"
#include "platform/procinfo.h"
#include "inroot_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

struct PlAttach {
  int fd;
};

namespace {

long long fs_nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Who may own the JVM's files: the caller, and the JVM's own user.
bool fs_ownerOk(uid_t owner, uid_t jvm) { return owner == geteuid() && owner == jvm; }

// The socket: a socket, not a link, the right owner; under a pinned root
// (a container's) found inside it and named through a descriptor for the
// connect (*held, closed after it). 0, ENOENT or EPERM.
int fs_checkSocket(const std::string &path, uid_t jvm, std::string *target, int *held) {
  *held = -1;
  *target = path;
  const char *inner;
  if (inr_under(path.c_str(), &inner)) {
    unsigned owner = 0;
    int e = inr_socket_name(inner, target, held, &owner);
    if (e == ENOTSOCK)
      return EPERM;
    if (e)
      return e == ENOENT ? ENOENT : e;
    if (!fs_ownerOk(owner, jvm)) {
      close(*held);
      *held = -1;
      return EPERM;
    }
    return 0;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? ENOENT : errno;
  if (!S_ISSOCK(st.st_mode) || !fs_ownerOk(st.st_uid, jvm))
    return EPERM;
  return 0;
}

// The trigger file this process made and has not removed yet: its folder
// and name, so that an interrupted wait removes it too (from a signal
// handler: fixed storage, unlinkat only).
int fs_triggerDir = -1;
char fs_triggerName[64];

void fs_dropTrigger() {
  if (fs_triggerDir < 0)
    return;
  unlinkat(fs_triggerDir, fs_triggerName, 0);
  close(fs_triggerDir);
  fs_triggerDir = -1;
}

// The trigger file the JVM looks for before it starts its listener: made
// new, or one of ours left behind; never another user's, never a link,
// never outside the JVM's own file system. 0 with it noted (to remove), or
// an errno value.
int fs_trigger(unsigned long pid, const PlProcView &v, uid_t jvm) {
  // The JVM's names carry its own pid; its folders are reached from here.
  const std::string name = ".attach_pid" + std::to_string(v.own_pid);
  const std::string places[] = {"/proc/" + std::to_string(pid) + "/cwd", std::string(v.root) + "/tmp"};
  int last = EACCES;
  for (const std::string &p : places) {
    const char *inner;
    std::string leaf;
    int dir = inr_under((p + "/" + name).c_str(), &inner) ? inr_parent(inner, &leaf)
                                                          : open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      last = dir < -1 ? -dir : errno;
      continue;
    }
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      last = errno;
      close(dir);
      if (last == ELOOP)
        return EPERM;
      continue;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fs_ownerOk(st.st_uid, jvm);
    close(fd);
    if (!ok) {
      close(dir);
      return EPERM;
    }
    fs_triggerDir = dir;
    snprintf(fs_triggerName, sizeof fs_triggerName, "%s", name.c_str());
    return 0;
  }
  return last;
}

// Whether the process catches SIGQUIT (SigCgt of its status): a JVM does,
// with its attach listener behind it; a program that does not would end.
bool fs_catchesQuit(unsigned long pid) {
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(status.c_str(), "re");
  if (!f)
    return false;
  char line[256];
  unsigned long long mask = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, f))
    found = sscanf(line, "SigCgt: %llx", &mask) == 1;
  fclose(f);
  return found && (mask & (1ULL << (SIGQUIT - 1))) != 0;
}

} // namespace

int pl_attach_supported() { return 1; }

int pl_attach_is_jvm(unsigned long pid) {
  std::string maps = "/proc/" + std::to_string(pid) + "/maps";
  FILE *f = fopen(maps.c_str(), "re");
  if (!f)
    return -1;
  char line[4096];
  int found = 0;
  while (!found && fgets(line, sizeof line, f))
    found = strstr(line, "/libjvm.so") != nullptr;
  fclose(f);
  return found;
}

void pl_attach_cleanup() { fs_dropTrigger(); }

int pl_attach_open(unsigned long pid, int timeout_ms, PlAttach **out) {
  *out = nullptr;
  struct stat proc;
  if (pid == 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0)
    return ESRCH;
  const uid_t jvm = proc.st_uid;
  // A JVM in a container: its own pid, its /tmp through its root.
  PlProcView v;
  if (pl_proc_view(pid, &v) != 0)
    return ESRCH;
  const std::string path = std::string(v.root) + "/tmp/.java_pid" + std::to_string(v.own_pid);
  sockaddr_un sa;
  if (path.size() >= sizeof sa.sun_path)
    return ENAMETOOLONG;
  std::string target;
  int held = -1;
  int e = fs_checkSocket(path, jvm, &target, &held);
  if (e == ENOENT) {
    // Only a JVM takes SIGQUIT as a request: another program would end.
    if (pl_attach_is_jvm(pid) != 1 || !fs_catchesQuit(pid))
      return ESRCH;
    if ((e = fs_trigger(pid, v, jvm)) != 0)
      return e;
    // The pinned process itself where it is pinned: never one that took
    // its pid since.
    e = pl_inroot_signal(pid, SIGQUIT);
    if (e != 0) {
      fs_dropTrigger();
      return e;
    }
    const long long end = fs_nowMs() + timeout_ms;
    int wait = 10;
    while ((e = fs_checkSocket(path, jvm, &target, &held)) == ENOENT && fs_nowMs() < end) {
      usleep(static_cast<useconds_t>(wait) * 1000);
      wait = wait < 200 ? wait * 2 : 200;
    }
    fs_dropTrigger();
    if (e == ENOENT)
      return ETIMEDOUT;
  }
  if (e != 0)
    return e;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    e = errno;
    if (held >= 0)
      close(held);
    return e;
  }
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", target.c_str());
  // Not forever: a listener that never accepts holds no one past the limit.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  e = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ? errno : 0;
  if (held >= 0)
    close(held);
  if (e) {
    close(fd);
    return e;
  }
  // The other end must be the JVM itself, not whoever made the name.
  ucred peer;
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || static_cast<unsigned long>(peer.pid) != pid ||
      peer.uid != jvm) {
    close(fd);
    return EPERM;
  }
  *out = new PlAttach{fd};
  return 0;
}

int pl_attach_send(PlAttach *a, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = send(a->fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int pl_attach_recv(PlAttach *a, void *buf, size_t size, int timeout_ms, size_t *got) {
  *got = 0;
  pollfd p = {a->fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (r < 0)
    return errno;
  if (r == 0)
    return ETIMEDOUT;
  ssize_t n;
  while ((n = recv(a->fd, buf, size, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0)
    return errno;
  *got = static_cast<size_t>(n);
  return 0;
}

void pl_attach_close(PlAttach *a) {
  if (!a)
    return;
  close(a->fd);
  delete a;
}
