// The agent does no harm to the JVM it serves (a real OpenJDK): nothing
// pinned, memory given back after a series, no JVM taken down by a dump
// that does not fit, clean under -Xcheck:jni, and loads that are refused
// leave nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agentJvm.h"
#include "platform/mailslot.h"
#include "reqcodec.h"

namespace {

TkResult fs_jcmd(Jvm *jvm, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {fs_jdk("jcmd"), std::to_string(jvm->pid)};
  argv.insert(argv.end(), args.begin(), args.end());
  return tk_run(jvm->s, argv, "", jvm->env);
}

// Live instances of a class after a full collection (the histogram
// collects first).
long fs_liveInstances(Jvm *jvm, const std::string &klass) {
  std::string out = fs_jcmd(jvm, {"GC.class_histogram"}).out;
  size_t at = out.find("  " + klass + " ");
  if (at == std::string::npos)
    return 0;
  size_t line = out.rfind('\n', at) + 1;
  const char *p = strchr(out.c_str() + line, ':');
  return p ? strtol(p + 1, nullptr, 10) : -1;
}

// The JVM's tracked native memory for its serviceability (tag maps among
// it) and the process's resident set, in KB.
long fs_serviceabilityKb(Jvm *jvm) {
  std::string out = fs_jcmd(jvm, {"VM.native_memory", "summary"}).out;
  size_t at = out.find("Serviceability (reserved=");
  if (at == std::string::npos)
    return -1;
  at = out.find("committed=", at);
  return at == std::string::npos ? -1 : strtol(out.c_str() + at + 10, nullptr, 10);
}
long fs_rssKb(unsigned long pid) {
  std::string status = tk_read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}
long fs_vmSizeKb(unsigned long pid) {
  std::string status = tk_read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 7, nullptr, 10);
}

// The JVM's options for memory figures that mean something: the whole
// heap committed and touched from the start, native memory tracked.
const std::vector<std::string> kSteady = {fs_agentOption(), "-Xms256m", "-XX:+AlwaysPreTouch",
                                          "-XX:NativeMemoryTracking=summary"};

TEST(AgentHarm, ThreadsSeenByADumpAreCollectedOnceTheyEnd) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption()}, "threads", 10));
  long before = fs_liveInstances(&jvm, "java.lang.Thread");
  ASSERT_GE(before, 100);
  TkResult r = jvm.tool("memsnap", {"-start", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = jvm.tool("memsnap", {"-stop", "-nodetect"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(tk_write(jvm.s.path("ready.release"), ""));
  long after = 0;
  for (int i = 0; i < 50 && (after = fs_liveInstances(&jvm, "java.lang.Thread")) >= 100; ++i)
    pl_sleep_ms(200);
  EXPECT_LT(after, before - 90) << "threads seen by the dumps stay reachable";
}

// Twenty walk series in a row, each measured at a fixed time after it
// ends: 5 s, as the agent waits 2 s for a collection of the JVM's own
// (one begun after the series ended frees its tag map) before it runs
// one, and hands the allocator's free memory back from then on. The JVM's tracked
// serviceability memory and resident set are back every time.
TEST(AgentHarm, EverySeriesGivesItsMemoryBack) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start(kSteady, "idle", 1000000));
  ASSERT_TRUE(jvm.alive());
  const long nmt0 = fs_serviceabilityKb(&jvm), rss0 = fs_rssKb(jvm.pid);
  ASSERT_GE(nmt0, 0);
  auto measured = [&](const std::string &after) {
    pl_sleep_ms(5000);
    const long nmt = fs_serviceabilityKb(&jvm), rss = fs_rssKb(jvm.pid);
    EXPECT_LT(nmt - nmt0, 8 * 1024) << after << ": tracked serviceability memory " << nmt0 << " KB before, " << nmt;
    EXPECT_LT(rss - rss0, 48 * 1024) << after << ": resident set " << rss0 << " KB before, " << rss;
  };
  for (int series = 1; series <= 20; ++series) {
    for (const char *step : {"-start", "-stop"}) {
      TkResult r = jvm.tool("memsnap", {step, "-nodetect", "-via", "walk"});
      ASSERT_EQ(r.code, 0) << step << r.err;
    }
    measured("series " + std::to_string(series));
  }
  // A profile outside a series has tags of its own, gone with it.
  ASSERT_EQ(jvm.tool("objtally", {}).code, 0);
  measured("a profile");
  EXPECT_TRUE(jvm.alive());
}

TEST(AgentHarm, ALongSeriesOverAChurningHeapStaysFlat) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start(kSteady, "churn", 200000));
  TkResult r = jvm.tool("memsnap", {"-n", "10", "-lv", "1", "-nodetect", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  long nmt = 0, rss = 0;
  for (int n = 2; n <= 9; ++n) {
    r = jvm.tool("memsnap", {"-nodetect"});
    ASSERT_EQ(r.code, 0) << n << r.err;
    if (n == 3) {
      nmt = fs_serviceabilityKb(&jvm);
      rss = fs_rssKb(jvm.pid);
    }
  }
  long nmt9 = fs_serviceabilityKb(&jvm), rss9 = fs_rssKb(jvm.pid);
  EXPECT_LT(nmt9 - nmt, 8 * 1024) << "serviceability " << nmt << " KB at dump 3, " << nmt9 << " at dump 9";
  EXPECT_LT(rss9 - rss, 32 * 1024) << "resident set " << rss << " KB at dump 3, " << rss9 << " at dump 9";
  r = jvm.tool("memsnap", {"-nodetect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(jvm.err().find("heapdump.10.bin written"), std::string::npos) << jvm.err();
}

TEST(AgentHarm, NoWarningUnderCheckedJni) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption(), "-Xcheck:jni"}, "list", 100));
  EXPECT_EQ(jvm.tool("collectnow", {"-s", "-v"}).code, 0);
  EXPECT_EQ(jvm.tool("objtally", {}).code, 0);
  // Both ways a dump is made: the agent's walk and the JVM's own.
  for (const char *via : {"walk", "jvm"}) {
    TkResult r = jvm.tool("memsnap", {"-start", "-via", via});
    EXPECT_EQ(r.code, 0) << r.err;
    r = jvm.tool("memsnap", {"-stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tk_exists(jvm.s.path("heapdump.leak.txt"))) << via;
    pl_file_delete(jvm.s.path("heapdump.leak.txt").c_str());
  }
  TkResult end = tk_finish(&jvm.run, 1);
  std::string all = end.out + end.err;
  EXPECT_EQ(all.find("WARNING"), std::string::npos) << all;
  EXPECT_EQ(all.find("FATAL"), std::string::npos) << all;
}

// The address space limited to a little above what the JVM has mapped: the
// dump is refused before its walk, the requester is told why, and the JVM
// goes on.
TEST(AgentHarm, ADumpThatDoesNotFitIsRefusedAndTheJvmLives) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption(), "-Xms256m", "-XX:+AlwaysPreTouch"}, "idle", 1000000));
  ASSERT_TRUE(jvm.alive());
  pid_t pid = static_cast<pid_t>(jvm.pid);
  struct rlimit old, tight;
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
  tight.rlim_cur = static_cast<rlim_t>(fs_vmSizeKb(jvm.pid) + 24 * 1024) * 1024;
  tight.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
  TkResult r = jvm.tool("memsnap", {"-start", "-via", "walk"});
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &old, nullptr), 0);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("memsnap: the JVM has no room for heap dump 1: it needs about "), std::string::npos) << r.err;
  EXPECT_NE(jvm.err().find("tovxjvm: the JVM has no room for heap dump 1"), std::string::npos) << jvm.err();
  EXPECT_FALSE(tk_exists(jvm.s.path("heapdump.1.bin")));
  EXPECT_TRUE(jvm.alive());
  // With room again, the series goes ahead.
  EXPECT_EQ(jvm.tool("memsnap", {"-dstop"}).code, 0);
  r = jvm.tool("memsnap", {"-start", "-lv", "3", "-via", "walk"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jvm.tool("memsnap", {"-dstop"}).code, 0);
}

