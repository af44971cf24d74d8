// The HPROF reader over any bytes (plain, or compressed when they start
// as gzip does), then what the analyzer does with an HPROF series: class
// sizes, the paths' growth, cycles and leak detection, over a series of
// the same dump twice.
#include <memory>
#include <vector>

#include "classSizeInfo.h"
#include "fuzz_common.h"
#include "heapAudit.h"
#include "leakResults.h"
#include "heapDumpData.h"
#include "pathGrowth.h"
#include "strongComponent.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string result = fz_file(nullptr, 0, "result");
  Utils::silence_level = -1;
  Utils::result_file = result.c_str();
  // A member that inflates far is refused early.
  hprof_set_inflate_floor(8u << 20);
  std::string file = fz_file(data, size, "dump.hprof");
  std::vector<const char *> names = {file.c_str(), file.c_str()};
  HeapDumpDataSet set(2);
  ReadOptions ro;
  ro.detect_kind = DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  for (int i = 0; i < 2; ++i) {
    if (read_dump(&set, i, names, ro).kind != ReadResult::OK)
      return 0;
    HeapDumpData *d = set.data[static_cast<size_t>(i)].get();
    set.class_size_info[static_cast<size_t>(i)] = ClassSizeInfo::build_from_records(d, true);
    if (d->hprof)
      path_growth(&set, i);
    if (i == 0)
      d->release_graph();
  }
  HeapDumpData *last = set.data.back().get();
  if (last->data_level == 3)
    return 0;
  std::unique_ptr<StrongComponentSet> components(StrongComponentSet::build(last, false));
  DetectOptions opt;
  opt.detect_kind = DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  opt.auto_detect = true;
  opt.detail = true;
  LeakResults results;
  detect_leaks(&set, components.get(), opt, &results);
  FILE *out = Utils::open_resultfile();
  write_leak_results(out, results);
  Utils::close_resultfile(out);
  return 0;
}
