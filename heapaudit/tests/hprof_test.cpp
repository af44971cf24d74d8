// The HPROF reader: the model it builds from files of the writer in
// testing/ (ids of 4 and 8 bytes, plain and compressed), and hostile
// files, each with its message.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heapDumpData.h"
#include "heapdump.h"
#include "hprof.h"
#include "pathGrowth.h"
#include "testkit.h"
#include "utils.h"

namespace {

struct Read {
  std::unique_ptr<HeapDumpDataSet> set;
  ReadResult rr;
  std::vector<std::string> files;
  HeapDumpData *d() { return set->data.back().get(); }
};

Read fs_read(const TkScratch &s, const std::vector<std::vector<uint8_t>> &dumps) {
  Utils::silence_level = -1;
  Read r;
  std::vector<const char *> names;
  for (size_t i = 0; i < dumps.size(); ++i) {
    r.files.push_back(s.path("d" + std::to_string(i) + ".hprof"));
    EXPECT_TRUE(hp_save(dumps[i], r.files.back()));
  }
  for (const std::string &f : r.files)
    names.push_back(f.c_str());
  r.set.reset(new HeapDumpDataSet(static_cast<int>(dumps.size())));
  for (int i = 0; i < static_cast<int>(dumps.size()); ++i) {
    r.rr = read_dump(r.set.get(), i, names, ReadOptions());
    if (r.rr.kind != ReadResult::OK)
      break;
  }
  return r;
}

// Classes: Object; pkg/Base (b: object, pad: int); pkg/Derived extends
// Base (d: object, x: long); arrays of objects and of ints.
const uint64_t kObject = 0x100, kBase = 0x108, kDerived = 0x110, kObjArray = 0x118, kInts = 0x120;

std::vector<uint8_t> fs_sample(uint32_t ids) {
  HpWriter w(ids);
  w.klass(kObject, "java/lang/Object", 0, {});
  w.klass(kBase, "pkg/Base", kObject, {{"b", 2}, {"pad", 10}}, {{"INSTANCE", 0x2000}});
  w.klass(kDerived, "pkg/Derived", kBase, {{"d", 2}, {"x", 11}});
  w.klass(kObjArray, "[Ljava/lang/Object;", kObject, {});
  w.klass(kInts, "[I", kObject, {});
  w.frame(0x9000, "run", w.class_serial(kDerived), 42);
  w.frame(0x9008, "main", w.class_serial(kBase), 7);
  w.trace(1, 5, {0x9000, 0x9008});
  // Derived: its own fields first (d, x), then Base's (b, pad).
  const uint32_t d = 0, b = ids + 8, bytes = ids + 8 + ids + 4;
  w.instance(0x1000, kDerived, bytes, {{d, 0x2000}, {b, 0x3000}});
  w.instance(0x2000, kBase, ids + 4, {{0, 0x1000}});
  w.prim_array(0x3000, 10, 10);
  w.obj_array(0x4000, kObjArray, {0x1000, 0, 0x2000, kDerived});
  w.root(0x08, 0x4000, 5);
  w.root(0x03, 0x2000, 5, 1);
  w.root(0x01, 0x3000);
  w.root(0x02, 0x1000, 5, 0);
  w.root(0x05, kObject);
  return w.finish();
}

struct Form {
  uint32_t ids;
  int compressed; // 0 plain, 1 one gzip member, 2 a chain of small members
};

class HprofModel : public ::testing::TestWithParam<Form> {};

TEST_P(HprofModel, MapsClassesFieldsArraysRootsAndTraces) {
  const Form f = GetParam();
  TkScratch s;
  std::vector<uint8_t> file = fs_sample(f.ids);
  if (f.compressed)
    file = hp_gzip(file, f.compressed == 2 ? 64 : 0);
  Read r = fs_read(s, {file});
  ASSERT_EQ(r.rr.kind, ReadResult::OK) << r.rr.message;
  HeapDumpData *d = r.d();
  ASSERT_TRUE(d->hprof);
  EXPECT_EQ(d->id_size, f.ids);
  EXPECT_EQ(d->time->year, 2023);

  // Nodes by class name.
  EntryBase *derived = nullptr, *base = nullptr, *ints = nullptr, *array = nullptr;
  KlassEntry *derivedClass = nullptr, *baseClass = nullptr;
  d->for_each_object([&](EntryBase *n) {
    std::string name = d->class_name(n) ? d->class_name(n) : "";
    if (n->kind() == KIND_KLASS) {
      if (name == "pkg.Derived")
        derivedClass = static_cast<KlassEntry *>(n);
      if (name == "pkg.Base")
        baseClass = static_cast<KlassEntry *>(n);
    } else if (name == "pkg.Derived") {
      derived = n;
    } else if (name == "pkg.Base") {
      base = n;
    } else if (name == "[I") {
      ints = n;
    } else if (name == "[Ljava.lang.Object;") {
      array = n;
    }
  });
  ASSERT_TRUE(derived && base && ints && array && derivedClass && baseClass);

  // The reference fields over the chain, own first: d, then Base's b.
  ASSERT_EQ(derivedClass->instance_field_count, 2u);
  EXPECT_STREQ(d->name_of(derivedClass->field_name_ids[0]), "d");
  EXPECT_STREQ(d->name_of(derivedClass->field_name_ids[1]), "b");
  EXPECT_STREQ(d->name_of(derivedClass->field_sig_ids[0]), "Ljava/lang/Object;");
  ASSERT_EQ(derived->getRefNum(), 2u);
  EXPECT_EQ(derived->getRefs()[0], base->serial);
  EXPECT_EQ(derived->getRefs()[1], ints->serial);
  // Sizes in words from the layout: a header of two words, then the fields.
  const uint32_t bytes = 2 * f.ids + f.ids + 8 + f.ids + 4;
  EXPECT_EQ(derivedClass->size_instance, (bytes + f.ids - 1) / f.ids);
  EXPECT_EQ(d->size_of(ints), 10 * 4 / f.ids + 3);
  // The static reference, and an array element naming a class holds
  // nothing (classes are held by their loaders).
  ASSERT_EQ(baseClass->ref_count, 1u);
  EXPECT_STREQ(d->name_of(baseClass->static_name_ids[0]), "INSTANCE");
  EXPECT_EQ(baseClass->refs[0], base->serial);
  ASSERT_EQ(array->getRefNum(), 4u);
  EXPECT_EQ(array->getRefs()[0], derived->serial);
  EXPECT_EQ(array->getRefs()[1], 0u);
  EXPECT_EQ(array->getRefs()[3], 0u);

  // Roots by kind: the thread object is held by its thread; frames count
  // from 1; every class is a class root.
  std::vector<std::pair<int, uint32_t>> roots;
  int classRoots = 0;
  for (const RootData &rd : d->roots) {
    if (rd.kind == HD_ROOT_STICKY_CLASS)
      ++classRoots;
    else
      roots.push_back({rd.kind, rd.serial});
  }
  EXPECT_EQ(classRoots, 5);
  std::vector<std::pair<int, uint32_t>> want = {{HD_ROOT_THREAD_BLOCK, array->serial},
                                                {HD_ROOT_JAVA_FRAME, base->serial},
                                                {HD_ROOT_JNI_GLOBAL, ints->serial},
                                                {HD_ROOT_JNI_LOCAL, derived->serial}};
  EXPECT_EQ(roots, want);
  EXPECT_EQ(d->roots[1].frame, 2u);
  EXPECT_EQ(d->roots[1].thread_id, 5u);

  // The thread's trace: methods with their classes and lines.
  ASSERT_EQ(d->call_traces.size(), 1u);
  const CallTraceEntry &t = d->call_traces[0];
  EXPECT_EQ(t.env_id, 5u);
  ASSERT_EQ(t.frame_count, 2);
  EXPECT_EQ(t.frames[0].line, 42);
  const MethodEntry *m = d->methods.at(t.frames[0].method_id);
  EXPECT_STREQ(d->name_of(m->name_id), "run");
  EXPECT_EQ(m->klass, derivedClass->serial);

  // Class size records counted from the objects.
  bool counted = false;
  for (const KlassSizeRecord &k : d->klass_sizes)
    if (k.klass == derivedClass->serial) {
      counted = true;
      EXPECT_EQ(k.instance_count, 1u);
      EXPECT_EQ(k.total_words, derivedClass->size_instance);
    }
  EXPECT_TRUE(counted);
}

INSTANTIATE_TEST_SUITE_P(Forms, HprofModel,
                         ::testing::Values(Form{4, 0}, Form{8, 0}, Form{8, 1}, Form{8, 2}, Form{4, 2}),
                         [](const ::testing::TestParamInfo<Form> &i) {
                           return std::to_string(i.param.ids) + "byteIds" +
                                  (i.param.compressed == 0 ? "Plain" : i.param.compressed == 1 ? "Gzip" : "GzipChain");
                         });

// --- hostile files ---

std::vector<uint8_t> fs_header(uint32_t ids) { return HpWriter(ids).out; }

// A file of the header and one heap dump segment with the body given.
std::vector<uint8_t> fs_segment(const std::vector<uint8_t> &body, uint32_t length) {
  HpWriter w(8);
  w.u1(w.out, 0x1C);
  w.u4(w.out, 0);
  w.u4(w.out, length);
  w.out.insert(w.out.end(), body.begin(), body.end());
  return w.out;
}

struct Hostile {
  const char *name;
  std::vector<uint8_t> file;
  const char *message; // a part of the message
};

std::vector<Hostile> fs_hostile() {
  std::vector<Hostile> cases;
  for (uint32_t ids : {0u, 3u, 16u}) {
    std::vector<uint8_t> f = fs_header(8);
    f[19 + 3] = static_cast<uint8_t>(ids);
    cases.push_back({ids == 0 ? "IdSize0" : ids == 3 ? "IdSize3" : "IdSize16", f, "identifier size"});
  }
  {
    // A name record that claims more than the file holds.
    HpWriter w(8);
    w.u1(w.out, 0x01);
    w.u4(w.out, 0);
    w.u4(w.out, 1000);
    w.id(w.out, 0x10);
    w.out.insert(w.out.end(), 10, 'a');
    cases.push_back({"LengthPastTheEnd", w.out, "cut short by the end of the file"});
  }
  {
    // A root whose id straddles the segment's end.
    HpWriter w(8);
    std::vector<uint8_t> b;
    w.u1(b, 0x05);
    w.id(b, 0x1000);
    w.u1(b, 0x05);
    w.id(b, 0x1008);
    cases.push_back({"RecordOverrunsItsSegment", fs_segment(b, 13), "runs past the end of its segment"});
  }
  {
    // An instance whose field bytes run past the segment.
    HpWriter w(8);
    std::vector<uint8_t> b;
    w.u1(b, 0x21);
    w.id(b, 0x1000);
    w.u4(b, 0);
    w.id(b, 0x100);
    w.u4(b, 64);
    b.insert(b.end(), 64, 0);
    cases.push_back({"InstanceOverrunsItsSegment", fs_segment(b, 40), "runs past the end of its record"});
  }
  for (uint8_t tag : {uint8_t(0x22), uint8_t(0x23)}) {
    // Counts that would overflow a 32-bit product.
    HpWriter w(8);
    std::vector<uint8_t> b;
    w.u1(b, tag);
    w.id(b, 0x1000);
    w.u4(b, 0);
    w.u4(b, 0xffffffffu);
    if (tag == 0x22)
      w.id(b, 0x100);
    else
      w.u1(b, 11);
    cases.push_back({tag == 0x22 ? "ObjectArrayCountOverflows" : "PrimitiveArrayCountOverflows",
                     fs_segment(b, static_cast<uint32_t>(b.size() + 16)), "holds a count (4294967295)"});
  }
  {
    HpWriter w(8);
    std::vector<uint8_t> b = {0x42, 0, 0, 0};
    cases.push_back({"UnknownHeapRecord", fs_segment(b, 4), "unknown heap dump record (tag 0x42)"});
  }
  {
    HpWriter w(8);
    std::vector<uint8_t> b;
    w.u1(b, 0x23);
    w.id(b, 0x1000);
    w.u4(b, 0);
    w.u4(b, 1);
    w.u1(b, 3);
    cases.push_back({"UnknownElementType", fs_segment(b, static_cast<uint32_t>(b.size())), "unknown element type"});
  }
  {
    std::vector<uint8_t> z = hp_gzip(fs_sample(8));
    z.resize(z.size() / 2);
    cases.push_back({"TruncatedLastMember", z, "cut short"});
  }
  {
    std::vector<uint8_t> z = hp_gzip(fs_sample(8), 256);
    z.insert(z.end(), {'j', 'u', 'n', 'k'});
    cases.push_back({"DataAfterTheMembers", z, "data after the last compressed member"});
  }
  {
    std::vector<uint8_t> z = hp_gzip(fs_sample(8));
    for (size_t i = 20; i < 60 && i < z.size(); ++i)
      z[i] ^= 0x5a;
    cases.push_back({"DamagedMember", z, "damaged"});
  }
  {
    // A member that inflates far past its size: a record of 4 GiB of
    // zeros (the limit's floor is lowered for the test).
    HpWriter w(8);
    w.u1(w.out, 0x99);
    w.u4(w.out, 0);
    w.u4(w.out, 0xfffffff0u);
    std::vector<uint8_t> plain = w.out;
    plain.resize(plain.size() + (64u << 20), 0);
    cases.push_back({"InflatesWithoutEnd", hp_gzip(plain), "inflates past"});
  }
  return cases;
}

class HprofHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HprofHostile, EndsWithAClearMessage) {
  TkScratch s;
  hprof_set_inflate_floor(1 << 20);
  Read r = fs_read(s, {GetParam().file});
  hprof_set_inflate_floor(256ull << 20);
  EXPECT_EQ(r.rr.kind, ReadResult::FAIL);
  EXPECT_NE(r.rr.message.find(GetParam().message), std::string::npos) << r.rr.message;
  EXPECT_EQ(r.rr.message.rfind(r.files[0], 0), 0u) << "names the file: " << r.rr.message;
}

