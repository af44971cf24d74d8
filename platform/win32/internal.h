// Private to the Windows backend.
#pragma once
#include <windows.h>

#include <string>

// Translates a Windows error number into the C library's errno value.
int pl_win_errno(DWORD err);
// Appends one argument in the quoting the C runtime's parser undoes.
void pl_win_quote_arg(std::string *cmd, const char *arg);

// Text inside the programs is UTF-8; the system's W calls take UTF-16.
// The A calls would map every letter outside the ANSI code page to
// another letter or "?", so only W calls are made.
std::wstring pl_wide(const char *utf8);
std::string pl_narrow(const wchar_t *wide);
// A path for the W calls: UTF-16, and an absolute one of 248 characters
// or more prefixed with \\?\ (\\?\UNC\ for a share), with / turned into
// \, so that the system does not cut it at 260.
std::wstring pl_wide_path(const char *utf8);
