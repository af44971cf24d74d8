// tovx_svcctl where systemd manages the service: the unit it writes (and
// systemd's own check of it), and what it asks of systemctl. systemctl is
// a script of the test's that records its calls and answers `show` from a
// file; the system folders are the test's own (TOVX_SYSTEMD_ROOT).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/procinfo.h"
#include "testkit.h"

namespace {

struct UnderSystemd : ::testing::Test {
  TkInstall in;
  std::string root, calls, show, unit;

  void SetUp() override {
    root = in.s.path("sd");
    calls = in.s.path("systemctl.log");
    show = in.s.path("systemctl.show");
    unit = root + "/etc/systemd/system/tovx.service";
    char dir[1024];
    ASSERT_EQ(pl_self_dir(dir, sizeof dir), 0);
    ASSERT_TRUE(tk_write(in.at("msgs/talvagt.txt"), tk_read(std::string(dir) + "/msgs/talvagt.txt")));
    ASSERT_TRUE(tk_write(in.at("etc/amc_iid"), "iid\n"));
    ASSERT_TRUE(in.mkdirs({"fakebin"}));
    // systemctl: each call on a line; `show` answers from a file; `start`
    // fails while a file says so.
    ASSERT_TRUE(in.script("fakebin/systemctl",
                          "echo \"$*\" >> '" + calls + "'\n"
                          "case $1 in show) cat '" + show + "' ;; start) [ ! -e '" + show + ".fail' ] || exit 1 ;; esac\n"
                          "exit 0\n",
                          "", ""));
    // The Java check and the agent's stop command, recorded too.
    ASSERT_TRUE(in.script("agent/bin/amc_callbat", "echo \"callbat $*\" >> '" + calls + "'\nexit 0\n", "", ".sh"));
    const char *path = getenv("PATH");
    in.env.insert(in.env.end(), {"TOVX_SERVICE_MANAGER=systemd", "TOVX_SYSTEMD_ROOT=" + root,
                                 "PATH=" + in.at("fakebin") + ":" + (path ? path : "/usr/bin:/bin")});
  }
  TkResult run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tk_bin("tovx_svcctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tk_run(in.s, argv, "", in.env, 60000);
  }
  std::string called() {
    std::string c = tk_read_text(calls);
    pl_file_delete(calls.c_str());
    return c;
  }
};

TEST_F(UnderSystemd, RegistserviceWritesTheUnitSystemdAccepts) {
  TkResult r = run({"registservice"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(called(), "daemon-reload\nenable tovx.service\n");
  std::string text = tk_read_text(unit);
  for (const std::string &line :
       std::vector<std::string>{"Type=notify", "ExecStart=\"" + in.at("agent/bin/tovx_service") + "\" $TOVX_SERVICE_ARGS",
        "ExecStop=\"" + in.at("bin/tovx_svcctl") + "\" stop", "Restart=on-failure", "KillMode=mixed",
        "WantedBy=multi-user.target"})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  // systemd's own check, with the programs where the unit names them.
  if (access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "no systemd-analyze";
  in.mkdirs({"agent/bin", "bin"});
  ASSERT_EQ(symlink(tk_bin("tovx_service").c_str(), in.at("agent/bin/tovx_service").c_str()), 0);
  ASSERT_EQ(symlink(tk_bin("tovx_svcctl").c_str(), in.at("bin/tovx_svcctl").c_str()), 0);
  r = tk_run(in.s, {"/usr/bin/systemd-analyze", "verify", "--man=no", unit}, "", {}, 60000);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(UnderSystemd, StartPassesItsArgumentsAndStartsTheUnit) {
  // start looks for a running tovx_service anywhere on the machine first.
  std::string busy = tk_wait_no_process("tovx_service", 30000);
  if (!busy.empty())
    GTEST_SKIP() << "another tovx_service runs on this machine: " << busy;
  TkResult r = run({"start", "-nno"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.err, "");
  std::string dropIn = root + "/run/systemd/system/tovx.service.d/start-args.conf";
  EXPECT_EQ(tk_read_text(dropIn), "[Service]\nEnvironment=TOVX_SERVICE_ARGS=-nno\n");
  EXPECT_EQ(called(), "callbat bin/amc_modinfo.sh -javacheck\ndaemon-reload\nstart tovx.service\n");
  // Without the argument the drop-in goes; the same start again changes nothing.
  ASSERT_EQ(run({"start"}).code, 0);
  EXPECT_FALSE(tk_exists(dropIn));
  EXPECT_EQ(called(), "callbat bin/amc_modinfo.sh -javacheck\ndaemon-reload\nstart tovx.service\n");
  ASSERT_EQ(run({"start"}).code, 0);
  EXPECT_EQ(called(), "callbat bin/amc_modinfo.sh -javacheck\nstart tovx.service\n");
  // A start systemd refuses (the daemon did not report ready).
  ASSERT_TRUE(tk_write(show + ".fail", ""));
  r = run({"start"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("systemctl start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("XVRT62606-E"), std::string::npos) << r.err;
}

TEST_F(UnderSystemd, StopAsksTheAgentOnlyWhileTheDaemonRuns) {
  // ExecStop after the daemon ended on its own: nothing to stop.
  ASSERT_TRUE(tk_write(show, "LoadState=loaded\nActiveState=deactivating\nMainPID=0\n"));
  TkResult r = run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(called(), "show -p LoadState -p ActiveState -p MainPID tovx.service\n");
  ASSERT_TRUE(tk_write(show, "LoadState=loaded\nActiveState=active\nMainPID=4242\n"));
  r = run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(called(), "show -p LoadState -p ActiveState -p MainPID tovx.service\ncallbat amc_exec alet.server:StopCLI\n");
  // No unit: as a service that does not exist.
  ASSERT_TRUE(tk_write(show, "LoadState=not-found\nActiveState=inactive\nMainPID=0\n"));
  r = run({"stop"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("1060"), std::string::npos) << r.err;
}

TEST_F(UnderSystemd, StatusNamesTheManagerAndTheUnitsState) {
  ASSERT_TRUE(tk_write(show, "LoadState=loaded\nActiveState=failed\nMainPID=0\n"));
  TkResult r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n manager    :systemd (tovx.service: failed)\n"), std::string::npos) << r.out;
}

TEST_F(UnderSystemd, DeleteserviceStopsDisablesAndRemovesTheUnit) {
  ASSERT_EQ(run({"deleteservice"}).code, 1) << "no unit yet";
  ASSERT_EQ(run({"registservice"}).code, 0);
  ASSERT_EQ(run({"start", "-nno"}).code, 0);
  called();
  TkResult r = run({"deleteservice"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(called(), "stop tovx.service\ndisable tovx.service\ndaemon-reload\n");
  EXPECT_FALSE(tk_exists(unit));
  EXPECT_FALSE(tk_exists(root + "/run/systemd/system/tovx.service.d"));
}

} // namespace
