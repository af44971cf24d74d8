#include "platform/memstat.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The whole small file, or false.
bool fs_readSmall(const char *path, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  return true;
}

// A number file of a control group ("max" is no limit): -1 when absent.
long long fs_number(const std::string &path) {
  char text[64];
  if (!fs_readSmall(path.c_str(), text, sizeof text) || strncmp(text, "max", 3) == 0)
    return -1;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  return end == text ? -1 : v;
}

// The number on the line "key N" of a memory.stat text, or -1. Whole
// names only: v1 has both inactive_file and total_inactive_file.
long long fs_statLine(const std::string &text, const char *key) {
  size_t klen = strlen(key);
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos)
      eol = text.size();
    if (eol - pos > klen && text.compare(pos, klen, key) == 0 && text[pos + klen] == ' ') {
      std::string num = text.substr(pos + klen + 1, eol - pos - klen - 1);
      char *end = nullptr;
      long long v = strtoll(num.c_str(), &end, 10);
      return end == num.c_str() || v < 0 ? -1 : v;
    }
    pos = eol + 1;
  }
  return -1;
}

// A whole file of modest size (memory.stat outgrows one small read on
// some kernels), or empty.
std::string fs_readText(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[4096];
  ssize_t n;
  while (text.size() < (1u << 16) && (n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

} // namespace

long long pl_memory_group_room(const char *dir, bool v2) {
  if (!dir)
    return -1;
  std::string d = dir;
  long long limit = fs_number(d + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  long long used = fs_number(d + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
  // v1 reports "no limit" as a huge number.
  if (limit < 0 || used < 0 || limit >= (1LL << 60))
    return -1;
  // Page cache the kernel can drop before it refuses memory is room too.
  long long cache = fs_statLine(fs_readText(d + "/memory.stat"), v2 ? "inactive_file" : "total_inactive_file");
  if (cache > 0)
    used = used > cache ? used - cache : 0;
  return limit > used ? limit - used : 0;
}

namespace {

// Room under the memory control group of this process, or -1. The
// process's own group and those above it as far as they are visible: the
// tightest one counts.
long long fs_cgroupRoom() {
  char text[4096];
  if (!fs_readSmall("/proc/self/cgroup", text, sizeof text))
    return -1;
  long long room = -1;
  auto take = [&room](long long r) {
    if (r >= 0 && (room < 0 || r < room))
      room = r;
  };
  char *save = nullptr;
  for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    // "0::/path" (v2) or "N:memory:/path" (v1, possibly with other
    // controllers in the list).
    char *c1 = strchr(line, ':');
    char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    if (!c2)
      continue;
    std::string ctrls(c1 + 1, c2), group(c2 + 1);
    bool v2 = ctrls.empty();
    if (!v2 && ("," + ctrls + ",").find(",memory,") == std::string::npos)
      continue;
    std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    for (;;) {
      std::string dir = root + (group == "/" ? "" : group);
      take(pl_memory_group_room(dir.c_str(), v2));
      if (group.empty() || group == "/")
        break;
      size_t cut = group.rfind('/');
      group = cut == 0 || cut == std::string::npos ? "/" : group.substr(0, cut);
    }
  }
  return room;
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

int pl_memory_room(uint64_t *bytes) {
  long long room = -1;
  auto take = [&room](long long r) {
    if (r >= 0 && (room < 0 || r < room))
      room = r;
  };
  char text[8192];
  if (fs_readSmall("/proc/meminfo", text, sizeof text)) {
    long long avail = fs_field(text, "MemAvailable:");
    take(avail >= 0 ? avail * 1024 : -1);
  }
  take(fs_cgroupRoom());
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      fs_readSmall("/proc/self/status", text, sizeof text)) {
    long long mapped = fs_field(text, "VmSize:");
    if (mapped >= 0) {
      long long limit = static_cast<long long>(rl.rlim_cur);
      take(limit > mapped * 1024 ? limit - mapped * 1024 : 0);
    }
  }
  if (room < 0)
    return -1;
  *bytes = static_cast<uint64_t>(room);
  return 0;
}

void pl_memory_trim() { malloc_trim(0); }

void pl_memory_prefer_large_pages(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  // madvise takes whole pages: the part of the range they cover.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (to > from)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void *pl_pages_alloc(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void pl_pages_free(void *p, size_t bytes) {
  if (p)
    munmap(p, bytes);
}
