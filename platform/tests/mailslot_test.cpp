/*
 * Tests mailslots: a server made with pl_mailslot_create receives, whole and in order, the
 * messages a client opened with pl_mailslot_open writes. A read returns 1 for a message, 0 on
 * time-out and 2 when a message too long for the buffer is dropped. The tests also check that a
 * name reaches only a live server of exactly that name.
 */
#include "platform/mailslot.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "platform/procinfo.h"

namespace {

// The process id becomes a folder of the name, so runs in different processes never share a slot;
// an empty leaf leaves a name ending in a backslash.
std::string fs_name(const char *leaf) {
  return std::string("\\\\.\\mailslot\\TovxTest\\p") + std::to_string(pl_getpid()) + "\\" + leaf;
}

TEST(Mailslot, DeliversWholeMessagesWithTheirZeroByte) {
  std::string name = fs_name("a");
  PlMailslot *server = nullptr;
  ASSERT_EQ(pl_mailslot_create(name.c_str(), 4096, &server), 0);
  PlMailslot *client = nullptr;
  ASSERT_EQ(pl_mailslot_open(name.c_str(), &client), 0);
  const char first[] = "send SIGBREAK GC::/tmp/";
  // sizeof first is 24, the 23 characters plus the terminating zero, and that zero must come back
  // as part of the message.
  ASSERT_EQ(pl_mailslot_write(client, first, sizeof first), 0);
  ASSERT_EQ(pl_mailslot_write(client, "x", 1), 0);
  pl_mailslot_close(client);

  char buf[256];
  size_t got = 0;
  int err = 0;
  ASSERT_EQ(pl_mailslot_read(server, buf, sizeof buf, 2000, &got, &err), 1);
  EXPECT_EQ(std::string(buf, got), std::string(first, sizeof first));
  ASSERT_EQ(pl_mailslot_read(server, buf, sizeof buf, 2000, &got, &err), 1);
  EXPECT_EQ(std::string(buf, got), "x");
  // With both messages taken, the short wait ends in a time-out, returned as 0.
  EXPECT_EQ(pl_mailslot_read(server, buf, sizeof buf, 50, &got, &err), 0) << "time-out";
  pl_mailslot_close(server);
}

// A message longer than the reader's buffer is dropped whole, and the
// next one is read: a reader that stopped on it would serve nothing more.
TEST(Mailslot, ALongerMessageIsDroppedAndTheNextIsRead) {
  std::string name = fs_name("long");
  PlMailslot *server = nullptr;
  ASSERT_EQ(pl_mailslot_create(name.c_str(), 4096, &server), 0);
  PlMailslot *client = nullptr;
  ASSERT_EQ(pl_mailslot_open(name.c_str(), &client), 0);
  std::string longer(100, 'x');
  ASSERT_EQ(pl_mailslot_write(client, longer.data(), longer.size()), 0);
  ASSERT_EQ(pl_mailslot_write(client, "ok", 2), 0);
  pl_mailslot_close(client);
  char buf[64];
  size_t got = 0;
  int err = 0;
  // The 100-byte message cannot fit the 64-byte buffer, so the read returns 2 and the message is
  // gone.
  EXPECT_EQ(pl_mailslot_read(server, buf, sizeof buf, 2000, &got, &err), 2) << err;
  ASSERT_EQ(pl_mailslot_read(server, buf, sizeof buf, 2000, &got, &err), 1) << err;
  EXPECT_EQ(std::string(buf, got), "ok");
  pl_mailslot_close(server);
}

TEST(Mailslot, ClientFindsNoServerOnceItHasGone) {
  std::string name = fs_name("b");
  PlMailslot *client = nullptr;
  EXPECT_EQ(pl_mailslot_open(name.c_str(), &client), ENOENT);
  PlMailslot *server = nullptr;
  ASSERT_EQ(pl_mailslot_create(name.c_str(), 4096, &server), 0);
  pl_mailslot_close(server);
  // Once the only server has closed, the name no longer opens.
  EXPECT_NE(pl_mailslot_open(name.c_str(), &client), 0);
}

TEST(Mailslot, SecondServerForALiveNameIsRefused) {
  std::string name = fs_name("c");
  PlMailslot *one = nullptr, *two = nullptr;
  ASSERT_EQ(pl_mailslot_create(name.c_str(), 4096, &one), 0);
  EXPECT_NE(pl_mailslot_create(name.c_str(), 4096, &two), 0);
  pl_mailslot_close(one);
}

TEST(Mailslot, LongNameNeverReachesAnotherSlot) {
  // Whether the platform can hold the long name or refuses it, a name cut
  // short must not meet a server of the long one.
  std::string longName = fs_name("") + std::string(120, 'n');
  PlMailslot *server = nullptr;
  int rc = pl_mailslot_create(longName.c_str(), 4096, &server);
  // The first 100 characters, a prefix of the long name that no server was created under.
  std::string cut = longName.substr(0, 100);
  PlMailslot *client = nullptr;
  EXPECT_NE(pl_mailslot_open(cut.c_str(), &client), 0);
  if (rc == 0)
    pl_mailslot_close(server);
  else
    EXPECT_EQ(rc, ENAMETOOLONG);
}
}
