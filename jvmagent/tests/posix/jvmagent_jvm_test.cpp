// The agent in a real OpenJDK (a POSIX build without sanitizers): the request tools answered, a dump read back
// field by field, a leak series, loading into a running JVM, and requests
// the agent must refuse without harm.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heapDumpData.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/procinfo.h"
#include "reqcodec.h"
#include "testkit.h"
#include "agentJvm.h"

namespace {

struct AgentJvm : ::testing::Test {
  static Jvm *jvm;
  static void SetUpTestSuite() {
    jvm = new Jvm;
    if (!jvm->start({fs_agentOption()}, "list", 1234)) {
      delete jvm;
      jvm = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete jvm;
    jvm = nullptr;
  }
  void SetUp() override { ASSERT_NE(jvm, nullptr) << "the test JVM did not start"; }
};
Jvm *AgentJvm::jvm = nullptr;

// Field name -> class name of the object it refers to, for one node.
std::map<std::string, std::string> fs_references(HeapDumpData *d, EntryBase *n) {
  std::map<std::string, std::string> out;
  uint32_t *refs = n->getRefs();
  for (uint32_t i = 0; i < n->getRefNum(); ++i) {
    EntryBase *t = refs[i] ? d->find(refs[i]) : nullptr;
    if (!t)
      continue;
    const char *k = nullptr, *sig = nullptr, *name = nullptr;
    d->field_of_reference(n->serial, static_cast<int>(i), false, &k, &sig, &name);
    out[name ? name : "?"] = d->class_name(t) ? d->class_name(t) : "?";
  }
  return out;
}

TEST_F(AgentJvm, CollectionAndProfile) {
  TkResult r = jvm->tool("collectnow", {"-v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(tk_exists(jvm->s.path(".collectnow_req_" + std::to_string(jvm->pid))));
  EXPECT_NE(jvm->err().find("tovxjvm: GC: heap in use "), std::string::npos) << jvm->err();

  r = jvm->tool("objtally", {});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  pl_dir_list(jvm->s.dir.c_str(), &names);
  std::string profile;
  for (const std::string &n : names)
    if (n.rfind("objtally_" + std::to_string(jvm->pid) + "_", 0) == 0)
      profile = jvm->s.path(n);
  ASSERT_FALSE(profile.empty());
  std::string text = tk_read_text(profile);
  EXPECT_NE(text.find("          1234            19744  AgentTarget$Marker\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[static] "), std::string::npos);
  EXPECT_NE(text.find("[perm] "), std::string::npos);
  EXPECT_NE(jvm->err().find("tovxjvm: heap profile written to " + profile), std::string::npos);

  // -class narrows the profile to one class.
  r = jvm->tool("objtally", {"-class", "AgentTarget$Marker", "-nostatic", "-noperm"});
  ASSERT_EQ(r.code, 0) << r.err;
  names.clear();
  pl_dir_list(jvm->s.dir.c_str(), &names);
  std::string second = profile.substr(0, profile.size() - 5) + "2.txt";
  text = tk_read_text(second);
  EXPECT_NE(text.find("[instances] 1 classes, 1234 objects, 19744 bytes\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[static]"), std::string::npos) << text;
}

// The heap walk numbers fields across interfaces, superclasses and static
// fields; each field of the fixture holds an object of a class named after
// it, so a wrong numbering shows as a wrong class.
TEST_F(AgentJvm, AFullDumpReadsBackFieldByField) {
  TkResult r = jvm->tool("memsnap", {"-lv", "1", "-n", "3", "-name", "fields", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string dump = jvm->s.path("fields.1.bin");
  ASSERT_TRUE(tk_exists(dump)) << r.err;

  HeapDumpDataSet set(1);
  std::vector<const char *> files = {dump.c_str()};
  ReadResult rr = read_dump(&set, 0, files, ReadOptions());
  ASSERT_EQ(rr.kind, ReadResult::OK) << rr.message;
  HeapDumpData *d = set.data[0].get();
  EXPECT_NE(d->series, 0u) << "the dump carries its series' identity";
  std::map<std::string, std::map<std::string, std::string>> statics, instances;
  d->for_each_object([&](EntryBase *n) {
    const char *name = d->class_name(n);
    if (!name)
      return;
    if (n->kind() == 0x20)
      statics[name] = fs_references(d, n);
    else if (n->kind() == 0x21 && (std::string(name) == "AgentTarget$C2" || std::string(name) == "java.util.ArrayList"))
      instances[name] = fs_references(d, n);
  });
  typedef std::map<std::string, std::string> Refs;
  EXPECT_EQ(instances["AgentTarget$C2"], (Refs{{"b", "AgentTarget$B1"}, {"r", "AgentTarget$R2"}}));
  EXPECT_EQ(statics["AgentTarget$C2"], (Refs{{"q", "AgentTarget$Q2"}}));
  EXPECT_EQ(statics["AgentTarget$C1"], (Refs{{"a", "AgentTarget$A1"}}));
  EXPECT_EQ(statics["AgentTarget$I0"], (Refs{{"P", "AgentTarget$P0"}}));
  EXPECT_EQ(statics["AgentTarget$I1"], (Refs{{"X", "AgentTarget$X1"}}));
  EXPECT_EQ(statics["AgentTarget$I2"], (Refs{{"Y", "AgentTarget$Y2"}}));
  EXPECT_EQ(statics["AgentTarget"]["markers"], "[LAgentTarget$Marker;");
  EXPECT_EQ(statics["AgentTarget"]["LEAKS"], "java.util.ArrayList");
  EXPECT_EQ(instances["java.util.ArrayList"]["elementData"], "[Ljava.lang.Object;");

  // Read with the analyzer's own checks and profile too.
  r = tk_run(jvm->s, {tk_bin("heapaudit"), "-check", dump}, "", jvm->env);
  EXPECT_EQ(r.code, 0) << r.err;
  r = tk_run(jvm->s, {tk_bin("heapaudit"), "-toi", dump}, "", jvm->env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("AgentTarget$Marker"), std::string::npos) << r.out;

  r = jvm->tool("memsnap", {"-dstop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(tk_exists(jvm->s.path(".heapdump_mode." + std::to_string(jvm->pid))));
  pl_file_delete(dump.c_str());
}

} // namespace

namespace {

// A leak series against the real JVM: the report names the growing class
// and ranks the static field that holds the list first.
void fs_leakSeries(Jvm *jvm, const std::string &holder) {
  TkResult r = jvm->tool("memsnap", {"-start", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  pl_sleep_ms(1500);
  r = jvm->tool("memsnap", {"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string report = tk_read_text(jvm->s.path("heapdump.leak.txt"));
  size_t diff = report.find("**** Difference among all dumpdata ****\n");
  ASSERT_NE(diff, std::string::npos) << report;
  EXPECT_NE(report.find(" (I) AgentTarget$Leak\n", diff), std::string::npos) << report;
  size_t ranked = report.find("# Memory leak detect kind: DIFF  #");
  ASSERT_NE(ranked, std::string::npos) << report;
  size_t first = report.find("[    1] score:", ranked);
  ASSERT_NE(first, std::string::npos) << report;
  std::string line = report.substr(first, report.find('\n', first) - first);
  EXPECT_EQ(line.substr(line.find('\t') + 2), holder) << report;
  EXPECT_FALSE(tk_exists(jvm->s.path("heapdump.1.bin")));
  pl_file_delete(jvm->s.path("heapdump.leak.txt").c_str());
}

} // namespace

TEST_F(AgentJvm, ALeakSeriesRanksTheHoldingFieldFirst) {
  fs_leakSeries(jvm, "[C] AgentTarget [F] (Ljava/util/List;)LEAKS (type:static)");
}

namespace {

// The series identity a dump of the agent carries (0: none, or unread).
uint64_t fs_seriesOf(const std::string &dump) {
  HeapDumpDataSet set(1);
  std::vector<const char *> files = {dump.c_str()};
  ReadResult rr = read_dump(&set, 0, files, ReadOptions());
  EXPECT_EQ(rr.kind, ReadResult::OK) << dump << ": " << rr.message;
  return rr.kind == ReadResult::OK ? set.data[0]->series : 0;
}

} // namespace

// Two requesters with their own temporary folders (so two mode files)
// against one JVM: while the first one's series runs, the second's is
// refused, without the first one's folder, and the first series goes on
// with its tags (its dumps keep their identity, its report its leak).
// Once the first has ended, the second begins, under another identity.
TEST_F(AgentJvm, ASecondSeriesWaitsForTheFirst) {
  TkScratch other;
  auto second = [&](std::vector<std::string> args) {
    char cwd[1024] = "";
    pl_getcwd(cwd, sizeof cwd);
    pl_chdir(other.dir.c_str());
    args.insert(args.begin(), tk_bin("memsnap"));
    args.insert(args.end(), {"-f", "-p", std::to_string(jvm->pid)});
    TkResult r = tk_run(other, args, "", other.tool_env(), 120000);
    pl_chdir(cwd);
    return r;
  };
  TkResult r = jvm->tool("memsnap", {"-start", "-n", "3", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  uint64_t first = fs_seriesOf(jvm->s.path("heapdump.1.bin"));
  EXPECT_NE(first, 0u);

  r = second({"-start"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("memsnap: a heap dump series of this JVM runs already, begun from another temporary "
                       "folder; end it there with memsnap -stop, or wait for its end\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(jvm->s.dir), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(other.path("heapdump.1.bin")));

  pl_sleep_ms(1000);
  r = jvm->tool("memsnap", {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs_seriesOf(jvm->s.path("heapdump.2.bin")), first);
  pl_sleep_ms(1000);
  r = jvm->tool("memsnap", {"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(tk_read_text(jvm->s.path("heapdump.leak.txt")).find(" (I) AgentTarget$Leak\n"), std::string::npos);
  pl_file_delete(jvm->s.path("heapdump.leak.txt").c_str());

  r = second({"-start", "-via", "walk"});
  ASSERT_EQ(r.code, 0) << r.err;
  uint64_t next = fs_seriesOf(other.path("heapdump.1.bin"));
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, first);
  r = second({"-stop"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// Loaded into a running JVM; a second load is refused and changes nothing.
TEST(AgentAttach, LoadedIntoARunningJvmServesACacheLeakSeries) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({}, "cache", 10));
  // No agent yet: the JVM's own attach mechanism serves the collection.
  TkResult r = jvm.tool("collectnow", {"-v", "-t", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("through the JVM's attach mechanism"), std::string::npos) << r.err;
  std::string lib = tk_bin("libtovxjvm.so");
  r = tk_run(jvm.s, {fs_jdk("jcmd"), std::to_string(jvm.pid), "JVMTI.agent_load", lib}, "", jvm.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(jvm.err().find("tovxjvm: serving requests for process " + std::to_string(jvm.pid)), std::string::npos);
  r = tk_run(jvm.s, {fs_jdk("jcmd"), std::to_string(jvm.pid), "JVMTI.agent_load", lib}, "", jvm.env);
  EXPECT_NE(jvm.err().find("tovxjvm: already loaded in this JVM; this load is refused"), std::string::npos);
  fs_leakSeries(&jvm, "[C] AgentTarget [F] (Ljava/util/Map;)CACHE (type:static)");
}

// What the agent must not serve leaves the JVM running and nothing
// written: a malformed message, a request file that is a link, a memsnap
// request without a series.
TEST_F(AgentJvm, BadRequestsAreRefusedWithoutHarm) {
  char slotName[64];
  ASSERT_TRUE(rq_mailslot_name(jvm->pid, slotName, sizeof slotName));
  PlMailslot *slot = nullptr;
  ASSERT_EQ(pl_mailslot_open(slotName, &slot), 0);
  const std::string bad[] = {std::string("send SIGBREAK XYZ::") + jvm->s.dir_sep() + std::string(1, '\0'),
                             "send SIGBREAK GC::", std::string(5000, 'x'), std::string(1, '\0')};
  for (const std::string &m : bad)
    EXPECT_EQ(pl_mailslot_write(slot, m.data(), m.size()), 0);

  // The request file a link to another file: the file stays as it was.
  std::string victim = jvm->s.path("victim.txt");
  ASSERT_TRUE(tk_write(victim, "1\nkeep me\n"));
  char req[RQ_PATH_MAX];
  ASSERT_TRUE(rq_file_name(req, jvm->s.dir.c_str(), rq_tools[RQ_COLLECTNOW].req_base, jvm->pid));
  if (symlink(victim.c_str(), req) == 0) {
    char msg[RQ_WAKEUP_MAX];
    int n = rq_build_wakeup("GC", jvm->s.dir_sep().c_str(), msg, sizeof msg);
    ASSERT_GT(n, 0);
    EXPECT_EQ(pl_mailslot_write(slot, msg, static_cast<size_t>(n)), 0);
    pl_sleep_ms(1000);
    EXPECT_EQ(tk_read(victim), "1\nkeep me\n");
    pl_file_delete(req);
  }
  pl_mailslot_close(slot);

  // No mode file: answered, and no dump is written.
  std::vector<std::string> before = jvm->files();
  TkResult r = jvm->tool("memsnap", {"-dstop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jvm->files(), before);
  EXPECT_TRUE(jvm->alive());
  EXPECT_NE(jvm->err().find("tovxjvm: a message longer than any request was dropped"), std::string::npos)
      << jvm->err();
}

namespace {

// The two ways the agent makes a series' dumps, as asked: the JVM's own
// heap dump (HPROF) and the agent's walk (its dump format). Either is
// whole and read back, the series keeps its kind to the report, the
// header says which served, and nothing is left behind.
TEST_F(AgentJvm, TheJvmsOwnDumpOrTheWalkAsAsked) {
  const struct {
    const char *via, *served, *suffix;
  } cases[] = {
      {"jvm", "Served through     : the agent, the JVM's own heap dump (HPROF; as asked; about ", "hprof"},
      {"walk", "Served through     : the agent, the agent's walk of the heap, as asked (about ", "bin"},
  };
  const std::vector<std::string> before = jvm->files();
  for (const auto &c : cases) {
    TkResult r = jvm->tool("memsnap", {"-n", "2", "-lv", "1", "-name", "via", "-via", c.via});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.served), std::string::npos) << r.err;
    const std::string first = jvm->s.path(std::string("via.1.") + c.suffix);
    ASSERT_TRUE(tk_exists(first)) << r.err;
    HeapDumpDataSet set(1);
    ReadResult rr = read_dump(&set, 0, {first.c_str()}, ReadOptions());
    ASSERT_EQ(rr.kind, ReadResult::OK) << c.via << ": " << rr.message;
    EXPECT_EQ(set.data[0]->hprof, std::string(c.via) == "jvm");

    r = jvm->tool("memsnap", {"-stop"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("as the series' first"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("via.2.") + c.suffix), std::string::npos) << r.err;
    EXPECT_NE(tk_read_text(jvm->s.path("via.leak.txt")).find("# Memory leak detect kind: TOTAL"), std::string::npos);
    pl_file_delete(jvm->s.path("via.leak.txt").c_str());
  }
  EXPECT_EQ(jvm->files(), before) << "no dump, part or temporary file stays";
  EXPECT_TRUE(jvm->alive());
}

// A heap whose walk would pause far longer than the JVM's own dump gets
// the JVM's own by default; the header says why.
TEST(AgentJvmDefault, ALargeHeapGetsTheJvmsOwnDump) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption()}, "list", 3000000));
  TkResult r = jvm.tool("memsnap", {"-n", "2", "-lv", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Served through     : the agent, the JVM's own heap dump (HPROF; about "), std::string::npos)
      << r.err;
  EXPECT_TRUE(tk_exists(jvm.s.path("heapdump.1.hprof")));
  r = jvm.tool("memsnap", {"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(tk_exists(jvm.s.path("heapdump.leak.txt")));
  EXPECT_TRUE(jvm.alive());
}

// A dump the file system cannot take (the JVM's files limited to 1 MB,
// as a full disk would cut them): the JVM's failure reaches the
// requester, no part of the dump stays, and the JVM goes on.
TEST(AgentJvmDefault, AJvmDumpCutShortIsNoDump) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption()}, "list", 100000));
  struct rlimit old, tight;
  ASSERT_EQ(prlimit(static_cast<pid_t>(jvm.pid), RLIMIT_FSIZE, nullptr, &old), 0);
  tight.rlim_cur = 1 << 20;
  tight.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(static_cast<pid_t>(jvm.pid), RLIMIT_FSIZE, &tight, nullptr), 0);
  const std::vector<std::string> before = jvm.files();
  TkResult r = jvm.tool("memsnap", {"-n", "2", "-lv", "1", "-via", "jvm"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("memsnap: heap dump 1 could not be made: "), std::string::npos) << r.err;
  EXPECT_EQ(jvm.files(), before) << r.err;
  ASSERT_EQ(prlimit(static_cast<pid_t>(jvm.pid), RLIMIT_FSIZE, &old, nullptr), 0);
  EXPECT_TRUE(jvm.alive());
  // The series can begin again.
  r = jvm.tool("memsnap", {"-n", "2", "-lv", "1", "-via", "jvm"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jvm.tool("memsnap", {"-removedump"}).code, 0);
}

// A dump folder short of room (a small file system of this test's own,
// mounted in a private mount namespace the JVM shares): the agent refuses
// the dump before writing, saying where, how much and how little; the
// file system stays as it was and the JVM goes on.
TEST(AgentJvmDefault, ADumpThatWouldNotFitIsRefusedBeforeWriting) {
  TkScratch small;
  if (!fs_privateTmpfs(small.dir, "16m"))
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  unsigned long long avail = 0, total = 0;
  ASSERT_EQ(pl_file_room(small.dir.c_str(), &avail, &total), 0);
  ASSERT_TRUE(tk_write(small.path("filler"), std::string(static_cast<size_t>(avail - (1 << 20)), 'f')));
  Jvm jvm;
  ASSERT_TRUE(jvm.start({fs_agentOption()}, "list", 100));
  for (const char *via : {"jvm", "walk"}) {
    TkResult r = jvm.tool("memsnap", {"-n", "2", "-lv", "1", "-dir", small.dir, "-via", via});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("memsnap: heap dump 1 needs about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" in " + small.dir + ", which has 1 MB free"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    std::vector<std::string> names;
    ASSERT_EQ(pl_dir_list(small.dir.c_str(), &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"filler"}) << via;
  }
  EXPECT_TRUE(jvm.alive());
  umount2(small.dir.c_str(), MNT_DETACH);
}

// A runtime without the management module (as a trimmed image is): a
// large heap's series falls back to the walk and says why; the JVM's own
// dump asked for is refused with the reason.
TEST(AgentJvmDefault, WithoutTheManagementModuleTheWalkServes) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({"--limit-modules", "java.base", fs_agentOption()}, "list", 3000000));
  TkResult r = jvm.tool("memsnap", {"-n", "2", "-lv", "1", "-via", "jvm"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("memsnap: heap dump 1 could not be made: "), std::string::npos) << r.err;
  r = jvm.tool("memsnap", {"-n", "2", "-lv", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the JVM's own dump is not to be had: "), std::string::npos) << r.err;
  EXPECT_TRUE(tk_exists(jvm.s.path("heapdump.1.bin")));
  EXPECT_EQ(jvm.tool("memsnap", {"-removedump"}).code, 0);
  EXPECT_TRUE(jvm.alive());
}

} // namespace
