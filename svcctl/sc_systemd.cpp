/*
 * Installs, removes and starts a systemd unit for the service. The unit text comes from a template
 * in which every mark becomes the installation folder, quoted as the setting on its line requires.
 * It is written under /etc/systemd/system and handed to systemctl for reload, enable, stop,
 * disable and start. Start arguments travel in a drop-in under /run that sc_systemd_start rewrites
 * only when it changes. All system paths pass through fs_root, so a test can move them, and every
 * systemctl call goes through fs_systemctl, which spawns it and reads its output.
 */
#include "sc_systemd.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/proc.h"
#include "platform/procinfo.h"
#include "platform/service.h"
#include "sc_unit_template.h"

// The unit's name, used in every unit path and systemctl call.
const char sc_unitName[] = "tovx.service";

namespace {

// The system's folders, under TOVX_SYSTEMD_ROOT when set (a test's own).
std::string fs_root() {
  char buf[1024];
  long n = pl_getenv("TOVX_SYSTEMD_ROOT", buf, sizeof buf);
  // A value that is empty or does not fit the 1024-byte buffer gives an empty root, so the paths
  // fall back to the system's own folders.
  return n > 0 && n < static_cast<long>(sizeof buf) ? std::string(buf) : std::string();
}
std::string fs_unitPath() { return fs_root() + "/etc/systemd/system/" + sc_unitName; }
std::string fs_dropInDir() { return fs_root() + "/run/systemd/system/" + sc_unitName + ".d"; }
std::string fs_dropInPath() { return fs_dropInDir() + "/start-args.conf"; }

// Runs systemctl with args: its exit status (-1 when it cannot be run),
// its output in *out when asked for.
int fs_systemctl(std::vector<const char *> args, std::string *out = nullptr) {
  // The spawn takes an exec-style list: the program name first and a null pointer last.
  args.insert(args.begin(), "systemctl");
  args.push_back(nullptr);
  PlPipeRun *run = nullptr;
  FILE *p = pl_spawn_read(args.data(), &run);
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  // The output is read to its end even when nobody wants it, so the child cannot stall on a full
  // pipe before pl_spawn_close collects its status.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out)
      out->append(buf, n);
  return pl_spawn_close(p, run);
}

// Every folder of path, as mkdir -p makes them.
bool fs_makeDirs(const std::string &path) {
  // at starts at 1 to skip the leading '/', and at == size takes the whole path as the last
  // folder; "/a/b" makes "/a" and then "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/')
      continue;
    std::string dir = path.substr(0, at);
    // A create that fails but leaves a path of kind 2 behind counts as done, the same as a folder
    // that was already there.
    if (pl_file_kind(dir.c_str()) != 2 && pl_dir_create(dir.c_str()) != 0 && pl_file_kind(dir.c_str()) != 2)
      return false;
  }
  return true;
}

// Bytes of the UTF-8 character at text[at], 0 when none begins there
// (systemd ignores a line that is not UTF-8).
size_t fs_utf8Length(const std::string &text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four. Continuation bytes and 0xf8 to 0xff give 0.
  size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  // 0xc0 and 0xc1 could only encode ASCII in two bytes, and a four-byte lead above 0xf4 passes
  // U+10FFFF. A sequence cut short by the text's end is refused as well.
  if (n == 0 || at + n > text.size() || (n == 2 && c < 0xc2) || (n == 4 && c > 0xf4))
    return 0;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80)
      return 0;
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  unsigned char d = n > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
  // For example e0 80 80 is an overlong three-byte form and ed a0 80 a surrogate, so both give 0,
  // while "é" as c3 a9 gives 2.
  if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f))
    return 0;
  return n;
}

} // namespace

