// tovx_svcctl: registers, deletes, starts, stops and reports the service
// under which tovx_service runs.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/procinfo.h"
#include "mwa_error.h"
#include "mwa_msgbundle.h"
#include "mwa_system.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/proc.h"
#include "platform/service.h"
#include "sc_systemd.h"
#include "sv_error.h"

// Command-line control of the TOVX service: main builds the installation-relative paths and the
// message bundle, then dispatches start, stop, registservice, deleteservice or status. Each
// command first checks the lock file under etc, and while it exists the command does nothing and
// returns 0 (status reports Maintenance). When sc_systemd_chosen() holds, the work goes to the
// systemd unit; otherwise it goes to the platform service manager, and each call opens and closes
// the manager and service handles itself. Diagnostics go to standard error through the message
// bundle. start and stop also run the installation's amc_callbat program as a child and wait for
// it.
static const char fs_moduleName[] = "tovx_svcctl";

namespace {

const char fs_serviceName[] = "TOVX Service";
const char fs_description[] = "Provides base functions for host agent add-on.";

// Filled by fs_initPaths from the installation directory before any command is dispatched; the
// commands only read them.
char fs_servicePath[MWA_PATH_MAX];
char fs_msgPrefix[MWA_PATH_MAX];
char fs_lockFile[MWA_PATH_MAX];
char fs_iidFile[MWA_PATH_MAX];
MwaMsgBundle *fs_msgs;

// A message of the bundle: its text (or the default) filled with the
// values, written to standard error.
struct MsgDef {
  const char *key;
  const char *deflt; // null: the key itself
  const char *types; // one letter a value: 's' text, 'd' number
  // Whether fs_print ends the message with a newline.
  bool lineFeed;
};
// When the bundle has no text for a key, or its text does not fit the types, the default is
// printed; entries with a null default print their key instead.
const MsgDef MSG_ALREADY_RUNNING = {"XVRT62001_SERVICE_ALREADY_RUNNING", "XVRT62001-I", "", false};
const MsgDef MSG_CANNOT_STOP = {"XVRT62604_CANNOT_STOP_TALVAGT", "XVRT62604-E", "", false};
const MsgDef MSG_CANNOT_CONNECT = {"XVRT62605_CANNOT_CONNECT_TOVX", "XVRT62605-E", "", false};
const MsgDef MSG_CANNOT_START_SERVICE = {"XVRT62606_CANNOT_START_SERVICE", "XVRT62606-E", "", true};
const MsgDef MSG_CHECK_JVM_FAILED = {"XVRT62607_CHECK_JVM_FAILED", "XVRT62607-E", "", true};
const MsgDef MSG_FUNCTION = {"XVRT6_CANNOT_START_FUNCTION", nullptr, "sd", true};
const MsgDef MSG_INVALID_ARGUMENTS = {"XVRT6_INVALID_ARGUMENTS", nullptr, "", false};
const MsgDef MSG_FAILED_KEY = {"XVRT6_FAILED_KEY", nullptr, "ssd", false};
const MsgDef MSG_CHILD = {"XVRT6_FAILED_CREATE_CHILD_PROCCESS", nullptr, "sd", false};

// Whether fmt's conversions take exactly the values of types, so that a
// message file cannot make the formatter read what was not passed.
bool fs_formatFits(const char *fmt, const char *types) {
  // Scans conversions one by one, using up one type letter for each; "%%" uses none. A '*' width
  // or a length modifier such as 'l' leaves a character that matches neither rule, so the text is
  // rejected. Example: "%s failed: %d" with "sd" fits; "%d %s" with "sd" fails at the first
  // conversion; "%s" with "sd" fails at the end because 'd' is left over.
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%')
      continue;
    ++p;
    if (*p == '%')
      continue;
    while (*p && strchr("-+ #0", *p))
      ++p;
    while (*p >= '0' && *p <= '9')
      ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9')
        ++p;
    }
    // A conversion with no type left, or a '%' at the very end of the text, makes the text unfit.
    char want = *types;
    if (!want || !*p)
      return false;
    ++types;
    if (want == 's' ? *p != 's' : !strchr("diuxX", *p) || !*p)
      return false;
  }
  return *types == '\0';
}