std::vector<std::string> fs_hsErr(const Jvm &jvm) {
  std::vector<std::string> out;
  for (const std::string &n : jvm.files())
    if (n.rfind("hs_err", 0) == 0)
      out.push_back(n);
  return out;
}

// A copy of the agent from another path, loaded into a JVM the agent
// serves, is refused; so is a load with a bad option and a load whose
// mailslot is taken. None leaves anything behind: the JVM serves and ends
// cleanly.
TEST(AgentHarm, RefusedLoadsLeaveNothingBehind) {
  Jvm served, bare;
  std::string errorFile = "-XX:ErrorFile=" + served.s.path("hs_err_%p.log");
  ASSERT_TRUE(served.start({fs_agentOption(), errorFile}, "idle", 10, 12));
  std::string copyDir = served.s.path("copy");
  ASSERT_EQ(pl_dir_create(copyDir.c_str()), 0);
  std::string copy = copyDir + "/libtovxjvm.so";
  ASSERT_EQ(pl_file_copy(tk_bin("libtovxjvm.so").c_str(), copy.c_str()), 0);
  fs_jcmd(&served, {"JVMTI.agent_load", copy});
  EXPECT_NE(served.err().find("(another copy of the agent serves this JVM)"), std::string::npos) << served.err();
  EXPECT_TRUE(served.alive());

  std::string bareError = "-XX:ErrorFile=" + bare.s.path("hs_err_%p.log");
  ASSERT_TRUE(bare.start({bareError}, "idle", 10, 12));
  char slotName[64];
  ASSERT_TRUE(rq_mailslot_name(bare.pid, slotName, sizeof slotName));
  PlMailslot *taken = nullptr;
  ASSERT_EQ(pl_mailslot_create(slotName, RQ_WAKEUP_MAX, &taken), 0);
  fs_jcmd(&bare, {"JVMTI.agent_load", tk_bin("libtovxjvm.so")});
  pl_mailslot_close(taken);
  EXPECT_NE(bare.err().find("tovxjvm: cannot create the mailslot"), std::string::npos) << bare.err();
  fs_jcmd(&bare, {"JVMTI.agent_load", tk_bin("libtovxjvm.so"), "bogus"});
  EXPECT_NE(bare.err().find("tovxjvm: unknown option \"bogus\""), std::string::npos) << bare.err();
  // After the failed loads, a good one serves.
  fs_jcmd(&bare, {"JVMTI.agent_load", tk_bin("libtovxjvm.so")});
  EXPECT_TRUE(bare.alive()) << bare.err();

  for (Jvm *jvm : {&served, &bare}) {
    TkResult end = tk_finish(&jvm->run, 30000);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    EXPECT_EQ(fs_hsErr(*jvm), std::vector<std::string>{});
  }
}

} // namespace
