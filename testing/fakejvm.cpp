// fakejvm: a hostile stand-in for a JVM, for the tests of the request
// tools against a container. It looks like a HotSpot JVM from outside (a
// file named libjvm.so mapped, SIGQUIT caught, the attach listener
// started by trigger file and SIGQUIT, optionally the agent's mailslot)
// and answers with plants instead of what was asked for.
//
//   fakejvm --ready FILE [--plant KIND] [--at WHERE] [--secret PATH]
//           [--agent] [--nocatch]
//
// WHERE is the name the plant goes to:
//   dump     the name of a dumpheap command (then "0\n" is the reply)
//   earlier  the dump before the one a dumpheap command asks for, which
//            is made whole (a swap after that dump was checked)
//   mode     memsnap's mode file, before any tool runs
//   request  the request file of the tool that wakes it (replaced)
//   reqname  objtally's request file name, before any tool runs
//   profile  objtally's profile name, at its wake-up (then answered)
// KIND is what goes there: abslink (to the secret), rellink (out by
// "../.."), fifo, sparse (1 TiB), socket, valid (a small HPROF or
// profile), modebase (a valid dump, and the mode file's base moved to a
// folder of its own that is a link to the secret's folder), modename (the
// same, the base a name with terminal controls in its own folder). Two kinds
// concern the reply itself: trickle (a byte every 2 s, never ending) and
// hold (the reply after 3 s).
//
// --nocatch leaves SIGQUIT at its default: a program that would end on it.
// --ready gets the process's own pid once it is set up. Ends after 120 s.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hprof.h"
#include "platform/clock.h"
#include "platform/mailslot.h"
#include "reqcodec.h"

namespace {

struct Args {
  std::string ready, plant = "valid", at = "dump", secret;
  bool agent = false, nocatch = false;
};

volatile sig_atomic_t fs_quit = 0;
void fs_onQuit(int) { fs_quit = 1; }

int fs_dumps = 0;

bool fs_writeText(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// A listening or bound UNIX socket at path; the descriptor stays open.
int fs_bind(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// A modest valid file of the kind the name asks for.
bool fs_valid(const std::string &path) {
  if (path.size() > 6 && path.compare(path.size() - 6, 6, ".hprof") == 0)
    return hp_write_synthetic(path, 300, fs_dumps++, 7, false);
  return fs_writeText(path, "# tovxjvm heap profile 1\npid: 1\ntime: now\noptions: -instance\n"
                            "[instances] 1 classes, 3 objects, 48 bytes\n         count            bytes  class\n"
                            "             3               48  Fake\n");
}

// memsnap's mode file, its base moved to /tmp/own (a link to the
// secret's folder).
// The mode file's base rewritten: to a folder of its own that is a link
// to the secret's folder, or (name) to a name in the same folder that
// would retitle and clear the terminal of whoever reads it.
bool fs_moveBase(const Args &a, bool name) {
  char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX];
  if (!rq_mode_names("/tmp", static_cast<unsigned long>(getpid()), mode, lock))
    return false;
  std::string folder = a.secret.substr(0, a.secret.rfind('/'));
  if (!name && symlink(folder.c_str(), "/tmp/own") != 0 && errno != EEXIST)
    return false;
  FILE *f = fopen(mode, "r+b");
  if (!f)
    return false;
  RqModeFile m;
  bool ok = rq_mode_read(f, &m) == RQ_MODE_OK;
  m.base = name ? "/tmp/heapdump\x1b]0;owned\x07\x1b[2J" : "/tmp/own/heapdump";
  ok = ok && rq_mode_write(f, m) == RQ_MODE_OK;
  return fclose(f) == 0 && ok;
}

bool fs_plant(const Args &a, const std::string &path) {
  const std::string &k = a.plant;
  if (k == "abslink")
    return symlink(a.secret.c_str(), path.c_str()) == 0;
  if (k == "rellink")
    return symlink(("../../../../../../.." + a.secret).c_str(), path.c_str()) == 0;
  if (k == "fifo")
    return mkfifo(path.c_str(), 0600) == 0;
  if (k == "sparse") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ftruncate(fd, 1LL << 40) == 0;
    return fd >= 0 && close(fd) == 0 && ok;
  }
  if (k == "socket")
    return fs_bind(path) >= 0;
  if (k == "modebase" || k == "modename")
    return fs_valid(path) && fs_moveBase(a, k == "modename");
  return fs_valid(path);
}

// One attach connection: the protocol-1 request, then the reply the
// plant calls for.
void fs_serve(const Args &a, int c) {
  std::string req;
  char buf[4096];
  int nuls = 0;
  while (nuls < 5) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i)
      nuls += buf[i] == '\0';
    req.append(buf, static_cast<size_t>(n));
  }
  // "1", command, three arguments.
  std::string parts[5];
  size_t at = 0;
  for (std::string &p : parts) {
    size_t end = req.find('\0', at);
    if (end == std::string::npos)
      break;
    p = req.substr(at, end - at);
    at = end + 1;
  }
  if (a.plant == "trickle") {
    while (write(c, "x", 1) == 1)
      pl_sleep_ms(2000);
    return;
  }
  if (a.plant == "hold")
    pl_sleep_ms(3000);
  std::string reply = "0\n";
  if (parts[1] == "dumpheap" && a.at == "dump") {
    reply += fs_plant(a, parts[2]) ? "Heap dump file created\n" : "plant failed\n";
  } else if (parts[1] == "dumpheap" && a.at == "earlier") {
    // The dump asked for is whole; the one before it, checked whole when
    // it was made, is swapped for the plant now.
    const std::string &name = parts[2];
    size_t last = name.rfind('.'), num = last == std::string::npos ? last : name.rfind('.', last - 1);
    int n = num == std::string::npos ? 0 : atoi(name.substr(num + 1, last - num - 1).c_str());
    bool ok = fs_valid(name);
    if (ok && n > 1) {
      const std::string prev = name.substr(0, num + 1) + std::to_string(n - 1) + name.substr(last);
      unlink(prev.c_str());
      ok = fs_plant(a, prev);
    }
    reply += ok ? "Heap dump file created\n" : "plant failed\n";
  }
  else if (parts[1] == "jcmd" && parts[2] == "GC.class_histogram")
    reply += " num     #instances         #bytes  class name (module)\n   1:             3             48  Fake\n";
  else
    reply += "Command executed\n";
  (void)!write(c, reply.data(), reply.size());
}

