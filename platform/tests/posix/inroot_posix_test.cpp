// Another process's file system as a hostile one: names under its pinned
// root never lead into ours, nothing there blocks, and acting as its user
// carries none of root's groups.
#include "platform/file.h"
#include "platform/inroot.h"
#include "platform/procinfo.h"

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testkit.h"

namespace {

// A process shut in a folder of ours (chroot): its "/" is that folder.
// Needs root.
class Pinned : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root (chroot)";
    jail = s.path("jail");
    secret = s.path("secret");
    ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((jail + "/tmp").c_str(), 01777), 0);
    ASSERT_TRUE(tk_write(secret, "host-secret-bytes"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chroot(jail.c_str()) != 0 || chdir("/") != 0)
        _exit(1);
      for (;;)
        pause();
    }
    // The child is in its jail once its root is no longer ours.
    for (int i = 0; i < 200; ++i) {
      char link[256] = "";
      ssize_t n = readlink(("/proc/" + std::to_string(child) + "/root").c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) != "/")
        break;
      usleep(5000);
    }
    ASSERT_EQ(pl_inroot_pin(static_cast<unsigned long>(child)), 0);
    root = "/proc/" + std::to_string(child) + "/root";
  }
  void TearDown() override {
    pl_inroot_unpin();
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  std::string in(const std::string &p) const { return jail + p; }
  std::string seen(const std::string &p) const { return root + p; }

  TkScratch s;
  std::string jail, secret, root;
  pid_t child = -1;
};

