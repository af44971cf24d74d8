// The holders of leak objects (LeakObjectTable), filled by the collecting
// walk, and their ranking.
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blocks.h"

class ClassSizeInfo;
class EntryBase;
class HeapDumpData;
class HeapDumpDataSet;
class LeakObjectArray;
class StrongComponentSet;
struct DepthTable;
struct UpperObjectTable;

enum { HOLDER_NONE = 0, HOLDER_CLASS = 1, HOLDER_INSTANCE = 2, HOLDER_OBJARRAY = 3, HOLDER_PRIMARRAY = 4 };

// 48 bytes: there is one per holder of a young candidate.
struct LeakObjectEntry {
  uint32_t serial = 0; // 0 for a component
  int32_t depth = 0;
  int16_t age = 0;
  int16_t holder_kind = HOLDER_NONE;
  uint32_t holder_serial = 0;
  int32_t slot = -1;
  int32_t component_number = 0;
  LeakObjectArray *set = nullptr;
  int64_t weight = 0;
  int64_t excess = 0;
};

class LeakObjectTable {
public:
  LeakObjectTable(StrongComponentSet *cs, UpperObjectTable *upper);
  ~LeakObjectTable();
  LeakObjectTable(const LeakObjectTable &) = delete;
  LeakObjectTable &operator=(const LeakObjectTable &) = delete;

  StrongComponentSet *components;
  UpperObjectTable *upper;
  Blocks<LeakObjectEntry, 4096> entries;
  int32_t last = -1;
  int32_t last_before_delete = -1;
  std::vector<int32_t> order;
  int32_t special[2];
  bool ranked = false;

  // The dump's serials, known before the first append: the index by
  // serial is made once.
  void size_serials(uint32_t limit) { by_serial_.assign(limit, -1); }
  void append(const LeakObjectEntry &e);
  LeakObjectEntry *find_object(uint32_t serial);
  LeakObjectEntry *find_component(int32_t number);
  // An empty set, released with the table (sets in blocks: no heap block
  // and no owning pointer apiece).
  LeakObjectArray *new_set();
  uint32_t room() const { return room_; }

private:
  std::vector<int32_t> by_serial_;                    // newest entry per serial, -1: none
  std::unordered_map<int32_t, int32_t> by_component_; // newest entry per number
  Blocks<LeakObjectArray> sets_;
  uint32_t room_ = 100003;
};

// The objects of the newest dump that reach a young candidate by the
// collecting walk's steps: the marks and the young candidates, closed over
// those steps.
struct SerialBits;
void live_objects(HeapDumpDataSet *set, ClassSizeInfo *list, SerialBits *live);

// Fills the table from the roots of the newest dump. What reaches no young
// candidate is not walked; with walk_all it is (the same table, slower: a
// check of the first).
void collect_leak_objects(HeapDumpDataSet *set, LeakObjectTable *table, ClassSizeInfo *list, DepthTable *depth,
                          bool walk_all = false);

// The key of an entry for a kind (1 TOTAL: weight, 2 DIFF: excess).
int64_t entry_key(const LeakObjectEntry &e, int kind);
// Orders the table for the kind (see the report).
void rank_table(LeakObjectTable *table, HeapDumpData *dump, int kind);
