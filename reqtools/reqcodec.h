// The request channel's vocabulary and formats, spelled once for both
// ends: the request tools (memsnap, collectnow, objtally) and whatever
// serves a JVM's side (the test peer, the JVM agent).
//
// A tool writes a request file in the temporary directory, guarded by a
// lock file, then wakes the JVM with a message into the mailslot named
// for the JVM's process id. The JVM serves the request and answers by
// rewriting the file's first character to '0'. memsnap's heap dump series
// also share a mode file, guarded by its own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One tool's names in the channel.
struct RqTool {
  const char *name;      // name word in file names and messages
  const char *tag;       // request tag of the wake-up message
  const char *lock_base; // lock file name without the process id
  const char *req_base;  // request file name without the process id
};

enum RqToolId { RQ_MEMSNAP, RQ_COLLECTNOW, RQ_OBJTALLY, RQ_TOOL_COUNT };

inline constexpr RqTool rq_tools[RQ_TOOL_COUNT] = {
    {"memsnap", "HDP", "lock_memsnap_req_", ".memsnap_req_"},
    {"collectnow", "GC", "lock_collectnow_req_", ".collectnow_req_"},
    {"objtally", "TOI", "lock_objtally_req_", ".objtally_req_"},
};

// Longest file name the channel builds, and the buffer that holds it.
enum { RQ_PATH_MAX = 260 };

// The mailslot of a JVM process: false when it does not fit in size.
bool rq_mailslot_name(unsigned long pid, char *buf, size_t size);

// --- the wake-up message: "send SIGBREAK <tag>::<dir>" and a zero byte ---

// The longest message a JVM takes (a directory of RQ_PATH_MAX and the
// words around it).
enum { RQ_WAKEUP_MAX = RQ_PATH_MAX + 32 };
// Builds the message, zero byte included: its length, or -1 when it does
// not fit in size.
int rq_build_wakeup(const char *tag, const char *dir, char *buf, size_t size);

struct RqWakeup {
  RqToolId tool;
  std::string dir; // the requester's temporary directory, as sent
};
// Reads a message of len bytes. False, with *why saying what is wrong, for
// a message without its zero byte, longer than RQ_WAKEUP_MAX, of another
// form, with an empty directory or with an unknown tag. Never reads past
// len.
bool rq_parse_wakeup(const char *msg, size_t len, RqWakeup *out, const char **why);

// --- the request file ---

// Line 1 the state ('1' asked, '0' answered), line 2 the request time
// (a Windows file time as two decimal 32-bit halves), then the tool's
// option lines. Written in text mode: each line ends as the platform's do.
bool rq_write_request(FILE *fp, uint64_t filetime, const std::vector<std::string> &lines);

struct RqRequest {
  char state = 0;
  unsigned long time_high = 0, time_low = 0;
  std::vector<std::string> options; // without their line ends
};
// Reads a request file's content (LF or CR LF line ends). False, with
// *why, when it has no state line or no time line.
bool rq_parse_request(const std::string &content, RqRequest *out, const char **why);

// The answer: the first line starts with '0'.
bool rq_is_answered(const char *first_line);
// What a JVM writes over an answered request file.
extern const char rq_answer[];
// A request the JVM refused, saying why: the first character becomes
// rq_refused_state and a last line, rq_refused_prefix and the reason, is
// added.
extern const char rq_refused_state;
extern const char rq_refused_prefix[];
bool rq_is_refused(const char *first_line);
// The reason of a refused request's content: its last refusal line, cut
// to printable characters and at most size - 1 of them. False when there
// is none.
bool rq_refusal_reason(const std::string &content, char *buf, size_t size);
// How a heap dump was served (the JVM's own dump or the agent's walk, and
// why): a last line of an answered request, rq_served_prefix and the
// text; read back as a refusal's reason is. An answer without it is a
// peer's that does not say.
extern const char rq_served_prefix[];
bool rq_served_text(const std::string &content, char *buf, size_t size);
// The request option that picks how the agent makes a series' dumps: the
// word after it is rq_via_jvm (the JVM's own heap dump, HPROF) or
// rq_via_walk (the agent's walk of the heap, the dump format with ages).
// Without it the agent picks by the walk's estimated pause.
extern const char rq_via_option[], rq_via_jvm[], rq_via_walk[];
// The room a dump leaves free beside it on a file system of total bytes:
// the larger of 5 % and 256 MiB, at most a tenth of the file system.
unsigned long long rq_dump_margin(unsigned long long total);
// Whether need bytes fit in avail free bytes of a file system of total
// bytes and leave its margin free.
bool rq_dump_fits(unsigned long long need, unsigned long long avail, unsigned long long total);

// Formats "<dir><sep><base><pid>" into buf (RQ_PATH_MAX): false when it
// does not fit (buf then empty).
bool rq_file_name(char *buf, const char *dir, const char *base, unsigned long pid);

// --- the heap dump mode file (memsnap's series) ---

// Little-endian fields at fixed offsets, then the dump base name and a
// zero byte.
enum RqModeField {
  RQ_MODE_FLAG = 0,      // 1 byte: 1 asks the JVM for a dump
  RQ_MODE_COUNT = 1,     // dumps written so far; RQ_MODE_STOP ends the mode
  RQ_MODE_OWNER = 5,     // process id of the memsnap that made the file
  RQ_MODE_LEVEL = 9,     // dump level of the next dump
  RQ_MODE_INTERVAL = 13, // seconds between dumps; 0 for a manual series
  RQ_MODE_MAX = 17,      // dumps in the series
  RQ_MODE_NAME_LEN = 21, // length of the base name
  RQ_MODE_NAME = 25,
};
enum { RQ_MODE_STOP = -1, RQ_MODE_NAME_MAX = 258 };

struct RqModeFile {
  uint8_t flag = 0;
  int32_t count = 0, owner = 0, level = 0, interval = 0, max = 0;
  std::string base;
};

// What went wrong in a mode file: a flag byte or an integer that could not
// be read or written, or a name length out of range.
enum RqModeStatus { RQ_MODE_OK, RQ_MODE_BAD_CHAR, RQ_MODE_BAD_INT, RQ_MODE_LONG_NAME };

// Each positions the file at the field's offset itself.
RqModeStatus rq_mode_read(FILE *f, RqModeFile *m);
RqModeStatus rq_mode_write(FILE *f, const RqModeFile &m);
RqModeStatus rq_mode_get_flag(FILE *f, uint8_t *flag);
RqModeStatus rq_mode_set_flag(FILE *f, uint8_t flag);
RqModeStatus rq_mode_get_int(FILE *f, RqModeField field, int32_t *v);
RqModeStatus rq_mode_set_int(FILE *f, RqModeField field, int32_t v);

// The mode file and its lock in dir for a JVM: false when a name does not
// fit in RQ_PATH_MAX.
bool rq_mode_names(const char *dir, unsigned long pid, char *mode_path, char *lock_path);

// A lock is a file made exclusively; taken when it did not exist.
bool rq_lock(const char *path);
// Released: false when it stays.
bool rq_unlock(const char *path);
