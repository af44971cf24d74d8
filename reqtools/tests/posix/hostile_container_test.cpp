// The request tools from the host, as root, against a hostile JVM in a
// container (fakejvm in new pid and mount namespaces with a private /tmp,
// as root or as nobody): whatever it plants at a name the tools open, the
// tool ends in time, no byte of a host file it points at is kept or
// shown, that file is left as it was, and what is kept on the host is the
// requester's alone. Root only; every mount is made inside the new mount
// namespace, with private propagation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "testkit.h"

namespace {

// One hostile answer, and what the tool must make of it.
struct Plant {
  const char *what;
  const char *tool;
  std::vector<std::vector<std::string>> steps; // "KEEP" stands for the host folder of kept dumps
  bool as_nobody;                              // the JVM's user: nobody, else root
  const char *at, *kind;                       // fakejvm's --at and --plant
  bool agent;                                  // the stand-in owns the agent's mailslot too
  int code;                                    // the last step's exit status
  const char *said;                            // in the last step's messages
  int limit_ms;                                // the time limit the steps give
  int kept;                                    // files kept on the host (dumps or profiles)
};

const std::vector<std::string> kKeepOne = {"-n", "1", "-lv", "1", "-t", "3000", "-dir", "KEEP"};
const std::vector<std::string> kFirstOfTwo = {"-n", "2", "-lv", "1", "-t", "3000"};
const std::vector<std::string> kStopKeep = {"-stop", "-remaindump", "-dir", "KEEP", "-t", "3000"};
const std::vector<std::string> kObjtally = {"-t", "5"};

const Plant kPlants[] = {
    // The dump of a finished series moved to the host (fs_keepDumps): what
    // is no whole dump of the JVM's own ends the series first.
    {"dump: a link to the host's file", "memsnap", {kKeepOne}, false, "dump", "abslink", false, 1, "is not whole",
     3000, 0},
    {"dump: a relative link out of the container", "memsnap", {kKeepOne}, true, "dump", "rellink", false, 1,
     "is not whole", 3000, 0},
    {"dump: a FIFO", "memsnap", {kKeepOne}, false, "dump", "fifo", false, 1, "is not whole", 3000, 0},
    {"dump: a sparse terabyte", "memsnap", {kKeepOne}, true, "dump", "sparse", false, 1, "is not whole", 3000, 0},
    {"dump: a socket", "memsnap", {kKeepOne}, false, "dump", "socket", false, 1, "is not whole", 3000, 0},
    {"dump: a real one", "memsnap", {kKeepOne}, true, "dump", "valid", false, 0, "(1 moved out of the container)",
     3000, 1},
    // The dumps of a series read by heapaudit (fs_detect).
    {"series: a link to the host's file", "memsnap", {kFirstOfTwo, kStopKeep}, false, "earlier", "abslink", false, 1,
     "can't open file", 3000, 0},
    {"series: a FIFO", "memsnap", {kFirstOfTwo, kStopKeep}, true, "earlier", "fifo", false, 1, "can't open file", 3000,
     0},
    {"series: real ones", "memsnap", {kFirstOfTwo, kStopKeep}, true, "dump", "valid", false, 0,
     "(2 moved out of the container)", 3000, 2},
    // The mode file.
    {"mode file: a link to the host's file", "memsnap", {kKeepOne}, false, "mode", "abslink", false, 1,
     "can't open file", 3000, 0},
    {"mode file: a FIFO", "memsnap", {kKeepOne}, true, "mode", "fifo", false, 1, "can't open file", 3000, 0},
    {"mode file: its dumps named with terminal controls", "memsnap", {kFirstOfTwo, kStopKeep}, false, "dump",
     "modename", false, 1, "names dumps this tool does not make", 3000, 0},
    {"mode file: its dumps moved to a linked folder", "memsnap", {kFirstOfTwo, kStopKeep}, true, "dump", "modebase",
     false, 1, "names another folder for its dumps", 3000, 0},
    // The agent's profile that objtally copies out.
    {"profile: a link to the host's file", "objtally", {kObjtally}, false, "profile", "abslink", true, 1,
     "cannot be read", 5000, 0},
    {"profile: a FIFO", "objtally", {kObjtally}, true, "profile", "fifo", true, 1, "cannot be read", 5000, 0},
    {"profile: a sparse terabyte", "objtally", {kObjtally}, false, "profile", "sparse", true, 1, "cannot be read",
     5000, 0},
    {"profile: a real one", "objtally", {kObjtally}, true, "profile", "valid", true, 0, "its profile is in", 5000, 1},
    // The request file.
    {"request: a link at its name beforehand", "objtally", {kObjtally}, false, "reqname", "abslink", true, 1,
     "can't create work file", 5000, 0},
    {"request: replaced by a link to the host's file", "collectnow", {{"-t", "1"}}, true, "request", "abslink", true,
     2, "Timeout occurred", 3000, 0},
    {"request: replaced by a FIFO", "collectnow", {{"-t", "1"}}, false, "request", "fifo", true, 2,
     "Timeout occurred", 3000, 0},
    // The reply: a byte now and then, for ever.
    {"reply: a trickle", "memsnap", {{"-n", "1", "-lv", "1", "-t", "200"}}, false, "dump", "trickle", false, 1,
     "did not answer through its attach mechanism", 200, 0},
};

std::string fs_slurp(const std::string &path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string s(max, '\0');
  in.read(s.data(), static_cast<std::streamsize>(max));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Every regular file below dir (links never followed).
void fs_files(const std::string &dir, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (!d)
    return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name, p = dir + "/" + n;
    struct stat st;
    if (n == "." || n == ".." || lstat(p.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode))
      fs_files(p, out);
    else if (S_ISREG(st.st_mode))
      out->push_back(p);
  }
  closedir(d);
}

// A line of a process's status, after its name.
std::string fs_status(unsigned long pid, const char *field) {
  std::istringstream in(fs_slurp("/proc/" + std::to_string(pid) + "/status", 1 << 16));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::regex_replace(line.substr(strlen(field) + 1), std::regex("^\\s+|\\s+$"), "");
  return "";
}

struct HostileContainer : ::testing::Test {
  std::string host;   // outside /tmp: the secret, and the stand-in's ready file
  std::string secret; // root's alone, with content found nowhere else
  std::string secret_text;
  TkRun run;
  unsigned long host_pid = 0, own_pid = 0;

