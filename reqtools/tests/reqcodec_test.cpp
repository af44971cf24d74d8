// Both ends of the channel through the one codec: what a tool builds, the
// JVM's side reads back, and what is not a request is refused.
#include <gtest/gtest.h>
#include <string>

#include "platform/file.h"
#include "reqcodec.h"
#include "testkit.h"

namespace {

TEST(ReqCodec, WakeupRoundTripsForEveryTool) {
  for (int t = 0; t < RQ_TOOL_COUNT; ++t) {
    char msg[RQ_WAKEUP_MAX];
    // Each tool's tag goes into "send SIGBREAK <tag>::<dir>" followed by a zero byte, and the
    // returned length counts that zero. Parsing the message back yields the tool's index and the
    // folder.
    int len = rq_build_wakeup(rq_tools[t].tag, "/tmp/x/", msg, sizeof msg);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(msg, static_cast<size_t>(len)), "send SIGBREAK " + std::string(rq_tools[t].tag) +
                                                              "::/tmp/x/" + std::string(1, '\0'));
    RqWakeup w;
    const char *why = nullptr;
    ASSERT_TRUE(rq_parse_wakeup(msg, static_cast<size_t>(len), &w, &why)) << why;
    EXPECT_EQ(w.tool, t);
    EXPECT_EQ(w.dir, "/tmp/x/");
  }
  char tiny[8];
  // Eight bytes cannot hold even "send SIGBREAK ", so the build returns -1 instead of writing a
  // cut message.
  EXPECT_EQ(rq_build_wakeup("GC", "/tmp/x/", tiny, sizeof tiny), -1);
}

TEST(ReqCodec, MalformedWakeupsAreRefusedWithAReason) {
  const std::string z(1, '\0');
  struct {
    std::string msg;
    const char *why;
  } cases[] = {
      {"send SIGBREAK GC::/tmp/", "no terminating zero byte"},
      {"send SIGBREAK GC::/" + std::string(RQ_WAKEUP_MAX, 'd') + z, "longer than a request message can be"},
      {"send SIGBRE" + z, "not a request message"},
      {"SEND SIGBREAK GC::/tmp/" + z, "not a request message"},
      {"send SIGBREAK GC/tmp/" + z, "no tag separator"},
      {"send SIGBREAK GC::" + z, "no directory"},
      {"send SIGBREAK GC::\\\\server\\share\\" + z, "not a folder of this machine"},
      {"send SIGBREAK GC::\\\\?\\C:\\tmp\\" + z, "not a folder of this machine"},
      {"send SIGBREAK GC:://server/share/" + z, "not a folder of this machine"},
      {"send SIGBREAK XYZ::/tmp/" + z, "unknown request tag"},
      {"send SIGBREAK GCX::/tmp/" + z, "unknown request tag"},
      {"send SIGBREAK ::/tmp/" + z, "unknown request tag"},
      {"", "no terminating zero byte"},
  };
  // The rows show the checks in turn: a zero terminator within the size, the exact lowercase
  // prefix, the "::" separator, a non-empty folder, no network, device or double-slash folder, and
  // a tag that matches a known one exactly.
  for (const auto &c : cases) {
    RqWakeup w;
    const char *why = nullptr;
    // A copy of exactly the message's size: a read past it is a sanitizer report.
    std::vector<char> exact(c.msg.begin(), c.msg.end());
    EXPECT_FALSE(rq_parse_wakeup(exact.data(), exact.size(), &w, &why)) << c.msg;
    EXPECT_STREQ(why, c.why) << c.msg;
  }
}

TEST(ReqCodec, RequestFileRoundTrips) {
  TkScratch s;
  std::string p = s.path("req");
  FILE *fp = pl_file_open(p.c_str(), "w", 0, nullptr);
  ASSERT_NE(fp, nullptr);
  // The 64-bit time is split into its high and low 32 bits, 5 and 7. These are written as "5 7"
  // after the state line "1", each line ending in the platform's text line end.
  ASSERT_TRUE(rq_write_request(fp, 0x0000000500000007ull, {"instance\n", "-classjava.lang.String\n", "\n"}));
  fclose(fp);
  std::string content = tk_read(p);
  EXPECT_EQ(content.find(std::string("1") + pl_text_eol + "5 7" + pl_text_eol), 0u);
  RqRequest r;
  const char *why = nullptr;
  ASSERT_TRUE(rq_parse_request(content, &r, &why)) << why;
  EXPECT_EQ(r.state, '1');
  EXPECT_EQ(r.time_high, 5u);
  EXPECT_EQ(r.time_low, 7u);
  // Options come back without their newline, so the lone "\n" option comes back as an empty
  // string.
  EXPECT_EQ(r.options, (std::vector<std::string>{"instance", "-classjava.lang.String", ""}));
  // A fresh request with state '1' is not answered, while the library's rq_answer text is.
  EXPECT_FALSE(rq_is_answered(content.c_str()));
  EXPECT_TRUE(rq_is_answered(rq_answer));
  // An empty text, a lone newline, a state with no time line and a time line that does not parse
  // are all refused.
  for (const char *bad : {"", "\n", "1\n", "1\nnot a time\n"})
    EXPECT_FALSE(rq_parse_request(bad, &r, &why)) << bad;
}

