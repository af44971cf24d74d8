/*
 * Exercises collectnow's option parser and the file-based request channel between a tool and the
 * JVM. A table of command lines goes through rc_parse_options with cn_tool_option, and each row's
 * exit code, messages and parsed values are checked. ChannelFixture builds an RcChannel for pid
 * 4321 in a scratch folder and swaps its sleep for a counter. Waits therefore end at once, and
 * on_sleep hooks can rewrite or delete the request file between checks. The later tests drive
 * rc_check_reply, rc_wait_for_reply, rc_finish_timeout and rc_finish_answered through answered,
 * pending, refused, vanished and lock-busy files.
 */
#include "reqchannel.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "collectnow.h"
#include "platform/file.h"
#include "testkit.h"

namespace {

struct ParseCase {
  std::vector<const char *> args;
  int rc; // -1: the run goes on
  std::string msgs;
  // Expected parse results, compared only when rc is -1, so the failing rows leave them at their
  // defaults.
  unsigned long pid = 0;
  long limit = 0;
  bool force = false, verbose = false, s_line = false;
};

const std::string kUsage = "usage: collectnow [-f|-i][-v][-s] -p process-id \n";

TEST(CollectnowOptions, TableOfCommandLines) {
  // Of -f and -i, the one given last decides force: "-f -i" gives false, "-i -f" gives true. A
  // repeated -t keeps its last value (7 then 9 gives 9), but a repeated -p is a usage error. Words
  // that are not options are skipped, and with no -t the limit is 200. A pid above 2147483647 or
  // with a trailing letter is refused, and one that parses to zero, an empty one included, gets
  // "0: Not owner".
  const ParseCase cases[] = {
      {{}, 1, kUsage, 0, 200, false, false, false},
      {{"-p", "1234"}, -1, "", 1234, 200, false, false, false},
      {{"-f", "-p", "00012", "-t", "0"}, -1, "", 12, 0, true, false, false},
      {{"-f", "-i", "-p", "5"}, -1, "", 5, 200, false, false, false},
      {{"-i", "-f", "-p", "5"}, -1, "", 5, 200, true, false, false},
      {{"-s", "-v", "-p", "1"}, -1, "", 1, 200, false, true, true},
      {{"stray", "-p", "3", "other"}, -1, "", 3, 200, false, false, false},
      {{"-t", "7", "-t", "9", "-p", "3"}, -1, "", 3, 9, false, false, false},
      {{"-p", "2147483647"}, -1, "", 2147483647UL, 200, false, false, false},
      {{"-x", "-p", "1234"}, 1, "collectnow: illegal option -- x\n" + kUsage},
      {{"-x", "-yy", "-p", "1"}, 1,
       "collectnow: illegal option -- x\ncollectnow: illegal option -- yy\n" + kUsage},
      {{"-P", "1"}, 1, "collectnow: illegal option -- P\n" + kUsage},
      {{"-", "-p", "1"}, 1, "collectnow: illegal option -- \n" + kUsage},
      {{"-p", "0"}, 1, "0: Not owner\n"},
      {{"-p", "000"}, 1, "0: Not owner\n"},
      {{"-p", ""}, 1, "0: Not owner\n"},
      {{"-p", "12", "-p", "13"}, 1, kUsage},
      {{"-p", "12a"}, 1, kUsage},
      {{"-p", "2147483648"}, 1, kUsage},
      {{"-p", "99999999999999999999999"}, 1, kUsage},
      {{"-t", "2147483648", "-p", "1"}, 1, kUsage},
      {{"-t", "abc", "-p", "1"}, 1, kUsage},
      {{"-p"}, 1, kUsage},
      {{"-p", "-f"}, 1, kUsage},
      // The value is not taken, so it is met again as an option.
      {{"-p", "-5"}, 1, "collectnow: illegal option -- 5\n" + kUsage},
      {{"-t", "5"}, 1, kUsage},
      {{"-f", "-v"}, 1, kUsage},
  };
  for (const ParseCase &c : cases) {
    // argv starts with the program name, so the count handed on includes it as main's argc would.
    std::vector<char *> argv = {const_cast<char *>("collectnow")};
    std::string line;
    for (const char *a : c.args) {
      argv.push_back(const_cast<char *>(a));
      line += std::string(" ") + a;
    }
    // Fresh settings and options for each row, so a value set by an earlier row cannot satisfy a
    // later row's checks.
    CnSettings s = {false, false};
    RcOptions o;
    std::string msgs;
    int rc = rc_parse_options(&rc_profiles[RC_COLLECTNOW], static_cast<int>(argv.size()),
                              argv.data(), cn_tool_option, &s, &o, &msgs);
    // The trace names the whole command line, so a failing row can be found in the table.
    SCOPED_TRACE("collectnow" + line);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(msgs, c.msgs);
    if (c.rc == -1) {
      EXPECT_EQ(o.pid, c.pid);
      EXPECT_EQ(o.limit, c.limit);
      EXPECT_EQ(o.force, c.force);
      EXPECT_EQ(s.verbose, c.verbose);
      EXPECT_EQ(s.s_line, c.s_line);
    }
  }
}

TEST(CollectnowOptions, RequestLinesKeepTheirOrder) {
  // The first settings field yields "-v" and the second "-s". With both set, "-v" comes first,
  // each line keeps its newline, and with neither set the list is empty.
  EXPECT_EQ(cn_request_lines({true, true}), (std::vector<std::string>{"-v\n", "-s\n"}));
  EXPECT_EQ(cn_request_lines({false, true}), (std::vector<std::string>{"-s\n"}));
  EXPECT_TRUE(cn_request_lines({false, false}).empty());
}

// A channel in a scratch folder, with a clock that only counts.
struct ChannelFixture : ::testing::Test {
  // Static because ch.sleep_ms is a plain function pointer with no context. fake_sleep and the
  // tests' captureless lambdas can reach only static state, and current points them at the running
  // fixture.
  static int sleeps;
  static unsigned slept_ms;
  static void (*on_sleep)(int n);
  static void fake_sleep(unsigned ms) {
    ++sleeps;
    slept_ms += ms;
    if (on_sleep)
      on_sleep(sleeps);
  }

