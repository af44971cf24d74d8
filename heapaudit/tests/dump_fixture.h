// Dumps written from text descriptions and read into a dump set.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "classSizeInfo.h"
#include "heapDumpData.h"
#include "heapdump.h"
#include "testkit.h"
#include "utils.h"

// Fixture that writes text-described dumps to scratch files and reads them into one set; the set
// and the files live until the next read or the end of the test.
struct DumpFixture : ::testing::Test {
  TkScratch s;
  std::vector<std::string> files;
  std::vector<const char *> names;
  std::unique_ptr<HeapDumpDataSet> set;

  void SetUp() override {
    // Silences all messages so tests see no output from reading.
    Utils::silence_level = -1;
    Utils::verbose = false;
  }
  // Reads the dumps the descriptions give, oldest first.
  HeapDumpData *read(const std::vector<std::string> &texts, int detect_kind = 0) {
    // Cleared so a second read replaces the first series instead of adding to it.
    files.clear();
    names.clear();
    for (size_t i = 0; i < texts.size(); ++i) {
      HdWriter w;
      std::string err;
      EXPECT_TRUE(hd_from_text(texts[i], &w, &err)) << err;
      files.push_back(s.path("d" + std::to_string(i)));
      EXPECT_TRUE(hd_save(w, files.back()));
    }
    // Pointers are taken only after all paths are stored, since growing files could move the
    // strings and leave earlier pointers dangling.
    for (const std::string &f : files)
      names.push_back(f.c_str());
    set.reset(new HeapDumpDataSet(static_cast<int>(texts.size())));
    ReadOptions ro;
    ro.detect_kind = detect_kind;
    for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
      ReadResult rr = read_dump(set.get(), i, names, ro);
      EXPECT_EQ(rr.kind, ReadResult::OK) << rr.message;
      HeapDumpData *d = set->data[static_cast<size_t>(i)].get();
      // Format 1 dumps get class sizes by walking the objects, others from their size records.
      set->class_size_info[static_cast<size_t>(i)] =
          d->format == 1 ? ClassSizeInfo::build_by_walking(d, false, false) : ClassSizeInfo::build_from_records(d, false);
    }
    return set->data.back().get();
  }
  // Object serials in the order for_each_object visits them.
  static std::vector<uint32_t> order(HeapDumpData *d) {
    std::vector<uint32_t> out;
    d->for_each_object([&](EntryBase *e) { out.push_back(e->serial); });
    return out;
  }
};

