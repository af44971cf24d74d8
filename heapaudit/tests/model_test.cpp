// The reader and the model, on small dumps written by the dump writer.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classSizeInfo.h"
#include "leakResults.h"
#include "heapAudit.h"
#include "heapDumpData.h"
#include "heapdump.h"
#include "strongComponent.h"
#include "testkit.h"
#include "utils.h"
#include "dump_fixture.h"

namespace {

using Model = DumpFixture;

// The perm range here covers class id 0x150, and the first test expects that class to carry
// FLAG_PERM.
const char kHeader[] = "header bits=32 version=2 time=2009-04-20T01:20:29 perm=0x100-0x200\n";

// Serials follow record order: class 1, 0x1000 gets 2, 0x1008 gets 3, and 0x1000 again gets 4. A
// repeated id moves its serial to the later record, so every reference to 0x1000 resolves to 4 and
// serial 2 is left empty.
TEST_F(Model, IdsBecomeSerialsAndTheLaterRecordWins) {
  HeapDumpData *d = read({std::string(kHeader) +
                          "class id=0x150 name=0x10 isize=3\n"
                          "instance id=0x1000 class=0x150 values=0x1008,0x9999\n"
                          "instance id=0x1008 class=0x150 values=0x1000\n"
                          "instance id=0x1000 class=0x150 values=0\n" // the same id again
                          "name id=0x10 text=A\n"});
  // Four of the five lines count; the name record is not part of record_count.
  EXPECT_EQ(d->record_count, 4);
  EXPECT_EQ(d->klass_count, 1);
  // Four serials are in use and max_serial reads 5, one past the last. The later tests show the
  // same offset, for example 41 serials and max_serial 42.
  EXPECT_EQ(d->max_serial, 5u);
  EXPECT_EQ(d->find(2), nullptr) << "the first record's serial went to the later one";
  EntryBase *b = static_cast<EntryBase *>(d->find(3));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->refs[0], 4u) << "a reference to the id finds the later serial";
  EntryBase *a = static_cast<EntryBase *>(d->find(4));
  // values=0 is a null reference and stays 0, so refs use 0 for no object.
  EXPECT_EQ(a->refs[0], 0u);
  EXPECT_TRUE(d->find(1)->flags & FLAG_PERM);
  EXPECT_STREQ(d->class_name(a), "A");
  // Both records stay in the object table; the hidden one at its own
  // record position.
  EXPECT_EQ(order(d), (std::vector<uint32_t>{1, 3, 4, 4}));
  // for_each_object walks the object table, not the serial map, so it meets both records under
  // serial 4. The visible one comes first, then the hidden earlier record, which still holds its
  // reference to 0x1008 (serial 3).
  std::vector<EntryBase *> seen;
  d->for_each_object([&](EntryBase *e) {
    if (e->serial == 4)
      seen.push_back(static_cast<EntryBase *>(e));
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], a);
  EXPECT_EQ(seen[1]->refs[0], 3u);
}

