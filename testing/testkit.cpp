/*
 * Test helpers for the end-to-end tests. TkScratch makes a uniquely named folder under the temp
 * directory and removes it on destruction. tk_start redirects a child's standard streams to files
 * in that folder; tk_finish waits for the child (killing it on time-out) and reads the files back,
 * so the two must run in that order on the same TkRun. Peers, free ports and raw control requests
 * build on the same calls. The static counters, the random generator and the list of ports already
 * given are shared by every caller in this process.
 */
#include "testkit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/child.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/procinfo.h"
#include "platform/registry.h"
#include "reqcodec.h"

std::string tk_bin(const char *name) {
  char dir[1024];
  // When this program's own folder cannot be found, the bare name comes back, without the
  // executable suffix.
  if (pl_self_dir(dir, sizeof dir) != 0)
    return name;
  return std::string(dir) + pl_path_sep + name + pl_exe_suffix;
}

std::string TkScratch::sep() { return std::string(1, pl_path_sep); }

TkScratch::TkScratch(const std::string &suffix) {
  // Shared by every TkScratch in the process and atomic, so scratches made on different threads
  // never draw the same number.
  static std::atomic<int> counter{0};
  char tmp[1024];
  int n = pl_temp_dir(tmp, sizeof tmp);
  // An empty or too-long temp path leaves base empty, so the folder is made relative to the
  // working directory.
  std::string base = n > 0 && n < static_cast<int>(sizeof tmp) ? tmp : "";
  // A name that cannot be created, for example one left behind by an earlier process with the same
  // pid, is skipped by taking the next counter value: pid 4242 gives tovxt_4242_0, then
  // tovxt_4242_1.
  for (;;) {
    dir = base + "tovxt_" + std::to_string(pl_getpid()) + "_" + std::to_string(counter++) + suffix;
    if (pl_dir_create(dir.c_str()) == 0)
      break;
  }
}

TkScratch::~TkScratch() { tk_remove_tree(dir); }

void tk_remove_tree(const std::string &dir) {
  std::vector<std::string> names;
  if (pl_dir_list(dir.c_str(), &names) == 0)
    for (const std::string &n : names) {
      std::string p = dir + TkScratch::sep() + n;
      // Deleting first removes a link itself; only a real folder, which
      // cannot be deleted as a file, is entered.
      if (pl_file_delete(p.c_str()) == 0)
        continue;
      // A read-only file refuses the first delete; clearing the flag lets the second try succeed.
      pl_file_clear_readonly(p.c_str());
      // When both deletes fail and the entry is still a folder, it is emptied recursively; the
      // inner call then removes the folder itself.
      if (pl_file_delete(p.c_str()) != 0 && pl_dir_remove(p.c_str()) != 0 && pl_file_kind(p.c_str()) == 2)
        tk_remove_tree(p);
    }
  // Failures are ignored; a folder that still holds entries stays behind.
  pl_dir_remove(dir.c_str());
}

bool tk_copy_tree(const std::string &src, const std::string &dst) {
  std::vector<std::string> names;
  // An already existing dst folder is accepted, so a copy can go into a folder made beforehand.
  if (pl_dir_list(src.c_str(), &names) != 0 || (pl_dir_create(dst.c_str()) != 0 && pl_file_kind(dst.c_str()) != 2))
    return false;
  for (const std::string &n : names) {
    std::string from = src + TkScratch::sep() + n, to = dst + TkScratch::sep() + n;
    bool ok = pl_file_kind(from.c_str()) == 2 ? tk_copy_tree(from, to) : pl_file_copy(from.c_str(), to.c_str()) == 0;
    // The first failing entry ends the copy and leaves the files already copied in place.
    if (!ok)
      return false;
  }
  return true;
}

std::vector<std::string> TkScratch::temp_env() const {
  return {"TMPDIR=" + dir, "TMP=" + dir, "TEMP=" + dir};
}

