// The HTML page of heapaudit (-html, MEMLEAK_HTML) and the progress line,
// end to end: the page next to an unchanged text report, its growth data,
// its ranking against the text's, escaping of names from a dump.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "heapdump.h"
#include "testkit.h"

namespace {

// An attribute value as xmllint writes it back.
std::string fs_unescape(std::string v) {
  static const std::pair<const char *, const char *> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto &[from, to] : refs)
    v = std::regex_replace(v, std::regex(from), to);
  return v;
}

struct HtmlPage : ::testing::Test {
  TkScratch s;
  std::vector<std::string> dumps;

  void synthetic(int count) {
    for (int i = 1; i <= count; ++i) {
      HdSynthetic syn;
      syn.objects = 3000;
      syn.dump_number = i;
      HdWriter w;
      hd_synthetic(syn, &w);
      dumps.push_back(s.path("d" + std::to_string(i)));
      ASSERT_TRUE(hd_save(w, dumps.back()));
    }
  }
  // A rooted holder whose field leads to a chain of items growing by two
  // per dump; the class and field names carry markup characters.
  void chain(int count) {
    for (int d = 1; d <= count; ++d) {
      int n = 2 * d;
      std::string t = "header time=2009-04-20T01:20:0" + std::to_string(d) + " num=" + std::to_string(d) +
                      "\nage " + std::to_string(d) +
                      "\nname id=0x10 text=Holder<&\"'>\nname id=0x11 text=LX;\nname id=0x12 text=<next>&\"'\n"
                      "name id=0x13 text=Item<T>\n"
                      "class age=1 id=0x200 name=0x10 isize=4 fields=0x11:0x12\n"
                      "class age=1 id=0x210 name=0x13 isize=6 fields=0x11:0x12\n"
                      "instance age=1 id=0x1000 class=0x200 values=0x1010\n";
      for (int i = 1; i <= n; ++i)
        t += "instance age=" + std::to_string((i + 1) / 2) + " id=" + std::to_string(0x1000 + i * 16) +
             " class=0x210 values=" + (i == n ? std::string("0") : std::to_string(0x1010 + i * 16)) + "\n";
      t += "root kind=jni_global obj=0x1000 other=0x55\nsizes list=0x200:1:4,0x210:" + std::to_string(n) + ":" +
           std::to_string(6 * n) + "\n";
      HdWriter w;
      std::string err;
      ASSERT_TRUE(hd_from_text(t, &w, &err)) << err;
      dumps.push_back(s.path("c" + std::to_string(d)));
      ASSERT_TRUE(hd_save(w, dumps.back()));
    }
  }
  TkResult heapaudit(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), tk_bin("heapaudit"));
    args.insert(args.end(), dumps.begin(), dumps.end());
    return tk_run(s, args, "", env);
  }
  // xmllint's answer to an XPath over the page, read as HTML.
  std::string xpath(const std::string &page, const std::string &expr) {
    TkResult r = tk_run(s, {TOVX_XMLLINT, "--html", "--xpath", expr, page}, "", {});
    return r.out;
  }
  // The holders of one detection kind, in rank order, as the text names them.
  static std::vector<std::string> textHolders(const std::string &report, const std::string &kind) {
    std::vector<std::string> out;
    size_t at = report.find("# Memory leak detect kind: " + kind);
    if (at == std::string::npos)
      return out;
    size_t end = report.find("# Memory leak detect kind:", at + 10);
    std::string part = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
    static const std::regex line(R"(\] score:[ 0-9.]+\t \[C\] (.*?)(?: \[F\]| \[M\]| \(id:(\d+)\))[^\n]*)");
    for (std::sregex_iterator i(part.begin(), part.end(), line), e; i != e; ++i)
      out.push_back((*i)[2].matched ? "reference cycle " + (*i)[2].str() : (*i)[1].str());
    return out;
  }
  std::vector<std::string> pageHolders(const std::string &page, const std::string &kind) {
    std::string attrs = xpath(page, "//ol[@data-kind='" + kind + "']/li/@data-holder");
    std::vector<std::string> out;
    static const std::regex attr("data-holder=\"([^\"]*)\"");
    for (std::sregex_iterator i(attrs.begin(), attrs.end(), attr), e; i != e; ++i)
      out.push_back(fs_unescape((*i)[1].str()));
    return out;
  }
};

