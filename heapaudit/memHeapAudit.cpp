// Leak detection's driver: the TOTAL and DIFF pipeline (over the whole
// heap and, for auto, the permanent region too), the result report and
// the class reference detection.
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "classRef.h"
#include "classSizeInfo.h"
#include "heapAudit.h"
#include "heapAuditTable.h"
#include "heapDumpData.h"
#include "leakCandidate.h"
#include "leakObjectArray.h"
#include "leakResults.h"
#include "pathGrowth.h"
#include "strongComponent.h"
#include "utils.h"

namespace {

const char *fs_text(const char *s) { return s ? s : "(null)"; }
const char *fs_letter(const ClassSizeEntry &r) { return r.row_kind == ROW_CLASS ? "C" : "I"; }

// The young candidate members of a component by class, smallest first.
std::unique_ptr<ClassSizeInfo> fs_breakdown(HeapDumpDataSet *set, HeapDumpData *d, StrongComponent *c,
                                            ClassSizeInfo *list) {
  std::unique_ptr<ClassSizeInfo> b(ClassSizeInfo::empty(0, d));
  b->rows.reserve(static_cast<size_t>(set->class_size_info.back()->count));
  for (uint32_t i = 0; i < c->member_count; ++i) {
    EntryBase *m = c->members[i];
    ClassSizeEntry *cand = is_young(set, m) ? candidate_row(list, m) : nullptr;
    if (!cand)
      continue;
    uint32_t kind = m->kind() == KIND_KLASS ? ROW_CLASS : ROW_INSTANCE;
    uint32_t size = d->size_of(m);
    if (ClassSizeEntry *r = b->find_row(m->klass, kind)) {
      r->total_words += size;
      r->object_count += 1;
      continue;
    }
    ClassSizeEntry r;
    r.row_kind = cand->row_kind;
    r.klass = cand->klass;
    r.name_index = cand->name_index;
    r.state = cand->state;
    r.age = 0;
    r.total_words = size;
    r.object_count = 1;
    r.weight = 0.0;
    b->append(r);
  }
  b->sort();
  return b;
}

// The root that names an object held by several: the one of the lowest
// holder rank (a class before a JNI global before what a thread holds),
// the newest of that rank; and the newest trace of a JNI environment.
struct RootIndex {
  std::unordered_map<uint32_t, const RootData *> roots;
  std::unordered_map<uint32_t, const CallTraceEntry *> traces;
  explicit RootIndex(const HeapDumpData *d) {
    for (const RootData &r : d->roots) {
      const RootData *&at = roots[r.serial];
      if (!at || root_rank(r.kind) <= root_rank(at->kind))
        at = &r;
    }
    for (const CallTraceEntry &t : d->call_traces)
      traces[t.env_id] = &t;
  }
  const RootData *root(uint32_t serial) const {
    auto it = roots.find(serial);
    return it == roots.end() ? nullptr : it->second;
  }
};

// The root an entry is shown as: an object the walk reached without a
// holder, or a class (a root of the first rank, whose line names it). An
// object that a thread or a JNI global also holds, reached through a
// holder, is shown as that holder's field: the lasting holder.
const RootData *fs_shownRoot(const RootIndex &index, const LeakObjectEntry &e) {
  const RootData *root = index.root(e.serial);
  if (root && e.holder_kind != HOLDER_NONE && root_rank(root->kind) > 0)
    return nullptr;
  return root;
}

void fs_rootResult(HeapDumpData *d, const RootIndex &index, const RootData *root, LeakResult *res) {
  const char *klass = nullptr, *method = nullptr;
  int line = 0;
  char thread[32];
  if (root->kind == HD_ROOT_JNI_LOCAL) {
    // A JNI local reference lives in a native frame, which no call trace
    // shows (the JVM reports the locals of a native entry frame with the
    // place of another frame, even of another thread): the thread, and
    // that it is a native frame, rather than another method's name.
    snprintf(thread, sizeof thread, "thread %u", root->thread_id);
    klass = thread;
    method = "native frame";
  } else if (hd_root_has_frame(root->kind)) {
    auto it = index.traces.find(root->thread_id);
    const CallTraceEntry *trace = it == index.traces.end() ? nullptr : it->second;
    if (trace && root->frame >= 1 && static_cast<int64_t>(root->frame) <= trace->frame_count) {
      const CallFrame &f = trace->frames[root->frame - 1];
      line = f.line;
      auto it = d->methods.find(f.method_id);
      if (it != d->methods.end()) {
        method = d->name_of(it->second->name_id);
        EntryBase *k = d->find(it->second->klass);
        klass = k ? d->class_name(k) : nullptr;
      }
    }
  } else if (root->kind == HD_ROOT_STICKY_CLASS) {
    klass = d->class_name(d->find(root->serial));
  }
  res->kind = LeakResult::ROOT;
  res->klass = fs_text(klass);
  res->method = fs_text(method);
  res->line = line;
  res->frame = hd_root_has_frame(root->kind);
}

void fs_successors(HeapDumpDataSet *set, HeapDumpData *d, const LeakObjectEntry &e, ClassSizeInfo *list,
                   StrongComponentSet *cs, LeakResult *res) {
  for (ClassSizeEntry &r : list->rows) {
    r.total_words = 0;
    r.object_count = 0;
  }
  e.set->for_each([&](uint32_t s) {
    EntryBase *n = d->find(s);
    if (!n)
      return;
    if (n->isObject()) {
      if (ClassSizeEntry *r = candidate_row(list, n)) {
        r->total_words += d->size_of(n);
        r->object_count += 1;
      }
      return;
    }
    std::unique_ptr<ClassSizeInfo> b = fs_breakdown(set, d, static_cast<StrongComponent *>(n), list);
    for (const ClassSizeEntry &br : b->rows) {
      if (!br.total_words && !br.object_count)
        continue;
      if (ClassSizeEntry *r = list->find_row(br.klass, br.row_kind)) {
        r->total_words += br.total_words;
        r->object_count += br.object_count;
      } else {
        Utils::vmessage(1, "%s(%d): no match ClassSizeEntry\n", "classSizeInfo", 253);
      }
    }
  });
  (void)cs;
  list->sort();
  double sum = 0;
  for (const ClassSizeEntry &r : list->rows)
    sum += r.total_words;
  for (int32_t i = list->count - 1; i >= 0; --i) {
    const ClassSizeEntry &r = list->rows[static_cast<size_t>(i)];
    if (!r.total_words)
      continue;
    double share = r.total_words / sum * 100;
    const char *name = fs_text(d->class_name(d->find(r.klass)));
    res->successors.push_back(LeakShare{share, r.object_count, fs_letter(r)[0], name});
  }
}

// The ranked holders of one detection kind.
void fs_report(HeapDumpDataSet *set, StrongComponentSet *cs, LeakObjectTable *t, ClassSizeInfo *list, int kind,
               bool detail, LeakDetection *det) {
  HeapDumpData *d = set->data.back().get();
  rank_table(t, d, kind);
  const RootIndex index(d);
  double total = 0;
  for (int32_t p = 0; p <= t->last; ++p)
    total += static_cast<double>(entry_key(t->entries[static_cast<size_t>(t->order[static_cast<size_t>(p)])], kind));
  static const char *const labels[] = {"unknown", "static", "instance", "array element(obj)", "array element(type)"};
  int n = 1;
  for (int32_t p = t->last; p >= 0; --p, ++n) {
    const LeakObjectEntry &e = t->entries[static_cast<size_t>(t->order[static_cast<size_t>(p)])];
    det->results.emplace_back();
    LeakResult &res = det->results.back();
    res.rank = n;
    res.score = static_cast<double>(entry_key(e, kind)) / total * 100.0;
    if (e.component_number >= 1) {
      StrongComponent *c = cs->component(e.component_number);
      std::unique_ptr<ClassSizeInfo> b = fs_breakdown(set, d, c, list);
      res.kind = LeakResult::COMPONENT;
      res.component = e.component_number;
      double sum = 0;
      for (const ClassSizeEntry &r : b->rows)
        sum += r.total_words;
      for (int32_t i = b->count - 1; i >= 0; --i) {
        const ClassSizeEntry &r = b->rows[static_cast<size_t>(i)];
        double share = r.total_words / sum * 100;
        res.entries.push_back(
            LeakShare{share, r.object_count, fs_letter(r)[0], fs_text(NameTable::instance().text(r.name_index))});
      }
    } else if (const RootData *root = fs_shownRoot(index, e)) {
      fs_rootResult(d, index, root, &res);
    } else {
      const char *k = nullptr, *sig = nullptr, *name = nullptr;
      d->field_of_reference(e.holder_serial, e.slot, false, &k, &sig, &name);
      int hk = e.holder_kind >= 0 && e.holder_kind <= 4 ? e.holder_kind : 0;
      res.kind = LeakResult::FIELD;
      res.klass = fs_text(k);
      res.signature = fs_text(sig);
      res.field = fs_text(name);
      res.ref_type = labels[hk];
    }
    if (detail) {
      // The object where the leak accumulates (the map or list the holder
      // refers to), beside its holder.
      res.detail = true;
      EntryBase *node = e.component_number >= 1 ? nullptr : d->find(e.serial);
      if (const char *name = node ? d->class_name(node) : nullptr) {
        res.has_object = true;
        res.object = name;
      }
      fs_successors(set, d, e, list, cs, &res);
    }
  }
}

void fs_pipeline(HeapDumpDataSet *set, StrongComponentSet *cs, bool only_class, int kinds, bool detail,
                 LeakResults *results) {
  const char *region = only_class ? " (permanent region)" : "";
  results->regions.emplace_back();
  LeakRegion &g = results->regions.back();
  g.permanent = only_class;
  Utils::message(1, "==> Leak detection: Resolve Leak Class\n");
  Utils::phase("leak classes%s", region);
  std::unique_ptr<ClassSizeInfo> list(resolve_leak_classes(set, only_class));
  Utils::memory_guard();
  if (list->count == 0) {
    g.none = true;
    return;
  }
  set->leak_second = list.get();
  set_class_weights(list.get());
  Utils::memory_guard();
  g.diff = list->difference_rows(set->data.back().get());
  Utils::message(1, "==> Mark leak candidate object\n");
  Utils::phase("marking leak candidates%s", region);
  SerialBits reached;
  mark_leak_candidates(set, cs, list.get(), &reached);
  Utils::memory_guard();
  Utils::message(1, "==> Set leak candidate object depth\n");
  Utils::phase("candidate depths%s", region);
  std::unique_ptr<DepthTable> depth(build_depth_table(set, cs));
  Utils::memory_guard();
  Utils::message(1, "==> Resolve Upper objects\n");
  Utils::phase("upper objects%s", region);
  std::unique_ptr<UpperObjectTable> upper(resolve_upper_objects(set, &reached));
  std::vector<uint64_t>().swap(reached.words);
  Utils::memory_guard();
  Utils::message(1, "==> Set Object Rank from Root (RC)\n");
  Utils::phase("collecting leak objects%s", region);
  std::unique_ptr<LeakObjectTable> table(new LeakObjectTable(cs, upper.get()));
  Utils::memory_guard();
  set->leak_first = table.get();
  collect_leak_objects(set, table.get(), list.get(), depth.get());
  Utils::memory_guard();
  for (int kind : {DETECT_TOTAL, DETECT_DIFF}) {
    if (!(kinds & kind))
      continue;
    const char *name = kind == DETECT_TOTAL ? "TOTAL" : "DIFF";
    Utils::message(1, "Detect kind: %s\n", name);
    Utils::phase("%s report%s", name, region);
    g.detections.push_back(LeakDetection{name, {}});
    fs_report(set, cs, table.get(), list.get(), kind, detail, &g.detections.back());
  }
  table.reset();
  set->leak_first = nullptr;
  for (int32_t n = 1; n < cs->size; ++n)
    cs->component(n)->depth = 2147483647;
  set->leak_second = nullptr;
}

} // namespace

void detect_leaks(HeapDumpDataSet *set, StrongComponentSet *cs, const DetectOptions &opt, LeakResults *results) {
  const int kinds = opt.detect_kind;
  if ((kinds & (DETECT_TOTAL | DETECT_DIFF)) || opt.auto_detect) {
    if (set->count < 2) {
      fprintf(stderr, "For memory leak detection, more than 2 data are needed at least (%d)\n", kinds);
      results->too_few_dumps = true;
      return;
    }
    // Say which rule found the leak objects where there are no ages.
    if (set->data.back()->hprof)
      results->notes.push_back(path_growth_rule);
    if (opt.auto_detect) {
      fs_pipeline(set, cs, false, kinds, opt.detail, results);
      fs_pipeline(set, cs, true, kinds, opt.detail, results);
    } else {
      fs_pipeline(set, cs, opt.only_class, kinds, opt.detail, results);
    }
  }
  Utils::memory_guard();
  if (kinds & DETECT_CLASS) {
    Utils::message(1, opt.auto_detect ? "Auto Detect: CLASS REF\n" : "Manual Detect: CLASS REF\n");
    Utils::phase("class references");
    results->class_refs = true;
    detect_class_references(set, cs, &results->class_refs_text);
  }
}
