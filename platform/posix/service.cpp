// Service manager stand-in (docs/ARCHITECTURE.md). Definitions live in
// the registry stand-in under SYSTEM\CurrentControlSet\Services. Starting
// a service forks a monitor for it: a detached process that runs the
// program, hands it the start arguments over a private channel, serves
// controls on a socket in the runtime directory, keeps the last reported
// status in a file there, and records the end of the process. There is
// no manager daemon: the monitor lives exactly as long as its service.
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-daemon.h>

#include "platform/file.h"
#include "platform/proc.h"
#include "platform/registry.h"

// Handles from pl_scm_open have is_manager set to 1 and an empty name. Service handles have 0 and
// carry the service name, which every later call uses to reopen the definition or find the runtime
// files. pl_sc_close frees either kind.
struct PlScHandleRec {
  int is_manager;
  std::string name;
};

namespace {

const char fs_servicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// Environment variable through which the monitor passes the channel's descriptor number to the
// service program.
const char fs_fdVar[] = "TOVX_SCM_FD";
const uint32_t fs_magic = 0x54534d31; // "TSM1"

// Channel and control-socket messages.
enum { MSG_HELLO = 1, MSG_START, MSG_STATUS, MSG_CONTROL, MSG_DONE, MSG_REPLY };
// Each message is one datagram on a SOCK_SEQPACKET socket. fs_send sends the data array only for
// MSG_HELLO and MSG_START, so status, control, done and reply messages are header only, and
// fs_recv zero-fills whatever was not received.
struct ScMsg {
  uint32_t magic;
  uint32_t kind;
  uint32_t code; // control code, error, or argument count
  PlServiceStatus st;
  char data[4096]; // start arguments, NUL-separated
};

// --- runtime directory and per-service file names ---

int fs_runDir(std::string *out) {
  // The directory is chosen in this order: TOVX_SCM_RUN if set, a fixed folder under /run for
  // root, and otherwise TMPDIR (or /tmp) with the effective uid appended. For example, uid 1000
  // with no TMPDIR gets /tmp/tovx-scm-1000.
  const char *e = getenv("TOVX_SCM_RUN");
  if (e && *e) {
    *out = e;
  } else if (geteuid() == 0) {
    *out = "/run/tovx-scm";
  } else {
    const char *t = getenv("TMPDIR");
    *out = std::string(t && *t ? t : "/tmp") + "/tovx-scm-" + std::to_string(geteuid());
  }
  // EEXIST is accepted because the folder outlives single calls; the ownership and mode check
  // below decides whether an existing one may be used.
  if (mkdir(out->c_str(), 0700) != 0 && errno != EEXIST)
    return PL_SVC_ERR_ACCESS_DENIED;
  // lstat rather than stat, so a symbolic link fails the S_ISDIR test instead of being followed.
  // Any group or other permission bit makes the folder unusable.
  struct stat sb;
  // Sockets and status files are trusted only in a folder of our own.
  if (lstat(out->c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() || (sb.st_mode & 077))
    return PL_SVC_ERR_ACCESS_DENIED;
  return 0;
}

// Service names are case-insensitive; the file name is the lower-cased
// name with anything but letters, digits, '.', '_' and '-' as %XX.
std::string fs_fileKey(const std::string &name) {
  // For example, "My Svc" becomes "my%20svc". Only ASCII capitals are lowered; bytes of 0x80 and
  // above are escaped like any other byte.
  std::string k;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      k += static_cast<char>(c);
    } else {
      // Four bytes hold '%', two hex digits and the terminator, since c is at most 0xFF.
      char h[4];
      snprintf(h, sizeof h, "%%%02X", c);
      k += h;
    }
  }
  return k;
}

struct SvcPaths {
  std::string sock, status, lock;
};

// Fills the socket, status and lock paths, which share one base in the runtime directory. It
// returns fs_runDir's error, or 206 when the socket path plus its terminator would not fit in
// sun_path, hence the >= comparison.
int fs_paths(const std::string &name, SvcPaths *p) {
  std::string dir;
  int rc = fs_runDir(&dir);
  if (rc)
    return rc;
  std::string base = dir + "/" + fs_fileKey(name);
  p->sock = base + ".sock";
  p->status = base + ".status";
  p->lock = base + ".lock";
  if (p->sock.size() >= sizeof(sockaddr_un{}.sun_path))
    return 206; // ERROR_FILENAME_EXCED_RANGE
  return 0;
}

int fs_validName(const char *name) {
  size_t n = name ? strlen(name) : 0;
  // A backslash would address a subkey inside the registry path, so names with one are refused, as
  // are names with a slash; the length must be 1 to 256 bytes.
  return n > 0 && n <= 256 && !strchr(name, '\\') && !strchr(name, '/');
}

// --- the definition in the registry ---

int fs_openKey(const std::string &name, int access, PlHkey *out) {
  std::string sub = std::string(fs_servicesKey) + "\\" + name;
  int rc = pl_reg_open(pl_reg_root(PL_HKLM), sub.c_str(), access, out);
  // Only "not found" is translated, into the service-specific error; other registry errors pass
  // through unchanged.
  return rc == PL_ERR_FILE_NOT_FOUND ? PL_SVC_ERR_DOES_NOT_EXIST : rc;
}

// The definition of a service handle's service.
int fs_serviceKey(PlScHandle svc, int access, PlHkey *out) {
  // A manager handle names no service, so it is rejected like a null handle.
  if (!svc || svc->is_manager)
    return PL_SVC_ERR_INVALID_HANDLE;
  return fs_openKey(svc->name, access, out);
}