INSTANTIATE_TEST_SUITE_P(Files, HprofHostile, ::testing::ValuesIn(fs_hostile()),
                         [](const ::testing::TestParamInfo<Hostile> &i) { return std::string(i.param.name); });

// A small file that declares more roots than the process has room for
// (the room made small here) is refused after the first pass, before the
// model is built, saying what it declares and what there is; with room,
// the same file reads.
TEST(HprofHostileSizes, DeclaredRecordsBeyondTheRoomAreRefusedBeforeTheModel) {
  TkScratch s;
  HpWriter w(8);
  w.klass(kObject, "java/lang/Object", 0, {});
  w.instance(0x1000, kObject, 0, {});
  for (int i = 0; i < 100000; ++i)
    w.root(0x01, 0x1000);
  const std::vector<uint8_t> dump = hp_gzip(w.finish());
  hprof_set_memory_room([](uint64_t *bytes) {
    *bytes = 1 << 20;
    return 0;
  });
  Read r = fs_read(s, {dump});
  hprof_set_memory_room(nullptr);
  EXPECT_EQ(r.rr.kind, ReadResult::FAIL);
  EXPECT_NE(r.rr.message.find(": the dump declares 2 objects and 100000 roots; reading them needs at least 2 MB, "
                              "more than the 1 MB this process can have"),
            std::string::npos)
      << r.rr.message;
  EXPECT_EQ(r.rr.message.rfind(r.files[0], 0), 0u) << "names the file: " << r.rr.message;
  EXPECT_TRUE(r.d()->roots.empty()) << "nothing was built";
  Read ok = fs_read(s, {dump});
  EXPECT_EQ(ok.rr.kind, ReadResult::OK) << ok.rr.message;
  EXPECT_EQ(ok.d()->roots.size(), 100000u + 1u) << "and the class root";
}