TEST(ReqCodec, ModeFileLayoutAndItsFaults) {
  TkScratch s;
  std::string p = s.path("mode");
  FILE *f = pl_file_open(p.c_str(), "w+b", 0, nullptr);
  ASSERT_NE(f, nullptr);
  RqModeFile m;
  m.flag = 1;
  m.count = 2;
  m.owner = 0x01020304;
  m.level = 4;
  m.interval = 0;
  m.max = 31;
  m.base = "/d/heapdump";
  ASSERT_EQ(rq_mode_write(f, m), RQ_MODE_OK);
  // Only the count field is rewritten in place after the full write, so the file ends with count
  // RQ_MODE_STOP.
  ASSERT_EQ(rq_mode_set_int(f, RQ_MODE_COUNT, RQ_MODE_STOP), RQ_MODE_OK);
  fclose(f);
  std::string b = tk_read(p);
  // The header is 25 bytes: a 1-byte flag, then six 4-byte integers (count at 1, owner at 5, level
  // at 9, interval at 13, max at 17, name length at 21). The name and a zero follow, so 25 + 11 +
  // 1 = 37 bytes.
  ASSERT_EQ(b.size(), 25u + m.base.size() + 1);
  // The integers are little-endian: the stop count reads ff ff ff ff, and owner 0x01020304 is
  // stored as 04 03 02 01.
  EXPECT_EQ(b.substr(0, 9), std::string("\x01\xff\xff\xff\xff\x04\x03\x02\x01", 9));
  // 11 is the length of "/d/heapdump", without its closing zero.
  EXPECT_EQ(b.substr(RQ_MODE_NAME_LEN, 4), std::string("\x0b\0\0\0", 4));
  EXPECT_EQ(b.substr(RQ_MODE_NAME), m.base + std::string(1, '\0'));

  struct {
    std::string bytes;
    RqModeStatus st;
  } cases[] = {
      {"", RQ_MODE_BAD_CHAR},
      {b.substr(0, 3), RQ_MODE_BAD_INT},
      {b.substr(0, 27), RQ_MODE_BAD_INT},
      {b.substr(0, RQ_MODE_NAME_LEN) + std::string("\xff\xff\xff\x7f", 4), RQ_MODE_LONG_NAME},
      {b.substr(0, RQ_MODE_NAME_LEN) + std::string("\xff\xff\xff\xff", 4), RQ_MODE_LONG_NAME},
      {b, RQ_MODE_OK},
  };
  // An empty file lacks even the flag byte, and files cut at 3 or 27 bytes report RQ_MODE_BAD_INT.
  // Name lengths of 0x7fffffff and 0xffffffff are refused as too long, though no name bytes
  // follow.
  for (const auto &c : cases) {
    ASSERT_TRUE(tk_write(p, c.bytes));
    f = pl_file_open(p.c_str(), "rb", 0, nullptr);
    ASSERT_NE(f, nullptr);
    RqModeFile got;
    EXPECT_EQ(rq_mode_read(f, &got), c.st) << c.bytes.size();
    // Only a good read is checked field by field.
    if (c.st == RQ_MODE_OK) {
      EXPECT_EQ(got.count, RQ_MODE_STOP);
      EXPECT_EQ(got.owner, 0x01020304);
      EXPECT_EQ(got.base, m.base);
    }
    fclose(f);
  }
}

TEST(ReqCodec, NamesThatDoNotFitAreRefused) {
  char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX], name[RQ_PATH_MAX], slot[64];
  std::string dir(RQ_PATH_MAX - 10, 'd');
  // A folder only 10 bytes short of RQ_PATH_MAX leaves no room for the names with pid 12345, so
  // each builder fails, and rq_file_name leaves its buffer empty.
  EXPECT_FALSE(rq_mode_names(dir.c_str(), 12345, mode, lock));
  EXPECT_FALSE(rq_file_name(name, dir.c_str(), ".collectnow_req_", 12345));
  EXPECT_STREQ(name, "");
  ASSERT_TRUE(rq_mailslot_name(42, slot, sizeof slot));
  EXPECT_STREQ(slot, "\\\\.\\mailslot\\Zentrak\\Tarno\\JDK\\pid42");
  // Ten bytes cannot hold the mailslot name, so the builder refuses it instead of cutting it.
  EXPECT_FALSE(rq_mailslot_name(42, slot, 10));
}

} // namespace