int fs_getString(PlHkey k, const char *value, char *buf, uint32_t size) {
  // len starts at size - 1 to leave room for the terminator. The length the registry reports is
  // clamped to size - 1 before the NUL is written.
  uint32_t type = 0, len = size - 1;
  int rc = pl_reg_query_value(k, value, &type, buf, &len);
  if (rc)
    return rc;
  buf[len < size ? len : size - 1] = '\0';
  return 0;
}

uint32_t fs_getDword(PlHkey k, const char *value, uint32_t deflt) {
  uint32_t type = 0, v = 0, len = sizeof v;
  // A missing value and a value of another type both yield deflt.
  if (pl_reg_query_value(k, value, &type, &v, &len) || type != PL_REG_DWORD)
    return deflt;
  return v;
}

int fs_setString(PlHkey k, const char *value, uint32_t type, const char *s) {
  // strlen + 1 stores the terminating NUL along with the text.
  return pl_reg_set_value(k, value, type, s, static_cast<uint32_t>(strlen(s) + 1));
}

int fs_setDword(PlHkey k, const char *value, uint32_t v) {
  return pl_reg_set_value(k, value, PL_REG_DWORD, &v, sizeof v);
}

// Removes one level of subkeys and then the key itself. The subkey names are collected before any
// deletion so that enumeration by index does not skip entries as keys disappear. The result is
// that of deleting the key from its parent, even when the key itself could not be opened.
int fs_deleteDefinition(const std::string &name) {
  PlHkey k;
  if (fs_openKey(name, PL_REG_ALL, &k) == 0) {
    std::vector<std::string> subs;
    char sub[260];
    for (uint32_t i = 0;; ++i) {
      uint32_t len = sizeof sub;
      if (pl_reg_enum_key(k, i, sub, &len))
        break;
      subs.push_back(sub);
    }
    for (const std::string &s : subs)
      pl_reg_delete_key(k, s.c_str(), 0);
    pl_reg_close(k);
  }
  PlHkey parent;
  int rc = pl_reg_open(pl_reg_root(PL_HKLM), fs_servicesKey, PL_REG_ALL, &parent);
  if (rc)
    return rc;
  rc = pl_reg_delete_key(parent, name.c_str(), 0);
  pl_reg_close(parent);
  return rc;
}

// --- the status file: "TOVXSVC 1" then the seven status fields ---

void fs_writeStatus(const std::string &path, const PlServiceStatus &s) {
  // Writing to a temporary file and renaming it means a concurrent reader sees either the old file
  // or the new one, never a partial one. If fclose fails, the temporary file is removed and the
  // old status stays.
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f)
    return;
  fprintf(f, "TOVXSVC 1\n%u %u %u %u %u %u %u\n", s.service_type, s.current_state, s.controls_accepted,
          s.win32_exit_code, s.service_exit_code, s.check_point, s.wait_hint);
  if (fclose(f) == 0)
    rename(tmp.c_str(), path.c_str());
  else
    unlink(tmp.c_str());
}

void fs_stoppedStatus(PlServiceStatus *s) {
  // Zeroing leaves both exit codes at 0 and no controls accepted.
  memset(s, 0, sizeof *s);
  s->service_type = PL_SVC_WIN32_OWN_PROCESS;
  s->current_state = PL_SVC_STOPPED;
}

