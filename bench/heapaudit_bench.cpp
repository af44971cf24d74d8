// heapaudit over synthetic series of three dumps: reading and summaries
// alone, then with the components and the TOTAL detection, then the whole
// run memsnap starts (-detectk auto -detail): seconds, peak resident
// memory, and objects per second of each reading pass.
//   heapaudit_bench [N ...]        objects of the first dump (default 1000000 4000000)
//   heapaudit_bench -chain [N ...] a growing singly linked list: one rooted
//                                  holder, a field to the first link, each
//                                  link a field to the next; N, 2N and 3N
//                                  links (default 15000 30000 60000)
//   heapaudit_bench -local [N ...] the synthetic series with references to
//                                  neighbours (locality 64), as in a JVM heap
//   heapaudit_bench -files OBJECTS A B C  the same runs over three given
//                                  dumps holding OBJECTS objects in all
//   heapaudit_bench -hprof [N ...] synthetic HPROF series, N objects a dump
//                                  (default 4000000 16000000): bytes read a
//                                  second, peak memory, the whole run
//   heapaudit_bench -hprof-files OBJECTS A B C  the same over three given
//                                  HPROF dumps
//   heapaudit_bench -walks N       the walks over the newest dump of the
//                                  synthetic series: references a second
//                                  beside the machine's random-access floor
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "heapdump.h"
#include "hprof.h"
#include "platform/file.h"
#include "platform/clock.h"
#include "platform/memstat.h"
#include "testkit.h"

namespace {

// The seconds of each "[label x seconds]" of the verbose output, in order.
std::vector<std::pair<std::string, double>> fs_timers(const std::string &err) {
  std::vector<std::pair<std::string, double>> out;
  std::vector<std::string> open;
  for (size_t i = 0; i < err.size(); ++i) {
    if (err[i] == '[') {
      size_t sp = err.find(' ', i);
      size_t nl = err.find('\n', i);
      if (sp != std::string::npos && (nl == std::string::npos || sp < nl) && err.compare(i, 2, "[S") != 0) {
        std::string label = err.substr(i + 1, sp - i - 1);
        // Two-word labels.
        if (label == "data" || label == "setUpperObjects") {
          size_t sp2 = err.find(' ', sp + 1);
          label = err.substr(i + 1, sp2 - i - 1);
          if (err.compare(sp2 + 1, 7, "(dummy)") == 0) {
            label += " (dummy)";
            sp2 += 8;
          }
          i = sp2;
        } else {
          i = sp;
        }
        open.push_back(label);
      }
      continue;
    }
    char *end = nullptr;
    if ((err[i] >= '0' && err[i] <= '9') && !open.empty()) {
      double v = strtod(err.c_str() + i, &end);
      if (end && std::string(end).compare(0, 9, " seconds]") == 0) {
        out.push_back({open.back(), v});
        open.pop_back();
        i = static_cast<size_t>(end - err.c_str()) + 8;
      }
    }
  }
  return out;
}

double fs_sum(const std::vector<std::pair<std::string, double>> &t, const char *label) {
  double v = 0;
  for (auto &x : t)
    if (x.first == label)
      v += x.second;
  return v;
}

// The whole run as memsnap starts it (-detectk auto -detail) over files:
// its seconds, or -1 once it has said why it failed.
double fs_wholeRun(const TkScratch &s, const std::vector<std::string> &files) {
  std::vector<std::string> whole = {tk_bin("heapaudit"), "-verbose", "-detectk", "auto", "-detail", "-datanum", "3",
                                    "-o", s.path("result.txt")};
  whole.insert(whole.end(), files.begin(), files.end());
  TkResult c = tk_run(s, whole, "", {}, 3600000);
  if (c.code != 0) {
    fprintf(stderr, "heapaudit -detectk auto failed (%d): %s\n", c.code, c.err.c_str());
    return -1;
  }
  return fs_sum(fs_timers(c.err), "Heapauditor");
}

// The three dumps of the chain series with n links per dump step.
std::vector<std::string> fs_chain(const TkScratch &s, uint32_t n) {
  std::vector<std::string> files;
  for (int d = 1; d <= 3; ++d) {
    HdWriter w;
    std::string err;
    if (!hd_from_text(hd_chain_text(n, d), &w, &err)) {
      fprintf(stderr, "chain: %s\n", err.c_str());
      exit(1);
    }
    files.push_back(s.path("chain" + std::to_string(d)));
    hd_save(w, files.back());
  }
  return files;
}

int fs_chainRuns(const std::vector<uint32_t> &sizes) {
  printf("| links, newest dump | auto -detail s | peak MiB |\n|---|---|---|\n");
  for (uint32_t n : sizes) {
    TkScratch s;
    double seconds = fs_wholeRun(s, fs_chain(s, n));
    if (seconds < 0)
      return 1;
    printf("| %u | %.2f | %.0f |\n", 3 * n, seconds, pl_children_peak_rss_kb() / 1024.0);
    fflush(stdout);
  }
  return 0;
}


// HPROF series: reading alone (both passes over every file), then the
// whole run; MB/s over the files' bytes as stored.
int fs_hprofRuns(const std::vector<uint32_t> &sizes, const std::vector<std::string> &given, uint64_t givenObjects) {
  printf("| objects a dump | objects, all dumps | file MB | read s | read MB/s | read+summary s | peak MiB | "
         "bytes/object | auto -detail s | peak MiB | bytes/object |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (uint32_t n : sizes) {
    TkScratch s;
    std::vector<std::string> files = given;
    uint64_t all = givenObjects;
    for (int k = 0; k < 3 && given.empty(); ++k) {
      files.push_back(s.path("dump" + std::to_string(k) + ".hprof"));
      if (!hp_write_synthetic(files.back(), n, k, 7, false)) {
        fprintf(stderr, "cannot write %s\n", files.back().c_str());
        return 1;
      }
      all += n;
    }
    uint64_t bytes = 0;
    for (const std::string &f : files) {
      unsigned long long size = 0;
      pl_file_size(f.c_str(), &size);
      bytes += size;
    }
    std::vector<std::string> base = {tk_bin("heapaudit"), "-verbose", "-datanum", "3"};
    base.insert(base.end(), files.begin(), files.end());
    TkResult a = tk_run(s, base, "", {}, 3600000);
    if (a.code != 0) {
      fprintf(stderr, "heapaudit failed (%d): %s\n", a.code, a.err.c_str());
      return 1;
    }
    auto ta = fs_timers(a.err);
    double read = fs_sum(ta, "data read (dummy)") + fs_sum(ta, "data read");
    double readSummary = fs_sum(ta, "Heapauditor");
    long peak = pl_children_peak_rss_kb();
    double detect = fs_wholeRun(s, files);
    if (detect < 0)
      return 1;
    long peakAll = pl_children_peak_rss_kb();
    printf("| %u | %llu | %.0f | %.2f | %.0f | %.2f | %.0f | %.1f | %.2f | %.0f | %.1f |\n", n,
           static_cast<unsigned long long>(all), bytes / 1e6, read, bytes / 1e6 / read, readSummary, peak / 1024.0,
           peak * 1024.0 / static_cast<double>(all), detect, peakAll / 1024.0,
           peakAll * 1024.0 / static_cast<double>(all));
    fflush(stdout);
  }
  return 0;
}

} // namespace

