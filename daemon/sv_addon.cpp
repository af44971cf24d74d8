// Start-up files: the add-on directories put in front of PATH, and the
// snapshot of the agent's properties files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon.h"
#include "mwa_system.h"
#include "platform/dynlib.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "sv_error.h"

namespace {

// A list of owned strings, grown 10 entries at a time.
struct PathList {
  // Each item is a malloc'd copy owned by the list, and fs_freeList releases the items and the
  // array. capacity counts the slots of items and count the filled ones.
  char **items;
  int count;
  int capacity;
};

// Logs an allocation failure with the routine and site given, then the system error 12. The caller
// chooses what to return.
void fs_mallocFailed(const char *routine, int site) {
  PutErrorDetail(SV_LINE_SYSCALL, routine, site, "malloc", 12, 0, "?", PL_INVALID_SOCKET);
  PutSystemError(12);
}

// Frees every string and the array, then resets the list to empty so it can be filled again or
// freed a second time without harm.
void fs_freeList(PathList *list) {
  for (int i = 0; i < list->count; ++i)
    free(list->items[i]);
  free(list->items);
  list->items = nullptr;
  list->count = list->capacity = 0;
}

// Appends a private copy of dir unless an equal string is already listed; a duplicate returns 0
// and changes nothing. Returns -1 only when memory runs out, and the list then keeps what it had.
int fs_AddPathToList(const char *dir, PathList *list) {
  for (int i = 0; i < list->count; ++i)
    if (strcmp(list->items[i], dir) == 0)
      return 0;
  if (list->count == list->capacity) {
    // Grows by 10 slots (0, 10, 20, ...). When realloc fails, the old array stays valid and still
    // belongs to the list.
    char **grown = static_cast<char **>(realloc(list->items, sizeof(char *) * static_cast<size_t>(list->capacity + 10)));
    if (!grown) {
      fs_mallocFailed("fs_AddPathToList", 113);
      return -1;
    }
    list->items = grown;
    list->capacity += 10;
  }
  size_t n = strlen(dir);
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) {
    fs_mallocFailed("fs_AddPathToList", 128);
    return -1;
  }
  memcpy(copy, dir, n + 1);
  list->items[list->count++] = copy;
  return 0;
}

// Adds the value of each PATH= line of <agent dir>/config/addonpath.properties to list, in file
// order. A path longer than 1024 bytes, a path that is not of kind 1, or a failed open leaves the
// list untouched. Returns the number of entries.
int fs_CreateAddOnPathList(PathList *list) {
  char path[1024];
  const char *agent = mwa_getagentdir();
  size_t alen = strlen(agent);
  // A separator goes in only when the agent directory does not already end in one, so /x and /x/
  // both give /x/config/addonpath.properties.
  std::string s1 = (alen && agent[alen - 1] == pl_path_sep) ? "" : std::string(1, pl_path_sep);
  if (snprintf(path, sizeof path, "%s%s%s%c%s", agent, s1.c_str(), "config", pl_path_sep,
               "addonpath.properties") >= static_cast<int>(sizeof path))
    return 0;
  if (pl_file_kind(path) != 1)
    return 0;
  int err = 0;
  FILE *fp = pl_file_open(path, "r", 0, &err);
  if (!fp) {
    PutErrorDetail(SV_LINE_SYSCALL, "fs_CreateAddOnPathList", 204, "fopen", err, 0, "?", PL_INVALID_SOCKET);
    PutErrnoError(err);
    return 0;
  }
  char *line = static_cast<char *>(malloc(4096));
  if (!line) {
    fclose(fp);
    fs_mallocFailed("fs_CreateAddOnPathList", 176);
    return 0;
  }
  // A line longer than 4095 bytes arrives in pieces. Each piece is judged on its own, so a later
  // piece counts only if it happens to start with PATH=.
  while (fgets(line, 4096, fp)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
      line[--n] = '\0';
    if (n && line[n - 1] == '\r') // a CRLF file read on POSIX
      line[--n] = '\0';
    // Lines of 5 to 526 bytes are taken, which leaves at most 521 characters after the PATH=
    // prefix.
    if (n < 5 || n > 526 || strncmp(line, "PATH=", 5) != 0)
      continue;
    // A failed add stops the reading. The entries gathered so far are kept and counted.
    if (fs_AddPathToList(line + 5, list) != 0)
      break;
  }
  free(line);
  fclose(fp);
  return list->count;
}

} // namespace

// Puts the add-on directories in front of the current PATH. Returns 0 also when there are none,
// and 2 when an allocation or the setenv fails.
int AddAddOnPath() {
  size_t cap = 4096;
  char *old = static_cast<char *>(malloc(cap));
  if (!old) {
    fs_mallocFailed("AddAddOnPath", 256);
    return 2;
  }
  // A result of cap or more is taken as the length needed, so the buffer is grown to n+1 and PATH
  // is read again.
  long n = pl_getenv("PATH", old, cap);
  if (n >= static_cast<long>(cap)) {
    cap = static_cast<size_t>(n) + 1;
    char *bigger = static_cast<char *>(realloc(old, cap));
    if (!bigger) {
      free(old);
      fs_mallocFailed("AddAddOnPath", 256);
      return 2;
    }
    old = bigger;
    n = pl_getenv("PATH", old, cap);
  }
  // A negative result, or a second read that still does not fit, empties the old value, and only
  // the add-on entries are set.
  if (n < 0 || n >= static_cast<long>(cap))
    old[0] = '\0';

  PathList list = {nullptr, 0, 0};
  if (fs_CreateAddOnPathList(&list) == 0) {
    fs_freeList(&list);
    free(old);
    return 0;
  }
  std::string value;
  // Each entry is followed by the list separator, so entries A and B with old PATH P give
  // A<sep>B<sep>P.
  for (int i = 0; i < list.count; ++i) {
    value += list.items[i];
    value += pl_path_list_sep;
  }
  value += old;
  fs_freeList(&list);
  free(old);
  int rc = pl_setenv("PATH", value.c_str());
  if (rc) {
    PutErrorDetail(SV_LINE_SYSCALL, "AddAddOnPath", 307, "SetEnvironmentVariable", rc, 0, "?", PL_INVALID_SOCKET);
    PutErrnoError(rc);
    return 2;
  }
  return 0;
}

