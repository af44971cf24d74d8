// Room under a memory control group, read from a folder laid out as the
// kernel lays out a group's files.
#include "platform/memstat.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "testkit.h"

namespace {

// Each case builds a fresh group folder, writes only the files the case names, and checks the room
// that pl_memory_group_room reports. -1 stands for no answer.
TEST(MemoryGroupRoom, ReclaimablePageCacheCountsAsRoom) {
  // Only inactive_file is taken off the usage here, not file or active_file. In the first case the
  // room is 10000 − (8000 − 3000) = 5000.
  const char *kV2Stat = "anon 4000\nfile 9000\nactive_file 1000\ninactive_file 3000\nslab 77\n";
  // v1 lists the group's own figure before the hierarchy's; only the latter counts.
  const char *kV1Stat = "cache 9000\ninactive_file 100\nactive_file 50\ntotal_cache 9000\n"
                        "total_inactive_file 3000\ntotal_active_file 1000\n";
  // In v1 the limit, usage and stat go to memory.limit_in_bytes, memory.usage_in_bytes and
  // memory.stat. In v2 they go to memory.max, memory.current and memory.stat.
  struct Case {
    const char *what;
    bool v2;
    const char *limit, *usage, *stat; // null: no such file
    long long room;
  } cases[] = {
      {"v2, cache subtracted", true, "10000\n", "8000\n", kV2Stat, 5000},
      {"v2, no stat file", true, "10000\n", "8000\n", nullptr, 2000},
      {"v2, over the limit even without the cache", true, "10000\n", "14000\n", kV2Stat, 0},
      {"v2, cache above usage: used is never below 0", true, "10000\n", "2000\n", kV2Stat, 10000},
      {"v2, no limit", true, "max\n", "8000\n", kV2Stat, -1},
      {"v2, no usage", true, "10000\n", nullptr, kV2Stat, -1},
      {"v2, a longer name is not the field", true, "10000\n", "8000\n", "inactive_filex 5000\ninactive_file 1000\n", 3000},
      {"v2, unreadable number in the stat", true, "10000\n", "8000\n", "inactive_file lots\n", 2000},
      {"v2, stat of noise", true, "10000\n", "8000\n", "\x01\xff inactive_file\n\n\n ", 2000},
      {"v2, negative cache ignored", true, "10000\n", "8000\n", "inactive_file -5000\n", 2000},
      {"v2, stat without a line end", true, "10000\n", "8000\n", "inactive_file 3000", 5000},
      {"v1, hierarchy's cache subtracted", false, "10000\n", "8000\n", kV1Stat, 5000},
      {"v1, only the group's own figure", false, "10000\n", "8000\n", "inactive_file 3000\n", 2000},
      {"v1, no limit is a huge number", false, "9223372036854771712\n", "8000\n", kV1Stat, -1},
      {"v1, a group whose files are not there", false, nullptr, nullptr, nullptr, -1},
  };
  // The scratch folder is made again on each turn, so a file from one case never shows up in the
  // next.
  for (const Case &c : cases) {
    TkScratch s;
    std::string dir = s.path("group");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // A null text writes nothing, so the reader meets a missing file. The name used depends on
    // c.v2.
    auto put = [&](const char *v2Name, const char *v1Name, const char *text) {
      if (text) {
        ASSERT_TRUE(tk_write(dir + "/" + (c.v2 ? v2Name : v1Name), text));
      }
    };
    put("memory.max", "memory.limit_in_bytes", c.limit);
    put("memory.current", "memory.usage_in_bytes", c.usage);
    put("memory.stat", "memory.stat", c.stat);
    EXPECT_EQ(pl_memory_group_room(dir.c_str(), c.v2), c.room) << c.what;
  }
  // A null folder gives no answer (-1) rather than a figure.
  EXPECT_EQ(pl_memory_group_room(nullptr, true), -1);
}

} // namespace
