// UTF-8 and UTF-16 at the edge of the Windows backend.
#include "internal.h"

std::wstring pl_wide(const char *utf8) {
  if (!utf8 || !*utf8)
    return std::wstring();
  // Passing -1 makes n count the terminating NUL, which the resize below drops; "ab" gives n = 3
  // and a result of length 2.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 0)
    return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string pl_narrow(const wchar_t *wide) {
  if (!wide || !*wide)
    return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring pl_wide_path(const char *utf8) {
  std::wstring w = pl_wide(utf8);
  if (w.size() < 248)
    return w;
  for (wchar_t &c : w)
    if (c == L'/')
      c = L'\\';
  bool drive = w.size() > 2 && w[1] == L':' && w[2] == L'\\';
  bool share = w.size() > 2 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.';
  if (drive)
    return L"\\\\?\\" + w;
  if (share)
    return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}