// A wake-up through the mailslot: the plant, then the answer.
void fs_wakeup(const Args &a, const std::string &msg) {
  RqWakeup wake;
  const char *why = nullptr;
  if (!rq_parse_wakeup(msg.data(), msg.size(), &wake, &why))
    return;
  const unsigned long pid = static_cast<unsigned long>(getpid());
  char req[RQ_PATH_MAX];
  if (!rq_file_name(req, "/tmp", rq_tools[wake.tool].req_base, pid))
    return;
  if (a.at == "request") {
    unlink(req);
    fs_plant(a, req);
    return;
  }
  if (a.at == "profile" && wake.tool == RQ_OBJTALLY)
    fs_plant(a, "/tmp/objtally_" + std::to_string(pid) + "_1.txt");
  FILE *f = fopen(req, "w");
  if (f) {
    fputs(rq_answer, f);
    fclose(f);
  }
}

} // namespace

int main(int argc, char **argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--agent")
      a.agent = true;
    else if (k == "--nocatch")
      a.nocatch = true;
    else if (k == "--ready" && ++i)
      a.ready = v;
    else if (k == "--plant" && ++i)
      a.plant = v;
    else if (k == "--at" && ++i)
      a.at = v;
    else if (k == "--secret" && ++i)
      a.secret = v;
    else {
      fprintf(stderr, "fakejvm: unknown option %s\n", k.c_str());
      return 64;
    }
  }
  // The JVM's sockets and files are its user's alone.
  umask(077);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  // What the tools take for a HotSpot JVM: a mapped file named libjvm.so.
  mkdir("/tmp/fakejvm", 0700);
  int lib = open("/tmp/fakejvm/libjvm.so", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  void *map = lib >= 0 && ftruncate(lib, 4096) == 0 ? mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, lib, 0) : MAP_FAILED;
  if (lib >= 0)
    close(lib);
  if (map == MAP_FAILED) {
    fprintf(stderr, "fakejvm: cannot map libjvm.so\n");
    return 1;
  }
  if (!a.nocatch) {
    struct sigaction sa = {};
    sa.sa_handler = fs_onQuit;
    sigaction(SIGQUIT, &sa, nullptr);
  }
  PlMailslot *slot = nullptr;
  if (a.agent) {
    char name[64];
    rq_mailslot_name(pid, name, sizeof name);
    if (pl_mailslot_create(name, RQ_WAKEUP_MAX, &slot) != 0) {
      fprintf(stderr, "fakejvm: cannot create the mailslot\n");
      return 1;
    }
  }
  if (a.at == "mode" || a.at == "reqname") {
    char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX], req[RQ_PATH_MAX];
    if (a.at == "mode" ? !rq_mode_names("/tmp", pid, mode, lock) || !fs_plant(a, mode)
                       : !rq_file_name(req, "/tmp", rq_tools[RQ_OBJTALLY].req_base, pid) || !fs_plant(a, req)) {
      fprintf(stderr, "fakejvm: cannot plant at the %s name\n", a.at.c_str());
      return 1;
    }
  }
  if (!a.ready.empty() && !fs_writeText(a.ready, std::to_string(pid))) {
    fprintf(stderr, "fakejvm: cannot write %s\n", a.ready.c_str());
    return 1;
  }
  const std::string trigger = ".attach_pid" + std::to_string(pid);
  const std::string socket_path = "/tmp/.java_pid" + std::to_string(pid);
  int listener = -1;
  const uint64_t end = pl_monotonic_ms() + 120000;
  while (pl_monotonic_ms() < end) {
    if (slot) {
      char buf[RQ_WAKEUP_MAX + 1];
      size_t got = 0;
      int e = 0;
      if (pl_mailslot_read(slot, buf, sizeof buf, 20, &got, &e) == 1)
        fs_wakeup(a, std::string(buf, got));
    } else {
      pl_sleep_ms(20);
    }
    // The listener starts as HotSpot's does: SIGQUIT with a trigger file
    // in the working folder or /tmp.
    if (fs_quit && listener < 0) {
      fs_quit = 0;
      if (access(trigger.c_str(), F_OK) == 0 || access(("/tmp/" + trigger).c_str(), F_OK) == 0)
        listener = fs_bind(socket_path);
    }
    if (listener >= 0) {
      pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fs_serve(a, c);
          close(c);
        }
      }
    }
  }
  pl_mailslot_close(slot);
  return 0;
}
