// heapaudit: reads a series of heap dumps and reports what grows.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "callTrace.h"
#include "classSizeInfo.h"
#include "heapAudit.h"
#include "heapDumpData.h"
#include "pathGrowth.h"
#include "htmlReport.h"
#include "leakResults.h"
#include "platform/file.h"
#include "platform/memstat.h"
#include "platform/procinfo.h"
#include "platform/syserr.h"
#include "strongComponent.h"
#include "utils.h"

namespace {

enum OptKind { FLAG, INTEGER, TEXT, DETECT };

struct Settings {
  bool help = false;
  const char *detect_text = nullptr;
  bool detail = false;
  int data_num = 1;
  bool only_class = false;
  bool toi = false;
  bool call_trace = false;
  bool check = false;
  int detect_kind = 0;
  bool auto_detect = false;
};
Settings fs_s;
int fs_silence;
bool fs_verbose;
const char *fs_output;
const char *fs_html;

struct Option {
  const char *text;
  const char *env;
  OptKind kind;
  void *setting;
  const char *help;
};

const Option fs_options[] = {
    {"-help", "MEMLEAK_HELP", FLAG, &fs_s.help, "opt.: -help      / env.: MEMLEAK_HELP          :: display help message."},
    {"-silence", "MEMLEAK_SILENCE", INTEGER, &fs_silence,
     "opt.: -silence   / env.: MEMLEAK_SILENCE       :: specify silence level (smaller, more quiet)."},
    {"-o", "MEMLEAK_OUTPUT", TEXT, &fs_output, "opt.: -o         / env.: MEMLEAK_OUTPUT        :: result output filename"},
    {"-detectk", "MEMLEAK_DETECTK", DETECT, &fs_s.detect_text,
     "opt.: -detectk   / env.: MEMLEAK_DETECTK       :: detection method of memory leak.(auto/class/instance)"},
    {"-detail", "MEMLEAK_OUTPUT_DETAIL", FLAG, &fs_s.detail,
     "opt.: -detail    / env.: MEMLEAK_OUTPUT_DETAIL :: output leak detection result in detail."},
    {"-datanum", "MEMLEAK_DATANUM", INTEGER, &fs_s.data_num,
     "opt.: -datanum   / env.: MEMLEAK_DATANUM       :: the number of input data."},
    {"-onlyclass", "MEMLEAK_ONLYCLASS", FLAG, &fs_s.only_class,
     "opt.: -onlyclass / env.: MEMLEAK_ONLYCLASS     :: check objects in permanent region."},
    {"-toi", "MEMLEAK_TOI", FLAG, &fs_s.toi, "opt.: -toi       / env.: MEMLEAK_TOI           :: output total of instance."},
    {"-ct", "MEMLEAK_CALLTRACE", FLAG, &fs_s.call_trace,
     "opt.: -ct        / env.: MEMLEAK_CALLTRACE     :: output calltrace information."},
    {"-check", "MEMLEAK_CHECK", FLAG, &fs_s.check,
     "opt.: -check     / env.: MEMLEAK_CHECK         :: check dump data validity (for memsnap porting)."},
    {"-verbose", "MEMLEAK_VERBOSE", FLAG, &fs_verbose,
     "opt.: -verbose   / env.: MEMLEAK_VERBOSE       :: (for debug information output)"},
    {"-html", "MEMLEAK_HTML", TEXT, &fs_html,
     "opt.: -html      / env.: MEMLEAK_HTML          :: also write the report as an HTML page to this file."},
};
// The settings the environment gave, for the HTML page.
std::vector<std::string> fs_fromEnvironment;

void fs_usage() {
  fputs("Usage:   heapaudit <options> <dataname>...\n", stderr);
  fputs("options:\n", stderr);
  for (const Option &o : fs_options)
    fprintf(stderr, "%s\n", o.help);
  fputs("\n", stderr);
}

void fs_detect(const char *v) {
  if (strcmp(v, "all") == 0) {
    fs_s.detect_kind |= DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
  } else if (strcmp(v, "auto") == 0) {
    fs_s.detect_kind |= DETECT_TOTAL | DETECT_DIFF | DETECT_CLASS;
    fs_s.auto_detect = true;
  } else if (strcmp(v, "total") == 0) {
    fs_s.detect_kind |= DETECT_TOTAL;
  } else if (strcmp(v, "diff") == 0) {
    fs_s.detect_kind |= DETECT_DIFF;
  } else if (strcmp(v, "class") == 0) {
    fs_s.detect_kind |= DETECT_CLASS;
  }
}

void fs_set(const Option &o, const char *value) {
  switch (o.kind) {
  case FLAG:
    *static_cast<bool *>(o.setting) = true;
    break;
  case INTEGER:
    *static_cast<int *>(o.setting) = atoi(value);
    break;
  case TEXT:
  case DETECT:
    *static_cast<const char **>(o.setting) = value;
    break;
  }
}

void fs_environment() {
  static std::vector<std::string> keep;
  keep.reserve(sizeof fs_options / sizeof *fs_options);
  for (const Option &o : fs_options) {
    char buf[4096];
    long n = pl_getenv(o.env, buf, sizeof buf);
    if (n < 0)
      continue;
    keep.emplace_back(buf);
    fs_set(o, keep.back().c_str());
    fs_fromEnvironment.push_back(std::string(o.env) + "=" + buf);
  }
}

std::vector<const char *> fs_names;
bool fs_namesCreated = false;

void fs_commandLine(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const Option *opt = nullptr;
    for (const Option &o : fs_options)
      if (strcmp(argv[i], o.text) == 0)
        opt = &o;
    if (!opt) {
      if (!fs_namesCreated) {
        fs_namesCreated = true;
        fs_names.reserve(static_cast<size_t>(fs_s.data_num > 0 ? fs_s.data_num : 0));
      }
      if (static_cast<int>(fs_names.size()) < fs_s.data_num)
        fs_names.push_back(argv[i]);
      continue;
    }
    if (fs_namesCreated) {
      fs_usage();
      exit(-1);
    }
    if (opt->kind == FLAG) {
      fs_set(*opt, nullptr);
      continue;
    }
    if (i + 1 >= argc) {
      fs_usage();
      abort();
    }
    fs_set(*opt, argv[++i]);
    if (opt->kind == DETECT)
      fs_detect(argv[i]);
  }
}

