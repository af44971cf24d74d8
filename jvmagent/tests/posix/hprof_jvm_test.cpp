// heapaudit over HPROF dumps a real OpenJDK writes itself (jcmd
// GC.heap_dump, plain and -gz), from JVMs that carry no agent: the class
// table against the JVM's own histogram, call traces, and leak series
// ranked with the lasting holder first.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agentJvm.h"

namespace {

TkResult fs_jcmd(Jvm &jvm, std::vector<std::string> args) {
  args.insert(args.begin(), {fs_jdk("jcmd"), std::to_string(jvm.pid)});
  return tk_run(jvm.s, args, "", jvm.env, 120000);
}

bool fs_dump(Jvm &jvm, const std::string &path, bool gz) {
  std::vector<std::string> args = {"GC.heap_dump"};
  if (gz)
    args.push_back("-gz=1");
  args.push_back(path);
  TkResult r = fs_jcmd(jvm, args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return r.code == 0 && pl_file_exists(path.c_str());
}

TkResult fs_heapaudit(Jvm &jvm, std::vector<std::string> args) {
  args.insert(args.begin(), tk_bin("heapaudit"));
  return tk_run(jvm.s, args, "", jvm.env, 300000);
}

// Instance counts by class from the lines a pattern takes (count, then
// class name): the JVM's histogram, and heapaudit's table.
std::map<std::string, long> fs_counts(const std::string &text, const char *pattern) {
  std::map<std::string, long> out;
  std::regex line(pattern);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      out[m[2]] += std::stol(m[1]);
  }
  return out;
}
const char kHistogramLine[] = R"(^\s*\d+:\s+(\d+)\s+\d+\s+(\S+))";
const char kTableLine[] = R"(^\[\s*\d+\]\s+(\d+)\s+\d+\s+\d+\s+\(I\)\s+(\S+))";

TEST(RealHprof, ClassTableAndTracesMatchTheJvm) {
  Jvm jvm;
  ASSERT_TRUE(jvm.start({}, "idle", 4321));
  std::string dump = jvm.s.path("idle.hprof");
  ASSERT_TRUE(fs_dump(jvm, dump, false));
  TkResult h = fs_jcmd(jvm, {"GC.class_histogram"});
  ASSERT_EQ(h.code, 0) << h.err;
  TkResult r = fs_heapaudit(jvm, {"-toi", "-ct", dump});
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, long> jvmCounts = fs_counts(h.out, kHistogramLine), ours = fs_counts(r.out, kTableLine);
  // The test program's classes hold still: their counts are the JVM's.
  int compared = 0;
  for (const auto &c : jvmCounts) {
    // (A lambda's hidden class is named apart from its address.)
    if ((c.first.rfind("AgentTarget", 0) != 0 && c.first.rfind("[LAgentTarget", 0) != 0) ||
        c.first.find("$$Lambda") != std::string::npos)
      continue;
    EXPECT_EQ(ours[c.first], c.second) << c.first << "\n" << r.out;
    ++compared;
  }
  EXPECT_GE(compared, 9);
  EXPECT_EQ(ours["AgentTarget$Marker"], 4321);
  // The main thread's trace names its method and class.
  EXPECT_NE(r.out.find("(Method:main Class:AgentTarget)"), std::string::npos) << r.out;
}

struct Series {
  const char *mode;
  bool gz;
  const char *holder; // the first holder of TOTAL and DIFF alike, with its object
};

const Series kSeries[] = {
    // The growing class (Item) has many more stable instances in a list.
    {"registry", false, "[C] LeakShapes [F] (Ljava/lang/Object;)REGISTRY (type:static)\n  [object] java.util.HashMap\n"},
    // Strings grow in a static concurrent map beside a list of many more.
    {"strings", true,
     "[C] LeakShapes [F] (Ljava/lang/Object;)NAMES (type:static)\n  [object] java.util.concurrent.ConcurrentHashMap\n"},
    // A pooled thread's ThreadLocal.
    {"threadlocal", true,
     "[C] java.lang.ThreadLocal$ThreadLocalMap$Entry [F] (Ljava/lang/Object;)value (type:instance)\n"
     "  [object] java.util.ArrayList\n"},
};

void PrintTo(const Series &s, std::ostream *os) { *os << s.mode; }


class RealHprofSeries : public ::testing::TestWithParam<Series> {};

TEST_P(RealHprofSeries, TheLastingHolderIsNamedFirst) {
  const Series &p = GetParam();
  Jvm jvm;
  ASSERT_TRUE(jvm.launch({}, {"LeakShapes", p.mode, "READY", "60"}));
  pl_sleep_ms(1000);
  std::vector<std::string> args = {"-detectk", "auto", "-detail", "-datanum", "3"};
  for (int i = 1; i <= 3; ++i) {
    std::string path = jvm.s.path("d" + std::to_string(i) + ".hprof" + (p.gz ? ".gz" : ""));
    ASSERT_TRUE(fs_dump(jvm, path, p.gz));
    args.push_back(path);
    pl_sleep_ms(1500);
  }
  TkResult r = fs_heapaudit(jvm, args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs_firstHolder(r.out, "TOTAL", true), p.holder) << r.out;
  EXPECT_EQ(fs_firstHolder(r.out, "DIFF ", true), p.holder) << r.out;
  EXPECT_NE(r.out.find("Ages: the dumps carry none (HPROF)."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RealHprofSeries, ::testing::ValuesIn(kSeries),
                         [](const ::testing::TestParamInfo<Series> &i) { return std::string(i.param.mode); });

} // namespace