// The same graph under id layouts the reader stores differently: dense
// ids of one stride (a direct array), ids spread over the whole range (a
// hash table), ids of odd stride. A reference to an id the dump lacks
// resolves to nothing in each, also one inside the dense range but off
// its stride, and one below its lowest id.
TEST_F(Model, IdLayoutsResolveAlike) {
  // In each layout the class and three instances take serials 1 to 4. offStride lies inside the
  // dense range but between ids, and below lies under the lowest id; both must resolve to 0.
  const struct {
    const char *name;
    uint32_t klass, a, b, c, offStride, below;
  } layouts[] = {
      {"dense, stride 8", 0x1000, 0x1008, 0x1010, 0x1018, 0x100c, 0x0ff8},
      {"spread", 0x10, 0x7fff0000, 0x00123400, 0xfedc0000, 0x7fff0004, 0x8},
      {"dense, stride 1", 0x2001, 0x2002, 0x2003, 0x2005, 0x2004, 0x2000},
  };
  for (const auto &l : layouts) {
    // Ids are written in decimal here, which the reader accepts as well as hex.
    auto id = [](uint32_t v) { return std::to_string(v); };
    HeapDumpData *d = read({std::string(kHeader) + "name id=0x10 text=A\nclass id=" + id(l.klass) +
                            " name=0x10 isize=4\n"
                            "instance id=" + id(l.a) + " class=" + id(l.klass) + " values=" + id(l.b) + "," +
                            id(l.c) + "," + id(l.offStride) + "," + id(l.below) + "\n"
                            "instance id=" + id(l.b) + " class=" + id(l.klass) + " values=" + id(l.a) + "\n"
                            "instance id=" + id(l.c) + " class=" + id(l.klass) + "\n"});
    // a holds b, c, offStride and below in that order, so refs 0 and 1 are serials 3 and 4 and the
    // last two are 0. b's only value points back at a (serial 2).
    EntryBase *a = static_cast<EntryBase *>(d->find(2));
    ASSERT_NE(a, nullptr) << l.name;
    ASSERT_EQ(a->ref_count, 4u) << l.name;
    EXPECT_EQ(a->refs[0], 3u) << l.name;
    EXPECT_EQ(a->refs[1], 4u) << l.name;
    EXPECT_EQ(a->refs[2], 0u) << l.name << ": off the stride";
    EXPECT_EQ(a->refs[3], 0u) << l.name << ": below the lowest id";
    EXPECT_EQ(static_cast<EntryBase *>(d->find(3))->refs[0], 2u) << l.name;
    EXPECT_EQ(a->klass, 1u) << l.name;
  }
}

// Classes in a region of their own below densely numbered objects (as a
// JVM agent numbers them): the objects go to the direct array, the class
// to the other table, and both resolve, as do ids missing from either.
TEST_F(Model, ADenseWindowAboveScatteredIds) {
  std::string text = std::string(kHeader) + "name id=0x10 text=A\nclass id=0x1100 name=0x10 isize=4\n";
  // The 40 instances take consecutive ids from base, far above the class at 0x1100.
  const uint32_t base = 0x1000000;
  for (uint32_t i = 0; i < 40; ++i)
    text += "instance id=" + std::to_string(base + i) + " class=4352 values=" +
            std::to_string(i + 1 < 40 ? base + i + 1 : 0) + ",4352," + std::to_string(base + 1000) + ",4608\n";
  HeapDumpData *d = read({text});
  // The class takes serial 1 and the 40 instances 2 to 41, so max_serial is 42.
  ASSERT_EQ(d->max_serial, 42u);
  for (uint32_t s = 2; s <= 41; ++s) {
    EntryBase *e = static_cast<EntryBase *>(d->find(s));
    ASSERT_NE(e, nullptr) << s;
    EXPECT_EQ(e->klass, 1u);
    EXPECT_EQ(e->refs[0], s < 41 ? s + 1 : 0u) << s;
    EXPECT_EQ(e->refs[1], 1u) << "the class, outside the window";
    EXPECT_EQ(e->refs[2], 0u) << "missing, inside the window's reach";
    EXPECT_EQ(e->refs[3], 0u) << "missing, among the scattered ids";
  }
}

TEST_F(Model, WideIdsKeepTheirLowHalf) {
  // Only the low 32 bits of an id take part in lookup. The instance's class 0x150 matches class
  // 0x500000150, and its reference 0x700001000 matches its own id 0x100001000, so it refers to
  // itself.
  HeapDumpData *d = read({"header bits=64 version=2\n"
                          "class id=0x500000150 isize=3\n"
                          "instance id=0x100001000 class=0x150 values=0x700001000\n"});
  // bits=64 sets id and word size to 8 bytes and hex_width to 16.
  EXPECT_EQ(d->id_size, 8u);
  EXPECT_EQ(d->word_size, 8u);
  EXPECT_EQ(d->hex_width, 16);
  EntryBase *e = static_cast<EntryBase *>(d->find(2));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->klass, 1u) << "0x150 names the class whose id ends so";
  EXPECT_EQ(e->refs[0], 2u) << "the same low half: the same serial";
}

