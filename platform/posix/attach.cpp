#include "platform/attach.h"
#include "platform/procinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The socket: a socket, not a link, the right owner. 0, ENOENT or EPERM.
int fs_checkSocket(const std::string &path, uid_t jvm) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? ENOENT : errno;
  if (!S_ISSOCK(st.st_mode) || !fs_ownerOk(st.st_uid, jvm))
    return EPERM;
  return 0;
}

// The trigger file the JVM looks for before it starts its listener: made
// new, or one of ours left behind; never another user's, never a link.
// 0 with the path made (to remove), or an errno value.
int fs_trigger(unsigned long pid, const PlProcView &v, uid_t jvm, std::string *made) {
  // The JVM's names carry its own pid; its folders are reached from here.
  const std::string name = "/.attach_pid" + std::to_string(v.own_pid);
  const std::string places[] = {"/proc/" + std::to_string(pid) + "/cwd" + name, std::string(v.root) + "/tmp" + name};
  int last = EACCES;
  for (const std::string &p : places) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      if (errno == ELOOP)
        return EPERM;
      last = errno;
      continue;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fs_ownerOk(st.st_uid, jvm);
    close(fd);
    if (!ok)
      return EPERM;
    *made = p;
    return 0;
  }
  return last;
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
  int e = fs_checkSocket(path, jvm);
  if (e == ENOENT) {
    // Only a JVM takes SIGQUIT as a request: another program would end.
    if (pl_attach_is_jvm(pid) != 1)
      return ESRCH;
    std::string trigger;
    if ((e = fs_trigger(pid, v, jvm, &trigger)) != 0)
      return e;
    if (kill(static_cast<pid_t>(pid), SIGQUIT) != 0) {
      e = errno;
      unlink(trigger.c_str());
      return e;
    }
    const long long end = fs_nowMs() + timeout_ms;
    int wait = 10;
    while ((e = fs_checkSocket(path, jvm)) == ENOENT && fs_nowMs() < end) {
      usleep(static_cast<useconds_t>(wait) * 1000);
      wait = wait < 200 ? wait * 2 : 200;
    }
    unlink(trigger.c_str());
    if (e == ENOENT)
      return ETIMEDOUT;
  }
  if (e != 0)
    return e;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    e = errno;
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