std::vector<std::string> TkScratch::tool_env() const {
  std::vector<std::string> env = temp_env();
  std::string bin = tk_bin("heapaudit");
  // Cuts the path at its last separator to get the folder of the built programs.
  bin = bin.substr(0, bin.rfind(pl_path_sep));
  char path[8192] = "";
  pl_getenv("PATH", path, sizeof path);
  env.push_back("PATH=" + bin + pl_path_list_sep + path);
  return env;
}

namespace {
std::string fs_readMode(const std::string &path, const char *mode, bool *found) {
  std::string out;
  FILE *fp = pl_file_open(path.c_str(), mode, 0, nullptr);
  // found tells a missing file apart from an empty one, since both return "".
  if (found)
    *found = fp != nullptr;
  if (!fp)
    return out;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, fp)) > 0)
    out.append(buf, k);
  fclose(fp);
  return out;
}
} // namespace

std::string tk_read(const std::string &path, bool *found) { return fs_readMode(path, "rb", found); }

std::string tk_read_text(const std::string &path) { return fs_readMode(path, "r", nullptr); }

bool tk_write(const std::string &path, const std::string &content) {
  // Binary mode writes content byte for byte, with no line-end translation.
  FILE *fp = pl_file_open(path.c_str(), "wb", 0, nullptr);
  if (!fp)
    return false;
  bool ok = fwrite(content.data(), 1, content.size(), fp) == content.size();
  // fclose is checked because buffered data may fail only when it is flushed at close.
  return fclose(fp) == 0 && ok;
}

bool tk_exists(const std::string &path) { return pl_file_exists(path.c_str()) == 1; }

bool tk_wait_file(const std::string &path, int timeout_ms) {
  uint64_t start = pl_monotonic_ms();
  while (!tk_exists(path)) {
    // Polls every 20 ms, so the wait can run past timeout_ms by up to one poll.
    if (pl_monotonic_ms() - start > static_cast<uint64_t>(timeout_ms))
      return false;
    pl_sleep_ms(20);
  }
  return true;
}

std::string tk_args_text(const std::vector<std::string> &args) {
  std::string out;
  for (const std::string &a : args)
    out += "[" + a.substr(0, 40) + "]";
  return out;
}

std::vector<char *> tk_argv(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

namespace {
// Random numbers that differ between test processes started at once.
std::mt19937 &fs_rng() {
  // Mixes three sources so that two test processes started at the same moment still draw different
  // values.
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(pl_monotonic_ms()) ^
                          static_cast<unsigned>(pl_getpid() * 2654435761UL));
  return gen;
}
} // namespace

unsigned long tk_fake_pid() {
  // Far above the ids this machine hands out; random, since process ids
  // (and so anything derived from them) come back quickly under wine.
  return 1000000000UL + fs_rng()() % 1000000000UL;
}

bool tk_start(TkRun *run, const TkScratch &s, const std::vector<std::string> &argv,
              const std::string &input, const std::vector<std::string> &env) {
  // Each run's stdin, stdout and stderr files are tagged with this counter, so several runs in one
  // scratch never share files.
  static std::atomic<int> counter{0};
  std::string tag = std::to_string(counter++);
  std::string in_path = s.path("stdin_" + tag);
  run->out_path = s.path("stdout_" + tag);
  run->err_path = s.path("stderr_" + tag);
  tk_write(in_path, input);
  std::vector<const char *> av, ev;
  for (const std::string &a : argv)
    av.push_back(a.c_str());
  av.push_back(nullptr);
  for (const std::string &e : env)
    ev.push_back(e.c_str());
  ev.push_back(nullptr);
  // av and ev hold pointers into argv and env, which stay alive for the whole call.
  PlChildSpec spec = {av.data(), in_path.c_str(), run->out_path.c_str(), run->err_path.c_str(),
                      ev.data()};
  // Under wine a start now and then fails when tests run side by side;
  // a second try goes through.
  int rc = 0;
  // At most five tries, 200 ms apart; rc keeps the last error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    rc = pl_child_start(&spec, &run->child);
    if (rc == 0)
      break;
    fprintf(stderr, "testkit: cannot start %s (errno %d)%s\n", av[0], rc, attempt < 4 ? ", trying again" : "");
    pl_sleep_ms(200);
  }
  return rc == 0;
}

