/*
 * Writes LeakResults out as the text report: the notes first, then each region, then the class
 * reference section. write_leak_results hands each region to fs_region, which prints the
 * difference table and then each detection's ranked holders through fs_result. fs_shares prints
 * class shares in whatever format its caller gives. A region with no leak prints one line and
 * nothing more.
 */
#include "leakResults.h"

#include "heapDumpData.h"
#include "utils.h"

namespace {

// The format must take percent, count, type letter and name, in that order.
void fs_shares(FILE *out, const char *format, const std::vector<LeakShare> &shares) {
  for (const LeakShare &s : shares)
    Utils::output2file(out, format, s.percent, s.count, s.type, s.name.c_str());
}

void fs_result(FILE *out, const LeakResult &r) {
  switch (r.kind) {
  case LeakResult::COMPONENT:
    // A component line prints the STCOMP name text and its id, not a class name.
    Utils::output2file(out, "[%5d] score:%6.2lf\t [C] %s (id:%d)\n", r.rank, r.score,
                       NameTable::instance().text(NameTable::STCOMP), r.component);
    if (!r.entries.empty()) {
      Utils::output2file(out, "  [entries]\n");
      fs_shares(out, "  -> %4.1lf%% %7u (%c) %s\n", r.entries);
    }
    break;
  case LeakResult::ROOT:
    Utils::output2file(out, "[%5d] score:%6.2lf\t [C] %s [M] %s (line:%d) ROOT\n", r.rank, r.score, r.klass.c_str(),
                       r.method.c_str(), r.line);
    break;
  case LeakResult::FIELD:
    Utils::output2file(out, "[%5d] score:%6.2lf\t [C] %s [F] (%s)%s (type:%s)\n", r.rank, r.score, r.klass.c_str(),
                       r.signature.c_str(), r.field.c_str(), r.ref_type.c_str());
    break;
  }
  // The object and successor block is printed only for -detail results, and the object line only
  // when has_object is set.
  if (!r.detail)
    return;
  if (r.has_object)
    Utils::output2file(out, "  [object] %s\n", r.object.c_str());
  Utils::output2file(out, "  [successor]\n");
  fs_shares(out, "  -> %5.1lf%% %7u (%c) %s\n", r.successors);
  Utils::output2file(out, "\n");
}

void fs_region(FILE *out, const LeakRegion &g) {
  // A region with no growing class skips both the difference table and the detections.
  if (g.none) {
    Utils::output2file(out, "No memory leak in ");
    Utils::output2file(out, g.permanent ? "permanent heap\n\n" : "all java heap\n\n");
    return;
  }
  Utils::output2file(out, "**** Difference among all dumpdata ****\n");
  Utils::output2file(out, "          Size   Weight Typ Class\n");
  for (const LeakDiffRow &d : g.diff) {
    if (!d.vanished)
      Utils::output2file(out, "[%3d] %8d %8g (%c) %s\n", d.rank, static_cast<int>(d.words), d.weight, d.type,
                         d.name.c_str());
    else
      Utils::output2file(out, "[%3d] %8g %d{vanished...}\n", d.rank, d.weight, static_cast<int>(d.words));
  }
  Utils::output2file(out, "\n");
  for (const LeakDetection &det : g.detections) {
    Utils::output2file(out, "##################################\n");
    // Any kind other than "TOTAL" gets the DIFF banner.
    Utils::output2file(out, det.kind == "TOTAL" ? "# Memory leak detect kind: TOTAL #\n"
                                                : "# Memory leak detect kind: DIFF  #\n");
    if (g.permanent)
      Utils::output2file(out, "#        (permanent region only) #\n");
    Utils::output2file(out, "##################################\n");
    Utils::output2file(out, "\n***** Output LeakDetction Result *****\n");
    for (const LeakResult &r : det.results)
      fs_result(out, r);
    Utils::output2file(out, "\n");
  }
}

} // namespace

void write_leak_results(FILE *out, const LeakResults &r) {
  for (const std::string &n : r.notes)
    Utils::output2file(out, "%s\n", n.c_str());
  for (const LeakRegion &g : r.regions)
    fs_region(out, g);
  if (r.class_refs) {
    Utils::output2file(out, "#############################################\n");
    Utils::output2file(out, "# Memory leak detect kind: CLASS REF        #\n");
    Utils::output2file(out, "#############################################\n");
    // The report text is passed as an argument to "%s", so percent signs in it are printed as they
    // are.
    Utils::output2file(out, "%s", r.class_refs_text.c_str());
    Utils::output2file(out, "\n");
  }
}
