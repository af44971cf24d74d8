// Leak object sets, the collecting walk, the ranking and the reports, on
// small heaps written by the dump writer.
#include <algorithm>

#include "dump_fixture.h"
#include "heapAudit.h"
#include "leakResults.h"
#include "heapAuditTable.h"
#include "htmlReport.h"
#include "leakCandidate.h"
#include "leakObjectArray.h"
#include "strongComponent.h"

namespace {

// A dump of one class L (serial 1) and its instances (serials 2 on), and
// a leak class list whose one row gives each instance `words` words of a
// weight base of `base`.
struct Sets : DumpFixture {
  std::unique_ptr<ClassSizeInfo> list;
  ElementWords oneClass(int instances, uint32_t words, double base) {
    std::string text = "header\nname id=0x10 text=L\nclass id=0x200 name=0x10\n";
    for (int i = 0; i < instances; ++i)
      text += "instance id=" + std::to_string(0x1000 + i * 8) + " class=0x200\n";
    HeapDumpData *d = read({text});
    list.reset(ClassSizeInfo::empty(0, d));
    ClassSizeEntry row;
    row.row_kind = ROW_INSTANCE;
    row.klass = 1;
    row.name_index = d->class_name_index(d->find(1));
    row.weight = words / base;
    row.weight_words = words;
    row.state = BS_LARGE;
    list->append(row);
    list->weight_base = base;
    return ElementWords{d, list.get()};
  }
};

TEST_F(Sets, ListsTurnIntoBitmapsPast251WithTheSameContent) {
  const ElementWords w = oneClass(300, 2, 1.0);
  LeakObjectArray a;
  for (uint32_t s = 2; s < 2 + 251; ++s)
    a.add(w, s);
  EXPECT_EQ(a.kind, LeakObjectArray::LIST);
  EXPECT_EQ(a.get_weight(list.get()), 502.0);
  a.add(w, 2 + 251);
  EXPECT_EQ(a.kind, LeakObjectArray::BITMAP) << "the 252nd element";
  EXPECT_EQ(a.size(), 252u);
  EXPECT_TRUE(a.contains(2));
  EXPECT_TRUE(a.contains(253));
  EXPECT_FALSE(a.contains(254));
  EXPECT_EQ(a.get_weight(list.get()), 504.0);
  a.add(w, 253);
  EXPECT_EQ(a.size(), 252u) << "adding again changes nothing";
  EXPECT_EQ(a.get_weight(list.get()), 504.0);

  // Unions: two lists stay a list while they fit; a list and a bitmap
  // give a bitmap; copies are independent; the weight counts each
  // element once.
  LeakObjectArray x, y;
  x.add(w, 9);
  y.add(w, 5);
  std::unique_ptr<LeakObjectArray> z(x.copy(w));
  z->unite(w, &y);
  EXPECT_EQ(z->kind, LeakObjectArray::LIST);
  std::vector<uint32_t> seen;
  z->for_each([&](uint32_t s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(x.size(), 1u);
  EXPECT_EQ(z->get_weight(list.get()), 4.0);
  z->unite(w, &a);
  EXPECT_EQ(z->kind, LeakObjectArray::BITMAP);
  EXPECT_EQ(z->size(), 252u);
  EXPECT_TRUE(z->contains(2)) << "5 and 9 were in a already";
  EXPECT_EQ(z->get_weight(list.get()), 504.0);
  std::unique_ptr<LeakObjectArray> b(a.copy(w));
  b->unite(w, z.get());
  EXPECT_EQ(b->get_weight(list.get()), 504.0) << "bitmap with bitmap: nothing new";
}

// Bitmap pages are shared by copies until written: a write to one set
// never shows in another, and a union adopts, merges or keeps pages by
// number, also below the lowest page a set had.
TEST_F(Sets, SharedPagesAreCopiedOnWrite) {
  const ElementWords w = oneClass(20000, 1, 1.0);
  // High: 300 elements on the third page (serials 16385 on).
  LeakObjectArray high;
  for (uint32_t s = 16400; s < 16700; ++s)
    high.add(w, s);
  ASSERT_EQ(high.kind, LeakObjectArray::BITMAP);
  std::unique_ptr<LeakObjectArray> copy(high.copy(w));
  copy->add(w, 16800);
  EXPECT_TRUE(copy->contains(16800));
  EXPECT_FALSE(high.contains(16800)) << "the write went to a page of the copy's own";
  EXPECT_EQ(high.get_weight(list.get()), 300.0);
  EXPECT_EQ(copy->get_weight(list.get()), 301.0);
  // Low: 300 elements on the first page; the union puts a page in front.
  LeakObjectArray low;
  for (uint32_t s = 2; s < 302; ++s)
    low.add(w, s);
  std::unique_ptr<LeakObjectArray> both(high.copy(w));
  both->unite(w, &low);
  EXPECT_EQ(both->size(), 600u);
  EXPECT_EQ(both->get_weight(list.get()), 600.0);
  EXPECT_TRUE(both->contains(2));
  EXPECT_TRUE(both->contains(16699));
  std::vector<uint32_t> seen;
  both->for_each([&](uint32_t s) { seen.push_back(s); });
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Merging a page with one it shares bits with counts only the new bits.
  both->unite(w, copy.get());
  EXPECT_EQ(both->size(), 601u);
  EXPECT_EQ(both->get_weight(list.get()), 601.0);
  EXPECT_EQ(high.size(), 300u);
  EXPECT_EQ(copy->size(), 301u);
  EXPECT_EQ(low.size(), 300u);
}

// A list's links: each set is its node on top of its successor's, sharing
// it; weights, membership, copies and unions see both parts.
TEST_F(Sets, ASetOnTopOfAnotherSharesItsElements) {
  const ElementWords w = oneClass(600, 3, 3.0);
  // The tail first: serial 601 down to 2, each set extending the one after it.
  std::vector<std::unique_ptr<LeakObjectArray>> chain;
  chain.emplace_back(new LeakObjectArray);
  chain.back()->add(w, 601);
  for (uint32_t s = 600; s >= 2; --s) {
    chain.emplace_back(LeakObjectArray::extend(chain.back().get()));
    chain.back()->add(w, s);
  }
  const LeakObjectArray &head = *chain.back();
  EXPECT_EQ(head.size(), 600u);
  EXPECT_EQ(head.get_weight(list.get()), 600.0);
  EXPECT_EQ(chain[99]->get_weight(list.get()), 100.0);
  EXPECT_TRUE(head.contains(601));
  EXPECT_TRUE(head.contains(2));
  EXPECT_FALSE(chain[10]->contains(2));
  EXPECT_EQ(head.storage_size(), chain[0]->storage_size()) << "one element of its own";

  std::unique_ptr<LeakObjectArray> flat(head.copy(w));
  EXPECT_EQ(flat->kind, LeakObjectArray::BITMAP);
  EXPECT_EQ(flat->size(), 600u);
  EXPECT_EQ(flat->get_weight(list.get()), 600.0);
  std::vector<uint32_t> seen;
  flat->for_each([&](uint32_t s) { seen.push_back(s); });
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), 2u);
  EXPECT_EQ(seen.back(), 601u);

  std::unique_ptr<LeakObjectArray> small(chain[2]->copy(w));
  EXPECT_EQ(small->kind, LeakObjectArray::LIST);
  EXPECT_EQ(small->size(), 3u);
  LeakObjectArray u;
  u.add(w, 2);
  u.unite(w, chain[5].get());
  EXPECT_EQ(u.size(), 7u);
  EXPECT_EQ(u.get_weight(list.get()), 7.0);
  u.unite(w, &head);
  EXPECT_EQ(u.size(), 600u);
  EXPECT_EQ(u.get_weight(list.get()), 600.0);
}

// The first dump (age 1) and the newest (age 2) of a heap where class L
// grows; objects of age 2 are young.
struct Report : DumpFixture {
  std::string out;
  std::string run(const std::string &first, const std::string &last, int kinds, bool detail = false) {
    read({first, last}, kinds);
    std::unique_ptr<StrongComponentSet> cs(StrongComponentSet::build(set->data.back().get(), false));
    out = s.path("report.txt");
    remove(out.c_str()); // the result file is appended to
    Utils::result_file = out.c_str();
    DetectOptions o;
    o.detect_kind = kinds;
    o.detail = detail;
    LeakResults results;
    detect_leaks(set.get(), cs.get(), o, &results);
    FILE *f = Utils::open_resultfile();
    write_leak_results(f, results);
    Utils::close_resultfile(f);
    Utils::result_file = nullptr;
    return tk_read_text(out);
  }
};

const char kNames[] = "name id=0x10 text=L\nname id=0x11 text=Holder\nname id=0x12 text=Ljava/lang/Object;\n"
                      "name id=0x13 text=items\nname id=0x14 text=java/util/HashMap\n"
                      "name id=0x15 text=java/util/HashMap$Entry\nname id=0x16 text=[Ljava/util/HashMap$Entry;\n"
                      "name id=0x17 text=value\nname id=0x18 text=table\nname id=0x19 text=java/util/WeakHashMap\n"
                      "name id=0x1a text=[Ljava/lang/Object;\nname id=0x1b text=run\nname id=0x1c text=App\n";
const char kClasses[] = "class id=0x200 name=0x10 isize=4\n"
                        "class id=0x208 name=0x11 isize=3 fields=0x12:0x13,0x12:0x17\n"
                        "class id=0x210 name=0x14 isize=3 fields=0x12:0x18\n"
                        "class id=0x218 name=0x15 isize=3 fields=0x12:0x17,0x12:0x13\n"
                        "class id=0x220 name=0x16 isize=3\n"
                        "class id=0x228 name=0x19 isize=3 fields=0x12:0x18\n"
                        "class id=0x230 name=0x1a isize=3\n"
                        "class id=0x238 name=0x1c isize=3 fields=0x12:0x13\n";

std::string first(int words) {
  return std::string("header time=2009-04-20T01:20:10\nage 1\n") + kNames + kClasses +
         "sizes list=0x200:1:" + std::to_string(words) + "\n";
}
std::string last(int words, const std::string &objects) {
  return std::string("header time=2009-04-20T01:20:20\nage 2\n") + kNames + kClasses +
         "sizes list=0x200:3:" + std::to_string(words) + "\n" + objects;
}

TEST_F(Report, AStaticMapLeaksThroughItsEntries) {
  // root Holder -> HashMap -> table [HashMap$Entry -> HashMap$Entry ->
  // young L; the second entry reached through the first one's next.
  std::string r = run(first(4), last(12, "instance age=1 id=0x1000 class=0x208 values=0x1008,0\n"
                                         "instance age=1 id=0x1008 class=0x210 values=0x1010\n"
                                         "objarray age=1 id=0x1010 class=0x220 elements=0x1018\n"
                                         "instance age=2 id=0x1018 class=0x218 values=0x1030,0x1020\n"
                                         "instance age=2 id=0x1020 class=0x218 values=0x1028,0\n"
                                         "instance age=2 id=0x1028 class=0x200\n"
                                         "instance age=2 id=0x1030 class=0x200\n"
                                         "root kind=jni_global obj=0x1000 other=1\n"),
                      DETECT_TOTAL | DETECT_DIFF, true);
  // The entries and the table array give their weight away (leaves,
  // held by arrays only, hash entries behind the map); what stays is the
  // map's field in Holder. The root shares the map's set: one leak set is
  // counted once, under its holder nearest to it.
  EXPECT_EQ(r, "**** Difference among all dumpdata ****\n"
               "          Size   Weight Typ Class\n"
               "[  1]        8        1 (I) L\n"
               "\n"
               "##################################\n"
               "# Memory leak detect kind: TOTAL #\n"
               "##################################\n"
               "\n***** Output LeakDetction Result *****\n"
               "[    1] score:100.00\t [C] Holder [F] (Ljava/lang/Object;)items (type:instance)\n"
               "  [object] java/util/HashMap\n"
               "  [successor]\n"
               "  -> 100.0%       2 (I) L\n"
               "\n"
               "\n"
               "##################################\n"
               "# Memory leak detect kind: DIFF  #\n"
               "##################################\n"
               "\n***** Output LeakDetction Result *****\n"
               "\n")
      << "no holder adds anything beyond its heaviest child";
}

TEST_F(Report, AnEntrysExcessMovesToTheMap) {
  // The second entry of a chain holds two young L: its excess (2 - 1)
  // goes past the first entry and the table to the map's entry.
  std::string r = run(first(4), last(12, "instance age=1 id=0x1000 class=0x208 values=0x1008,0\n"
                                         "instance age=1 id=0x1008 class=0x210 values=0x1010\n"
                                         "objarray age=1 id=0x1010 class=0x220 elements=0x1018\n"
                                         "instance age=2 id=0x1018 class=0x218 values=0,0x1020\n"
                                         "instance age=2 id=0x1020 class=0x218 values=0x1028,0x1030\n"
                                         "instance age=2 id=0x1028 class=0x200\n"
                                         "instance age=2 id=0x1030 class=0x200\n"
                                         "root kind=jni_global obj=0x1000 other=1\n"),
                      DETECT_DIFF);
  EXPECT_NE(r.find("\n***** Output LeakDetction Result *****\n"
                   "[    1] score:100.00\t [C] Holder [F] (Ljava/lang/Object;)items (type:instance)\n\n"),
            std::string::npos)
      << r;
}

// A leak set that a class's static field holds, and a thread's frame and
// a JNI global hold too: the static field is its holder, named first in
// TOTAL and DIFF and counted once, whichever order the dump lists its
// roots in.
TEST_F(Report, TheStaticFieldHoldsALeakWhateverTheRootOrder) {
  const std::string objects = "class id=0x240 name=0x1b statics=0x12:0x13:2:0x1000\n"
                              "instance age=1 id=0x1000 class=0x208 values=0x1010,0\n"
                              "objarray age=1 id=0x1010 class=0x230 elements=0x1020,0x1028\n"
                              "instance age=2 id=0x1020 class=0x200\n"
                              "instance age=2 id=0x1028 class=0x200\n";
  const std::string roots[] = {"root kind=sticky_class obj=0x240\n",
                               "root kind=java_frame obj=0x1000 other=7 frame=1\n",
                               "root kind=jni_global obj=0x1010 other=1\n"};
  const std::string held = "\n***** Output LeakDetction Result *****\n"
                           "[    1] score:100.00\t [C] run [F] (Ljava/lang/Object;)items (type:static)\n\n";
  std::string reports[2];
  for (int order = 0; order < 2; ++order) {
    std::string listed = objects;
    for (int k = 0; k < 3; ++k)
      listed += roots[order ? 2 - k : k];
    reports[order] = run(first(4), last(12, listed), DETECT_TOTAL | DETECT_DIFF);
    size_t total = reports[order].find("# Memory leak detect kind: TOTAL #");
    size_t diff = reports[order].find("# Memory leak detect kind: DIFF  #");
    ASSERT_NE(diff, std::string::npos) << reports[order];
    EXPECT_EQ(reports[order].find(held, total), reports[order].find(held)) << reports[order];
    EXPECT_NE(reports[order].find(held, diff), std::string::npos) << reports[order];
  }
  EXPECT_EQ(reports[0], reports[1]);
}

// A JNI local root names its thread and a native frame, never the method
// of a frame its number happens to fall on.
TEST_F(Report, AJniLocalRootNamesItsThreadAndANativeFrame) {
  std::string r = run(first(4), last(12, "instance age=1 id=0x1000 class=0x208 values=0x1010,0\n"
                                         "objarray age=1 id=0x1010 class=0x230 elements=0x1020,0x1028\n"
                                         "instance age=2 id=0x1020 class=0x200\n"
                                         "instance age=2 id=0x1028 class=0x200\n"
                                         "method id=1 class=0x208 name=0x1b\n"
                                         "trace env=7 frames=12:1\n"
                                         "root kind=jni_local obj=0x1000 other=7 frame=1\n"),
                      DETECT_TOTAL);
  EXPECT_NE(r.find("\n***** Output LeakDetction Result *****\n"
                   "[    1] score:100.00\t [C] thread 7 [M] native frame (line:0) ROOT\n\n"),
            std::string::npos)
      << r;
}

TEST_F(Report, TheSameFieldOfTheSameClassIsReportedOnce) {
  // Two App roots, each App.items -> Holder, each Holder.items -> young L.
  // Each root shares the set of the Holder below it: each set is counted
  // once, under the field that holds its Holder, App.items, the same field
  // of the same class, reported once.
  std::string r = run(first(4), last(12, "instance age=1 id=0x1000 class=0x238 values=0x1010\n"
                                         "instance age=1 id=0x1008 class=0x238 values=0x1018\n"
                                         "instance age=1 id=0x1010 class=0x208 values=0x1020,0\n"
                                         "instance age=1 id=0x1018 class=0x208 values=0x1028,0\n"
                                         "instance age=2 id=0x1020 class=0x200\n"
                                         "instance age=2 id=0x1028 class=0x200\n"
                                         "root kind=jni_global obj=0x1000 other=1\n"
                                         "root kind=jni_global obj=0x1008 other=1\n"),
                      DETECT_TOTAL);
  EXPECT_NE(r.find("\n***** Output LeakDetction Result *****\n"
                   "[    1] score:100.00\t [C] App [F] (Ljava/lang/Object;)items (type:instance)\n\n"),
            std::string::npos)
      << r;
}

TEST_F(Report, WeakMapsHideWhatTheyHold) {
  // root App -> WeakHashMap -> young L; App also holds an Object[] ->
  // young L2 (another L).
  std::string r = run(first(4), last(12, "instance age=1 id=0x1000 class=0x238\n"
                                         "instance age=1 id=0x1008 class=0x228 values=0x1010\n"
                                         "instance age=2 id=0x1010 class=0x200\n"
                                         "instance age=1 id=0x1018 class=0x208 values=0x1020,0x1008\n"
                                         "objarray age=1 id=0x1020 class=0x230 elements=0x1028\n"
                                         "instance age=2 id=0x1028 class=0x200\n"
                                         "root kind=jni_global obj=0x1018 other=1\n"),
                      DETECT_TOTAL, true);
  // Only the array's young L counts below the holder; the array passes
  // its excess up and is not shown itself.
  EXPECT_NE(r.find("[    1] score:100.00\t [C] (null) [M] (null) (line:0) ROOT\n"
                   "  [object] Holder\n"
                   "  [successor]\n"
                   "  -> 100.0%       1 (I) L\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("[    2]"), std::string::npos) << r;
}

TEST_F(Report, RootsWithFramesAndScores) {
  // Three roots with 3, 2 and 1 young L below (keys 3, 2, 1 of 6): one a
  // Java frame with a trace, one a frame beyond its trace, one global.
  std::string objs;
  int id = 0x2000;
  auto young = [&](int n) {
    std::string ids;
    for (int i = 0; i < n; ++i) {
      objs += "instance age=2 id=" + std::to_string(id) + " class=0x200\n";
      ids += (ids.empty() ? "" : ",") + std::to_string(id);
      id += 8;
    }
    return ids;
  };
  std::string a = young(3), b = young(2), c = young(1);
  // Roots of three classes (roots of one class without holder would
  // count as the same data); arrays pass their excess to their holders.
  objs += "objarray age=1 id=0x1000 class=0x230 elements=" + a + "\n";
  objs += "objarray age=1 id=0x1008 class=0x230 elements=" + b + "\n";
  objs += "instance age=1 id=0x1100 class=0x208 values=0x1000,0\n";
  objs += "instance age=1 id=0x1108 class=0x238 values=0x1008\n";
  objs += "instance age=1 id=0x1110 class=0x210 values=" + c + "\n";
  objs += "root kind=java_frame obj=0x1100 other=0x77 frame=1\n";
  objs += "root kind=java_frame obj=0x1108 other=0x77 frame=5\n";
  objs += "root kind=jni_global obj=0x1110 other=1\n";
  objs += "method id=0x900 class=0x238 name=0x1b\ntrace env=0x77 frames=42:0x900\n";
  std::string r = run(first(4), last(40, objs), DETECT_TOTAL);
  EXPECT_NE(r.find("\n***** Output LeakDetction Result *****\n"
                   "[    1] score: 50.00\t [C] App [M] run (line:42) ROOT\n"
                   "[    2] score: 33.33\t [C] (null) [M] (null) (line:0) ROOT\n"
                   "[    3] score: 16.67\t [C] (null) [M] (null) (line:0) ROOT\n\n"),
            std::string::npos)
      << r;
}

TEST_F(Report, ClassReferencesThroughAnotherLoader) {
  // Class L loaded twice (loaders 0x3000 and 0x3008); the second copy is
  // held by a static field of class Holder and by its own loader.
  std::string objs = "instance age=1 id=0x3000 class=0x238\ninstance age=1 id=0x3008 class=0x238\n"
                     "class id=0x240 name=0x10 loader=0x3008 isize=4\n"
                     "class id=0x248 name=0x11 loader=0x3000 statics=0x12:0x17:2:0x240\n"
                     "instance age=1 id=0x3010 class=0x238 values=0x3008\n"
                     "root kind=sticky_class obj=0x248\nroot kind=jni_global obj=0x3010 other=1\n";
  std::string r = run(first(4), last(12, objs), DETECT_CLASS);
  EXPECT_NE(r.find("# Memory leak detect kind: CLASS REF        #\n"), std::string::npos);
  EXPECT_NE(r.find("***** Multi Class Information (MultiKlassEntry version) *****\n[  0] num:   2 class name: L\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("  [id:      11] (loader:      10)\n"
                   "    <-12 Type:20 Class:Holder FSig:Ljava/lang/Object; FName:value STATIC\n"),
            std::string::npos)
      << r;
}

} // namespace

namespace {

TEST_F(Report, ClassReferenceChains) {
  // Every class name once: the banner and the heading only.
  std::string r = run(first(4), first(4), DETECT_CLASS);
  EXPECT_EQ(r, "#############################################\n"
               "# Memory leak detect kind: CLASS REF        #\n"
               "#############################################\n"
               "\n***** Multi Class Information (MultiKlassEntry version) *****\n"
               "\n");
  // L three times: the first unreachable, L1 held only by its own loader
  // (nothing shown), L2 held by an array that two objects hold (one link).
  r = run(first(4), last(12, "instance age=1 id=0x3000 class=0x238 values=0x240\n"
                             "instance age=1 id=0x3008 class=0x238 values=0\n"
                             "class id=0x240 name=0x10 loader=0x3000 isize=4\n"
                             "class id=0x248 name=0x10 loader=0x3008 isize=4\n"
                             "objarray age=1 id=0x3010 class=0x230 elements=0x248\n"
                             "instance age=1 id=0x3018 class=0x238 values=0x3010\n"
                             "instance age=1 id=0x3020 class=0x238 values=0x3010\n"
                             "root kind=jni_global obj=0x3000 other=1\nroot kind=jni_global obj=0x3008 other=1\n"
                             "root kind=jni_global obj=0x3018 other=1\nroot kind=jni_global obj=0x3020 other=1\n"),
          DETECT_CLASS);
  EXPECT_EQ(r, "#############################################\n"
               "# Memory leak detect kind: CLASS REF        #\n"
               "#############################################\n"
               "\n***** Multi Class Information (MultiKlassEntry version) *****\n"
               "[  0] num:   3 class name: L\n"
               "  [id:      12] (loader:      10)\n"
               "    <-13 Type:22 Class:[Ljava/lang/Object; FSig:(null) FName:(null) OBJ ARRAY ELEMENT\n"
               "\n");
}

TEST_F(Report, AChainStopsAtARingOfSingleHolders) {
  // A root inside a cycle: L2 <- A <- B <- A ... each with one holder.
  std::string r = run(first(4), last(12, "class id=0x248 name=0x10 isize=4\n"
                                         "instance age=1 id=0x3000 class=0x238 values=0x3008\n"
                                         "instance age=1 id=0x3008 class=0x208 values=0x3000,0x248\n"
                                         "root kind=jni_global obj=0x3000 other=1\n"),
                      DETECT_CLASS);
  EXPECT_NE(r.find("  [id:       9] (loader:       0)\n"
                   "    <-11 Type:21 Class:Holder FSig:Ljava/lang/Object; FName:value INSTANCE\n"
                   "      <-10 Type:21 Class:App FSig:Ljava/lang/Object; FName:items INSTANCE\n"
                   "\n"),
            std::string::npos)
      << r;
}

} // namespace

// Names from a dump go into the page as text: markup characters become
// references; what is not text (control characters, C1 ones too, bytes
// that are not UTF-8, encoded surrogates, overlong forms) becomes \xNN.
TEST(HtmlEscape, MarkupAndBytesThatAreNotText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"java.util.HashMap$Entry", "java.util.HashMap$Entry"},
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;"},
      {"tab\there\nline", "tab\\x09here\\x0Aline"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF" "end", "bad\\xFFend"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
      {"overlong\xC0\xBC", "overlong\\xC0\\xBC"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"csi\xC2\x9B" "2J", "csi\\xC2\\x9B2J"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}