TkResult tk_finish(TkRun *run, int timeout_ms) {
  TkResult r;
  // Without a child, for example after a failed start or a second finish, the default result comes
  // back: code -1 and empty output.
  if (!run->child)
    return r;
  int code = -1;
  // Anything other than 1 means the child did not end in time: it is killed, waited for without a
  // limit, and reported as code -1.
  if (pl_child_wait(run->child, timeout_ms, &code) != 1) {
    pl_child_kill(run->child);
    pl_child_wait(run->child, -1, nullptr);
    code = -1;
  }
  pl_child_free(run->child);
  // Cleared so that a later tk_finish on the same run does not wait on a freed child.
  run->child = nullptr;
  r.code = code;
  // Read only after the child has ended, so the files are complete.
  r.out = tk_read_text(run->out_path);
  r.err = tk_read_text(run->err_path);
  return r;
}

TkResult tk_run(const TkScratch &s, const std::vector<std::string> &argv, const std::string &input,
                const std::vector<std::string> &env, int timeout_ms) {
  TkRun run;
  // A failed start looks the same as a time-out: code -1 and no output.
  if (!tk_start(&run, s, argv, input, env))
    return TkResult();
  return tk_finish(&run, timeout_ms);
}

std::vector<std::string> TkPeer::seen(const char *kind) const {
  std::vector<std::string> out;
  std::string text = tk_read(log);
  size_t pos = 0;
  size_t klen = strlen(kind);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only lines of the form "kind HEX" count: with kind "msg", "msgx 41" is skipped because the
    // character after the kind must be a space.
    if (line.compare(0, klen, kind) != 0 || line.size() < klen + 1 || line[klen] != ' ')
      continue;
    std::string bytes;
    // Each pair of hex digits becomes one byte, so "msg 4142" gives "AB"; an unpaired last digit
    // is dropped.
    for (size_t i = klen + 1; i + 1 < line.size(); i += 2)
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    out.push_back(bytes);
  }
  return out;
}

bool tk_start_peer(TkPeer *peer, const TkScratch &s, unsigned long pid, const char *mode,
                   int delay_ms, int max) {
  static std::atomic<int> counter{0};
  std::string tag = std::to_string(counter++);
  peer->log = s.path("peerlog_" + tag);
  peer->pid = pid;
  std::string ready = s.path("peerready_" + tag);
  // The peer creates the ready file once it serves; an idle limit of 60000 ms is passed along.
  std::vector<std::string> argv = {tk_bin("jvmpeer"), "--pid", std::to_string(pid), "--mode", mode,
                                   "--delay-ms", std::to_string(delay_ms), "--log", peer->log,
                                   "--ready", ready, "--max", std::to_string(max),
                                   "--idle-ms", "60000"};
  if (!tk_start(&peer->run, s, argv, "", {}))
    return false;
  // Up to 20 s for the ready file; otherwise the peer is finished within 1 s and its standard
  // error is printed.
  if (tk_wait_file(ready, 20000))
    return true;
  TkResult r = tk_finish(&peer->run, 1000);
  fprintf(stderr, "testkit: the peer did not start (status %d): %s\n", r.code, r.err.c_str());
  return false;
}

void tk_stop_peer(TkPeer *peer) {
  // Only a peer that is still running is killed and waited for; a stopped peer has no child left.
  if (peer->run.child) {
    pl_child_kill(peer->run.child);
    tk_finish(&peer->run, 5000);
    // A killed peer leaves its mailslot's name behind (the POSIX stand-in's
    // socket): a server made and closed at once under it takes it away.
    char name[64];
    PlMailslot *slot = nullptr;
    // Makes and closes a mailslot under the peer's name at once, so a later peer with the same pid
    // can create it again.
    if (rq_mailslot_name(peer->pid, name, sizeof name) && pl_mailslot_create(name, 64, &slot) == 0)
      pl_mailslot_close(slot);
  }
}

