/*
 * Prints the analyzer's leveled messages and a single rewritable progress line on the error
 * stream, writes checked formatted output, and guards the run against memory exhaustion,
 * allocation failure and interruption. Message text goes through fs_vprint, which either appends
 * it to the calling thread's Capture or clears the progress line and writes it to stderr. in_order
 * records a deferred step at the captured text's current length, and replay later writes that text
 * piece by piece, running each step at its offset. The progress width is shared by every output
 * path, so any other text blanks the progress line first.
 */
#include "utils.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "platform/memstat.h"
#include "platform/signals.h"

int Utils::silence_level = 0;
bool Utils::verbose = false;
const char *Utils::result_file = nullptr;
bool Utils::little_endian = true;
bool Utils::keep_log = false;
std::vector<Utils::Phase> Utils::phases;
std::vector<std::string> Utils::warnings;

namespace {

// The memory-load source. set_memory_load swaps it, and memory_guard throttles its checks only
// while this is the system's own source.
int (*fs_memoryLoad)(uint32_t *) = pl_memory_load;

// Starts at -1 until first asked, then holds the cached answer of pl_stderr_is_terminal. Only 1
// counts as a terminal.
int fs_terminal = -1; // unknown until asked
// Characters of the progress line now on screen. At 0, clear_progress does nothing.
size_t fs_progressWidth = 0;

bool fs_isTerminal() {
  if (fs_terminal < 0)
    fs_terminal = pl_stderr_is_terminal();
  return fs_terminal == 1;
}

// Per thread: when non-null, this thread's messages and in_order steps go into the capture instead
// of being shown.
thread_local Utils::Capture *fs_capture = nullptr;

// Formatted text appended to *out.
void fs_vappend(std::string *out, const char *fmt, va_list ap) {
  va_list again;
  // The size probe consumes ap, so the real write needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  if (n > 0) {
    size_t at = out->size();
    // One extra byte for the terminator that vsnprintf writes, which the next resize drops. A zero
    // or failed length appends nothing.
    out->resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&(*out)[at], static_cast<size_t>(n) + 1, fmt, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void fs_vprint(const char *fmt, va_list ap) {
  if (fs_capture) {
    fs_vappend(&fs_capture->text, fmt, ap);
    return;
  }
  Utils::clear_progress();
  vfprintf(stderr, fmt, ap);
  fflush(stderr);
}

void fs_vprogress(const char *fmt, va_list ap) {
  // Captured threads and non-terminal streams get no progress, so a pipe or log file never
  // receives carriage returns.
  if (fs_capture || !fs_isTerminal())
    return;
  char line[100];
  vsnprintf(line, sizeof line, fmt, ap);
  // Cuts longer text to 78 characters. Shorter text already ended earlier.
  line[78] = '\0'; // one line of a narrow console
  size_t n = strlen(line);
  // Blanks over the rest of a longer earlier line; no terminal codes, so
  // every console shows it alike.
  fprintf(stderr, "\r%s%*s", line, static_cast<int>(fs_progressWidth > n ? fs_progressWidth - n : 0), "");
  // Example: with 60 columns shown and new text of 40, the line prints 40 characters plus 20
  // blanks. The text is then reprinted after a carriage return so the cursor rests at column 40.
  if (fs_progressWidth > n)
    fprintf(stderr, "\r%s", line);
  fflush(stderr);
  fs_progressWidth = n;
}

void fs_outOfMemory() {
  fputs("Memory allocation failed\n", stderr);
  exit(-1);
}

void fs_onSignal(int) {
  static const char text[] = "forced exit by signal...\n";
  fputs(text, stderr);
  pl_exit_now(-1);
}

} // namespace

void Utils::message(int level, const char *fmt, ...) {
  va_list ap;
  // With keep_log, a level-0 message is stored, cut to 1023 characters, even when the silence
  // level hides it. Through in_order, a captured thread adds it to warnings only on replay, so the
  // page keeps the same order as the text.
  if (level <= 0 && keep_log) {
    // Level 0 is what goes wrong: the page lists it whatever the silence level.
    char text[1024];
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string warning = text;
    in_order([warning] { warnings.push_back(warning); });
  }
  if (level > silence_level)
    return;
  va_start(ap, fmt);
  fs_vprint(fmt, ap);
  va_end(ap);
}

void Utils::vmessage(int level, const char *fmt, ...) {
  // Unlike message, vmessage also requires the verbose switch.
  if (!verbose || level > silence_level)
    return;
  va_list ap;
  va_start(ap, fmt);
  fs_vprint(fmt, ap);
  va_end(ap);
}

void Utils::progress(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fs_vprogress(fmt, ap);
  va_end(ap);
}

void Utils::phase(const char *fmt, ...) {
  char name[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  // The name is cut to 199 characters. Its start time comes from the monotonic clock.
  if (keep_log)
    phases.push_back(Phase{name, pl_monotonic_ms()});
  progress("%s", name);
}

void Utils::clear_progress() {
  if (!fs_progressWidth)
    return;
  fprintf(stderr, "\r%*s\r", static_cast<int>(fs_progressWidth), "");
  fflush(stderr);
  fs_progressWidth = 0;
}

void Utils::output2file(FILE *out, const char *fmt, ...) {
  // Standard output may share the terminal with the progress line on stderr, so that line is
  // blanked first. Other files leave it.
  if (out == stdout)
    clear_progress();
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(out, fmt, ap);
  va_end(ap);
  if (n < 0) {
    fputs("output2file: error\n", stderr);
    abort();
  }
}

void Utils::append(std::string *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fs_vappend(out, fmt, ap);
  va_end(ap);
}

FILE *Utils::open_resultfile() {
  if (!result_file)
    return stdout;
  // A file handed down by memsnap too (/dev/fd/N), and a terminal or pipe.
  FILE *f = pl_file_open(result_file, "a+", PL_OPEN_ANY_KIND, nullptr);
  if (!f) {
    fputs("Utils::open_resultfile: error\n", stderr);
    abort();
  }
  return f;
}

void Utils::close_resultfile(FILE *out) {
  // Standard output is flushed but never closed, matching open_resultfile's fallback.
  if (out == stdout) {
    fflush(out);
    return;
  }
  if (fclose(out) != 0) {
    fputs("output2file: error\n", stderr);
    abort();
  }
}

void Utils::capture_into(Capture *capture) { fs_capture = capture; }

void Utils::in_order(std::function<void()> step) {
  if (fs_capture)
    fs_capture->steps.emplace_back(fs_capture->text.size(), std::move(step));
  else
    step();
}

void Utils::replay(Capture &capture) {
  size_t at = 0;
  // Writes the text from the last position up to offset to. A step at the same offset as the one
  // before writes nothing.
  auto show = [&](size_t to) {
    if (to <= at)
      return;
    clear_progress();
    fwrite(capture.text.data() + at, 1, to - at, stderr);
    fflush(stderr);
    at = to;
  };
  // Example: for text "abcde" with one step at 2, "ab" is written, the step runs, and the final
  // call writes "cde".
  for (auto &step : capture.steps) {
    show(step.first);
    step.second();
  }
  show(capture.text.size());
}

void Utils::set_memory_load(int (*load)(uint32_t *)) { fs_memoryLoad = load ? load : pl_memory_load; }

void Utils::memory_guard() {
  // The system's figure at most every 2 ms: the guard sits in loops that
  // run hundreds of thousands of times, and memory cannot fill in between.
  if (fs_memoryLoad == pl_memory_load) {
    static std::atomic<uint64_t> last{0};
    uint64_t now = pl_monotonic_ms(), then = last.load(std::memory_order_relaxed);
    // then is 0 only before the first check, so that check always runs.
    if (then && now - then < 2)
      return;
    last.store(now, std::memory_order_relaxed);
  }
  uint32_t load = 0;
  if (fs_memoryLoad(&load) != 0)
    return; // no figure to be had: nothing to guard
  if (load > 90) {
    // The run ends here, on whichever thread: the message is shown at once.
    fs_capture = nullptr;
    message(0, "Memory use ratio(%u%%) is more than %d%%. exit...\n", load, 90);
    exit(-1);
  }
}

void Utils::startup_guards() {
  // A failed new calls fs_outOfMemory, which exits with -1 instead of throwing.
  std::set_new_handler(fs_outOfMemory);
  if (pl_on_interrupt(fs_onSignal) != 0) {
    fputs("failed operation assignment to each signal\n", stderr);
    exit(-1);
  }
}

void Utils::unexpected_kind(const char *source, int line) {
  fprintf(stderr, "%s:%d Unexpected kind\n", source, line);
  abort();
}

void Utils::fail(const char *fmt, ...) {
  // A negative silence level suppresses even this last message. The exit happens either way.
  if (silence_level >= 0) {
    va_list ap;
    va_start(ap, fmt);
    fs_vprint(fmt, ap);
    va_end(ap);
  }
  exit(-1);
}

void TimeMeasure::start(const char *label) {
  uint64_t v = 0, f = 0;
  if (!pl_hires_counter(&v, &f)) {
    fputs("Not supported high-resolution counter\n", stderr);
    abort();
  }
  // The label is printed before the start count is read, so the printing is not timed.
  Utils::vmessage(0, "[%s ", label);
  start_frequency = f;
  pl_hires_counter(&start_count, &start_frequency);
}

void TimeMeasure::stop() {
  uint64_t v = 0, f = 0;
  pl_hires_counter(&v, &f);
  // Elapsed seconds are ticks divided by the start frequency: 3,000,000 ticks at 1,000,000 per
  // second print 3.000000.
  Utils::vmessage(0, "%lf seconds]\n", static_cast<double>(v - start_count) / static_cast<double>(start_frequency));
}
