// The service under systemd, where systemd is the system's service
// manager: the unit (written from the installation's folder), and the
// service's control through systemctl.
#pragma once
#include <string>

// Whether systemd manages the service here. TOVX_SERVICE_MANAGER decides
// when set ("systemd", or "tovx" for the stand-in); otherwise systemd
// where it runs and the caller is root, unless TOVX_SCM_RUN names a
// stand-in's folder.
bool sc_systemd_chosen();

// The unit's name, and its text for an installation folder (an absolute
// path). False with the reason in *why for a folder no unit can name.
extern const char sc_unitName[];
bool sc_systemd_unit(const char *installdir, std::string *unit, std::string *why);

// Text as the unit writes it, so systemd reads it back unchanged. In a
// command line (ExecStart= and the like): the program, in double quotes
// with backslash and " escaped and % doubled (a specifier otherwise);
// an argument the same, with $ doubled too (a variable otherwise; the
// program's path is not expanded). A setting that takes one path
// (WorkingDirectory= and the like) is neither split nor unquoted: % is
// doubled. False with the reason in *why for what systemd cannot take:
// control characters (a line end among them), bytes that are not UTF-8,
// quotes and backslashes in a program's path, and for a path white
// space at either end (trimmed) or a last backslash (which would join
// the next line).
enum ScUnitText { SC_UNIT_PROGRAM, SC_UNIT_ARG, SC_UNIT_PATH };
bool sc_systemd_quote(const std::string &text, ScUnitText kind, std::string *out, std::string *why);

// The unit as systemd sees it: its load state ("loaded", "not-found"),
// its active state ("active", "inactive", "failed", ...) and the main
// process (0: none). False when systemctl cannot be asked.
struct ScUnitState {
  std::string load, active;
  unsigned long main_pid = 0;
};
bool sc_systemd_state(ScUnitState *st);

// registservice: writes the unit, reloads systemd and enables the unit
// (started with the machine). 0, or 1 with the reason on stderr.
int sc_systemd_regist(const char *installdir);
// deleteservice: stops the service (its stop asks the agent first),
// disables the unit and removes it. 0, or 1 with the reason on stderr.
int sc_systemd_delete();
// start: the start arguments ("-nno" or none) as a runtime drop-in, then
// systemctl start, which returns once the daemon reports ready. 0, or
// systemctl's exit status (-1 when it cannot be run).
int sc_systemd_start(bool nno);
