// The leak report as one self-contained HTML page (-html FILE): the
// series, growth charts with their data, the difference tables, every
// detection result in rank order and the run itself (options, phase
// times, warnings). Filled while the run goes on, written at its end.
// Names from a dump are data: everything is escaped on the way out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class HeapDumpData;
class ClassSizeInfo;

class HtmlReport {
public:
  // The page being made, or null without -html.
  static HtmlReport *active;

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
  struct Share {
    double percent = 0;
    uint32_t count = 0;
    char type = 'I';
    std::string name;
  };
  struct Result {
    enum Kind { FIELD, ROOT, COMPONENT };
    Kind kind = FIELD;
    int rank = 0;
    double score = 0;
    std::string klass, signature, field, ref_type; // FIELD
    std::string method;                            // ROOT (with klass)
    int line = 0;
    bool frame = false; // ROOT: the root has a frame
    std::string object; // FIELD, ROOT with -detail: the class of the object that holds the leak
    int component = 0;  // COMPONENT
    std::vector<Share> entries;    // COMPONENT: its members by class
    std::vector<Share> successors; // -detail
  };
  struct DiffRow {
    int rank = 0;
    uint32_t words = 0;
    double weight = 0;
    char type = 'I';
    std::string name;
    bool vanished = false;
  };
  struct Detection {
    std::string kind; // TOTAL, DIFF
    std::vector<Result> results;
  };
  struct Region {
    bool permanent = false;
    bool none = false; // no leak classes
    std::vector<DiffRow> diff;
    std::vector<Detection> detections;
  };
  struct Phase {
    std::string name;
    uint64_t start_ms = 0;
  };

  explicit HtmlReport(const std::string &path);

  std::string path;
  std::string command_line;
  std::vector<std::string> environment; // NAME=value of the options taken from it
  std::vector<Dump> dumps;
  std::vector<Region> regions;
  bool class_refs = false;
  std::string class_refs_text;
  std::vector<Phase> phases;
  std::vector<std::string> warnings;
  std::vector<std::string> notes; // how the results were found, where it differs
  bool capturing = false;

  void phase(const char *name);
  void add_dump(const char *file, const HeapDumpData *d, const ClassSizeInfo *sizes);
  void begin_region(bool permanent) {
    regions.emplace_back();
    regions.back().permanent = permanent;
  }
  void begin_detection(const char *kind);
  // A result of the current detection; successors and entries are added to the last one.
  Result &add_result();
  // The result text written while capturing (the class reference detection).
  void capture(const char *text);

  // The page into path (through a temporary file): 0, or an errno value.
  int write() const;
};

// Text made safe inside HTML text and attribute values: the five markup
// characters as references, control characters and bytes that are not
// UTF-8 as \xNN.
std::string html_escape(const std::string &text);
