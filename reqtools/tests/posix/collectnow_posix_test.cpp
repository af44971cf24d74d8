// The request channel against a mailslot another user made under a JVM's
// name: this needs a second user, so it runs as root and acts as
// "nobody" in a child.
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/mailslot.h"
#include "reqcodec.h"
#include "testkit.h"

namespace {

// Another user, having made the mailslot of this process (the "JVM")
// first, would learn the requester's temporary folder from the wake-up:
// the tool sends nothing to it.
TEST(CollectnowOwner, AMailslotAnotherUserMadeGetsNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "acting as another user needs root";
  TkScratch s;
  unsigned long pid = static_cast<unsigned long>(getpid());
  char name[64];
  ASSERT_TRUE(rq_mailslot_name(pid, name, sizeof name));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    PlMailslot *slot = nullptr;
    if (pl_mailslot_create(name, RQ_WAKEUP_MAX, &slot) != 0)
      _exit(4);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1)
      _exit(5);
    char buf[RQ_WAKEUP_MAX + 64];
    size_t got = 0;
    int err = 0;
    int r = pl_mailslot_read(slot, buf, sizeof buf, 5000, &got, &err);
    pl_mailslot_close(slot);
    _exit(r == 0 ? 0 : 1); // 1: something came
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's mailslot was not made";
  close(ready[0]);
  TkResult r = tk_run(s, {tk_bin("collectnow"), "-s", "-f", "-p", std::to_string(pid)}, "", s.temp_env());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("collectnow: the mailslot of process " + std::to_string(pid) +
                       " belongs to another user; nothing was sent."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's mailslot got a message";
}

} // namespace