// The machine's random-access floor: a pointer chase over n 32-bit slots
// in one random cycle, each step a cache miss once n is well past the
// caches. Steps a second.
double fs_chase(uint32_t n) {
  std::vector<uint32_t> next(n);
  for (uint32_t i = 0; i < n; ++i)
    next[i] = i;
  uint64_t x = 88172645463325252ull;
  for (uint32_t i = n - 1; i > 0; --i) { // Sattolo: one cycle through all
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(next[i], next[x % i]);
  }
  uint64_t t0 = pl_monotonic_ms();
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; ++i)
    at = next[at];
  double seconds = (pl_monotonic_ms() - t0) / 1000.0;
  if (at == n) // keeps the chase
    puts("");
  return n / (seconds > 0 ? seconds : 1e-3);
}

// The seconds of each phase in the page's phase table, by name.
std::vector<std::pair<std::string, double>> fs_phases(const std::string &page) {
  std::vector<std::pair<std::string, double>> out;
  size_t at = page.find("<table id=\"phases\">");
  while (at != std::string::npos && (at = page.find("<tr><td>", at)) != std::string::npos) {
    size_t name = at + 8, end = page.find("</td>", name);
    size_t num = page.find("<td class=\"num\">", end);
    if (end == std::string::npos || num == std::string::npos)
      break;
    out.push_back({page.substr(name, end - name), strtod(page.c_str() + num + 16, nullptr)});
    at = num;
  }
  return out;
}

// The three dumps of the synthetic series with n objects in the first
// (locality: see HdSynthetic), in s: their files; objects of all dumps
// added to *all, reference slots of the newest in *slots.
std::vector<std::string> fs_synthetic(const TkScratch &s, uint32_t n, uint32_t locality, uint64_t *all,
                                      uint64_t *slots) {
  std::vector<std::string> files;
  for (int k = 1; k <= 3; ++k) {
    HdSynthetic syn;
    syn.objects = n;
    syn.classes = 3000;
    syn.growing_classes = 5;
    syn.growth = n / 200;
    syn.dump_number = k;
    syn.locality = locality;
    HdWriter w;
    hd_synthetic(syn, &w);
    files.push_back(s.path("dump" + std::to_string(k)));
    hd_save(w, files.back());
    const uint64_t instances = n + syn.growing_classes * syn.growth * static_cast<uint32_t>(k - 1);
    *all += instances + syn.classes;
    *slots = instances * syn.fanout;
  }
  return files;
}

