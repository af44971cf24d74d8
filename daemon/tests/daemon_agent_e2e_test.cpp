// The real tovx_service with the scripted agent behind its start script.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mwa_socket.h"
#include "platform/net.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/proc.h"
#include "platform/procinfo.h"
#include "testkit.h"

namespace {

struct WithAgent : ::testing::Test {
  TkInstall in;
  const TkScratch &s = in.s;
  const std::vector<std::string> &env = in.env;
  int agentPort = 0, httpPort = 0;

  std::string at(const std::string &rel) const { return in.at(rel); }
  void SetUp() override {
    pl_net_startup();
    ASSERT_TRUE(in.install_scripted_agent(&agentPort, &httpPort));
  }
  std::string request(const std::string &body) { return tk_request(agentPort, body); }
  // The agent kept running when nobody holds it (server.agent.always).
  bool alwaysOn() {
    return tk_write(at("agent/config/server.properties"),
                    tk_read(at("agent/config/server.properties")) + "server.agent.always=true\n");
  }
  std::string agentLog() { return tk_read_text(at("agent/scripted_agent.log")); }
  bool waitAgentLog(const std::string &line, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      if (agentLog().find(line) != std::string::npos)
        return true;
      pl_sleep_ms(50);
    }
    return false;
  }
};

TEST_F(WithAgent, OpenLaunchesTheAgentAndCloseStopsIt) {
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  // The daemon launches the agent at start; in normal mode, with nobody
  // holding it, the start ends with a notice and a safe stop.
  ASSERT_TRUE(waitAgentLog("stopping", 20000)) << agentLog();
  // Once the agent's process has ended the daemon is back in state 0.
  bool idle = false;
  for (int i = 0; i < 400 && !idle; ++i) {
    idle = tk_read_text(at("bin/logs/tovxservice.log")).find("changed from 6 to 0.") != std::string::npos;
    if (!idle)
      pl_sleep_ms(50);
  }
  ASSERT_TRUE(idle) << tk_read_text(at("bin/logs/tovxservice.log"));
  std::string reply = request("CommonAgent-OPEN\r\n");
  EXPECT_NE(reply.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("CommonAgent-Port: " + std::to_string(httpPort) + "\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nCommonAgent-OPENED"), std::string::npos) << reply;
  reply = request("CommonAgent-CLOSE\r\n");
  EXPECT_NE(reply.find("\r\n\r\nCommonAgent-CLOSED"), std::string::npos) << reply;
  reply = request("TALVAgent-STOP\r\n");
  TkResult r = tk_finish(&run, 60000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  std::string l = agentLog();
  EXPECT_EQ(l, "started\nACS-NOTICE\nACS-SAFESTOP\nstopping\nstarted\nACS-SAFESTOP\nstopping\n") << l;
}

TEST_F(WithAgent, AStalledRequesterDoesNotHoldTheOthers) {
  ASSERT_TRUE(alwaysOn());
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  ASSERT_TRUE(waitAgentLog("ACS-NOTICE", 20000)) << agentLog();
  // Half a header and then nothing; one that sends a byte a second; and a
  // flood of connections that send nothing, more than the table holds.
  MwaSockAddr a;
  mwa_setloopback4(&a, agentPort);
  auto connect = [&a]() {
    PlSocket c = mwa_socket(PL_AF_INET);
    EXPECT_EQ(mwa_connect(c, &a), 0);
    return c;
  };
  std::vector<PlSocket> idle;
  PlSocket stalled = connect();
  const std::string half = "POST /service/Control HTTP/1.0\r\nContent-Le";
  mwa_writesocket(stalled, half.data(), half.size());
  PlSocket trickle = connect();
  for (int i = 0; i < 64; ++i)
    idle.push_back(connect());
  uint64_t start = pl_monotonic_ms();
  for (int i = 0; i < 3; ++i) {
    mwa_writesocket(trickle, "P", 1);
    pl_sleep_ms(1000);
  }
  // A genuine request waits at most the receive limit of those ahead of it.
  std::string reply = request("CommonAgent-OPEN\r\n");
  uint64_t took = pl_monotonic_ms() - start;
  EXPECT_NE(reply.find("CommonAgent-OPENED"), std::string::npos) << reply;
  EXPECT_LT(took, 9000u);
  reply = request("TALVAgent-STOP\r\n");
  TkResult r = tk_finish(&run, 60000);
  for (PlSocket c : idle)
    mwa_closesocket(c);
  mwa_closesocket(stalled);
  mwa_closesocket(trickle);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  // Those out of time got the read error of a receive limit.
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62634-E WatchSocket.00353 ReadHttp RC=-1"), std::string::npos) << log;
  EXPECT_EQ(agentLog(), "started\nACS-NOTICE\nACS-RESET\nACS-STOP\nstopping\n");
}

// A requester that sends half a message first holds nobody: the next one
// is served at once.
TEST_F(WithAgent, APartialMessageDoesNotDelayTheNext) {
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  ASSERT_TRUE(waitAgentLog("stopping", 20000)) << agentLog();
  PlSocket stalled = mwa_socket(PL_AF_INET);
  MwaSockAddr a;
  mwa_setloopback4(&a, agentPort);
  ASSERT_EQ(mwa_connect(stalled, &a), 0);
  const std::string half = "POST /service/Control HTTP/1.0\r\nContent-Length: 16\r\n\r\nTALV";
  mwa_writesocket(stalled, half.data(), half.size());
  pl_sleep_ms(200);
  uint64_t start = pl_monotonic_ms();
  std::string reply = request("TALVAgent-STOP\r\n");
  uint64_t took = pl_monotonic_ms() - start;
  TkResult r = tk_finish(&run, 30000);
  mwa_closesocket(stalled);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  EXPECT_LT(took, 2000u);
}

// The process id of the scripted agent of this test's daemon, or 0.
uint32_t fs_agentPid() {
  std::vector<PlProcEntry> procs;
  const char *op = nullptr;
  int err = 0;
  if (pl_proc_snapshot(&procs, &op, &err) != 0)
    return 0;
  // The daemon is our child; the agent descends from it (on Windows
  // through the command interpreter that runs its start script).
  std::vector<uint32_t> family = {static_cast<uint32_t>(pl_getpid())};
  for (size_t i = 0; i < family.size(); ++i)
    for (const PlProcEntry &e : procs)
      if (e.ppid == family[i] && e.pid != family[i]) {
        if (e.exe.rfind("scripted_agent", 0) == 0)
          return e.pid;
        family.push_back(e.pid);
      }
  return 0;
}

// Ends the daemon on every way out of a test.
struct EndRun {
  TkRun *run;
  ~EndRun() {
    if (run->child)
      tk_finish(run, 0);
  }
};

// In always-on mode an agent killed from outside is started again: for
// an opener at once, and by the daemon itself after the first delay.
TEST_F(WithAgent, AKilledAlwaysOnAgentIsStartedAgain) {
  ASSERT_TRUE(alwaysOn());
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  EndRun end{&run};
  ASSERT_TRUE(waitAgentLog("ACS-NOTICE", 20000)) << agentLog();
  uint32_t pid = fs_agentPid();
  ASSERT_NE(pid, 0u);
  pl_proc_kill_pid(pid);
  pl_sleep_ms(300);
  std::string reply = request("CommonAgent-OPEN\r\n");
  EXPECT_NE(reply.find("CommonAgent-OPENED"), std::string::npos) << reply;

  for (int i = 0; i < 100 && fs_agentPid() == pid; ++i)
    pl_sleep_ms(50);
  pid = fs_agentPid();
  ASSERT_NE(pid, 0u);
  tk_write(at("agent/scripted_agent.log"), "");
  pl_proc_kill_pid(pid);
  uint64_t start = pl_monotonic_ms();
  bool back = waitAgentLog("started", 10000);
  uint64_t took = pl_monotonic_ms() - start;
  EXPECT_TRUE(back) << tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_LT(took, 4000u) << "noticed within a second, started after the first delay";
  reply = request("TALVAgent-STOP\r\n");
  TkResult r = tk_finish(&run, 60000);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62042-W The agent process ended unexpectedly. It is started again in 1 seconds."),
            std::string::npos) << log;
  EXPECT_NE(log.find("XVRT62043-I The agent process was started again (attempt 1)."), std::string::npos) << log;
}