bool sc_systemd_chosen() {
  char v[32];
  long n = pl_getenv("TOVX_SERVICE_MANAGER", v, sizeof v);
  // When TOVX_SERVICE_MANAGER is set and fits, it decides alone: only "systemd" chooses systemd,
  // and any other value, empty included, does not.
  if (n >= 0 && n < static_cast<long>(sizeof v))
    return strcmp(v, "systemd") == 0;
  return pl_service_systemd_runs() && pl_is_root() && !pl_env_exists("TOVX_SCM_RUN");
}

bool sc_systemd_quote(const std::string &text, ScUnitText kind, std::string *out, std::string *why) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char where[96];
    // Control characters are checked before UTF-8, so a byte below 0x20 is reported as a control
    // character. Positions count from 1.
    if (c < 0x20 || c == 0x7f) {
      snprintf(where, sizeof where, "a control character (0x%02x) at byte %zu", c, i + 1);
      *why = where;
      return false;
    }
    size_t n = fs_utf8Length(text, i);
    if (n == 0) {
      snprintf(where, sizeof where, "a byte that is not UTF-8 (0x%02x) at byte %zu", c, i + 1);
      *why = where;
      return false;
    }
    i += n;
  }
  if (kind == SC_UNIT_PROGRAM && text.find_first_of("\"'\\") != std::string::npos) {
    *why = "a quote or backslash, which systemd refuses in a program's path";
    return false;
  }
  if (kind == SC_UNIT_PATH && !text.empty() &&
      (text.front() == ' ' || text.back() == ' ' || text.back() == '\\')) {
    *why = text.back() == '\\' ? "a backslash at its end" : "a space at its start or end";
    return false;
  }
  // Every kind doubles '%'. A PATH is otherwise kept as it is and unquoted. PROGRAM and ARG are
  // put in double quotes with backslash and quote escaped, and ARG also doubles '$'. As an ARG,
  // a$b%c becomes "a$$b%%c".
  std::string q = kind == SC_UNIT_PATH ? "" : "\"";
  for (char c : text) {
    if (c == '%')
      q += "%%";
    else if (kind == SC_UNIT_PATH)
      q += c;
    else if (c == '$' && kind == SC_UNIT_ARG)
      q += "$$";
    else if (c == '\\' || c == '"')
      q += std::string("\\") + c;
    else
      q += c;
  }
  if (kind != SC_UNIT_PATH)
    q += '"';
  *out = q;
  return true;
}

bool sc_systemd_unit(const char *installdir, std::string *unit, std::string *why) {
  std::string dir = installdir ? installdir : "";
  // A missing or relative folder is refused before the template is touched.
  if (dir.empty() || dir[0] != '/') {
    *why = "it is not an absolute path";
    return false;
  }
  // Each mark begins a path that runs to the end of its word; the setting
  // on its line says how systemd reads it.
  std::string text = sc_unitTemplate;
  const std::string mark = "@TOVX_UNIT_PREFIX@";
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    // The path runs to the next space or newline, and the folder is put in front of whatever
    // follows the mark.
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos)
      end = text.size();
    ScUnitText kind = SC_UNIT_PATH;
    // On an Exec line the mark is the program when only the prefix characters -@:+! and spaces lie
    // between '=' and it, so "ExecStart=-@TOVX_UNIT_PREFIX@/bin/t" gives PROGRAM. "ExecStop=/bin/t
    // @TOVX_UNIT_PREFIX@/x" gives ARG, and other lines give PATH.
    if (text.compare(line, 4, "Exec") == 0) {
      // The program comes first, after the setting's prefixes (-@:+!).
      size_t eq = text.find('=', line);
      bool first = eq < at && text.substr(eq + 1, at - eq - 1).find_first_not_of("-@:+! ") == std::string::npos;
      kind = first ? SC_UNIT_PROGRAM : SC_UNIT_ARG;
    }
    std::string quoted;
    if (!sc_systemd_quote(dir + text.substr(at + mark.size(), end - at - mark.size()), kind, &quoted, why))
      return false;
    text.replace(at, end - at, quoted);
    // Scanning resumes after the inserted text, so a folder that itself contains the mark is not
    // replaced again.
    at += quoted.size();
  }
  *unit = text;
  return true;
}

