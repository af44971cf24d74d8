// Mailslots: one-way, message-oriented channels named
// "\\.\mailslot\A\B\C". A client writes whole messages; the server that
// created the mailslot reads them one at a time.
#pragma once
#include <cstddef>

struct PlMailslot;

// Client: opens an existing mailslot for writing. 0 or an errno value
// (ENOENT when no server owns the name).
int pl_mailslot_open(const char *name, PlMailslot **out);
// The same for a server that sees another file system (a process in a
// container): root is the folder through which its files are reached
// from here ("/proc/PID/root"), "" for our own. Windows takes "" only
// (ENOTSUP otherwise).
int pl_mailslot_open_at(const char *root, const char *name, PlMailslot **out);
// Whether the server that holds an opened mailslot runs as the user of
// process pid (or as the system or the administrators): 1 yes, 0 another
// user made it (a name taken before its process could), -1 when it
// cannot be told (the process's user cannot be read).
int pl_mailslot_server_is(PlMailslot *slot, unsigned long pid);
// Writes one message of len bytes. 0 or an errno value.
int pl_mailslot_write(PlMailslot *slot, const void *data, size_t len);

// Server: creates the mailslot for messages of at most max_message bytes
// (Windows refuses longer ones to their writers). On Windows only the
// creating user, SYSTEM and the Administrators may write to it. 0 or an
// errno value (EADDRINUSE when a live server already owns the name,
// ENAMETOOLONG when the name cannot be mapped without truncation, EINVAL
// for a name that is not a mailslot's).
int pl_mailslot_create(const char *name, size_t max_message, PlMailslot **out);
// Waits up to timeout_ms for one message. Returns 1 with the message in
// buf (*got bytes), 2 when a message longer than size came and was
// dropped (nothing in buf: the next read goes on with the next message),
// 0 on time-out, -1 on error with *err set.
int pl_mailslot_read(PlMailslot *slot, void *buf, size_t size, int timeout_ms,
                     size_t *got, int *err);

// Closes either end (the server end removes the name).
void pl_mailslot_close(PlMailslot *slot);
