// The leak report as one self-contained HTML page (-html FILE): the
// series, growth charts with their data, the difference tables, every
// detection result in rank order and the run itself (options, phase
// times, warnings). The analyzer's main fills it and writes it at the end.
// Names from a dump are data: everything is escaped on the way out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "leakResults.h"
#include "utils.h"

class HeapDumpData;
class ClassSizeInfo;

class HtmlReport {
public:
  struct Dump {
    std::string file, time;
    uint32_t number = 0;
    uint64_t objects = 0, bytes = 0;
    int32_t classes = 0;
    uint32_t word_size = 4;
    // Per class row: (name index, row kind) and its words.
    std::vector<int32_t> names;
    std::vector<uint32_t> kinds;
    std::vector<uint64_t> words;
  };

  explicit HtmlReport(const std::string &path);

  std::string path;
  std::string command_line;
  std::vector<std::string> environment; // NAME=value of the options taken from it
  std::vector<Dump> dumps;
  LeakResults results;                  // what detection found
  std::vector<Utils::Phase> phases;     // the run's phases (Utils' log)
  std::vector<std::string> warnings;    // and what went wrong

  void add_dump(const char *file, const HeapDumpData *d, const ClassSizeInfo *sizes);

  // The page into path (through a temporary file): 0, or an errno value.
  int write() const;
};

// Text made safe inside HTML text and attribute values: the five markup
// characters as references, control characters (C1 too) and bytes that
// are not UTF-8 as \xNN. Names from a dump come already escaped for the
// terminal (mwa_safe_text), so they read the same here as in the text
// report.
std::string html_escape(const std::string &text);