TEST_F(Model, SizesOfNodes) {
  HeapDumpData *d = read({std::string(kHeader) +
                          "class id=0x150 isize=5 ksize=0 fields=1:2,3:4 statics=5:6:2:0\n"
                          "class id=0x160 super=0x150 isize=7 fields=1:2,3:4,5:6\n"
                          "class id=0x170 super=0x160 isize=-4\n"
                          "method id=0x900 class=0x160 name=0\nmethod id=0x901 class=0x160 name=0\n"
                          "instance id=0x1000 class=0x150\n"
                          "instance id=0x1010 class=0x9999\n"
                          "objarray id=0x1020 class=0x150 elements=0,0,0\n"
                          "primarray id=0x1030 class=0x150 type=5 length=7\n"
                          "primarray id=0x1040 class=0x150 type=11 length=3\n"});
  // Worked sizes in words, with integer division by 4. For each class row, methods, fields and
  // statics plus 600 give 603 / 4 = 150. Class 2 adds its two methods and the one field beyond its
  // super class's two. Class 3 declares fewer fields than its super class's three, and the
  // difference counts as 0. Arrays add 3 words: three elements give 6, and the byte counts 14 and
  // 24 give 3 + 3 and 6 + 3.
  struct {
    uint32_t serial, words;
  } cases[] = {
      {1, (0 + 2 + 1 + 600) / 4}, // methods, fields, statics
      {2, (2 + 1 + 0 + 600) / 4}, // what the class adds to its super class
      {3, 600 / 4},               // fewer fields than the super class: no wrap
      {4, 5}, {5, 0},             // an instance of a missing class has no size
      {6, 3 + 3}, {7, 14 / 4 + 3}, {8, 24 / 4 + 3},
  };
  for (auto &c : cases)
    EXPECT_EQ(d->size_of(d->find(c.serial)), c.words) << c.serial;
  EXPECT_EQ(static_cast<KlassEntry *>(d->find(3))->size_instance, 0u) << "a negative size reads as 0";
}

TEST_F(Model, VersionOneDividesInstanceSizesAndFindsArrayClasses) {
  // Version 1 divides isize by 4, so 16 becomes 4. Array 0x1030 has no class and is held by
  // instances of class 1 and class 2; it takes class 2.
  HeapDumpData *d = read({"header version=1\n"
                          "class id=0x150 isize=16\nclass id=0x160 isize=8\n"
                          "instance id=0x1000 class=0x150 values=0x1030\n"
                          "instance id=0x1010 class=0x160 values=0x1030\n"
                          "primarray id=0x1030 type=8 length=4\n"
                          "primarray id=0x1040 type=8 length=4\n"},
                         DETECT_TOTAL);
  EXPECT_EQ(static_cast<KlassEntry *>(d->find(1))->size_instance, 4u);
  EXPECT_EQ(d->find(5)->klass, 2u) << "the last holder in object-table order";
  EXPECT_EQ(d->find(6)->klass, 0u) << "nothing holds it";
  EXPECT_EQ(d->class_name(d->find(6)), nullptr);
}

TEST_F(Model, OldPrimitiveArraysAreDroppedWhenDetecting) {
  const std::string first = std::string(kHeader) + "age 3\nprimarray age=3 id=0x1000 class=0 type=8 length=1\n"
                                                   "primarray age=4 id=0x1008 class=0 type=8 length=1\n";
  const std::string last = std::string(kHeader) + "age 5\nprimarray age=2 id=0x1000 class=0 type=8 length=1\n"
                                                  "primarray age=5 id=0x1008 class=0 type=8 length=1\n"
                                                  "instance id=0x2000 class=0 values=0x1000,0x1008\n";
  // In the newest dump, of age 5, the array of age 2 is dropped and the one of age 5 is kept, as
  // h->refs shows. The dropped record still counts but has no place in the object table.
  HeapDumpData *d = read({first, last}, DETECT_TOTAL);
  EXPECT_EQ(d->record_count, 3) << "dropped arrays are still counted";
  EXPECT_EQ(order(d).size(), 2u);
  EntryBase *h = static_cast<EntryBase *>(d->find(2));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->refs[0], 0u) << "a dropped array is no object";
  EXPECT_NE(h->refs[1], 0u);
  EXPECT_EQ(order(set->data[0].get()).size(), 1u) << "the first dump drops by its own age too";

  // With flags 0 the same two dumps keep all three records.
  d = read({first, last}, 0);
  EXPECT_EQ(order(d).size(), 3u) << "nothing is dropped without detection";
}

