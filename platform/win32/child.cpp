/*
 * Starts a child process from an argument list, with its standard streams sent to named files or
 * the null device and, optionally, some environment variables set, then lets the caller wait on
 * it, interrupt it, kill it and free it. pl_child_start builds a quoted command line and
 * inheritable handles, and returns a PlChild holding the process and thread handles. pl_child_wait
 * stores the exit code in that record, which is how pl_child_kill and pl_child_free tell a
 * finished child from a running one. pl_child_free must be the last call made on a child.
 */
#include "platform/child.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

struct PlChild {
  PROCESS_INFORMATION pi;
  // done and code are set together, once a wait sees the process end; from then on code holds its
  // exit status.
  bool done;
  int code;
};

namespace {

HANDLE fs_openStd(const char *path, bool input) {
  // The handle is inheritable because CreateProcessW runs with inheritance on and gives these
  // handles to the child as its standard streams.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  // A null path opens the null device; input needs an existing file, while output creates or
  // truncates one.
  return CreateFileW(path ? pl_wide_path(path).c_str() : L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Our environment block with the given variables set (UTF-16).
std::vector<wchar_t> fs_envBlock(const char *const *env) {
  std::vector<std::wstring> vars, set;
  for (const char *const *e = env; *e; ++e)
    set.push_back(pl_wide(*e));
  wchar_t *block = GetEnvironmentStringsW();
  for (wchar_t *p = block; p && *p; p += wcslen(p) + 1) {
    bool replaced = false;
    for (const std::wstring &e : set) {
      size_t len = e.find(L'=');
      if (len == std::wstring::npos)
        len = e.size();
      // Names compare without case: with "PATH=x" given, an inherited "Path=..." is dropped and
      // replaced. A string with no '=' is compared over its whole length.
      replaced = replaced || (_wcsnicmp(p, e.c_str(), len) == 0 && p[len] == L'=');
    }
    if (!replaced)
      vars.push_back(p);
  }
  if (block)
    FreeEnvironmentStringsW(block);
  for (const std::wstring &e : set)
    vars.push_back(e);
  std::vector<wchar_t> out;
  for (const std::wstring &v : vars)
    out.insert(out.end(), v.c_str(), v.c_str() + v.size() + 1);
  out.push_back(L'\0');
  return out;
}

} // namespace

void pl_win_quote_arg(std::string *cmd, const char *arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote goes in bare; an empty
  // one becomes "".
  if (*arg && !strpbrk(arg, " \t\n\v\"")) {
    *cmd += arg;
    return;
  }
  *cmd += '"';
  for (const char *p = arg;; ++p) {
    size_t slashes = 0;
    while (*p == '\\') {
      ++p;
      ++slashes;
    }
    if (!*p) {
      cmd->append(slashes * 2, '\\');
      break;
    }
    // Backslashes before a quote are doubled, and one more escapes the quote: x\"y becomes
    // "x\\\"y".
    if (*p == '"') {
      cmd->append(slashes * 2 + 1, '\\');
      *cmd += '"';
    } else {
      cmd->append(slashes, '\\');
      *cmd += *p;
    }
  }
  *cmd += '"';
}

int pl_child_start(const PlChildSpec *spec, PlChild **out) {
  std::string cmd;
  for (const char *const *a = spec->argv; *a; ++a) {
    if (a != spec->argv)
      cmd += ' ';
    pl_win_quote_arg(&cmd, *a);
  }
  HANDLE in = fs_openStd(spec->stdin_path, true);
  HANDLE o = fs_openStd(spec->stdout_path, false);
  HANDLE e = fs_openStd(spec->stderr_path, false);
  if (in == INVALID_HANDLE_VALUE || o == INVALID_HANDLE_VALUE || e == INVALID_HANDLE_VALUE) {
    int err = pl_win_errno(GetLastError());
    for (HANDLE h : {in, o, e})
      if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return err;
  }
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = o;
  si.hStdError = e;
  std::vector<wchar_t> envBlock;
  if (spec->env)
    envBlock = fs_envBlock(spec->env);
  std::wstring wcmd = pl_wide(cmd.c_str());
  std::vector<wchar_t> cmdBuf(wcmd.begin(), wcmd.end());
  cmdBuf.push_back(L'\0');
  PROCESS_INFORMATION pi;
  // argv[0] is used as the program path as given, with no search of PATH.
  BOOL ok = CreateProcessW(pl_wide_path(spec->argv[0]).c_str(), cmdBuf.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                           spec->env ? envBlock.data() : nullptr, nullptr, &si, &pi);
  int err = ok ? 0 : pl_win_errno(GetLastError());
  // The parent's copies are closed whether or not the start worked.
  CloseHandle(in);
  CloseHandle(o);
  CloseHandle(e);
  if (!ok)
    return err;
  *out = new PlChild{pi, false, 0};
  return 0;
}

int pl_child_wait(PlChild *child, int timeout_ms, int *exit_code) {
  if (!child->done) {
    // A negative timeout waits without limit and 0 only polls. The result is 0 on timeout, -1 when
    // the wait fails and 1 once the child has ended.
    DWORD r = WaitForSingleObject(child->pi.hProcess, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (r == WAIT_TIMEOUT)
      return 0;
    if (r != WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(child->pi.hProcess, &code);
    child->done = true;
    child->code = static_cast<int>(code);
  }
  if (exit_code)
    *exit_code = child->code;
  return 1;
}

int pl_child_interrupt(PlChild *child) {
  // CREATE_NEW_PROCESS_GROUP at start makes the child's pid a group id that Ctrl-Break can be sent
  // to.
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->pi.dwProcessId) ? 0 : pl_win_errno(GetLastError());
}

// Console events need a console shared with the child, which a test run
// under wine does not have.
int pl_child_can_interrupt() { return 0; }

int pl_child_signal(PlChild *, int) { return ENOSYS; }

void pl_child_kill(PlChild *child) {
  if (!child->done)
    TerminateProcess(child->pi.hProcess, 137);
}

void pl_child_free(PlChild *child) {
  if (!child)
    return;
  if (!child->done) {
    // A running child is killed and waited on before its handles are closed.
    pl_child_kill(child);
    pl_child_wait(child, -1, nullptr);
  }
  CloseHandle(child->pi.hProcess);
  CloseHandle(child->pi.hThread);
  delete child;
}
