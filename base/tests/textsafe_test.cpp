#include <gtest/gtest.h>
#include <string>

#include "mwa_textsafe.h"

namespace {

std::string S(const char *s, size_t n) { return std::string(s, n); }

// What a terminal would act on becomes a visible escape; text, in any
// script, stays as it is.
TEST(SafeText, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string in;
    bool keep_lines;
    std::string out;
  } cases[] = {
      {"java.util.HashMap$Entry", false, "java.util.HashMap$Entry"},
      {"", false, ""},
      // A window title and a cleared screen, as a hostile class name carries them.
      {"A\x1b]0;owned\x07\x1b[2J", false, "A\\x1B]0;owned\\x07\\x1B[2J"},
      {"cr\rover", false, "cr\\x0Dover"},
      {"del\x7f", false, "del\\x7F"},
      {S("nul\0x", 5), false, "nul\\x00x"},
      // Names never hold a line break; messages of several lines keep theirs.
      {"tab\there\nline", false, "tab\\x09here\\x0Aline"},
      {"tab\there\nline\r", true, "tab\there\nline\\x0D"},
      // A backslash is doubled: an escape in the input cannot pass for one of ours.
      {"C:\\x1B", false, "C:\\\\x1B"},
      // Letters of any script, the euro sign, an emoji.
      {"caf\xC3\xA9 \xD0\x96 \xE6\x97\xA5 \xE2\x82\xAC \xF0\x9F\x98\x80", false,
       "caf\xC3\xA9 \xD0\x96 \xE6\x97\xA5 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // C1 controls encoded as UTF-8 (CSI U+009B, NEL U+0085); U+00A0 is text.
      {"c1\xC2\x9B" "2J\xC2\x85", false, "c1\\xC2\\x9B2J\\xC2\\x85"},
      {"nbsp\xC2\xA0", false, "nbsp\xC2\xA0"},
      // Bytes that are not UTF-8: one escape a byte.
      {"bad\xFF" "end", false, "bad\\xFFend"},
      {"cut\xE2\x82", false, "cut\\xE2\\x82"},
      {"lone\x80\xBF", false, "lone\\x80\\xBF"},
      {"surrogate\xED\xA0\x80", false, "surrogate\\xED\\xA0\\x80"},
      // An overlong ESC (and NUL, as Java's modified UTF-8 writes it).
      {"overlong\xC0\x9B\xC0\x80", false, "overlong\\xC0\\x9B\\xC0\\x80"},
      {"past\xF4\x90\x80\x80", false, "past\\xF4\\x90\\x80\\x80"},
      {"nonchar\xEF\xBF\xBF", false, "nonchar\\xEF\\xBF\\xBF"},
  };
  for (const auto &c : cases) {
    std::string out = mwa_safe_text(c.in, c.keep_lines);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(mwa_safe_text(c.in.data(), c.in.size(), c.keep_lines), out);
    EXPECT_TRUE(mwa_text_is_safe(out.data(), out.size(), c.keep_lines)) << out;
    // Input is safe exactly when nothing in it needs an escape (a
    // backslash aside, which is printable).
    if (c.in.find('\\') == std::string::npos) {
      EXPECT_EQ(mwa_text_is_safe(c.in.data(), c.in.size(), c.keep_lines), out == c.in) << c.in;
    }
  }
  EXPECT_EQ(mwa_safe_text(nullptr, 3), "");
}

// Shown as it is where nothing in it acts on a terminal (a Windows path's
// backslashes stay single), escaped otherwise.
TEST(TextSafe, ShownTextEscapesOnlyWhatNeedsIt) {
  EXPECT_EQ(mwa_shown_text("C:\\Temp\\heapdump"), "C:\\Temp\\heapdump");
  EXPECT_EQ(mwa_shown_text("C:\\T\x1b[2J"), "C:\\\\T\\x1B[2J");
  EXPECT_EQ(mwa_shown_text("two\nlines", true), "two\nlines");
  EXPECT_EQ(mwa_shown_text("two\nlines"), "two\\x0Alines");
}

// The escape is one to one: names that differ stay apart once escaped.
TEST(SafeText, DifferentTextStaysDifferent) {
  const std::string names[] = {"a\x1b" "b", "a\\x1Bb", "a\\\\x1Bb", "a\\", "a\\\\", S("a\0", 2), "a\\x00"};
  for (const std::string &x : names)
    for (const std::string &y : names)
      if (x != y) {
        EXPECT_NE(mwa_safe_text(x), mwa_safe_text(y)) << x << " / " << y;
      }
}

TEST(SafeText, CharacterLengths) {
  const struct {
    std::string in;
    size_t n;
  } cases[] = {
      {"a", 1},           {"\\", 1},          {"\t", 0},          {"\x7f", 0},         {"\xC3\xA9", 2},
      {"\xC2\x9F", 0},    {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4}, {"\xE2\x82", 0}, {"\xC1\xBF", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mwa_text_char(c.in.data(), c.in.size()), c.n) << c.in;
  EXPECT_EQ(mwa_text_char("x", 0), 0u);
}

} // namespace