// By value: va_start needs the last named parameter not to be a reference.
void fs_print(MsgDef m, ...) {
  // The bundle text is used only when it exists and fits the types; otherwise the default is used,
  // or the key when there is no default.
  const char *deflt = m.deflt ? m.deflt : m.key;
  const char *text = MwaMsgHelper_getMessage(fs_msgs, m.key, deflt);
  if (!text || !fs_formatFits(text, m.types))
    text = deflt;
  char buf[256];
  va_list ap;
  va_start(ap, m);
  // The values in the order of types; a null text shows as "(NULL)".
  const char *s[3] = {};
  int d[3] = {};
  int ns = 0, nd = 0;
  // Takes exactly one value for each type letter, in the caller's order, so the va_list is read
  // the way it was passed. The defined messages need at most two strings and one number.
  for (const char *t = m.types; *t; ++t) {
    if (*t == 's') {
      const char *v = va_arg(ap, const char *);
      s[ns++] = v ? v : "(NULL)";
    } else {
      d[nd++] = va_arg(ap, int);
    }
  }
  va_end(ap);
  // Only the "sd" and "ssd" shapes pass values to the formatter. Any other message, including one
  // with no types, goes through "%s", so its text is printed literally.
  if (strcmp(m.types, "sd") == 0)
    MwaMsgHelper_format(buf, sizeof buf, text, s[0], d[0]);
  else if (strcmp(m.types, "ssd") == 0)
    MwaMsgHelper_format(buf, sizeof buf, text, s[0], s[1], d[0]);
  else
    MwaMsgHelper_format(buf, sizeof buf, "%s", text);
  fputs(buf, stderr);
  if (m.lineFeed)
    fputc('\n', stderr);
}

// Writes the one numbered message to the error log and closes the log again; nothing is logged
// when the log cannot be opened.
void fs_log(int number) {
  if (InitErrorLog() != 0)
    return;
  PutMessage(number);
  TermErrorLog();
}

// 1 when a process of the service program runs, 0 when none does, -1
// when the process list is not to be had.
int fs_serviceProgramRuns() {
  std::vector<PlProcEntry> procs;
  const char *op = nullptr;
  int err = 0;
  // An empty snapshot counts as unavailable, just like a failed one, and gives -1.
  if (pl_proc_snapshot(&procs, &op, &err) != 0 || procs.empty())
    return -1;
  // Compares only the first 12 characters of the executable name, so any name that begins with
  // tovx_service matches, with or without the platform's executable suffix.
  for (const PlProcEntry &p : procs)
    if (strncmp(p.exe.c_str(), "tovx_service", 12) == 0)
      return 1;
  return 0;
}

// Opens the service manager and the service: 0, or the error with *fn
// naming the call that failed. The caller closes both handles.
int fs_openService(PlScHandle *scm, PlScHandle *svc, const char **fn) {
  *fn = "OpenSCManager";
  // *fn is set before each call, so on failure it names the step that failed; on success it is
  // left at OpenService.
  int rc = pl_scm_open(scm);
  if (rc)
    return rc;
  *fn = "OpenService";
  return pl_svc_open(*scm, fs_serviceName, svc);
}

// Returns 0 on success; 1 when the manager cannot be opened or the service cannot be opened,
// created or reconfigured; 2 when only the description could not be set. An existing service is
// reconfigured in place, so registering twice still leaves a single service that points at the
// current program path.
int fs_registService() {
  if (pl_file_exists(fs_lockFile))
    return 0;
  if (sc_systemd_chosen())
    return sc_systemd_regist(mwa_getinstalldir());
  PlScHandle scm = nullptr, svc = nullptr;
  if (pl_scm_open(&scm))
    return 1;
  char path[1024];
  // The program path is quoted so that an installation directory containing spaces stays one
  // program name for the service manager.
  snprintf(path, sizeof path, "\"%s\"", fs_servicePath);
  int result;
  int rc = pl_svc_open(scm, fs_serviceName, &svc);
  if (rc == 0) {
    if (pl_svc_change_config(svc, path, fs_serviceName))
      result = 1;
    else
      result = pl_svc_set_description(svc, fs_description) ? 2 : 0;
  } else if (rc == PL_SVC_ERR_DOES_NOT_EXIST) {
    // A missing service is created to start automatically in its own process; the service name
    // also serves as its display name.
    PlServiceDef def = {fs_serviceName, fs_serviceName, PL_SVC_WIN32_OWN_PROCESS, PL_SVC_AUTO_START,
                        PL_SVC_ERROR_NORMAL, path};
    if (pl_svc_create(scm, &def, &svc))
      result = 1;
    else
      result = pl_svc_set_description(svc, fs_description) ? 2 : 0;
  } else {
    result = 1;
  }
  pl_sc_close(svc);
  pl_sc_close(scm);
  return result;
}

