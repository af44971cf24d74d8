/*
 * Wraps the registry behind opaque PlHkey values, which are HKEY handles cast back and forth. The
 * _w calls pass UTF-16 names and raw data straight to the wide API. The narrow calls convert names
 * with pl_wide and pl_narrow, and for the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
 * convert value data between UTF-8 and UTF-16 byte for byte. Narrow readers first fetch a whole
 * value into a growing buffer, then hand it out through fs_give, which copies the registry's size
 * reporting, so the sizes narrow callers see are UTF-8 byte counts. pl_reg_query_info works out
 * its maximum lengths in those same units by walking every subkey and value.
 */
#include "platform/registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

bool fs_isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Bytes between the two encodings, every byte kept (terminators and the
// zeros between the strings of a REG_MULTI_SZ included).
std::vector<BYTE> fs_toUtf16(const void *data, DWORD len) {
  std::vector<BYTE> out;
  // Empty input gives empty output, and so does a failed conversion.
  if (len == 0)
    return out;
  const char *in = static_cast<const char *>(data);
  // Exactly len bytes are converted and no terminator is assumed: the 3 bytes "ab\0" become 3
  // UTF-16 units, which is 6 bytes.
  int n = MultiByteToWideChar(CP_UTF8, 0, in, static_cast<int>(len), nullptr, 0);
  if (n <= 0)
    return out;
  out.resize(static_cast<size_t>(n) * sizeof(wchar_t));
  MultiByteToWideChar(CP_UTF8, 0, in, static_cast<int>(len), reinterpret_cast<wchar_t *>(out.data()), n);
  return out;
}

std::vector<BYTE> fs_toUtf8(const std::vector<BYTE> &wide) {
  std::vector<BYTE> out;
  // An odd trailing byte is dropped by the division.
  int units = static_cast<int>(wide.size() / sizeof(wchar_t));
  if (units == 0)
    return out;
  const wchar_t *in = reinterpret_cast<const wchar_t *>(wide.data());
  int n = WideCharToMultiByte(CP_UTF8, 0, in, units, nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, in, units, reinterpret_cast<char *>(out.data()), n, nullptr, nullptr);
  return out;
}

// Hands a value's bytes to a caller's buffer as the registry does: the
// size needed always, ERROR_MORE_DATA when the buffer is too small.
LONG fs_give(const std::vector<BYTE> &bytes, void *data, uint32_t *data_len) {
  // Without data_len the call only reports success. With data_len but no data, it is a size query.
  if (!data_len)
    return ERROR_SUCCESS;
  uint32_t room = *data_len;
  *data_len = static_cast<uint32_t>(bytes.size());
  if (!data)
    return ERROR_SUCCESS;
  if (bytes.size() > room)
    return ERROR_MORE_DATA;
  if (!bytes.empty())
    memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Value index of key whole: its name into name (room for the longest
// name there can be) and its data, however long, into bytes.
LONG fs_enumValue(HKEY key, DWORD index, std::vector<wchar_t> *name, std::vector<BYTE> *bytes, DWORD *type) {
  name->resize(16384);
  // Data space starts at 256 bytes and grows to whatever the registry reports.
  bytes->resize(256);
  for (;;) {
    DWORD len = static_cast<DWORD>(name->size()), dlen = static_cast<DWORD>(bytes->size());
    LONG rc = RegEnumValueW(key, index, name->data(), &len, nullptr, type, bytes->data(), &dlen);
    // The buffer grows only when the data was too large. An ERROR_MORE_DATA without a larger dlen
    // is returned to the caller.
    if (rc == ERROR_MORE_DATA && dlen > bytes->size()) {
      bytes->resize(dlen);
      continue;
    }
    if (rc == ERROR_SUCCESS)
      bytes->resize(dlen);
    return rc;
  }
}

// A name from the registry into a caller's buffer of *len bytes: the
// bytes stored without the terminator, or ERROR_MORE_DATA.
LONG fs_giveName(const wchar_t *wide, char *name, uint32_t *len) {
  std::string text = pl_narrow(wide);
  // The terminator must fit too. A 5-byte name needs *len of at least 6 and sets *len to 5; on
  // failure *len is left as it was.
  if (text.size() + 1 > *len)
    return ERROR_MORE_DATA;
  memcpy(name, text.c_str(), text.size() + 1);
  *len = static_cast<uint32_t>(text.size());
  return ERROR_SUCCESS;
}

HKEY fs_h(PlHkey k) { return reinterpret_cast<HKEY>(k); }

REGSAM fs_sam(int access) {
  // Access lacking any bit of PL_REG_ALL opens the key read-only.
  REGSAM sam = (access & PL_REG_ALL) == PL_REG_ALL ? KEY_ALL_ACCESS : KEY_READ;
  if (access & PL_REG_VIEW64)
    sam |= KEY_WOW64_64KEY;
  return sam;
}

} // namespace

PlHkey pl_reg_root(PlRegRoot root) {
  // Any root other than PL_HKLM or PL_HKCU maps to HKEY_USERS.
  HKEY h = root == PL_HKLM ? HKEY_LOCAL_MACHINE : root == PL_HKCU ? HKEY_CURRENT_USER : HKEY_USERS;
  return reinterpret_cast<PlHkey>(h);
}

int pl_reg_open(PlHkey parent, const char *sub, int access, PlHkey *out) {
  HKEY h;
  // A null sub opens a new handle to parent itself.
  LONG rc = RegOpenKeyExW(fs_h(parent), sub ? pl_wide(sub).c_str() : nullptr, 0, fs_sam(access), &h);
  if (rc == ERROR_SUCCESS)
    *out = reinterpret_cast<PlHkey>(h);
  return static_cast<int>(rc);
}

int pl_reg_create(PlHkey parent, const char *sub, int access, PlHkey *out) {
  HKEY h;
  // Opens the key if it exists and creates it otherwise, kept on disk (non-volatile). Whether it
  // was new is not reported.
  LONG rc = RegCreateKeyExW(fs_h(parent), pl_wide(sub).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, fs_sam(access),
                            nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS)
    *out = reinterpret_cast<PlHkey>(h);
  return static_cast<int>(rc);
}

// The handle is cut to 32 bits. Only values that fit, such as the predefined roots, come back
// unchanged from pl_reg_handle_from_id.
int32_t pl_reg_handle_id(PlHkey key) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(key)); }

