/*
 * Gives file, directory and access-list operations for Windows. Paths are UTF-8, converted for the
 * wide-character calls, and most failures come back as errno values through pl_win_errno. When
 * asked for checks, pl_file_open opens a single handle, makes every check on it and only then
 * wraps it as a FILE. pl_file_others_may_write walks a file's allowed entries and names the first
 * account outside a trusted set that may write it; pl_file_let_everyone_write adds a grant
 * instead. Calls that have no meaning here, such as owner ids and executable bits, return success
 * or ENOTSUP.
 */
#include "platform/file.h"
#include "../common/file_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <aclapi.h>
#include <sddl.h>

#include "internal.h"

const char pl_path_sep = '\\';
const char pl_text_eol[] = "\r\n";
const char pl_exe_suffix[] = ".exe";
const char pl_script_suffix[] = ".cmd";
const char pl_batch_suffix[] = ".bat";

// Any unlisted Windows error becomes EIO. ERROR_SUCCESS gives 0, so a caller may pass
// GetLastError() after a call that did not fail.
int pl_win_errno(DWORD err) {
  switch (err) {
  case ERROR_SUCCESS:
    return 0;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EACCES;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_INVALID_PARAMETER:
    return EINVAL;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_SEM_TIMEOUT:
    return ETIMEDOUT;
  default:
    return EIO;
  }
}

int pl_file_create_new(const char *path) {
  // _O_EXCL makes this fail with EEXIST when the path exists; the descriptor is closed at once,
  // leaving an empty file.
  int fd = _wopen(pl_wide_path(path).c_str(), _O_CREAT | _O_EXCL | _O_RDWR, _S_IREAD | _S_IWRITE);
  if (fd < 0)
    return errno;
  _close(fd);
  return 0;
}

int pl_file_delete(const char *path) {
  return DeleteFileW(pl_wide_path(path).c_str()) ? 0 : pl_win_errno(GetLastError());
}

int pl_file_exists(const char *path) {
  // Any readable attributes count, so a directory exists here too.
  return GetFileAttributesW(pl_wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

namespace {

// Whether an open file's owner is this process's user or, when admins
// count, the Administrators group or the system account. A file whose
// owner cannot be read is not trusted.
bool fs_ownerTrusted(HANDLE file, bool admins) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  // A result of -1 (the user cannot be told) counts as not the user.
  bool ok = pl_win_is_process_user(GetCurrentProcess(), owner) == 1;
  if (!ok && admins)
    ok = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
  // owner points into sd, so this frees both.
  LocalFree(sd);
  return ok;
}

// A path to another machine or to a device ("\\server\share",
// "\\.\...", "\\?\..."): opening it would make the process
// authenticate to that machine, or reach something that is not a file.
bool fs_remoteOrDevice(const char *path) {
  // Only the first two characters are checked: "\\x" and "//x" match, but "C:\x" does not.
  return (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

} // namespace

// With checks, the file is opened once, as a link itself and not what it
// points to (FILE_FLAG_OPEN_REPARSE_POINT), and every check is made on
// that handle: a name swapped after a check cannot slip through. A file
// opened for writing is cut only after the checks; a file the open
// created is this process's own.
FILE *pl_file_open(const char *path, const char *mode, int flags, int *err) {
  // With none of the three check flags, _wfopen opens the path as usual and its errno is reported.
  if (!(flags & (PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED | PL_OPEN_OWN_ONLY))) {
    errno = 0;
    FILE *fp = _wfopen(pl_wide_path(path).c_str(), pl_wide(mode).c_str());
    if (err)
      *err = fp ? 0 : errno;
    return fp;
  }
  int refused = 0;
  // Once refused is set, every later step is skipped, so all exits pass through the single cleanup
  // at the end.
  if (fs_remoteOrDevice(path))
    refused = EPERM;
  bool plus = strchr(mode, '+') != nullptr, binary = strchr(mode, 'b') != nullptr;
  char kind = mode[0];
  if (!refused && kind != 'r' && kind != 'w' && kind != 'a')
    refused = EINVAL;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!refused) {
    // READ_CONTROL is always requested so the owner can be read through this handle.
    DWORD access = READ_CONTROL;
    if (kind == 'r' || plus)
      access |= GENERIC_READ;
    if (kind == 'w' || plus)
      access |= GENERIC_WRITE;
    if (kind == 'a')
      access |= FILE_APPEND_DATA;
    // 'w' and 'a' use OPEN_ALWAYS, not CREATE_ALWAYS, so an existing file is not cut before the
    // checks; 'r' needs the file to exist.
    h = CreateFileW(pl_wide_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    kind == 'r' ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE)
      refused = pl_win_errno(GetLastError());
  }
  if (!refused) {
    // After OPEN_ALWAYS, ERROR_ALREADY_EXISTS tells an opened file from a created one. It must be
    // read before any other call resets it, and a created file skips the owner check.
    bool existed = kind == 'r' || GetLastError() == ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    // Links, directories, devices and anything that is not a disk file are refused with EPERM.
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
      refused = EPERM;
    else if (existed && (flags & (PL_OPEN_TRUSTED | PL_OPEN_OWN_ONLY)) &&
             !fs_ownerTrusted(h, (flags & PL_OPEN_TRUSTED) != 0))
      refused = EPERM;
    else if (kind == 'w' && !SetEndOfFile(h))
      refused = pl_win_errno(GetLastError());
  }
  FILE *fp = nullptr;
  if (!refused) {
    // Text mode unless mode has 'b'; 'a' gets _O_APPEND so each write goes to the end.
    int osflags = (binary ? _O_BINARY : _O_TEXT) | (kind == 'r' && !plus ? _O_RDONLY : 0) | (kind == 'a' ? _O_APPEND : 0);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), osflags);
    if (fd >= 0) {
      h = INVALID_HANDLE_VALUE; // the descriptor owns it now
      fp = _fdopen(fd, mode);
      if (!fp)
        _close(fd);
    }
    if (!fp)
      refused = errno ? errno : EIO;
  }
  // Closes the handle on every path where no descriptor has taken it over.
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
  if (err)
    *err = refused;
  return fp;
}

