// What the POSIX backend adds for a temporary directory shared by all
// users: no link is followed, no other user's file is changed.
#include "platform/file.h"
#include "platform/mailslot.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit.h"

namespace {

TEST(FilePosix, NeverWritesThroughALink) {
  TkScratch s;
  std::string target = s.path("target"), link = s.path("link");
  ASSERT_TRUE(tk_write(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  int err = 0;
  EXPECT_EQ(pl_file_open(link.c_str(), "w", PL_OPEN_NOFOLLOW, &err), nullptr);
  EXPECT_EQ(err, ELOOP);
  EXPECT_EQ(pl_file_create_new(link.c_str()), EEXIST);
  EXPECT_EQ(pl_file_delete(link.c_str()), 0) << "deleting removes the link itself";
  EXPECT_EQ(tk_read(target), "keep");
}

TEST(FilePosix, TrustedOpenTakesOnlyMyOrRootsRegularFiles) {
  TkScratch s;
  std::string mine = s.path("mine"), theirs = s.path("theirs"), fifo = s.path("fifo");
  ASSERT_TRUE(tk_write(mine, "x"));
  ASSERT_TRUE(tk_write(theirs, "x"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FILE *fp = pl_file_open(mine.c_str(), "r+b", PL_OPEN_TRUSTED | PL_OPEN_NOFOLLOW, nullptr);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  int err = 0;
  // Read-write opens a pipe without waiting for a peer; refused as not a
  // regular file.
  EXPECT_EQ(pl_file_open(fifo.c_str(), "r+b", PL_OPEN_TRUSTED, &err), nullptr);
  if (geteuid() != 0)
    GTEST_SKIP() << "another user's file needs root to make";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(pl_file_open(theirs.c_str(), "wb", PL_OPEN_TRUSTED, &err), nullptr);
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(tk_read(theirs), "x") << "not truncated";
  // Root's own files are trusted by everyone; as root every file of root's is "mine".
  ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
  fp = pl_file_open(theirs.c_str(), "rb", PL_OPEN_TRUSTED, nullptr);
  EXPECT_NE(fp, nullptr);
  if (fp)
    fclose(fp);
}

TEST(FilePosix, DanglingLinkCountsAsPresent) {
  TkScratch s;
  std::string link = s.path("dangling");
  ASSERT_EQ(symlink(s.path("nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(pl_file_exists(link.c_str()), 1);
  EXPECT_EQ(pl_file_create_new(link.c_str()), EEXIST);
  EXPECT_FALSE(tk_exists(s.path("nowhere")));
}

TEST(FilePosix, ClearReadOnlyRestoresOwnerWrite) {
  TkScratch s;
  std::string p = s.path("ro");
  ASSERT_TRUE(tk_write(p, ""));
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  EXPECT_EQ(pl_file_clear_readonly(p.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST(MailslotPosix, StaleSocketOfADeadServerIsReplaced) {
  // A server that died leaves its socket file behind.
  std::string name = "\\\\.\\mailslot\\TovxTest\\stale" + std::to_string(getpid());
  std::string path = "/tmp/.mailslot/TovxTest/stale" + std::to_string(getpid());
  PlMailslot *one = nullptr;
  ASSERT_EQ(pl_mailslot_create(name.c_str(), 4096, &one), 0);
  // Keep the file, drop the server: what a crash leaves.
  ASSERT_EQ(link(path.c_str(), (path + ".keep").c_str()), 0);
  pl_mailslot_close(one);
  ASSERT_EQ(rename((path + ".keep").c_str(), path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  PlMailslot *two = nullptr;
  EXPECT_EQ(pl_mailslot_create(name.c_str(), 4096, &two), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "usable by its owner only";
  pl_mailslot_close(two);
}

TEST(MailslotPosix, NamesThatLeaveTheRootAreRefused) {
  const char *bad[] = {"\\\\.\\mailslot\\..\\x", "\\\\.\\mailslot\\a\\\\b", "\\\\.\\mailslot\\",
                       "\\\\.\\pipe\\x", "\\\\.\\mailslot\\a/b", "\\\\.\\mailslot\\a\\"};
  for (const char *n : bad) {
    PlMailslot *s = nullptr;
    EXPECT_EQ(pl_mailslot_create(n, 4096, &s), EINVAL) << n;
  }
}
}