// Predefined keys are sign-extended 32-bit values on 64-bit Windows too.
PlHkey pl_reg_handle_from_id(int32_t id) { return reinterpret_cast<PlHkey>(static_cast<intptr_t>(id)); }

int pl_reg_error_text(int code, char *buf, size_t size) {
  char *text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&text), 0, nullptr);
  // n counts characters without the terminator, so the copy happens only when n+1 fits in size.
  int ok = n > 0 && n < size;
  if (ok) {
    memcpy(buf, text, n);
    buf[n] = '\0';
  }
  if (text)
    LocalFree(text);
  // Returns 1 on success, or 0 when the system has no text or buf is too small.
  return ok;
}

int pl_reg_close(PlHkey key) { return static_cast<int>(RegCloseKey(fs_h(key))); }

int pl_reg_open_w(PlHkey parent, const char16_t *sub, int access, PlHkey *out) {
  HKEY h;
  LONG rc = RegOpenKeyExW(fs_h(parent), reinterpret_cast<const wchar_t *>(sub), 0, fs_sam(access), &h);
  if (rc == ERROR_SUCCESS)
    *out = reinterpret_cast<PlHkey>(h);
  return static_cast<int>(rc);
}

int pl_reg_enum_key_w(PlHkey key, uint32_t index, char16_t *name, uint32_t *name_len) {
  DWORD len = *name_len;
  LONG rc = RegEnumKeyExW(fs_h(key), index, reinterpret_cast<wchar_t *>(name), &len, nullptr, nullptr,
                          nullptr, nullptr);
  if (rc == ERROR_SUCCESS)
    *name_len = len;
  return static_cast<int>(rc);
}

