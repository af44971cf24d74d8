// The request tools against real OpenJDK JVMs that carry no agent: the
// JVM's own attach mechanism serves them; a JVM with the agent is still
// served by the agent; a JVM that refuses attach, and a socket or
// trigger file planted by another user, are refused with a message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "agentJvm.h"

namespace {

TEST(NoAgent, CollectnowRunsAFullCollection) {
  Jvm jvm;
  std::string log = jvm.s.path("gc.log");
  ASSERT_TRUE(jvm.start({"-Xlog:gc:file=" + log}, "idle", 10));
  TkResult r = jvm.tool("collectnow", {"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no agent serves process " + std::to_string(jvm.pid) +
                       ": through the JVM's attach mechanism (GC.run)"),
            std::string::npos)
      << r.err;
  pl_sleep_ms(300);
  EXPECT_NE(tk_read_text(log).find("Pause Full (Diagnostic Command)"), std::string::npos) << tk_read_text(log);
  // Nothing of the channel or the trigger is left behind.
  EXPECT_FALSE(tk_exists(jvm.s.path(".collectnow_req_" + std::to_string(jvm.pid))));
  EXPECT_FALSE(tk_exists("/tmp/.attach_pid" + std::to_string(jvm.pid)));
}

TEST(NoAgent, ObjtallyWritesTheProfileFromTheClassHistogram) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({}, "idle", 4321));
  TkResult r = jvm.tool("objtally", {});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string path = jvm.s.path("objtally_" + std::to_string(jvm.pid) + "_1.txt");
  std::string profile = tk_read_text(path);
  EXPECT_NE(r.err.find(path), std::string::npos) << "says where the profile is: " << r.err;
  EXPECT_EQ(profile.rfind("# tovxjvm heap profile 1\npid: " + std::to_string(jvm.pid) + "\n", 0), 0u) << profile;
  EXPECT_TRUE(std::regex_search(profile, std::regex("\n +4321 +[0-9]+  AgentTarget\\$Marker\n"))) << profile;
  EXPECT_NE(profile.find("[static] not in the JVM's class histogram"), std::string::npos);
}