// A control socket and the address of path (which fs_paths keeps short
// enough).
int fs_socket(const std::string &path, sockaddr_un *a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  snprintf(a->sun_path, sizeof a->sun_path, "%s", path.c_str());
  // SEQPACKET keeps message boundaries, so one recv returns exactly one ScMsg.
  return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

int fs_connect(const std::string &path) {
  sockaddr_un a;
  int fd = fs_socket(path, &a);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status as last reported; stopped when no monitor answers any more.
void fs_readStatus(const SvcPaths &p, PlServiceStatus *s) {
  // Starting from stopped means a missing or unparsable file reads as stopped.
  fs_stoppedStatus(s);
  FILE *f = fopen(p.status.c_str(), "r");
  if (!f)
    return;
  PlServiceStatus r;
  // All seven fields must match; a partial parse leaves the stopped defaults.
  if (fscanf(f, "TOVXSVC 1\n%u %u %u %u %u %u %u", &r.service_type, &r.current_state, &r.controls_accepted,
             &r.win32_exit_code, &r.service_exit_code, &r.check_point, &r.wait_hint) == 7)
    *s = r;
  fclose(f);
  // The file can still say running after its monitor died without rewriting it. A failed connect
  // then turns it into stopped with PROCESS_ABORTED. A successful probe is accepted by the
  // monitor, which reads end of channel and drops it.
  if (s->current_state != PL_SVC_STOPPED) {
    int fd = fs_connect(p.sock);
    if (fd < 0) {
      s->current_state = PL_SVC_STOPPED;
      s->win32_exit_code = PL_SVC_ERR_PROCESS_ABORTED;
    } else {
      close(fd);
    }
  }
}

bool fs_send(int fd, const ScMsg &m) {
  // Header plus the whole data array for HELLO and START; the header alone otherwise.
  size_t len = offsetof(ScMsg, data) + (m.kind == MSG_START || m.kind == MSG_HELLO ? sizeof m.data : 0);
  // MSG_NOSIGNAL makes a vanished peer produce an error instead of a SIGPIPE that would end the
  // process.
  return send(fd, &m, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

// Receives one message within timeout_ms (-1: no limit): 1, 0 at the end
// of the channel or on a malformed message, -1 on time-out.
int fs_recv(int fd, ScMsg *m, int timeout_ms) {
  pollfd pfd = {fd, POLLIN, 0};
  int r;
  do
    r = poll(&pfd, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  if (r == 0)
    return -1;
  ssize_t n = recv(fd, m, sizeof *m, 0);
  // A short datagram, including the zero-length read at end of channel, or a wrong magic value
  // yields 0.
  if (n < static_cast<ssize_t>(offsetof(ScMsg, data)) || m->magic != fs_magic)
    return 0;
  if (n < static_cast<ssize_t>(sizeof *m))
    memset(reinterpret_cast<char *>(m) + n, 0, sizeof *m - static_cast<size_t>(n));
  // Forcing the last byte to NUL keeps every string taken from data inside the buffer.
  m->data[sizeof m->data - 1] = '\0';
  return 1;
}

ScMsg fs_msg(uint32_t kind, uint32_t code) {
  ScMsg m;
  // Only the header is cleared; callers fill data themselves, and it is sent only for START and
  // HELLO.
  memset(&m, 0, offsetof(ScMsg, data));
  m.magic = fs_magic;
  m.kind = kind;
  m.code = code;
  return m;
}

long fs_nowMs() {
  timespec ts;
  // CLOCK_MONOTONIC keeps deadlines unaffected by changes to the wall clock.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int fs_startLimitMs() {
  const char *e = getenv("TOVX_SCM_START_LIMIT_MS");
  int v = e ? atoi(e) : 0;
  // An unset, non-numeric, zero or negative value gives the default of 30000 ms.
  return v > 0 ? v : 30000;
}

// --- the monitor ---

struct Monitor {
  std::string name;
  SvcPaths paths;
  // listenFd is the control socket; chan is the channel to the service program and becomes -1 once
  // it has ended.
  int listenFd = -1;
  int chan = -1;
  pid_t child = 0;
  PlServiceStatus st;
  bool ended = false;
  int exitStatus = 0;
};

// Waits for the service process, blocking or not. ECHILD also counts as ended, because nothing is
// left to wait for. Once ended is set, later calls return true without calling waitpid again.
bool fs_reap(Monitor *m, bool block) {
  if (m->ended)
    return true;
  int ws;
  pid_t r;
  do
    r = waitpid(m->child, &ws, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == m->child || (r < 0 && errno == ECHILD))
    m->ended = true;
  return m->ended;
}

void fs_onStatus(Monitor *m, const ScMsg &msg) {
  // Each report is rewritten to the status file, so queries from other processes read it without
  // contacting the monitor.
  m->st = msg.st;
  fs_writeStatus(m->paths.status, m->st);
}

// Serves one controller: checks who it is and whether the service takes
// the control now, hands it to the service and answers with the status
// after the handler has run.
void fs_serveControl(Monitor *m, int fd) {
  // rep starts with code 0, meaning success, and is only overwritten by the failure cases below.
  ScMsg req, rep = fs_msg(MSG_REPLY, 0);
  ucred cred;
  socklen_t cl = sizeof cred;
  // Only peers with the monitor's own uid, or root, may control it. Others get ACCESS_DENIED
  // without their request being read.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
    rep.code = PL_SVC_ERR_ACCESS_DENIED;
  } else if (fs_recv(fd, &req, 5000) != 1 || req.kind != MSG_CONTROL) {
    close(fd);
    return;
  } else {
    uint32_t c = req.code;
    uint32_t s = m->st.current_state;
    // INTERROGATE is always accepted. STOP and SHUTDOWN are accepted only when the service
    // advertised them in controls_accepted, and any other code never is.
    bool accepted = c == PL_SVC_CONTROL_INTERROGATE ||
                    (c == PL_SVC_CONTROL_STOP && (m->st.controls_accepted & PL_SVC_ACCEPT_STOP)) ||
                    (c == PL_SVC_CONTROL_SHUTDOWN && (m->st.controls_accepted & PL_SVC_ACCEPT_SHUTDOWN));
    // The order of checks matters. For example, STOP during START_PENDING gets CANNOT_ACCEPT_CTRL
    // even when ACCEPT_STOP is set, because the pending test comes first.
    if (s == PL_SVC_STOPPED)
      rep.code = PL_SVC_ERR_NOT_ACTIVE;
    else if (c != PL_SVC_CONTROL_INTERROGATE && (s == PL_SVC_START_PENDING || s == PL_SVC_STOP_PENDING))
      rep.code = PL_SVC_ERR_CANNOT_ACCEPT_CTRL;
    else if (!accepted)
      rep.code = PL_SVC_ERR_INVALID_SERVICE_CONTROL;
    else if (!fs_send(m->chan, fs_msg(MSG_CONTROL, c)))
      rep.code = PL_SVC_ERR_NOT_ACTIVE;
    else {
      // Waits up to 30 s for the handler's DONE and records status reports that arrive meanwhile,
      // so the reply carries the status after the handler ran. pl_svc_control waits 35 s, so a
      // timeout reply still reaches it.
      long deadline = fs_nowMs() + 30000;
      for (;;) {
        ScMsg in;
        long left = deadline - fs_nowMs();
        // Once the deadline has passed, poll runs with 0 for one last check before the time-out.
        int r = fs_recv(m->chan, &in, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0) {
          rep.code = PL_SVC_ERR_REQUEST_TIMEOUT;
          break;
        }
        if (r == 0) {
          rep.code = PL_SVC_ERR_NOT_ACTIVE;
          break;
        }
        if (in.kind == MSG_STATUS)
          fs_onStatus(m, in);
        else if (in.kind == MSG_DONE)
          break;
      }
    }
  }
  rep.st = m->st;
  fs_send(fd, rep);
  close(fd);
}

// Polling every 200 ms lets the loop notice the end of the child even when no socket has events.
// The channel is polled only while it is open.
void fs_runMonitor(Monitor *m) {
  for (;;) {
    pollfd pf[2] = {{m->listenFd, POLLIN, 0}, {m->chan, POLLIN, 0}};
    int r = poll(pf, m->chan >= 0 ? 2 : 1, 200);
    if (r < 0 && errno != EINTR)
      break;
    // POLLHUP is included so that the end of the channel is read as 0 and leads to closing it.
    if (r > 0 && (pf[1].revents & (POLLIN | POLLHUP))) {
      ScMsg in;
      if (fs_recv(m->chan, &in, 0) == 1) {
        if (in.kind == MSG_STATUS)
          fs_onStatus(m, in);
      } else {
        close(m->chan);
        m->chan = -1;
      }
    }
    // Each controller is served to completion on this thread; meanwhile fs_serveControl itself
    // reads the channel.
    if (r > 0 && (pf[0].revents & POLLIN)) {
      int fd = accept4(m->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        fs_serveControl(m, fd);
    }
    // The reap is non-blocking while the channel is open. After the channel closes, nothing more
    // can arrive, so the monitor blocks until the process ends.
    if (fs_reap(m, m->chan < 0))
      break;
  }
  // Reports still queued on the channel count: the last one may be the
  // stopped state.
  ScMsg in;
  // Only the state is kept here, because the file is written once below.
  while (m->chan >= 0 && fs_recv(m->chan, &in, 0) == 1)
    if (in.kind == MSG_STATUS)
      m->st = in.st;
  // A process that ended without reporting STOPPED is recorded as aborted.
  if (m->st.current_state != PL_SVC_STOPPED) {
    m->st.current_state = PL_SVC_STOPPED;
    m->st.win32_exit_code = PL_SVC_ERR_PROCESS_ABORTED;
  }
  m->st.controls_accepted = 0;
  // The status is written before the socket is removed, so a reader that finds no socket already
  // sees a stopped file.
  fs_writeStatus(m->paths.status, m->st);
  unlink(m->paths.sock.c_str());
  PlHkey k;
  // DeleteFlag is set by pl_svc_delete while the service runs; the definition is removed here once
  // it has ended.
  if (fs_openKey(m->name, PL_REG_READ, &k) == 0) {
    bool del = fs_getDword(k, "DeleteFlag", 0) != 0;
    pl_reg_close(k);
    if (del)
      fs_deleteDefinition(m->name);
  }
}

int fs_listen(const std::string &path) {
  sockaddr_un a;
  int fd = fs_socket(path, &a);
  if (fd < 0)
    return -1;
  // Removes a socket file left by an earlier monitor, which would otherwise make bind fail.
  unlink(path.c_str());
  // umask 077 creates the socket file readable and writable by the owner only; the old mask is
  // restored right after bind.
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes the int result once and closes the pipe. The starter reads a closed pipe without a full
// int as REQUEST_TIMEOUT.
void fs_report(int fd, int result) {
  if (fd < 0)
    return;
  ssize_t w = write(fd, &result, sizeof result);
  (void)w;
  close(fd);
}

// A start that failed: recorded as stopped before the starter hears of
// it, so that its next query agrees.
void fs_failStart(Monitor *m, int report_fd, int error) {
  // The stopped status is recorded and the socket removed before the report, so the starter's next
  // query agrees with the error it receives.
  fs_stoppedStatus(&m->st);
  fs_writeStatus(m->paths.status, m->st);
  unlink(m->paths.sock.c_str());
  fs_report(report_fd, error);
}

// Runs in the monitor process; reports the start's outcome on report_fd
// and returns when the service has ended.
void fs_monitorMain(Monitor *m, const std::vector<std::string> &image, const std::vector<std::string> &args,
                     int report_fd) {
  fs_stoppedStatus(&m->st);
  m->listenFd = fs_listen(m->paths.sock);
  // ch is the channel pair. ex carries the errno of a failed exec: on a successful exec its
  // close-on-exec write end closes, so the read sees end of file.
  int ch[2], ex[2];
  if (m->listenFd < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ch) != 0 ||
      pipe2(ex, O_CLOEXEC) != 0) {
    fs_report(report_fd, PL_SVC_ERR_ACCESS_DENIED);
    return;
  }
  // START_PENDING is written before fork, so queries during the start see a pending service.
  m->st.current_state = PL_SVC_START_PENDING;
  fs_writeStatus(m->paths.status, m->st);
  m->child = fork();
  if (m->child == 0) {
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    // dup returns a descriptor without close-on-exec, so only this copy survives execv; its number
    // travels in the environment.
    int fd = dup(ch[1]); // without close-on-exec: the program's channel
    char v[16];
    snprintf(v, sizeof v, "%d", fd);
    setenv(fs_fdVar, v, 1);
    std::vector<char *> av;
    for (const std::string &s : image)
      av.push_back(const_cast<char *>(s.c_str()));
    av.push_back(nullptr);
    // image[0] is both the program path and its argv[0]; execv does not search PATH.
    execv(av[0], av.data());
    int e = errno;
    ssize_t w = write(ex[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  close(ch[1]);
  // Closing the parent's write end of ex is required: otherwise the read below would block after a
  // successful exec instead of seeing end of file.
  close(ex[1]);
  m->chan = ch[0];
  int execErr = 0;
  // The read returns a full int only when exec failed. EACCES maps to ACCESS_DENIED and any other
  // errno to FILE_NOT_FOUND. A failed fork leaves execErr at 0, which also gives FILE_NOT_FOUND.
  if (m->child < 0 || read(ex[0], &execErr, sizeof execErr) == sizeof execErr) {
    close(ex[0]);
    if (m->child > 0)
      fs_reap(m, true);
    fs_failStart(m, report_fd, execErr == EACCES ? PL_SVC_ERR_ACCESS_DENIED : PL_SVC_ERR_FILE_NOT_FOUND);
    return;
  }
  close(ex[0]);
  // The program must reach its dispatcher within the start limit.
  ScMsg in;
  int r = fs_recv(m->chan, &in, fs_startLimitMs());
  // A program that exits or closes the channel before HELLO is treated like one that sends nothing
  // in time: it is killed and reported as REQUEST_TIMEOUT.
  if (r != 1 || in.kind != MSG_HELLO) {
    kill(m->child, SIGKILL);
    fs_reap(m, true);
    fs_failStart(m, report_fd, PL_SVC_ERR_REQUEST_TIMEOUT);
    return;
  }
  // code carries the argument count. Arguments are packed NUL-separated until one no longer fits
  // in data.
  ScMsg start = fs_msg(MSG_START, static_cast<uint32_t>(args.size()));
  size_t off = 0;
  for (const std::string &a : args) {
    if (off + a.size() + 1 > sizeof start.data)
      break;
    memcpy(start.data + off, a.c_str(), a.size() + 1);
    off += a.size() + 1;
  }
  fs_send(m->chan, start);
  // Success is reported once START has been sent. The service is then normally still START_PENDING
  // until it reports otherwise.
  fs_report(report_fd, 0);
  fs_runMonitor(m);
}

// --- the dispatcher, in the service program ---

std::mutex fs_chanLock;
// -1 before any dispatch, -2 under systemd, otherwise the channel descriptor.
int fs_chan = -1;
// Set by pl_service_register_handler and read by whichever control thread runs.
void (*fs_handler)(uint32_t);
std::string fs_dispatchName;

// Runs each control on this thread, then answers with DONE. The answer is sent under fs_chanLock
// so it never interleaves with status messages sent by pl_service_set_status from other threads.
// The thread ends when the channel does.
void fs_controlThread() {
  for (;;) {
    ScMsg in;
    if (fs_recv(fs_chan, &in, -1) != 1)
      return;
    if (in.kind != MSG_CONTROL)
      continue;
    // A control that arrives before a handler is registered is still answered with DONE, so the
    // monitor does not wait its full 30 s.
    if (fs_handler)
      fs_handler(in.code);
    std::lock_guard<std::mutex> g(fs_chanLock);
    fs_send(fs_chan, fs_msg(MSG_DONE, in.code));
  }
}

// --- the dispatcher under systemd (a Type=notify unit) ---
//
// The state goes to the notify socket (ready, stopping, a status line);
// SIGTERM is the stop control, handed to the handler on a thread of its
// own through a pipe (the signal handler only writes a byte); the start
// arguments are the program's own.

int fs_termPipe[2] = {-1, -1};
// Last status passed to fs_sdStatus; pl_service_exit_status reads it.
PlServiceStatus fs_sdLast;
bool fs_sdStopped;

// Does only async-signal-safe work, a write, and restores errno so that interrupted code sees its
// own value.
void fs_onTerm(int) {
  int e = errno;
  char b = 1;
  ssize_t w = write(fs_termPipe[1], &b, 1);
  (void)w;
  errno = e;
}

void fs_sdControlThread() {
  for (;;) {
    char b;
    // Each byte read stands for one SIGTERM and leads to one stop call.
    ssize_t n = read(fs_termPipe[0], &b, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != 1)
      return;
    // A stop before the handler is there waits for it.
    while (!fs_handler)
      usleep(50000);
    fs_handler(PL_SVC_CONTROL_STOP);
  }
}

// Arguments come from /proc/self/cmdline, split at NULs with the first entry, the program path,
// skipped. For example, "prog\0-v\0" gives {"-v"}: the first piece ends at 4, the second at 7, and
// at = 8 equals the size.
int fs_sdDispatch(const char *name, void (*service_main)(int, char **)) {
  std::string cmdline;
  pl_file_read_all("/proc/self/cmdline", 0, &cmdline);
  std::vector<std::string> args;
  for (size_t at = 0, i = 0; at < cmdline.size(); ++i) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos)
      end = cmdline.size();
    if (i > 0)
      args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (pipe2(fs_termPipe, O_CLOEXEC) != 0)
    return PL_SVC_ERR_CONTROLLER_CONNECT;
  struct sigaction sa = {};
  sa.sa_handler = fs_onTerm;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by SIGTERM elsewhere in the program resume instead
  // of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  fs_dispatchName = name;
  // -2 tells pl_service_register_handler and pl_service_set_status to work with systemd instead of
  // a channel.
  fs_chan = -2; // the handle is systemd's
  std::thread(fs_sdControlThread).detach();
  std::vector<char *> argv;
  // argv[0] is the service name, as in the channel mode. The other pointers point into args, which
  // lives until service_main returns.
  argv.push_back(const_cast<char *>(fs_dispatchName.c_str()));
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  service_main(static_cast<int>(argv.size() - 1), argv.data());
  return 0;
}

int fs_sdStatus(const PlServiceStatus *st) {
  char msg[256];
  fs_sdLast = *st;
  // RUNNING sends READY and STOP_PENDING sends STOPPING; START_PENDING only updates the status
  // text. Every other state is treated as stopped.
  switch (st->current_state) {
  case PL_SVC_RUNNING:
    // Also after a refused stop: systemd then shows the service running.
    snprintf(msg, sizeof msg, "READY=1\nSTATUS=Running");
    break;
  case PL_SVC_STOP_PENDING:
    snprintf(msg, sizeof msg, "STOPPING=1\nSTATUS=Stopping (a safe stop: the agent is asked first)");
    break;
  case PL_SVC_START_PENDING:
    snprintf(msg, sizeof msg, "STATUS=Starting");
    break;
  default:
    fs_sdStopped = true;
    if (st->win32_exit_code)
      snprintf(msg, sizeof msg, "STOPPING=1\nSTATUS=Stopped (error %u, code %u)", st->win32_exit_code,
               st->service_exit_code);
    else
      snprintf(msg, sizeof msg, "STOPPING=1\nSTATUS=Stopped");
    break;
  }
  // A negative sd_notify result maps to INVALID_HANDLE; a result of 0 counts as success.
  return sd_notify(0, msg) >= 0 ? 0 : PL_SVC_ERR_INVALID_HANDLE;
}

} // namespace

int pl_service_dispatch(const char *name, void (*service_main)(int, char **)) {
  const char *v = getenv(fs_fdVar);
  // Started by systemd as a notify service: no channel of the stand-in.
  if (!v && getenv("NOTIFY_SOCKET"))
    return fs_sdDispatch(name, service_main);
  char *end = nullptr;
  long fd = v ? strtol(v, &end, 10) : -1;
  struct stat sb;
  // The variable must be a complete decimal number from 0 to 65535 naming an open socket.
  // Otherwise the program was not started by a monitor.
  if (!v || *end || fd < 0 || fd > 65535 || fstat(static_cast<int>(fd), &sb) != 0 || !S_ISSOCK(sb.st_mode))
    return PL_SVC_ERR_CONTROLLER_CONNECT;
  // The channel is the service's own, not its children's.
  unsetenv(fs_fdVar);
  // Close-on-exec keeps the channel out of programs the service itself executes.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  fs_chan = static_cast<int>(fd);
  fs_dispatchName = name;
  ScMsg hello = fs_msg(MSG_HELLO, 0);
  snprintf(hello.data, sizeof hello.data, "%s", name);
  ScMsg start;
  // Blocks with no time limit until START arrives; the monitor bounds this exchange with its own
  // start limit.
  if (!fs_send(fs_chan, hello) || fs_recv(fs_chan, &start, -1) != 1 || start.kind != MSG_START)
    return PL_SVC_ERR_CONTROLLER_CONNECT;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(fs_dispatchName.c_str()));
  size_t off = 0;
  // Rebuilds argv from the NUL-separated data, stopping at the count or at the end of the buffer.
  // The pointers point into start, which lives until service_main returns.
  for (uint32_t i = 0; i < start.code && off < sizeof start.data; ++i) {
    argv.push_back(start.data + off);
    off += strlen(start.data + off) + 1;
  }
  argv.push_back(nullptr);
  // The control thread starts only after START has been read, so it cannot consume that message.
  std::thread(fs_controlThread).detach();
  service_main(static_cast<int>(argv.size() - 1), argv.data());
  return 0;
}

PlServiceStatusHandle pl_service_register_handler(const char *name, void (*handler)(uint32_t), int *err) {
  // A handler can only be registered after pl_service_dispatch has set up a channel or systemd
  // mode. The name is compared without regard to case, and the handle returned is always 1.
  if (fs_chan == -1) {
    *err = PL_SVC_ERR_CONTROLLER_CONNECT;
    return 0;
  }
  if (strcasecmp(name, fs_dispatchName.c_str()) != 0) {
    *err = PL_SVC_ERR_DOES_NOT_EXIST;
    return 0;
  }
  fs_handler = handler;
  return 1;
}

int pl_service_set_status(PlServiceStatusHandle handle, const PlServiceStatus *status) {
  // In systemd mode, handle 1 goes to sd_notify instead of the channel.
  if (handle == 1 && fs_chan == -2)
    return fs_sdStatus(status);
  if (handle != 1 || fs_chan < 0)
    return PL_SVC_ERR_INVALID_HANDLE;
  ScMsg m = fs_msg(MSG_STATUS, 0);
  m.st = *status;
  // Shares fs_chanLock with the control thread so that whole messages go out one at a time.
  std::lock_guard<std::mutex> g(fs_chanLock);
  return fs_send(fs_chan, m) ? 0 : PL_SVC_ERR_INVALID_HANDLE;
}

// A positive sd_booted result means the system was booted with systemd.
int pl_service_systemd_runs() { return sd_booted() > 0 ? 1 : 0; }

const char *pl_service_standin_name() { return "tovx"; }

// Nonzero only in systemd mode after a stopped status with a nonzero win32_exit_code.
int pl_service_exit_status() {
  // A stop with an error ends the process with it: the unit's
  // Restart=on-failure reads the exit status.
  if (fs_chan != -2 || !fs_sdStopped || fs_sdLast.win32_exit_code == 0)
    return 0;
  // For example, service_exit_code 0x102 gives 2; 0x100 has a zero low byte and gives 1, so the
  // process still exits with an error.
  uint32_t code = fs_sdLast.service_exit_code & 0xff;
  return code ? static_cast<int>(code) : 1;
}

// --- the controlling side ---

int pl_scm_open(PlScHandle *out) {
  *out = new PlScHandleRec{1, ""};
  return 0;
}

// Checks only that the definition exists when the handle is opened. The handle stores just the
// name, so a definition deleted later shows up in later calls.
int pl_svc_open(PlScHandle scm, const char *name, PlScHandle *out) {
  if (!scm || !scm->is_manager)
    return PL_SVC_ERR_INVALID_HANDLE;
  if (!fs_validName(name))
    return PL_SVC_ERR_INVALID_NAME;
  PlHkey k;
  int rc = fs_openKey(name, PL_REG_READ, &k);
  if (rc)
    return rc;
  pl_reg_close(k);
  *out = new PlScHandleRec{0, name};
  return 0;
}

int pl_svc_create(PlScHandle scm, const PlServiceDef *d, PlScHandle *out) {
  if (!scm || !scm->is_manager)
    return PL_SVC_ERR_INVALID_HANDLE;
  if (!fs_validName(d->name) || !d->image_path)
    return PL_SVC_ERR_INVALID_NAME;
  PlHkey k;
  // An existing definition gives EXISTS, or MARKED_FOR_DELETE while its deletion waits for the
  // service to end.
  if (fs_openKey(d->name, PL_REG_READ, &k) == 0) {
    uint32_t del = fs_getDword(k, "DeleteFlag", 0);
    pl_reg_close(k);
    return del ? PL_SVC_ERR_MARKED_FOR_DELETE : PL_SVC_ERR_EXISTS;
  }
  std::string sub = std::string(fs_servicesKey) + "\\" + d->name;
  int rc = pl_reg_create(pl_reg_root(PL_HKLM), sub.c_str(), PL_REG_ALL, &k);
  if (rc)
    return rc;
  // Each step runs only while all earlier ones succeeded. On any failure, the partly written
  // definition is removed again.
  if (!rc)
    rc = fs_setDword(k, "Type", d->type);
  if (!rc)
    rc = fs_setDword(k, "Start", d->start_type);
  if (!rc)
    rc = fs_setDword(k, "ErrorControl", d->error_control);
  if (!rc)
    rc = fs_setString(k, "ImagePath", PL_REG_EXPAND_SZ, d->image_path);
  if (!rc)
    rc = fs_setString(k, "DisplayName", PL_REG_SZ, d->display_name ? d->display_name : d->name);
  if (!rc)
    rc = fs_setString(k, "ObjectName", PL_REG_SZ, "LocalSystem");
  pl_reg_close(k);
  if (rc) {
    fs_deleteDefinition(d->name);
    return rc;
  }
  *out = new PlScHandleRec{0, d->name};
  return 0;
}

int pl_svc_change_config(PlScHandle svc, const char *image_path, const char *display_name) {
  PlHkey k;
  int rc = fs_serviceKey(svc, PL_REG_ALL, &k);
  if (rc)
    return rc;
  // A null argument leaves the stored value unchanged.
  if (!rc && image_path)
    rc = fs_setString(k, "ImagePath", PL_REG_EXPAND_SZ, image_path);
  if (!rc && display_name)
    rc = fs_setString(k, "DisplayName", PL_REG_SZ, display_name);
  pl_reg_close(k);
  return rc;
}

int pl_svc_set_description(PlScHandle svc, const char *description) {
  PlHkey k;
  int rc = fs_serviceKey(svc, PL_REG_ALL, &k);
  if (rc)
    return rc;
  rc = description ? fs_setString(k, "Description", PL_REG_SZ, description) : pl_reg_delete_value(k, "Description");
  // Deleting a description that does not exist counts as success.
  if (rc == PL_ERR_FILE_NOT_FOUND)
    rc = 0;
  pl_reg_close(k);
  return rc;
}

int pl_svc_query_config(PlScHandle svc, PlServiceConfig *c) {
  // Cleared first, so missing values read as 0 and missing strings as empty; string errors are
  // ignored.
  memset(c, 0, sizeof *c);
  PlHkey k;
  int rc = fs_serviceKey(svc, PL_REG_READ, &k);
  if (rc)
    return rc;
  c->type = fs_getDword(k, "Type", 0);
  c->start_type = fs_getDword(k, "Start", 0);
  c->error_control = fs_getDword(k, "ErrorControl", 0);
  fs_getString(k, "ImagePath", c->image_path, sizeof c->image_path);
  fs_getString(k, "DisplayName", c->display_name, sizeof c->display_name);
  pl_reg_close(k);
  return 0;
}

int pl_svc_query(PlScHandle svc, PlServiceStatus *status) {
  fs_stoppedStatus(status);
  SvcPaths p;
  // Manager handles and null handles get INVALID_HANDLE, with status left as stopped.
  int rc = svc && !svc->is_manager ? fs_paths(svc->name, &p) : PL_SVC_ERR_INVALID_HANDLE;
  if (rc)
    return rc;
  fs_readStatus(p, status);
  return 0;
}

int pl_svc_start(PlScHandle svc, int argc, const char **argv) {
  PlHkey k;
  int rc = fs_serviceKey(svc, PL_REG_READ, &k);
  if (rc)
    return rc;
  char image[1024];
  rc = fs_getString(k, "ImagePath", image, sizeof image);
  // DeleteFlag is checked before the ImagePath error, so a service marked for deletion reports
  // that condition first.
  uint32_t del = fs_getDword(k, "DeleteFlag", 0);
  pl_reg_close(k);
  if (del)
    return PL_SVC_ERR_MARKED_FOR_DELETE;
  if (rc)
    return PL_SVC_ERR_FILE_NOT_FOUND;
  std::vector<std::string> cmd = pl_split_command_line(image);
  if (cmd.empty())
    return PL_SVC_ERR_FILE_NOT_FOUND;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(argv[i] ? argv[i] : "");
  SvcPaths p;
  rc = fs_paths(svc->name, &p);
  if (rc)
    return rc;
  // One start at a time per service.
  int lk = open(p.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lk < 0 || flock(lk, LOCK_EX) != 0) {
    if (lk >= 0)
      close(lk);
    return PL_SVC_ERR_ACCESS_DENIED;
  }
  PlServiceStatus st;
  fs_readStatus(p, &st);
  // Any state other than stopped refuses the start, including START_PENDING.
  if (st.current_state != PL_SVC_STOPPED) {
    close(lk);
    return PL_SVC_ERR_ALREADY_RUNNING;
  }
  int rep[2];
  if (pipe2(rep, O_CLOEXEC) != 0) {
    close(lk);
    return PL_SVC_ERR_ACCESS_DENIED;
  }
  // The first child starts a new session and forks again, so the monitor is no session leader and,
  // once its parent exits, is reparented to init. The first child exits at once and is reaped by
  // the waitpid below.
  pid_t pid = fork();
  if (pid == 0) {
    // Detached from the caller: a session of its own, reparented to init.
    close(rep[0]);
    // The monitor never holds the start lock; only the starter does, until it closes lk.
    close(lk);
    setsid();
    // SIGHUP is ignored while the session changes and restored to the default for the monitor.
    signal(SIGHUP, SIG_IGN);
    if (fork() != 0)
      _exit(0);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    signal(SIGHUP, SIG_DFL);
    Monitor m;
    m.name = svc->name;
    m.paths = p;
    // Returns only after the service has ended; _exit then skips the exit handlers of the program
    // copied by fork.
    fs_monitorMain(&m, cmd, args, rep[1]);
    _exit(0);
  }
  close(rep[1]);
  // Stays REQUEST_TIMEOUT when fork fails, no report arrives in time, or the report is short.
  int result = PL_SVC_ERR_REQUEST_TIMEOUT;
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pollfd pfd = {rep[0], POLLIN, 0};
    // Waits the start limit plus 5 s, which exceeds the monitor's own wait for HELLO.
    if (poll(&pfd, 1, fs_startLimitMs() + 5000) > 0 && read(rep[0], &result, sizeof result) != sizeof result)
      result = PL_SVC_ERR_REQUEST_TIMEOUT;
  }
  close(rep[0]);
  close(lk);
  return result;
}

int pl_svc_control(PlScHandle svc, uint32_t control, PlServiceStatus *status) {
  fs_stoppedStatus(status);
  SvcPaths p;
  int rc = svc && !svc->is_manager ? fs_paths(svc->name, &p) : PL_SVC_ERR_INVALID_HANDLE;
  if (rc)
    return rc;
  fs_readStatus(p, status);
  // A service recorded as stopped gets NOT_ACTIVE without any connection attempt.
  int fd = status->current_state == PL_SVC_STOPPED ? -1 : fs_connect(p.sock);
  if (fd < 0)
    return PL_SVC_ERR_NOT_ACTIVE;
  ScMsg rep;
  // 35 s exceeds the monitor's 30 s wait for the handler.
  int r = fs_send(fd, fs_msg(MSG_CONTROL, control)) ? fs_recv(fd, &rep, 35000) : 0;
  close(fd);
  if (r != 1 || rep.kind != MSG_REPLY)
    return r < 0 ? PL_SVC_ERR_REQUEST_TIMEOUT : PL_SVC_ERR_NOT_ACTIVE;
  *status = rep.st;
  // The status is updated even when the monitor's code reports a refused control.
  return static_cast<int>(rep.code);
}

int pl_svc_delete(PlScHandle svc) {
  PlHkey k;
  int rc = fs_serviceKey(svc, PL_REG_ALL, &k);
  if (rc)
    return rc;
  // A second delete of a definition already marked fails instead of marking it again.
  if (fs_getDword(k, "DeleteFlag", 0)) {
    pl_reg_close(k);
    return PL_SVC_ERR_MARKED_FOR_DELETE;
  }
  PlServiceStatus st;
  pl_svc_query(svc, &st);
  // A running service is only marked here; the monitor removes the definition when it ends.
  if (st.current_state != PL_SVC_STOPPED) {
    // Removed by the monitor when the service ends.
    rc = fs_setDword(k, "DeleteFlag", 1);
    pl_reg_close(k);
    return rc;
  }
  pl_reg_close(k);
  return fs_deleteDefinition(svc->name);
}

void pl_sc_close(PlScHandle h) { delete h; }
