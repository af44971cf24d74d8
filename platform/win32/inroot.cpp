#include "platform/inroot.h"

#include <cerrno>

// No process on Windows lives in a file system of its own.
int pl_inroot_pin(unsigned long) { return ENOTSUP; }
void pl_inroot_unpin() {}
int pl_inroot_alive() { return -1; }
int pl_inroot_signal(unsigned long, int) { return ENOTSUP; }
