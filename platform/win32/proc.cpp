/*
 * Starts, watches and ends child processes. pl_proc_start launches a hidden child from a full
 * command line and, where it can, puts it in a kill-on-close job kept in info->tree, so that
 * pl_proc_terminate_tree or pl_proc_release can end everything the child started. pl_proc_spawn
 * uses the C runtime's argv spawning instead and records only the process handle. pl_proc_wait and
 * pl_proc_terminate work on the handles either start call leaves in PlProcInfo, and
 * pl_proc_release must come last. pl_proc_snapshot lists each process with its parent, and
 * pl_proc_kill_pid ends one by pid. pl_spawn_read and pl_spawn_close pair up to read a child's
 * standard output as a stdio stream.
 */
#include "platform/proc.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <cstring>
#include <process.h>
#include <string>
#include <vector>

#include "internal.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace {

// A job that ends its processes when its last handle closes; null when
// the system offers none.
HANDLE fs_newTree() {
  // An unnamed job with default security.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (!job)
    return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit;
  memset(&limit, 0, sizeof limit);
  // Only this flag is set; the zeroed rest of the structure imposes no other limit.
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

} // namespace

int pl_proc_start(const char *cmdline, PlProcInfo *info) {
  std::wstring wide = pl_wide(cmdline);
  // CreateProcessW may write into its command-line buffer, so the text is copied into a writable,
  // terminated vector.
  std::vector<wchar_t> cmd(wide.c_str(), wide.c_str() + wide.size() + 1);
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi;
  // Suspended until it is in the job, so that nothing it starts escapes.
  HANDLE job = fs_newTree();
  // Inheritable handles pass to the child (bInheritHandles is TRUE). Without a job, the child
  // starts running at once.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, job ? CREATE_SUSPENDED : 0, nullptr, nullptr, &si,
                      &pi)) {
    int err = static_cast<int>(GetLastError());
    if (job)
      CloseHandle(job);
    // Returns the Win32 error code; 0 is kept for success.
    return err;
  }
  // A system that refuses the job (a caller in a job that allows no
  // other) still runs the child; its tree is then ended by the list.
  bool suspended = job != nullptr;
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  if (suspended)
    ResumeThread(pi.hThread);
  memset(info, 0, sizeof *info);
  info->process = reinterpret_cast<intptr_t>(pi.hProcess);
  info->thread = reinterpret_cast<intptr_t>(pi.hThread);
  info->pid = pi.dwProcessId;
  info->tid = pi.dwThreadId;
  // 0 when there is no job, in which case pl_proc_terminate_tree reports ENOSYS.
  info->tree = reinterpret_cast<intptr_t>(job);
  return 0;
}

int pl_proc_terminate_tree(PlProcInfo *info) {
  if (!info->tree)
    return ENOSYS;
  // Ends every process in the job with exit code 0xFFFFFFFF. The job handle stays open until
  // pl_proc_release.
  return TerminateJobObject(reinterpret_cast<HANDLE>(info->tree), 0xFFFFFFFFu) ? 0 : static_cast<int>(GetLastError());
}

// argv must end with a null pointer. Each entry is converted to UTF-16 and passed on as it is.
int pl_proc_spawn(const char *program, const char *const *argv, int flags, PlProcInfo *info) {
  std::vector<std::wstring> wargs;
  for (const char *const *a = argv; *a; ++a)
    wargs.push_back(pl_wide(*a));
  // The command interpreter that runs a batch file reads the redirection.
  if (flags & PL_SPAWN_QUIET)
    wargs.push_back(L"2>nul");
  std::vector<const wchar_t *> av;
  for (const std::wstring &a : wargs)
    av.push_back(a.c_str());
  // _wspawnv needs the null entry that ends the argument array.
  av.push_back(nullptr);
  // With _P_NOWAIT the result is the process handle as intptr_t, or -1 with errno set.
  intptr_t h = _wspawnv(_P_NOWAIT, pl_wide(program).c_str(), av.data());
  if (h == -1)
    return errno;
  memset(info, 0, sizeof *info);
  info->process = h;
  // No thread handle and no job are recorded. pl_proc_terminate_tree returns ENOSYS for such
  // children, and release closes only the process handle.
  info->pid = GetProcessId(reinterpret_cast<HANDLE>(h));
  return 0;
}

