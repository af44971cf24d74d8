// The dump writer's bytes: what the analyzer's reader is tested with.
#include <gtest/gtest.h>

#include <cstdio>

#include "heapdump.h"
#include "testkit.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string &text) {
  HdWriter w;
  std::string err;
  // A bad description fails the test without stopping it; whatever bytes were written still come
  // back.
  EXPECT_TRUE(hd_from_text(text, &w, &err)) << err;
  return w.bytes;
}

TEST(HeapDumpWriter, HeadersAndRecordsAreBigEndian) {
  std::vector<uint8_t> b = bytesOf("header bits=32 version=2 level=3 time=2009-04-20T01:20:29 mode=2 num=1 "
                                   "tenured=0x1000-0x2000 perm=0x3000-0x4000\n");
  // Expected header bytes, written big-endian field by field.
  std::vector<uint8_t> want = {0x00, 0x02, 3, 0x00, 109, 3, 20, 1, 20, 29, 2, 1, 0, 0, 0x10, 0,
                               0,    0,    0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40, 0};
  EXPECT_EQ(b, want);

  b = bytesOf("header bits=64 version=1\ninstance age=5 id=0x100000002 class=0x3 values=0x4\n");
  // The instance record starts at offset 44, right after the header.
  ASSERT_EQ(b.size(), 44u + 1 + 1 + 8 + 8 + 4 + 1 + 8);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 0x01);
  std::vector<uint8_t> rec(b.begin() + 44, b.end());
  std::vector<uint8_t> wantRec = {0x21, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3,
                                  0,    0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 4};
  EXPECT_EQ(rec, wantRec);

  // A series' identity is eight bytes whatever the width of ids.
  for (const char *bits : {"32", "64"}) {
    b = bytesOf(std::string("header bits=") + bits + "\nseries id=0x0102030405060708\n");
    std::vector<uint8_t> series(b.end() - 9, b.end());
    // The last nine bytes are one tag byte and the eight id bytes, most significant first.
    EXPECT_EQ(series, (std::vector<uint8_t>{0x12, 1, 2, 3, 4, 5, 6, 7, 8})) << bits;
  }
}

TEST(HeapDumpWriter, VersionDecidesTheOptionalFields) {
  // The class size and the primitive array's class appear from version 2.
  size_t v1 = bytesOf("header version=1\nclass id=1 isize=8\nprimarray id=2 class=1 type=8 length=3\n").size();
  size_t v2 = bytesOf("header version=2\nclass id=1 isize=8\nprimarray id=2 class=1 type=8 length=3\n").size();
  // Only the version differs between the two descriptions, so the difference is the size of the
  // optional fields.
  EXPECT_EQ(v2 - v1, 8u);
  std::vector<uint8_t> n = bytesOf("header\nname id=7 text=a b#c\n");
  // The name's text ends the record as it was given, so the space and the '#' inside a value are
  // kept.
  EXPECT_EQ(std::string(n.end() - 5, n.end()), "a b#c");
}

TEST(HeapDumpWriter, BadDescriptionsNameTheLine) {
  struct {
    const char *text, *error;
  } cases[] = {
      {"instance id=1\n", "line 1: the first record must be the header"},
      {"header bits=16\n", "line 1: bits must be 32 or 64"},
      {"header\ninstance id=zz\n", "line 2: bad number for id"},
      {"header\n# fine\nroot kind=nowhere obj=1\n", "line 3: unknown root kind"},
      {"header\nsizes list=1:2\n", "line 2: bad item in list"},
      {"header\nheader\n", "line 2: a second header"},
      {"header\nseries\n", "line 2: a series without its id"},
      {"", "no header"},
  };
  for (auto &c : cases) {
    HdWriter w;
    std::string err;
    EXPECT_FALSE(hd_from_text(c.text, &w, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

TEST(HeapDumpWriter, SyntheticHeapsGrowFromDumpToDump) {
  HdSynthetic s;
  s.objects = 200;
  s.growing_classes = 2;
  s.growth = 10;
  HdWriter a, b, again;
  hd_synthetic(s, &a);
  hd_synthetic(s, &again);
  s.dump_number = 2;
  hd_synthetic(s, &b);
  // Same settings produce the same bytes, so a second dump differs only through dump_number.
  EXPECT_EQ(a.bytes, again.bytes) << "the same seed gives the same heap";
  const size_t instance = 1 + 1 + 4 + 4 + 4 + s.fanout * 5;
  // 20 more instances, the array that holds them and its root.
  EXPECT_EQ(b.bytes.size() - a.bytes.size(), 20 * instance + (1 + 1 + 4 + 4 + 4 + 20 * 4) + (1 + 4 + 4));
}

} // namespace

// The file sink writes the same bytes as the memory sink, through a
// buffer far smaller than the dump; a failed write stays failed.
TEST(HeapDumpWriter, StreamsToAFileWithAStickyError) {
  HdSynthetic syn;
  // 20000 objects give a dump of more than 200000 bytes, so the file sink's buffer has to be
  // flushed many times.
  syn.objects = 20000;
  HdWriter mem;
  hd_synthetic(syn, &mem);
  TkScratch s;
  std::string path = s.path("streamed.bin");
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  HdWriter file;
  hd_to_file(&file, f);
  hd_synthetic(syn, &file);
  EXPECT_TRUE(hd_flush(&file));
  fclose(f);
  std::string bytes = tk_read(path);
  ASSERT_GT(bytes.size(), 200000u);
  EXPECT_TRUE(bytes == std::string(mem.bytes.begin(), mem.bytes.end()));

  // A stream that takes no writes.
  f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  HdWriter bad;
  hd_to_file(&bad, f);
  hd_synthetic(syn, &bad);
  // The failure stays set through all the later writes of the dump.
  EXPECT_TRUE(bad.failed);
  EXPECT_FALSE(hd_flush(&bad));
  EXPECT_TRUE(bad.bytes.empty()) << "nothing piles up after the failure";
  fclose(f);
}