int pl_reg_enum_value_w(PlHkey key, uint32_t index, char16_t *name, uint32_t *name_len,
                        uint32_t *type, void *data, uint32_t *data_len) {
  // dlen is passed only when the caller gave data_len; a null data_len means no data is wanted.
  DWORD len = *name_len, t = 0, dlen = data_len ? *data_len : 0;
  LONG rc = RegEnumValueW(fs_h(key), index, reinterpret_cast<wchar_t *>(name), &len, nullptr, &t,
                          static_cast<BYTE *>(data), data_len ? &dlen : nullptr);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    // On ERROR_MORE_DATA the name length stays as it was, but the type and the data size needed
    // still reach the caller.
    if (rc == ERROR_SUCCESS)
      *name_len = len;
    if (type)
      *type = t;
    if (data_len)
      *data_len = dlen;
  }
  return static_cast<int>(rc);
}

int pl_reg_query_info_w(PlHkey key, PlRegInfo *info) {
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxVal = 0;
  LONG rc = RegQueryInfoKeyW(fs_h(key), nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr,
                             &values, &maxName, &maxVal, nullptr, nullptr);
  if (rc == ERROR_SUCCESS)
    *info = {subkeys, maxSub, values, maxName, maxVal};
  return static_cast<int>(rc);
}

int pl_reg_query_value_w(PlHkey key, const char16_t *name, uint32_t *type, void *data,
                         uint32_t *data_len) {
  DWORD t = 0, len = data_len ? *data_len : 0;
  LONG rc = RegQueryValueExW(fs_h(key), reinterpret_cast<const wchar_t *>(name), nullptr, &t,
                             static_cast<BYTE *>(data), data_len ? &len : nullptr);
  if (type)
    *type = t;
  if (data_len)
    *data_len = len;
  return static_cast<int>(rc);
}

int pl_reg_enum_key(PlHkey key, uint32_t index, char *name, uint32_t *name_len) {
  wchar_t wide[256];
  DWORD len = 256;
  LONG rc = RegEnumKeyExW(fs_h(key), index, wide, &len, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS)
    return static_cast<int>(rc);
  // The narrow name plus its terminator must fit in *name_len bytes.
  return static_cast<int>(fs_giveName(wide, name, name_len));
}

int pl_reg_enum_value(PlHkey key, uint32_t index, char *name, uint32_t *name_len,
                      uint32_t *type, void *data, uint32_t *data_len) {
  std::vector<wchar_t> wide;
  std::vector<BYTE> bytes;
  DWORD t = 0;
  LONG rc = fs_enumValue(fs_h(key), index, &wide, &bytes, &t);
  if (rc != ERROR_SUCCESS)
    return static_cast<int>(rc);
  if (type)
    *type = t;
  // String data becomes UTF-8 before sizing, so *data_len reports UTF-8 bytes.
  LONG given = fs_give(fs_isText(t) ? fs_toUtf8(bytes) : bytes, data, data_len);
  LONG named = fs_giveName(wide.data(), name, name_len);
  // A name that does not fit outranks the data result, even though the data may already have been
  // copied.
  return static_cast<int>(named != ERROR_SUCCESS ? named : given);
}

