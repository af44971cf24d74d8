#include "platform/memstat.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The number after "key:" in the text, or -1.
long long fs_field(const char *text, const char *key) {
  const char *p = strstr(text, key);
  if (!p)
    return -1;
  p += strlen(key);
  char *end = nullptr;
  long long v = strtoll(p, &end, 10);
  return end == p ? -1 : v;
}

} // namespace

int pl_memory_load(uint32_t *percent) {
  // One descriptor for the process's life, read from its start each time:
  // callers ask often, and opening the file costs more than reading it.
  static int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char text[8192];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  long long total = fs_field(text, "MemTotal:"), avail = fs_field(text, "MemAvailable:");
  if (total <= 0 || avail < 0 || avail > total)
    return -1;
  *percent = static_cast<uint32_t>((total - avail) * 100 / total);
  return 0;
}

long pl_children_peak_rss_kb() {
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0)
    return -1;
  return ru.ru_maxrss;
}
