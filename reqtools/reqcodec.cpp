/*
 * Builds and reads each piece of the request channel: the mailslot name for a process id, the
 * wake-up message, the request file's lines, the answer and refusal states, the dump room check,
 * the work file names and the heap dump mode file's binary fields at fixed offsets. Each writer
 * sits beside the reader it pairs with: rq_build_wakeup with rq_parse_wakeup, rq_write_request
 * with rq_parse_request, and rq_mode_write with rq_mode_read. Every function works on caller
 * buffers, strings or an open FILE and keeps no state of its own. Locks are plain files, created
 * by rq_lock and deleted by rq_unlock.
 */
#include "reqcodec.h"

#include <cstring>

#include "platform/file.h"

namespace {

// Fixed opening of each wake-up message, trailing space included. The parser takes its length as
// sizeof minus the terminator, so editing the text changes both the building and the reading.
const char kWakeupWords[] = "send SIGBREAK ";
// Separator between the request tag and the directory. The parser takes its first occurrence, so a
// tag cannot contain it while a directory may.
const char kTagEnd[] = "::";

} // namespace

const char rq_answer[] = "0\n";

// snprintf returns the length it wanted, so an n equal to or above size means the name was cut.
bool rq_mailslot_name(unsigned long pid, char *buf, size_t size) {
  int n = snprintf(buf, size, "\\\\.\\mailslot\\Zentrak\\Tarno\\JDK\\pid%lu", pid);
  return n > 0 && static_cast<size_t>(n) < size;
}

int rq_build_wakeup(const char *tag, const char *dir, char *buf, size_t size) {
  int n = snprintf(buf, size, "%s%s%s%s", kWakeupWords, tag, kTagEnd, dir);
  if (n < 0 || static_cast<size_t>(n) >= size)
    return -1;
  // The extra one counts the zero byte that snprintf wrote, which the message carries and
  // rq_parse_wakeup requires. For tag GC and directory /tmp the 22 characters give 23.
  return n + 1;
}

bool rq_parse_wakeup(const char *msg, size_t len, RqWakeup *out, const char **why) {
  // memchr is bounded by len, and a zero len counts as a missing terminator without any call.
  // Every later string call then stops at this zero byte inside the buffer.
  const char *zero = len ? static_cast<const char *>(memchr(msg, '\0', len)) : nullptr;
  if (!zero) {
    *why = "no terminating zero byte";
    return false;
  }
  size_t text = static_cast<size_t>(zero - msg);
  // text leaves out the zero byte, so the limit is checked against text plus one, the bytes the
  // message takes up.
  if (text + 1 > RQ_WAKEUP_MAX) {
    *why = "longer than a request message can be";
    return false;
  }
  const size_t words = sizeof kWakeupWords - 1;
  if (text < words || memcmp(msg, kWakeupWords, words) != 0) {
    *why = "not a request message";
    return false;
  }
  const char *tag = msg + words;
  // strstr cannot run past len here, because the zero byte found above lies inside it.
  const char *sep = strstr(tag, kTagEnd);
  if (!sep) {
    *why = "no tag separator";
    return false;
  }
  const char *dir = sep + sizeof kTagEnd - 1;
  if (!*dir) {
    *why = "no directory";
    return false;
  }
  // Another machine's share or a device (\\server\share, \\?\...): a
  // JVM that opened files there would authenticate to that machine with
  // its own account.
  if ((dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/')) {
    *why = "not a folder of this machine";
    return false;
  }
  size_t tag_len = static_cast<size_t>(sep - tag);
  for (int t = 0; t < RQ_TOOL_COUNT; ++t) {
    // The tag must match a table entry in full. Comparing lengths first keeps a prefix such as G
    // from matching GC.
    if (strlen(rq_tools[t].tag) == tag_len && memcmp(rq_tools[t].tag, tag, tag_len) == 0) {
      out->tool = static_cast<RqToolId>(t);
      // dir points into msg, and assigning it to the std::string copies the text, so out does not
      // depend on the message buffer afterwards.
      out->dir = dir;
      return true;
    }
  }
  *why = "unknown request tag";
  return false;
}

bool rq_write_request(FILE *fp, uint64_t filetime, const std::vector<std::string> &lines) {
  // Each write's result is folded into ok after the call. Every part is still attempted after a
  // failure, and any failure makes the result false.
  bool ok = fprintf(fp, "1\n") >= 0;
  // The 64-bit file time goes out as two decimal 32-bit halves, high half first, which are the two
  // fields rq_parse_request scans.
  ok = fprintf(fp, "%lu %lu\n", static_cast<unsigned long>(filetime >> 32),
               static_cast<unsigned long>(filetime & 0xffffffffUL)) >= 0 &&
       ok;
  for (const std::string &line : lines)
    ok = fputs(line.c_str(), fp) >= 0 && ok;
  return ok;
}

bool rq_parse_request(const std::string &content, RqRequest *out, const char **why) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Splits on LF and drops one CR before it. A final LF yields no empty trailing line, because pos
  // then equals the size. For 1\r\n5 6\r\n-s the lines are 1, 5 6 and -s.
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    size_t stop = end == std::string::npos ? content.size() : end;
    size_t cut = stop > pos && content[stop - 1] == '\r' ? stop - 1 : stop;
    lines.push_back(content.substr(pos, cut - pos));
    pos = stop + 1;
  }
  if (lines.empty() || lines[0].empty()) {
    *why = "no state line";
    return false;
  }
  // A file holding only 1 and a line end has one line and fails here.
  if (lines.size() < 2 || sscanf(lines[1].c_str(), "%lu %lu", &out->time_high, &out->time_low) != 2) {
    *why = "no request time line";
    return false;
  }
  // Only the first character of the state line is kept. The state and the options are set only
  // after both checks have passed.
  out->state = lines[0][0];
  out->options.assign(lines.begin() + 2, lines.end());
  return true;
}

