// The real collectnow against the JVM peer.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "platform/child.h"
#include "platform/file.h"
#include "testkit.h"

namespace {

// Fixture for one collectnow run against the peer in a scratch temporary directory, using the
// process id from tk_fake_pid. TearDown stops the peer even when an assertion ends a test early.
struct CollectnowRun : ::testing::Test {
  TkScratch s;
  unsigned long pid = tk_fake_pid();
  TkPeer peer;

  void TearDown() override { tk_stop_peer(&peer); }
  std::string pidText() const { return std::to_string(pid); }
  // These paths are spelled out by hand to match collectnow's req_base and lock_base in rq_tools,
  // so a change to those names shows up here.
  std::string req() const { return s.dir_sep() + pl_path_sep + ".collectnow_req_" + pidText(); }
  std::string lock() const { return s.dir_sep() + pl_path_sep + "lock_collectnow_req_" + pidText(); }
  TkResult run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), tk_bin("collectnow"));
    // Puts the binary in front of the arguments. The run gets the scratch directory as its
    // temporary directory through temp_env.
    return tk_run(s, args, input, s.temp_env());
  }
};

TEST_F(CollectnowRun, AnsweredRequestCarriesExactMessageAndLines) {
  ASSERT_TRUE(tk_start_peer(&peer, s, pid, "answer"));
  TkResult r = run({"-s", "-v", "-f", "-p", pidText()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "collectnow: the agent serves process " + pidText() + "\n") << "-v says which path served";
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(tk_exists(req()));
  EXPECT_FALSE(tk_exists(lock()));

  std::vector<std::string> msgs = peer.seen("msg");
  ASSERT_EQ(msgs.size(), 1u);
  std::string expect = "send SIGBREAK GC::" + s.dir_sep();
  expect += '\0';
  // Appending a char to the std::string keeps the zero byte, where a C string literal would end at
  // it.
  EXPECT_EQ(msgs[0], expect) << "the zero byte is part of the message";

  std::vector<std::string> reqs = peer.seen("req");
  ASSERT_EQ(reqs.size(), 1u);
  std::string eol = pl_text_eol;
  // The options reach the file as -v then -s, although the command gave -s -v. Each line ends with
  // the platform's text line end, and the regex captures the two time halves.
  std::regex shape("1" + eol + "([0-9]+) ([0-9]+)" + eol + "-v" + eol + "-s" + eol);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reqs[0], m, shape)) << reqs[0];
  // FILETIME high half: any time after 2020 has a high half above 30000000.
  EXPECT_GT(std::stoul(m[1].str()), 30000000UL);
}

