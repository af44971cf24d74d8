// Private to the Windows backend.
#pragma once
#include <windows.h>

#include <string>

// Translates a Windows error number into the C library's errno value.
int pl_win_errno(DWORD err);
// Appends one argument in the quoting the C runtime's parser undoes.
void pl_win_quote_arg(std::string *cmd, const char *arg);