// An empty string reads its zero terminator here and so counts as unanswered.
bool rq_is_answered(const char *first_line) { return first_line[0] == '0'; }

const char rq_refused_state = '2';
const char rq_refused_prefix[] = "refused: ";

bool rq_is_refused(const char *first_line) { return first_line[0] == rq_refused_state; }

namespace {

// The last line of content that starts with prefix, cut to printable
// characters and at most size - 1 of them.
bool fs_lastLine(const std::string &content, const char *prefix, char *buf, size_t size) {
  if (size == 0)
    return false;
  // The prefix must follow a line feed, so the first line, the state line, is never taken. rfind
  // picks the last such line.
  size_t at = content.rfind(std::string("\n") + prefix);
  if (at == std::string::npos)
    return false;
  at += 1 + strlen(prefix);
  size_t n = 0;
  // Copies until a line end, the end of content or size - 1 characters, putting ? in place of any
  // byte outside printable ASCII. A found line with nothing after the prefix still returns true
  // with an empty buf.
  for (size_t i = at; i < content.size() && content[i] != '\n' && content[i] != '\r' && n + 1 < size; ++i)
    buf[n++] = content[i] >= 0x20 && content[i] < 0x7f ? content[i] : '?';
  buf[n] = '\0';
  return true;
}

} // namespace

bool rq_refusal_reason(const std::string &content, char *buf, size_t size) {
  return fs_lastLine(content, rq_refused_prefix, buf, size);
}

const char rq_served_prefix[] = "served: ";

bool rq_served_text(const std::string &content, char *buf, size_t size) {
  return fs_lastLine(content, rq_served_prefix, buf, size);
}

const char rq_via_option[] = "-via";
const char rq_via_jvm[] = "jvm";
const char rq_via_walk[] = "walk";

unsigned long long rq_dump_margin(unsigned long long total) {
  // Takes the larger of total/20 and 256 MiB, then at most total/10. For 100 GiB this gives 5 GiB.
  // For 4 GiB it gives 256 MiB, since 204.8 MiB is smaller and the tenth is 409.6 MiB. For 1 GiB
  // it gives the tenth, about 102 MiB.
  unsigned long long m = total / 20 > (256ULL << 20) ? total / 20 : 256ULL << 20;
  return m < total / 10 ? m : total / 10;
}

bool rq_dump_fits(unsigned long long need, unsigned long long avail, unsigned long long total) {
  // need <= avail is tested first, so avail - need cannot wrap around.
  return need <= avail && rq_dump_margin(total) <= avail - need;
}