// Returns 0 when the service is deleted or while maintenance is on; returns 1 when the service
// cannot be opened, queried, stopped or deleted.
int fs_deleteService() {
  if (pl_file_exists(fs_lockFile))
    return 0;
  if (sc_systemd_chosen())
    return sc_systemd_delete();
  PlScHandle scm = nullptr, svc = nullptr;
  PlServiceStatus st;
  const char *fn;
  if (fs_openService(&scm, &svc, &fn) || pl_svc_query(svc, &st)) {
    pl_sc_close(svc);
    pl_sc_close(scm);
    return 1;
  }
  int result = 0;
  if (st.current_state != PL_SVC_STOPPED) {
    int rc = pl_svc_control(svc, PL_SVC_CONTROL_STOP, &st);
    // If the service refuses the stop control or is already inactive, deletion still goes ahead;
    // any other stop error gives up with 1.
    if (rc && rc != PL_SVC_ERR_CANNOT_ACCEPT_CTRL && rc != PL_SVC_ERR_NOT_ACTIVE)
      result = 1;
  }
  if (result == 0) {
    // Polls every 500 ms for up to 1200 rounds (ten minutes) until the service reports stopped or
    // can no longer be queried. Deletion follows either way, even when the wait ran out.
    for (int i = 0; i < 1200; ++i) {
      pl_sleep_ms(500);
      if (pl_svc_query(svc, &st) || st.current_state == PL_SVC_STOPPED)
        break;
    }
    result = pl_svc_delete(svc) ? 1 : 0;
  }
  pl_sc_close(svc);
  pl_sc_close(scm);
  return result;
}

// Prints the version, build and state to standard output. Returns 1 when the process list cannot
// be read, after the version and build lines are already printed; otherwise returns 0.
int fs_status() {
  // Display buffers of 20 bytes: longer values are cut.
  char version[20], build[20];
  snprintf(version, sizeof version, "%s", mwa_getversionproduct());
  const char *b = mwa_getversionbuild();
  // The build field is the two characters starting at the sixth of the build string: "ABCDE12x"
  // gives "12", and a string of five characters or fewer gives an empty field.
  snprintf(build, sizeof build, "%.2s", strlen(b) > 5 ? b + 5 : "");
  printf("TOVX Service Information\n");
  printf(" version    :%s\n", version);
  printf(" build      :%s\n", build);
  const char *state;
  // Maintenance is reported from the lock file alone. Otherwise the state shows whether a
  // tovx_service process exists, not what the service manager reports.
  if (pl_file_exists(fs_lockFile)) {
    state = "Maintenance";
  } else {
    int r = fs_serviceProgramRuns();
    if (r < 0)
      return 1;
    state = r ? "Running" : "Stop";
  }
  printf(" status     :%s\n", state);
  // Which service manager runs the service, and its view of it.
  if (sc_systemd_chosen()) {
    ScUnitState st;
    // A loaded unit shows its active state; a unit that is not loaded shows its load state
    // instead.
    if (sc_systemd_state(&st))
      printf(" manager    :systemd (%s: %s)\n", sc_unitName, st.load == "loaded" ? st.active.c_str() : st.load.c_str());
    else
      printf(" manager    :systemd (%s: systemctl does not answer)\n", sc_unitName);
  } else if (const char *standin = pl_service_standin_name()) {
    printf(" manager    :%s (systemd does not manage the service here)\n", standin);
  }
  return 0;
}

// Runs program with argv and waits: its exit code, or -1 with *err (the
// runtime library's error number) when it could not be run.
long fs_runAndWait(const char *program, const char *const *argv, int flags, int *err) {
  // Returns the exit code only when the wait reports 1. Any other wait result also gives -1, with
  // *err as the wait left it.
  PlProcInfo pi;
  *err = pl_proc_spawn(program, argv, flags, &pi);
  if (*err)
    return -1;
  uint32_t code = 0;
  const char *op = nullptr;
  int r = pl_proc_wait(&pi, -1, &code, &op, err);
  pl_proc_release(&pi);
  return r == 1 ? static_cast<long>(code) : -1;
}

