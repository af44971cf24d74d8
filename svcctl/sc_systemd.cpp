#include "sc_systemd.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/proc.h"
#include "platform/procinfo.h"
#include "platform/service.h"
#include "sc_unit_template.h"

const char sc_unitName[] = "tovx.service";

namespace {

// The system's folders, under TOVX_SYSTEMD_ROOT when set (a test's own).
std::string fs_root() {
  char buf[1024];
  long n = pl_getenv("TOVX_SYSTEMD_ROOT", buf, sizeof buf);
  return n > 0 && n < static_cast<long>(sizeof buf) ? std::string(buf) : std::string();
}
std::string fs_unitPath() { return fs_root() + "/etc/systemd/system/" + sc_unitName; }
std::string fs_dropInDir() { return fs_root() + "/run/systemd/system/" + sc_unitName + ".d"; }
std::string fs_dropInPath() { return fs_dropInDir() + "/start-args.conf"; }

// Runs systemctl with args: its exit status (-1 when it cannot be run),
// its output in *out when asked for.
int fs_systemctl(std::vector<const char *> args, std::string *out = nullptr) {
  args.insert(args.begin(), "systemctl");
  args.push_back(nullptr);
  PlPipeRun *run = nullptr;
  FILE *p = pl_spawn_read(args.data(), &run);
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out)
      out->append(buf, n);
  return pl_spawn_close(p, run);
}

// Every folder of path, as mkdir -p makes them.
bool fs_makeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/')
      continue;
    std::string dir = path.substr(0, at);
    if (pl_file_kind(dir.c_str()) != 2 && pl_dir_create(dir.c_str()) != 0 && pl_file_kind(dir.c_str()) != 2)
      return false;
  }
  return true;
}

} // namespace

bool sc_systemd_chosen() {
  char v[32];
  long n = pl_getenv("TOVX_SERVICE_MANAGER", v, sizeof v);
  if (n >= 0 && n < static_cast<long>(sizeof v))
    return strcmp(v, "systemd") == 0;
  return pl_service_systemd_runs() && pl_is_root() && !pl_env_exists("TOVX_SCM_RUN");
}

std::string sc_systemd_unit(const char *installdir) {
  std::string text = sc_unitTemplate;
  const std::string mark = "@TOVX_UNIT_PREFIX@";
  for (size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), installdir);
  return text;
}

bool sc_systemd_state(ScUnitState *st) {
  std::string out;
  if (fs_systemctl({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "MainPID", sc_unitName}, &out) != 0)
    return false;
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
  return !st->load.empty();
}

int sc_systemd_regist(const char *installdir) {
  std::string path = fs_unitPath();
  size_t slash = path.rfind('/');
  const std::string unit = sc_systemd_unit(installdir);
  if (!fs_makeDirs(path.substr(0, slash)) || pl_file_write_all(path.c_str(), unit.data(), unit.size()) != 0) {
    fprintf(stderr, "tovx_svcctl: the unit %s cannot be written\n", path.c_str());
    return 1;
  }
  if (fs_systemctl({"daemon-reload"}) != 0 || fs_systemctl({"enable", sc_unitName}) != 0) {
    fprintf(stderr, "tovx_svcctl: systemd did not take the unit %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int sc_systemd_delete() {
  std::string path = fs_unitPath();
  if (pl_file_kind(path.c_str()) != 1) {
    fprintf(stderr, "tovx_svcctl: there is no unit %s to delete\n", path.c_str());
    return 1;
  }
  // The stop runs the unit's ExecStop (the safe stop) and waits for it.
  int stopped = fs_systemctl({"stop", sc_unitName});
  fs_systemctl({"disable", sc_unitName});
  pl_file_delete(fs_dropInPath().c_str());
  pl_dir_remove(fs_dropInDir().c_str());
  if (pl_file_delete(path.c_str()) != 0) {
    fprintf(stderr, "tovx_svcctl: the unit %s cannot be removed\n", path.c_str());
    return 1;
  }
  fs_systemctl({"daemon-reload"});
  return stopped == 0 ? 0 : 1;
}

int sc_systemd_start(bool nno) {
  // The start arguments for this boot: a drop-in that sets the variable
  // ExecStart passes on; systemd reads it again only when it changed.
  std::string want = nno ? "[Service]\nEnvironment=TOVX_SERVICE_ARGS=-nno\n" : "";
  std::string drop = fs_dropInPath(), have;
  pl_file_read_all(drop.c_str(), PL_OPEN_NOFOLLOW, &have); // none: ""
  if (have != want) {
    bool ok = nno ? fs_makeDirs(fs_dropInDir()) && pl_file_write_all(drop.c_str(), want.data(), want.size()) == 0
                  : pl_file_delete(drop.c_str()) == 0;
    if (!ok)
      return -1;
    fs_systemctl({"daemon-reload"});
  }
  return fs_systemctl({"start", sc_unitName});
}
