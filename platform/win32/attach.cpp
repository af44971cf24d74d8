#include "platform/attach.h"

#include <cerrno>

// HotSpot on Windows attaches by injecting a thread into the JVM, which
// this system does not do: where no agent serves a JVM, the tools say so
// and name the way to load one.
struct PlAttach {
  int unused;
};

int pl_attach_supported() { return 0; }
int pl_attach_is_jvm(unsigned long) { return -1; }
int pl_attach_open(unsigned long, int, PlAttach **out) {
  *out = nullptr;
  return ENOTSUP;
}
int pl_attach_send(PlAttach *, const void *, size_t) { return ENOTSUP; }
int pl_attach_recv(PlAttach *, void *, size_t, int, size_t *got) {
  *got = 0;
  return ENOTSUP;
}
void pl_attach_close(PlAttach *) {}
void pl_attach_cleanup() {}
