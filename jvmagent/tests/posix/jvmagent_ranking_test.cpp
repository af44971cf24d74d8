// The leak ranking on real JVM heaps (a real OpenJDK with the agent, a
// three-dump series each): the first holder of TOTAL and of DIFF is the
// one that holds the leak for good.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agentJvm.h"

namespace {


struct Shape {
  const char *mode;
  const char *holder; // the first holder of TOTAL and DIFF alike
  const char *object; // the class of the object where the leak accumulates
};

const Shape kShapes[] = {
    // A cache in a static map that never evicts, filled from main's loop
    // (which keeps the map in a frame of its own for a while).
    {"cache", "[C] LeakShapes [F] (Ljava/util/Map;)CACHE (type:static)", "java.util.HashMap"},
    // Strings that grow only in a static concurrent map, while many more
    // stay in a list built at start.
    {"strings", "[C] LeakShapes [F] (Ljava/util/Map;)NAMES (type:static)", "java.util.concurrent.ConcurrentHashMap"},
    // The growing class also has many stable instances elsewhere.
    {"registry", "[C] LeakShapes [F] (Ljava/util/Map;)REGISTRY (type:static)", "java.util.HashMap"},
    // A pooled thread's ThreadLocal: the thread holds it, through its
    // thread-local value.
    {"threadlocal", "[C] java.lang.ThreadLocal$ThreadLocalMap$Entry [F] (Ljava/lang/Object;)value (type:instance)",
     "java.util.ArrayList"},
    // A list only a JNI global reference holds: the global root (a global
    // root names no class or method).
    {"global", "[C] (null) [M] (null) (line:0) ROOT", "java.util.ArrayList"},
};

void PrintTo(const Shape &shape, std::ostream *os) { *os << shape.mode; }

class RealHeap : public ::testing::TestWithParam<Shape> {};

TEST_P(RealHeap, TheLastingHolderIsNamedFirst) {
  const Shape &shape = GetParam();
  Jvm jvm;
  ASSERT_TRUE(jvm.launch({fs_agentOption("quiet"), "-Dleakshapes.lib=" + tk_bin("libleakshapes_jni.so")},
                         {"LeakShapes", shape.mode, "READY", "60"}));
  pl_sleep_ms(1000);
  for (const std::vector<std::string> &step : {std::vector<std::string>{"-n", "3", "-lv", "1", "-via", "walk"},
                                               std::vector<std::string>{}, std::vector<std::string>{"-stop"}}) {
    TkResult r = jvm.tool("memsnap", step);
    ASSERT_EQ(r.code, 0) << r.err;
    pl_sleep_ms(1500);
  }
  std::string report = tk_read_text(jvm.s.path("heapdump.leak.txt"));
  EXPECT_EQ(fs_firstHolder(report, "TOTAL"), shape.holder) << report;
  EXPECT_EQ(fs_firstHolder(report, "DIFF "), shape.holder) << report;
  // Beside the holder, the object where the leak accumulates.
  EXPECT_NE(report.find(std::string(shape.holder) + "\n  [object] " + shape.object + "\n"), std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RealHeap, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.mode); });

// A leak only parked virtual threads' stacks hold (JDK 21 and later):
// either way of dumping takes the series, the growing class is found, and
// the JVM goes on.
TEST(VirtualThreads, ALeakOnlyTheirStacksHoldIsFoundEitherWay) {
  if (fs_jdkFeature() < 21)
    GTEST_SKIP() << "virtual threads come with JDK 21";
  for (const char *via : {"walk", "jvm"}) {
    Jvm jvm;
    ASSERT_TRUE(jvm.launch({fs_agentOption("quiet")}, {"LeakShapes", "vthreads", "READY", "60"}));
    pl_sleep_ms(1000);
    for (const std::vector<std::string> &step : {std::vector<std::string>{"-n", "3", "-lv", "1", "-via", via},
                                                 std::vector<std::string>{}, std::vector<std::string>{"-stop"}}) {
      TkResult r = jvm.tool("memsnap", step);
      ASSERT_EQ(r.code, 0) << via << r.err;
      pl_sleep_ms(1500);
    }
    std::string report = tk_read_text(jvm.s.path("heapdump.leak.txt"));
    size_t diff = report.find("**** Difference among all dumpdata ****\n");
    ASSERT_NE(diff, std::string::npos) << report;
    EXPECT_NE(report.find(" (I) LeakShapes$Record\n", diff), std::string::npos) << via << report;
    EXPECT_NE(report.find("[    1] score:"), std::string::npos) << via << report;
    EXPECT_TRUE(jvm.alive());
  }
}

} // namespace