// Records what a walk visits, and its result.
class Trace : public Visitor {
public:
  // seen collects "serial@depth<holder:slot " on each visit and "/serial " on each leave; holder 0
  // means none.
  std::string seen;
  // quiet skips building the string, for the million-node walk where only the result is checked.
  bool quiet = false;
  // FLAG_VISIT refuses a node met before, which ends cycles and lets each node appear once.
  // Callers run clear_marks first so flags left by an earlier walk do not block this one.
  bool enter(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *) override {
    if (n->flags & FLAG_VISIT)
      return false;
    n->flags |= FLAG_VISIT;
    return true;
  }
  // Each visited node reports 1 and traverse adds these up, so the result counts the nodes
  // entered.
  bool visit(HeapDumpData *, EntryBase *n, int depth, EntryBase *h, int slot, long *r) override {
    *r = 1;
    if (quiet)
      return true;
    seen += std::to_string(n->serial) + "@" + std::to_string(depth) + "<" + std::to_string(h ? h->serial : 0) + ":" +
            std::to_string(slot) + " ";
    *r = 1;
    return true;
  }
  void leave(HeapDumpData *, EntryBase *n, int, EntryBase *, int, long *) override {
    if (!quiet)
      seen += "/" + std::to_string(n->serial) + " ";
  }
};

TEST_F(Model, TraverseVisitsInSlotOrderThenTheClassLinks) {
  HeapDumpData *d = read({std::string(kHeader) +
                          "class id=0x150 super=0x160 loader=0x1010 domain=0x1020 statics=0:0:2:0x1000\n"
                          "class id=0x160\n"
                          "instance id=0x1000 class=0x160 values=0x1010,0x1000\n"
                          "instance id=0x1010 class=0x160\n"
                          "instance id=0x1020 class=0x160\n"});
  Trace t;
  d->clear_marks();
  // The walk starts at class 1 with depth -1, no holder and slot -1. The static (slot 0) leads to
  // 3 at depth 0, and 3's first value leads to 4 at depth 1; 3's self reference is refused. The
  // class links then follow with slot -1: the loader 4 is already seen and the domain 5 is new.
  // Super class 2 never appears, and the result 4 counts nodes 1, 3, 4 and 5.
  long r = d->find(1)->traverse(d, &t, -1, nullptr, -1);
  EXPECT_EQ(t.seen, "1@-1<0:-1 3@0<1:0 4@1<3:0 /4 /3 5@0<1:-1 /5 /1 ");
  EXPECT_EQ(r, 4) << "each node's result adds up the walk below it";
}

TEST_F(Model, FieldsOfReferencesAndWeakMaps) {
  HeapDumpData *d = read({std::string(kHeader) +
                          "name id=0x10 text=java/util/WeakHashMap\nname id=0x11 text=LX;\nname id=0x12 text=table\n"
                          "name id=0x13 text=S\nname id=0x14 text=INSTANCE\n"
                          "class id=0x150 name=0x10 fields=0x11:0x12\n"
                          "class id=0x160 name=0x13 statics=0x11:0x14:2:0x1000\n"
                          "instance id=0x1000 class=0x150 values=0\n"
                          "objarray id=0x1010 class=0x160 elements=0x1000\n"});
  // Serials are class 1 (WeakHashMap), class 2 (S), instance 3 and array 4. field_of_reference
  // reports the class name, signature and field name behind a node's reference. Instance 3's
  // reference 0 is its class's field table, class S's is its static INSTANCE, and the array's has
  // a class name but no field. Passing true yields "(StComp)".
  const char *k, *sig, *name;
  d->field_of_reference(3, 0, false, &k, &sig, &name);
  EXPECT_STREQ(k, "java/util/WeakHashMap");
  EXPECT_STREQ(sig, "LX;");
  EXPECT_STREQ(name, "table");
  d->field_of_reference(2, 0, false, &k, &sig, &name);
  EXPECT_STREQ(name, "INSTANCE");
  d->field_of_reference(4, 0, false, &k, &sig, &name);
  EXPECT_STREQ(k, "S");
  EXPECT_EQ(name, nullptr) << "array elements have no field";
  d->field_of_reference(3, 0, true, &k, &sig, &name);
  EXPECT_STREQ(k, "(StComp)");
  // is_weak_map goes by class name. The class object 1 qualifies because its own name stands as
  // its class name.
  EXPECT_TRUE(d->is_weak_map(d->find(3)));
  EXPECT_TRUE(d->is_weak_map(d->find(1))) << "a class object's class name is its own";
  EXPECT_FALSE(d->is_weak_map(d->find(2)));
}