// Returns 0 on timeout, 1 with *code filled once the process has ended, and -1 with the failing
// call's name in *op and its error in *err.
int pl_proc_wait(PlProcInfo *info, int timeout_ms, uint32_t *code, const char **op, int *err) {
  HANDLE h = reinterpret_cast<HANDLE>(info->process);
  // A negative timeout waits without limit; 1500 waits at most 1.5 s.
  DWORD r = WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (r == WAIT_TIMEOUT)
    return 0;
  if (r != WAIT_OBJECT_0) {
    *op = "WaitForSingleObject";
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  DWORD c;
  if (!GetExitCodeProcess(h, &c)) {
    *op = "GetExitCodeProcess";
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  *code = c;
  return 1;
}

int pl_proc_terminate(PlProcInfo *info) {
  return TerminateProcess(reinterpret_cast<HANDLE>(info->process), 0xFFFFFFFFu) ? 0 : static_cast<int>(GetLastError());
}

void pl_proc_release(PlProcInfo *info) {
  // Zero fields are skipped, so release after pl_proc_spawn closes only the process handle, and a
  // second call closes nothing.
  if (info->process)
    CloseHandle(reinterpret_cast<HANDLE>(info->process));
  if (info->thread)
    CloseHandle(reinterpret_cast<HANDLE>(info->thread));
  // Whatever the child left running ends with the job.
  if (info->tree)
    CloseHandle(reinterpret_cast<HANDLE>(info->tree));
  info->process = 0;
  info->thread = 0;
  info->tree = 0;
}

int pl_proc_snapshot(std::vector<PlProcEntry> *out, const char **op, int *err) {
  // The Toolhelp entry points are looked up at run time, so a kernel32 without them yields the
  // "unknown" failure instead of stopping the program from loading.
  typedef HANDLE(WINAPI * Snap)(DWORD, DWORD);
  typedef BOOL(WINAPI * Walk)(HANDLE, LPPROCESSENTRY32W);
  // The reference LoadLibrary takes is dropped by FreeLibrary at the end, on every path.
  HMODULE k = LoadLibraryA("kernel32.dll");
  if (!k) {
    *op = "LoadLibrary";
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  Snap snap = reinterpret_cast<Snap>(reinterpret_cast<void *>(GetProcAddress(k, "CreateToolhelp32Snapshot")));
  Walk first = reinterpret_cast<Walk>(reinterpret_cast<void *>(GetProcAddress(k, "Process32FirstW")));
  Walk next = reinterpret_cast<Walk>(reinterpret_cast<void *>(GetProcAddress(k, "Process32NextW")));
  int rc = 0;
  if (!snap || !first || !next) {
    *op = "unknown"; // no process list on this system
    *err = 0;
    rc = -1;
  } else {
    HANDLE h = snap(TH32CS_SNAPPROCESS, 0);
    if (h == INVALID_HANDLE_VALUE) {
      *op = "CreateToolhelp32Snapshot";
      *err = static_cast<int>(GetLastError());
      rc = -1;
    } else {
      PROCESSENTRY32W e;
      // dwSize must be set before the first walk call, or the walk fails.
      e.dwSize = sizeof e;
      // out is cleared only once a snapshot exists, so earlier failures leave the caller's list
      // untouched.
      out->clear();
      if (!first(h, &e)) {
        *op = "Process32First";
        *err = static_cast<int>(GetLastError());
        rc = -1;
      } else {
        for (;;) {
          // Each entry holds the pid, the parent pid and the executable name narrowed with
          // pl_narrow.
          out->push_back({e.th32ProcessID, e.th32ParentProcessID, pl_narrow(e.szExeFile)});
          if (!next(h, &e)) {
            DWORD le = GetLastError();
            // ERROR_NO_MORE_FILES is the normal end of the list. Any other error keeps the entries
            // gathered so far but returns -1.
            if (le != ERROR_NO_MORE_FILES) {
              *op = "Process32Next";
              *err = static_cast<int>(le);
              rc = -1;
            }
            break;
          }
        }
      }
      CloseHandle(h);
    }
  }
  FreeLibrary(k);
  return rc;
}

void pl_proc_kill_pid(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  // A pid that cannot be opened for termination is ignored without any report.
  if (!h)
    return;
  TerminateProcess(h, 0xFFFFFFFFu);
  CloseHandle(h);
}

int pl_proc_alive(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!h)
    return 0;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  // Alive means the handle opened and the exit code still reads STILL_ACTIVE. A pid that cannot be
  // opened counts as not alive.
  return ok && code == STILL_ACTIVE;
}

// Carries the child's process handle from pl_spawn_read to pl_spawn_close.
struct PlPipeRun {
  HANDLE process;
};

FILE *pl_spawn_read(const char *const *argv, PlPipeRun **run) {
  std::string cmd;
  for (const char *const *a = argv; *a; ++a) {
    if (a != argv)
      cmd += ' ';
    // Each argument is quoted by pl_win_quote_arg and joined to the others with single spaces.
    pl_win_quote_arg(&cmd, *a);
  }
  // Both pipe ends start inheritable so the child can be given the write end.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  if (!CreatePipe(&rd, &wr, &sa, 0))
    return nullptr;
  // The read end is then made non-inheritable, so only the write end reaches the child.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  // Standard input and error stay the parent's own; only standard output goes into the pipe.
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring wide = pl_wide(cmd.c_str());
  std::vector<wchar_t> buf(wide.begin(), wide.end());
  buf.push_back(L'\0');
  PROCESS_INFORMATION pi;
  BOOL ok = CreateProcessW(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The parent closes its write end at once. Reading then hits end of file when the child exits
  // and its copy closes.
  CloseHandle(wr);
  // _open_osfhandle hands the pipe handle to a C runtime descriptor, and _fdopen wraps that
  // descriptor. From then on, closing the descriptor closes the handle.
  int fd = ok ? _open_osfhandle(reinterpret_cast<intptr_t>(rd), _O_RDONLY) : -1;
  FILE *f = fd >= 0 ? _fdopen(fd, "r") : nullptr;
  if (!f) {
    // Cleanup follows ownership: a descriptor that exists owns rd and is closed; otherwise rd is
    // closed directly.
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(rd);
    if (ok) {
      // If the child started but no stream could be made, the call waits for it to finish before
      // dropping its handles.
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    return nullptr;
  }
  CloseHandle(pi.hThread);
  *run = new PlPipeRun{pi.hProcess};
  return f;
}

int pl_spawn_close(FILE *pipe, PlPipeRun *run) {
  // The stream is closed first, so the wait below does not depend on a child still writing into a
  // pipe nobody reads.
  fclose(pipe);
  DWORD code = 0;
  bool ok = WaitForSingleObject(run->process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(run->process, &code);
  CloseHandle(run->process);
  delete run;
  // Returns the exit code, or -1 if the wait or the query failed. The handle and run are freed
  // either way.
  return ok ? static_cast<int>(code) : -1;
}


// No user to become on Windows; handed-down names are paths there.
FILE *pl_spawn_read_as(const char *const *argv, unsigned long, unsigned long, const std::vector<std::string> &env,
                       PlPipeRun **run) {
  // Each NAME=VALUE is set in this process's own environment and stays set afterwards. The child
  // inherits it because pl_spawn_read passes no environment block. Entries without '=' are
  // skipped.
  for (const std::string &e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos)
      SetEnvironmentVariableW(pl_wide(e.substr(0, eq).c_str()).c_str(), pl_wide(e.substr(eq + 1).c_str()).c_str());
  }
  return pl_spawn_read(argv, run);
}
