// What both backends' file.cpp share from common/file.cpp.
#pragma once
#include "platform/file.h"

// The trust check on path itself, as pl_file_others_may_write tells it:
// nothing there passes, anyone else who may change it is named in *why.
int pl_file_check_self(const char *path, PlUntrusted *why);