TEST_F(Model, ComponentsAndTheirNumbers) {
  // 1<->2 (and 3 holds both), 4->4 alone, 5<->6<->7 a ring of three,
  // 8<->9 another pair found after the ring.
  HeapDumpData *d = read({std::string(kHeader) +
                          "instance id=0x10 values=0x18,0x38\n"
                          "instance id=0x18 values=0x10\n"
                          "instance id=0x20 values=0x10,0x18\n"
                          "instance id=0x28 values=0x28\n"
                          "instance id=0x30 values=0x38\n"
                          "instance id=0x38 values=0x40\n"
                          "instance id=0x40 values=0x30\n"
                          "instance id=0x48 values=0x50\n"
                          "instance id=0x50 values=0x48\n"
                          "primarray id=0x58 class=0 type=8 length=1\n"});
  // By serial the graph is 1->2,6; 2->1; 3->1,2; 4->4; 5->6->7->5; 8<->9; and 10 holds nothing.
  // That gives three components plus the unused slot 0, with the largest numbered first.
  std::unique_ptr<StrongComponentSet> cs(StrongComponentSet::build(d, true));
  ASSERT_EQ(cs->size, 4);
  EXPECT_EQ(cs->table[0], nullptr);
  StrongComponent *ring = cs->component(1);
  EXPECT_EQ(ring->member_count, 3u);
  EXPECT_EQ(ring->members[0]->serial, 5u);
  // Equal sizes: the Shell sort keeps the pair found first ahead, so the
  // later one takes the smaller number.
  EXPECT_EQ(cs->component(2)->min_member_serial, 8u);
  StrongComponent *pair = cs->component(3);
  EXPECT_EQ(pair->min_member_serial, 1u);
  // The pair's members hold three references in all (1->2, 1->6, 2->1). One of them leaves the
  // pair, to 6, and refs lists that target, then 0.
  EXPECT_EQ(pair->ref_count, 3u);
  EXPECT_EQ(pair->ext_count, 1u);
  EXPECT_EQ(pair->refs[0], 6u) << "what the pair holds outside itself";
  EXPECT_EQ(pair->refs[1], 0u);
  EXPECT_EQ(d->find(1)->component(), 3u);
  EXPECT_EQ(d->find(3)->component(), 0u) << "holding both does not join";
  EXPECT_EQ(d->find(4)->component(), 0u) << "a self reference is no component";
  EXPECT_EQ(pair->serial, d->max_serial - 1) << "components take serials after the objects";
  EXPECT_TRUE(ring->is_member(6));
  EXPECT_FALSE(ring->is_member(4));
}

TEST_F(Model, NumbersFrom4095OnShareOneValue) {
  std::string text = kHeader;
  // Each step writes two instances that point at each other, so 4100 pairs give 4100 components
  // and a size of 4101 with slot 0 unused.
  for (int i = 0; i < 4100; ++i) {
    char line[128];
    snprintf(line, sizeof line, "instance id=%#x values=%#x\ninstance id=%#x values=%#x\n", 0x1000 + i * 16,
             0x1008 + i * 16, 0x1008 + i * 16, 0x1000 + i * 16);
    text += line;
  }
  HeapDumpData *d = read({text});
  std::unique_ptr<StrongComponentSet> cs(StrongComponentSet::build(d, false));
  ASSERT_EQ(cs->size, 4101);
  // A node's component() stops at 4095: members of components 4095 and 4100 both read 4095, while
  // the component's number keeps 4100. An exact number above that comes from the component set,
  // not from the node.
  EXPECT_EQ(cs->component(4094)->members[0]->component(), 4094u);
  EXPECT_EQ(cs->component(4095)->members[0]->component(), 4095u);
  EXPECT_EQ(cs->component(4100)->members[1]->component(), 4095u);
  EXPECT_EQ(cs->component(4100)->number, 4100u);
}

