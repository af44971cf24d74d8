// Helpers of the fuzz targets: inputs that the code under test reads from
// files are written to a scratch file of this process first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/procinfo.h"

// Writes exactly the given bytes to path: false when it cannot.
inline bool fz_write(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = pl_file_open(path.c_str(), "wb", 0, nullptr);
  if (!f)
    return false;
  if (size)
    fwrite(data, 1, size, f);
  return fclose(f) == 0;
}

// A file in the temporary directory named for this process and slot,
// holding exactly the given bytes.
inline std::string fz_file(const uint8_t *data, size_t size, const char *slot) {
  char dir[1024];
  int n = pl_temp_dir(dir, sizeof dir); // its length, with the separator
  if (n <= 0 || n >= static_cast<int>(sizeof dir))
    return "";
  std::string path = std::string(dir) + "fuzz_" + std::to_string(pl_getpid()) + "_" + slot;
  return fz_write(path, data, size) ? path : "";
}
