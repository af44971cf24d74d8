// memsnap in a temporary directory shared with other users: a link or
// another user's file at the mode file's name is never written through,
// trusted or followed.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "series_fixture.h"

namespace {

TEST_F(Series, ALinkAtTheModeFilesNameIsNeverFollowed) {
  std::string target = s.path("precious"), nowhere = s.path("nowhere");
  ASSERT_TRUE(tk_write(target, "keep these bytes"));
  struct {
    std::vector<std::string> args;
  } runs[] = {{{"-dstop"}}, {{}}, {{"-stop"}}, {{"-removedump"}}, {{"-status"}}};
  for (const auto &c : runs) {
    SCOPED_TRACE(tk_args_text(c.args));
    ASSERT_EQ(symlink(target.c_str(), modeFile().c_str()), 0);
    run(c.args);
    EXPECT_EQ(tk_read(target), "keep these bytes");
    unlink(modeFile().c_str());
    // A dangling link: nothing is made at its target.
    ASSERT_EQ(symlink(nowhere.c_str(), modeFile().c_str()), 0);
    run(c.args);
    EXPECT_FALSE(tk_exists(nowhere));
    unlink(modeFile().c_str());
  }
}

TEST_F(Series, AnotherUsersModeFileIsNotTrusted) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a file of another user needs root to make";
  // Another user's series naming dumps of ours.
  std::string data = s.path("data");
  for (int n : {1, 2})
    ASSERT_TRUE(tk_write(data + "." + std::to_string(n) + ".bin", "mine"));
  std::string m(25, '\0');
  m[0] = 0;
  m[1] = 2;   // two dumps written
  m[9] = 1;   // level 1
  m[17] = 31; // maximum
  m[21] = static_cast<char>(data.size());
  ASSERT_TRUE(tk_write(modeFile(), m + data + std::string(1, '\0')));
  ASSERT_EQ(chown(modeFile().c_str(), 65534, 65534), 0);
  TkResult r = run({"-removedump"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("can't open file " + modeFile()), std::string::npos) << r.err;
  EXPECT_TRUE(tk_exists(data + ".1.bin"));
  EXPECT_TRUE(tk_exists(data + ".2.bin"));
  unlink(modeFile().c_str());
}

} // namespace