TEST(HprofSeries, MayNotMixWithTheAgentsFormat) {
  TkScratch s;
  HdWriter own;
  std::string err;
  ASSERT_TRUE(hd_from_text("header bits=32 version=2 time=2009-04-20T01:20:29 mode=2 num=1\n", &own, &err)) << err;
  std::string ownPath = s.path("own.bin"), hprofPath = s.path("d.hprof");
  ASSERT_TRUE(hd_save(own, ownPath));
  ASSERT_TRUE(hp_save(fs_sample(8), hprofPath));
  for (auto order : {std::vector<const char *>{ownPath.c_str(), hprofPath.c_str()},
                     std::vector<const char *>{hprofPath.c_str(), ownPath.c_str()}}) {
    HeapDumpDataSet set(2);
    ASSERT_EQ(read_dump(&set, 0, order, ReadOptions()).kind, ReadResult::OK);
    ReadResult rr = read_dump(&set, 1, order, ReadOptions());
    EXPECT_EQ(rr.kind, ReadResult::FAIL);
    EXPECT_NE(rr.message.find("cannot be compared in one series"), std::string::npos) << rr.message;
  }
}

// The reading order is judged at the millisecond the HPROF header
// carries: dumps taken within one second in order are in order.
TEST(HprofSeries, TheReadingOrderIsJudgedToTheMillisecond) {
  const uint64_t t = 1700000000000ull;
  const struct {
    const char *what;
    std::vector<uint64_t> times;
    bool warned;
  } cases[] = {
      {"in order within one second", {t + 100, t + 400, t + 900}, false},
      {"the last before the one ahead of it", {t + 100, t + 400, t + 300}, true},
      {"two at the same millisecond", {t + 100, t + 100}, true},
  };
  for (const auto &c : cases) {
    TkScratch s;
    std::vector<std::vector<uint8_t>> dumps;
    for (uint64_t ms : c.times) {
      HpWriter w(8, ms);
      w.klass(kObject, "java/lang/Object", 0, {});
      dumps.push_back(w.finish());
    }
    testing::internal::CaptureStderr();
    Read r = fs_read(s, dumps);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.rr.kind, ReadResult::OK) << c.what << ": " << r.rr.message;
    EXPECT_EQ(err.find("Data reading order must be from old to new...") != std::string::npos, c.warned)
        << c.what << ": " << err;
  }
}

