// A dump is outside input (a dump from a container is someone else's
// heap): its names and its header reach the terminal, the text report and
// the page only as visible text. Dumps whose names carry a window title
// and a screen clear, a carriage return, a C1 control, bytes that are not
// UTF-8 and line breaks, read in every output mode of heapaudit.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "heapdump.h"
#include "hprof.h"
#include "mwa_textsafe.h"
#include "testkit.h"

namespace {

// Retitles the terminal, then clears its screen.
const std::string kTitle = "\x1b]0;owned\x07\x1b[2J";
const std::string kHolder = "Hold" + kTitle + "er";
// An accented letter (which must survive), a carriage return, CSI as a C1 control.
const std::string kItem = "Caf\xC3\xA9\r\xC2\x9B" "1m";
const std::string kField = "ITE\xFFMS\t";
const std::string kMethod = "ru\x1b[31mn\n";

// How each reads once escaped.
const char kHolderShown[] = "Hold\\x1B]0;owned\\x07\\x1B[2Jer";
const char kItemShown[] = "Caf\xC3\xA9\\x0D\\xC2\\x9B1m";
const char kFieldShown[] = "ITE\\xFFMS\\x09";
const char kMethodShown[] = "ru\\x1B[31mn\\x0A";

struct HostileNames : ::testing::Test {
  TkScratch s;
  TkResult run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tk_bin("heapaudit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tk_run(s, argv, "", {});
  }
  // Only printable text, tabs and line ends.
  static void expect_safe(const char *what, const std::string &text) {
    EXPECT_TRUE(mwa_text_is_safe(text.data(), text.size(), true))
        << what << " passes a control byte on:\n" << mwa_safe_text(text, true);
  }
  // Every output of a run, and what each must show.
  void expect_shown(const TkResult &r, const std::string &page, const std::vector<std::string> &names) {
    expect_safe("standard output", r.out);
    expect_safe("the error stream", r.err);
    std::string html = tk_read_text(page);
    EXPECT_FALSE(html.empty());
    expect_safe("the page", html);
    for (const std::string &n : names) {
      EXPECT_NE(r.out.find(n), std::string::npos) << n << "\n" << r.out;
      EXPECT_NE(html.find(n), std::string::npos) << n;
    }
  }
};

// Our own format: a chain that grows by three links a dump, its holder,
// link class, field and method named to do harm. -toi, -ct, the verbose
// class listing, leak detection with its detail and the page.
TEST_F(HostileNames, AgentDumpSeriesInEveryMode) {
  std::vector<std::string> args = {"-toi", "-ct", "-verbose", "-silence", "10", "-detectk", "auto", "-detail",
                                   "-datanum", "3", "-html", s.path("page.html")};
  for (int d = 1; d <= 3; ++d) {
    std::string text = hd_chain_text(3, d);
    // The chain's names as a hostile dump gives them (one line each: the
    // method's line break is written apart, below).
    for (const auto &[plain, hostile] : std::vector<std::pair<std::string, std::string>>{
             {"text=Holder\n", "text=" + kHolder + "\n"},
             {"text=Link\n", "text=" + kItem + "\n"},
             {"text=next\n", "text=" + kField + "\n"},
             {"text=LLink;\n", "text=L" + kItem + ";\n"}}) {
      size_t at = text.find(plain);
      ASSERT_NE(at, std::string::npos) << plain;
      text.replace(at, plain.size(), hostile);
    }
    text += "method id=0x700 class=0x200 name=0x15\ntrace env=0x800 frames=10:0x700\n";
    HdWriter w;
    std::string err;
    ASSERT_TRUE(hd_from_text(text, &w, &err)) << err;
    hd_name(&w, 0x15, kMethod);
    args.push_back(s.path("d" + std::to_string(d)));
    ASSERT_TRUE(hd_save(w, args.back()));
  }
  TkResult r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // The growing chain is held by its links' field.
  expect_shown(r, s.path("page.html"), {kItemShown, kFieldShown});
  EXPECT_NE(r.out.find(std::string("[C] ") + kItemShown + " [F] (L" + kItemShown + ";)" + kFieldShown +
                       " (type:instance)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("(Method:") + kMethodShown + " Class:" + kHolderShown + ")"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(std::string("name  : ") + kItemShown + "\n"), std::string::npos) << "verbose class listing";

  // The check mode's listing of the reference cycles, over the last dump.
  r = run({"-check", "-verbose", "-silence", "10", args.back()});
  EXPECT_EQ(r.code, 0) << r.err;
  expect_safe("standard output", r.out);
  expect_safe("the error stream", r.err);
}

// HPROF: a holder whose static list grows at every dump, its items of a
// hostile class, and a frame with a hostile method name.
TEST_F(HostileNames, HprofSeriesInEveryMode) {
  const uint64_t kObject = 0x100, kArray = 0x108, kHold = 0x110, kElem = 0x118, kList = 0x120;
  std::vector<std::string> args = {"-toi", "-ct", "-verbose", "-silence", "10", "-detectk", "auto", "-detail",
                                   "-datanum", "3", "-html", s.path("page.html")};
  for (int k = 0; k < 3; ++k) {
    HpWriter w(8, 1700000000000ull + 1000u * static_cast<unsigned>(k));
    w.klass(kObject, "java/lang/Object", 0, {});
    w.klass(kArray, "[Ljava/lang/Object;", kObject, {});
    w.klass(kElem, kItem, kObject, {{kField, 2}});
    w.klass(kList, "java/util/ArrayList", kObject, {{"elementData", 2}});
    const uint64_t list = 0x200000 + 0x10000 * static_cast<uint64_t>(k), array = list + 0x8000;
    w.klass(kHold, kHolder, kObject, {}, {{kField, list}});
    w.instance(list, kList, 8, {{0, array}});
    w.frame(0x9000, kMethod, w.class_serial(kHold), 42);
    w.trace(1, 5, {0x9000});
    std::vector<uint64_t> items;
    for (int i = 0; i <= 2 * k; ++i) {
      items.push_back(list + 0x100 + 0x10 * static_cast<uint64_t>(i));
      w.instance(items.back(), kElem, 8, {});
    }
    w.obj_array(array, kArray, items);
    args.push_back(s.path("d" + std::to_string(k) + ".hprof"));
    ASSERT_TRUE(hp_save(k == 1 ? hp_gzip(w.finish()) : w.finish(), args.back()));
  }
  TkResult r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  expect_shown(r, s.path("page.html"), {kHolderShown, kItemShown, kFieldShown});
  EXPECT_NE(r.out.find(std::string("[C] ") + kHolderShown + " [F] (Ljava/lang/Object;)" + kFieldShown +
                       " (type:static)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("(Method:") + kMethodShown + " Class:" + kHolderShown + ")"), std::string::npos)
      << r.out;
}

// A compressed file that is not an HPROF dump: its header is quoted as
// visible text, on the error stream and on the page.
TEST_F(HostileNames, TheHeaderOfACompressedFileIsQuotedSafely) {
  std::string raw = kTitle + "caf\xC3\xA9\xC2\x85";
  raw += std::string(1, '\0') + "rest";
  std::string file = s.path("dump.gz"), page = s.path("page.html");
  ASSERT_TRUE(hp_save(hp_gzip(std::vector<uint8_t>(raw.begin(), raw.end())), file));
  TkResult r = run({"-html", page, file});
  EXPECT_TRUE(r.code == 255 || r.code == -1) << r.code;
  EXPECT_EQ(r.err, file + ": not an HPROF dump (header \"\\x1B]0;owned\\x07\\x1B[2Jcaf\xC3\xA9\\xC2\\x85\")\n");
  expect_safe("the page", tk_read_text(page));
  EXPECT_NE(tk_read_text(page).find("\\x1B]0;owned"), std::string::npos);
}

} // namespace
