#include "platform/memstat.h"

#include <windows.h>

int pl_memory_load(uint32_t *percent) {
  MEMORYSTATUSEX m;
  m.dwLength = sizeof m;
  if (GlobalMemoryStatusEx(&m)) {
    *percent = m.dwMemoryLoad;
    return 0;
  }
  MEMORYSTATUS b;
  b.dwLength = sizeof b;
  GlobalMemoryStatus(&b);
  *percent = b.dwMemoryLoad;
  return 0;
}

long pl_children_peak_rss_kb() { return -1; }

int pl_memory_room(uint64_t *bytes) {
  MEMORYSTATUSEX m;
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m))
    return -1;
  // A 32-bit process runs out of address space long before the machine
  // runs out of memory.
  *bytes = m.ullAvailPhys < m.ullAvailVirtual ? m.ullAvailPhys : m.ullAvailVirtual;
  return 0;
}

void pl_memory_trim() { HeapCompact(GetProcessHeap(), 0); }

void *pl_pages_alloc(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void pl_pages_free(void *p, size_t) {
  if (p)
    VirtualFree(p, 0, MEM_RELEASE);
}

// Large pages need a privilege a user rarely has: left to the system.
void pl_memory_prefer_large_pages(void *, size_t) {}
