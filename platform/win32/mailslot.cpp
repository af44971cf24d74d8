#include "platform/mailslot.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

struct PlMailslot {
  HANDLE h;
  size_t max; // the longest message the server takes
};

int pl_mailslot_open(const char *name, PlMailslot **out) {
  // With the right to read its owner where the mailslot grants it.
  std::wstring wide = pl_wide(name);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return pl_win_errno(GetLastError());
  *out = new PlMailslot{h, 0};
  return 0;
}

int pl_mailslot_open_at(const char *root, const char *name, PlMailslot **out) {
  return root[0] ? ENOTSUP : pl_mailslot_open(name, out);
}

int pl_mailslot_server_is(PlMailslot *slot, unsigned long pid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(slot->h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return -1;
  int result = -1;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    result = 1;
  } else if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {
    result = pl_win_is_process_user(process, owner);
    CloseHandle(process);
  }
  LocalFree(sd);
  return result;
}

int pl_mailslot_write(PlMailslot *slot, const void *data, size_t len) {
  DWORD written = 0;
  if (!WriteFile(slot->h, data, static_cast<DWORD>(len), &written, nullptr))
    return pl_win_errno(GetLastError());
  return written == len ? 0 : EIO;
}

namespace {

// "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;<this process's user>)": the
// mailslot's writers, stated rather than inherited. Null when it cannot
// be made (the caller then refuses to create the mailslot).
PSECURITY_DESCRIPTOR fs_ownersOnly() {
  std::vector<BYTE> user;
  char *sid = nullptr;
  if (!pl_win_process_user(GetCurrentProcess(), &user) || !ConvertSidToStringSidA(user.data(), &sid))
    return nullptr;
  std::string sddl = std::string("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;") + sid + ")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return sd;
}

} // namespace

int pl_mailslot_create(const char *name, size_t max_message, PlMailslot **out) {
  PSECURITY_DESCRIPTOR sd = fs_ownersOnly();
  if (!sd)
    return pl_win_errno(GetLastError());
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
  HANDLE h = CreateMailslotW(pl_wide(name).c_str(), static_cast<DWORD>(max_message), MAILSLOT_WAIT_FOREVER, &sa);
  DWORD e = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE)
    return e == ERROR_ALREADY_EXISTS ? EADDRINUSE : pl_win_errno(e);
  *out = new PlMailslot{h, max_message};
  return 0;
}

int pl_mailslot_read(PlMailslot *slot, void *buf, size_t size, int timeout_ms,
                     size_t *got, int *err) {
  SetMailslotInfo(slot->h, timeout_ms < 0 ? MAILSLOT_WAIT_FOREVER : static_cast<DWORD>(timeout_ms));
  // Read into room for one byte more than either limit: a message that
  // fills it is longer than the caller takes (some systems cut a message
  // to the buffer instead of failing).
  std::vector<char> all((size > slot->max ? size : slot->max) + 1);
  DWORD n = 0;
  if (!ReadFile(slot->h, all.data(), static_cast<DWORD>(all.size()), &n, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_SEM_TIMEOUT)
      return 0;
    // A longer message stays first in the mailslot: read it whole and
    // drop it, or every later read would fail on it.
    DWORD next = 0;
    if (e == ERROR_INSUFFICIENT_BUFFER && GetMailslotInfo(slot->h, nullptr, &next, nullptr, nullptr) &&
        next != MAILSLOT_NO_MESSAGE) {
      all.resize(next);
      if (ReadFile(slot->h, all.data(), next, &n, nullptr))
        return 2;
      e = GetLastError();
    }
    *err = pl_win_errno(e);
    return -1;
  }
  if (n > size)
    return 2;
  memcpy(buf, all.data(), n);
  *got = n;
  return 1;
}

void pl_mailslot_close(PlMailslot *slot) {
  if (!slot)
    return;
  CloseHandle(slot->h);
  delete slot;
}