// Accepts only "-nno" as a third argument and passes it on to the service. Returns 2 when the
// service cannot be started. Otherwise it returns result, which is 2 only when the process list
// could not be read and 0 otherwise; this also holds after a failed Java check.
int fs_start(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[2], "-nno") != 0) {
    fs_print(MSG_INVALID_ARGUMENTS);
    return 0;
  }
  if (pl_file_exists(fs_lockFile))
    return 0;
  int r = fs_serviceProgramRuns();
  if (r > 0) {
    fs_print(MSG_ALREADY_RUNNING);
    return 0;
  }
  int result = r < 0 ? 2 : 0;

  // The Java check runs from the installation directory.
  char saved[260] = "";
  // The working directory is saved and restored around the check because both batch paths are
  // relative to the installation directory. If the change of directory fails, the check counts as
  // failed with code -1.
  pl_getcwd(saved, sizeof saved);
  char callbat[64], modinfo[64];
  snprintf(callbat, sizeof callbat, "agent%cbin%camc_callbat%s", pl_path_sep, pl_path_sep, pl_batch_suffix);
  snprintf(modinfo, sizeof modinfo, "bin%camc_modinfo%s", pl_path_sep, pl_batch_suffix);
  // The child's argument vector starts with the program's own relative path, as argv[0] normally
  // does.
  const char *check[] = {callbat, modinfo, "-javacheck", nullptr};
  int err = 0;
  long code = pl_chdir(mwa_getinstalldir()) == 0 ? fs_runAndWait(callbat, check, PL_SPAWN_QUIET, &err) : -1;
  pl_chdir(saved);
  if (code != 0) {
    fs_log(21026);
    fs_print(MSG_CHECK_JVM_FAILED);
    return result;
  }
  // The iid file under etc must also exist. Its absence is logged as 21027 instead of 21026 but
  // shows the same message.
  if (!pl_file_exists(fs_iidFile)) {
    fs_log(21027);
    fs_print(MSG_CHECK_JVM_FAILED);
    return result;
  }

  if (sc_systemd_chosen()) {
    // systemctl start returns once the daemon reports ready (or failed).
    int rc = sc_systemd_start(argc == 3);
    if (rc != 0) {
      fs_print(MSG_FUNCTION, "systemctl start", rc);
      fs_print(MSG_CANNOT_START_SERVICE);
      return 2;
    }
    return result;
  }
  PlScHandle scm = nullptr, svc = nullptr;
  const char *fn;
  int rc = fs_openService(&scm, &svc, &fn);
  if (rc == 0) {
    fn = "StartService";
    const char *args[] = {"-nno"};
    // The service gets the single argument "-nno" when it was given and no arguments otherwise. A
    // service that is already running counts as started.
    rc = pl_svc_start(svc, argc == 3 ? 1 : 0, args);
    if (rc == PL_SVC_ERR_ALREADY_RUNNING)
      rc = 0;
  }
  pl_sc_close(svc);
  pl_sc_close(scm);
  if (rc) {
    fs_print(MSG_FUNCTION, fn, rc);
    fs_print(MSG_CANNOT_START_SERVICE);
    return 2;
  }
  return result;
}

// Whether the service is stopped: 1 stopped, 0 running, -1 when that
// cannot be told (the reason said).
int fs_isStopped() {
  if (sc_systemd_chosen()) {
    // Also the unit's ExecStop, run after the daemon ended on its own: a
    // service without its main process is stopped.
    ScUnitState unit;
    // A unit that systemctl cannot report, or that is not loaded, is reported with the platform's
    // does-not-exist code as its number.
    if (!sc_systemd_state(&unit) || unit.load != "loaded") {
      fs_print(MSG_FUNCTION, "systemctl show", PL_SVC_ERR_DOES_NOT_EXIST);
      return -1;
    }
    return unit.main_pid == 0 ? 1 : 0;
  }
  PlScHandle scm = nullptr, svc = nullptr;
  PlServiceStatus st;
  const char *fn;
  int rc = fs_openService(&scm, &svc, &fn);
  if (rc == 0) {
    fn = "QueryServiceStatus";
    rc = pl_svc_query(svc, &st);
  }
  pl_sc_close(svc);
  pl_sc_close(scm);
  if (rc) {
    fs_print(MSG_FUNCTION, fn, rc);
    return -1;
  }
  // Any state other than stopped, pending states included, counts as running.
  return st.current_state == PL_SVC_STOPPED ? 1 : 0;
}