// Slow: the start limit is 60 seconds without activity.
TEST_F(WithAgent, AnAgentThatNeverAnnouncesItselfEndsTheDaemon) {
  ASSERT_TRUE(tk_write(at("agent/config/scripted_agent.txt"), "announce none\n"));
  TkResult r = tk_run(s, {tk_bin("tovx_service"), "--dev-console"}, "", env, 120000);
  EXPECT_EQ(r.code, 0);
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62301-W A timeout occurred while waiting for the agent to start."), std::string::npos) << log;
  EXPECT_NE(log.find("XVRT62008-I The daemon status was changed from 2 to 99."), std::string::npos) << log;
  EXPECT_NE(log.find("XVRT62011-I Exit daemon main loop."), std::string::npos);
  EXPECT_EQ(agentLog(), "started\n") << "the agent was ended, not asked";
}

// Slow, as the one above: the start limit comes on time though a probe
// opens and closes a connection every 100 ms all along (each used to
// restart the wait, so the limit never came).
TEST_F(WithAgent, TheStartLimitComesThoughConnectionsComeAndGo) {
  ASSERT_TRUE(tk_write(at("agent/config/scripted_agent.txt"), "announce none\n"));
  TkRun daemon;
  uint64_t start = pl_monotonic_ms();
  ASSERT_TRUE(tk_start(&daemon, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  std::atomic<bool> stop{false};
  std::thread probe([&] {
    PlSockAddr a;
    pl_sockaddr_loopback4(&a, agentPort);
    while (!stop) {
      PlSocket c = pl_socket_tcp(PL_AF_INET);
      pl_connect(c, &a);
      pl_closesocket(c);
      pl_sleep_ms(100);
    }
  });
  TkResult r = tk_finish(&daemon, 120000);
  printf("the daemon ended %llu ms after its start (start limit 60000 ms)\n",
         static_cast<unsigned long long>(pl_monotonic_ms() - start));
  stop = true;
  probe.join();
  EXPECT_EQ(r.code, 0) << "the daemon did not end: the start limit never came";
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62301-W A timeout occurred while waiting for the agent to start."), std::string::npos) << log;
  EXPECT_NE(log.find("XVRT62011-I Exit daemon main loop."), std::string::npos);
}

// 120 openers at once while the agent takes 3 s to start: more than the
// connection table holds, and the agent's announcements come on the same
// listener. All are opened once it has started, and the daemon goes on.
TEST_F(WithAgent, ABurstOfOpenersDuringASlowStartIsAllOpened) {
  ASSERT_TRUE(tk_write(at("agent/config/scripted_agent.txt"), "delay 3000\n"));
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  EndRun end{&run};
  ASSERT_TRUE(waitAgentLog("started", 20000)) << agentLog();
  const int n = 120;
  std::vector<std::string> replies(n);
  std::vector<std::thread> openers;
  uint64_t start = pl_monotonic_ms();
  std::atomic<uint64_t> last{0};
  for (int i = 0; i < n; ++i)
    openers.emplace_back([&, i] {
      replies[i] = request("CommonAgent-OPEN\r\n");
      uint64_t t = pl_monotonic_ms() - start;
      uint64_t seen = last.load();
      while (t > seen && !last.compare_exchange_weak(seen, t)) {
      }
    });
  for (std::thread &t : openers)
    t.join();
  int opened = 0;
  for (const std::string &r : replies)
    opened += r.find("\r\n\r\nCommonAgent-OPENED") != std::string::npos;
  EXPECT_EQ(opened, n) << tk_read_text(at("bin/logs/tovxservice.log"));
  printf("last of %d openers answered %llu ms after the burst (agent start 3000 ms)\n", n,
         static_cast<unsigned long long>(last.load()));
  std::string reply = request("TALVAgent-STOP\r\n");
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  TkResult r = tk_finish(&run, 60000);
  EXPECT_EQ(r.code, 0);
}

// A peer that sends more than the largest message is closed with the log
// lines of a read error; the daemon goes on serving.
TEST_F(WithAgent, APeerSendingMoreThanTheLargestMessageIsClosed) {
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  EndRun end{&run};
  ASSERT_TRUE(waitAgentLog("stopping", 20000)) << agentLog();
  PlSocket big = mwa_socket(PL_AF_INET);
  MwaSockAddr a;
  mwa_setloopback4(&a, agentPort);
  ASSERT_EQ(mwa_connect(big, &a), 0);
  std::string flood = "POST /service/Control HTTP/1.0\r\nX-Pad: " + std::string(10000, 'x');
  mwa_writesocket(big, flood.data(), flood.size());
  bool ready = false;
  EXPECT_EQ(mwa_select(&big, 1, &ready, 10000), 1) << "the daemon did not close it";
  char buf[256];
  EXPECT_LE(mwa_readsocket(big, buf, sizeof buf), 0) << "closed without an answer";
  mwa_closesocket(big);
  std::string reply = request("TALVAgent-STOP\r\n");
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  TkResult r = tk_finish(&run, 30000);
  EXPECT_EQ(r.code, 0);
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("fs_myRead.00031 mwa_readsocket EC=" + std::to_string(PL_SOCK_EMSGSIZE)), std::string::npos) << log;
  EXPECT_NE(log.find("XVRT62634-E WatchSocket.00353 ReadHttp RC=-1"), std::string::npos) << log;
}

// An always-on agent that dies while the daemon awaits its answer to a
// notice is started again by the daemon itself.
TEST_F(WithAgent, AnAlwaysOnAgentKilledWhileItsAnswerIsAwaitedComesBack) {
  ASSERT_TRUE(alwaysOn());
  ASSERT_TRUE(tk_write(at("agent/config/scripted_agent.txt"), "answer none\n"));
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  EndRun end{&run};
  ASSERT_TRUE(waitAgentLog("ACS-NOTICE", 20000)) << agentLog();
  uint32_t pid = fs_agentPid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(tk_write(at("agent/config/scripted_agent.txt"), "answer OK\n"));
  ASSERT_TRUE(tk_write(at("agent/scripted_agent.log"), ""));
  pl_proc_kill_pid(pid);
  EXPECT_TRUE(waitAgentLog("ACS-NOTICE", 15000)) << tk_read_text(at("bin/logs/tovxservice.log"));
  std::string reply = request("TALVAgent-STOP\r\n");
  EXPECT_NE(reply.find("TALVAgent-STOPPED"), std::string::npos) << reply;
  TkResult r = tk_finish(&run, 60000);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(tk_read_text(at("bin/logs/tovxservice.log")).find("XVRT62043-I The agent process was started again (attempt 1)."),
            std::string::npos);
}

// A daemon that dies leaves no agent behind: its process tree ends with it
// (a job on Windows, which also ends the command interpreter between
// them), and the agent's control port is free for the next start.
TEST_F(WithAgent, AKilledDaemonLeavesNoAgentBehind) {
  ASSERT_TRUE(alwaysOn());
  std::string props = tk_read(at("agent/config/server.properties"));
  size_t at_ = props.find("server.http.localPort=");
  ASSERT_NE(at_, std::string::npos);
  int localPort = atoi(props.c_str() + at_ + 22);
  TkRun run;
  ASSERT_TRUE(tk_start(&run, s, {tk_bin("tovx_service"), "--dev-console"}, "", env));
  EndRun end{&run};
  ASSERT_TRUE(waitAgentLog("ACS-NOTICE", 20000)) << agentLog();
  uint32_t pid = fs_agentPid();
  ASSERT_NE(pid, 0u);
  tk_finish(&run, 0); // killed, not asked
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !pl_proc_alive(pid);
    if (!gone)
      pl_sleep_ms(50);
  }
  if (!gone)
    pl_proc_kill_pid(pid);
  EXPECT_TRUE(gone) << "the agent outlived its daemon";
  // Bound as the next agent binds it (its closed connections may linger).
  PlSocket probe = pl_socket_tcp(PL_AF_INET);
  pl_sock_reuse(probe);
  PlSockAddr a;
  pl_sockaddr_loopback4(&a, localPort);
  EXPECT_EQ(pl_bind(probe, &a), 0) << "the agent's port is still held";
  pl_closesocket(probe);
}

// The daemon runs the agent's scripts with its own account (the system's,
// as a service): a folder of them that anyone may change is refused, with
// the reason in the log, before anything runs.
TEST_F(WithAgent, AnInstallationOthersMayChangeIsRefused) {
  ASSERT_EQ(pl_file_let_everyone_write(at("agent/config").c_str()), 0);
  TkResult r = tk_run(s, {tk_bin("tovx_service"), "--dev-console"}, "", env, 30000);
  EXPECT_EQ(r.code, 2) << r.err;
  std::string log = tk_read_text(at("bin/logs/tovxservice.log"));
  EXPECT_NE(log.find("XVRT62633-E The installation is not protected: "), std::string::npos) << log;
  EXPECT_NE(log.find(" may change " + at("agent/config") + ". "), std::string::npos) << log;
  EXPECT_EQ(agentLog(), "") << "nothing ran";
}
}