bool rq_file_name(char *buf, const char *dir, const char *base, unsigned long pid) {
  int n = snprintf(buf, RQ_PATH_MAX, "%s%c%s%lu", dir, pl_path_sep, base, pid);
  // An n at or above RQ_PATH_MAX means snprintf cut the name. buf is emptied so that no partial
  // path is left in it.
  if (n < 0 || n >= RQ_PATH_MAX) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

// --- the heap dump mode file ---

namespace {

bool fs_seek(FILE *f, long at) { return fseek(f, at, SEEK_SET) == 0; }

bool fs_putInt(FILE *f, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // Least significant byte first, whatever the host order, matching fs_getInt and the offsets of
  // RqModeField.
  unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  return fwrite(b, 1, 4, f) == 4;
}

bool fs_getInt(FILE *f, int32_t *v) {
  unsigned char b[4];
  if (fread(b, 1, 4, f) != 4)
    return false;
  *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return true;
}

} // namespace

RqModeStatus rq_mode_get_flag(FILE *f, uint8_t *flag) {
  // A failed seek gives the same RQ_MODE_BAD_CHAR as a read at end of file.
  int c = fs_seek(f, RQ_MODE_FLAG) ? fgetc(f) : EOF;
  if (c == EOF)
    return RQ_MODE_BAD_CHAR;
  *flag = static_cast<uint8_t>(c);
  return RQ_MODE_OK;
}

RqModeStatus rq_mode_set_flag(FILE *f, uint8_t flag) {
  return fs_seek(f, RQ_MODE_FLAG) && fputc(flag, f) != EOF ? RQ_MODE_OK : RQ_MODE_BAD_CHAR;
}

RqModeStatus rq_mode_get_int(FILE *f, RqModeField field, int32_t *v) {
  return fs_seek(f, field) && fs_getInt(f, v) ? RQ_MODE_OK : RQ_MODE_BAD_INT;
}

RqModeStatus rq_mode_set_int(FILE *f, RqModeField field, int32_t v) {
  return fs_seek(f, field) && fs_putInt(f, v) ? RQ_MODE_OK : RQ_MODE_BAD_INT;
}

RqModeStatus rq_mode_read(FILE *f, RqModeFile *m) {
  // After the flag at offset 0, the five integers and the name length are read in sequence without
  // seeking. This relies on the position fgetc left at offset 1, and the order must follow
  // RqModeField.
  RqModeStatus st = rq_mode_get_flag(f, &m->flag);
  int32_t *ints[] = {&m->count, &m->owner, &m->level, &m->interval, &m->max};
  // Once one read fails, st skips the reads that remain.
  for (int32_t *v : ints)
    if (st == RQ_MODE_OK && !fs_getInt(f, v))
      st = RQ_MODE_BAD_INT;
  int32_t len = 0;
  if (st == RQ_MODE_OK && !fs_getInt(f, &len))
    st = RQ_MODE_BAD_INT;
  if (st != RQ_MODE_OK)
    return st;
  // The length is checked before the buffer is sized from it, in either direction. A length field
  // of 300 gives RQ_MODE_LONG_NAME.
  if (len > RQ_MODE_NAME_MAX || len < 0)
    return RQ_MODE_LONG_NAME;
  std::vector<char> name(static_cast<size_t>(len) + 1);
  // Reads len + 1 bytes, the name and its zero byte. The last byte is then forced to zero whatever
  // the file held.
  if (fread(name.data(), 1, name.size(), f) != name.size())
    return RQ_MODE_BAD_INT;
  name.back() = '\0';
  m->base = name.data();
  return RQ_MODE_OK;
}

RqModeStatus rq_mode_write(FILE *f, const RqModeFile &m) {
  RqModeStatus st = rq_mode_set_flag(f, m.flag);
  // The name length field is taken from base itself, so the length and the name agree. The file
  // comes to 25 bytes of fields plus the name and one zero byte.
  for (int32_t v : {m.count, m.owner, m.level, m.interval, m.max, static_cast<int32_t>(m.base.size())})
    if (st == RQ_MODE_OK && !fs_putInt(f, v))
      st = RQ_MODE_BAD_INT;
  // Writes the zero byte too, which rq_mode_read takes back as part of its len + 1 bytes.
  if (st == RQ_MODE_OK && fwrite(m.base.c_str(), 1, m.base.size() + 1, f) != m.base.size() + 1)
    st = RQ_MODE_BAD_INT;
  return st;
}

bool rq_mode_names(const char *dir, unsigned long pid, char *mode_path, char *lock_path) {
  int a = snprintf(mode_path, RQ_PATH_MAX, "%s%c.heapdump_mode.%lu", dir, pl_path_sep, pid);
  int b = snprintf(lock_path, RQ_PATH_MAX, "%s%clock_%lu", dir, pl_path_sep, pid);
  // Both names are always formatted, and either one being cut makes the result false.
  return a > 0 && a < RQ_PATH_MAX && b > 0 && b < RQ_PATH_MAX;
}

// The lock counts as taken only when pl_file_create_new returns 0, so a lock file that already
// exists leaves it untaken.
bool rq_lock(const char *path) { return pl_file_create_new(path) == 0; }

bool rq_unlock(const char *path) { return pl_file_delete(path) == 0; }
