/*
 * Removes one installed package's traces from the registry and the disk: its uninstall entry, the
 * installer's machine-wide upgrade value, per-user product and component keys, the current user's
 * product keys, the cached package file and the product icon with its folder. TovxUtilMain resets
 * the shared fs_run state, fixes the log path, parses arguments with fs_analysisArgs and runs
 * fs_tovxCleanup only for -cleanup. Each deletion goes through fs_deleteRegistry, fs_deleteFile or
 * fs_removeDir. These treat an absent target as done, echo real deletions unless silent, and count
 * other failures in fs_run.errCount, which turns into exit code 2. File paths are read from keys
 * before those keys go, and files are removed last.
 */
#include "tovx_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/file.h"
#include "platform/procinfo.h"
#include "platform/registry.h"

namespace {

// Indexes the levels table in fs_log, so the two must keep the same order.
enum { LV_FATAL, LV_INFO, LV_WARN, LV_ERROR };
// MODE_START means no -cleanup has been seen yet.
enum { MODE_START = 1, MODE_ILLEGAL = 2, MODE_CLEANUP = 3 };
enum Kind { KIND_KEY, KIND_VALUE };
// VIEW_64 differs from VIEW_PLAIN only when the process runs under WOW64; see fs_accessFor.
enum View { VIEW_PLAIN, VIEW_64 };

const char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kInstaller[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer";
const char kUserFeatures[] = "Software\\Microsoft\\Installer\\Features";
const char kUserProducts[] = "Software\\Microsoft\\Installer\\Products";
const char kUserUpgrade[] = "Software\\Microsoft\\Installer\\UpgradeCodes";

// State of one run, shared by all helpers below and reset in TovxUtilMain.
struct Run {
  // Filled by fs_logName as drive, path separator and log name.
  char logPath[1100];
  int mode;
  bool silent;
  int isWow64;
  // Chooses whether key deletions can be told which view to use.
  int hasViewDelete;
  // PL_REG_ALL, plus PL_REG_VIEW64 under WOW64.
  int access64;
  // Counts failures other than "not found"; decides exit code 2.
  int errCount;
  // Paths collected from the registry during cleanup and removed at its end.
  std::string localPackage, productIcon, productDir;
};

Run fs_run;

void fs_log(int level, const char *id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fs_log(int level, const char *id, const char *fmt, ...) {
  static const char *const levels[] = {"FATAL", "INFO ", "WARN ", "ERROR"};
  char text[1025];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than 1024 characters is truncated.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  time_t now = time(nullptr);
  struct tm tmv;
  // If localtime fails, the time fields are zeroed so the line is still written.
  struct tm *tm = localtime(&now);
  if (tm)
    tmv = *tm;
  else
    memset(&tmv, 0, sizeof tmv);
  // The log lies at the root of the system drive, where any user may
  // create files: a link put there, or a file of another user, is never
  // appended to by an administrator's run.
  FILE *fp = pl_file_open(fs_run.logPath, "a", PL_OPEN_NOFOLLOW | PL_OPEN_TRUSTED, nullptr);
  if (!fp)
    return; // a line that cannot be written is dropped
  // Example layout: "INFO " or "WARN " (padded to five characters), then month-day-year, time, id
  // and text.
  fprintf(fp, "%s %02d-%02d-%04d %02d:%02d:%02d %s %s\n", levels[level], tmv.tm_mon + 1, tmv.tm_mday,
          tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, id, text);
  // The file is opened and closed for each line, so every line is written out before the next step
  // runs.
  fclose(fp);
}

// Logs a message that is also echoed on standard output unless silent.
void fs_echo(const char *id, const char *fmt, const char *a, const char *b = nullptr, const char *c = nullptr) {
  char text[1025];
  // The formats use one to three %s; extra arguments are ignored. The text is cut at 1024
  // characters.
  snprintf(text, sizeof text, fmt, a, b, c);
  // Passed through "%s" so percent signs in paths are not read as format directives.
  fs_log(LV_INFO, id, "%s", text);
  if (!fs_run.silent)
    printf("%s\n", text);
}

// The log lives at the root of the system drive: SystemDrive, or the drive
// of windir, or (neither set, as on POSIX) the file system's root.
void fs_logName() {
  char drive[1025] = "";
  long n = pl_getenv("SystemDrive", drive, 1024);
  // An unset or overlong SystemDrive falls back to windir; a set but empty one is used as is,
  // giving the root.
  if (n < 0 || n >= 1024) {
    char windir[1025];
    long w = pl_getenv("windir", windir, sizeof windir);
    drive[0] = '\0';
    // Takes the first two characters of windir, e.g. "C:\\Windows" gives "C:".
    if (w >= 2 && w < static_cast<long>(sizeof windir))
      snprintf(drive, sizeof drive, "%.2s", windir);
  }
  // Example: drive "C:" with separator '\\' gives "C:\\TovexAgent_util.log"; an empty drive with
  // '/' gives "/TovexAgent_util.log".
  snprintf(fs_run.logPath, sizeof fs_run.logPath, "%s%c%s", drive, pl_path_sep, "TovexAgent_util.log");
}

// Only these two roots are passed in by this file.
const char *fs_rootName(PlRegRoot root) { return root == PL_HKLM ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// Without WOW64 both views open the same key, so a VIEW_PLAIN call followed by a VIEW_64 call on
// the same path hits it twice and the second finds nothing.
int fs_accessFor(View view) { return view == VIEW_64 && fs_run.isWow64 ? fs_run.access64 : PL_REG_ALL; }

// Deletes one key or value; true when it is gone (or was never there).
bool fs_deleteRegistry(PlRegRoot root, const std::string &path, const char *name, View view, Kind kind) {
  PlHkey key;
  int access = fs_accessFor(view);
  // A missing parent counts as done: only the parent path is logged and no error is counted.
  if (pl_reg_open(pl_reg_root(root), path.c_str(), access, &key) != 0) {
    fs_log(LV_INFO, "XVRT65005-I", "Registry not found : %s\\%s", fs_rootName(root), path.c_str());
    return true;
  }
  int rc;
  // A value deletion works on the key already opened in the chosen view; a key deletion needs the
  // view passed again, which only the view-aware delete accepts.
  if (kind == KIND_VALUE)
    rc = pl_reg_delete_value(key, name);
  else if (view == VIEW_64 && fs_run.isWow64 && fs_run.hasViewDelete)
    rc = pl_reg_delete_key(key, name, PL_REG_VIEW64);
  else
    rc = pl_reg_delete_key(key, name, 0);
  bool ok = true;
  if (rc == 0) {
    fs_echo("XVRT65004-I", "Delete registry : %s\\%s\\%s", fs_rootName(root), path.c_str(), name);
  } else if (rc == PL_ERR_FILE_NOT_FOUND) {
    fs_log(LV_INFO, "XVRT65005-I", "Registry not found : %s\\%s\\%s", fs_rootName(root), path.c_str(), name);
  } else {
    fs_log(LV_WARN, "XVRT65302-W", "Failed delete registry : %s\\%s\\%s", fs_rootName(root), path.c_str(), name);
    ok = false;
    // Callers here do not check the returned flag; this count is what reaches the exit code.
    ++fs_run.errCount;
  }
  pl_reg_close(key);
  return ok;
}

void fs_deleteFile(const std::string &path) {
  // The installer leaves the cached package read-only, so the flag is cleared before deleting.
  pl_file_clear_readonly(path.c_str());
  int rc = pl_file_delete(path.c_str());
  if (rc == 0) {
    fs_echo("XVRT65006-I", "Delete file : %s", path.c_str());
  } else if (rc == ENOENT) {
    fs_log(LV_INFO, "XVRT65007-I", "File not found : %s", path.c_str());
  } else {
    fs_log(LV_WARN, "XVRT65303-W", "Failed delete file : %s", path.c_str());
    ++fs_run.errCount;
  }
}

void fs_removeDir(const std::string &path) {
  // A folder that still holds files fails here and is counted, as SilentAndFailures shows.
  int rc = pl_dir_remove(path.c_str());
  if (rc == 0) {
    fs_echo("XVRT65008-I", "Delete Directory : %s", path.c_str());
  } else if (rc == ENOENT) {
    fs_log(LV_INFO, "XVRT65009-I", "Directory not found : %s", path.c_str());
  } else {
    fs_log(LV_WARN, "XVRT65304-W", "Failed delete Directory : %s", path.c_str());
    ++fs_run.errCount;
  }
}

// A string value, or "" when it cannot be read.
std::string fs_readString(PlHkey key, const char *name) {
  char buf[1025];
  // One byte is held back so buf[len] can terminate the string; the value's type is not checked.
  uint32_t len = sizeof buf - 1, type = 0;
  if (pl_reg_query_value(key, name, &type, buf, &len) != 0)
    return "";
  buf[len] = '\0';
  return buf;
}

// Splits at percent signs, as strtok does (empty parts skipped): the
// first part names an environment variable, the second is the rest. With
// the variable set and a rest, the value is the variable's value and the
// rest; so "%NAME%rest" is expanded and other forms stay as they are.
} // namespace

std::string TovxExpandIcon(const std::string &icon) {
  // Text without a percent sign is returned at once.
  if (icon.find('%') == std::string::npos)
    return icon;
  std::string parts[2];
  int found = 0;
  // Stops after two non-empty parts; adjacent percent signs give empty parts, which are skipped.
  // Trace for "%A%\\x": pos 0 finds '%' at 0 (empty), pos 1 yields "A", pos 3 yields "\\x".
  for (size_t pos = 0; found < 2 && pos < icon.size();) {
    size_t next = icon.find('%', pos);
    size_t end = next == std::string::npos ? icon.size() : next;
    if (end > pos)
      parts[found++] = icon.substr(pos, end - pos);
    pos = end + 1;
  }
  char value[1025];
  // With fewer than two parts no lookup happens, and -1 makes the text come back unchanged.
  long n = found == 2 ? pl_getenv(parts[0].c_str(), value, sizeof value) : -1;
  // An unset, empty or overlong variable leaves the text unchanged.
  if (n <= 0 || n >= static_cast<long>(sizeof value))
    return icon;
  // Anything after a third percent sign is dropped, e.g. "%R%\\a%b" gives R's value followed by
  // "\\a".
  return std::string(value) + parts[1];
}

namespace {

// Returns 1 when no argument is given or any argument is illegal, and 0 otherwise. It also sets
// fs_run.mode and fs_run.silent.
int fs_analysisArgs(int argc, char **argv, std::string *illegal) {
  fs_log(LV_INFO, "XVRT65001-I", "ENTER - analysisArgs");
  fs_run.mode = MODE_START;
  fs_run.silent = false;
  char line[1025];
  // The joined command line is only logged.
  pl_command_line(argc, argv, line, sizeof line);
  fs_log(LV_INFO, "XVRT65003-I", "Variable Args is set to %s", line);
  int rc = 0;
  if (argc < 2) {
    *illegal = "No Argument";
    rc = 1;
  }
  // Parsing stops at the first illegal argument.
  for (int i = 1; i < argc && rc == 0; ++i) {
    // strcmp makes matching exact and case-sensitive; a second -cleanup or -s fails its mode check
    // and lands in the illegal branch.
    if (strcmp(argv[i], "-cleanup") == 0 && fs_run.mode != MODE_CLEANUP) {
      fs_run.mode = MODE_CLEANUP;
      fs_log(LV_INFO, "XVRT65003-I", "Variable UtilExecMode is set to cleanup");
    } else if (strcmp(argv[i], "-s") == 0 && !fs_run.silent) {
      fs_run.silent = true;
      fs_log(LV_INFO, "XVRT65003-I", "Variable UtilSilentMode is set to TRUE");
    } else {
      fs_run.mode = MODE_ILLEGAL;
      std::string all;
      // The whole list is reported, not just the bad argument, and it is capped at 1024
      // characters.
      for (int j = 1; j < argc; ++j)
        all += (j > 1 ? " " : "") + std::string(argv[j]);
      *illegal = all.substr(0, 1024);
      rc = 1;
    }
  }
  fs_log(LV_INFO, "XVRT65002-I", "LEAVE - analysisArgs RC=%d", rc);
  return rc;
}

// Returns 0, or 2 when any deletion failed for a reason other than "not found".
int fs_tovxCleanup() {
  fs_log(LV_INFO, "XVRT65001-I", "ENTER - tovxCleanup");
  fs_run.isWow64 = pl_is_wow64();
  fs_run.access64 = PL_REG_ALL | (fs_run.isWow64 ? PL_REG_VIEW64 : 0);
  fs_log(LV_INFO, "XVRT65003-I", "Variable bIsWow64 is set to %d", fs_run.isWow64);
  fs_run.hasViewDelete = pl_reg_has_view_delete();
  fs_log(LV_INFO, "XVRT65003-I", "Variable bLoadRegDeleteKeyEx is set to %d", fs_run.hasViewDelete);

  const std::string packed = kPackedProductCode;
  // Both views are tried because under WOW64 the entry may exist in each.
  fs_deleteRegistry(PL_HKLM, kUninstall, kProductCode, VIEW_PLAIN, KIND_KEY);
  fs_deleteRegistry(PL_HKLM, kUninstall, kProductCode, VIEW_64, KIND_KEY);
  // Only the product's value is removed from the machine-wide upgrade key; the key itself stays.
  fs_deleteRegistry(PL_HKLM, std::string(kInstaller) + "\\UpgradeCodes\\" + kPackedUpgradeCode,
                    kPackedProductCode, VIEW_64, KIND_VALUE);

  const std::string userData = std::string(kInstaller) + "\\UserData";
  PlHkey ud;
  // If UserData cannot be opened, the whole per-user section is skipped without a log line.
  if (pl_reg_open(pl_reg_root(PL_HKLM), userData.c_str(), fs_run.access64, &ud) == 0) {
    for (uint32_t i = 0;; ++i) {
      char user[1025];
      uint32_t len = sizeof user;
      // Enumeration ends on the first error. Deletions below touch only deeper keys, so the
      // indices of UserData's children stay stable.
      if (pl_reg_enum_key(ud, i, user, &len) != 0)
        break;
      const std::string u = userData + "\\" + user;
      const std::string product = u + "\\Products\\" + packed;
      PlHkey pk;
      // Users without the product are skipped, so their Components keys are never touched.
      if (pl_reg_open(pl_reg_root(PL_HKLM), product.c_str(), fs_run.access64, &pk) != 0) {
        fs_log(LV_INFO, "XVRT65005-I", "Registry not found : %s\\%s", "HKEY_LOCAL_MACHINE", product.c_str());
        continue;
      }
      PlHkey props;
      // LocalPackage must be read before InstallProperties is deleted below. If several users have
      // it, the last one read wins.
      if (pl_reg_open(pk, "InstallProperties", fs_run.access64, &props) == 0) {
        std::string local = fs_readString(props, "LocalPackage");
        if (!local.empty()) {
          fs_run.localPackage = local;
          fs_log(LV_INFO, "XVRT65003-I", "Variable szLocalPackage is set to %s", local.c_str());
        }
        pl_reg_close(props);
      }
      pl_reg_close(pk);
      // The product's subkeys are deleted first, then the product key itself.
      for (const char *sub : {"Features", "InstallProperties", "Patches", "Usage"})
        fs_deleteRegistry(PL_HKLM, product, sub, VIEW_64, KIND_KEY);
      fs_deleteRegistry(PL_HKLM, u + "\\Products", kPackedProductCode, VIEW_64, KIND_KEY);
      // Every code is tried; absent ones are logged as not found and not counted.
      for (const char *code : kPackedComponentCodes)
        fs_deleteRegistry(PL_HKLM, u + "\\Components", code, VIEW_64, KIND_KEY);
    }
    pl_reg_close(ud);
  }

  fs_deleteRegistry(PL_HKCU, kUserFeatures, kPackedProductCode, VIEW_PLAIN, KIND_KEY);
  const std::string userProduct = std::string(kUserProducts) + "\\" + packed;
  PlHkey up;
  // ProductIcon must be read before this key is deleted below.
  if (pl_reg_open(pl_reg_root(PL_HKCU), userProduct.c_str(), PL_REG_ALL, &up) == 0) {
    std::string icon = fs_readString(up, "ProductIcon");
    pl_reg_close(up);
    if (!icon.empty()) {
      fs_run.productIcon = TovxExpandIcon(icon);
      std::string marker = std::string(1, pl_path_sep) + "ARPPRODUCTICON.exe";
      size_t at = fs_run.productIcon.find(marker);
      // The folder is the text before the separator plus ARPPRODUCTICON.exe; e.g.
      // icons/ARPPRODUCTICON.exe gives icons. Without that marker the whole icon path is used.
      fs_run.productDir = at == std::string::npos ? fs_run.productIcon : fs_run.productIcon.substr(0, at);
      fs_log(LV_INFO, "XVRT65003-I", "Variable szProductIcon is set to %s", fs_run.productIcon.c_str());
      fs_log(LV_INFO, "XVRT65003-I", "Variable szProductDir is set to %s", fs_run.productDir.c_str());
    }
  }
  // Innermost keys go first: Media and Net, then SourceList, then the product key.
  fs_deleteRegistry(PL_HKCU, userProduct + "\\SourceList", "Media", VIEW_PLAIN, KIND_KEY);
  fs_deleteRegistry(PL_HKCU, userProduct + "\\SourceList", "Net", VIEW_PLAIN, KIND_KEY);
  fs_deleteRegistry(PL_HKCU, userProduct, "SourceList", VIEW_PLAIN, KIND_KEY);
  fs_deleteRegistry(PL_HKCU, kUserProducts, kPackedProductCode, VIEW_PLAIN, KIND_KEY);

  const std::string upgrade = std::string(kUserUpgrade) + "\\" + kPackedUpgradeCode;
  // After removing this product's value, the remaining values are counted. The key is deleted only
  // when none remain, so other products' values are kept.
  fs_deleteRegistry(PL_HKCU, upgrade, kPackedProductCode, VIEW_PLAIN, KIND_VALUE);
  int left = 0;
  PlHkey uk;
  if (pl_reg_open(pl_reg_root(PL_HKCU), upgrade.c_str(), PL_REG_ALL, &uk) == 0) {
    char name[1025];
    // The index advances with the count, and len is reset before each call.
    for (uint32_t len = sizeof name; pl_reg_enum_value(uk, static_cast<uint32_t>(left), name, &len, nullptr,
                                                       nullptr, nullptr) == 0;
         len = sizeof name)
      ++left;
    pl_reg_close(uk);
  }
  if (left == 0)
    fs_deleteRegistry(PL_HKCU, kUserUpgrade, kPackedUpgradeCode, VIEW_PLAIN, KIND_KEY);

  // Files go after the registry. The icon file is deleted before its folder because fs_removeDir
  // fails on a folder that is not empty.
  if (!fs_run.localPackage.empty())
    fs_deleteFile(fs_run.localPackage);
  if (!fs_run.productIcon.empty())
    fs_deleteFile(fs_run.productIcon);
  if (!fs_run.productDir.empty())
    fs_removeDir(fs_run.productDir);

  fs_log(LV_INFO, "XVRT65003-I", "Variable nErrCount is set to %d", fs_run.errCount);
  fs_log(LV_INFO, "XVRT65002-I", "LEAVE - tovxCleanup");
  return fs_run.errCount > 0 ? 2 : 0;
}

} // namespace

int TovxUtilMain(int argc, char **argv) {
  // Resets all state so repeated calls in one process start clean.
  fs_run = Run();
  // Must run before the first fs_log, which opens logPath.
  fs_logName();
  fs_log(LV_INFO, "XVRT65001-I", "ENTER - tovx_util");
  char user[1025];
  if (pl_user_name(user, sizeof user) == 0)
    fs_log(LV_INFO, "XVRT65003-I", "Variable UserName is set to %s", user);
  std::string illegal;
  int status;
  if (fs_analysisArgs(argc, argv, &illegal) != 0) {
    // No arguments print usage; illegal ones are logged and printed even with -s.
    if (argc < 2) {
      printf("tovx_util [-cleanup]\n");
    } else {
      fs_log(LV_WARN, "XVRT65301-W", "An illegal option is specified. [%s]", illegal.c_str());
      printf("An illegal option is specified. [%s]\n", illegal.c_str());
    }
    status = 1;
  } else {
    // A run with only -s stays at MODE_START and returns 0 without cleaning.
    status = fs_run.mode == MODE_CLEANUP ? fs_tovxCleanup() : 0;
  }
  fs_log(LV_INFO, "XVRT65002-I", "LEAVE - tovx_util RC=%d", status);
  // Flushes stdout so all echoed lines are written out before the status is returned.
  fflush(stdout);
  return status;
}