TEST_F(Model, AChainOfAMillionNeedsNoDeepStack) {
  // Written record by record: one long chain closed into a ring.
  HdWriter w;
  HdHeader h;
  hd_header(&w, h);
  hd_class(&w, HdClass{});
  const uint32_t n = 1000000;
  // Ids step by 8 from 0x1000 in 64-bit arithmetic. The modulo makes the last instance point back
  // at the first, closing the chain into one ring.
  for (uint32_t i = 0; i < n; ++i)
    hd_instance(&w, 1, 0x1000 + i * 8ull, 0, {0x1000 + ((i + 1) % n) * 8ull});
  hd_root(&w, HD_ROOT_JNI_GLOBAL, 0x1000, 1);
  // The dump is written by the writer, not from text, so the fixture's files, names and set are
  // filled here by hand before read_dump.
  files = {s.path("chain")};
  ASSERT_TRUE(hd_save(w, files[0]));
  names = {files[0].c_str()};
  set.reset(new HeapDumpDataSet(1));
  ASSERT_EQ(read_dump(set.get(), 0, names, ReadOptions()).kind, ReadResult::OK);
  HeapDumpData *d = set->data[0].get();
  std::unique_ptr<ClassSizeInfo> info(ClassSizeInfo::build_from_records(d, false));
  EXPECT_EQ(info->count, 2);
  Trace t;
  t.quiet = true;
  d->clear_marks();
  // Each of the n nodes is entered once and counts 1, so the result is n.
  EXPECT_EQ(d->find(2)->traverse(d, &t, -1, nullptr, -1), static_cast<long>(n));
  std::unique_ptr<StrongComponentSet> cs(StrongComponentSet::build(d, false));
  // The single ring is one component; size also counts the unused slot 0.
  ASSERT_EQ(cs->size, 2);
  EXPECT_EQ(cs->component(1)->member_count, n);
}

} // namespace