  void SetUp() override {
    if (geteuid() != 0 || !getpwnam("nobody") || access("/usr/bin/unshare", X_OK) != 0 ||
        access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root, the user nobody, unshare and setpriv";
    host = "/var/tmp/tovx_hostile_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((host + "/shared").c_str(), 0777), 0);
    chmod((host + "/shared").c_str(), 0777);
    std::random_device rd;
    secret_text = "tovx-host-secret-" + std::to_string(rd()) + "-" + std::to_string(rd()) + "\n";
    secret = host + "/secret";
    ASSERT_TRUE(tk_write(secret, secret_text));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  }
  void TearDown() override {
    stop();
    if (!host.empty())
      tk_remove_tree(host);
  }

  // fakejvm in a container; false when none could be made here.
  // tmpfs: the options of the container's /tmp (its size, say).
  bool start(const TkScratch &s, bool as_nobody, const std::vector<std::string> &fake_args,
             const std::string &tmpfs = "") {
    std::string ready = host + "/shared/ready";
    unlink(ready.c_str());
    std::string cmd = as_nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    cmd += "'" + tk_bin("fakejvm") + "' --ready '" + ready + "' --secret '" + secret + "'";
    for (const std::string &a : fake_args)
      cmd += " '" + a + "'";
    // The shell stays the container's init: the stand-in is an ordinary
    // process there, one that a signal it does not catch would end.
    if (!tk_start(&run, s,
                  {"/usr/bin/unshare", "--pid", "--fork", "--mount", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs " + (tmpfs.empty() ? "" : "-o " + tmpfs + " ") +
                       "tmpfs /tmp && cd /tmp && " + cmd + "; exit 0"},
                  "", {}) ||
        !tk_wait_file(ready, 10000))
      return false;
    pl_sleep_ms(50);
    own_pid = strtoul(tk_read(ready).c_str(), nullptr, 10);
    std::vector<std::string> procs;
    pl_dir_list("/proc", &procs);
    for (const std::string &p : procs) {
      std::string cmdline = tk_read("/proc/" + p + "/cmdline");
      unsigned long pid = strtoul(p.c_str(), nullptr, 10);
      if (pid && cmdline.rfind(tk_bin("fakejvm"), 0) == 0 && cmdline.find(ready) != std::string::npos &&
          std::regex_search(fs_status(pid, "NSpid"), std::regex("^[0-9]+\\s+[0-9]+$")))
        host_pid = pid;
    }
    return host_pid != 0 && own_pid > 1;
  }
  void stop() {
    if (host_pid)
      kill(static_cast<pid_t>(host_pid), SIGKILL);
    host_pid = 0;
    if (run.child)
      tk_finish(&run, 10000);
  }
  std::vector<std::string> tool_argv(const char *name, const std::vector<std::string> &args,
                                     const std::vector<std::string> &prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(tk_bin(name));
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "-p", std::to_string(host_pid)});
    return argv;
  }
  // A tool from the host by the host pid, run in s (where the report goes).
  TkResult tool(const TkScratch &s, const char *name, const std::vector<std::string> &args) {
    char cwd[1024] = "";
    pl_getcwd(cwd, sizeof cwd);
    pl_chdir(s.dir.c_str());
    TkResult r = tk_run(s, tool_argv(name, args), "", s.temp_env(), 120000);
    pl_chdir(cwd);
    return r;
  }
  // The host's file as it was made.
  void expectSecretUntouched() {
    struct stat st;
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(tk_read(secret), secret_text);
  }
};

