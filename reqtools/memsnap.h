// memsnap: asks a running JVM for heap dumps, keeps a series of them
// together through the heap dump mode file, and runs heapaudit over a
// finished series.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct MsSettings {
  long pid = -1;
  int level = 1;
  bool level_given = false;
  int interval = 0;
  bool interval_given = false;
  int max = 2;
  int current = 0;
  std::string dir;
  std::string prefix = "heapdump";
  std::string base;
  bool detect = false;
  int kind = 3; // total 0, diff 1, class 2, auto 3
  bool start = false, stop = false, dstop = false, status = false;
  bool remaindump = false, removedump = false, help = false;
  bool manual = false;
  // No agent serves the JVM: dumps through its attach mechanism, HPROF.
  bool attach = false;
  // How the agent makes the series' dumps, asked for (-via jvm or walk;
  // empty: the agent picks), and whether they are HPROF (the JVM's own).
  std::string via;
  bool hprof = false;
  // The next dump through the attach mechanism is asked for compressed
  // (room is short for it plain).
  bool compress = false;
  // A JVM in a container: its dumps are made in its own /tmp, and the
  // ones the user keeps land here, on the host (-dir, else the current
  // folder).
  std::string keep_dir;
  std::string *msgs = nullptr; // where option messages go, in order
};

// The tool's own options, in the form rc_parse_options calls.
bool ms_tool_option(void *ctx, int argc, char **argv, int *i, bool *bad);
// The combination checks: their messages, and whether the run may go on.
bool ms_check_combination(MsSettings *s, std::string *msgs);

// Whether an HPROF file holds whole records to its end (a dump the file
// system cut short does not); a compressed one (gzip, a chain of members
// as the JVM writes it) on what it inflates to, its last member whole.
bool ms_hprof_whole(FILE *f);
// The heap the JVM uses, in bytes, from its GC.heap_info text (metaspace
// left out); 0 when the text names none.
unsigned long long ms_heap_used(const std::string &heap_info);
// The invalid characters of a dump name prefix, as the message lists them
// ("" when there are none).
std::string ms_invalid_characters(const std::string &prefix);
// The whole run; returns the exit status.
int ms_main(int argc, char **argv);