// The page, when one was asked for, with the run's log: whether it was
// written (a failure is said).
std::unique_ptr<HtmlReport> fs_page;
bool fs_writePage() {
  if (!fs_page)
    return true;
  fs_page->phases = Utils::phases;
  fs_page->warnings = Utils::warnings;
  int err = fs_page->write();
  if (err) {
    char text[256];
    pl_strerror(err, text, sizeof text);
    Utils::message(0, "The HTML page %s could not be written: %s\n", fs_html, text);
    return false;
  }
  return true;
}

// A read that did not succeed ends the run: its message (on the page too,
// with the dumps read so far), then its status.
void fs_endIfFailed(const ReadResult &rr) {
  if (rr.kind == ReadResult::OK)
    return;
  if (fs_page) {
    std::string why = rr.message;
    while (!why.empty() && why.back() == '\n')
      why.pop_back();
    Utils::warnings.push_back(why);
    fs_writePage();
  }
  switch (rr.kind) {
  case ReadResult::OK:
    return;
  case ReadResult::FAIL:
    Utils::clear_progress();
    Utils::fail("%s", rr.message.c_str());
  case ReadResult::EXIT:
    fputs(rr.message.c_str(), stderr);
    exit(rr.status);
  case ReadResult::ABORT:
    fputs(rr.message.c_str(), stderr);
    abort();
  }
}

// Whether a dump is read ahead. An older dump of our format is read for
// its classes only, so reading ahead costs little beside the newest; an
// HPROF dump is read whole (path growth needs every dump's objects), and
// two whole at once would double the run's peak: an HPROF series (a
// series is of one kind, as its first dump) is read on one thread.
// Otherwise only where the memory has room for the dump six times over
// (about twice its file's size while read).
bool fs_readAheadPays(const HeapDumpDataSet &set, int index) {
  if (index >= set.count || static_cast<size_t>(index) >= fs_names.size() || set.data[0]->hprof)
    return false;
  unsigned long long size = 0;
  uint64_t room = 0;
  return pl_file_size(fs_names[static_cast<size_t>(index)], &size) == 0 && pl_memory_room(&room) == 0 &&
         room / 6 >= 2 * size;
}

// A dump read on a second thread while this one reads the dump before it:
// its messages and names are kept apart, and taken in the series' order.
struct ReadAhead {
  int index = -1; // none
  std::thread thread;
  ReadResult result;
  Utils::Capture messages;
  std::unique_ptr<NameTable> names;

  void start(HeapDumpDataSet *set, int i, const ReadOptions &ro) {
    index = i;
    names = NameTable::make_own();
    thread = std::thread([this, set, i, &ro] {
      NameTable::use_own(names.get());
      Utils::capture_into(&messages);
      result = read_dump(set, i, fs_names, ro);
      Utils::capture_into(nullptr);
      NameTable::use_own(nullptr);
    });
  }
  // Waits for the dump, shows its messages, and gives its names their
  // places in the run's table after those of the dumps before it.
  ReadResult finish(HeapDumpDataSet *set) {
    thread.join();
    Utils::replay(messages);
    if (result.kind == ReadResult::OK)
      set->data[static_cast<size_t>(index)]->remap_names(NameTable::instance().merge(*names));
    index = -1;
    names.reset();
    messages = Utils::Capture();
    return result;
  }
  // A run that ends early lets no reading go on behind it.
  void abandon() {
    if (thread.joinable())
      thread.join();
    index = -1;
  }
  ~ReadAhead() { abandon(); }
};

} // namespace