int pl_file_replace(const char *tmp, const char *dst) {
  // Flushed by the write-through move itself.
  if (MoveFileExW(pl_wide_path(tmp).c_str(), pl_wide_path(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  int e = pl_win_errno(GetLastError());
  // A failed move deletes the temporary file, so the caller need not; the move's error is the one
  // returned.
  DeleteFileW(pl_wide_path(tmp).c_str());
  return e;
}

int pl_file_clear_readonly(const char *path) {
  DWORD attr = GetFileAttributesW(pl_wide_path(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES)
    return pl_win_errno(GetLastError());
  // An attribute already clear is success, with nothing written.
  if (!(attr & FILE_ATTRIBUTE_READONLY))
    return 0;
  return SetFileAttributesW(pl_wide_path(path).c_str(), attr & ~FILE_ATTRIBUTE_READONLY) ? 0 : pl_win_errno(GetLastError());
}

int pl_dir_create(const char *path) {
  return CreateDirectoryW(pl_wide_path(path).c_str(), nullptr) ? 0 : pl_win_errno(GetLastError());
}

int pl_dir_remove(const char *path) {
  return RemoveDirectoryW(pl_wide_path(path).c_str()) ? 0 : pl_win_errno(GetLastError());
}

int pl_dir_list(const char *path, std::vector<std::string> *names) {
  std::string pattern = path;
  // A separator is added only when missing: "C:\dir" becomes "C:\dir\*", and an empty path gives
  // "*".
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
    pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pl_wide_path(pattern.c_str()).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE)
    return pl_win_errno(GetLastError());
  // names is cleared only after the first find succeeds, so on error the caller's list is left as
  // it was.
  names->clear();
  do {
    // "." and ".." are left out; the rest come in the order the system returns them.
    if (wcscmp(fd.cFileName, L".") != 0 && wcscmp(fd.cFileName, L"..") != 0)
      names->push_back(pl_narrow(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return 0;
}

int pl_temp_dir(char *buf, size_t size) {
  wchar_t wide[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, wide);
  // GetTempPathW returns the length without the NUL, or the size it needs when the buffer is
  // short; more than MAX_PATH + 1 means the path did not fit.
  if (n == 0 || n > MAX_PATH + 1)
    return -1;
  std::string dir = pl_narrow(wide);
  // buf is written only when the text and its NUL fit; the length is returned either way, for the
  // caller to compare with size.
  if (dir.size() < size)
    memcpy(buf, dir.c_str(), dir.size() + 1);
  return static_cast<int>(dir.size()); // size or more: it did not fit
}

// Windows has no executable bit, so success only means the file exists.
int pl_file_set_executable(const char *path) { return pl_file_exists(path) ? 0 : ENOENT; }

int pl_file_set_readonly(const char *path) {
  DWORD attr = GetFileAttributesW(pl_wide_path(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES)
    return pl_win_errno(GetLastError());
  return SetFileAttributesW(pl_wide_path(path).c_str(), attr | FILE_ATTRIBUTE_READONLY) ? 0 : pl_win_errno(GetLastError());
}

// Mode 4 asks _waccess about read permission.
int pl_file_readable(const char *path) { return _waccess(pl_wide_path(path).c_str(), 4) == 0 ? 1 : 0; }

int pl_file_kind(const char *path) {
  DWORD a = GetFileAttributesW(pl_wide_path(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return 0;
  // 0 for a missing path, 2 for a directory, 1 for anything else.
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
}

int pl_file_size(const char *path, unsigned long long *size) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(pl_wide_path(path).c_str(), GetFileExInfoStandard, &d))
    return pl_win_errno(GetLastError());
  *size = (static_cast<unsigned long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return 0;
}

int pl_file_skip(FILE *f, unsigned long long n) {
  // The count must fit the signed 64-bit offset that _fseeki64 takes.
  if (n > static_cast<unsigned long long>(INT64_MAX))
    return EOVERFLOW;
  return _fseeki64(f, static_cast<__int64>(n), SEEK_CUR) == 0 ? 0 : errno;
}

int pl_file_copy(const char *src, const char *dst) {
  return CopyFileW(pl_wide_path(src).c_str(), pl_wide_path(dst).c_str(), FALSE) ? 0 : pl_win_errno(GetLastError());
}

int pl_chdir(const char *path) { return _wchdir(pl_wide(path).c_str()) == 0 ? 0 : errno; }

int pl_getcwd(char *buf, size_t size) {
  // With a null buffer, _wgetcwd allocates one of the size it needs; it is freed below.
  wchar_t *wide = _wgetcwd(nullptr, 0);
  if (!wide)
    return errno;
  std::string dir = pl_narrow(wide);
  free(wide);
  // ERANGE when the text and its NUL do not fit in size bytes.
  if (dir.size() >= size)
    return ERANGE;
  memcpy(buf, dir.c_str(), dir.size() + 1);
  return 0;
}

namespace {

// The accounts that may write what a service runs: the system, the
// administrators, the installer service, the creator-owner placeholder
// (it stands for whoever creates a file below, who is then its owner) and
// this process's own user.
bool fs_trustedWriter(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(sid, WinCreatorOwnerSid))
    return true;
  char *text = nullptr;
  bool installer = false;
  if (ConvertSidToStringSidA(sid, &text)) {
    installer = strncmp(text, "S-1-5-80-956008885-", 19) == 0; // NT SERVICE\TrustedInstaller
    LocalFree(text);
  }
  return installer || pl_win_is_process_user(GetCurrentProcess(), sid) == 1;
}

void fs_accountName(PSID sid, char *who, size_t size) {
  // A name or domain longer than the buffers makes the lookup fail, and the SID string is written
  // instead.
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
    // When a domain comes back, the result reads DOMAIN\name.
    std::string text = (d > 0 ? pl_narrow(domain) + "\\" : std::string()) + pl_narrow(name);
    snprintf(who, size, "%s", text.c_str());
    return;
  }
  char *text = nullptr;
  if (ConvertSidToStringSidA(sid, &text)) {
    snprintf(who, size, "%s", text);
    LocalFree(text);
  } else {
    snprintf(who, size, "?");
  }
}

} // namespace

int pl_file_others_may_write(const char *path, char *who, size_t size) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(pl_wide_path(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  // On failure, who holds the errno number as text and -1 is returned.
  if (rc != ERROR_SUCCESS) {
    snprintf(who, size, "%d", pl_win_errno(rc));
    return -1;
  }
  int found = 0;
  // A missing access list lets everyone do anything, so it counts as a writer found.
  if (!dacl) {
    snprintf(who, size, "Everyone (the object has no access list)");
    found = 1;
  }
  // Each of these bits lets an account change the file's data, attributes, access list or owner,
  // or delete it.
  const DWORD write = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  // The loop stops at the first untrusted writer; the result is 1 when one is found and 0 when
  // none is.
  for (DWORD i = 0; !found && dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER *ace = nullptr;
    // Only access-allowed entries that apply to the object itself are looked at; deny,
    // inherit-only and unreadable entries are skipped.
    if (!GetAce(dacl, i, reinterpret_cast<void **>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->AceFlags & INHERIT_ONLY_ACE))
      continue;
    ACCESS_ALLOWED_ACE *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace);
    // SidStart marks where the SID begins inside the entry.
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & write) && !fs_trustedWriter(sid)) {
      fs_accountName(sid, who, size);
      found = 1;
    }
  }
  LocalFree(sd);
  return found;
}

int pl_file_let_everyone_write(const char *path) {
  std::wstring wide = pl_wide_path(path);
  PACL dacl = nullptr, grown = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return pl_win_errno(rc);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    LocalFree(sd);
    return pl_win_errno(GetLastError());
  }
  EXPLICIT_ACCESSW ea;
  memset(&ea, 0, sizeof ea);
  ea.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  // SetEntriesInAclW builds a new list with the grant to Everyone merged into the existing one,
  // leaving the list in sd untouched; the new list is then set on the path.
  rc = SetEntriesInAclW(1, &ea, dacl, &grown);
  if (rc == ERROR_SUCCESS)
    rc = SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, grown, nullptr);
  FreeSid(everyone);
  LocalFree(grown);
  LocalFree(sd);
  return rc == ERROR_SUCCESS ? 0 : pl_win_errno(rc);
}

// The access list is what decides here (owners do not): the check above
// on path itself.
int pl_file_check_trusted(const char *path, PlUntrusted *why) {
  *why = PlUntrusted();
  return pl_file_check_self(path, why);
}

int pl_file_copy_out(FILE *src, const char *dst) {
  // Copies from the start of src, whatever its position; EINVAL when that seek fails.
  if (fseek(src, 0, SEEK_SET) != 0)
    return EINVAL;
  // CREATE_NEW refuses an existing dst, and share mode 0 keeps others from opening it while it is
  // written.
  HANDLE out = CreateFileW(pl_wide_path(dst).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE)
    return pl_win_errno(GetLastError());
  char buf[65536];
  int rc = 0;
  size_t n;
  while (rc == 0 && (n = fread(buf, 1, sizeof buf, src)) > 0) {
    DWORD written = 0;
    // A short write counts as a failure.
    if (!WriteFile(out, buf, static_cast<DWORD>(n), &written, nullptr) || written != n)
      rc = pl_win_errno(GetLastError());
  }
  if (rc == 0 && ferror(src))
    rc = EIO;
  CloseHandle(out);
  // A failed copy leaves no partial dst behind.
  if (rc)
    DeleteFileW(pl_wide_path(dst).c_str());
  return rc;
}

// A child opens the path again: Windows hands no descriptors down here.
int pl_file_hand_down(FILE *, const char *path, std::string *name) {
  *name = path;
  return 0;
}

int pl_file_room(const char *dir, unsigned long long *free_bytes, unsigned long long *total_bytes) {
  ULARGE_INTEGER avail, total;
  // avail is what the calling user may use, which quotas can make less than the disk's free space.
  if (!GetDiskFreeSpaceExW(pl_wide_path(dir).c_str(), &avail, &total, nullptr))
    return pl_win_errno(GetLastError());
  *free_bytes = avail.QuadPart;
  *total_bytes = total.QuadPart;
  return 0;
}

int pl_file_size_of(FILE *f, unsigned long long *size) {
  struct _stat64 st;
  // The size comes from the descriptor, so data still buffered in f is not counted.
  if (_fstat64(_fileno(f), &st) != 0)
    return errno;
  *size = static_cast<unsigned long long>(st.st_size);
  return 0;
}

int pl_file_owner(const char *, unsigned long *uid) {
  *uid = 0;
  return ENOTSUP;
}

// The owner argument is ignored: the file is deleted whoever owns it.
int pl_file_delete_owned(const char *path, unsigned long) { return pl_file_delete(path); }