TEST(NoAgent, MemsnapSeriesOfHprofDumpsRanksTheStaticHolderFirst) {
  Jvm jvm;
  ASSERT_TRUE(jvm.launch({}, {"LeakShapes", "registry", "READY", "60"}));
  pl_sleep_ms(1000);
  TkResult r = jvm.tool("memsnap", {"-n", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Served through     : the JVM's attach mechanism"), std::string::npos) << r.err;
  r = jvm.tool("memsnap", {"-status"});
  EXPECT_NE(r.err.find("Served through     : the JVM's attach mechanism"), std::string::npos) << r.err;
  pl_sleep_ms(1500);
  ASSERT_EQ(jvm.tool("memsnap", {}).code, 0);
  pl_sleep_ms(1500);
  r = jvm.tool("memsnap", {"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string report = tk_read_text(jvm.s.path("heapdump.leak.txt"));
  const std::string holder = "[C] LeakShapes [F] (Ljava/lang/Object;)REGISTRY (type:static)";
  EXPECT_EQ(fs_firstHolder(report, "TOTAL"), holder) << report;
  EXPECT_EQ(fs_firstHolder(report, "DIFF "), holder) << report;
  // The dumps are gone with the series, as the agent's are.
  for (int n = 1; n <= 3; ++n)
    EXPECT_FALSE(tk_exists(jvm.s.path("heapdump." + std::to_string(n) + ".hprof")));
}

// Room in the dump folder (a small file system of the test's own) only
// for a compressed dump: the JVM is asked for one (gzip level 1), which is
// checked whole on what it inflates to and read into the report.
TEST(NoAgent, ShortOfRoomTheDumpIsCompressed) {
  TkScratch small;
  if (!fs_privateTmpfs(small.dir, "32m"))
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  Jvm jvm;
  ASSERT_TRUE(jvm.start({}, "list", 3000000));
  TkResult r = jvm.tool("memsnap", {"-n", "2", "-lv", "1", "-dir", small.dir});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("memsnap: room in " + small.dir + " is short: the dump is compressed.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(tk_read(small.path("heapdump.1.hprof")).substr(0, 2), "\x1f\x8b");
  r = jvm.tool("memsnap", {"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(tk_read_text(jvm.s.path("heapdump.leak.txt")).find("# Memory leak detect kind: TOTAL"), std::string::npos);
  std::vector<std::string> names;
  ASSERT_EQ(pl_dir_list(small.dir.c_str(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{});
  EXPECT_TRUE(jvm.alive());
  umount2(small.dir.c_str(), MNT_DETACH);
}

TEST(WithAgent, TheAgentStillServes) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption("quiet")}, "idle", 10));
  TkResult r = jvm.tool("collectnow", {"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "collectnow: the agent serves process " + std::to_string(jvm.pid) + "\n");
}

TEST(NoAgent, AJvmThatRefusesAttachGetsAClearMessageInTime) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({"-XX:+DisableAttachMechanism"}, "idle", 10));
  uint64_t t0 = pl_monotonic_ms();
  TkResult r = jvm.tool("collectnow", {"-t", "3"});
  uint64_t took = pl_monotonic_ms() - t0;
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("did not answer through its attach mechanism"), std::string::npos) << r.err;
  EXPECT_LT(took, 9000u) << "no wait past the time limit";
  EXPECT_EQ(kill(static_cast<pid_t>(jvm.pid), 0), 0) << "the JVM goes on";
}

// Root only: files of another user (nobody) where the JVM's would be.
struct Planted : ::testing::Test {
  Jvm jvm;
  uid_t nobody = 0;
  void SetUp() override {
    struct passwd *pw = getpwnam("nobody");
    if (geteuid() != 0 || !pw)
      GTEST_SKIP() << "needs root and the user nobody";
    nobody = pw->pw_uid;
    ASSERT_TRUE(jvm.start({}, "idle", 10));
  }
};

TEST_F(Planted, AnotherUsersSocketIsRefused) {
  std::string path = "/tmp/.java_pid" + std::to_string(jvm.pid);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
  TkResult r = jvm.tool("collectnow", {});
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("belongs to another user or is a link; nothing was sent."), std::string::npos) << r.err;
}

TEST_F(Planted, AnotherUsersTriggerFileIsRefused) {
  std::string trigger = "/proc/" + std::to_string(jvm.pid) + "/cwd/.attach_pid" + std::to_string(jvm.pid);
  int fd = open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chown(trigger.c_str(), nobody, nobody), 0);
  TkResult r = jvm.tool("collectnow", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("belongs to another user or is a link; nothing was sent."), std::string::npos) << r.err;
  struct stat st;
  EXPECT_EQ(stat(trigger.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody) << "left as it was";
  unlink(trigger.c_str());
  EXPECT_FALSE(tk_exists("/tmp/.java_pid" + std::to_string(jvm.pid))) << "the JVM was not woken";
}

// A JVM in a container, as the host sees it: new pid and mount namespaces,
// a private /tmp (a tmpfs mounted inside before the JVM starts), another
// user (nobody); with the agent loaded at start or without. Root only;
// every mount is made inside the new namespace, with private propagation.
struct InAContainer : ::testing::Test {
  TkScratch s;
  TkRun run;
  std::string shared; // outside /tmp, where the JVM and the test both see it
  unsigned long host_pid = 0;
  void SetUp() override {
    if (geteuid() != 0 || !getpwnam("nobody") || access("/usr/bin/unshare", X_OK) != 0 ||
        access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root, the user nobody, unshare and setpriv";
    shared = "/var/tmp/tovx_container_" + std::to_string(getpid());
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
  }
  // program: the test program's class and arguments, "READY" standing
  // for the file that gets its own pid once it is set up. False when no
  // container can be made here.
  bool start(bool agent, std::vector<std::string> program) {
    std::string ready = shared + "/ready";
    std::string java = fs_jdk("java") + " -Xmx128m -Xlog:gc:file=" + shared + "/gc.log " +
                       (agent ? fs_agentOption("quiet") + " " : "") + "-cp " + TOVX_JAVA_CLASSES;
    for (const std::string &a : program)
      java += " '" + (a == "READY" ? ready : a) + "'";
    if (!tk_start(&run, s,
                  {"/usr/bin/unshare", "--pid", "--fork", "--mount", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs tmpfs /tmp && exec setpriv --reuid=nobody --regid=nogroup --clear-groups " + java},
                  "", {}) ||
        !tk_wait_file(ready, 60000))
      return false;
    // The JVM's pid on the host: the process of that command line whose
    // own pid namespace is not ours.
    std::vector<std::string> procs;
    pl_dir_list("/proc", &procs);
    for (const std::string &p : procs) {
      std::string cmd = tk_read("/proc/" + p + "/cmdline");
      std::string status = tk_read_text("/proc/" + p + "/status");
      if (cmd.find(ready) != std::string::npos && cmd.rfind(fs_jdk("java"), 0) == 0 &&
          std::regex_search(status, std::regex("NSpid:\\s+[0-9]+\\s+[0-9]+")))
        host_pid = strtoul(p.c_str(), nullptr, 10);
    }
    return host_pid != 0 && tk_read_text(ready) == "1"; // pid 1 in its own namespace
  }
  void TearDown() override {
    if (host_pid)
      kill(static_cast<pid_t>(host_pid), SIGKILL);
    if (run.child)
      tk_finish(&run, 10000);
    if (!shared.empty()) {
      for (const char *f : {"/ready", "/gc.log"})
        unlink((shared + f).c_str());
      rmdir(shared.c_str());
    }
  }
  // A tool from the host, by the host pid, run in the scratch folder.
  TkResult tool(const char *name, const std::vector<std::string> &args, const std::vector<std::string> &prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(tk_bin(name));
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "-p", std::to_string(host_pid)});
    char cwd[1024] = "";
    pl_getcwd(cwd, sizeof cwd);
    pl_chdir(s.dir.c_str());
    TkResult r = tk_run(s, argv, "", s.temp_env(), 120000);
    pl_chdir(cwd);
    return r;
  }
  // What is in the container's /tmp but for the JVM's own files: the
  // agent's mailslot folder, the attach listener's socket, perf data.
  std::vector<std::string> inside() {
    std::vector<std::string> names, out;
    pl_dir_list(("/proc/" + std::to_string(host_pid) + "/root/tmp").c_str(), &names);
    for (const std::string &n : names)
      if (n != ".mailslot" && n.rfind("hsperfdata_", 0) != 0 && n.rfind(".java_pid", 0) != 0)
        out.push_back(n);
    return out;
  }
  // A series of three dumps of LeakShapes' registry from the host (made
  // the way via asks, where it asks), the last one keeping its dumps in
  // keep: the report's first holder.
  std::string series(const std::string &keep, const char *via) {
    pl_sleep_ms(1000);
    std::vector<std::string> first = {"-n", "3", "-lv", "1"};
    if (via)
      first.insert(first.end(), {"-via", via});
    for (const std::vector<std::string> &step : {first,
                                                 std::vector<std::string>{},
                                                 std::vector<std::string>{"-stop", "-remaindump", "-dir", keep}}) {
      TkResult r = tool("memsnap", step);
      if (r.code != 0)
        return "memsnap " + (step.empty() ? std::string() : step[0]) + ": " + r.err;
      pl_sleep_ms(1500);
    }
    return fs_firstHolder(tk_read_text(s.path("heapdump.leak.txt")), "TOTAL");
  }
  // objtally from the host: the profile (55 markers) lands on the host,
  // the requester's, and nothing of the request stays in the container.
  // What the tool said goes to *said, the profile's path to *path.
  void profileOnTheHost(std::string *said, std::string *path) {
    TkResult r = tool("objtally", {});
    *said = r.err;
    ASSERT_EQ(r.code, 0) << r.err;
    *path = s.path("objtally_" + std::to_string(host_pid) + "_1.txt");
    EXPECT_TRUE(std::regex_search(tk_read_text(*path), std::regex("\n +55 +[0-9]+  AgentTarget\\$Marker\n")))
        << tk_read_text(*path);
    struct stat st;
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(inside(), std::vector<std::string>{});
  }
  // A series of LeakShapes' registry kept in a host folder: its first
  // holder, the three dumps (suffix) there, nothing in the container.
  void keptSeries(const std::string &holder, const char *suffix, const char *via = nullptr) {
    std::string keep = s.path("kept");
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    EXPECT_EQ(series(keep, via), holder);
    for (int n = 1; n <= 3; ++n)
      EXPECT_TRUE(tk_exists(keep + "/heapdump." + std::to_string(n) + "." + suffix)) << n;
    EXPECT_EQ(inside(), std::vector<std::string>{});
  }
};

TEST_F(InAContainer, RootReachesItByTheHostPidThroughTheAgent) {
  if (!start(true, {"AgentTarget", "55", "idle", "READY", "120"}))
    GTEST_SKIP() << "no container could be made here";
  TkResult r = tool("collectnow", {"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "collectnow: the agent serves process " + std::to_string(host_pid) + "\n");
  pl_sleep_ms(300);
  EXPECT_NE(tk_read_text(shared + "/gc.log").find("Pause Full"), std::string::npos);
  // The agent's profile is copied out, and the tool says where.
  std::string said, path;
  profileOnTheHost(&said, &path);
  EXPECT_NE(said.find("runs in a container: its profile is in " + path), std::string::npos) << said;
}

TEST_F(InAContainer, RootReachesItByTheHostPidThroughTheAttachMechanism) {
  if (!start(false, {"AgentTarget", "55", "idle", "READY", "120"}))
    GTEST_SKIP() << "no container could be made here";
  TkResult r = tool("collectnow", {"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("runs in a container (its pid 1 there) and carries no agent"), std::string::npos) << r.err;
  pl_sleep_ms(300);
  EXPECT_NE(tk_read_text(shared + "/gc.log").find("Pause Full (Diagnostic Command)"), std::string::npos);
  // The class histogram's profile; no trigger file is left in the container.
  std::string said, path;
  profileOnTheHost(&said, &path);
}

// A series from the host, by either channel: the report and the kept dumps
// land on the host; the container keeps nothing of it.
TEST_F(InAContainer, AMemsnapSeriesFromTheHostThroughTheAgent) {
  if (!start(true, {"LeakShapes", "registry", "READY", "60"}))
    GTEST_SKIP() << "no container could be made here";
  keptSeries("[C] LeakShapes [F] (Ljava/util/Map;)REGISTRY (type:static)", "bin", "walk");
}

// The JVM's own dumps through the agent: the JVM writes them in the
// container, the host keeps them.
TEST_F(InAContainer, TheJvmsOwnDumpsFromTheHostThroughTheAgent) {
  if (!start(true, {"LeakShapes", "registry", "READY", "60"}))
    GTEST_SKIP() << "no container could be made here";
  keptSeries("[C] LeakShapes [F] (Ljava/lang/Object;)REGISTRY (type:static)", "hprof", "jvm");
}

TEST_F(InAContainer, AMemsnapSeriesFromTheHostThroughTheAttachMechanism) {
  if (!start(false, {"LeakShapes", "registry", "READY", "60"}))
    GTEST_SKIP() << "no container could be made here";
  keptSeries("[C] LeakShapes [F] (Ljava/lang/Object;)REGISTRY (type:static)", "hprof");
}

TEST_F(InAContainer, ANonRootRequesterIsRefusedWithItsReason) {
  if (!start(false, {"AgentTarget", "55", "idle", "READY", "120"}))
    GTEST_SKIP() << "no container could be made here";
  TkResult r = tool("collectnow", {}, {"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("runs as another user in a container; only root can reach it from here."), std::string::npos)
      << r.err;
}

} // namespace
