/*
 * Decides, one UTF-8 character at a time, whether bytes can reach a terminal as they are, and
 * writes those that cannot as \xNN escapes. mwa_text_char is the single test that both
 * mwa_safe_text and mwa_text_is_safe step through. Whatever one accepts, the other keeps
 * unescaped, except the backslash, which only mwa_safe_text doubles. mwa_shown_text chooses
 * between returning the input as it is and escaping it.
 */
#include "mwa_textsafe.h"

#include <cstdint>

namespace {

const char kHex[] = "0123456789ABCDEF";

bool fs_keptLineByte(unsigned char c, bool keep_lines) { return keep_lines && (c == '\t' || c == '\n'); }

} // namespace

size_t mwa_text_char(const char *s, size_t n) {
  if (n == 0)
    return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  unsigned c = p[0];
  if (c < 0x80)
    return c >= 0x20 && c != 0x7f ? 1 : 0;
  // The lead byte gives the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. A stray
  // continuation byte, F8 to FF, or a sequence cut short by n gives 0.
  size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || len > n)
    return 0;
  uint32_t v = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80)
      return 0;
    v = (v << 6) | (p[i] & 0x3f);
  }
  // Overlong forms would smuggle ASCII controls past a check of single
  // bytes; C1 controls act like ESC sequences on many terminals.
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // C2 9B decodes to 0x9B, a C1 control, and C0 9B decodes to 0x1B, below least[2] = 0x80, so both
  // give 0. C2 A0 decodes to 0xA0 and gives length 2.
  if (v < least[len] || v <= 0x9f || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff || v == 0xfffe || v == 0xffff)
    return 0;
  return len;
}

std::string mwa_safe_text(const char *s, size_t n, bool keep_lines) {
  std::string out;
  if (!s)
    return out;
  out.reserve(n + 8);
  while (n) {
    unsigned char c = static_cast<unsigned char>(*s);
    // A backslash is kept off the text path so that it is doubled. That way a literal \x1B in the
    // input cannot pass for one of the escapes.
    size_t len = c == '\\' ? 0 : mwa_text_char(s, n);
    if (len) {
      out.append(s, len);
    } else if (c == '\\') {
      out += "\\\\";
      len = 1;
    } else if (fs_keptLineByte(c, keep_lines)) {
      out += static_cast<char>(c);
      len = 1;
    } else {
      // One escape a byte: a broken sequence shows all its bytes.
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
      // Only this byte is consumed, so the bytes after it are tested afresh. A cut-short E2 82 is
      // written as \xE2 and then \x82.
      len = 1;
    }
    s += len;
    n -= len;
  }
  return out;
}

std::string mwa_safe_text(const std::string &s, bool keep_lines) { return mwa_safe_text(s.data(), s.size(), keep_lines); }

std::string mwa_shown_text(const std::string &s, bool keep_lines) {
  // A safe string is returned as it is, with its backslashes single. Only an unsafe one goes
  // through mwa_safe_text, which doubles every backslash: C:\T followed by ESC shows as C:\\T\x1B.
  return mwa_text_is_safe(s.data(), s.size(), keep_lines) ? s : mwa_safe_text(s, keep_lines);
}

bool mwa_text_is_safe(const char *s, size_t n, bool keep_lines) {
  // A null pointer counts as safe, matching the empty string mwa_safe_text returns for it.
  if (!s)
    return true;
  while (n) {
    size_t len = mwa_text_char(s, n);
    if (!len) {
      if (!fs_keptLineByte(static_cast<unsigned char>(*s), keep_lines))
        return false;
      len = 1;
    }
    s += len;
    n -= len;
  }
  return true;
}
