// Leak candidate classes, their weights, and the marking, depth and upper
// object walks over the newest dump.
#include <random>

#include "dump_fixture.h"
#include "heapAudit.h"
#include "heapAuditTable.h"
#include "leakCandidate.h"
#include "leakObjectArray.h"
#include "strongComponent.h"

namespace {

using Leak = DumpFixture;

// A dump with class G (instance words w) and class H, from its time.
std::string grown(int second, long words, int age = 0, bool with_g = true) {
  std::string t = "header time=2009-04-20T01:20:" + std::to_string(second) +
                  "\nname id=0x10 text=G\nname id=0x11 text=H\nclass id=0x300 name=0x11 isize=2\n";
  if (with_g)
    t += "class age=" + std::to_string(age) + " id=0x200 name=0x10 isize=2\nsizes list=0x200:1:" +
         std::to_string(words) + ",0x300:1:7\n";
  else
    t += "sizes list=0x300:1:7\n";
  return t;
}

TEST_F(Leak, GrowthIsTheRoundedSlope) {
  struct {
    std::vector<long> words;
    long growth; // 0: no candidate
  } cases[] = {
      {{100, 150, 200}, 50},
      {{200, 150, 100}, 0},
      {{100, 100, 101}, 1},
      {{100, 100, 100}, 0},
      {{5, 1000}, 995},
  };
  for (auto &c : cases) {
    std::vector<std::string> dumps;
    for (size_t i = 0; i < c.words.size(); ++i)
      dumps.push_back(grown(static_cast<int>(10 + i), c.words[i]));
    read(dumps);
    std::unique_ptr<ClassSizeInfo> list(resolve_leak_classes(set.get(), false));
    SCOPED_TRACE(c.words.back());
    if (!c.growth) {
      EXPECT_EQ(list->count, 0);
      continue;
    }
    ASSERT_EQ(list->count, 1) << "the class H does not grow";
    EXPECT_EQ(list->rows[0].total_words, static_cast<uint32_t>(c.growth));
    EXPECT_EQ(list->rows[0].state, static_cast<uint32_t>(BS_LARGE));
    EXPECT_EQ(list->rows[0].row_kind, static_cast<uint32_t>(ROW_INSTANCE));
    EXPECT_EQ(list->rows[0].object_count, 0u);
  }
}

TEST_F(Leak, AClassMissingOrReloadedIsNeverACandidate) {
  read({grown(10, 100, 0, false), grown(11, 200), grown(12, 300)});
  std::unique_ptr<ClassSizeInfo> list(resolve_leak_classes(set.get(), false));
  EXPECT_EQ(list->count, 0) << "missing from the first dump";
  read({grown(10, 100, 1), grown(11, 200, 2), grown(12, 300, 2)});
  list.reset(resolve_leak_classes(set.get(), false));
  EXPECT_EQ(list->count, 0) << "loaded anew: another age";
}

TEST_F(Leak, WeightsAreGrowthOverTheSmallest) {
  std::unique_ptr<ClassSizeInfo> list(ClassSizeInfo::empty(2, nullptr));
  list->rows[0].total_words = 4;
  list->rows[1].total_words = 10;
  set_class_weights(list.get());
  EXPECT_EQ(list->rows[0].weight, 1.0);
  EXPECT_EQ(list->rows[1].weight, 2.5);
}

// The first dump has age 1; objects of age 2 are young. L grows.
const char kFirst[] = "header time=2009-04-20T01:20:10\nage 1\nname id=0x10 text=L\nname id=0x11 text=O\n"
                      "class id=0x200 name=0x10 isize=2\nclass id=0x208 name=0x11 isize=2\n"
                      "sizes list=0x200:1:10\n";

std::string lastDump(const std::string &objects) {
  return std::string("header time=2009-04-20T01:20:20\nage 2\nname id=0x10 text=L\nname id=0x11 text=O\n"
                     "class id=0x200 name=0x10 isize=2\nclass id=0x208 name=0x11 isize=2\n"
                     "sizes list=0x200:3:30\n") +
         objects;
}

struct Walks {
  std::unique_ptr<ClassSizeInfo> list;
  std::unique_ptr<StrongComponentSet> cs;
  int marked = 0;
};

// The components, the leak classes and the marking walk (with reached:
// also what that walk reached).
Walks runWalks(HeapDumpDataSet *set, SerialBits *reached = nullptr) {
  Walks w;
  w.cs.reset(StrongComponentSet::build(set->data.back().get(), false));
  w.list.reset(resolve_leak_classes(set, false));
  w.marked = mark_leak_candidates(set, w.cs.get(), w.list.get(), reached);
  return w;
}

TEST_F(Leak, MarkingFollowsWhatReachesYoungCandidates) {
  // root -> A -> B -> young L; C (old L) alone; D holds B as well.
  HeapDumpData *d = read({kFirst, lastDump("instance age=1 id=0x1000 class=0x208 values=0x1008\n"
                                           "instance age=1 id=0x1008 class=0x208 values=0x1010\n"
                                           "instance age=2 id=0x1010 class=0x200\n"
                                           "instance age=1 id=0x1018 class=0x200\n"
                                           "instance age=1 id=0x1020 class=0x208 values=0x1008\n"
                                           "root kind=jni_global obj=0x1000\nroot kind=jni_global obj=0x1018\n"
                                           "root kind=jni_global obj=0x1020\n")});
  Walks w = runWalks(set.get());
  ASSERT_EQ(w.list->count, 1);
  EXPECT_EQ(w.marked, 4) << "A, B, the young object, and D through B met again";
  auto marked = [d](uint32_t s) { return (d->find(s)->flags & FLAG_MARK2) != 0; };
  EXPECT_TRUE(marked(3));
  EXPECT_TRUE(marked(4));
  EXPECT_TRUE(marked(5));
  EXPECT_FALSE(marked(6)) << "an old object of a candidate class";
  EXPECT_TRUE(marked(7));

  std::unique_ptr<DepthTable> depth(build_depth_table(set.get(), w.cs.get()));
  int32_t v = -9;
  EXPECT_TRUE(depth->find(5, &v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(depth->find(7, &v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(depth->find(6, &v));
  EXPECT_EQ(depth->count, 4);
  EXPECT_EQ(depth->max_depth, 2);

  std::unique_ptr<UpperObjectTable> up(resolve_upper_objects(set.get()));
  HolderList h = up->find(4);
  ASSERT_TRUE(h);
  ASSERT_EQ(h.size(), 2u) << "A and D";
  EXPECT_EQ(h[0]->serial, 3u);
  EXPECT_EQ(h[1]->serial, 7u);
  h = up->find(3);
  ASSERT_TRUE(h);
  EXPECT_EQ(h.size(), 0u) << "held by a root only";
}

TEST_F(Leak, AComponentWithAYoungMemberIsMarkedWhole) {
  // root -> R -> (P <-> Q), Q young L; R also holds P twice.
  HeapDumpData *d = read({kFirst, lastDump("instance age=1 id=0x1000 class=0x208 values=0x1008,0x1008\n"
                                           "instance age=1 id=0x1008 class=0x208 values=0x1010\n"
                                           "instance age=2 id=0x1010 class=0x200 values=0x1008\n"
                                           "root kind=jni_global obj=0x1000\n")});
  Walks w = runWalks(set.get());
  ASSERT_EQ(w.cs->size, 2);
  EXPECT_EQ(w.marked, 1 + 2 + 1) << "the component, its two members, and R";
  EXPECT_TRUE(w.cs->component(1)->flags & FLAG_MARK2);
  EXPECT_TRUE(d->find(3)->flags & FLAG_MARK2);
  EXPECT_EQ(component_of(w.cs.get(), d->find(4)), w.cs->component(1));
  EXPECT_EQ(component_of(w.cs.get(), d->find(3)), nullptr);

  std::unique_ptr<DepthTable> depth(build_depth_table(set.get(), w.cs.get()));
  int32_t v = -9;
  EXPECT_TRUE(depth->find(w.cs->component(1)->serial, &v));
  EXPECT_EQ(v, 1) << "the component takes the depth of the member it is met through";

  std::unique_ptr<UpperObjectTable> up(resolve_upper_objects(set.get()));
  HolderList h = up->find(4);
  ASSERT_TRUE(h);
  ASSERT_EQ(h.size(), 2u) << "R once (two fields), and Q";
  EXPECT_EQ(h[0]->serial, 3u);
  EXPECT_EQ(h[1]->serial, 5u);
}

// The collecting walk's table, one line an entry: node, holder, slot,
// depth, component, weights and the set's elements.
std::string tableText(HeapDumpDataSet *set, Walks &w, bool walk_all) {
  std::unique_ptr<DepthTable> depth(build_depth_table(set, w.cs.get()));
  std::unique_ptr<UpperObjectTable> up(resolve_upper_objects(set));
  LeakObjectTable t(w.cs.get(), up.get());
  collect_leak_objects(set, &t, w.list.get(), depth.get(), walk_all);
  std::string out;
  for (int32_t i = 0; i <= t.last; ++i) {
    const LeakObjectEntry &e = t.entries[static_cast<size_t>(i)];
    out += std::to_string(e.serial) + "<" + std::to_string(e.holder_serial) + ":" + std::to_string(e.slot) + " d" +
           std::to_string(e.depth) + " c" + std::to_string(e.component_number) + " w" + std::to_string(e.weight) +
           " x" + std::to_string(e.excess) + " {";
    std::vector<uint32_t> elems;
    e.set->for_each([&](uint32_t s) { elems.push_back(s); });
    std::sort(elems.begin(), elems.end());
    for (uint32_t s : elems)
      out += std::to_string(s) + ",";
    out += "}\n";
  }
  return out;
}

TEST_F(Leak, WhatReachesAYoungObjectPastTheMarksIsCollected) {
  // W (a weak map) -> K; K's static -> Y (young L); K's loader is D, and
  // D -> K. Marking from W meets D through K's loader while K is still
  // open, so D stays unmarked; the collecting walk refuses W and starts
  // at D's own root, where D holds K and through it Y.
  HeapDumpData *d = read({kFirst, lastDump("name id=0x12 text=java/util/WeakHashMap\n"
                                           "class id=0x210 name=0x12\n"
                                           "class id=0x220 loader=0x1008 statics=0:0:2:0x1010\n"
                                           "instance age=1 id=0x1000 class=0x210 values=0x220\n"
                                           "instance age=1 id=0x1008 class=0x208 values=0x220\n"
                                           "instance age=2 id=0x1010 class=0x200\n"
                                           "root kind=jni_global obj=0x1000\nroot kind=jni_global obj=0x1008\n")});
  Walks w = runWalks(set.get());
  const uint32_t k = 4, holder = 6, young = 7;
  ASSERT_EQ(d->find(holder)->kind(), static_cast<uint32_t>(KIND_INSTANCE));
  EXPECT_FALSE(d->find(holder)->flags & FLAG_MARK2) << "the case needs the holder left unmarked";
  EXPECT_TRUE(d->find(k)->flags & FLAG_MARK2);
  std::string table = tableText(set.get(), w, false);
  EXPECT_EQ(table, tableText(set.get(), w, true));
  EXPECT_NE(table.find(std::to_string(holder) + "<" + std::to_string(holder) + ":-1"), std::string::npos)
      << "the loader's entry, from its own root:\n"
      << table;
  EXPECT_NE(table.find(std::to_string(young) + "<" + std::to_string(k) + ":0"), std::string::npos) << table;
}

// Random graphs: classes with loaders and statics, instances and arrays
// with references anywhere (cycles, components), young and old objects of
// the growing class, roots of every rank. The holders found by one pass
// over the reached objects are the walk's, and the collecting walk that
// skips what reaches no young object fills the same table as the walk of
// everything.
TEST_F(Leak, OnePassAndThePrunedWalkAgreeWithTheFullWalks) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int n = 20 + round * 3;
    auto id = [](int i) {
      char b[16];
      snprintf(b, sizeof b, "0x%x", 0x1000 + 8 * i);
      return std::string(b);
    };
    auto pick = [&](int none) { return std::uniform_int_distribution<int>(0, n - 1 + none)(rng); };
    // Mostly objects, some classes, some nulls.
    auto ref = [&] {
      int i = pick(6);
      return i < n ? id(i) : i < n + 3 ? "0x" + std::to_string(220 + i - n) : std::string("0");
    };
    std::string text = "name id=0x12 text=java/util/WeakHashMap\nclass id=0x210 name=0x12\n";
    for (int c = 0; c < 3; ++c)
      text += "class id=0x" + std::to_string(220 + c) + " super=" + (c ? "0x208" : "0") + " loader=" + ref() +
              " domain=" + ref() + " statics=0:0:2:" + ref() + ",0:0:2:" + ref() + "\n";
    for (int i = 0; i < n; ++i) {
      int kind = pick(0) % 8;
      std::string values = ref();
      for (int v = pick(0) % 3; v > 0; --v)
        values += "," + ref();
      if (kind == 0)
        text += "objarray age=2 id=" + id(i) + " class=0x208 elements=" + values + "\n";
      else
        text += "instance age=" + std::string(kind < 3 ? "2" : "1") + " id=" + id(i) + " class=" +
                (kind < 5 ? "0x200" : kind == 5 ? "0x210" : "0x208") + " values=" + values + "\n";
    }
    for (int r = 0; r < 4; ++r)
      text += "root kind=" + std::string(r == 0 ? "sticky_class obj=0x220" : r == 1 ? "jni_global obj=" + id(pick(0))
                                                                                      : "java_frame obj=" + id(pick(0))) +
              "\n";
    text += "root kind=jni_global obj=0x221\n";
    HeapDumpData *d = read({kFirst, lastDump(text)});
    SCOPED_TRACE(text);
    SerialBits reached;
    Walks w = runWalks(set.get(), &reached);
    std::unique_ptr<UpperObjectTable> walked(resolve_upper_objects(set.get()));
    std::unique_ptr<UpperObjectTable> passed(resolve_upper_objects(set.get(), &reached));
    for (uint32_t s = 0; s < d->serial_limit(); ++s) {
      HolderList a = walked->find(s), b = passed->find(s);
      ASSERT_EQ(bool(a), bool(b)) << "serial " << s;
      if (a) {
        EXPECT_TRUE(a == b) << "serial " << s;
      }
    }
    EXPECT_EQ(tableText(set.get(), w, false), tableText(set.get(), w, true));
  }
}

// Without marks, what reaches the young object is found pass by pass, up
// and down the serials: A(3) -> D(7) -> Y(5); C(6) -> A; B(4) -> C. Each
// pass adds one, in a direction opposite to the pass before.
TEST_F(Leak, WhatReachesAYoungObjectIsFoundInPassesBothWays) {
  HeapDumpData *d = read({kFirst, lastDump("instance age=1 id=0x1000 class=0x208 values=0x1018\n"
                                           "instance age=1 id=0x1008 class=0x208 values=0x1014\n"
                                           "instance age=2 id=0x1010 class=0x200\n"
                                           "instance age=1 id=0x1014 class=0x208 values=0x1000\n"
                                           "instance age=1 id=0x1018 class=0x208 values=0x1010\n"
                                           "instance age=1 id=0x1020 class=0x208 values=0x1008,0\n")});
  std::unique_ptr<ClassSizeInfo> list(resolve_leak_classes(set.get(), false));
  ASSERT_EQ(list->count, 1);
  for (uint32_t s = 0; s < d->serial_limit(); ++s) {
    if (EntryBase *n = d->find(s)) {
      ASSERT_FALSE(n->flags & FLAG_MARK2);
    }
  }
  SerialBits live;
  live_objects(set.get(), list.get(), &live);
  std::string found;
  for (uint32_t s = 1; s < d->serial_limit(); ++s)
    found += live.test(s) ? '1' : '0';
  EXPECT_EQ(found, "00111111") << "the classes reach nothing; every object reaches the young one";
}

} // namespace
