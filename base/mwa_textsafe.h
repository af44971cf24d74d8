// Text from outside (a heap dump's names, a JVM's replies) made safe to
// show on a terminal: nothing in it can move the cursor, clear the screen
// or retitle the window of whoever reads it.
#pragma once
#include <cstddef>
#include <string>

// The text with every byte a terminal could act on written as a visible
// escape: control bytes 0x00-0x1F (tab and newline kept when keep_lines),
// DEL, the C1 controls U+0080-U+009F and bytes that are not well-formed
// UTF-8 as \xNN (two upper-case hex digits, one escape a byte), and a
// backslash as \\ so that no escape can be forged. Printable ASCII and
// well-formed UTF-8 (accented letters, CJK, emoji) stay as they are. Names
// (classes, fields, methods) never hold a line break: keep_lines is for
// messages of several lines.
std::string mwa_safe_text(const char *s, size_t n, bool keep_lines = false);
std::string mwa_safe_text(const std::string &s, bool keep_lines = false);

// The text as it is where a terminal would act on none of it (a Windows
// path keeps its backslashes single), else as mwa_safe_text writes it.
std::string mwa_shown_text(const std::string &s, bool keep_lines = false);

// Bytes of the character at s (n bytes available) when it is printable
// text: 1 for printable ASCII (the backslash too), 2 to 4 for a
// well-formed UTF-8 sequence that is not a C1 control; 0 for anything
// else (a control byte, DEL, a byte that is not UTF-8, an overlong form, a
// surrogate, U+FFFE, U+FFFF or past U+10FFFF).
size_t mwa_text_char(const char *s, size_t n);

// Whether a terminal shown these bytes would act on none of them: only
// printable characters (as mwa_text_char), and tab and newline when
// keep_lines.
bool mwa_text_is_safe(const char *s, size_t n, bool keep_lines = false);
