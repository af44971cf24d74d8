// Another process's file system (a JVM in a container), reached from one
// handle on its root taken once. After pl_inroot_pin(pid), the names under
// "/proc/PID/root" that the file, mailslot and attach calls are given are
// resolved inside that root from the handle: links there never lead out
// of it into ours, the last name is never followed as a link, and the
// process cannot be swapped for another that reuses its pid. Linux only;
// on Windows pinning fails with ENOTSUP and names are used as given.
#pragma once

// Pins process pid (its start time, a process handle where the kernel has
// one) and opens its root. One process at a time: a new pin replaces the
// old. 0 or an errno value (ESRCH: gone, or replaced while pinning).
int pl_inroot_pin(unsigned long pid);
void pl_inroot_unpin();
// 1 while the pinned process is still the one pinned, 0 when it ended or
// its pid went to another, -1 when nothing is pinned.
int pl_inroot_alive();
// Sends sig to process pid; when that is the pinned one, to it itself
// (never to a process that took its pid since: ESRCH). 0 or an errno value.
int pl_inroot_signal(unsigned long pid, int sig);