namespace {

TEST_F(Model, TheDifferenceTableStopsAtTheFirstRowWithoutAState) {
  HeapDumpData *d = read({std::string(kHeader) + "name id=0x10 text=Grows\nclass id=0x150 name=0x10\n"});
  std::unique_ptr<ClassSizeInfo> info(ClassSizeInfo::empty(4, d));
  ClassSizeEntry rows[4];
  rows[0].state = 0; // listed last: ends the listing
  rows[1] = {ROW_CLASS, 0x77, -1, 0, 9, 0, 3.0, BS_LARGE};
  rows[2] = {ROW_INSTANCE, 1, NameTable::instance().find("Grows", 5), 0, 50, 0, 2.5, BS_LARGE};
  rows[3] = {ROW_CLASS, 1, NameTable::instance().find("Grows", 5), 0, 20, 0, 1.0, BS_LARGE};
  // The listing runs from the last row towards the first and numbers from 1, so row 3 prints as
  // [1], row 2 as [2] and row 1 as [3]. Row 0 has state 0, so the listing stops there. A name
  // index of -1 prints as vanished instead of a class name.
  for (int i = 0; i < 4; ++i)
    info->rows[static_cast<size_t>(i)] = rows[i];
  std::string path = s.path("diff.txt");
  FILE *out = fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  LeakResults results;
  results.regions.emplace_back();
  // difference_rows turns the class rows into the region's diff, which write_leak_results prints
  // under the difference header.
  results.regions.back().diff = info->difference_rows(d);
  write_leak_results(out, results);
  fclose(out);
  EXPECT_EQ(tk_read_text(path), "**** Difference among all dumpdata ****\n"
                                "          Size   Weight Typ Class\n"
                                "[  1]       20        1 (C) Grows\n"
                                "[  2]       50      2.5 (I) Grows\n"
                                "[  3]        3 9{vanished...}\n"
                                "\n");
}

// A dump read on a second thread interns its names in a table of its own;
// merged after the dumps before it, the run's table ends as a one-thread
// run leaves it: known names keep their indices, new ones follow in the
// order the dump gave them.
TEST(TwoThreads, NamesMergeInTheSeriesOrder) {
  NameTable &run = NameTable::instance();
  auto in = [](NameTable &t, const char *s) { return t.intern(s, strlen(s)); };
  const int32_t a = in(run, "merge.A");
  std::unique_ptr<NameTable> own = NameTable::make_own();
  int32_t c = -1, a2 = -1, b = -1;
  // NameTable::instance() on this thread returns the table given to use_own until it is reset to
  // nullptr. The reader interns C, A and B, in that order, into its own table.
  std::thread reader([&] {
    NameTable::use_own(own.get());
    c = in(NameTable::instance(), "merge.C");
    a2 = in(NameTable::instance(), "merge.A");
    b = in(NameTable::instance(), "merge.B");
    NameTable::use_own(nullptr);
  });
  reader.join();
  EXPECT_EQ(run.find("merge.C", 7), -1) << "the run's table is not touched while the dump is read";
  // merge maps each index of own to one in run. Fixed entries keep theirs and A finds its existing
  // index, while C and B get new ones in the order own gave them, so B directly follows C.
  std::vector<int32_t> to = run.merge(*own);
  for (int32_t fixed : {NameTable::GC_ROOT, NameTable::STCOMP, NameTable::HASHTABLE_ENTRY, NameTable::HASHMAP_ENTRY})
    EXPECT_EQ(to[static_cast<size_t>(fixed)], fixed);
  EXPECT_EQ(to[static_cast<size_t>(a2)], a);
  EXPECT_EQ(to[static_cast<size_t>(c)], run.find("merge.C", 7));
  EXPECT_EQ(to[static_cast<size_t>(b)], to[static_cast<size_t>(c)] + 1);
}

// Messages of a thread that reads ahead are kept, filtered by level as
// they would be shown, and shown later with the steps that depend on the
// dumps before it in their places.
TEST(TwoThreads, KeptMessagesAreShownWithTheirSteps) {
  // silence_level is a static shared by all tests, so it is set here and put back to -1 at the
  // end.
  Utils::silence_level = 1;
  Utils::Capture kept;
  const std::string long_line(3000, 'x');
  std::thread reader([&] {
    // capture_into sends this thread's output into kept. A level-2 message is filtered at level 1
    // as it would be when shown, progress lines are not kept, and in_order callbacks are stored in
    // sequence with the messages.
    Utils::capture_into(&kept);
    Utils::message(1, "one %d\n", 1);
    Utils::in_order([] { fputs("[step]", stderr); });
    Utils::message(2, "not shown at this level\n");
    Utils::progress("never kept");
    Utils::message(1, "%s\n", long_line.c_str());
    Utils::in_order([] { fputs("[last]", stderr); });
    Utils::capture_into(nullptr);
  });
  reader.join();
  testing::internal::CaptureStderr();
  // replay writes the kept messages and runs the stored callbacks in their order; the
  // 3000-character line comes back whole.
  Utils::replay(kept);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "one 1\n[step]" + long_line + "\n[last]");
  Utils::silence_level = -1;
}

