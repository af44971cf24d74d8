/*
 * Checks the command-line quoting and building, and a child's lifecycle through MwaProcess: start,
 * observing its end once, terminating, and ending a whole tree. The tree test reads the pids that
 * the proc_probe helper writes into a scratch folder, ends the tree, then polls until each pid is
 * gone. The descent test feeds made-up parent links to mwa_killDescendants and only checks that it
 * returns.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mwa_process.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/proc.h"
#include "testkit.h"

namespace {

std::string fs_quote(const std::string &a) {
  // The buffer is sized the way mwa_buildCommandLine sizes one argument, 2*len+3, one byte past
  // mwa_quoteArg's worst case.
  std::vector<char> out(2 * a.size() + 3);
  size_t n = mwa_quoteArg(a.data(), a.size(), out.data());
  return std::string(out.data(), n);
}

// Each case gives an argument and its quoted form. A backslash is doubled only before a quote or
// before the closing quote added for a blank or tab.
TEST(CommandLine, QuotingRules) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a b\\", "\"a b\\\\\""},
      {"a\"b", "a\\\"b"},
      {"a\tb", "\"a\tb\""},
      {"a\\b", "a\\b"},
      {"a\\", "a\\"},
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"\"", "\\\""},
      {"a b\"", "\"a b\\\"\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fs_quote(c.in), c.out) << c.in;
}

TEST(CommandLine, EmptyOptionsLeaveTheirBlanks) {
  const char *args[] = {".\\bin\\Server.cmd", "", "", nullptr};
  MwaErrorInfo e;
  char *cmd = mwa_buildCommandLine(args, &e);
  ASSERT_NE(cmd, nullptr);
  // Empty arguments add nothing but their blanks, so two empties leave two trailing blanks.
  EXPECT_STREQ(cmd, ".\\bin\\Server.cmd  ");
  free(cmd);
}

TEST(CommandLine, WhatIsBuiltSplitsBackIntoTheArguments) {
  const std::vector<std::string> args = {"prog", "a b", "x\"y", "tail\\", "sp ace\\", "\\\\\"", "\t", "-Xmx512m"};
  std::vector<const char *> ptrs;
  for (const std::string &a : args)
    ptrs.push_back(a.c_str());
  ptrs.push_back(nullptr);
  MwaErrorInfo e;
  char *cmd = mwa_buildCommandLine(ptrs.data(), &e);
  ASSERT_NE(cmd, nullptr);
  // Splitting the built line again must give back the original arguments, covering trailing
  // backslashes, a quoted trailing backslash, backslashes before a quote and a lone tab.
  EXPECT_EQ(pl_split_command_line(cmd), args) << cmd;
  free(cmd);
}

TEST(Process, EndIsObservedOnce) {
  MwaErrorInfo e;
  MwaProcess *p = MwaProcess_new(&e);
  ASSERT_NE(p, nullptr);
  // A fresh process has no child attached, which isRunning reports as 0.
  EXPECT_EQ(MwaProcess_isRunning(p, &e), 0) << "nothing attached";
  std::string probe = tk_bin("proc_probe");
  const char *args[] = {probe.c_str(), "exit", "7", nullptr};
  ASSERT_EQ(MwaProcess_start(p, args, &e), 1) << e.op << " " << e.err;
  EXPECT_NE(p->pi.pid, 0u);
  ASSERT_EQ(MwaProcess_waitEnd(p, &e), 1);
  EXPECT_EQ(p->exitCode, 7u);
  // After waitEnd the exit code is kept and the handles are cleared, so isRunning gives 0 and
  // terminate has nothing to end.
  EXPECT_EQ(p->pi.process, 0) << "handles closed and cleared";
  EXPECT_EQ(MwaProcess_isRunning(p, &e), 0);
  EXPECT_EQ(MwaProcess_terminate(p, &e), 1) << "nothing to end";
  MwaProcess_free(p);

  p = MwaProcess_new(&e);
  const char *missing[] = {"no-such-program-here", nullptr};
  // A program that cannot be found fails when the process is created, with op "CreateProcess".
  EXPECT_EQ(MwaProcess_start(p, missing, &e), 0);
  EXPECT_STREQ(e.op, "CreateProcess");
  MwaProcess_free(p);
}

TEST(Process, KillTreeEndsGrandchildren) {
  TkScratch s;
  MwaErrorInfo e;
  MwaProcess *p = MwaProcess_new(&e);
  std::string probe = tk_bin("proc_probe");
  // The probe's tree writes pid_2, pid_1 and pid_0 into the scratch folder. Each file is awaited
  // for up to 20 s, the deepest first.
  const char *args[] = {probe.c_str(), "tree", "2", s.dir.c_str(), nullptr};
  ASSERT_EQ(MwaProcess_start(p, args, &e), 1);
  std::vector<uint32_t> pids;
  for (int d = 2; d >= 0; --d) {
    std::string f = s.path("pid_" + std::to_string(d));
    ASSERT_TRUE(tk_wait_file(f, 20000)) << f;
    // Under Windows a file just renamed into place may refuse a reader for
    // a moment: read until it gives its number.
    unsigned long pid = 0;
    // Up to 400 reads, 50 ms apart, which is about 20 s.
    for (int i = 0; i < 400 && pid == 0; ++i) {
      pid = strtoul(tk_read(f).c_str(), nullptr, 10);
      if (pid == 0)
        pl_sleep_ms(50);
    }
    ASSERT_NE(pid, 0ul) << f;
    pids.push_back(static_cast<uint32_t>(pid));
  }
  EXPECT_EQ(MwaProcess_isRunning(p, &e), 1);
  ASSERT_EQ(MwaProcess_killTree(p, &e), 1) << e.op;
  EXPECT_EQ(MwaProcess_waitEnd(p, &e), 1);
  for (uint32_t pid : pids) {
    bool gone = false;
    // Each pid is polled up to 200 times, 20 ms apart (about 4 s), before it counts as still
    // alive.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !pl_proc_alive(pid);
      if (!gone)
        pl_sleep_ms(20);
    }
    EXPECT_TRUE(gone) << pid;
  }
  MwaProcess_free(p);
}

TEST(Process, ReusedIdsInACycleAreVisitedOnce) {
  // Ids far above any this machine hands out: ending them does nothing.
  ProcessEntryArray *list = ProcessEntryArray_new();
  // Pid 1 is a child of 0, 2 a child of 1, then 1 again a child of 2, which forms a cycle; 3 is
  // its own parent. Descent from 0 must visit 1 and 2 once each, and descent from 3 finds nothing.
  const MwaProcessEntry entries[] = {{2000000001u, 2000000000u}, {2000000002u, 2000000001u},
                                     {2000000001u, 2000000002u}, {2000000003u, 2000000003u}};
  for (const auto &x : entries)
    ASSERT_TRUE(ProcessEntryArray_pushBack(list, &x));
  mwa_killDescendants(list, 2000000000u); // returns: no endless descent
  mwa_killDescendants(list, 2000000003u);
  ProcessEntryArray_free(list);
  MwaErrorInfo e;
  list = ProcessEntryArray_new();
  // A real snapshot must list more than one process.
  ASSERT_EQ(mwa_listProcesses(list, &e), 1);
  EXPECT_GT(ProcessEntryArray_getSize(list), 1);
  ProcessEntryArray_free(list);
}
}
