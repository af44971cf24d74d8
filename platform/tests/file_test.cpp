/*
 * Exercises the portable file layer, each test working in a TkScratch folder and checking results
 * with the tk_ helpers. Calls return zero on success and errno values such as EEXIST or ENOENT on
 * failure, while the write check answers 0, 1 or -1.
 */
#include "platform/file.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include "testkit.h"

namespace {

TEST(File, CreateNewIsExclusive) {
  TkScratch s;
  std::string p = s.path("lock");
  EXPECT_EQ(pl_file_create_new(p.c_str()), 0);
  EXPECT_EQ(pl_file_exists(p.c_str()), 1);
  // A second exclusive create on an existing name reports EEXIST instead of opening it, as a
  // second delete reports ENOENT.
  EXPECT_EQ(pl_file_create_new(p.c_str()), EEXIST);
  EXPECT_EQ(pl_file_delete(p.c_str()), 0);
  EXPECT_EQ(pl_file_exists(p.c_str()), 0);
  EXPECT_EQ(pl_file_delete(p.c_str()), ENOENT);
}

TEST(File, TextModeWritesThePlatformLineEnd) {
  TkScratch s;
  std::string p = s.path("t");
  FILE *fp = pl_file_open(p.c_str(), "w", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
  ASSERT_NE(fp, nullptr);
  fputs("1\n", fp);
  fclose(fp);
  // Opened with "w" rather than "wb", the one newline written comes back as pl_text_eol.
  EXPECT_EQ(tk_read(p), std::string("1") + pl_text_eol);
}

TEST(File, WriteModeTruncatesAnExistingFile) {
  TkScratch s;
  std::string p = s.path("t");
  ASSERT_TRUE(tk_write(p, "long old content"));
  FILE *fp = pl_file_open(p.c_str(), "wb", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
  ASSERT_NE(fp, nullptr);
  fputs("new", fp);
  fclose(fp);
  EXPECT_EQ(tk_read(p), "new");
}

TEST(File, ReplacePutsTheNewFileInPlaceInOneStep) {
  TkScratch s;
  std::string dst = s.path("profile.txt"), tmp = s.path("profile.txt.tmp");
  ASSERT_TRUE(tk_write(dst, "old"));
  ASSERT_TRUE(tk_write(tmp, "new content"));
  EXPECT_EQ(pl_file_replace(tmp.c_str(), dst.c_str()), 0);
  EXPECT_EQ(tk_read(dst), "new content");
  EXPECT_FALSE(tk_exists(tmp));
  // A new target is made as well.
  std::string fresh = s.path("fresh");
  ASSERT_TRUE(tk_write(tmp, "x"));
  EXPECT_EQ(pl_file_replace(tmp.c_str(), fresh.c_str()), 0);
  EXPECT_EQ(tk_read(fresh), "x");
  // No temporary file: an error, the target unchanged.
  EXPECT_NE(pl_file_replace(tmp.c_str(), dst.c_str()), 0);
  EXPECT_EQ(tk_read(dst), "new content");
}

TEST(File, TrustedOpenRefusesADirectory) {
  TkScratch s;
  ASSERT_TRUE(tk_write(s.path("mine"), "x"));
  FILE *fp = pl_file_open(s.path("mine").c_str(), "rb", PL_OPEN_TRUSTED, nullptr);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  ASSERT_EQ(pl_dir_create(s.path("d").c_str()), 0);
  int e = 0;
  // The same flags that opened mine refuse a directory and leave a nonzero error in e.
  EXPECT_EQ(pl_file_open(s.path("d").c_str(), "rb", PL_OPEN_TRUSTED, &e), nullptr);
  EXPECT_NE(e, 0);
  pl_dir_remove(s.path("d").c_str());
}

TEST(File, TempDirEndsWithSeparatorAndReportsNeededSize) {
  char buf[260];
  int n = pl_temp_dir(buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 260);
  EXPECT_EQ(buf[n - 1], pl_path_sep);
  char tiny[2] = {'x', 'x'};
  // Given room for one byte the call still reports a positive size, and tiny[1] keeping its x
  // shows only index 0 could have been written.
  EXPECT_GE(pl_temp_dir(tiny, 1), 1);
  EXPECT_EQ(tiny[1], 'x') << "nothing written past the buffer";
}

TEST(File, ListsAndClearsReadOnly) {
  TkScratch s;
  ASSERT_TRUE(tk_write(s.path("a"), ""));
  ASSERT_TRUE(tk_write(s.path("b"), ""));
  std::vector<std::string> names;
  ASSERT_EQ(pl_dir_list(s.dir.c_str(), &names), 0);
  // Sorted so the comparison does not depend on listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pl_file_clear_readonly(s.path("a").c_str()), 0);
}
}

namespace {

// What a service runs must be writable by nobody but the system, the
// administrators and the service's own account: a fresh folder of ours is.
TEST(File, AFreshFolderOfOursIsWritableByNobodyElse) {
  TkScratch s;
  char who[256] = "";
  // A return of 0 means no other account may write; who is printed only if the check fails, to
  // name the account it found.
  EXPECT_EQ(pl_file_others_may_write(s.dir.c_str(), who, sizeof who), 0) << who;
  std::string f = s.path("f");
  ASSERT_TRUE(tk_write(f, "x"));
  EXPECT_EQ(pl_file_others_may_write(f.c_str(), who, sizeof who), 0) << who;
  EXPECT_EQ(pl_file_others_may_write(s.path("none").c_str(), who, sizeof who), -1);
  // Opened to everyone: told, with who.
  ASSERT_EQ(pl_file_let_everyone_write(f.c_str()), 0);
  // Once the file is opened to everyone the answer is 1 and who holds a nonempty name.
  EXPECT_EQ(pl_file_others_may_write(f.c_str(), who, sizeof who), 1);
  EXPECT_NE(who[0], '\0');
}

} // namespace
