// Run-time guards and output of the analyzer: leveled messages, the
// result output, phase timers, the memory-use guard and the handlers for
// interruption and allocation failure.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class Utils {
public:
  static int silence_level;
  static bool verbose;
  static const char *result_file;
  static bool little_endian;

  // On the error stream when level <= silence_level (verbose: also only
  // with the verbose switch).
  static void message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  static void vmessage(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // A checked formatted write; a failed one ends the program abnormally.
  static void output2file(FILE *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Formatted text appended to *out (a report made before it is written).
  static void append(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // The result file opened for appending, or standard output.
  static FILE *open_resultfile();
  static void close_resultfile(FILE *out);
  // Ends the program (-1) when more than 90 percent of the machine's
  // physical memory is in use.
  static void memory_guard();
  // The memory load source (tests); null restores the system's.
  static void set_memory_load(int (*load)(uint32_t *percent));
  static void startup_guards();
  // "<source>:<line> Unexpected kind", then an abnormal end.
  [[noreturn]] static void unexpected_kind(const char *source, int line);
  // Ends with status -1 after the message at level 0.
  [[noreturn]] static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
  // One line on the error stream, rewritten as a long run goes on (the
  // phase, the dump being read and its percentage), only when that stream
  // is a terminal; every other output clears it first.
  static void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
  static void clear_progress();
  // A phase of the run starts: shown as progress, timed for the HTML page.
  static void phase(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

  // What the run went through, kept for the HTML page when keep_log is
  // set: its phases with their start times, and its messages of level 0
  // (what went wrong), whatever the silence level.
  struct Phase {
    std::string name;
    uint64_t start_ms = 0;
  };
  static bool keep_log;
  static std::vector<Phase> phases;
  static std::vector<std::string> warnings;

  // The messages of work done on another thread (a dump read ahead), kept
  // to be shown where a one-thread run shows them: the error stream's text,
  // and the steps that depend on earlier work (a dump's comparison with the
  // one before it, a warning for the page) at their places in that text.
  // Progress lines are not kept.
  struct Capture {
    std::string text;
    std::vector<std::pair<size_t, std::function<void()>>> steps;
  };
  // This thread's messages go to capture from now on (null: shown again).
  static void capture_into(Capture *capture);
  // Runs step now, or at its place in this thread's capture.
  static void in_order(std::function<void()> step);
  // Shows a capture's text, running its steps at their places.
  static void replay(Capture &capture);
};

class TimeMeasure {
public:
  void start(const char *label);
  void stop();

private:
  uint64_t start_count = 0, start_frequency = 0;
};
