// What leak detection found, as data: the text report and the HTML page
// are two renderers of it, and only the analyzer's main writes either.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A class's part of a holder's successors, or of a cycle's members.
struct LeakShare {
  double percent = 0;
  uint32_t count = 0;
  char type = 'I'; // C: the class object itself, I: its instances
  std::string name;
};

// One ranked holder.
struct LeakResult {
  enum Kind { FIELD, ROOT, COMPONENT };
  Kind kind = FIELD;
  int rank = 0;
  double score = 0;
  std::string klass, signature, field, ref_type; // FIELD
  std::string method;                            // ROOT (with klass)
  int line = 0;
  bool frame = false; // ROOT: the root has a frame
  int component = 0;  // COMPONENT
  std::vector<LeakShare> entries; // COMPONENT: its members by class
  // -detail: the class of the object that holds the leak (when known),
  // and the successors by class.
  bool detail = false;
  bool has_object = false;
  std::string object;
  std::vector<LeakShare> successors;
};

// A row of the difference among the dumps.
struct LeakDiffRow {
  int rank = 0;
  uint32_t words = 0;
  double weight = 0;
  char type = 'I';
  std::string name;
  bool vanished = false; // its class is no longer in the last dump
};

struct LeakDetection {
  std::string kind; // TOTAL, DIFF
  std::vector<LeakResult> results;
};

// The pipeline over the whole heap, or over the permanent region.
struct LeakRegion {
  bool permanent = false;
  bool none = false; // no class grew
  std::vector<LeakDiffRow> diff;
  std::vector<LeakDetection> detections;
};

struct LeakResults {
  // Detection needed two dumps or more and had one: nothing else was done.
  bool too_few_dumps = false;
  std::vector<std::string> notes; // how the results were found, where it differs
  std::vector<LeakRegion> regions;
  bool class_refs = false;
  std::string class_refs_text; // the class reference detection's report
};

// The text report of the results, as the analyzer writes it.
void write_leak_results(FILE *out, const LeakResults &r);