// A user's temporary folder may hold letters of any script (here Greek,
// Cyrillic and Chinese, outside every single ANSI code page): the tool and
// the JVM find the same files in it.
TEST(CollectnowLetters, ATemporaryFolderWithLettersOfAnyScriptServes) {
  TkScratch u("_\xCE\xA9mega_\xD0\x96_\xE4\xB8\xAD");
  ASSERT_EQ(pl_file_kind(u.dir.c_str()), 2);
  unsigned long pid = tk_fake_pid();
  TkPeer peer;
  ASSERT_TRUE(tk_start_peer(&peer, u, pid, "answer"));
  TkResult r = tk_run(u, {tk_bin("collectnow"), "-s", "-f", "-p", std::to_string(pid)}, "", u.temp_env());
  tk_stop_peer(&peer);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> msgs = peer.seen("msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "send SIGBREAK GC::" + u.dir_sep() + std::string(1, '\0'));
  EXPECT_EQ(peer.seen("req").size(), 1u) << "the JVM read the request where the tool wrote it";
}

TEST_F(CollectnowRun, NoAnswerInTimeTimesOutAndRemovesTheRequest) {
  ASSERT_TRUE(tk_start_peer(&peer, s, pid, "never"));
  // A limit of 1 with a peer that never answers gives exit code 2, unlike the code 1 of the other
  // failures here. The request file is still removed.
  TkResult r = run({"-f", "-t", "1", "-p", pidText()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, pidText() + ": Timeout occurred. Java process not responding.\n");
  EXPECT_FALSE(tk_exists(req()));
}

TEST_F(CollectnowRun, NoJvmCannotBeReached) {
  // No peer is started, so nothing takes the wake-up message, and no work file is left behind.
  TkResult r = run({"-f", "-p", pidText()});
  EXPECT_EQ(r.code, 1);
  // (On Windows, where no agent serves, it also names the way to load one.)
  EXPECT_EQ(r.err.rfind("collectnow: can't communicate with process " + pidText() + ".", 0), 0u) << r.err;
  EXPECT_FALSE(tk_exists(req()));
  EXPECT_FALSE(tk_exists(lock()));
}

TEST_F(CollectnowRun, StaleLockAndOldAnswerAreTakenSilently) {
  // A leftover lock and an already answered request file are both replaced without a message.
  ASSERT_TRUE(tk_write(lock(), ""));
  ASSERT_TRUE(tk_write(req(), "0\n"));
  ASSERT_TRUE(tk_start_peer(&peer, s, pid, "answer"));
  TkResult r = run({"-f", "-p", pidText()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(tk_exists(lock()));
  EXPECT_FALSE(tk_exists(req()));
}

TEST_F(CollectnowRun, LockThatCannotBeDeletedMeansARequestInProgress) {
  // A directory at the lock path cannot be deleted as a file, and collectnow reads that as a
  // request in progress. The test removes it by hand afterwards.
  ASSERT_EQ(pl_dir_create(lock().c_str()), 0);
  TkResult r = run({"-f", "-p", pidText()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, pidText() + ": Now processing previous request, this request canceled\n");
  pl_dir_remove(lock().c_str());
}

TEST_F(CollectnowRun, UnansweredEarlierRequestCancelsThisOne) {
  // An unanswered request, state 1, is not written over, and this run fails instead.
  ASSERT_TRUE(tk_write(req(), "1\n"));
  TkResult r = run({"-f", "-p", pidText()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "collectnow: can't create work file at temporary directory, this request canceled\n");
  EXPECT_EQ(tk_read(req()), "1\n") << "the earlier request is left as it was";
}

TEST_F(CollectnowRun, RequestFileVanishingWhileWaitingIsAnError) {
  ASSERT_TRUE(tk_start_peer(&peer, s, pid, "delete"));
  // With a limit set, a request file deleted by the peer during the wait is an fopen error with
  // errno 2. Compare the next test, where no limit makes the same deletion a normal end.
  TkResult r = run({"-f", "-t", "30", "-p", pidText()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "collectnow: unexpected error occurred: fopen() (errno=2)\n");
}

TEST_F(CollectnowRun, WithoutLimitEmptiedOrDeletedFileEndsTheWait) {
  for (const char *mode : {"empty", "delete"}) {
    TkPeer p;
    ASSERT_TRUE(tk_start_peer(&p, s, pid, mode, 200));
    // -t 0 sets no limit, and under it an emptied or a deleted request file ends the wait with
    // success.
    TkResult r = run({"-f", "-t", "0", "-p", pidText()});
    tk_stop_peer(&p);
    EXPECT_EQ(r.code, 0) << mode;
    EXPECT_EQ(r.err, "") << mode;
    EXPECT_FALSE(tk_exists(req())) << mode;
  }
}

TEST_F(CollectnowRun, CommandLineErrorsShowTheUsage) {
  const std::string usage = "usage: collectnow [-f|-i][-v][-s] -p process-id \n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"-x", "-p", "1234"}, "collectnow: illegal option -- x\n" + usage},
      {{"-p", "12", "-p", "13"}, usage},
      {{"-p", "0"}, "0: Not owner\n"},
  };
  // Every case exits with 1 and writes nothing to standard output. A repeated -p gives the bare
  // usage, and -p 0 is refused as not owned.
  for (const auto &c : cases) {
    TkResult r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CollectnowRun, ConfirmationPrompt) {
  const std::string prompt = "Force VM to execute GC: ? (y/n) ";
  struct {
    const char *input;
    int code;
  } cases[] = {{"y\n", 0}, {"Y", 0}, {"n\n", 1}, {"", 1}, {"yes", 0}, {"x", 1}};
  // Answers starting with y or Y go on, yes included, while empty input and anything else refuse.
  // The peer is started only for cases that go on, and the prompt always goes to standard error.
  for (const auto &c : cases) {
    TkPeer p;
    if (c.code == 0) {
      ASSERT_TRUE(tk_start_peer(&p, s, pid, "answer"));
    }
    TkResult r = run({"-p", pidText()}, c.input);
    tk_stop_peer(&p);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, prompt) << c.input;
    EXPECT_FALSE(tk_exists(req())) << c.input;
  }
}

TEST_F(CollectnowRun, InterruptionWhileWaitingRemovesWorkFiles) {
  if (!pl_child_can_interrupt())
    GTEST_SKIP() << "console events cannot be sent to a child here";
  ASSERT_TRUE(tk_start_peer(&peer, s, pid, "never"));
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("collectnow"), "-f", "-t", "100", "-p", pidText()}, "",
                       s.temp_env()));
  // Waits for the request file so that the interrupt lands while collectnow waits for its answer.
  ASSERT_TRUE(tk_wait_file(req(), 20000));
  // A lock someone holds at that moment goes too.
  ASSERT_TRUE(tk_write(lock(), ""));
  ASSERT_EQ(pl_child_interrupt(run.child), 0);
  TkResult r = tk_finish(&run, 20000);
  // An interrupted run exits with 1 silently and removes both the request and the lock, including
  // a lock it did not write.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(tk_exists(req()));
  EXPECT_FALSE(tk_exists(lock()));
}
}