int pl_reg_query_info(PlHkey key, PlRegInfo *info) {
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxVal = 0;
  LONG rc = RegQueryInfoKeyW(fs_h(key), nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr,
                             &values, &maxName, &maxVal, nullptr, nullptr);
  if (rc != ERROR_SUCCESS)
    return static_cast<int>(rc);
  // The lengths as the narrow calls give them (UTF-8), name by name.
  maxSub = maxName = maxVal = 0;
  std::vector<wchar_t> wide(16384);
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD len = static_cast<DWORD>(wide.size());
    // Subkeys that fail to enumerate are skipped instead of failing the call.
    if (RegEnumKeyExW(fs_h(key), i, wide.data(), &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      DWORD n = static_cast<DWORD>(pl_narrow(wide.data()).size());
      maxSub = n > maxSub ? n : maxSub;
    }
  }
  std::vector<BYTE> bytes;
  for (DWORD i = 0; i < values; ++i) {
    DWORD t = 0;
    if (fs_enumValue(fs_h(key), i, &wide, &bytes, &t) != ERROR_SUCCESS)
      continue;
    DWORD n = static_cast<DWORD>(pl_narrow(wide.data()).size());
    // Text data is measured after conversion, so the maximum matches what pl_reg_query_value
    // reports.
    DWORD d = static_cast<DWORD>(fs_isText(t) ? fs_toUtf8(bytes).size() : bytes.size());
    maxName = n > maxName ? n : maxName;
    maxVal = d > maxVal ? d : maxVal;
  }
  *info = {subkeys, maxSub, values, maxName, maxVal};
  return static_cast<int>(rc);
}

int pl_reg_query_value(PlHkey key, const char *name, uint32_t *type, void *data,
                       uint32_t *data_len) {
  std::wstring wname = pl_wide(name);
  // Starts at 256 bytes. ERROR_MORE_DATA puts the needed size in len, and the loop retries with
  // that much until the value fits.
  std::vector<BYTE> bytes(256);
  DWORD t = 0;
  LONG rc;
  for (;;) {
    DWORD len = static_cast<DWORD>(bytes.size());
    // A null name reads the key's default value.
    rc = RegQueryValueExW(fs_h(key), name ? wname.c_str() : nullptr, nullptr, &t, bytes.data(), &len);
    if (rc == ERROR_MORE_DATA) {
      bytes.resize(len);
      continue;
    }
    if (rc == ERROR_SUCCESS)
      bytes.resize(len);
    break;
  }
  if (rc != ERROR_SUCCESS)
    return static_cast<int>(rc);
  if (type)
    *type = t;
  return static_cast<int>(fs_give(fs_isText(t) ? fs_toUtf8(bytes) : bytes, data, data_len));
}

int pl_reg_set_value(PlHkey key, const char *name, uint32_t type, const void *data, uint32_t len) {
  std::wstring wname = pl_wide(name);
  if (fs_isText(type)) {
    // The UTF-8 bytes are converted as given and nothing is appended, so terminators, including a
    // REG_MULTI_SZ's final empty string, must lie within len.
    std::vector<BYTE> wide = fs_toUtf16(data, len);
    return static_cast<int>(RegSetValueExW(fs_h(key), name ? wname.c_str() : nullptr, 0, type, wide.data(),
                                           static_cast<DWORD>(wide.size())));
  }
  return static_cast<int>(
      RegSetValueExW(fs_h(key), name ? wname.c_str() : nullptr, 0, type, static_cast<const BYTE *>(data), len));
}

int pl_reg_delete_value(PlHkey key, const char *name) {
  return static_cast<int>(RegDeleteValueW(fs_h(key), pl_wide(name).c_str()));
}

int pl_reg_delete_key(PlHkey parent, const char *sub, int access) {
  // RegDeleteKeyExA is missing before Windows XP x64; the plain call
  // serves the native view.
  if (access & PL_REG_VIEW64) {
    typedef LONG(WINAPI * DeleteEx)(HKEY, LPCWSTR, REGSAM, DWORD);
    // GetModuleHandleA takes no reference, so no FreeLibrary follows.
    HMODULE adv = GetModuleHandleA("advapi32.dll");
    DeleteEx fn = adv ? reinterpret_cast<DeleteEx>(reinterpret_cast<void *>(GetProcAddress(adv, "RegDeleteKeyExW"))) : nullptr;
    if (fn)
      return static_cast<int>(fn(fs_h(parent), pl_wide(sub).c_str(), KEY_WOW64_64KEY, 0));
  }
  // Without the view flag, or without RegDeleteKeyExW, the key is deleted from the caller's own
  // view. It must have no subkeys.
  return static_cast<int>(RegDeleteKeyW(fs_h(parent), pl_wide(sub).c_str()));
}
