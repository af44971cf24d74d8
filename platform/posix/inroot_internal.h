// The POSIX backend's side of inroot.h: what the file, mailslot and attach
// calls ask of a pinned root.
#pragma once
#include <string>

// True when path names something under the pinned root ("/proc/PID/root"
// or below); *inner is then the rest as the process sees it ("/" at least).
bool inr_under(const char *path, const char **inner);
// The folder that holds inner's last name, opened inside the pinned root
// (O_PATH), with that name in *name. The fd, or -errno (EINVAL for a path
// with no last name, "." or "..").
int inr_parent(const char *inner, std::string *name);
// A folder inside the pinned root opened for listing, or -errno.
int inr_open_dir(const char *inner);
// A socket under the pinned root as a name connect(2) takes: the socket
// itself is opened inside the root (never a link) and named through this
// process's descriptor ("/proc/self/fd/N"); *fd is to be closed after the
// connect, *uid is the socket's owner. 0 or an errno value (ENOENT: none;
// ENOTSOCK: something else has the name).
int inr_socket_name(const char *inner, std::string *name, int *fd, unsigned *uid);
