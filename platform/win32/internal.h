// Private to the Windows backend.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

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

// The user a process runs as (its token's user SID) into sid: false when
// its token cannot be read.
bool pl_win_process_user(HANDLE process, std::vector<BYTE> *sid);
// 1 when sid is that user, 0 when not, -1 when it cannot be told.
int pl_win_is_process_user(HANDLE process, PSID sid);
