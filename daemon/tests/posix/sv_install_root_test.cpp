// The installation check of a daemon run as root: whatever it runs or
// reads, and every folder above, must be root's and writable by nobody
// else, or anyone who may change it gets root at the next start. Trees
// with another owner need root to be made (chown); skipped elsewhere.
// They are made under the build folder, whose folders above are root's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon.h"
#include "mwa_system.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "sv_error.h"
#include "testkit.h"

namespace {

const uid_t kOther = 65534;

bool fs_fixedStamp(char *buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "2009/04/20 01:20:29");
  return true;
}

struct RootInstall : ::testing::Test {
  std::string base; // holds above/tovx (the tree) and folders outside it

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the trees are given to another user";
    char dir[1024];
    ASSERT_EQ(pl_self_dir(dir, sizeof dir), 0);
    base = std::string(dir) + "/install_root_" + std::to_string(getpid());
    SetLogClock(fs_fixedStamp);
  }
  void TearDown() override {
    SetLogClock(nullptr);
    if (!base.empty())
      tk_remove_tree(base);
  }
  std::string at(const std::string &rel) const { return base + "/" + rel; }
  std::string tree(const std::string &rel = "") const { return at("above/tovx") + (rel.empty() ? "" : "/" + rel); }

  // A tree as root installs it: folders 0755, scripts 0755, files 0644.
  void makeTree() {
    tk_remove_tree(base);
    for (const char *d : {"", "/above", "/above/tovx", "/above/tovx/bin", "/above/tovx/bin/logs", "/above/tovx/agent",
                          "/above/tovx/agent/bin", "/above/tovx/agent/lib", "/above/tovx/agent/config", "/outside"}) {
      ASSERT_EQ(pl_dir_create((base + d).c_str()), 0) << d;
      ASSERT_EQ(chmod((base + d).c_str(), 0755), 0) << d;
    }
    for (const char *f : {"agent/bin/Server.sh", "agent/lib/tovxagent.jar", "agent/config/server.properties"}) {
      ASSERT_TRUE(tk_write(tree(f), "x\n")) << f;
      ASSERT_EQ(chmod(tree(f).c_str(), 0644), 0) << f;
    }
    ASSERT_EQ(chmod(tree("agent/bin/Server.sh").c_str(), 0755), 0);
    MwaErrorInfo e;
    ASSERT_EQ(mwa_setinstalldir(tree().c_str(), &e), 1);
  }
};

TEST_F(RootInstall, OnlyRootMayChangeWhatTheServiceRunsOrTheFoldersAboveIt) {
  struct Case {
    const char *what;
    const char *rel;    // under base: what the case changes (made when missing)
    uid_t owner;        // given to this user when not 0
    mode_t mode;        // set when not 0
    const char *linkTo; // when set: rel is made a link to this (under base)
    const char *fault;  // what the log names (under base); null: accepted
    const char *who;    // part of the account the log names
  } cases[] = {
      {"root's, 0755", "above/tovx", 0, 0, nullptr, nullptr, ""},
      {"a sticky folder of root's above", "above", 0, 01777, nullptr, nullptr, ""},
      {"a link to a file of root's outside", "above/tovx/agent/config/java.conf", 0, 0, "outside/java.conf", nullptr,
       ""},
      {"the tree another user's", "above/tovx", kOther, 0, nullptr, "above/tovx", "(uid 65534) owns "},
      {"the start script another user's", "above/tovx/agent/bin/Server.sh", kOther, 0, nullptr,
       "above/tovx/agent/bin/Server.sh", "(uid 65534) owns "},
      {"the jar another user's", "above/tovx/agent/lib/tovxagent.jar", kOther, 0, nullptr,
       "above/tovx/agent/lib/tovxagent.jar", "(uid 65534) owns "},
      {"a sticky folder of another user's inside", "above/tovx/agent/lib", kOther, 01777, nullptr,
       "above/tovx/agent/lib", "(uid 65534) owns "},
      {"a sticky folder of root's inside", "above/tovx/agent/lib", 0, 01777, nullptr, "above/tovx/agent/lib",
       "everyone may change "},
      {"a folder above another user's", "above", kOther, 0, nullptr, "above", "(uid 65534) owns "},
      {"a sticky folder of another user's above", "above", kOther, 01777, nullptr, "above", "(uid 65534) owns "},
      {"a folder above everyone may write", "above", 0, 0777, nullptr, "above", "everyone may change "},
      {"the configuration folder group-writable", "above/tovx/agent/config", 0, 0775, nullptr,
       "above/tovx/agent/config", "(gid 0) may change "},
      {"the settings group-writable", "above/tovx/agent/config/server.properties", 0, 0664, nullptr,
       "above/tovx/agent/config/server.properties", "(gid 0) may change "},
      {"a link to a file of another user's outside", "above/tovx/agent/config/java.conf", kOther, 0,
       "outside/java.conf", "outside/java.conf", "(uid 65534) owns "},
      {"a link to a name anyone may make", "above/tovx/agent/config/java.conf", 0, 01777, "outside/none",
       "outside/none", "everyone may change "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    makeTree();
    std::string path = at(c.rel);
    if (c.linkTo) {
      // The target's folder takes the mode: a name not there yet is as
      // safe as the folder that would hold it.
      std::string target = at(c.linkTo);
      if (c.mode) {
        ASSERT_EQ(chmod(at("outside").c_str(), c.mode), 0);
      }
      if (std::string(c.linkTo) != "outside/none") {
        ASSERT_TRUE(tk_write(target, "JAVA_HOME=/x\n"));
      }
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      path = target;
    } else if (c.mode) {
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    if (c.owner) {
      ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(InitErrorLog(), 0);
    int rc = CheckInstallProtected();
    TermErrorLog();
    std::string log = tk_read_text(tree("bin/logs/tovxservice.log"));
    if (!c.fault) {
      EXPECT_EQ(rc, 0) << log;
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(rc, 2);
    EXPECT_NE(log.find("XVRT62633-E The installation is not protected: "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(c.who) + at(c.fault) + ". "), std::string::npos) << log;
  }
}

} // namespace