TEST_F(HtmlPage, WithTheOptionTheTextStaysAndThePageHoldsGrowthAndRanking) {
  synthetic(3);
  std::vector<std::string> common = {"-detectk", "auto", "-detail", "-datanum", "3"};
  std::vector<std::string> plain = common, withPage = common;
  plain.insert(plain.end(), {"-o", s.path("plain.txt")});
  withPage.insert(withPage.end(), {"-o", s.path("page.txt"), "-html", s.path("page.html")});
  TkResult a = heapaudit(plain), b = heapaudit(withPage);
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  std::string report = tk_read_text(s.path("plain.txt"));
  EXPECT_EQ(report, tk_read_text(s.path("page.txt")));
  std::string html = tk_read(s.path("page.html"));
  ASSERT_NE(html.find("</html>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos) << "nothing but markup and style";
  EXPECT_EQ(html.find("http://www.w3.org/2000/svg\""), html.find("xmlns=\"http://www.w3.org/2000/svg\"") + 7)
      << "no reference outside the page but the SVG namespace";

  if (std::string(TOVX_XMLLINT).empty())
    GTEST_SKIP() << "no xmllint here";
  std::string page = s.path("page.html");
  TkResult xml = tk_run(s, {TOVX_XMLLINT, "--noout", page}, "", {});
  EXPECT_EQ(xml.code, 0) << xml.err << " (the page is well-formed XML too)";
  TkResult parsed = tk_run(s, {TOVX_XMLLINT, "--html", "--noout", page}, "", {});
  // The HTML 4 parser knows no HTML 5 elements; anything else it says is a fault.
  std::string other = std::regex_replace(
      parsed.err, std::regex("[^\n]*HTML parser error : Tag (nav|section|figure|figcaption|svg|title|line|text|"
                             "polyline|circle) invalid\n[^\n]*\n[^\n]*\n"),
      "");
  EXPECT_EQ(other, "");

  // The growing classes of the difference table: their size per dump in
  // the chart's data, rising by the table's last growth (words, 4 bytes).
  static const std::regex diffLine(R"(\[ *\d+\] +(\d+) +[0-9.e+]+ \(I\) (\S+))");
  int checked = 0;
  for (std::sregex_iterator i(report.begin(), report.end(), diffLine), e; i != e; ++i) {
    std::string cls = (*i)[2];
    long words = std::stol((*i)[1]);
    std::string cells = xpath(page, "//table[@id='growth-data']//tr[td[1]='" + cls + "']/td[position()>1]/text()");
    std::vector<long> sizes;
    static const std::regex number("[0-9,]+");
    for (std::sregex_iterator c(cells.begin(), cells.end(), number), ce; c != ce; ++c)
      sizes.push_back(std::stol(std::regex_replace(c->str(), std::regex(","), "")));
    ASSERT_EQ(sizes.size(), 3u) << cls << ": " << cells;
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[2] - sizes[1], words * 4) << cls;
    std::string chart = xpath(page, "string(//polyline[@data-class='" + cls + "']/@data-sizes)");
    if (!chart.empty() && chart.back() == '\n')
      chart.pop_back();
    EXPECT_EQ(chart, std::to_string(sizes[0]) + "," + std::to_string(sizes[1]) + "," + std::to_string(sizes[2]));
    ++checked;
  }
  EXPECT_GT(checked, 0) << report;

  for (const char *kind : {"TOTAL", "DIFF"}) {
    std::vector<std::string> text = textHolders(report, kind);
    EXPECT_FALSE(text.empty()) << kind;
    EXPECT_EQ(pageHolders(page, kind), text) << kind;
  }
}

TEST_F(HtmlPage, NamesFromTheDumpAreEscaped) {
  chain(3);
  TkResult r = heapaudit({"-detectk", "total", "-detail", "-datanum", "3", "-o", s.path("r.txt")},
                         {"MEMLEAK_HTML=" + s.path("p.html")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string html = tk_read(s.path("p.html"));
  // The leak set is counted once, under the field that holds it (Item's
  // <next>), so the root's class Holder is not named on the page.
  EXPECT_NE(html.find("&lt;next&gt;&amp;&quot;&#39;"), std::string::npos);
  EXPECT_NE(html.find("Item&lt;T&gt;"), std::string::npos);
  // Beside the holder, the object where the leak accumulates.
  EXPECT_NE(html.find("<dt>object</dt><dd class=\"name object\">Item&lt;T&gt;</dd>"), std::string::npos);
  for (const char *raw : {"Holder<", "<next>", "Item<T>", "&\"'"})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  if (std::string(TOVX_XMLLINT).empty())
    return;
  TkResult xml = tk_run(s, {TOVX_XMLLINT, "--noout", s.path("p.html")}, "", {});
  EXPECT_EQ(xml.code, 0) << xml.err;
  std::string report = tk_read_text(s.path("r.txt"));
  EXPECT_EQ(pageHolders(s.path("p.html"), "TOTAL"), textHolders(report, "TOTAL")) << report;
}

TEST_F(HtmlPage, OneDumpWithDetectionStillGivesThePageWithTheReason) {
  synthetic(1);
  TkResult r = heapaudit({"-detectk", "auto", "-o", s.path("r.txt"), "-html", s.path("p.html")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "For memory leak detection, more than 2 data are needed at least (7)\n");
  std::string html = tk_read(s.path("p.html"));
  EXPECT_NE(html.find("Leak detection needs two dumps or more"), std::string::npos);
  EXPECT_NE(html.find("<td>1</td>"), std::string::npos) << "the series' one dump";
}

// A run that ends early still leaves its page: the dumps read so far and
// why it ended.
TEST_F(HtmlPage, ARunThatEndsEarlyStillWritesThePage) {
  struct Case {
    const char *name;
    int level;     // of the last dump (3: a summary)
    bool truncate; // the last dump cut short
    const char *why;
  } cases[] = {
      {"a broken last dump", 0, true, "d2"},
      {"a summary as the last dump", 3, false, "final dump data must be full type dump"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dumps.clear();
    synthetic(1);
    HdSynthetic syn;
    syn.objects = 3000;
    syn.dump_number = 2;
    syn.level = c.level;
    HdWriter w;
    hd_synthetic(syn, &w);
    dumps.push_back(s.path("d2"));
    ASSERT_TRUE(hd_save(w, dumps.back()));
    if (c.truncate) {
      std::string bytes = tk_read(dumps.back());
      ASSERT_TRUE(tk_write(dumps.back(), bytes.substr(0, bytes.size() / 2)));
    }
    std::string page = s.path(std::string("p") + std::to_string(c.level) + ".html");
    TkResult r = heapaudit({"-detectk", "total", "-datanum", "2", "-o", s.path("r.txt"), "-html", page});
    EXPECT_TRUE(r.code == 255 || r.code == -1) << r.code << r.err;
    std::string html = tk_read(page);
    EXPECT_NE(html.find("<td>1</td>"), std::string::npos) << "the dump read before the end";
    EXPECT_NE(html.find("<ul class=\"warn\"><li>"), std::string::npos) << html;
    EXPECT_NE(html.find(c.why), std::string::npos) << html;
  }
}

// One dump where detection needs two: the run ends with status 0 and its
// page, or fails when that page cannot be written.
TEST_F(HtmlPage, OneDumpAndAnUnwritablePageFailsTheRun) {
  synthetic(1);
  TkResult r = heapaudit({"-detectk", "auto", "-html", s.path("no-such-folder") + TkScratch::sep() + "p.html"});
  EXPECT_TRUE(r.code == 255 || r.code == -1) << r.code;
  EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
}

TEST_F(HtmlPage, AnUnwritablePageFailsTheRunAfterTheTextReport) {
  synthetic(2);
  TkResult r = heapaudit({"-detectk", "total", "-datanum", "2", "-o", s.path("r.txt"), "-html",
                          s.path("no-such-folder") + TkScratch::sep() + "p.html"});
  EXPECT_TRUE(r.code == 255 || r.code == -1) << r.code;
  EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
  EXPECT_NE(tk_read_text(s.path("r.txt")).find("TOTAL"), std::string::npos);
}

TEST_F(HtmlPage, ProgressOnlyOnATerminal) {
  synthetic(3);
  TkResult piped = heapaudit({"-detectk", "total", "-datanum", "3", "-o", s.path("r.txt")});
  ASSERT_EQ(piped.code, 0);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("reading dump"), std::string::npos) << piped.err;
  if (std::string(TOVX_SCRIPT).empty())
    GTEST_SKIP() << "no pseudo-terminal runner here";
  std::string cmd = "'" + tk_bin("heapaudit") + "' -detectk total -datanum 3 -o '" + s.path("t.txt") + "'";
  for (const std::string &d : dumps)
    cmd += " '" + d + "'";
  TkResult tty = tk_run(s, {TOVX_SCRIPT, "-qec", cmd, "/dev/null"}, "", {});
  ASSERT_EQ(tty.code, 0) << tty.out;
  EXPECT_NE(tty.out.find("\rreading dump 1/3"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\rreading dump 3/3"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("reference cycles"), std::string::npos) << tty.out;
  // Cleared at the end: the last thing on the terminal is a carriage return after blanks.
  EXPECT_EQ(tty.out.back(), '\r') << tty.out;
  EXPECT_EQ(tk_read_text(s.path("t.txt")), tk_read_text(s.path("r.txt")));
}

} // namespace
