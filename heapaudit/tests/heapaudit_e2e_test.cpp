// heapaudit end to end: command lines, messages, exit statuses and the
// printed tables, over dumps written by the dump writer.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "heapdump.h"
#include "hprof.h"
#include "testkit.h"

namespace {

// The full usage text the program writes to stderr for -help, no arguments or an option it cannot
// accept.
const char kUsage[] =
    "Usage:   heapaudit <options> <dataname>...\n"
    "options:\n"
    "opt.: -help      / env.: MEMLEAK_HELP          :: display help message.\n"
    "opt.: -silence   / env.: MEMLEAK_SILENCE       :: specify silence level (smaller, more quiet).\n"
    "opt.: -o         / env.: MEMLEAK_OUTPUT        :: result output filename\n"
    "opt.: -detectk   / env.: MEMLEAK_DETECTK       :: detection method of memory leak.(auto/class/instance)\n"
    "opt.: -detail    / env.: MEMLEAK_OUTPUT_DETAIL :: output leak detection result in detail.\n"
    "opt.: -datanum   / env.: MEMLEAK_DATANUM       :: the number of input data.\n"
    "opt.: -onlyclass / env.: MEMLEAK_ONLYCLASS     :: check objects in permanent region.\n"
    "opt.: -toi       / env.: MEMLEAK_TOI           :: output total of instance.\n"
    "opt.: -ct        / env.: MEMLEAK_CALLTRACE     :: output calltrace information.\n"
    "opt.: -check     / env.: MEMLEAK_CHECK         :: check dump data validity (for memsnap porting).\n"
    "opt.: -verbose   / env.: MEMLEAK_VERBOSE       :: (for debug information output)\n"
    "opt.: -html      / env.: MEMLEAK_HTML          :: also write the report as an HTML page to this file.\n"
    "\n";

// exit(-1) and an abnormal end, as this platform reports them.
bool failed(int code) { return code == 255 || code == -1; }
bool abnormal(int code) { return code == 134 || code == 3; }

// Three instances, of classes HashMap and Node, that all reach one another, so they form one
// strong component, with a JNI global root on the first, one method, and two call traces, the
// second with no frames.
const char kSmall[] = "header bits=32 version=2 time=2009-04-20T01:20:29 mode=2 num=1 perm=0x100-0x1000\n"
                      "age 1\n"
                      "name id=0x10 text=java/util/HashMap\nname id=0x11 text=LX;\nname id=0x12 text=next\n"
                      "name id=0x13 text=Node\n"
                      "class id=0x200 name=0x10 isize=4 fields=0x11:0x12\n"
                      "class age=2 id=0x210 name=0x13 isize=6 fields=0x11:0x12,0x11:0x12\n"
                      "instance age=1 id=0x1000 class=0x200 values=0x1010\n"
                      "instance age=1 id=0x1010 class=0x210 values=0x1020,0x1000\n"
                      "instance age=1 id=0x1020 class=0x210 values=0x1010,0\n"
                      "root kind=jni_global obj=0x1000 other=0x55\n"
                      "sizes list=0x200:1:4,0x210:2:12\n"
                      "method id=0x700 class=0x200 name=0x12\n"
                      "trace env=0x800 frames=10:0x700,20:0x701\n"
                      "trace env=0x808\n";

struct HeapAudit : ::testing::Test {
  TkScratch s;
  // Writes a text description as a dump file in the scratch directory and returns its path.
  std::string dump(const std::string &name, const std::string &text) {
    HdWriter w;
    std::string err;
    EXPECT_TRUE(hd_from_text(text, &w, &err)) << err;
    std::string path = s.path(name);
    EXPECT_TRUE(hd_save(w, path));
    return path;
  }
  // Runs the heapaudit binary with the given arguments and extra environment, with empty input.
  TkResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {tk_bin("heapaudit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tk_run(s, argv, "", env);
  }
};

TEST_F(HeapAudit, CommandLines) {
  std::string d = dump("d1", kSmall);
  // No arguments prints the usage and succeeds; a -verbose with no data name exits 1.
  TkResult r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, kUsage);
  r = run({"-help", d});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, kUsage);
  r = run({"-verbose"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No input data names\n");
  // Options must come before the data names; one after them is refused.
  r = run({d, "-datanum", "2"});
  EXPECT_TRUE(failed(r.code)) << r.code;
  EXPECT_EQ(r.err, kUsage) << "no option after a data name";
  // -o without its value ends abnormally, after the usage is printed.
  r = run({"-o"});
  EXPECT_TRUE(abnormal(r.code)) << r.code;
  EXPECT_EQ(r.err, kUsage);
  r = run({"-datanum", "0", d});
  EXPECT_TRUE(failed(r.code));
  EXPECT_EQ(r.err, "The number of input data (-datanum 0) must be 1 or more.\n");
  // -datanum 2 with one name fails on the missing second name.
  r = run({"-datanum", "2", d});
  EXPECT_TRUE(failed(r.code));
  EXPECT_EQ(r.err, "Cannot open file (no data name) ..\n");
  r = run({s.path("missing")});
  EXPECT_TRUE(failed(r.code));
  EXPECT_EQ(r.err, "Cannot open file " + s.path("missing") + " ..\n");
  // Extra names beyond -datanum are left alone; -detectk instance selects
  // nothing, so no detection runs.
  r = run({"-detectk", "instance", d, s.path("missing")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(HeapAudit, SilenceLevelsFromEnvironmentAndCommandLine) {
  std::string d = dump("d1", kSmall);
  // The environment's silence level applies before the first message, so the host message comes
  // first.
  TkResult r = run({d}, {"MEMLEAK_SILENCE=1"});
  EXPECT_EQ(r.err.rfind("This host is little-endian.\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Dump time : 2009/04/20 01:20:29\n"), std::string::npos);
  r = run({"-silence", "1", d});
  // With -silence given on the command line the host message is already printed, so it is absent
  // here.
  EXPECT_EQ(r.err.find("This host is"), std::string::npos) << "the command line comes after the message";
  EXPECT_NE(r.err.find("Data type : 32bit\nFormat ver: 2\nData level: 0\n"), std::string::npos) << r.err;
  r = run({"-verbose", d});
  // -verbose stderr starts with a timer line.
  EXPECT_EQ(r.err.rfind("[Heapauditor [data read (dummy) ", 0), 0u) << "timers only: " << r.err;
}

TEST_F(HeapAudit, BadFilesEndTheRun) {
  const std::string h = "header\n";
  // Each case is one raw record after a header, with the message expected and whether the run
  // aborts or exits with -1.
  struct {
    const char *name;
    std::string text, err;
    bool abort;
  } cases[] = {
      {"cut", h + "raw bytes=0x21,1,0,0\n", "the record (tag 0x21) at offset 28 is cut short by the end of the file\n", false},
      {"count", h + "raw bytes=0x22,1,0,0,0,1,0,0,0,2,0x7f,0xff,0xff,0xff\n",
       "the record (tag 0x22) at offset 28 holds a count (2147483647) that runs past the end of the file\n", false},
      {"unknown", h + "raw bytes=0xff\n", "found ZENTRAK_ROOT_UNKNOWN dump\n", false},
      {"tag", h + "raw bytes=0x99\n", "Unexpected kind\n", true},
      {"header", "header\nraw bytes=0\n", "", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dump(c.name, c.text);
    TkResult r = run({d});
    // The header case's description is not used; a three-byte file, cut inside its header, is run
    // instead.
    if (std::string(c.name) == "header") {
      // A file cut inside its header is cut short too.
      std::string cut = s.path("short");
      tk_write(cut, std::string("\x00\x02\x00", 3));
      r = run({cut});
      EXPECT_TRUE(failed(r.code));
      EXPECT_NE(r.err.find("is cut short"), std::string::npos) << r.err;
      continue;
    }
    if (c.abort)
      EXPECT_TRUE(abnormal(r.code)) << r.code;
    else
      EXPECT_TRUE(failed(r.code)) << r.code;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(HeapAudit, OrderModeCountAndDataLevel) {
  std::string a = dump("a", "header mode=2 time=2009-04-20T01:20:29\n");
  std::string b = dump("b", "header mode=3 time=2009-04-20T01:20:29\n");
  // Two dumps of one time and different modes: the order message and the mode warning are printed,
  // yet the run succeeds.
  TkResult r = run({"-datanum", "2", a, b});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Data reading order must be from old to new...\n"
                   "[Warning] Dump_mode_count of this data is different from a count of other data\n");
  std::string summary = dump("s", "header level=3 time=2009-04-20T01:20:30\n");
  std::string full = dump("f", "header time=2009-04-20T01:20:31\n");
  std::string older = dump("o", "header time=2009-04-20T01:20:29\n");
  // A summary dump (level 3) as the last of a series is refused; as the first, followed by a full
  // dump, it is accepted.
  r = run({"-datanum", "2", "-detectk", "total", older, summary});
  EXPECT_TRUE(failed(r.code));
  EXPECT_EQ(r.err, "final dump data must be full type dump for memory leak detection.\n");
  r = run({"-datanum", "2", "-detectk", "total", summary, full});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(HeapAudit, TablesAndReports) {
  std::string d = dump("d1", kSmall);
  std::string out = s.path("result.txt");
  // The report is appended to an existing output file, and with -o nothing goes to stdout.
  ASSERT_TRUE(tk_write(out, "earlier results\n"));
  TkResult r = run({"-toi", "-ct", "-o", out, d});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The expected table prints INVALID age (2) after both Node rows, the one class given age=2.
  EXPECT_EQ(tk_read_text(out), "earlier results\n"
                               "\n****** CallTrace Information (1) ******\n"
                               "\n--------------------------------\n"
                               "JNIEnv *:00000800  Num Frames:2\n"
                               "  [ 0] method id:00000700 lineno:10 (Method:next Class:java/util/HashMap)\n"
                               "  [ 1] method id:00000701 lineno:20 (Method:(null) Class:(null))\n"
                               "--------------------------------\n"
                               "\n--------------------------------\n"
                               "JNIEnv *:00000808  Num Frames:0\n"
                               "--------------------------------\n"
                               "****************** Class size info ****************\n"
                               "         Count word/obj Total wd Typ Class\n"
                               "---------------------------------------------------\n"
                               "[  1]        1      150      150 (C) Node\n"
                               "INVALID age (2)\n"
                               "[  2]        1      150      150 (C) java/util/HashMap\n"
                               "[  3]        2        6       12 (I) Node\n"
                               "INVALID age (2)\n"
                               "[  4]        1        4        4 (I) java/util/HashMap\n"
                               "Used heap size:     0.00 MBytes (5 objects)\n");
}

TEST_F(HeapAudit, VersionOneCountsWhatTheRootsReach) {
  // Two loaders' classes of one name share their rows; an unreachable
  // instance is not counted.
  std::string d = dump("v1", "header version=1\nage 3\n"
                             "name id=0x10 text=A\n"
                             "class age=3 id=0x200 name=0x10 isize=16\n"
                             "class age=1 id=0x208 name=0x10 isize=16\n"
                             "instance id=0x1000 class=0x200 values=0x1008\n"
                             "instance id=0x1008 class=0x208\n"
                             "instance id=0x1010 class=0x200\n"
                             "root kind=java_frame obj=0x1000 other=1 frame=2\n");
  TkResult r = run({"-toi", d});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "****************** Class size info ****************\n"
                   "         Count word/obj Total wd Typ Class\n"
                   "---------------------------------------------------\n"
                   "[  1]        2      150      300 (C) A\n"
                   "[  2]        2        4        8 (I) A\n"
                   "Used heap size:     0.00 MBytes (4 objects)\n");
}

// -check runs the component search with its validity check on kSmall's cycle and must succeed.
TEST_F(HeapAudit, CheckModeValidatesComponents) {
  std::string d = dump("c", std::string(kSmall));
  TkResult r = run({"-check", "-silence", "1", d});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("==> Cycle object reference detection\n..... done\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nData check is completed.\n"), std::string::npos);
  EXPECT_NE(r.out.find("CallTrace Information"), std::string::npos) << "-check switches on -ct and -toi";
  EXPECT_NE(r.out.find("Class size info"), std::string::npos);
}

} // namespace

namespace {

// A dump with one class G whose size record gives words for the given second of the dump time.
std::string series(int second, int words) {
  return "header time=2009-04-20T01:20:" + std::to_string(second) +
         "\nname id=0x10 text=G\nclass id=0x200 name=0x10 isize=2\nsizes list=0x200:1:" + std::to_string(words) +
         "\n";
}

TEST_F(HeapAudit, DetectionNeedsTwoDumpsAndReportsWhatGrows) {
  std::string out = s.path("r.txt");
  std::string one = dump("one", series(10, 100));
  // One dump cannot be compared: the message is printed, the run still succeeds, and the output
  // file stays empty.
  TkResult r = run({"-detectk", "auto", "-o", out, one});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "For memory leak detection, more than 2 data are needed at least (7)\n");
  EXPECT_EQ(tk_read_text(out), "");

  std::string a = dump("a", series(10, 100)), b = dump("b", series(11, 100));
  // Equal sizes in both dumps give the no-leak line, for all heap or, with -onlyclass, the
  // permanent heap.
  r = run({"-detectk", "total", "-datanum", "2", a, b});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No memory leak in all java heap\n\n");
  r = run({"-detectk", "total", "-onlyclass", "-datanum", "2", a, b});
  EXPECT_EQ(r.out, "No memory leak in permanent heap\n\n");

  std::string c = dump("c", series(12, 160));
  // From 100 to 160 words the difference row shows size 60 for G.
  r = run({"-detectk", "diff", "-datanum", "2", a, c});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("**** Difference among all dumpdata ****\n"
                        "          Size   Weight Typ Class\n"
                        "[  1]       60        1 (I) G\n\n",
                        0),
            0u)
      << r.out;
}

// Ids and ages mean something only within one series: a set with dumps
// of two series (two requesters' series of one JVM), or with and without
// an identity, is refused, naming the dump and the first one; dumps of
// one series, or of an agent that wrote no identity, are compared. The
// third dump is read on the second thread.
TEST_F(HeapAudit, DumpsOfTwoSeriesAreNotCompared) {
  struct {
    const char *name;
    uint64_t ids[3];
    int refused; // the dump named, or -1
  } cases[] = {
      {"one series", {0xa1, 0xa1, 0xa1}, -1},
      {"no identities", {0, 0, 0}, -1},
      {"the last of another", {0xa1, 0xa1, 0xb2}, 2},
      {"the second without", {0xa1, 0, 0xa1}, 1},
      {"the first without", {0, 0xa1, 0xa1}, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {
      // Sizes grow 100, 130, 160 so G always shows in the difference report when the dumps are
      // compared.
      std::string text = series(10 + k, 100 + 30 * k);
      if (c.ids[k])
        text.insert(text.find('\n') + 1, "series id=" + std::to_string(c.ids[k]) + "\n");
      files.push_back(dump(std::string(c.name) + std::to_string(k), text));
    }
    TkResult r = run({"-detectk", "diff", "-datanum", "3", files[0], files[1], files[2]});
    if (c.refused < 0) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("(I) G\n"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_TRUE(failed(r.code)) << r.code;
    // The message names the refused dump and the first dump of the series.
    EXPECT_EQ(r.err, "heapaudit: " + files[static_cast<size_t>(c.refused)] + " is of another heap dump series than " +
                         files[0] + " (taken by another memsnap series); a leak is found only within one series\n");
    EXPECT_EQ(r.out, "");
  }
}

// An HPROF series (no ages, no ids kept across dumps): a registry of
// strings grows in a static map while many more strings stay in a static
// list. The map ranks first in both kinds, and the report and the page
// say which rule found the leak objects. One dump is compressed.
TEST_F(HeapAudit, HprofSeriesRanksTheGrowingMapFirst) {
  std::vector<std::string> files;
  for (int k = 0; k < 3; ++k) {
    files.push_back(s.path("syn" + std::to_string(k) + ".hprof"));
    // The last argument is true only for the second dump, the compressed one.
    ASSERT_TRUE(hp_write_synthetic(files.back(), 30000, k, 7, k == 1));
  }
  std::string page = s.path("page.html");
  TkResult r = run({"-detectk", "auto", "-detail", "-datanum", "3", "-html", page, files[0], files[1], files[2]});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string field = "\t [C] Bench [F] (Ljava/lang/Object;)REGISTRY (type:static)\n  [object] java.util.HashMap\n";
  // For both detection kinds, the text from the first ranked entry's first tab must name the
  // static HashMap field REGISTRY.
  for (const char *kind : {"TOTAL", "DIFF "}) {
    size_t at = r.out.find(std::string("# Memory leak detect kind: ") + kind);
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t first = r.out.find("[    1] score:", at);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.compare(r.out.find('\t', first), field.size(), field), 0) << kind << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("Ages: the dumps carry none (HPROF)."), std::string::npos) << r.out;
  EXPECT_NE(tk_read_text(page).find("Ages: the dumps carry none (HPROF)."), std::string::npos);
}

// Five dumps: the first alone, then two at a time on two threads (the
// second thread reads dumps 3 and 5). Each dump's messages come as one
// block in the series' order, and the checks against the dump before
// land in the block of the dump they concern.
TEST_F(HeapAudit, ADumpReadAheadShowsItsMessagesInItsPlace) {
  // Dump 4 is older than dump 3 and dump 5 older than dump 4; modes change from 1 to 2 at dump 3.
  const char *times[] = {"01:20:10", "01:20:20", "01:20:30", "01:20:25", "01:20:20"};
  const int modes[] = {1, 1, 2, 2, 2};
  std::vector<std::string> args = {"-silence", "1", "-datanum", "5"};
  for (int k = 0; k < 5; ++k)
  {
    // kSmall without its header line, so each dump gets its own header.
    const std::string body = std::string(kSmall).substr(std::string(kSmall).find('\n') + 1);
    args.push_back(dump("d" + std::to_string(k + 1),
                        "header mode=" + std::to_string(modes[k]) + " time=2009-04-20T" + times[k] + "\n" + body));
  }
  TkResult r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string order = "Data reading order must be from old to new...\n";
  const std::string mode = "[Warning] Dump_mode_count of this data is different from a count of other data\n";
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    size_t from = r.err.find("***** Input Heap Dump Data (" + std::to_string(k) + "/5) *****");
    ASSERT_NE(from, std::string::npos) << r.err;
    // The block of the last dump runs to the end of stderr.
    size_t to = k < 5 ? r.err.find("***** Input Heap Dump Data (" + std::to_string(k + 1) + "/5) *****") : r.err.size();
    ASSERT_NE(to, std::string::npos);
    ASSERT_LT(from, to) << "dump blocks in the series' order";
    std::string block = r.err.substr(from, to - from);
    EXPECT_NE(block.find("Dump time : 2009/04/20 " + std::string(times[k - 1])), std::string::npos) << block;
    // Dump k's path sits at index 3 + k of args, after the four option words.
    EXPECT_NE(block.find("Input file: " + args[static_cast<size_t>(3 + k)] + "\n"), std::string::npos) << block;
    // Dumps 4 and 5 are not newer than the one before; dump 3 changes the mode count.
    size_t said = block.find(order), time = block.find("Dump time"), count = block.find("Total dump mode count");
    EXPECT_EQ(said != std::string::npos, k >= 4) << block;
    if (said != std::string::npos) {
      // The order message falls between the dump's time and its mode count lines.
      EXPECT_TRUE(time < said && said < count) << block;
    }
    // Dumps 3 to 5 all differ from the mode count of the first two, so each gets the warning.
    EXPECT_EQ(block.find(mode) != std::string::npos, k >= 3) << block;
  }
}

} // namespace
