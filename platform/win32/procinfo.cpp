/*
 * Answers process and environment questions: the process's own pid, the executable's directory,
 * the user name, the command line and WOW64 status, plus reading and writing the environment. Text
 * moves between the UTF-16 system calls and narrow strings through pl_wide and pl_narrow. Calls
 * that fill a caller's buffer return 0 or an errno-style code, with ENAMETOOLONG when the text
 * plus its terminator does not fit. The user-switching calls do nothing here and report success or
 * ENOTSUP.
 */
#include "platform/procinfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <io.h>

#include "internal.h"

unsigned long pl_getpid() { return GetCurrentProcessId(); }

int pl_self_dir(char *buf, size_t size) {
  // The buffer holds 32768 wide characters.
  std::wstring wide(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &wide[0], static_cast<DWORD>(wide.size()));
  if (n == 0)
    return pl_win_errno(GetLastError());
  // GetModuleFileNameW truncates instead of failing and then returns the full buffer size, so n
  // reaching the size means the path was cut short.
  if (n >= wide.size())
    return ENAMETOOLONG;
  wide.resize(n);
  std::string path = pl_narrow(wide.c_str());
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos)
    return ENOENT;
  // Keeps everything before the last backslash, e.g. C:\app\bin\x.exe becomes C:\app\bin.
  path.resize(slash);
  // size must hold the path plus its terminator.
  if (path.size() >= size)
    return ENAMETOOLONG;
  memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

int pl_setenv(const char *name, const char *value) {
  // Both the C library's copy and the process block, which children get.
  std::wstring wname = pl_wide(name), wvalue = pl_wide(value);
  if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0)
    return errno;
  // A null value passes null, which removes the variable from the process block.
  return SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr) ? 0 : pl_win_errno(GetLastError());
}

const char pl_path_list_sep = ';';

int pl_env_exists(const char *name) {
  wchar_t c;
  // An empty variable returns 0 without setting an error. Clearing the error first means only
  // ERROR_ENVVAR_NOT_FOUND counts as absent.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(pl_wide(name).c_str(), &c, 1);
  return (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) ? 1 : 0;
}

long pl_getenv(const char *name, char *buf, size_t size) {
  std::wstring wname = pl_wide(name);
  SetLastError(0);
  // This first call only learns the needed size.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
    return -1;
  std::wstring wide(n + 1, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), &wide[0], static_cast<DWORD>(wide.size()));
  wide.resize(n);
  std::string value = pl_narrow(wide.c_str());
  // The value is stored only when the text and its terminator fit. A 5-byte value needs size 6;
  // with size 5 nothing is written but 5 is returned, so callers compare the result with size.
  if (value.size() < size)
    memcpy(buf, value.c_str(), value.size() + 1);
  return static_cast<long>(value.size()); // size or more: nothing stored
}

void pl_utf8_args(int *argc, char ***argv) {
  int n = 0;
  // argv is rebuilt from the UTF-16 command line so each argument arrives narrowed with pl_narrow.
  // If anything fails, argc and argv stay as they were.
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide)
    return;
  // Kept for the life of the process, as main's own are.
  char **out = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  for (int i = 0; out && i < n; ++i) {
    std::string a = pl_narrow(wide[i]);
    out[i] = static_cast<char *>(malloc(a.size() + 1));
    if (!out[i]) {
      out = nullptr; // keep main's: a program that cannot get these has no room to run anyway
      break;
    }
    memcpy(out[i], a.c_str(), a.size() + 1);
  }
  LocalFree(wide);
  if (!out)
    return;
  *argc = n;
  *argv = out;
}

int pl_user_name(char *buf, size_t size) {
  wchar_t wide[257];
  DWORD n = 257;
  if (!GetUserNameW(wide, &n))
    return pl_win_errno(GetLastError());
  std::string name = pl_narrow(wide);
  // The name plus its terminator must fit in size.
  if (name.size() >= size)
    return ENAMETOOLONG;
  memcpy(buf, name.c_str(), name.size() + 1);
  return 0;
}

void pl_command_line(int, char **, char *buf, size_t size) {
  if (size == 0)
    return;
  // argc and argv are ignored and the process's own command line is copied, cut by snprintf to
  // size-1 bytes and always terminated.
  snprintf(buf, size, "%s", pl_narrow(GetCommandLineW()).c_str());
}

int pl_is_wow64() {
  typedef BOOL(WINAPI * IsWow64)(HANDLE, PBOOL);
  HMODULE k = LoadLibraryA("kernel32.dll");
  if (!k)
    return 0;
  // Looked up at run time. A missing export or a failed query both count as not WOW64.
  IsWow64 fn = reinterpret_cast<IsWow64>(reinterpret_cast<void *>(GetProcAddress(k, "IsWow64Process")));
  BOOL wow = FALSE;
  int result = fn && fn(GetCurrentProcess(), &wow) && wow ? 1 : 0;
  FreeLibrary(k);
  return result;
}

int pl_reg_has_view_delete() {
  HMODULE a = LoadLibraryA("advapi32.dll");
  if (!a)
    return 0;
  // Reports only whether the export exists; pl_reg_delete_key looks up the wide form on its own.
  int found = GetProcAddress(a, "RegDeleteKeyExA") != nullptr;
  FreeLibrary(a);
  return found;
}

int pl_stderr_is_terminal() { return _isatty(_fileno(stderr)) ? 1 : 0; }

int pl_proc_view(unsigned long pid, PlProcView *v) {
  memset(v, 0, sizeof *v);
  v->own_pid = pid;
  return 0;
}
int pl_act_as(unsigned long, unsigned long) { return 0; }
int pl_act_as_self() { return 0; }
int pl_is_root() { return 0; }

int pl_unprivileged_ids(unsigned long *uid, unsigned long *gid) {
  *uid = *gid = 0;
  return ENOTSUP;
}

void pl_env_list(std::vector<std::string> *out) {
  out->clear();
  wchar_t *block = GetEnvironmentStringsW();
  if (!block)
    return;
  // NAME=VALUE texts one after another; the drive entries ("=C:=...") are
  // the system's own.
  for (const wchar_t *e = block; *e; e += wcslen(e) + 1)
    if (e[0] != L'=')
      out->push_back(pl_narrow(e));
  FreeEnvironmentStringsW(block);
}
