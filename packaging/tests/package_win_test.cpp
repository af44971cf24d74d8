// The Windows package as a user gets it: the .zip unpacked, registered
// with its batch script (reg.exe), the service registered, started and
// stopped through the batch scripts of the agent, and everything removed
// again. The scripted agent, copied as java.exe, stands for the JVM.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "testkit.h"

namespace {

const char kService[] = "TOVX Service";
const char kProduct[] = "SOFTWARE\\ZENTRAK\\TovexAgent";
const char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3C1F9A2E-7B44-4D0A-9E61-5A2B8C7D0F13}";
const char kCheckFailed[] = "XVRT62607-E";

// Where a 32-bit program goes on a 64-bit Windows, and its JDK: paths
// with blanks and parentheses, which break batch lines that expand them
// unquoted or inside ( ... ) blocks.
const char kTree[] = "C:\\Program Files (x86)\\tovx";
const char kJdk[] = "C:\\Program Files (x86)\\Java\\jdk-17";
// What a JVM is given by its environment: it then says "Picked up ..."
// before its version.
const char kToolOptions[] = "JAVA_TOOL_OPTIONS=-Dtovx.test=1";

// The build's unpacked tree in the form the programs see it: a host path
// lies on wine's Z: drive.
std::string fs_unpacked() {
  std::string p = TOVX_UNPACKED, out = p[0] == '/' ? "Z:" : "";
  for (char c : p)
    out += c == '/' ? '\\' : c;
  return out;
}

bool fs_key_exists(const char *key) {
  PlHkey k;
  if (pl_reg_open(pl_reg_root(PL_HKLM), key, PL_REG_READ, &k))
    return false;
  pl_reg_close(k);
  return true;
}

std::string fs_path00() {
  PlHkey k;
  std::string key = std::string(kProduct) + "\\1\\PathName";
  if (pl_reg_open(pl_reg_root(PL_HKLM), key.c_str(), PL_REG_READ, &k))
    return "";
  char buf[600] = {};
  uint32_t type = 0, size = sizeof buf - 1;
  pl_reg_query_value(k, "Path00", &type, buf, &size);
  pl_reg_close(k);
  return buf;
}

std::string fs_value(const char *key, const char *name) {
  PlHkey k;
  if (pl_reg_open(pl_reg_root(PL_HKLM), key, PL_REG_READ, &k))
    return "";
  char buf[600] = {};
  uint32_t type = 0, size = sizeof buf - 1;
  pl_reg_query_value(k, name, &type, buf, &size);
  pl_reg_close(k);
  return buf;
}

struct PackageWin : ::testing::Test {
  TkScratch s;
  std::string tree = kTree;

  // The .zip's tree, unpacked afresh under kTree.
  void SetUp() override {
    tk_remove_tree(tree);
    pl_dir_create("C:\\Program Files (x86)");
    ASSERT_TRUE(tk_copy_tree(fs_unpacked(), tree));
  }