namespace {
// True when a listener could take port on loopback (IPv4, and IPv6 where
// the machine has it) just now.
bool fs_portFree(int port) {
  PlSockAddr a;
  pl_sockaddr_loopback4(&a, port);
  PlSocket p = pl_socket_tcp(PL_AF_INET);
  // The IPv4 check needs both bind and listen; a socket that could not be made counts as busy.
  bool ok = p != PL_INVALID_SOCKET && pl_bind(p, &a) == 0 && pl_listen(p, 1) == 0;
  pl_closesocket(p);
  // The IPv6 check runs only when the IPv4 one passed and the machine has an IPv6 loopback.
  if (ok && pl_sockaddr_loopback6(&a, port) == 0) {
    PlSocket q = pl_socket_tcp(PL_AF_INET6);
    if (q != PL_INVALID_SOCKET) {
      // v6only keeps the IPv6 bind from also claiming the IPv4 port, which was already checked and
      // released.
      pl_sock_v6only(q);
      ok = pl_bind(q, &a) == 0;
      pl_closesocket(q);
    }
  }
  return ok;
}
} // namespace

int tk_free_port() {
  // Not a port the system hands out (binding port 0 gives one from the
  // ephemeral range, which any program's next outgoing connection may take
  // before the daemon under test binds it): a random one from 20000-32767,
  // below the ephemeral ranges of Linux (32768-60999) and Windows
  // (49152-65535), never the same twice in one test process.
  pl_net_startup();
  // Every port handed out in this process, so no port is given twice even after its holder has
  // closed it.
  static std::vector<int> given;
  for (int tries = 0; tries < 1000; ++tries) {
    // The modulus 12768 keeps the port between 20000 and 32767 inclusive.
    int port = 20000 + static_cast<int>(fs_rng()() % 12768);
    bool seen = false;
    for (int g : given)
      seen = seen || g == port;
    if (!seen && fs_portFree(port)) {
      given.push_back(port);
      return port;
    }
  }
  // 0 means that 1000 random ports were all busy or already given.
  return 0;
}

std::string tk_wait_no_process(const char *prefix, int timeout_ms) {
  uint64_t end = pl_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    std::vector<PlProcEntry> procs;
    const char *op = nullptr;
    int err = 0;
    std::string busy;
    // A failed snapshot counts as no matching process, so the call then returns "" at once.
    if (pl_proc_snapshot(&procs, &op, &err) == 0)
      for (const PlProcEntry &p : procs)
        if (p.exe.compare(0, strlen(prefix), prefix) == 0)
          busy += (busy.empty() ? "" : ", ") + p.exe + " (pid " + std::to_string(p.pid) + ")";
    // The list still busy at the deadline is returned, without a final wait.
    if (busy.empty() || pl_monotonic_ms() >= end)
      return busy;
    pl_sleep_ms(200);
  }
}