// Copies each matching file of <install>/agent/config into <install>/etc/currentprops under an
// acs_ prefix, so server.properties becomes acs_server.properties. An empty or unreadable folder,
// or a path that is too long, returns 2. The first copy that fails also returns 2 and leaves the
// earlier copies in place.
int GetCurrentProps_win() {
  char configDir[1024], targetDir[1024];
  const char *install = mwa_getinstalldir();
  snprintf(configDir, sizeof configDir, "%s", install);
  snprintf(targetDir, sizeof targetDir, "%s", install);
  bool ok = mwa_joinpath(configDir, sizeof configDir, "agent") && mwa_joinpath(configDir, sizeof configDir, "config") &&
            mwa_joinpath(targetDir, sizeof targetDir, "etc") &&
            mwa_joinpath(targetDir, sizeof targetDir, "currentprops");
  std::vector<std::string> names;
  int rc = ok ? pl_dir_list(configDir, &names) : ENAMETOOLONG;
  if (rc == 0 && names.empty())
    rc = ENOENT; // nothing to list
  if (rc) {
    PutErrorDetail(SV_LINE_SYSCALL, "GetCurrentProps_win", 329, "FindFirstFile", rc, 0, "?", PL_INVALID_SOCKET);
    PutErrnoError(rc);
    return 2;
  }
  for (const std::string &name : names) {
    // The name only has to contain .properties somewhere, so a.properties.bak is copied too.
    if (name.find(".properties") == std::string::npos)
      continue;
    char src[1024], dst[1024];
    bool fits = snprintf(src, sizeof src, "%s%c%s", configDir, pl_path_sep, name.c_str()) < static_cast<int>(sizeof src) &&
                snprintf(dst, sizeof dst, "%s%cacs_%s", targetDir, pl_path_sep, name.c_str()) < static_cast<int>(sizeof dst);
    rc = fits ? pl_file_copy(src, dst) : ENAMETOOLONG;
    if (rc) {
      PutErrorDetail(SV_LINE_SYSCALL, "GetCurrentProps_win", 309, "CopyFile", rc, 0, "?", PL_INVALID_SOCKET);
      PutErrnoError(rc);
      return 2;
    }
  }
  return 0;
}

int CheckInstallProtected() {
  // The service runs these with its own account (LocalSystem on
  // Windows, root on POSIX): anyone else who may change one of them, or
  // a folder above one, may run code as that account at the next start.
  // The scripts, the agent's jar, the bridge it loads from bin and the
  // settings that choose the Java and the PATH it runs with; and the
  // folders where it writes (its log, the agent's current settings), whose
  // names another user could point elsewhere.
  std::string script = std::string("Server") + pl_script_suffix;
  std::string service = std::string("tovx_service") + pl_exe_suffix;
  std::string bridge = std::string(pl_dl_prefix) + "tovxregjni" + pl_dl_suffix;
  // The empty first row stands for the installation folder itself, because nothing is joined to
  // it. The rows are checked top down and the first failure ends the check.
  const char *const rel[][3] = {{nullptr},
                                {"bin"},
                                {"bin", bridge.c_str()},
                                {"bin", "logs"},
                                {"etc"},
                                {"etc", "currentprops"},
                                {"agent"},
                                {"agent", "bin"},
                                {"agent", "bin", script.c_str()},
                                {"agent", "bin", service.c_str()},
                                {"agent", "lib"},
                                {"agent", "lib", "tovxagent.jar"},
                                {"agent", "config"},
                                {"agent", "config", "java.cmd"},
                                {"agent", "config", "java.conf"},
                                {"agent", "config", "server.properties"},
                                {"agent", "config", "addonpath.properties"}};
  for (const auto &parts : rel) {
    char path[1024];
    snprintf(path, sizeof path, "%s", mwa_getinstalldir());
    bool fits = true;
    for (const char *part : parts)
      fits = fits && (!part || mwa_joinpath(path, sizeof path, part));
    if (!fits)
      continue; // a path that cannot be made is not run either
    // What is not there passes while only trusted accounts may put it there.
    PlUntrusted why;
    // 0 passes. Above 0, why names an account that owns or may change the path. Below 0, the
    // path's protection could not be read and why.error holds the code.
    int rc = pl_file_check_trusted(path, &why);
    if (rc == 0)
      continue;
    char text[1536];
    if (rc > 0)
      snprintf(text, sizeof text,
               "The installation is not protected: %s %s %s. Give the installation folder to the "
               "administrators (bin%ctovx_register install) and start the service again.",
               why.who.c_str(), why.owns ? "owns" : "may change", why.path.c_str(), pl_path_sep);
    else
      snprintf(text, sizeof text, "The protection of %s cannot be read (error %d).", why.path.c_str(), why.error);
    PutErrorText(text);
    return 2;
  }
  return 0;
}
