// Facts about the running process.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

unsigned long pl_getpid();
// Directory of the running program, without a trailing separator.
// 0 or an errno value.
int pl_self_dir(char *buf, size_t size);
// Sets (value non-null) or removes an environment variable of this process.
int pl_setenv(const char *name, const char *value);
// 1 when the variable exists in the process environment (an empty value
// counts), else 0.
int pl_env_exists(const char *name);
// The variable's value into buf. Returns its length; when that is size
// or more nothing is stored. -1 when the variable does not exist.
long pl_getenv(const char *name, char *buf, size_t size);
// The program's arguments as UTF-8, the text every other call takes and
// gives: on Windows read again from the process's UTF-16 command line
// (main's own are in the ANSI code page, which cannot hold every
// letter); elsewhere left as they are. Call first thing in main.
void pl_utf8_args(int *argc, char ***argv);
// The name of the user running the process. 0 or an error number.
int pl_user_name(char *buf, size_t size);
// The process's command line as one text (Windows: as the system holds
// it; POSIX: the arguments joined by blanks), cut to fit.
void pl_command_line(int argc, char **argv, char *buf, size_t size);
// 1 when a 32-bit process runs on 64-bit Windows (looked up at run time;
// 0 when the system cannot tell, and always 0 on POSIX).
int pl_is_wow64();
// 1 when the registry can delete a key in a chosen view
// (RegDeleteKeyExA exists; never on POSIX).
int pl_reg_has_view_delete();

// 1 when the standard error stream is a terminal (a console), else 0.
int pl_stderr_is_terminal();

// Separator of the entries of PATH (';' or ':').
extern const char pl_path_list_sep;

// Where another process lives, as this one must reach it (a JVM in a
// container: its own pid and mount namespaces, maybe another user).
struct PlProcView {
  unsigned long own_pid;  // the process's pid as it knows itself (the last
                          // NSpid of /proc/PID/status), pid elsewhere
  char root[64];          // "" when it sees this file system as we do,
                          // else "/proc/PID/root": its files from here
  unsigned long uid, gid; // its effective user and group (POSIX)
  int other_user;         // 1 when that user is not this process's
};
// 0 or an errno value (ESRCH: no such process). On Windows: own_pid is
// pid, root "", other_user 0.
int pl_proc_view(unsigned long pid, PlProcView *v);
// Acts as the given user and group (effective ids; a process run by root
// may then come back with pl_act_as_self). 0 or an errno value; nothing
// on Windows.
int pl_act_as(unsigned long uid, unsigned long gid);
int pl_act_as_self();
// 1 when this process runs as root (POSIX), else 0.
int pl_is_root();
// The system's account of no rights (nobody; 65534 where the system has
// no such entry), for a program that reads hostile input handed down to
// it. 0, or ENOTSUP on Windows.
int pl_unprivileged_ids(unsigned long *uid, unsigned long *gid);
// This process's environment as NAME=VALUE texts.
void pl_env_list(std::vector<std::string> *out);
