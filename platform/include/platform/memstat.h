// How much of the machine's physical memory is in use.
#pragma once
#include <cstddef>
#include <cstdint>

// The system-wide memory load in percent (0-100): Windows' own figure;
// on POSIX the share of physical memory not available to new programs
// (MemTotal - MemAvailable of /proc/meminfo). 0, or -1 when unknown.
int pl_memory_load(uint32_t *percent);

// The largest resident set of any ended child of this process so far, in
// KiB (benchmarks); -1 where the system does not tell.
long pl_children_peak_rss_kb();

// Room this process has for more memory, in bytes: the least of the
// machine's available memory, the room left under the process's memory
// control group limit (cgroup v2 or v1) and the room left under its
// address-space limit (on Windows: the available physical memory and the
// process's free virtual address space). Where a figure is unknown it is
// left out; 0, or -1 when none is known.
int pl_memory_room(uint64_t *bytes);

// Hands memory the allocator keeps free back to the system (after a large
// structure was released). Nothing where the system has no such call.
void pl_memory_trim();

// Memory straight from the system, in whole pages, outside the C
// allocator: a large buffer that comes and goes inside a host process
// (the JVM agent's) must not change how that process's allocator keeps
// and returns memory. Null on failure; freed with the same size.
void *pl_pages_alloc(size_t bytes);
void pl_pages_free(void *p, size_t bytes);

// Asks the system to back [p, p + bytes) with large pages where it can (a
// large table read at random: fewer address translation misses). A hint:
// nothing happens where the system has no such call.
void pl_memory_prefer_large_pages(void *p, size_t bytes);

// Room under one memory control group, read from its folder (v2 or v1
// file names): its limit less what it uses, reclaimable page cache
// (inactive_file) not counted as used; -1 when it sets no limit or cannot
// be read. POSIX only (the room above calls it for each group).
long long pl_memory_group_room(const char *dir, bool v2);