  std::string at(const std::string &rel) const { return tree + "\\" + rel; }
  TkResult run(std::vector<std::string> argv, std::vector<std::string> env = {kToolOptions}) {
    return tk_run(s, argv, "", env, 120000);
  }
  // A script run by its full name, quoted, as from a command prompt: cmd
  // /c would strip the quotes of a first word that holds parentheses, so
  // a one-line script in the scratch folder hands over to it (without
  // "call", so that its exit code is the interpreter's).
  TkResult script(const std::string &rel, std::vector<std::string> args, std::vector<std::string> env = {kToolOptions}) {
    char comspec[512] = "C:\\windows\\system32\\cmd.exe";
    pl_getenv("ComSpec", comspec, sizeof comspec);
    std::string call = s.path("call.cmd");
    EXPECT_TRUE(tk_write(call, "@\"" + at(rel) + "\" %*\r\n"));
    std::vector<std::string> argv = {comspec, "/c", call};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
  }
  TkResult svcctl(std::vector<std::string> args) {
    args.insert(args.begin(), at("bin\\tovx_svcctl.exe"));
    return run(args);
  }
  PlServiceStatus serviceStatus() {
    PlScHandle scm = nullptr, svc = nullptr;
    PlServiceStatus st = {};
    if (pl_scm_open(&scm) == 0 && pl_svc_open(scm, kService, &svc) == 0)
      pl_svc_query(svc, &st);
    pl_sc_close(svc);
    pl_sc_close(scm);
    return st;
  }
  uint32_t serviceState() { return serviceStatus().current_state; }
  bool waitState(uint32_t state) {
    for (int i = 0; i < 400; ++i, pl_sleep_ms(50))
      if (serviceState() == state)
        return true;
    return false;
  }
  // CommonAgent-OPEN, again while the daemon still ends an idle agent.
  std::string open(int port) {
    std::string reply;
    for (int i = 0; i < 20; ++i, pl_sleep_ms(1000)) {
      reply = tk_request(port, "CommonAgent-OPEN\r\n");
      if (reply.find("CommonAgent-FAILED") == std::string::npos)
        break;
    }
    return reply;
  }
  void TearDown() override {
    svcctl({"stop", "-f"});
    svcctl({"deleteservice"});
    script("bin\\tovx_register.cmd", {"remove"});
    tk_remove_tree(tree);
    tk_remove_tree(kJdk);
  }
};