// Past 4 GiB: the reader counts and sizes in 64 bits (a sparse file: a
// record of 4 GiB of zeros the reader reads over, then a heap dump).
TEST(HprofLarge, ReadsPastFourGiB) {
  TkScratch s;
  std::string path = s.path("large.hprof");
  HpWriter w(8);
  const uint32_t skip = 0xfffffff0u;
  w.u1(w.out, 0x99);
  w.u4(w.out, 0);
  w.u4(w.out, skip);
  ASSERT_TRUE(hp_save(w.out, path));
  std::error_code ec;
  const uint64_t hole = w.out.size() + uint64_t(skip) + 0x01000000u;
  std::filesystem::resize_file(path, w.out.size() + uint64_t(skip), ec);
  ASSERT_FALSE(ec) << ec.message();
  // A second record of zeros takes the file past 4 GiB, then the heap.
  HpWriter tail(8);
  tail.out.clear();
  tail.u1(tail.out, 0x99);
  tail.u4(tail.out, 0);
  tail.u4(tail.out, 0x01000000u - 9);
  FILE *f = fopen(path.c_str(), "ab");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(tail.out.data(), 1, tail.out.size(), f), tail.out.size());
  fclose(f);
  std::filesystem::resize_file(path, hole, ec);
  ASSERT_FALSE(ec) << ec.message();
  HpWriter heap(8);
  heap.out.clear();
  heap.klass(kObject, "java/lang/Object", 0, {});
  heap.instance(0x1000, kObject, 0, {});
  heap.root(0x01, 0x1000);
  std::vector<uint8_t> rest = heap.finish();
  f = fopen(path.c_str(), "ab");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(rest.data(), 1, rest.size(), f), rest.size());
  fclose(f);
  ASSERT_GT(std::filesystem::file_size(path), 0x100000000ull);

  Utils::silence_level = -1;
  HeapDumpDataSet set(1);
  std::vector<const char *> names = {path.c_str()};
  ReadResult rr = read_dump(&set, 0, names, ReadOptions());
  ASSERT_EQ(rr.kind, ReadResult::OK) << rr.message;
  HeapDumpData *d = set.data[0].get();
  EXPECT_EQ(d->record_count, 2);
  ASSERT_EQ(d->roots.size(), 2u);
  EXPECT_NE(d->find(d->roots[0].serial), nullptr);
}

