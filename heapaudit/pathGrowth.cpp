#include "pathGrowth.h"

#include <algorithm>
#include <vector>

#include "heapDumpData.h"
#include "utils.h"

const char path_growth_rule[] =
    "Ages: the dumps carry none (HPROF). Leak objects are the objects of the growing classes whose path "
    "from the roots (the root, then field names and classes; array positions and links within one class "
    "left out) holds more of them at every dump than at the one before.\n";

namespace {

enum : int32_t { LABEL_ELEMENT = -2, LABEL_LINK = -3 };

uint64_t fs_mix(uint64_t h, int32_t label, int32_t klass) {
  uint64_t x = h * 0x9E3779B97F4A7C15ull + (static_cast<uint64_t>(static_cast<uint32_t>(label)) << 32 |
                                           static_cast<uint32_t>(klass));
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x | 1; // 0 stays "not reached"
}

// The name index of every name id of the dump, by id where ids are small
// (HPROF dumps are given small ids by the reader), else through the table.
struct NameIndex {
  const HeapDumpData *d;
  std::vector<int32_t> by_id;
  explicit NameIndex(const HeapDumpData *dump) : d(dump) {
    uint32_t top = 0;
    for (const auto &e : d->id_names)
      top = std::max(top, e.first);
    if (top < (1u << 26)) {
      by_id.assign(static_cast<size_t>(top) + 1, -1);
      for (const auto &e : d->id_names)
        by_id[e.first] = e.second->name_index;
    }
  }
  int32_t of(uint32_t id) const {
    if (id < by_id.size())
      return by_id[id];
    if (!by_id.empty())
      return -1;
    auto it = d->id_names.find(id);
    return it == d->id_names.end() ? -1 : it->second->name_index;
  }
};

// The path key of every node the roots reach (0 for the others), by serial.
std::vector<uint64_t> fs_keys(HeapDumpData *d) {
  const uint32_t n = d->serial_limit();
  std::vector<uint64_t> key(n, 0);
  std::vector<uint32_t> queue;
  NameIndex names(d);
  for (const RootData *r : d->root_order()) {
    EntryBase *node = r->serial < n ? d->find(r->serial) : nullptr;
    if (!node || key[r->serial])
      continue;
    key[r->serial] = fs_mix(0, root_rank(r->kind), d->class_name_index(node));
    queue.push_back(r->serial);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    EntryBase *node = d->find(queue[head]);
    const uint64_t h = key[queue[head]];
    const int32_t klass = d->class_name_index(node);
    const uint32_t count = node->getRefNum();
    const uint32_t *refs = node->getRefs();
    const uint32_t *labels = nullptr;
    if (node->kind() == KIND_KLASS)
      labels = static_cast<KlassEntry *>(node)->static_name_ids;
    else if (node->kind() == KIND_INSTANCE) {
      KlassEntry *k = d->class_of(node);
      if (k && k->instance_field_count >= count)
        labels = k->field_name_ids;
    }
    auto step = [&](EntryBase *child, int32_t label) {
      if (!child || child->serial >= n || key[child->serial] || !child->isObject())
        return;
      int32_t c = d->class_name_index(child);
      key[child->serial] = c == klass && node->kind() != KIND_KLASS ? h : fs_mix(h, label, c);
      queue.push_back(child->serial);
    };
    for (uint32_t i = 0; i < count; ++i)
      if (refs[i])
        step(d->find(refs[i]), node->kind() == KIND_OBJARRAY ? LABEL_ELEMENT : labels ? names.of(labels[i]) : -1);
    EntryBase *child;
    for (uint32_t j = 0; class_link_step(d, node, j, true, &child); ++j)
      step(child, LABEL_LINK - static_cast<int32_t>(j));
  }
  return key;
}

uint32_t fs_countOf(const std::vector<PathCount> &counts, uint64_t key) {
  auto it = std::lower_bound(counts.begin(), counts.end(), key,
                             [](const PathCount &p, uint64_t k) { return p.key < k; });
  return it != counts.end() && it->key == key ? it->count : 0;
}

} // namespace

uint32_t path_growth(HeapDumpDataSet *set, int index) {
  HeapDumpData *d = set->data[static_cast<size_t>(index)].get();
  TimeMeasure t;
  t.start("PathGrowth");
  const bool last = index == set->count - 1;
  std::vector<uint64_t> key = fs_keys(d);
  // Objects only: classes are counted by the class rows. Of an older dump
  // the keys are sorted where they are; the last one's are kept by serial
  // for the marking.
  std::vector<uint64_t> copy;
  if (last)
    copy = key;
  std::vector<uint64_t> &sorted = last ? copy : key;
  d->for_each_object([&](EntryBase *node) {
    if (node->kind() == KIND_KLASS || !node->isObject())
      sorted[node->serial] = 0;
  });
  std::sort(sorted.begin(), sorted.end());
  std::vector<PathCount> &counts = set->path_counts[static_cast<size_t>(index)];
  counts.clear();
  for (size_t i = std::lower_bound(sorted.begin(), sorted.end(), 1ull) - sorted.begin(); i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i])
      ++j;
    counts.push_back({sorted[i], static_cast<uint32_t>(j - i)});
    i = j;
  }
  std::vector<uint64_t>().swap(copy);
  Utils::message(2, "[PathGrowth] dump %d: %lu paths\n", index + 1, static_cast<unsigned long>(counts.size()));
  uint32_t marked = 0;
  if (last && set->count >= 2) {
    // A path grows when it holds more at every dump than at the one
    // before: steady growth, not a step (a burst of class loading, a
    // request being served when one dump was taken).
    std::vector<bool> grows(counts.size());
    for (size_t p = 0; p < counts.size(); ++p) {
      uint32_t before = 0;
      bool up = true;
      for (int i = 0; i < set->count && up; ++i) {
        uint32_t y = i == index ? counts[p].count : fs_countOf(set->path_counts[static_cast<size_t>(i)], counts[p].key);
        up = i == 0 || y > before;
        before = y;
      }
      grows[p] = up;
    }
    d->for_each_object([&](EntryBase *node) {
      if (node->kind() == KIND_KLASS || !node->isObject() || !key[node->serial])
        return;
      auto it = std::lower_bound(counts.begin(), counts.end(), key[node->serial],
                                 [](const PathCount &p, uint64_t k) { return p.key < k; });
      if (it != counts.end() && it->key == key[node->serial] && grows[static_cast<size_t>(it - counts.begin())]) {
        node->set_age(1);
        ++marked;
      }
    });
    Utils::message(1, "[PathGrowth] objects on growing paths: %u\n", marked);
  }
  t.stop();
  return marked;
}