TEST_F(HostileContainer, EveryPlantEndsInTimeAndKeepsNothingOfTheHost) {
  for (const Plant &p : kPlants) {
    SCOPED_TRACE(p.what);
    TkScratch s;
    const std::string keep = s.path("kept");
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    std::vector<std::string> fake = {"--at", p.at, "--plant", p.kind};
    if (p.agent)
      fake.push_back("--agent");
    if (!start(s, p.as_nobody, fake)) {
      stop();
      GTEST_SKIP() << "no container could be made here";
    }
    TkResult r;
    std::string said;
    for (size_t i = 0; i < p.steps.size(); ++i) {
      std::vector<std::string> args = p.steps[i];
      for (std::string &a : args)
        if (a == "KEEP")
          a = keep;
      uint64_t t0 = pl_monotonic_ms();
      r = tool(s, p.tool, args);
      uint64_t took = pl_monotonic_ms() - t0;
      said += r.out + r.err;
      EXPECT_LT(took, static_cast<uint64_t>(p.limit_ms) + 15000u) << "step " << i << " hung: " << r.err;
      if (i + 1 < p.steps.size()) {
        ASSERT_EQ(r.code, 0) << "step " << i << ": " << r.err;
      }
    }
    EXPECT_EQ(r.code, p.code) << r.err;
    EXPECT_NE(r.err.find(p.said), std::string::npos) << r.err;
    EXPECT_EQ(said.find(secret_text.substr(0, secret_text.size() - 1)), std::string::npos) << said;
    // Nothing the container made reaches the terminal raw.
    for (char c : said)
      EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
          << "control byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in: " << said;
    expectSecretUntouched();
    // Nothing on the host holds a byte of it: kept dumps, profiles, the
    // report, the tools' output.
    std::vector<std::string> files;
    fs_files(s.dir, &files);
    for (const std::string &f : files)
      EXPECT_EQ(fs_slurp(f, 64u << 20).find(secret_text.substr(0, 30)), std::string::npos) << f;
    // What is kept is the requester's alone.
    int kept = 0;
    for (const std::string &f : files) {
      const std::string name = f.substr(f.rfind('/') + 1);
      if (f.rfind(keep + "/", 0) != 0 && name.rfind("objtally_", 0) != 0)
        continue;
      struct stat st;
      ASSERT_EQ(lstat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
      EXPECT_EQ(st.st_uid, 0u) << f;
      ++kept;
    }
    EXPECT_EQ(kept, p.kept);
    stop();
  }
}

// While root acts as the JVM's user, none of its own supplementary
// groups goes along: the JVM's files are reached with that user's rights
// alone.
TEST_F(HostileContainer, ActingAsTheJvmsUserCarriesNoneOfRootsGroups) {
  TkScratch s;
  if (!start(s, true, {"--plant", "hold"}))
    GTEST_SKIP() << "no container could be made here";
  TkRun tool_run;
  ASSERT_TRUE(tk_start(&tool_run, s,
                       tool_argv("collectnow", {"-t", "10"}, {"/usr/bin/setpriv", "--groups", "0,4,27", "--"}), "",
                       s.temp_env()));
  // The tool, connected and waiting for the held reply, acting as nobody.
  std::string groups, uid;
  const uint64_t end = pl_monotonic_ms() + 8000;
  while (groups.empty() && pl_monotonic_ms() < end) {
    std::vector<std::string> procs;
    pl_dir_list("/proc", &procs);
    for (const std::string &p : procs) {
      unsigned long pid = strtoul(p.c_str(), nullptr, 10);
      if (!pid || fs_status(pid, "PPid") != std::to_string(getpid()) || fs_status(pid, "Name") != "collectnow")
        continue;
      std::string u = fs_status(pid, "Uid");
      if (std::regex_search(u, std::regex("^0\\s+65534\\s"))) {
        uid = u;
        groups = fs_status(pid, "Groups");
      }
    }
    pl_sleep_ms(20);
  }
  TkResult r = tk_finish(&tool_run, 30000);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(uid.empty()) << "the tool was never seen acting as the JVM's user: " << r.err;
  EXPECT_EQ(groups, "65534");
}

// A process with libjvm.so mapped that does not catch SIGQUIT would end on
// it: it is neither signalled nor given a trigger file, and goes on.
TEST_F(HostileContainer, AProcessThatDoesNotCatchSigquitIsNotSignalled) {
  TkScratch s;
  if (!start(s, true, {"--nocatch"}))
    GTEST_SKIP() << "no container could be made here";
  EXPECT_NE(tk_read("/proc/" + std::to_string(host_pid) + "/maps").find("/libjvm.so"), std::string::npos);
  TkResult r = tool(s, "collectnow", {"-t", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("can't communicate with process " + std::to_string(host_pid)), std::string::npos) << r.err;
  pl_sleep_ms(200);
  EXPECT_EQ(kill(static_cast<pid_t>(host_pid), 0), 0);
  EXPECT_EQ(fs_status(host_pid, "State").substr(0, 1), "S") << "alive, not ended by a signal";
  const std::string trigger = ".attach_pid" + std::to_string(own_pid);
  EXPECT_FALSE(tk_exists("/proc/" + std::to_string(host_pid) + "/root/tmp/" + trigger));
  EXPECT_FALSE(tk_exists("/proc/" + std::to_string(host_pid) + "/cwd/" + trigger));
}

} // namespace

namespace {

// The analyzer of a root container's series runs with no rights and none
// of the requester's environment: a stand-in heapaudit beside a copy of
// memsnap writes who it runs as, and its environment, into the report it
// was handed.
TEST_F(HostileContainer, TheAnalyzerRunsWithNoRightsAndAClearedEnvironment) {
  TkScratch s;
  // The copies live in the host folder: its path is open to every user.
  const std::string bin = host + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(pl_file_copy(tk_bin("memsnap").c_str(), (bin + "/memsnap").c_str()), 0);
  ASSERT_EQ(chmod((bin + "/memsnap").c_str(), 0755), 0);
  ASSERT_TRUE(tk_write(bin + "/heapaudit",
                       "#!/bin/sh\n"
                       "out=\n"
                       "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=${2#/dev/fd/}; shift; done\n"
                       "eval \"{ echo ran-as \\$(id -u) \\$(id -G); env; } >&$out\"\n"));
  ASSERT_EQ(chmod((bin + "/heapaudit").c_str(), 0755), 0);
  if (!start(s, false, {"--at", "dump", "--plant", "valid"}))
    GTEST_SKIP() << "no container could be made here";
  std::vector<std::string> env = s.temp_env();
  env.push_back("TOVX_REQUESTERS_SECRET=do-not-pass");
  char cwd[1024] = "";
  pl_getcwd(cwd, sizeof cwd);
  pl_chdir(s.dir.c_str());
  for (const std::vector<std::string> &step : {kFirstOfTwo, std::vector<std::string>{"-stop", "-t", "3000"}}) {
    std::vector<std::string> argv = {bin + "/memsnap"};
    argv.insert(argv.end(), step.begin(), step.end());
    argv.insert(argv.end(), {"-f", "-p", std::to_string(host_pid)});
    TkResult r = tk_run(s, argv, "", env, 60000);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  pl_chdir(cwd);
  const std::string report = tk_read(s.path("heapdump.leak.txt"));
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_NE(report.find("ran-as " + std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_gid) + "\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("TOVX_REQUESTERS_SECRET"), std::string::npos) << report;
}

} // namespace

namespace {

// A dump folder short of room: the next dump is refused before anything
// is written, saying where, how much and how little; the series, the file
// system and the JVM stay as they were.
TEST_F(HostileContainer, ADumpThatWouldNotFitIsRefusedBeforeWriting) {
  TkScratch s;
  if (!start(s, false, {"--at", "dump", "--plant", "valid"}, "size=2m"))
    GTEST_SKIP() << "no container could be made here";
  TkResult r = tool(s, "memsnap", kFirstOfTwo);
  ASSERT_EQ(r.code, 0) << r.err;
  // Filled from the host to leave less than the tenth a dump keeps free.
  const std::string inside = "/proc/" + std::to_string(host_pid) + "/root/tmp/";
  unsigned long long avail = 0, total = 0;
  ASSERT_EQ(pl_file_room(inside.c_str(), &avail, &total), 0);
  ASSERT_TRUE(tk_write(inside + "filler", std::string(static_cast<size_t>(avail - total / 20), 'f')));
  std::vector<std::string> before;
  ASSERT_EQ(pl_dir_list(inside.c_str(), &before), 0);
  r = tool(s, "memsnap", {"-t", "3000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("a heap dump of process " + std::to_string(host_pid) + " needs about"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  std::vector<std::string> after;
  ASSERT_EQ(pl_dir_list(inside.c_str(), &after), 0);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "the mode file stays, and no dump was begun";
  EXPECT_EQ(kill(static_cast<pid_t>(host_pid), 0), 0) << "the JVM goes on";
}

} // namespace

namespace {

// A dump of the series replaced by another user's copy of it (readable by
// all, a whole dump): it is not read into the report, which ends instead.
TEST_F(HostileContainer, AnotherUsersFileAtADumpNameIsNeverRead) {
  TkScratch s;
  if (!start(s, true, {"--at", "dump", "--plant", "valid"}))
    GTEST_SKIP() << "no container could be made here";
  const std::string inside = "/proc/" + std::to_string(host_pid) + "/root/tmp/";
  TkResult r = tool(s, "memsnap", kFirstOfTwo);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = inside + "heapdump.1.hprof";
  const std::string copy = tk_read(first);
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(unlink(first.c_str()), 0);
  ASSERT_TRUE(tk_write(first, copy));
  ASSERT_EQ(chown(first.c_str(), 5555, 5555), 0);
  ASSERT_EQ(chmod(first.c_str(), 0644), 0);
  r = tool(s, "memsnap", {"-stop", "-t", "3000"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("can't open file"), std::string::npos) << r.err;
  EXPECT_EQ(tk_read(first), copy) << "another user's file stays as it was";
}

// What the series' names match in the JVM's folder but another user owns
// is not the series': it stays when the series' dumps go.
TEST_F(HostileContainer, OnlyTheJvmUsersDumpsAreRemoved) {
  TkScratch s;
  if (!start(s, true, {"--at", "dump", "--plant", "valid"}))
    GTEST_SKIP() << "no container could be made here";
  const std::string inside = "/proc/" + std::to_string(host_pid) + "/root/tmp/";
  TkResult r = tool(s, "memsnap", kFirstOfTwo);
  ASSERT_EQ(r.code, 0) << r.err;
  // Made while the series runs (a first run refuses a folder that has
  // such names).
  const std::string victim = inside + "heapdump.5.hprof";
  ASSERT_TRUE(tk_write(victim, "another user's file"));
  ASSERT_EQ(chown(victim.c_str(), 5555, 5555), 0);
  r = tool(s, "memsnap", {"-stop", "-t", "3000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Removed dumpfile"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(inside + "heapdump.1.hprof"));
  EXPECT_EQ(tk_read(victim), "another user's file");
}

} // namespace