TEST_F(PackageWin, InstalledStoryWithTheBatchScripts) {
  std::string busy = tk_wait_no_process("tovx_service", 30000);
  if (!busy.empty())
    GTEST_SKIP() << "another tovx_service runs on this machine: " << busy;
  int agentPort = tk_free_port(), httpPort = tk_free_port(), localPort = tk_free_port();
  ASSERT_TRUE(tk_write(at("agent\\config\\server.properties"),
                       "server.agent.port=" + std::to_string(agentPort) + "\nserver.http.port=" +
                           std::to_string(httpPort) + "\nserver.http.localPort=" + std::to_string(localPort) + "\n"));
  pl_file_delete(at("agent\\config\\java.cmd").c_str());
  pl_file_delete(at("agent\\config\\scripted_agent.txt").c_str());

  TkResult r = script("bin\\tovx_register.cmd", {"install"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The tree's access is set (wine's icacls only pretends: what it would
  // set cannot be read back here).
  EXPECT_NE(r.out.find("tovx: " + tree + " may be changed by SYSTEM and the Administrators only\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(fs_path00(), tree);
  EXPECT_TRUE(fs_key_exists(kUninstall));
  std::string version = tk_read_text(at("etc\\amc_version.properties"));
  size_t v = version.find("version.marketing=");
  ASSERT_NE(v, std::string::npos) << version;
  version = version.substr(v + 18, version.find_first_of("\r\n", v) - v - 18);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(fs_value(kUninstall, "DisplayVersion"), version);
  EXPECT_TRUE(tk_exists(at("etc\\amc_iid")));
  r = svcctl({"registservice"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // No Java: the check script says so and the start is refused.
  r = script("bin\\amc_modinfo.bat", {"-javacheck"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("no Java found"), std::string::npos) << r.err;
  r = svcctl({"start"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find(kCheckFailed), std::string::npos) << r.err;
  EXPECT_EQ(serviceState(), static_cast<uint32_t>(PL_SVC_STOPPED));

  // A "JVM": the scripted agent as java.exe, in a JDK under Program Files
  // (x86), chosen in the agent's Java settings; it says its bitness as a
  // JVM does, and "Picked up ..." first.
  tk_remove_tree(kJdk);
  pl_dir_create("C:\\Program Files (x86)\\Java");
  ASSERT_EQ(pl_dir_create(kJdk), 0);
  ASSERT_EQ(pl_dir_create((std::string(kJdk) + "\\bin").c_str()), 0);
  ASSERT_EQ(pl_file_copy(tk_bin("scripted_agent").c_str(), (std::string(kJdk) + "\\bin\\java.exe").c_str()), 0);
  ASSERT_TRUE(tk_write(at("agent\\config\\java.cmd"), "@set \"JAVA_HOME=" + std::string(kJdk) + "\"\r\n"));
  const std::string bits = std::to_string(sizeof(void *) * 8);
  r = script("bin\\amc_modinfo.bat", {"-javacheck"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "amc_modinfo: Java 17, " + bits + "-bit: \"" + kJdk + "\\bin\\java.exe\"\n") << r.err;
  // A JDK of the other bitness cannot load the package's DLLs.
  const std::string other = bits == "32" ? "64" : "32";
  r = script("bin\\amc_modinfo.bat", {"-javacheck"}, {kToolOptions, "SCRIPTED_JAVA_BITS=" + other});
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("is a " + other + "-bit Java; this package needs a " + bits + "-bit one"), std::string::npos)
      << r.err;

  // A start that fails before the daemon runs (here the current-properties
  // copy, its folder gone) is reported to the service manager with the
  // daemon's exit status, and its reason is in the log.
  tk_remove_tree(at("etc\\currentprops"));
  r = svcctl({"start"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(waitState(PL_SVC_STOPPED));
  PlServiceStatus failed = serviceStatus();
  EXPECT_EQ(failed.win32_exit_code, static_cast<uint32_t>(PL_SVC_ERR_SPECIFIC));
  EXPECT_EQ(failed.service_exit_code, 2u);
  std::string log = tk_read_text(at("bin\\logs\\tovxservice.log"));
  EXPECT_NE(log.find("XVRT62632-E GetCurrentProps_win.00309 CopyFile"), std::string::npos) << log;
  ASSERT_EQ(pl_dir_create(at("etc\\currentprops").c_str()), 0);

  r = svcctl({"start"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(waitState(PL_SVC_RUNNING)) << r.out << r.err << tk_read_text(at("bin\\logs\\tovxservice.log"));
  std::string reply = open(agentPort);
  EXPECT_NE(reply.find("CommonAgent-OPENED"), std::string::npos) << reply;
  EXPECT_NE(reply.find("CommonAgent-Port: " + std::to_string(httpPort)), std::string::npos) << reply;
  reply = tk_request(agentPort, "CommonAgent-CLOSE\r\n");
  EXPECT_NE(reply.find("CommonAgent-CLOSED"), std::string::npos) << reply;
  r = svcctl({"status"});
  EXPECT_NE(r.out.find("status     :Running"), std::string::npos) << r.out;

  // The agent refuses a safe stop: the refusal code through amc_callbat and amc_exec.
  reply = open(agentPort);
  ASSERT_NE(reply.find("CommonAgent-OPENED"), std::string::npos) << reply;
  ASSERT_TRUE(tk_write(at("agent\\config\\scripted_agent.txt"), "answer NG\n"));
  r = svcctl({"stop"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("XVRT62604-E"), std::string::npos) << r.err;
  EXPECT_EQ(serviceState(), static_cast<uint32_t>(PL_SVC_RUNNING));

  ASSERT_TRUE(tk_write(at("agent\\config\\scripted_agent.txt"), "answer OK\n"));
  r = svcctl({"stop", "-f"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(waitState(PL_SVC_STOPPED));
  std::string agentLog = tk_read_text(at("agent\\scripted_agent.log"));
  EXPECT_NE(agentLog.find("ACS-SAFESTOP"), std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("ACS-STOP"), std::string::npos) << agentLog;

  r = svcctl({"deleteservice"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = script("bin\\tovx_register.cmd", {"remove"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs_key_exists(kProduct));
  EXPECT_FALSE(fs_key_exists(kUninstall));
  EXPECT_FALSE(tk_exists(at("etc\\amc_iid")));
}

} // namespace
