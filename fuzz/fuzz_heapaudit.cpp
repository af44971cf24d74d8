// A whole heapaudit run (read, class sizes, call traces, cycles, leak
// detection with its reports and the HTML page) over one dump or a series of three. The input's first byte
// chooses: even, one dump; odd, three dumps cut at the two 16-bit lengths
// that follow. A dump is outside input: nothing heapaudit writes (its
// messages, the text report, the page) may hold a control byte other than
// tab and newline, whatever the dump's names and header say.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "callTrace.h"
#include "classSizeInfo.h"
#include "fuzz_common.h"
#include "heapDumpData.h"
#include "heapAudit.h"
#include "htmlReport.h"
#include "leakResults.h"
#include "mwa_textsafe.h"
#include "strongComponent.h"
#include "utils.h"

namespace {

void fs_expectShowable(const char *what, const std::string &text) {
  if (mwa_text_is_safe(text.data(), text.size(), true))
    return;
  fprintf(stderr, "%s passes a control byte on: %s\n", what, mwa_safe_text(text, true).c_str());
  abort();
}

void fs_expectShowableFile(const char *what, const std::string &path) {
  std::string text;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
      text.append(buf, n);
    fclose(f);
  }
  fs_expectShowable(what, text);
}

void fs_run(const uint8_t *data, size_t size, const std::string &result, const std::string &pagePath) {
  Utils::silence_level = -1;
  Utils::result_file = result.c_str();
  std::vector<std::string> files;
  const uint8_t *p = data + 1;
  size_t left = size - 1;
  if (data[0] % 2 == 0) {
    files.push_back(fz_file(p, left, "dump0"));
  } else {
    if (left < 4)
      return;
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
    ReadResult rr = read_dump(&set, i, names, ro);
    // What the analyzer's main shows of a read that failed.
    fs_expectShowable("the read's message", rr.message);
    if (rr.kind != ReadResult::OK)
      return;
    HeapDumpData *d = set.data[static_cast<size_t>(i)].get();
    if (d->has_call_traces)
      write_call_traces(d);
    set.class_size_info[static_cast<size_t>(i)] =
        d->format == 1 ? ClassSizeInfo::build_by_walking(d, false, true) : ClassSizeInfo::build_from_records(d, true);
    page.add_dump(names[static_cast<size_t>(i)], d, set.class_size_info[static_cast<size_t>(i)]);
    if (i + 1 < n)
      d->release_graph(); // as the analyzer does: older dumps keep only their summary
  }
  HeapDumpData *last = set.data.back().get();
  if (last->data_level == 3)
    return;
  std::unique_ptr<StrongComponentSet> components(StrongComponentSet::build(last, false));
  if (n < 2)
    return; // detection ends the run without two dumps
  DetectOptions opt;
  opt.detect_kind = DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  opt.auto_detect = true;
  opt.detail = true;
  detect_leaks(&set, components.get(), opt, &page.results);
  FILE *out = Utils::open_resultfile();
  write_leak_results(out, page.results);
  Utils::close_resultfile(out);
  page.write();
  fs_expectShowableFile("the page", pagePath);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static std::string result = fz_file(nullptr, 0, "result");
  static std::string pagePath = fz_file(nullptr, 0, "page.html");
  // The report of this input only (the result file is appended to).
  fz_write(result, nullptr, 0);
  fs_run(data, size, result, pagePath);
  fs_expectShowableFile("the text report", result);
  return 0;
}