// Leak objects by path growth, over three dumps: a linked chain that
// grows by a node each dump (links within one class share one path), a
// list that stays, and one that grew once and then stayed.
TEST(HprofPaths, OnlyPathsThatGrowAtEveryDumpMarkTheirObjects) {
  const uint64_t kHolder = 0x140, kNode = 0x148, kItem = 0x150;
  std::vector<std::vector<uint8_t>> dumps;
  const int steps[3] = {0, 4, 4};
  for (int k = 0; k < 3; ++k) {
    HpWriter w(8, 1700000000000ull + 1000u * static_cast<unsigned>(k));
    w.klass(kObject, "java/lang/Object", 0, {});
    w.klass(kObjArray, "[Ljava/lang/Object;", kObject, {});
    w.klass(kNode, "Node", kObject, {{"next", 2}, {"value", 2}});
    w.klass(kItem, "Item", kObject, {{"n", 10}});
    // Ids move from dump to dump, as addresses do.
    const uint64_t base = 0x100000 + 0x10000 * static_cast<uint64_t>(k);
    w.klass(kHolder, "Holder", kObject, {}, {{"CHAIN", base}, {"STABLE", base + 0x1000}, {"STEP", base + 0x2000}});
    for (int i = 0; i <= k; ++i) {
      uint64_t node = base + 0x10 * static_cast<uint64_t>(i);
      w.instance(node, kNode, 16, {{0, i < k ? node + 0x10 : 0}, {8, base + 0x800 + 0x10 * static_cast<uint64_t>(i)}});
      w.instance(base + 0x800 + 0x10 * static_cast<uint64_t>(i), kItem, 4, {});
    }
    std::vector<uint64_t> stable, step;
    for (int i = 0; i < 5; ++i) {
      stable.push_back(base + 0x1100 + 0x10 * static_cast<uint64_t>(i));
      w.instance(stable.back(), kItem, 4, {});
    }
    for (int i = 0; i < steps[k]; ++i) {
      step.push_back(base + 0x2100 + 0x10 * static_cast<uint64_t>(i));
      w.instance(step.back(), kItem, 4, {});
    }
    w.obj_array(base + 0x1000, kObjArray, stable);
    w.obj_array(base + 0x2000, kObjArray, step);
    dumps.push_back(w.finish());
  }
  TkScratch s;
  Read r = fs_read(s, dumps);
  ASSERT_EQ(r.rr.kind, ReadResult::OK) << r.rr.message;
  for (int i = 0; i < 3; ++i)
    path_growth(r.set.get(), i);
  HeapDumpData *d = r.d();
  // The holder of each item of the last dump, by the item's serial.
  std::map<uint32_t, std::string> heldBy;
  d->for_each_object([&](EntryBase *n) {
    const char *name = d->class_name(n);
    if (!name || n->kind() == KIND_KLASS)
      return;
    for (uint32_t i = 0; i < n->getRefNum(); ++i)
      if (n->getRefs()[i])
        heldBy[n->getRefs()[i]] = std::string(name) == "Node" ? "chain" : "array";
  });
  int young = 0, old = 0;
  d->for_each_object([&](EntryBase *n) {
    if (n->kind() == KIND_KLASS || std::string(d->class_name(n) ? d->class_name(n) : "") != "Item")
      return;
    if (heldBy[n->serial] == "chain") {
      EXPECT_EQ(n->age(), 1u) << "an item of the growing chain";
      ++young;
    } else {
      EXPECT_EQ(n->age(), 0u) << "an item of a list that stays";
      ++old;
    }
  });
  EXPECT_EQ(young, 3);
  EXPECT_EQ(old, 9);
  EXPECT_EQ(d->current_age, 0u);
}

} // namespace