bool sc_systemd_state(ScUnitState *st) {
  std::string out;
  if (fs_systemctl({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "MainPID", sc_unitName}, &out) != 0)
    return false;
  // Each "key=value" line sets its field, and lines without '=' or with other keys are skipped. A
  // field missing from the output keeps whatever value the caller passed in.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos)
      end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState")
      st->load = value;
    else if (key == "ActiveState")
      st->active = value;
    else if (key == "MainPID")
      st->main_pid = strtoul(value.c_str(), nullptr, 10);
  }
  // The call succeeds only when LoadState got a non-empty value.
  return !st->load.empty();
}

int sc_systemd_regist(const char *installdir) {
  std::string path = fs_unitPath();
  size_t slash = path.rfind('/');
  std::string unit, why;
  // The unit text is built before anything is written, so a folder that cannot be named leaves no
  // file and makes no systemctl call.
  if (!sc_systemd_unit(installdir, &unit, &why)) {
    fprintf(stderr, "tovx_svcctl: the installation folder cannot be named in the systemd unit: %s\n", why.c_str());
    return 1;
  }
  if (!fs_makeDirs(path.substr(0, slash)) || pl_file_write_all(path.c_str(), unit.data(), unit.size()) != 0) {
    fprintf(stderr, "tovx_svcctl: the unit %s cannot be written\n", path.c_str());
    return 1;
  }
  // The reload lets systemd see the new file before it is enabled. The unit is not started here.
  if (fs_systemctl({"daemon-reload"}) != 0 || fs_systemctl({"enable", sc_unitName}) != 0) {
    fprintf(stderr, "tovx_svcctl: systemd did not take the unit %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int sc_systemd_delete() {
  std::string path = fs_unitPath();
  // Only a path of kind 1 is taken as a unit to delete; otherwise the call reports and returns 1.
  if (pl_file_kind(path.c_str()) != 1) {
    fprintf(stderr, "tovx_svcctl: there is no unit %s to delete\n", path.c_str());
    return 1;
  }
  // The stop runs the unit's ExecStop (the safe stop) and waits for it.
  int stopped = fs_systemctl({"stop", sc_unitName});
  // The results of disable, of removing the drop-in and its folder, and of the final reload are
  // ignored. Only the unit file's removal and the stop decide the result.
  fs_systemctl({"disable", sc_unitName});
  pl_file_delete(fs_dropInPath().c_str());
  pl_dir_remove(fs_dropInDir().c_str());
  if (pl_file_delete(path.c_str()) != 0) {
    fprintf(stderr, "tovx_svcctl: the unit %s cannot be removed\n", path.c_str());
    return 1;
  }
  fs_systemctl({"daemon-reload"});
  // A unit removed after a failed stop still gives 1.
  return stopped == 0 ? 0 : 1;
}

int sc_systemd_start(bool nno) {
  // The start arguments for this boot: a drop-in that sets the variable
  // ExecStart passes on; systemd reads it again only when it changed.
  std::string want = nno ? "[Service]\nEnvironment=TOVX_SERVICE_ARGS=-nno\n" : "";
  std::string drop = fs_dropInPath(), have;
  pl_file_read_all(drop.c_str(), PL_OPEN_NOFOLLOW, &have); // none: ""
  if (have != want) {
    // With nno the drop-in is written, its folder made first; without it the drop-in is deleted.
    // Either failure returns -1 before systemctl runs. An unchanged drop-in skips both this and
    // the reload.
    bool ok = nno ? fs_makeDirs(fs_dropInDir()) && pl_file_write_all(drop.c_str(), want.data(), want.size()) == 0
                  : pl_file_delete(drop.c_str()) == 0;
    if (!ok)
      return -1;
    fs_systemctl({"daemon-reload"});
  }
  // The result is start's exit status, or -1 when systemctl could not be run.
  return fs_systemctl({"start", sc_unitName});
}
