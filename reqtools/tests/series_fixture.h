// A series of memsnap runs against the JVM peer, in a scratch folder that
// is the temporary directory and the current directory.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/procinfo.h"
#include "testkit.h"

struct Series : ::testing::Test {
  TkScratch s;
  unsigned long pid = tk_fake_pid();
  TkPeer peer;
  std::vector<std::string> env;
  char cwd[1024] = "";

  void SetUp() override {
    pl_getcwd(cwd, sizeof cwd);
    ASSERT_EQ(pl_chdir(s.dir.c_str()), 0);
    env = s.tool_env();
  }
  void TearDown() override {
    tk_stop_peer(&peer);
    pl_chdir(cwd);
  }
  void startPeer(const char *mode = "answer") { ASSERT_TRUE(tk_start_peer(&peer, s, pid, mode, 0, 100)); }
  TkResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tk_bin("memsnap"));
    args.push_back("-f");
    args.push_back("-p");
    args.push_back(std::to_string(pid));
    return tk_run(s, args, "", env, 120000);
  }
  std::string sep() const { return std::string(1, pl_path_sep); }
  std::string modeFile() const { return s.dir_sep() + sep() + ".heapdump_mode." + std::to_string(pid); }
  std::string base() const { return s.dir_sep() + sep() + "heapdump"; }
  // The same as memsnap shows it, with one separator.
  std::string shownBase() const { return s.dir_sep() + "heapdump"; }
  std::string dump(int n) const { return base() + "." + std::to_string(n) + ".bin"; }
};