int main(int argc, char **argv) {
  pl_utf8_args(&argc, &argv);
  Utils::startup_guards();
  Utils::memory_guard();
  fs_environment();
  Utils::silence_level = fs_silence;
  Utils::message(1, "This host is little-endian.\n");
  fs_commandLine(argc, argv);
  Utils::silence_level = fs_silence;
  Utils::verbose = fs_verbose;
  Utils::result_file = fs_output;
  if (fs_s.help || argc < 2) {
    fs_usage();
    return 0;
  }
  if (fs_s.check)
    fs_s.toi = fs_s.call_trace = true;
  // Detection compares dumps: without one to read there is nothing to do.
  if (fs_s.data_num < 1) {
    Utils::message(0, "The number of input data (-datanum %d) must be 1 or more.\n", fs_s.data_num);
    return -1;
  }
  if (fs_names.empty()) {
    fputs("No input data names\n", stderr);
    return 1;
  }

  if (fs_html && *fs_html) {
    fs_page.reset(new HtmlReport(fs_html));
    for (int i = 0; i < argc; ++i) {
      if (i)
        fs_page->command_line += ' ';
      fs_page->command_line += argv[i];
    }
    fs_page->environment = fs_fromEnvironment;
    Utils::keep_log = true;
  }
  HtmlReport *html = fs_page.get();
  TimeMeasure all;
  all.start("Heapauditor");
  HeapDumpDataSet set(fs_s.data_num);
  ReadOptions ro;
  ro.detect_kind = fs_s.detect_kind;
  // Of an older dump only the class summary is used (see below).
  ro.older_classes_only = true;
  // The first dump is read alone: the later ones drop what it already
  // held, by its age. Then two at a time, on two threads: while this one
  // reads a dump, the other reads the next.
  ReadAhead ahead;
  for (int i = 1; i <= fs_s.data_num; ++i) {
    Utils::message(1, "\n***** Input Heap Dump Data (%d/%d) *****\n", i, fs_s.data_num);
    Utils::phase("reading dump %d/%d", i, fs_s.data_num);
    ReadResult read;
    if (ahead.index == i - 1) {
      read = ahead.finish(&set);
      if (read.kind == ReadResult::OK && fs_readAheadPays(set, i + 1))
        ahead.start(&set, i + 1, ro);
    } else {
      if (i > 1 && ahead.index < 0 && fs_readAheadPays(set, i))
        ahead.start(&set, i, ro);
      read = read_dump(&set, i - 1, fs_names, ro);
    }
    if (read.kind != ReadResult::OK)
      ahead.abandon();
    fs_endIfFailed(read);
    HeapDumpData *d = set.data[static_cast<size_t>(i - 1)].get();
    if (fs_s.call_trace && d->has_call_traces)
      write_call_traces(d);
    Utils::memory_guard();
    Utils::phase("class sizes of dump %d/%d", i, fs_s.data_num);
    set.class_size_info[static_cast<size_t>(i - 1)] = d->format == 1
                                                          ? ClassSizeInfo::build_by_walking(d, fs_s.only_class, fs_s.toi)
                                                          : ClassSizeInfo::build_from_records(d, fs_s.toi);
    // Without ages, what grows is found by path, while the dump is whole.
    if (d->hprof && fs_s.detect_kind && !fs_s.check && fs_s.data_num >= 2) {
      Utils::phase("paths of dump %d/%d", i, fs_s.data_num);
      path_growth(&set, i - 1);
    }
    if (html)
      html->add_dump(static_cast<size_t>(i - 1) < fs_names.size() ? fs_names[static_cast<size_t>(i - 1)] : "", d,
                     set.class_size_info[static_cast<size_t>(i - 1)]);
    // Of an older dump only the summary is read from here on.
    if (i < fs_s.data_num)
      d->release_graph();
    Utils::memory_guard();
  }
  Utils::message(1, "..... Data reading is done\n\n");
  std::unique_ptr<StrongComponentSet> components;
  if (fs_s.detect_kind || fs_s.check) {
    HeapDumpData *last = set.data.back().get();
    if (last->data_level == 3) {
      Utils::message(0, "final dump data must be full type dump for memory leak detection.\n");
      fs_writePage();
      return -1;
    }
    Utils::phase("reference cycles");
    components.reset(StrongComponentSet::build(last, fs_s.check));
    Utils::memory_guard();
  }
  if (fs_s.detect_kind && !fs_s.check) {
    DetectOptions d;
    d.detect_kind = fs_s.detect_kind;
    d.auto_detect = fs_s.auto_detect;
    d.detail = fs_s.detail;
    d.only_class = fs_s.only_class;
    LeakResults results;
    detect_leaks(&set, components.get(), d, &results);
    FILE *out = Utils::open_resultfile();
    write_leak_results(out, results);
    Utils::close_resultfile(out);
    const bool too_few = results.too_few_dumps;
    if (html)
      html->results = std::move(results);
    if (too_few) {
      // The run ends here: the page still shows the series, and why.
      Utils::warnings.push_back("Leak detection needs two dumps or more; this run has one.");
      Utils::clear_progress();
      return fs_writePage() ? 0 : -1;
    }
  }
  if (fs_s.check)
    Utils::message(1, "\nData check is completed.\n");
  all.stop();
  Utils::clear_progress();
  return fs_writePage() ? 0 : -1;
}
