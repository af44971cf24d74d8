// A whole heapaudit run (read, class sizes, cycles, leak detection with
// its reports and the HTML page) over one dump or a series of three. The input's first byte
// chooses: even, one dump; odd, three dumps cut at the two 16-bit lengths
// that follow.
#include <memory>
#include <vector>

#include "classSizeInfo.h"
#include "fuzz_common.h"
#include "heapDumpData.h"
#include "heapAudit.h"
#include "htmlReport.h"
#include "leakResults.h"
#include "strongComponent.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static std::string result = fz_file(nullptr, 0, "result");
  static std::string pagePath = fz_file(nullptr, 0, "page.html");
  Utils::silence_level = -1;
  Utils::result_file = result.c_str();
  std::vector<std::string> files;
  const uint8_t *p = data + 1;
  size_t left = size - 1;
  if (data[0] % 2 == 0) {
    files.push_back(fz_file(p, left, "dump0"));
  } else {
    if (left < 4)
      return 0;
    size_t a = static_cast<size_t>(p[0] << 8 | p[1]), b = static_cast<size_t>(p[2] << 8 | p[3]);
    p += 4;
    left -= 4;
    a = a < left ? a : left;
    b = b < left - a ? b : left - a;
    files.push_back(fz_file(p, a, "dump0"));
    files.push_back(fz_file(p + a, b, "dump1"));
    files.push_back(fz_file(p + a + b, left - a - b, "dump2"));
  }
  std::vector<const char *> names;
  for (const std::string &f : files)
    names.push_back(f.c_str());
  int n = static_cast<int>(names.size());
  HeapDumpDataSet set(n);
  HtmlReport page(pagePath);
  ReadOptions ro;
  ro.detect_kind = DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  ro.older_classes_only = true; // as the analyzer reads them
  for (int i = 0; i < n; ++i) {
    if (read_dump(&set, i, names, ro).kind != ReadResult::OK)
      return 0;
    HeapDumpData *d = set.data[static_cast<size_t>(i)].get();
    set.class_size_info[static_cast<size_t>(i)] =
        d->format == 1 ? ClassSizeInfo::build_by_walking(d, false, true) : ClassSizeInfo::build_from_records(d, true);
    page.add_dump(names[static_cast<size_t>(i)], d, set.class_size_info[static_cast<size_t>(i)]);
    if (i + 1 < n)
      d->release_graph(); // as the analyzer does: older dumps keep only their summary
  }
  HeapDumpData *last = set.data.back().get();
  if (last->data_level == 3)
    return 0;
  std::unique_ptr<StrongComponentSet> components(StrongComponentSet::build(last, false));
  if (n < 2)
    return 0; // detection ends the run without two dumps
  DetectOptions opt;
  opt.detect_kind = DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  opt.auto_detect = true;
  opt.detail = true;
  detect_leaks(&set, components.get(), opt, &page.results);
  FILE *out = Utils::open_resultfile();
  write_leak_results(out, page.results);
  Utils::close_resultfile(out);
  page.write();
  return 0;
}
