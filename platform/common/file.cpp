// Whole-file reads and writes, on top of each backend's open and replace.
#include "platform/file.h"
#include "file_common.h"

#include <cstdlib>
#include <cstring>

#include <cerrno>

int pl_file_read_all(const char *path, int flags, std::string *out) {
  int err = 0;
  FILE *f = pl_file_open(path, "rb", flags, &err);
  if (!f)
    return err ? err : EIO;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out->append(buf, n);
  bool failed = ferror(f) != 0;
  fclose(f);
  return failed ? EIO : 0;
}

int pl_file_write_all(const char *path, const void *data, size_t len) {
  // A file handed down by the starting program has no folder of ours to
  // put a new one in: it is written in place.
  if (strncmp(path, "/dev/fd/", 8) == 0) {
    int err = 0;
    FILE *f = pl_file_open(path, "wb", 0, &err);
    if (!f)
      return err ? err : EIO;
    bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok ? 0 : EIO;
  }
  std::string tmp = std::string(path) + ".tmp";
  int err = 0;
  FILE *f = pl_file_open(tmp.c_str(), "wb", PL_OPEN_NOFOLLOW, &err);
  if (!f)
    return err ? err : EIO;
  bool ok = fwrite(data, 1, len, f) == len;
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    pl_file_delete(tmp.c_str());
    return EIO;
  }
  return pl_file_replace(tmp.c_str(), path);
}

int pl_file_check_self(const char *path, PlUntrusted *why) {
  if (pl_file_kind(path) == 0)
    return 0;
  char who[256] = "";
  int rc = pl_file_others_may_write(path, who, sizeof who);
  if (rc == 0)
    return 0;
  why->path = path;
  if (rc < 0)
    why->error = atoi(who);
  else
    why->who = who;
  return rc;
}