  TkScratch s;
  RcChannel ch;
  std::string errPath;
  static ChannelFixture *current;

  void SetUp() override {
    sleeps = 0;
    slept_ms = 0;
    on_sleep = nullptr;
    current = this;
    rc_init(&ch, &rc_profiles[RC_COLLECTNOW], 4321);
    std::string dir = s.dir_sep();
    // lock_path and req_path are built from tmpdir, so they are rebuilt in the next two lines
    // after tmpdir is replaced by the scratch folder.
    snprintf(ch.tmpdir, sizeof ch.tmpdir, "%s", dir.c_str());
    ASSERT_TRUE(rq_file_name(ch.lock_path, ch.tmpdir, ch.prof->lock_base, ch.pid));
    ASSERT_TRUE(rq_file_name(ch.req_path, ch.tmpdir, ch.prof->req_base, ch.pid));
    errPath = s.path("stderr");
    // The channel's messages go to a file so that messages() can compare them; TearDown closes it.
    ch.err = pl_file_open(errPath.c_str(), "w", 0, nullptr);
    ASSERT_NE(ch.err, nullptr);
    ch.sleep_ms = fake_sleep;
  }
  void TearDown() override { fclose(ch.err); }
  std::string messages() {
    // ch.err is a buffered stdio stream, so it is flushed before the file is read back.
    fflush(ch.err);
    return tk_read_text(errPath);
  }
};
int ChannelFixture::sleeps;
unsigned ChannelFixture::slept_ms;
void (*ChannelFixture::on_sleep)(int);
ChannelFixture *ChannelFixture::current;

TEST_F(ChannelFixture, NamesHoldTheDoubledSeparator) {
  // s.dir_sep() already ends in a separator and the name builder adds one more, so the expected
  // path holds two in a row.
  std::string expect = s.dir_sep() + pl_path_sep + ".collectnow_req_4321";
  EXPECT_EQ(ch.req_path, expect);
  char buf[RC_PATH_MAX];
  std::string longDir(250, 'd');
  // A 250-byte folder plus the name and the ten digits of 4294967295 is expected not to fit
  // RC_PATH_MAX. The call fails and leaves buf empty rather than holding a cut name.
  EXPECT_FALSE(rq_file_name(buf, longDir.c_str(), ".collectnow_req_", 4294967295UL));
  EXPECT_STREQ(buf, "");
}

TEST_F(ChannelFixture, CheckReplyReadsOnlyTheFirstCharacter) {
  struct {
    const char *content; // null: no request file
    int code;
  } cases[] = {
      {nullptr, RC_REPLY_NO_FILE}, {"", RC_REPLY_EMPTY},       {"0\n", RC_REPLY_ANSWERED},
      {"05", RC_REPLY_ANSWERED},   {"1\n123 456\n", RC_REPLY_PENDING}, {" 0\n", RC_REPLY_PENDING},
  };
  // Only the first byte decides: "05" counts as answered and " 0" as pending. A missing file and
  // an empty one each get their own code.
  for (const auto &c : cases) {
    pl_file_delete(ch.req_path);
    if (c.content) {
      ASSERT_TRUE(tk_write(ch.req_path, c.content));
    }
    EXPECT_EQ(rc_check_reply(&ch), c.code) << (c.content ? c.content : "(none)");
    // Each check takes the lock and gives it back, whatever the file held.
    EXPECT_FALSE(tk_exists(ch.lock_path)) << "lock released";
  }
}

TEST_F(ChannelFixture, CheckReplyWithTheLockBusyLeavesItAlone) {
  ASSERT_TRUE(tk_write(ch.req_path, "0\n"));
  ASSERT_TRUE(tk_write(ch.lock_path, ""));
  // With the lock file already there, the check reports pending even though the file says
  // answered, and it leaves that lock in place.
  EXPECT_EQ(rc_check_reply(&ch), RC_REPLY_PENDING);
  EXPECT_TRUE(tk_exists(ch.lock_path));
}

TEST_F(ChannelFixture, DefaultLimitGivesSixtySevenChecks) {
  ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
  // The file stays "1", so every check is pending. Under collectnow's profile a limit of 200 ends
  // after 67 sleeps of 3000 ms each, 201000 ms in all.
  EXPECT_EQ(rc_wait_for_reply(&ch, 200), RC_WAIT_TIMEOUT);
  EXPECT_EQ(sleeps, 67);
  EXPECT_EQ(slept_ms, 67u * 3000u);
}

TEST_F(ChannelFixture, MemsnapFiveSecondsChecksThreeTimes) {
  ch.prof = &rc_profiles[RC_MEMSNAP];
  ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
  // The same pending file under memsnap's profile: a 5000 limit gives three sleeps, and a second
  // wait with -1 adds none.
  EXPECT_EQ(rc_wait_for_reply(&ch, 5000), RC_WAIT_TIMEOUT);
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(rc_wait_for_reply(&ch, -1), RC_WAIT_TIMEOUT);
  EXPECT_EQ(sleeps, 3) << "a negative limit times out at once";
}

TEST_F(ChannelFixture, AnswerOnTheFifthCheckEndsTheWait) {
  ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
  // The lambda captures nothing so it converts to on_sleep's function pointer. It answers during
  // the fifth sleep, so the check after it ends the wait with five sleeps counted.
  on_sleep = [](int n) {
    if (n == 5)
      tk_write(current->ch.req_path, "0\n");
  };
  EXPECT_EQ(rc_wait_for_reply(&ch, 200), RC_WAIT_ANSWERED);
  EXPECT_EQ(sleeps, 5);
}

// A refusal ends the wait at once with the JVM's reason, cut to printable
// text; one without a reason line still ends it.
TEST_F(ChannelFixture, ARefusalEndsTheWaitWithItsReason) {
  const struct {
    const char *file, *reason;
  } cases[] = {
      {"2\n1 2\n-v\nrefused: the JVM has no room for heap dump 1: it needs about 900 MB and has 40 MB\n",
       "the JVM has no room for heap dump 1: it needs about 900 MB and has 40 MB"},
      {"2\n1 2\r\nrefused: old\nrefused: bad\x1b[2Jtext\r\n", "bad?[2Jtext"},
      {"2\n1 2\n", "no reason given"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(tk_write(ch.req_path, c.file));
    // The counter is shared across rows, so it is reset for each one. A refusal is seen on the
    // first check, which follows a single sleep.
    sleeps = 0;
    EXPECT_EQ(rc_wait_for_reply(&ch, 200), RC_WAIT_REFUSED) << c.file;
    EXPECT_EQ(sleeps, 1);
    EXPECT_STREQ(ch.refusal, c.reason);
  }
}

// An answer may say how it was served (its last such line, as text for
// a terminal); one that does not leaves nothing from an earlier answer.
TEST_F(ChannelFixture, AnAnswerSaysHowItWasServed) {
  const struct {
    const char *file, *served;
  } cases[] = {
      {"0\n1 2\n-via\njvm\nserved: the JVM's own heap dump (HPROF; as asked)\n",
       "the JVM's own heap dump (HPROF; as asked)"},
      {"0\n1 2\r\nserved: old\nserved: new\x1b]0;x\r\n", "new?]0;x"},
      {"0\n1 2\n", ""},
  };
  // The rows run on one channel, so the empty third row shows that served is cleared and not kept
  // from the second row.
  for (const auto &c : cases) {
    ASSERT_TRUE(tk_write(ch.req_path, c.file));
    EXPECT_EQ(rc_wait_for_reply(&ch, 200), RC_WAIT_ANSWERED) << c.file;
    EXPECT_STREQ(ch.served, c.served);
  }
}

TEST_F(ChannelFixture, WithALimitAVanishedFileIsAnError) {
  ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
  on_sleep = [](int n) {
    if (n == 2)
      pl_file_delete(current->ch.req_path);
  };
  // With a limit, a file deleted after the second sleep ends the wait as vanished, and the failed
  // fopen is reported with errno 2.
  EXPECT_EQ(rc_wait_for_reply(&ch, 200), RC_WAIT_VANISHED);
  EXPECT_EQ(messages(), "collectnow: unexpected error occurred: fopen() (errno=2)\n");
}

TEST_F(ChannelFixture, MemsnapKeepsWaitingWhenTheFileVanishes) {
  ch.prof = &rc_profiles[RC_MEMSNAP];
  ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
  on_sleep = [](int n) {
    if (n == 1)
      pl_file_delete(current->ch.req_path);
  };
  // Under memsnap's profile the file is deleted after the first sleep, yet the wait runs its whole
  // limit and times out after three sleeps.
  EXPECT_EQ(rc_wait_for_reply(&ch, 6000), RC_WAIT_TIMEOUT);
  EXPECT_EQ(sleeps, 3);
}

TEST_F(ChannelFixture, WithoutALimitEmptyOrDeletedCountsAsAnswered) {
  for (int mode = 0; mode < 2; ++mode) {
    sleeps = 0;
    ASSERT_TRUE(tk_write(ch.req_path, "1\n"));
    if (mode == 0)
      on_sleep = [](int n) {
        if (n == 3)
          tk_write(current->ch.req_path, "");
      };
    else
      on_sleep = [](int n) {
        if (n == 3)
          pl_file_delete(current->ch.req_path);
      };
    // A limit of 0 waits with no limit. There, a file emptied (mode 0) or deleted (mode 1) after
    // the third sleep ends the wait as answered.
    EXPECT_EQ(rc_wait_for_reply(&ch, 0), RC_WAIT_ANSWERED) << mode;
    EXPECT_EQ(sleeps, 3);
  }
}

TEST_F(ChannelFixture, TimeoutRetriesThreeTimesThenAsksTheUser) {
  // A directory in the file's place cannot be deleted as a file.
  ASSERT_EQ(pl_dir_create(ch.req_path), 0);
  // The request file cannot be deleted, so it is tried three times with 1000 ms between tries. The
  // user is then asked to delete it, and 2 is returned.
  EXPECT_EQ(rc_finish_timeout(&ch), 2);
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(slept_ms, 3000u);
  std::string name = ".collectnow_req_4321"; // after the directory and its separator
  EXPECT_EQ(messages(), "4321: Timeout occurred. Java process not responding.\n"
                        "collectnow: please delete " + name + " in \"" + s.dir_sep() + "\".\n");
  // The directory is removed so the scratch folder can be cleared.
  pl_dir_remove(ch.req_path);
}

TEST_F(ChannelFixture, TimeoutWithTheFileGoneNeedsNoRetry) {
  // With no request file there are no retries, and only the timeout line is written.
  EXPECT_EQ(rc_finish_timeout(&ch), 2);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(messages(), "4321: Timeout occurred. Java process not responding.\n");
}

TEST_F(ChannelFixture, AnsweredRequestIsDeletedUnderTheLock) {
  ASSERT_TRUE(tk_write(ch.req_path, "0\n"));
  // -1 means the answered file was deleted under the lock, and the lock was released.
  EXPECT_EQ(rc_finish_answered(&ch), -1);
  EXPECT_FALSE(tk_exists(ch.req_path));
  EXPECT_FALSE(tk_exists(ch.lock_path));
  // With the lock busy the answered file stays for a later run.
  ASSERT_TRUE(tk_write(ch.req_path, "0\n"));
  ASSERT_TRUE(tk_write(ch.lock_path, ""));
  // A busy lock gives 1, keeps the file and reports the canceled request.
  EXPECT_EQ(rc_finish_answered(&ch), 1);
  EXPECT_TRUE(tk_exists(ch.req_path));
  EXPECT_EQ(messages(),
            "collectnow: can't create work file at temporary directory, this request canceled\n");
}
}
