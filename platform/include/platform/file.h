// Files and directories: the few operations the programs need, with the
// safety rules of a shared temporary directory built in on POSIX.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Separator of this platform's paths, and the line end text mode writes.
extern const char pl_path_sep;
extern const char pl_text_eol[];
// Suffix of program files ("" or ".exe"), of shell scripts (".sh" or
// ".cmd": the agent's start script) and of the outside components run as
// batch files (".sh" or ".bat": amc_callbat, amc_modinfo).
extern const char pl_exe_suffix[];
extern const char pl_script_suffix[];
extern const char pl_batch_suffix[];

// Open flags of pl_file_open.
enum {
  PL_OPEN_NOFOLLOW = 1, // refuse a symbolic link as the last component
  PL_OPEN_OWN_ONLY = 2, // refuse a file that another user owns, or that
                        // has a second name (POSIX: a hard link planted in
                        // a shared folder)
  // Refuse anything but a regular file that belongs to the caller or to
  // an administrator (root; on Windows the Administrators group or the
  // system account). On Windows a link is a reparse point, refused too.
  PL_OPEN_TRUSTED = 4,
  // Take a terminal, pipe or device too (an output the user names); the
  // open still never blocks.
  PL_OPEN_ANY_KIND = 8,
};

// Error numbers are the C library's (errno), on both platforms.
// Every int-returning routine here returns 0 on success or an errno value.

// Creates a new empty file exclusively (owner read and write), closes it.
// Fails with EEXIST if anything, a symbolic link included, has the name.
int pl_file_create_new(const char *path);
// Deletes a file (a symbolic link itself, never its target).
int pl_file_delete(const char *path);
// Deletes a name only while user uid owns it: its folder is opened once,
// and the owner read and the name removed in that folder (no name swapped
// in between reaches another's file). EPERM when another owns it; as
// pl_file_delete on Windows (no owner numbers there).
int pl_file_delete_owned(const char *path, unsigned long uid);
// 1 when something has the name (a dangling link counts), else 0.
int pl_file_exists(const char *path);
// fopen() with the flags above. mode is an fopen mode ("r", "w", "rb",
// "wb", "r+b", "ab"); "w" modes truncate only after the checks pass. The
// open never blocks, and anything but a regular file is refused (EPERM):
// a FIFO or device planted at a name gets nothing.
FILE *pl_file_open(const char *path, const char *mode, int flags, int *err);
// Makes a file writable for its owner again.
int pl_file_clear_readonly(const char *path);
// Lets a script or program be run (POSIX: the execute bits; nothing to
// do on Windows).
int pl_file_set_executable(const char *path);
// Makes a file read-only (all write permission bits off on POSIX).
int pl_file_set_readonly(const char *path);
// 1 when the file can be opened for reading, else 0.
int pl_file_readable(const char *path);
// What a name is: 0 nothing, 1 a file, 2 a directory, 3 something else.
int pl_file_kind(const char *path);
int pl_file_size(const char *path, unsigned long long *size);
// The size of an open file (its descriptor's, not a name's).
int pl_file_size_of(FILE *f, unsigned long long *size);
// The user that owns a name (the link itself, inside a pinned root where
// it is under one). 0, or ENOTSUP on Windows (no such number there).
int pl_file_owner(const char *path, unsigned long *uid);
// Moves an open stream n bytes forward, with 64-bit offsets on every
// platform (fseek takes a long, 32 bits on Windows).
int pl_file_skip(FILE *f, unsigned long long n);
// Puts a complete file in place of dst in one step: tmp (written and
// closed by the caller, in dst's directory) is flushed to disk and renamed
// over dst, so a reader sees the old file or the new one, never half of
// one. On failure tmp is deleted and dst left as it was.
int pl_file_replace(const char *tmp, const char *dst);
// Copies src over dst (replacing it).
int pl_file_copy(const char *src, const char *dst);
// Copies an open file, from its start, to dst made new (never through a
// link, never over anything; owner read and write only): what another
// user or a container made is kept on this side without opening it here
// by name; at the size it had when checked (a file its owner still grows
// gets no further). ENOSPC, before anything is written, where it would not
// fit.
// dst is deleted when the copy fails.
int pl_file_copy_out(FILE *src, const char *dst);
// The room on the file system that holds folder dir: bytes free to an
// ordinary user and bytes in all (inside a pinned root where dir is under
// one). 0 or an errno value.
int pl_file_room(const char *dir, unsigned long long *free_bytes, unsigned long long *total_bytes);
// A name under which a program this one starts reads the open file f
// (POSIX "/dev/fd/N", kept open across the start; Windows the path
// itself): the child needs no right of its own to the file. pl_file_open
// of such a name takes the descriptor over in place of opening anew.
int pl_file_hand_down(FILE *f, const char *path, std::string *name);
// The whole of a file into *out (flags as pl_file_open's); EIO for a
// read that failed part way.
int pl_file_read_all(const char *path, int flags, std::string *out);
// A whole file in one step: len bytes written to path + ".tmp", then put
// in place with pl_file_replace (nothing is left of the temporary file
// when it fails).
int pl_file_write_all(const char *path, const void *data, size_t len);
int pl_chdir(const char *path);
int pl_getcwd(char *buf, size_t size);

// Directories.
int pl_dir_create(const char *path);
int pl_dir_remove(const char *path); // empty directories only
// Names in a directory, without "." and "..", in no set order.
int pl_dir_list(const char *path, std::vector<std::string> *names);

// The user's temporary directory, ending with the separator. Returns its
// length; when that is size or more nothing is stored (ask again with a
// larger buffer). -1 on failure.
int pl_temp_dir(char *buf, size_t size);

// Whether anyone but the system's own accounts, the administrators and
// this process's user may change the file or folder (write to it, add to
// it, delete it, change its permissions or owner): 1 with the first such
// account named in who, 0 when nobody else may, -1 with an errno value in
// who's place when it cannot be told. Windows reads the object's DACL (no
// DACL at all lets everyone); POSIX: writable by others, or by a group,
// unless the folder is sticky.
int pl_file_others_may_write(const char *path, char *who, size_t size);
// Lets every user write the file or folder (Windows: an entry for
// Everyone added to its access list; POSIX: o+w). For tests of the check
// above. 0 or an errno value.
int pl_file_let_everyone_write(const char *path);

// Why a file or folder the service runs or reads cannot be trusted.
struct PlUntrusted {
  std::string path; // what is at fault: the path, a folder above it, or where a link in it leads
  std::string who;  // the account (or group, or "everyone") that owns it or may change it
  bool owns = false; // who owns it; else who may change it
  int error = 0;     // errno value when it cannot be told (path: where)
};
// Whether only trusted accounts may change what the service runs from
// path: 0 yes (a name that is not there counts, when only they may put
// it there), 1 no (*why says), -1 cannot be told (why->error).
// Windows and a POSIX process not run as root: pl_file_others_may_write
// on path itself. POSIX as root: path and every folder above it up to /,
// each link followed and judged where it leads, must belong to root and
// be writable by nobody else; above path a sticky folder of root's (as
// /tmp) is fine, as nobody else may move or delete root's names in it.
int pl_file_check_trusted(const char *path, PlUntrusted *why);