std::string tk_request(int port, const std::string &body) {
  pl_net_startup();
  PlSockAddr a;
  pl_sockaddr_loopback4(&a, port);
  PlSocket c = PL_INVALID_SOCKET;
  // Up to 200 connect tries 50 ms apart, about 10 s, so a daemon that is still starting can be
  // reached.
  for (int i = 0; i < 200; ++i) {
    c = pl_socket_tcp(PL_AF_INET);
    if (pl_connect(c, &a) == 0)
      break;
    pl_closesocket(c);
    c = PL_INVALID_SOCKET;
    pl_sleep_ms(50);
  }
  std::string reply;
  if (c == PL_INVALID_SOCKET)
    return reply;
  // Content-Length is the exact body size; no line end is added after the body.
  std::string msg = "POST /service/Control HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  pl_send(c, msg.data(), msg.size());
  char buf[4096];
  long n;
  // Reads until the daemon closes the connection, which HTTP/1.0 uses to end a reply.
  while ((n = pl_recv(c, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<size_t>(n));
  pl_closesocket(c);
  return reply;
}

namespace {
const char fs_productKey[] = "SOFTWARE\\ZENTRAK\\TovexAgent\\1\\PathName";
}

TkInstall::TkInstall() {
  char old[4096];
  long n = pl_getenv("TOVX_REGISTRY", old, sizeof old);
  // A negative result or a value too long for the buffer counts as no earlier setting.
  had_registry = n >= 0 && n < static_cast<long>(sizeof old);
  if (had_registry)
    old_registry = old;
  env = {"TOVX_REGISTRY=" + s.path("registry")};
  pl_setenv("TOVX_REGISTRY", s.path("registry").c_str());
  mkdirs({"bin", "bin/logs", "etc", "msgs", "agent", "agent/bin", "agent/config"});
  tk_write(at("etc/amc_version.properties"),
           "version.marketing=7.0\nversion.technical=07-00\nversion.product=07-10\nversion.build=ABCDEFGH\n");
  PlHkey k;
  if (pl_reg_create(pl_reg_root(PL_HKLM), fs_productKey, PL_REG_ALL, &k) == 0) {
    // The size includes the terminating NUL.
    pl_reg_set_value(k, "Path00", PL_REG_SZ, s.dir.c_str(), static_cast<uint32_t>(s.dir.size() + 1));
    pl_reg_close(k);
  }
}

TkInstall::~TkInstall() {
  remove_key();
  // nullptr removes the variable when it was not set before.
  pl_setenv("TOVX_REGISTRY", had_registry ? old_registry.c_str() : nullptr);
}

void TkInstall::remove_key() const {
  PlHkey root = pl_reg_root(PL_HKLM);
  // Deepest key first, so each parent is already empty when it is deleted.
  pl_reg_delete_key(root, fs_productKey, 0);
  pl_reg_delete_key(root, "SOFTWARE\\ZENTRAK\\TovexAgent\\1", 0);
  pl_reg_delete_key(root, "SOFTWARE\\ZENTRAK\\TovexAgent", 0);
}

std::string TkInstall::at(const std::string &rel) const {
  std::string out = s.dir + pl_path_sep;
  for (char c : rel)
    out += c == '/' ? pl_path_sep : c;
  return out;
}

bool TkInstall::mkdirs(std::initializer_list<const char *> dirs) const {
  bool ok = true;
  for (const char *d : dirs)
    ok = pl_dir_create(at(d).c_str()) == 0 && ok;
  return ok;
}

bool TkInstall::script(const std::string &rel, const std::string &posix, const std::string &windows,
                       const char *suffix) const {
  std::string path = at(rel) + suffix;
  bool sh = std::string(pl_script_suffix) == ".sh";
  // On POSIX the shell line is put before the body; the Windows body is written as it is.
  return tk_write(path, sh ? "#!/bin/sh\n" + posix : windows) && pl_file_set_executable(path.c_str()) == 0;
}

bool TkInstall::install_scripted_agent(int *agent_port, int *http_port) const {
  *agent_port = tk_free_port();
  *http_port = tk_free_port();
  std::string agent = tk_bin("scripted_agent");
  // The Server script passes every argument on to scripted_agent, by exec on POSIX and %* in the
  // batch file.
  return tk_write(at("agent/config/server.properties"),
                  "server.agent.port=" + std::to_string(*agent_port) + "\nserver.http.port=" +
                      std::to_string(*http_port) + "\nserver.http.localPort=" + std::to_string(tk_free_port()) +
                      "\n") &&
         mkdirs({"etc/currentprops"}) &&
         script("agent/bin/Server", "exec '" + agent + "' \"$@\"\n", "@\"" + agent + "\" %*\r\n");
}
