// The JVM's own attach mechanism (HotSpot's dynamic attach, the one jcmd
// uses): a UNIX socket the JVM listens on in its temporary directory,
// started on request by a trigger file and SIGQUIT. Linux only; on
// Windows every call fails with ENOTSUP.
#pragma once
#include <cstddef>

struct PlAttach;

// 1 where this system reaches a JVM through its attach mechanism, 0 where
// it does not (Windows).
int pl_attach_supported();

// Whether process pid is a HotSpot JVM (it has libjvm mapped): 1 yes, 0
// no, -1 when it cannot be told (no such process, not readable).
int pl_attach_is_jvm(unsigned long pid);

// Connects to the attach socket of JVM pid, starting its listener when
// the socket is not there yet: a trigger file in the JVM's working
// directory (or its temporary one), SIGQUIT, then up to timeout_ms for
// the socket. The socket and the trigger file must be the JVM user's and
// the caller's, never links. 0 with *out, or an errno value:
//   ESRCH   no such process, or not a JVM: no libjvm.so mapped, or
//           SIGQUIT not caught (nothing is signalled),
//   EPERM   a socket or trigger file of another user, or a link,
//   ETIMEDOUT the JVM did not start its listener (attach disabled),
//   ENOTSUP on Windows,
//   another value from the system.
int pl_attach_open(unsigned long pid, int timeout_ms, PlAttach **out);
// Sends all of len bytes. 0 or an errno value.
int pl_attach_send(PlAttach *a, const void *data, size_t len);
// Reads up to size bytes: *got 0 at the end. 0 or an errno value;
// timeout_ms without a byte gives ETIMEDOUT.
int pl_attach_recv(PlAttach *a, void *buf, size_t size, int timeout_ms, size_t *got);
void pl_attach_close(PlAttach *a);
// Removes a trigger file an open still waits on (safe in an interruption
// handler); nothing when there is none. Nothing on Windows.
void pl_attach_cleanup();