// Returns 0 when the service is already stopped or maintenance is on. Returns 2 when its state or
// the installation directory cannot be read or the stop program cannot run. Otherwise returns the
// stop program's exit code.
int fs_stop(int argc, char **argv) {
  if (pl_file_exists(fs_lockFile))
    return 0;
  const char *option = nullptr;
  // An unknown third argument is reported, but the stop still goes ahead without an option.
  if (argc == 3) {
    if (strcmp(argv[2], "-f") == 0 || strcmp(argv[2], "-notice") == 0)
      option = argv[2];
    else
      fs_print(MSG_INVALID_ARGUMENTS);
  }
  int stopped = fs_isStopped();
  // An already stopped service ends with 0 and an undeterminable state ends with 2; only a running
  // service goes on.
  if (stopped != 0)
    return stopped > 0 ? 0 : 2;

  char dir[MWA_PATH_MAX], failed[MWA_SUBKEY_MAX];
  MwaErrorInfo e;
  MwaErrorInfo_clear(&e);
  // When the failure concerns a named key, failed holds that key and the message shows the
  // operation, the key and the error; otherwise it shows only the operation and the error.
  if (!mwa_readinstalldir(dir, failed, &e)) {
    if (failed[0])
      fs_print(MSG_FAILED_KEY, e.op, failed, static_cast<int>(e.err));
    else
      fs_print(MSG_FUNCTION, e.op, static_cast<int>(e.err));
    return 2;
  }
  // The directory becomes installdir/agent/bin. A failed join gives 206, the same number
  // fs_initPaths sets when a join fails.
  int rc = mwa_joinpath(dir, sizeof dir, "agent") && mwa_joinpath(dir, sizeof dir, "bin") ? pl_chdir(dir) : 206;
  if (rc) {
    fs_print(MSG_FUNCTION, "SetCurrentDirectory", rc);
    return 2;
  }
  // With no option, the null in the fourth place ends the argument list early, so StopCLI runs
  // without one.
  const char *cmd[] = {"amc_callbat", "amc_exec", "alet.server:StopCLI", option, nullptr};
  int err = 0;
  long code = fs_runAndWait("amc_callbat", cmd, 0, &err);
  if (code < 0) {
    fs_print(MSG_CHILD, "amc_callbat", err);
    return 2;
  }
  if (code == 0)
    return 0;
  // Exit code 1 prints the cannot-stop message and any other nonzero code prints the
  // cannot-connect message; the child's code also becomes this program's result.
  fs_print(code == 1 ? MSG_CANNOT_STOP : MSG_CANNOT_CONNECT);
  return static_cast<int>(code);
}

// Sets each of the four path buffers to the installation directory joined with its parts, then
// appends the service executable to the service path, giving installdir/agent/bin/tovx_service
// plus the platform suffix. Returns 1 on success, or 0 with e set to mwa_joinpath and 206 when any
// join fails.
int fs_initPaths(MwaErrorInfo *e) {
  struct {
    char *buf;
    const char *parts[3];
  } paths[] = {
      {fs_servicePath, {"agent", "bin", nullptr}},
      {fs_msgPrefix, {"msgs", "talvagt", nullptr}},
      {fs_lockFile, {"etc", ".lock", nullptr}},
      {fs_iidFile, {"etc", "amc_iid", nullptr}},
  };
  for (auto &p : paths) {
    snprintf(p.buf, MWA_PATH_MAX, "%s", mwa_getinstalldir());
    for (const char *part : p.parts)
      if (part && !mwa_joinpath(p.buf, MWA_PATH_MAX, part)) {
        MwaErrorInfo_set(e, "mwa_joinpath", 206);
        return 0;
      }
  }
  char exe[32];
  snprintf(exe, sizeof exe, "tovx_service%s", pl_exe_suffix);
  if (!mwa_joinpath(fs_servicePath, MWA_PATH_MAX, exe)) {
    MwaErrorInfo_set(e, "mwa_joinpath", 206);
    return 0;
  }
  return 1;
}

} // namespace

// Initialisation failures print the error number to standard output and return 2. Argument errors
// print the invalid-arguments message but return 0.
int main(int argc, char **argv) {
  pl_utf8_args(&argc, &argv);
  MwaErrorInfo e;
  MwaErrorInfo_clear(&e);
  if (!mwa_sysinit(&e) || !fs_initPaths(&e) || !MwaMsgHelper_init(&fs_msgs, fs_msgPrefix, &e)) {
    printf("Initialize failed.  error number = %d\n", static_cast<int>(e.err));
    return 2;
  }
  MWA_CHECK(fs_msgs != NULL);
  if (argc < 2 || argc > 3) {
    fs_print(MSG_INVALID_ARGUMENTS);
    return 0;
  }
  const char *cmd = argv[1];
  if (strcmp(cmd, "start") == 0)
    return fs_start(argc, argv);
  if (strcmp(cmd, "stop") == 0)
    return fs_stop(argc, argv);
  // Only start and stop accept a third argument; the other commands need exactly one.
  if (argc == 2 && strcmp(cmd, "registservice") == 0)
    return fs_registService();
  if (argc == 2 && strcmp(cmd, "deleteservice") == 0)
    return fs_deleteService();
  if (argc == 2 && strcmp(cmd, "status") == 0)
    return fs_status();
  fs_print(MSG_INVALID_ARGUMENTS);
  return 0;
}