TEST_F(Pinned, NoNameLeadsOutOfItsRoot) {
  // Plants: links to the host's secret, absolute, relative and through a
  // folder; a FIFO and a socket where a file is expected.
  ASSERT_EQ(symlink(secret.c_str(), in("/tmp/abs").c_str()), 0);
  ASSERT_EQ(symlink(("../../../../../../../../.." + secret).c_str(), in("/tmp/rel").c_str()), 0);
  ASSERT_EQ(symlink(s.path("").c_str(), in("/tmp/dir").c_str()), 0);
  ASSERT_EQ(mkfifo(in("/tmp/fifo").c_str(), 0666), 0);
  struct Case {
    const char *name;
    int open_err; // what opening it for reading gives
  } cases[] = {
      {"/tmp/abs", ELOOP},        // the last name is never followed
      {"/tmp/rel", ELOOP},
      {"/tmp/dir/secret", ENOENT}, // the folder link resolves inside the jail
      {"/tmp/fifo", EPERM},       // refused at once, never waited on
      {"/tmp/none", ENOENT},
  };
  for (const Case &c : cases) {
    int err = 0;
    FILE *f = pl_file_open(seen(c.name).c_str(), "rb", 0, &err);
    EXPECT_EQ(f, nullptr) << c.name;
    if (f)
      fclose(f);
    EXPECT_EQ(err, c.open_err) << c.name;
    unsigned long long size = 0;
    EXPECT_TRUE(pl_file_size(seen(c.name).c_str(), &size) != 0 || size < 100) << c.name;
    std::string text;
    EXPECT_NE(pl_file_read_all(seen(c.name).c_str(), 0, &text), 0) << c.name;
  }
  // Through a link to a folder, nothing of ours is listed.
  std::vector<std::string> names;
  EXPECT_NE(pl_dir_list(seen("/tmp/dir").c_str(), &names), 0);
  // A link is a name of its own: it exists, and deleting it leaves the
  // target alone; a new file is never made through it.
  EXPECT_EQ(pl_file_exists(seen("/tmp/abs").c_str()), 1);
  EXPECT_EQ(pl_file_create_new(seen("/tmp/abs").c_str()), EEXIST);
  EXPECT_EQ(pl_file_delete(seen("/tmp/abs").c_str()), 0);
  EXPECT_EQ(tk_read(secret), "host-secret-bytes");
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Pinned, ItsOwnFilesAreReachedAndKeptOnlyNew) {
  ASSERT_TRUE(tk_write(in("/tmp/dump"), "dump-bytes"));
  ASSERT_EQ(mkdir(in("/tmp/real").c_str(), 0755), 0);
  ASSERT_TRUE(tk_write(in("/tmp/real/x"), "x"));
  ASSERT_EQ(symlink("/tmp/real", in("/tmp/alias").c_str()), 0);
  // Its own links resolve as it sees them.
  std::vector<std::string> names;
  ASSERT_EQ(pl_dir_list(seen("/tmp/alias").c_str(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"x"});
  FILE *f = pl_file_open(seen("/tmp/dump").c_str(), "rb", PL_OPEN_NOFOLLOW, nullptr);
  ASSERT_NE(f, nullptr);
  std::string kept = s.path("kept"), taken = s.path("taken");
  ASSERT_TRUE(tk_write(taken, "mine"));
  EXPECT_EQ(pl_file_copy_out(f, taken.c_str()), EEXIST) << "never over a file";
  EXPECT_EQ(tk_read(taken), "mine");
  ASSERT_EQ(symlink(secret.c_str(), s.path("link").c_str()), 0);
  EXPECT_EQ(pl_file_copy_out(f, s.path("link").c_str()), EEXIST) << "never through a link";
  ASSERT_EQ(pl_file_copy_out(f, kept.c_str()), 0);
  fclose(f);
  EXPECT_EQ(tk_read(kept), "dump-bytes");
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a kept dump is its keeper's alone";
  EXPECT_EQ(tk_read(secret), "host-secret-bytes");
}

// A name is deleted only while the given user owns it: another's file
// stays; a link goes as the link it is.
TEST_F(Pinned, OnlyTheOwnersFileIsDeleted) {
  ASSERT_TRUE(tk_write(in("/tmp/theirs"), "x"));
  ASSERT_EQ(chown(in("/tmp/theirs").c_str(), 5555, 5555), 0);
  ASSERT_TRUE(tk_write(in("/tmp/mine"), "x"));
  ASSERT_EQ(symlink(secret.c_str(), in("/tmp/link").c_str()), 0);
  EXPECT_EQ(pl_file_delete_owned(seen("/tmp/theirs").c_str(), 0), EPERM);
  EXPECT_TRUE(tk_exists(in("/tmp/theirs")));
  EXPECT_EQ(pl_file_delete_owned(seen("/tmp/theirs").c_str(), 5555), 0);
  EXPECT_EQ(pl_file_delete_owned(seen("/tmp/mine").c_str(), 0), 0);
  EXPECT_EQ(pl_file_delete_owned(seen("/tmp/link").c_str(), 0), 0);
  EXPECT_EQ(pl_file_delete_owned(seen("/tmp/none").c_str(), 0), ENOENT);
  EXPECT_FALSE(tk_exists(in("/tmp/theirs")));
  EXPECT_FALSE(tk_exists(in("/tmp/mine")));
  EXPECT_EQ(tk_read(secret), "host-secret-bytes");
}

TEST_F(Pinned, AReusedPidReachesNothing) {
  EXPECT_EQ(pl_inroot_alive(), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  pid_t gone = child;
  child = -1;
  EXPECT_EQ(pl_inroot_alive(), 0);
  EXPECT_NE(pl_inroot_signal(static_cast<unsigned long>(gone), 0), 0);
}

TEST(ActAs, AnotherUserCarriesNoneOfRootsGroups) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  // In a child: the ids change for the whole process.
  pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    gid_t extra[] = {0, 4, 27};
    if (setgroups(3, extra) != 0)
      _exit(10);
    if (pl_act_as(65534, 65534) != 0)
      _exit(11);
    gid_t now[64];
    int n = getgroups(64, now);
    if (n != 1 || now[0] != 65534 || geteuid() != 65534 || getegid() != 65534)
      _exit(12);
    if (pl_act_as_self() != 0)
      _exit(13);
    n = getgroups(64, now);
    if (n != 3 || now[0] != 0 || now[1] != 4 || now[2] != 27 || geteuid() != 0)
      _exit(14);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(p, &st, 0), p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10: setup, 11: act, 12: groups kept, 13: back, 14: groups not restored";
}

} // namespace