// The walks over the newest dump of the synthetic series (-detectk auto
// -detail, whole heap): each walk's references a second beside the
// random-access floor over as many slots.
int fs_walks(uint32_t n) {
  TkScratch s;
  uint64_t all = 0, slots = 0;
  std::vector<std::string> files = fs_synthetic(s, n, 0, &all, &slots);
  std::vector<std::string> argv = {tk_bin("heapaudit"), "-detectk", "auto", "-detail", "-datanum", "3",
                                   "-o", s.path("result.txt"), "-html", s.path("page.html")};
  argv.insert(argv.end(), files.begin(), files.end());
  TkResult r = tk_run(s, argv, "", {}, 3600000);
  if (r.code != 0) {
    fprintf(stderr, "heapaudit failed (%d): %s\n", r.code, r.err.c_str());
    return 1;
  }
  double floor = fs_chase(static_cast<uint32_t>(slots));
  printf("| walk (whole heap) | s | M references/s | floor M/s |\n|---|---|---|---|\n");
  for (auto &[name, seconds] : fs_phases(tk_read(s.path("page.html")))) {
    if (name != "reference cycles" && name != "marking leak candidates" && name != "candidate depths" &&
        name != "upper objects" && name != "collecting leak objects")
      continue;
    printf("| %s | %.2f | %.1f | %.1f |\n", name.c_str(), seconds, slots / seconds / 1e6, floor / 1e6);
  }
  printf("(%llu reference slots in the newest dump)\n", static_cast<unsigned long long>(slots));
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "-walks")
    return fs_walks(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
  if (argc > 1 && std::string(argv[1]) == "-hprof") {
    std::vector<uint32_t> sizes;
    for (int i = 2; i < argc; ++i)
      sizes.push_back(static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)));
    return fs_hprofRuns(sizes.empty() ? std::vector<uint32_t>{4000000, 16000000} : sizes, {}, 0);
  }
  if (argc == 6 && std::string(argv[1]) == "-hprof-files")
    return fs_hprofRuns({0}, {argv[3], argv[4], argv[5]}, strtoull(argv[2], nullptr, 10));
  std::vector<uint32_t> sizes;
  bool chain = argc > 1 && std::string(argv[1]) == "-chain";
  bool local = argc > 1 && std::string(argv[1]) == "-local";
  for (int i = chain || local ? 2 : 1; i < argc; ++i)
    sizes.push_back(static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)));
  if (chain)
    return fs_chainRuns(sizes.empty() ? std::vector<uint32_t>{15000, 30000, 60000} : sizes);
  std::vector<std::string> given;
  uint64_t givenObjects = 0;
  if (argc == 6 && std::string(argv[1]) == "-files") {
    givenObjects = strtoull(argv[2], nullptr, 10);
    given = {argv[3], argv[4], argv[5]};
    sizes = {0};
  }
  if (sizes.empty())
    sizes = {1000000, 4000000};
  printf("| objects, first dump | objects, all dumps | first pass Mobj/s | second pass Mobj/s | read+summary s | "
         "+components, TOTAL s | total s | peak MiB | bytes/object | auto -detail s | peak MiB | bytes/object |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (uint32_t n : sizes) {
    TkScratch s;
    std::vector<std::string> files = given;
    uint64_t all = givenObjects, slots = 0;
    if (given.empty())
      files = fs_synthetic(s, n, local ? 64 : 0, &all, &slots);
    // Reading and summaries alone, then with the component search.
    std::vector<std::string> base = {tk_bin("heapaudit"), "-verbose", "-datanum", "3"};
    base.insert(base.end(), files.begin(), files.end());
    std::vector<std::string> full = {tk_bin("heapaudit"), "-verbose", "-detectk", "total", "-datanum", "3"};
    full.insert(full.end(), files.begin(), files.end());
    TkResult a = tk_run(s, base, "", {}, 3600000);
    TkResult b = tk_run(s, full, "", {}, 3600000);
    if (a.code != 0 || b.code != 0) {
      fprintf(stderr, "heapaudit failed (%d, %d): %s%s\n", a.code, b.code, a.err.c_str(), b.err.c_str());
      return 1;
    }
    auto ta = fs_timers(a.err), tb = fs_timers(b.err);
    double first = fs_sum(tb, "data read (dummy)"), second = fs_sum(tb, "data read");
    double readSummary = fs_sum(ta, "Heapauditor"), total = fs_sum(tb, "Heapauditor");
    long peak = pl_children_peak_rss_kb();
    double detect = fs_wholeRun(s, files);
    if (detect < 0)
      return 1;
    long peakAll = pl_children_peak_rss_kb();
    printf("| %u | %llu | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.1f | %.2f | %.0f | %.1f |\n", n,
           static_cast<unsigned long long>(all), all / 1e6 / first, all / 1e6 / second, readSummary,
           total - readSummary, total, peak / 1024.0, peak * 1024.0 / static_cast<double>(all), detect,
           peakAll / 1024.0, peakAll * 1024.0 / static_cast<double>(all));
    fflush(stdout);
  }
  return 0;
}