// An older dump of a series is read for its class summary only: the same
// classes, rows and record count as a whole read, no objects; the newest
// is read whole.
TEST_F(Model, AnOlderDumpIsReadForItsClassesOnly) {
  const std::string objects = "class id=0x150 name=0x10 isize=3 fields=0x11:0x12\nclass id=0x160 name=0x13 isize=2\n"
                              "instance id=0x1000 class=0x150 values=0x1010\nobjarray id=0x1010 class=0x160 elements=0x1000,0x150\n"
                              "primarray id=0x1020 class=0x160 length=9\nclass id=0x170 name=0x12 isize=2\n"
                              "root kind=jni_global obj=0x1000\nsizes list=0x150:1:3,0x160:2:9\n";
  const std::string texts = "name id=0x10 text=A\nname id=0x11 text=LB;\nname id=0x12 text=b\nname id=0x13 text=[B\n";
  // The two dumps differ only in their header time. The fixture reads both whole, and the older
  // one gives the reference rows, object order and record count.
  read({kHeader + texts + objects, "header bits=32 version=2 time=2009-04-20T01:20:30 perm=0x100-0x200\n" + texts + objects});
  auto rows = [](ClassSizeInfo *c) {
    std::string out;
    for (const ClassSizeEntry &r : c->rows)
      out += std::to_string(r.klass) + "/" + std::to_string(r.row_kind) + ":" + std::to_string(r.name_index) + ":" +
             std::to_string(r.total_words) + ":" + std::to_string(r.object_count) + " ";
    return out;
  };
  HeapDumpData *whole = set->data[0].get();
  const std::string wholeRows = rows(set->class_size_info[0]);
  const std::vector<uint32_t> wholeOrder = order(whole);
  const int32_t wholeRecords = whole->record_count;

  // A second set reads the same files with older_classes_only. Dump 0, the older, keeps only class
  // records in its object table, yet has the same record and class counts and the same size rows.
  // Dump 1, the newest, is read whole.
  HeapDumpDataSet light(2);
  ReadOptions ro;
  ro.older_classes_only = true;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(read_dump(&light, i, names, ro).kind, ReadResult::OK);
  // The rows are rebuilt from the light dump's records and compared with the summary the whole
  // read left in class_size_info[0].
  std::unique_ptr<ClassSizeInfo> lightRows(ClassSizeInfo::build_from_records(light.data[0].get(), false));
  EXPECT_EQ(rows(lightRows.get()), wholeRows);
  EXPECT_EQ(light.data[0]->record_count, wholeRecords);
  EXPECT_EQ(light.data[0]->klass_count, whole->klass_count);
  std::vector<uint32_t> classes;
  for (uint32_t s : wholeOrder)
    if (whole->find(s)->kind() == KIND_KLASS)
      classes.push_back(s);
  EXPECT_EQ(order(light.data[0].get()), classes) << "only the classes, in the same order";
  EXPECT_EQ(order(light.data[1].get()), order(set->data[1].get())) << "the newest whole";
}

} // namespace

// The reader reports a broken file to its caller, which decides how the
// run ends; the next read in the same process still works.
TEST_F(Model, ABrokenDumpIsReportedNotFatal) {
  struct {
    const char *name;
    std::string raw;
    ReadResult::Kind kind;
    const char *message;
  } cases[] = {
      {"cut", "0x21,1,0,0", ReadResult::FAIL, "is cut short by the end of the file\n"},
      {"count", "0x22,1,0,0,0,1,0,0,0,2,0x7f,0xff,0xff,0xff", ReadResult::FAIL,
       "holds a count (2147483647) that runs past the end of the file\n"},
      {"unknown root", "0xff", ReadResult::FAIL, "found ZENTRAK_ROOT_UNKNOWN dump\n"},
      {"tag", "0x99", ReadResult::ABORT, "Unexpected kind\n"},
  };
  // Each case appends raw bytes after the text header. The reader returns a kind and message
  // instead of ending the process, and an unknown tag gives ABORT where the other cases give FAIL.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HdWriter w;
    std::string err;
    // hd_from_text turns the text, including the raw bytes line, into writer records; on failure
    // err tells why.
    ASSERT_TRUE(hd_from_text(std::string(kHeader) + "raw bytes=" + c.raw + "\n", &w, &err)) << err;
    files = {s.path("broken")};
    ASSERT_TRUE(hd_save(w, files[0]));
    names = {files[0].c_str()};
    set.reset(new HeapDumpDataSet(1));
    ReadResult rr = read_dump(set.get(), 0, names, ReadOptions());
    EXPECT_EQ(rr.kind, c.kind);
    EXPECT_NE(rr.message.find(c.message), std::string::npos) << rr.message;
  }
  // With no names read_dump only returns a message. A file that cannot be opened gives EXIT with
  // status -1.
  names = {};
  EXPECT_EQ(read_dump(set.get(), 0, names, ReadOptions()).message, "No input data names\n");
  std::string missing = s.path("missing");
  names = {missing.c_str()};
  ReadResult rr = read_dump(set.get(), 0, names, ReadOptions());
  EXPECT_EQ(rr.kind, ReadResult::EXIT);
  EXPECT_EQ(rr.status, -1);
  EXPECT_EQ(rr.message, "Cannot open file " + missing + " ..\n");
  // A good read after these failures still finds class 0x150 at serial 1, so the failed reads
  // leave nothing behind that breaks it.
  EXPECT_NE(read({std::string(kHeader) + "class id=0x150 isize=2\n"})->find(1), nullptr);
}
