// memsnap: option tables, and whole series against the JVM peer, which
// writes dumps while the heap dump mode file asks for them.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hprof.h"
#include "memsnap.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "reqchannel.h"
#include "series_fixture.h"
#include "testkit.h"

namespace {

// The usage line the parser prints after an option error, and alone for an unknown option or a
// missing -p.
const char kShortUsage[] = "usage: memsnap [-name][-dir][-start][-stop] -p process-id \n";

// One parse's return code, its messages and the settings that the tool's option handler filled.
struct Parsed {
  int rc;
  std::string msgs;
  MsSettings s;
};
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "memsnap");
  std::vector<char *> argv = tk_argv(args);
  Parsed p;
  // Pointing the settings at msgs makes the tool handler's own messages land in the same string as
  // the parser's.
  p.s.msgs = &p.msgs;
  RcOptions o;
  // Parses with memsnap's profile and hands options the profile does not know to ms_tool_option.
  // The tables show -1 where parsing ran to the end, with or without messages, and 1 where it
  // stopped with the usage.
  p.rc = rc_parse_options(&rc_profiles[RC_MEMSNAP], static_cast<int>(args.size()), argv.data(), ms_tool_option, &p.s,
                          &o, &p.msgs);
  return p;
}

TEST(MemsnapOptions, ValuesAndTheirErrors) {
  struct {
    std::vector<std::string> args;
    int rc;
    std::string msgs;
    int level, max;
  } cases[] = {
      {{"-lv", "3", "-heapaudit", "auto", "-p", "1"}, -1, "", 4, 2},
      {{"-stop", "-lv", "1", "-p", "1"}, -1, "", 1, 2},
      {{"-lv", "1", "-stop", "-p", "1"}, -1, "", 4, 2},
      {{"-lv", "5", "-p", "1"}, -1, "memsnap: heapdump level is out of range\n", -1, 2},
      {{"-lv", "0", "-p", "1"}, -1, "memsnap: heapdump level is out of range\n", -1, 2},
      {{"-lv"}, 1, std::string("memsnap: dump level must be digit.\n") + kShortUsage, 1, 2},
      {{"-n", "40", "-p", "1"}, -1, "", 1, 40},
      {{"-n", "x", "-p", "1"}, -1, "memsnap: maximum number of heapdump isn't digit\n", 1, -1},
      {{"-n", "-p", "1"}, -1, "memsnap: maximum number of heapdump isn't digit\n", 1, -1},
      {{"-n", "", "-p", "1"}, -1, "", 1, 0},
      {{"-p", "1", "-n"}, 1, std::string("memsnap: -n option needs integer number\n") + kShortUsage, 1, 2},
      {{"-it", "x", "-p", "1"}, 1, std::string("memsnap: interval isn't digit\n") + kShortUsage, 1, 2},
      {{"-dir", "-p", "1"}, 1, std::string("memsnap: -dir option needs string argument\n") + kShortUsage, 1, 2},
      {{"-name"}, 1, std::string("memsnap: -name option needs string argument\n") + kShortUsage, 1, 2},
      {{"-heapaudit", "most", "-p", "1"}, 1, std::string("memsnap: unexpected leak detection type\n") + kShortUsage, 1,
       2},
      {{"-zz", "-p", "1"}, 1, kShortUsage, 1, 2},
      {{"-dir", std::string(300, 'd'), "-p", "1"},
       1, std::string("memsnap: -dir value is too long (259 characters at most)\n") + kShortUsage, 1, 2},
      {{"-start"}, 1, kShortUsage, 3, 2},
      {{}, 1, kShortUsage, 1, 2},
  };
  // The empty case shows the defaults, level 1 and max 2. Options act in order: -heapaudit auto
  // and -stop set level 4 and -start sets level 3, and a later -lv overrides each. A bad -lv sets
  // level -1 and a bad -n sets max -1 without stopping the parse, while an empty -n gives 0.
  for (auto &c : cases) {
    SCOPED_TRACE(tk_args_text(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.msgs, c.msgs);
    EXPECT_EQ(p.s.level, c.level);
    EXPECT_EQ(p.s.max, c.max);
  }
}

// memsnap reads -p and -t its own way: the argument as written in the
// messages, a later -p wins, no range test (a larger value wraps).
TEST(MemsnapOptions, ProcessIdAndTimeLimitRules) {
  struct {
    std::vector<std::string> args;
    int rc;
    std::string msgs;
    unsigned long pid;
    long limit;
  } cases[] = {
      {{"-p", "12x"}, 1, "12x: No such process\n", 0, 120000},
      {{"-p", "-1"}, 1, kShortUsage, 0, 120000},
      {{"-p", "00"}, 1, "00: Not owner\n", 0, 120000},
      {{"-p", "12", "-p", "0013"}, -1, "", 13, 120000},
      {{"-p", "4294967297"}, -1, "", 1, 120000},
      {{"-p", "1", "-t", "4294967295"}, -1, "", 1, -1},
      {{"-p", "1", "-t", "5x"}, 1, kShortUsage, 1, 120000},
      {{"-p", "x", "-zz"}, 1, kShortUsage, 0, 120000},
  };
  // -p keeps its own text for the messages, as 12x and 00 show. A later -p wins, with leading
  // zeros read away. 4294967297 becomes pid 1 and -t 4294967295 becomes a limit of -1, and the
  // limit stays 120000 without -t.
  for (auto &c : cases) {
    SCOPED_TRACE(tk_args_text(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "memsnap");
    std::vector<char *> argv = tk_argv(args);
    MsSettings s;
    std::string msgs;
    s.msgs = &msgs;
    RcOptions o;
    int rc = rc_parse_options(&rc_profiles[RC_MEMSNAP], static_cast<int>(args.size()), argv.data(), ms_tool_option,
                              &s, &o, &msgs);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(msgs, c.msgs);
    // pid and limit are checked only when parsing ran to the end.
    if (rc < 0) {
      EXPECT_EQ(o.pid, c.pid);
      EXPECT_EQ(o.limit, c.limit);
    }
  }
}

TEST(MemsnapOptions, CombinationChecks) {
  struct {
    std::vector<std::string> args;
    bool ok;
    std::string msgs;
    int level, max;
  } cases[] = {
      {{"-heapaudit", "auto", "-lv", "3", "-p", "1"}, false, "Dump level must be 1 or 4 for memory leak detection\n", 3, 2},
      {{"-lv", "2", "-p", "1"}, true, "", 1, 2},
      {{"-n", "40", "-p", "1"}, true, "memsnap: maximum number of heapdump(40) > 31. set 31.\n", 1, 31},
      {{"-start", "-stop", "-p", "1"}, false,
       "-start and -stop options must be used exclusively.\n"
       "-start option is specified, but dump level isnot summary dump type\n",
       4, 2},
      {{"-start", "-removedump", "-p", "1"}, false, "-start and -removedump can't be specified.\n", 3, 2},
      {{"-remaindump", "-removedump", "-p", "1"}, false, "-remaindump and -removedump can't be specified.\n", 1, 2},
  };
  // Every case parses cleanly first. ms_check_combination then returns false for the conflicting
  // ones and may change the settings: level 2 becomes 1, and a max of 40 becomes 31 with a message
  // but still passes.
  for (auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Parsed p = parse(c.args);
    ASSERT_EQ(p.rc, -1) << p.msgs;
    std::string msgs;
    EXPECT_EQ(ms_check_combination(&p.s, &msgs), c.ok);
    EXPECT_EQ(msgs, c.msgs);
    EXPECT_EQ(p.s.level, c.level);
    EXPECT_EQ(p.s.max, c.max);
  }
  // Each offending character is listed quoted and comma-separated, in order of appearance, and the
  // result is empty when there is none.
  EXPECT_EQ(ms_invalid_characters("a/b*c"), "'/','*'");
  EXPECT_EQ(ms_invalid_characters("x:?"), "':','?'");
  EXPECT_EQ(ms_invalid_characters("heapdump"), "");
}

// A series in a scratch temporary directory, run from there (the result
// file is written to the current directory), with heapaudit on PATH.
TEST_F(Series, StartThenStopEndsInALeakReport) {
  // The peer writes a dump each time the mode file's flag asks for one.
  startPeer();
  TkResult r = run({"-start"});
  ASSERT_EQ(r.code, 0) << r.err;
  // -start takes the first of the default two dumps at level 3, summary only, and creates the mode
  // file.
  EXPECT_EQ(r.err, "JavaVM process     : " + std::to_string(pid) +
                       "\nHeapdump level     : 3 ... summary only\n"
                       "Heapdump mode      : manual dump\n"
                       "Heapdump number    : 1/2\n"
                       "Output dir/name    : " + shownBase() +
                       "\n... new heapdump mode file is created.\n\n"
                       "... heap dump done (Num: 1 / 2)\n");
  // The mode file: flag, count, owner, level, interval, maximum, length,
  // name and its zero byte.
  std::string m = tk_read(modeFile());
  // 25 bytes of fixed fields, then the base name and its zero byte, as rq_mode_write lays them
  // out.
  ASSERT_EQ(m.size(), 26 + base().size());
  // Reads the little-endian 32-bit field at i, as fs_getInt does.
  auto at = [&m](size_t i) {
    return static_cast<int>(static_cast<unsigned char>(m[i]) | static_cast<unsigned char>(m[i + 1]) << 8 |
                            static_cast<unsigned char>(m[i + 2]) << 16 | static_cast<unsigned char>(m[i + 3]) << 24);
  };
  // Flag 0 means the request was cleared after the dump, and the count at offset 1 shows one dump
  // taken.
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(at(1), 1) << "the JVM counted its dump";
  EXPECT_GT(at(5), 0);
  // Offsets 9, 13 and 17 hold level 3, interval 0 for a manual series, and the maximum of 2.
  EXPECT_EQ(at(9), 3);
  EXPECT_EQ(at(13), 0);
  EXPECT_EQ(at(17), 2);
  EXPECT_EQ(at(21), static_cast<int>(base().size()));
  EXPECT_EQ(m.substr(25), base() + std::string(1, '\0'));
  EXPECT_TRUE(tk_exists(dump(1)));

  // A second -start is refused while the mode file exists.
  r = run({"-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "-start option can be specified only at first.\n");

  // The analyzer memsnap starts takes its page from the environment.
  env.push_back("MEMLEAK_HTML=heapdump.leak.html");
  // -stop takes the second and last dump and ends the mode. It runs heapaudit on both dumps with
  // -datanum 2 and writes the report into the current directory. It then removes the mode file and
  // both dumps.
  r = run({"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("... heap dump done (Num: 2 / 2)\n\n*** Stop heapdump mode operation ***\nJavaVM " +
                       std::to_string(pid) + " is normal mode\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("command:  heapaudit -detectk auto -o ." + sep() + "heapdump.leak.txt -detail -datanum 2 " +
                       dump(1) + " " + dump(2) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Removed dumpfile: "), std::string::npos);
  EXPECT_FALSE(tk_exists(modeFile()));
  EXPECT_FALSE(tk_exists(dump(1)));
  EXPECT_FALSE(tk_exists(dump(2)));
  std::string report = tk_read_text(s.path("heapdump.leak.txt"));
  EXPECT_NE(report.find("# Memory leak detect kind: TOTAL #"), std::string::npos) << report;
  EXPECT_NE(report.find("(I) synthetic.Class0"), std::string::npos) << report;
  std::string page = tk_read(s.path("heapdump.leak.html"));
  EXPECT_NE(page.find("<h3>TOTAL</h3>"), std::string::npos);
  EXPECT_NE(page.find("synthetic.Class0"), std::string::npos);
}

// The heapaudit beside memsnap serves where PATH has none (an installed
// or built tree run by its full name).
TEST_F(Series, TheAnalyzerBesideMemsnapServesWithoutPath) {
  env = s.temp_env();
  // PATH holds only the scratch directory.
  env.push_back("PATH=" + s.dir);
  startPeer();
  ASSERT_EQ(run({"-start"}).code, 0);
  TkResult r = run({"-stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No os_popen message means the analyzer was found and started.
  EXPECT_EQ(r.err.find("os_popen"), std::string::npos) << r.err;
  EXPECT_NE(tk_read_text(s.path("heapdump.leak.txt")).find("# Memory leak detect kind: TOTAL #"), std::string::npos);
}

TEST_F(Series, StopOutsideASeriesTakesOneDump) {
  startPeer();
  // With no series, -stop takes one dump, which is too few to compare. That dump is removed, and
  // no mode file remains.
  TkResult r = run({"-stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Two dump files are needed at least for memory leak detection.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(dump(1)));
  EXPECT_FALSE(tk_exists(modeFile()));
}

TEST_F(Series, ManualRunsWithDiffKeepTheirDumps) {
  startPeer();
  // Each run without -start takes one dump. The second run reaches the maximum of 2, ends the
  // series and runs the diff analysis, and both dumps are kept.
  TkResult r = run({"-heapaudit", "diff"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Two dump files are needed"), std::string::npos);
  r = run({"-heapaudit", "diff"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("-detectk diff"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(modeFile())) << "the maximum of 2 ends the series";
  EXPECT_TRUE(tk_exists(dump(1)));
  EXPECT_TRUE(tk_exists(dump(2)));
  EXPECT_NE(tk_read_text(s.path("heapdump.leak.txt")).find("DIFF"), std::string::npos);
}

TEST_F(Series, RemaindumpKeepsTheDumpsAndANextDumpMayNotExist) {
  startPeer();
  ASSERT_EQ(run({"-start"}).code, 0);
  // A dump file of the next number already there refuses the run.
  ASSERT_TRUE(tk_write(dump(2), "x"));
  TkResult r = run({"-stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Heap dump file " + dump(2) + " is already existed\n");
  EXPECT_FALSE(tk_exists(modeFile())) << "the error path ends the series";
  ASSERT_EQ(pl_file_delete(dump(2).c_str()), 0);
  ASSERT_EQ(pl_file_delete(dump(1).c_str()), 0);

  ASSERT_EQ(run({"-start"}).code, 0);
  // -remaindump keeps the dumps that -stop would otherwise remove.
  r = run({"-stop", "-remaindump"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("Removed dumpfile"), std::string::npos);
  EXPECT_TRUE(tk_exists(dump(1)));
  EXPECT_TRUE(tk_exists(dump(2)));
}

TEST_F(Series, StatusStopAndRemoval) {
  startPeer();
  // Outside a series, -status and -dstop exit with 0 while -removedump exits with 1.
  TkResult r = run({"-status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "\n*** JavaVM Heapdump Status ***\nJavaVM " + std::to_string(pid) + " isn't heapdump mode\n");
  r = run({"-removedump"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Cannot remove dumpfiles (JavaVM(PID=" + std::to_string(pid) + ") isnot heapdump mode).\n");
  r = run({"-dstop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "\n*** Stop heapdump mode operation ***\nJavaVM " + std::to_string(pid) + " is normal mode\n");

  ASSERT_EQ(run({"-start"}).code, 0);
  r = run({"-status"});
  EXPECT_EQ(r.code, 0);
  // Inside a series, -status shows the mode file's level, interval, count and maximum, and the
  // base name.
  EXPECT_NE(r.err.find("Heapdump level     : 3\nHeapdump interval  : 0\nHeapdump number    : 1 / 2\nOutput dir/name    : " +
                       shownBase() + "\n"),
            std::string::npos)
      << r.err;
  // Inside a series, -removedump removes its dumps and the series ends as well.
  r = run({"-removedump"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Removed dumpfile: "), std::string::npos);
  EXPECT_FALSE(tk_exists(dump(1)));
  EXPECT_FALSE(tk_exists(modeFile())) << "the peer ends the mode on the stop marker";
}

TEST_F(Series, AnIntervalRunTakesTheWholeSeries) {
  startPeer();
  // A single interval run takes the whole series: three dumps one second apart, elapsed time shown
  // for all but the last, and no leak detection.
  TkResult r = run({"-it", "1", "-n", "3", "-nodetect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Heapdump mode      : interval dump (1)\nHeapdump number    : 3\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("done (Num: 1 / 3, Elapsed time: 0)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("done (Num: 2 / 3, Elapsed time: 1)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("... heap dump done (Num: 3 / 3)\n"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(modeFile()));
}

TEST_F(Series, NameChecksAndBadModeFiles) {
  startPeer();
  // A name with invalid characters is refused and each such character is listed.
  TkResult r = run({"-name", "x:?"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "filename \"x:?\" contains invalid character. [':','?']\n");
  // Any heapdump.* file already in the dump directory refuses a new series.
  ASSERT_TRUE(tk_write(s.path("heapdump.txt"), "x"));
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "heapdump.* has already been existed in " + s.dir_sep() + " probably...\n");
  ASSERT_EQ(pl_file_delete(s.path("heapdump.txt").c_str()), 0);
  ASSERT_EQ(pl_dir_create(s.path("heapdump.old").c_str()), 0);
  EXPECT_FALSE(tk_exists(modeFile()));

  // A mode file whose name length reads 300.
  std::string m(25, '\0');
  // Stores 300 little-endian in the length field at offset 21, above RQ_MODE_NAME_MAX of 258. The
  // 301 bytes that follow make the file long enough, so only the length check can refuse it.
  m[21] = static_cast<char>(300 & 0xff);
  m[22] = static_cast<char>(300 >> 8);
  ASSERT_TRUE(tk_write(modeFile(), m + std::string(301, 'a')));
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "read string length is too long\n");
  pl_file_delete(modeFile().c_str());

  // Dump names too long for the analyzer's command line.
  std::string deep = s.path(std::string(120, 'd'));
  ASSERT_EQ(pl_dir_create(deep.c_str()), 0);
  ASSERT_EQ(run({"-dir", deep}).code, 0);
  r = run({"-dir", deep, "-stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("add_option_string: out of dest length\n"), std::string::npos) << r.err;
}

TEST_F(Series, AJvmThatWritesNoDumpEndsTheSeries) {
  // A peer that answers but writes no dump makes -start fail and end the series.
  startPeer("nodump");
  TkResult r = run({"-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("memsnap: no heapdump is output...\n"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(modeFile()));
}

TEST_F(Series, ATimeOutCleansUp) {
  startPeer("never");
  // A peer that never answers times out with exit code 2, and the mode file is removed.
  TkResult r = run({"-start", "-t", "100"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(std::to_string(pid) + ": Timeout occurred. Java process not responding.\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(tk_exists(modeFile()));
}


TEST_F(Series, NamesAreNeverRunAsCommands) {
  // A dump directory whose name a command interpreter would run: POSIX
  // shells at ';', Windows' at '&'.
  const std::string dir = s.path("d;touch INJECTED;x&copy nul INJECTED&x");
  ASSERT_EQ(pl_dir_create(dir.c_str()), 0);
  startPeer();
  TkResult r = run({"-start", "-dir", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"-stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Neither the scratch directory nor the current directory gets the file that the name would
  // create if a command interpreter ran it.
  EXPECT_FALSE(tk_exists(s.path("INJECTED")));
  EXPECT_FALSE(tk_exists("INJECTED"));
  // The analyzer got the names as they are and found the dumps.
  std::string report = tk_read_text(s.path("heapdump.leak.txt"));
  EXPECT_NE(report.find("(I) synthetic.Class0"), std::string::npos) << r.err;
  pl_dir_remove(dir.c_str());
}

TEST_F(Series, ModeFileValuesOutOfRangeAreRefused) {
  startPeer();
  ASSERT_EQ(run({"-start"}).code, 0);
  std::string m = tk_read(modeFile());
  ASSERT_GT(m.size(), 25u);
  struct {
    size_t at;
    const char *why;
  } cases[] = {{1, "count"}, {9, "level"}, {13, "interval"}, {17, "max"}};
  // 2147483647 goes in turn into count, level, interval and max, and each one alone makes memsnap
  // refuse the file. The owner at offset 5 is not among them.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    std::string bad = m;
    bad.replace(c.at, 4, std::string("\xff\xff\xff\x7f", 4)); // 2147483647
    ASSERT_TRUE(tk_write(modeFile(), bad));
    TkResult r = run({});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("holds values out of range"), std::string::npos) << r.err;
  }
  pl_file_delete(modeFile().c_str());
}
} // namespace

namespace {

// A series ended by its count without detection says where its dumps are
// and how to read them; -removedump then takes them, and -stop says what
// happened instead of starting over.
TEST_F(Series, ASeriesEndedByItsCountIsNotStranded) {
  startPeer();
  ASSERT_EQ(run({"-start"}).code, 0);
  // A plain run after -start takes dump 2, reaching the default maximum, and ends the series
  // without detection. It prints where the dumps are and the heapaudit command that reads them.
  TkResult r = run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ended at its count (2 dumps) without leak detection"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("read them:   heapaudit -detectk auto -detail -datanum 2 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(dump(2)), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(modeFile()));
  // -stop then finds no series and exits with 1, but it reports the two dumps that are left.
  r = run({"-stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no series of process"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("its 2 dumps are still in"), std::string::npos) << r.err;
  EXPECT_TRUE(tk_exists(dump(1)));
  r = run({"-removedump"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Removed dumpfile"), std::string::npos) << r.err;
  EXPECT_FALSE(tk_exists(dump(1)));
  EXPECT_FALSE(tk_exists(dump(2)));
  // Nothing left: the old answer.
  r = run({"-removedump"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("isnot heapdump mode"), std::string::npos) << r.err;
}

// Whether an HPROF file ends on a whole record: a file system that fills
// during a dump cuts it anywhere.
TEST(MemsnapDumpCheck, AnHprofFileEndsOnAWholeRecord) {
  // A header of 31 bytes: the 19-byte text with its zero byte, four more bytes, then eight zero
  // bytes.
  std::string head("JAVA PROFILE 1.0.2\0", 19);
  head += std::string("\0\0\0\x08", 4) + std::string(8, '\0');
  // Builds one record: a tag byte, four zero bytes, the body length big-endian, then the body.
  // Every record therefore has a head of 9 bytes.
  auto record = [](unsigned char tag, const std::string &body) {
    std::string r(1, static_cast<char>(tag));
    r += std::string(4, '\0');
    const unsigned len = static_cast<unsigned>(body.size());
    r += static_cast<char>(len >> 24);
    r += static_cast<char>(len >> 16);
    r += static_cast<char>(len >> 8);
    r += static_cast<char>(len);
    return r + body;
  };
  // Three records: a 12-byte body, a 200000-byte body that the cut cases fall in, and an empty one
  // that ends the file.
  const std::string whole = head + record(0x01, "xxxxxxxxxxxx") + record(0x1c, std::string(200000, 'y')) +
                            record(0x2c, "");
  // head + 4 stops inside the first record's 9-byte head, head + 12 stops three bytes into its
  // body, and 25 stops inside the 31-byte header. Dropping 20 bytes removes the 9-byte last record
  // and 11 bytes of the large one. The last case swaps the final empty record for a 9-byte head
  // that announces one byte it never has.
  const struct {
    const char *what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"whole", whole, true},
      {"only the header", head, true},
      {"cut in a large record", whole.substr(0, whole.size() - 20), false},
      {"cut in a record's head", whole.substr(0, head.size() + 4), false},
      {"cut in a small record", whole.substr(0, head.size() + 12), false},
      {"cut in the header", head.substr(0, 25), false},
      {"not HPROF", std::string(100, '\0'), false},
      {"empty", "", false},
      {"a gzip header and nothing more", std::string("\x1f\x8b\x08\0", 4), false},
      {"a zero hole after the header", head + std::string(100000, '\0'), false},
      {"an empty record of a tag that has a body", head + record(0x01, ""), false},
      {"a tag the format has not", head + record(0x42, "xxxx"), false},
      {"a length past the end", whole.substr(0, whole.size() - 9) + record(0x01, "x").substr(0, 9), false},
  };
  TkScratch s;
  // Writes the bytes to a scratch file and opens it in binary mode for ms_hprof_whole. A failed
  // open counts as not whole.
  auto judge = [&](const std::string &bytes) {
    const std::string path = s.path("d.hprof");
    EXPECT_TRUE(tk_write(path, bytes));
    FILE *f = pl_file_open(path.c_str(), "rb", 0, nullptr);
    EXPECT_NE(f, nullptr);
    const bool whole = f && ms_hprof_whole(f);
    if (f)
      fclose(f);
    return whole;
  };
  for (const auto &c : cases)
    EXPECT_EQ(judge(c.bytes), c.whole) << c.what;
  // Compressed as the JVM does where room is short: judged on what it
  // inflates to, in one member or a chain of them, the last one whole.
  auto gz = [](const std::string &bytes, size_t block) {
    std::vector<uint8_t> z = hp_gzip(std::vector<uint8_t>(bytes.begin(), bytes.end()), block);
    return std::string(z.begin(), z.end());
  };
  const std::string chain = gz(whole, 4096);
  const struct {
    const char *what;
    std::string bytes;
    bool whole;
  } compressed[] = {
      {"one member", gz(whole, 0), true},
      {"a chain of members", chain, true},
      {"a whole chain of a cut dump", gz(whole.substr(0, whole.size() - 20), 4096), false},
      {"the chain's last member cut", chain.substr(0, chain.size() - 5), false},
      {"the chain cut halfway", chain.substr(0, chain.size() / 2), false},
      // A record of 70 MB of zeros packs a thousand to one: past what any
      // dump inflates to, refused before it is all inflated.
      {"inflating past 64 times its size", gz(head + record(0x1c, std::string(70 << 20, '\0')), 0), false},
  };
  for (const auto &c : compressed)
    EXPECT_EQ(judge(c.bytes), c.whole) << c.what;
}

TEST(MemsnapDumpCheck, RoomKeptFreeAndTheHeapInUse) {
  const unsigned long long M = 1ULL << 20, G = 1ULL << 30;
  // The larger of 5 % and 256 MiB, at most a tenth of the file system.
  EXPECT_EQ(rq_dump_margin(100 * G), 5 * G);
  EXPECT_EQ(rq_dump_margin(4 * G), 256 * M);
  EXPECT_EQ(rq_dump_margin(1 * G), G / 10);
  // A file system of 0 bytes gets a margin of 0, the tenth of 0.
  EXPECT_EQ(rq_dump_margin(0), 0u);
  // A dump fits when it leaves the margin free beside it.
  EXPECT_TRUE(rq_dump_fits(1 * G, 10 * G, 100 * G));
  // 5 GiB out of 10 GiB free leaves exactly the 5 GiB margin of 100 GiB and fits. 6 GiB leaves 4
  // GiB and does not fit, and 11 GiB is more than is free.
  EXPECT_TRUE(rq_dump_fits(5 * G, 10 * G, 100 * G));
  EXPECT_FALSE(rq_dump_fits(6 * G, 10 * G, 100 * G));
  EXPECT_FALSE(rq_dump_fits(11 * G, 10 * G, 100 * G));
  const struct {
    const char *collector, *text;
    unsigned long long used;
  } cases[] = {
      {"G1", " garbage-first heap   total 262144K, used 16384K [0x0, 0x0)\n  region size 1024K, 3 young (3072K)\n"
             " Metaspace       used 6612K, committed 6784K, reserved 1114112K\n  class space    used 560K\n",
       16384 * 1024ULL},
      {"Parallel", " PSYoungGen      total 76288K, used 3932K [0x0)\n  eden space 65536K, 6% used [0x0)\n"
                   " ParOldGen       total 175104K, used 100K [0x0)\n",
       (3932 + 100) * 1024ULL},
      {"Z", " ZHeap           used 12M, capacity 256M, max capacity 4096M\n Metaspace       used 600K\n", 12 * M},
      {"Shenandoah", "Shenandoah Heap\n 4096M max, 256M soft max, 256M committed, 10240K used\n", 10240 * 1024ULL},
      {"nothing", "Command executed\n", 0},
  };
  // ms_heap_used adds up the used figures of each collector's heap lines, given in K or M, and
  // leaves Metaspace and class space out. For Parallel it is the young plus the old generation,
  // 3932K + 100K. Text with no heap line gives 0.
  for (const auto &c : cases)
    EXPECT_EQ(ms_heap_used(c.text), c.used) << c.collector;
}

} // namespace
