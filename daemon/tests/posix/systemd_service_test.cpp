// The service program as systemd runs it (a notify service): its state on
// the notify socket, SIGTERM as the stop control, the exit status that
// decides a restart. The notify socket is the test's own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "testkit.h"

namespace {

struct UnderSystemd : ::testing::Test {
  TkInstall in;
  const TkScratch &s = in.s;
  int agentPort = 0, httpPort = 0;
  int sock = -1;
  std::string notifyPath;
  void SetUp() override {
    pl_net_startup();
    notifyPath = s.path("notify");
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(notifyPath.size(), sizeof sa.sun_path);
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", notifyPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  }
  void TearDown() override {
    if (sock >= 0)
      close(sock);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> e = in.env;
    e.push_back("NOTIFY_SOCKET=" + notifyPath);
    return e;
  }
  // The next message on the notify socket, "" after timeout_ms.
  std::string next(int timeout_ms) {
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
      return "";
    char buf[1024];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Messages until one holding want (or none for timeout_ms): all of them.
  std::string until(const std::string &want, int timeout_ms) {
    std::string all;
    for (std::string m; !(m = next(timeout_ms)).empty();) {
      all += m + "|";
      if (m.find(want) != std::string::npos)
        break;
    }
    return all;
  }
  std::string agentLog() { return tk_read_text(in.at("agent/scripted_agent.log")); }
};

TEST_F(UnderSystemd, ReadyThenASafeStopOnSigterm) {
  ASSERT_TRUE(in.install_scripted_agent(&agentPort, &httpPort));
  ASSERT_TRUE(tk_write(in.at("agent/config/server.properties"),
                       tk_read(in.at("agent/config/server.properties")) + "server.agent.always=true\n"));
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service")}, "", env()));
  std::string seen = until("READY=1", 20000);
  EXPECT_NE(seen.find("READY=1\nSTATUS=Running"), std::string::npos) << seen;
  // The agent runs (kept on): a stop asks it first.
  for (int i = 0; i < 200 && agentLog().find("ready") == std::string::npos; ++i)
    pl_sleep_ms(50);
  ASSERT_EQ(pl_child_signal(run.child, PL_CHILD_TERM), 0);
  seen = until("STATUS=Stopped", 30000);
  EXPECT_NE(seen.find("STOPPING=1\nSTATUS=Stopping"), std::string::npos) << seen;
  EXPECT_NE(seen.find("STOPPING=1\nSTATUS=Stopped|"), std::string::npos) << seen;
  TkResult r = tk_finish(&run, 30000);
  EXPECT_EQ(r.code, 0) << "a clean stop: no restart";
  EXPECT_NE(agentLog().find("stopping"), std::string::npos) << agentLog();
  std::string log = tk_read_text(in.at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62006-I The tovx_service service was stopped."), std::string::npos) << log;
}

TEST_F(UnderSystemd, AFailedStartEndsWithAStatusThatRestarts) {
  // No agent settings: the start fails.
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service")}, "", env()));
  std::string seen = until("STATUS=Stopped", 20000);
  EXPECT_NE(seen.find("STATUS=Stopped (error 1066, code 2)"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("READY=1"), std::string::npos) << seen;
  TkResult r = tk_finish(&run, 30000);
  EXPECT_EQ(r.code, 2) << "Restart=on-failure starts it again";
}

} // namespace
