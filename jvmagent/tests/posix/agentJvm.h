// The test program in a real JVM, for the agent's tests.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "testkit.h"

namespace {

// A program of the JDK the tests run against: TOVX_TEST_JDK's (the JDK
// table runs the real-JVM tests once more for each JDK on the machine),
// else the build's.
[[maybe_unused]] std::string fs_jdk(const char *program) {
  const char *home = getenv("TOVX_TEST_JDK");
  if (home && *home)
    return std::string(home) + "/bin/" + program;
  return strcmp(program, "java") == 0 ? TOVX_JAVA : TOVX_JCMD;
}

// The feature version of the JDK the tests run against (17, 25 ...), from
// its release file; 0 when it cannot be told.
[[maybe_unused]] int fs_jdkFeature() {
  std::string java = fs_jdk("java");
  std::string home = java.substr(0, java.rfind("/bin/java"));
  std::string release = tk_read_text(home + "/release");
  size_t at = release.find("JAVA_VERSION=\"");
  return at == std::string::npos ? 0 : atoi(release.c_str() + at + 14);
}

// One JVM running the test program with the agent, shared by the tests
// that need no JVM of their own.
struct Jvm {
  TkScratch s;
  TkRun run;
  unsigned long pid = 0;
  std::vector<std::string> env;

  // options: the JVM's (the -agentpath option among them, or not).
  bool start(const std::vector<std::string> &options, const char *mode, int markers, int seconds = 300) {
    return launch(options, {"AgentTarget", std::to_string(markers), mode, "READY", std::to_string(seconds)});
  }
  // A test program: its main class and arguments, "READY" standing for
  // the file that gets its process id once it is set up.
  bool launch(const std::vector<std::string> &options, std::vector<std::string> program) {
    std::vector<std::string> argv = {fs_jdk("java"), "-Xmx256m"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string ready = s.path("ready");
    for (std::string &a : program)
      if (a == "READY")
        a = ready;
    argv.insert(argv.end(), {"-cp", TOVX_JAVA_CLASSES});
    argv.insert(argv.end(), program.begin(), program.end());
    env = s.tool_env();
    if (!tk_start(&run, s, argv, "", env) || !tk_wait_file(ready, 60000))
      return false;
    pid = strtoul(tk_read(ready).c_str(), nullptr, 10);
    return pid != 0;
  }
  // Ended as a service manager ends it (SIGTERM): the JVM shuts down and
  // its agent closes the mailslot; killed only when it does not end.
  ~Jvm() {
    if (run.child) {
      pl_child_signal(run.child, PL_CHILD_TERM);
      tk_finish(&run, 10000);
    }
  }
  // A request tool against this JVM, run in its scratch folder (where
  // memsnap leaves its report).
  TkResult tool(const char *name, std::vector<std::string> args) {
    args.insert(args.begin(), tk_bin(name));
    args.insert(args.end(), {"-f", "-p", std::to_string(pid)});
    char cwd[1024] = "";
    pl_getcwd(cwd, sizeof cwd);
    pl_chdir(s.dir.c_str());
    TkResult r = tk_run(s, args, "", env, 120000);
    pl_chdir(cwd);
    return r;
  }
  // The scratch folder's files, but for the test kit's own.
  std::vector<std::string> files() const {
    std::vector<std::string> names, out;
    pl_dir_list(s.dir.c_str(), &names);
    for (const std::string &n : names)
      if (n.rfind("std", 0) != 0)
        out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool alive() {
    TkResult r = tool("collectnow", {});
    return r.code == 0;
  }
  std::string err() const { return tk_read_text(run.err_path); }
};

// The first holder of a kind in a leak report, from its first tab on:
// its line, or with its object its line and the next one (each with its
// line end).
[[maybe_unused]] std::string fs_firstHolder(const std::string &report, const char *kind, bool with_object = false) {
  size_t at = report.find(std::string("# Memory leak detect kind: ") + kind);
  if (at == std::string::npos)
    return "(no " + std::string(kind) + " report)";
  at = report.find("[    1] score:", at);
  if (at == std::string::npos)
    return "(no holder)";
  size_t tab = report.find('\t', at), end = report.find('\n', at);
  if (with_object)
    return report.substr(tab + 2, report.find('\n', end + 1) + 1 - tab - 2);
  return report.substr(tab + 2, end - tab - 2);
}

// A file system of size over folder, seen by this test and what it starts
// (nowhere else: the mount namespace is the test's own). False where no
// namespace can be had.
[[maybe_unused]] bool fs_privateTmpfs(const std::string &folder, const char *size) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

[[maybe_unused]] std::string fs_agentOption(const char *options = nullptr) {
  return "-agentpath:" + tk_bin("libtovxjvm.so") + (options ? std::string("=") + options : "");
}

} // namespace
