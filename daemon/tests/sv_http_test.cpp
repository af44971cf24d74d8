/*
 * Tests the daemon's HTTP side against real loopback sockets: how ReadHttp frames and classifies
 * one message, how HttpFrame scans bytes that arrive in pieces, the replies and requests the
 * daemon writes, and the socket bookkeeping in SockSet, RegisterConnection and InitListenSocket.
 * The Framing fixture builds a context record with InitTestContext and opens a loopback listener.
 * Its pair() method gives each case a connected peer end and daemon end. Each test writes bytes on
 * the peer end, runs the daemon routine on the other end, then checks the returned count,
 * m.msgKind and the lines in the log.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "daemon_fixture.h"
#include "mwa_socket.h"
#include "sv_http.h"
#include "sv_watch.h"

namespace {

// A context record as InitTcpserv leaves it, and socket pairs on loopback.
struct Framing : InstallTree {
  MngInfo m;
  PlSocket listener = PL_INVALID_SOCKET;
  int port = 0;
  std::vector<PlSocket> open;

  void SetUp() override {
    InstallTree::SetUp();
    ASSERT_EQ(pl_net_startup(), 0);
    InitTestContext(&m);
    listener = ListenLoopback(&port);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // Sockets are closed before the context record is freed.
    for (PlSocket s : open)
      mwa_closesocket(s);
    mwa_closesocket(listener);
    FreeTestContext(&m);
    InstallTree::TearDown();
  }
  // A connected pair: the peer's end and the daemon's end.
  std::pair<PlSocket, PlSocket> pair() {
    // The connect is made before the accept, so the listener's accept returns the daemon's end of
    // this same connection.
    PlSocket c = mwa_socket(PL_AF_INET);
    MwaSockAddr a;
    mwa_setloopback4(&a, port);
    EXPECT_EQ(mwa_connect(c, &a), 0);
    MwaSockAddr peer;
    PlSocket s = mwa_accept(listener, &peer);
    open.push_back(c);
    open.push_back(s);
    return {c, s};
  }
  static void send(PlSocket s, const std::string &bytes) {
    ASSERT_EQ(mwa_writesocket(s, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  }
  // A contentLength of -1 means the body's real size; any other value declares a length that
  // differs from the body, e.g. post("ACS-OK", 40) promises 40 bytes but sends 6.
  static std::string post(const std::string &body, int contentLength = -1) {
    return "POST /service/Control HTTP/1.0\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(contentLength < 0 ? static_cast<int>(body.size()) : contentLength) + "\r\n\r\n" + body;
  }
};

TEST_F(Framing, BodiesAreClassifiedByTheirStart) {
  struct {
    std::string message;
    uint32_t kind;
    const char *logged; // traffic message id, or null
    const char *slot;   // which ACS slot the connection fills
  } cases[] = {
      {post("CommonAgent-OPEN\r\n"), 6, "XVRT62022-I", nullptr},
      {post("TALVAgent-OPENED\r\n"), 1, "XVRT62017-I", nullptr},
      {post("talvagent-stop\r\n"), 3, "XVRT62030-I", nullptr},
      {post("TALVAGENT-SAFESTOP"), 4, "XVRT62031-I", nullptr},
      {post("talvagent-open\r\n"), 0, nullptr, nullptr},
      {post("TALVAgent-RESET\r\n"), 32, "XVRT62002-I", nullptr},
      {post("TALVAgent-LOCALSTARTING\r\n"), 33, "XVRT62028-I", nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nACS-OK\r\n", 47, "XVRT62039-I", "notice"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nACS-OK", 45, "XVRT62039-I", "reset"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nACS-NG\r\n", 42, "XVRT62003-I", "stop"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nACS-OK\r\n", 0, "XVRT62039-I", nullptr},
      {"POST / HTTP/1.0\r\n\r\nTALVAgent-OPEN\r\n", 0, nullptr, nullptr},
      {"POST / HTTP/1.0\nContent-Length: 16\n\nTALVAgent-CLOSE\n", 2, "XVRT62018-I", nullptr},
  };
  for (const auto &c : cases) {
    // The log is emptied for each case, so every check sees only that case's lines.
    ASSERT_TRUE(tk_write(at("bin/logs/tovxservice.log"), ""));
    auto [peer, mine] = pair();
    // All three slots are cleared so a socket left from the previous case cannot change how a
    // response is classified.
    m.noticeSock = m.resetSock = m.stopSock = PL_INVALID_SOCKET;
    if (c.slot)
      *(std::string(c.slot) == "notice" ? &m.noticeSock : std::string(c.slot) == "reset" ? &m.resetSock : &m.stopSock) = mine;
    send(peer, c.message);
    int r = ReadHttp(mine, &m);
    // Without Content-Length the body is empty: only the header is taken.
    size_t body = c.message.find("\r\n\r\n");
    // Worked case: "POST / HTTP/1.0\r\n\r\nTALVAgent-OPEN\r\n" has no Content-Length, "\r\n\r\n"
    // is found at 15, so 19 bytes are expected and the body goes unread, giving kind 0.
    int expect = c.message.find("Content-Length") == std::string::npos ? static_cast<int>(body + 4)
                                                                         : static_cast<int>(c.message.size());
    EXPECT_EQ(r, expect) << c.message;
    EXPECT_EQ(m.msgKind, c.kind) << c.message;
    std::string l = log();
    if (c.logged) {
      EXPECT_NE(l.find(c.logged), std::string::npos) << c.message << l;
      // Each logged message names the peer's address.
      EXPECT_NE(l.find("'127.0.0.1'"), std::string::npos) << l;
    } else {
      EXPECT_EQ(l, "") << c.message;
    }
  }
}

TEST_F(Framing, ShortBodyOversizedHeadersAndLeftovers) {
  // The body promised is longer than what comes: the peer's close ends it.
  auto [p1, s1] = pair();
  send(p1, post("ACS-OK", 40));
  // The peer closes with 34 of the 40 promised bytes never sent, so ReadHttp sees the end of the
  // stream and returns 0.
  mwa_closesocket(p1);
  // Erased so TearDown does not close p1 again.
  open.erase(std::find(open.begin(), open.end(), p1));
  EXPECT_EQ(ReadHttp(s1, &m), 0);
  EXPECT_EQ(m.msgKind, 0u);
  EXPECT_NE(log().find("XVRT62634-E ReadHttp.00038 Readline RC=0"), std::string::npos) << log();

  // Headers beyond the largest message: never classified, a read error.
  auto [p2, s2] = pair();
  // The padding pushes the headers past the buffer, so the read fails with EMSGSIZE and ReadHttp
  // returns -1.
  std::string big = "POST / HTTP/1.0\r\nX-Pad: " + std::string(5000, 'x') + "\r\nContent-Length: 16\r\n\r\nTALVAgent-OPEN\r\n";
  send(p2, big);
  EXPECT_EQ(ReadHttp(s2, &m), -1);
  EXPECT_EQ(m.msgKind, 0u);
  EXPECT_NE(log().find("XVRT62632-E fs_myRead.00031 mwa_readsocket EC=" + std::to_string(PL_SOCK_EMSGSIZE)),
            std::string::npos) << log();
  EXPECT_NE(log().find("XVRT62634-E ReadHttp.00038 Readline RC=-1"), std::string::npos) << log();

  // Bytes after the message do not reach the next connection.
  auto [p3, s3] = pair();
  // Both pairs exist before p3's bytes are read, so a leftover carried from s3 could show up as
  // s4's message.
  auto [p4, s4] = pair();
  send(p3, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nACS-OK\r\nTALVAgent-STOP\r\n");
  // The notice slot makes "ACS-OK\r\n" kind 47; the "TALVAgent-STOP" after it must be dropped.
  m.noticeSock = s3;
  EXPECT_GT(ReadHttp(s3, &m), 0);
  EXPECT_EQ(m.msgKind, 47u);
  send(p4, post("CommonAgent-CLOSE\r\n"));
  EXPECT_GT(ReadHttp(s4, &m), 0);
  // Kind 7 is CommonAgent-CLOSE's, not the stop left over on s3.
  EXPECT_EQ(m.msgKind, 7u);
}

// The watch loop gathers bytes and scans them as they come; ReadHttp reads
// with the same frame. Whole, or in two pieces split anywhere, or a byte
// at a time, the frame takes the same bytes, and ReadHttp takes them too.
TEST_F(Framing, TheFrameTakesOneMessageWholeOrInAnySplit) {
  // The largest message fills the buffer exactly: headers of 4088 bytes
  // and a body of 8.
  std::string head = "POST / HTTP/1.0\r\nContent-Length: 8\r\nX-Pad: ";
  // Worked sizes: head is 43 bytes, so the pad is 4088 - 43 - 4 = 4041, and head, pad and
  // "\r\n\r\n" come to 4088; the 8-byte body brings it to 4096.
  std::string largest = head + std::string(4088 - head.size() - 4, 'x') + "\r\n\r\nACS-OK\r\n";
  ASSERT_EQ(largest.size(), 4096u);
  // Worked taken counts: "A\nB\nC" has 38 bytes of headers plus a 4-byte body, so 42; the "GET\n"
  // case has 24 bytes of headers plus 16, so 40, and the NUL and "more" after it are left.
  struct {
    std::string msg;
    int done;   // 1 whole, 2 too long
    int taken;  // for a whole one; -1: all of it
    uint32_t kind;
  } cases[] = {
      {post("TALVAgent-CLOSE\r\n"), 1, -1, 2},
      {post("CommonAgent-OPEN", 16), 1, -1, 6},
      {"POST / HTTP/1.0\r\n\r\n", 1, -1, 0},
      {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nA\nB\nC", 1, 42, 0},
      {"GET\nContent-Length: 16\n\nTALVAgent-OPEN\r\n" + std::string(1, '\0') + "more", 1, 40, 1},
      {largest, 1, -1, 0},
      {largest.substr(0, 40) + "x" + largest.substr(40), 2, 0, 0},
      {"POST / HTTP/1.0\r\nContent-Length: 100000\r\n\r\nTALV", 2, 0, 0},
      {"POST / HTTP/1.0\r\nX-Pad: " + std::string(5000, 'x') + "\r\n\r\n", 2, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 60));
    int n = static_cast<int>(c.msg.size());
    HttpFrame whole;
    // The frame's limit is the context's own bufSize, so the largest case and the one a byte
    // longer test its edge.
    HttpFrame_init(&whole, m.bufSize);
    // Scan returns 0 while it needs more bytes, 1 for a whole message and 2 for one too long.
    ASSERT_EQ(HttpFrame_scan(&whole, c.msg.data(), n), c.done);
    if (c.done == 1) {
      EXPECT_EQ(whole.pos, c.taken < 0 ? n : c.taken);
    }
    // Each call gets the same buffer from its start with a greater length, so the frame must carry
    // its progress from one call to the next; k runs over every split, including 0 and n.
    for (int k = 0; k <= n; ++k) {
      HttpFrame f;
      HttpFrame_init(&f, m.bufSize);
      int first = HttpFrame_scan(&f, c.msg.data(), k);
      // A frame that ends on the first k bytes is not scanned again, and it must still match the
      // whole scan.
      if (first == 0)
        HttpFrame_scan(&f, c.msg.data(), n);
      ASSERT_EQ(f.done, whole.done) << "split after " << k;
      ASSERT_EQ(f.pos, whole.pos) << "split after " << k;
      ASSERT_EQ(f.bodyStart, whole.bodyStart) << "split after " << k;
    }
    HttpFrame bytewise;
    HttpFrame_init(&bytewise, m.bufSize);
    // The length grows one byte at a time until scan returns nonzero.
    for (int k = 0; k <= n && HttpFrame_scan(&bytewise, c.msg.data(), k) == 0; ++k) {
    }
    EXPECT_EQ(bytewise.pos, whole.pos);
    // ReadHttp takes the same bytes through SetReadSource instead of a socket, and must agree with
    // the frame: pos for a whole message, -1 for one too long.
    SetReadSource(c.msg.data(), n, 1, 0);
    EXPECT_EQ(ReadHttp(PL_INVALID_SOCKET, &m), c.done == 1 ? whole.pos : -1);
    EXPECT_EQ(m.msgKind, c.kind);
  }
}

// Given to SetHttpClock so that the Expires, Date and Last-Modified headers can be predicted.
long long fs_fixedTime() { return 1240190429LL; } // Mon, 20 Apr 2009 01:20:29 GMT

TEST_F(Framing, ReplyToARequester) {
  // The version record gives the 7.0 and 07-00-01 in the Server header.
  ASSERT_TRUE(tk_write(at("etc/amc_version.properties"), "version.marketing=7.0\nversion.technical=07-00-01\n"));
  MwaErrorInfo e;
  ASSERT_EQ(mwa_readversion(&e), 1);
  SetHttpClock(fs_fixedTime);
  auto [peer, mine] = pair();
  ASSERT_GT(SendClient(mine, &m, SV_COMMON_OPENED), 0);
  // The clock is reset at once so later tests use the real time.
  SetHttpClock(nullptr);
  char buf[2048];
  // The whole reply is expected in one read.
  long n = mwa_readsocket(peer, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string d = "Mon, 20 Apr 2009 01:20:29 GMT";
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "HTTP/1.0 200 OK\r\nExpires: " + d + "\r\nDate: " + d + "\r\nAllow: GET,HEAD,POST,TRACE,OPTIONS\r\n"
            "Content-Type: text/plain\r\nLast-Modified: " + d + "\r\nServer: VoxhelmAgentDaemon/7.0 (07-00-01)\r\n"
            "CommonAgent-Port: 24042\r\nContent-Length: 18\r\nConnection: close\r\nPragma: no-cache\r\n\r\n"
            "CommonAgent-OPENED");
  EXPECT_NE(log().find("XVRT62024-I A 'CommonAgent-OPENED' was received from the '127.0.0.1'."), std::string::npos);
}

TEST_F(Framing, RequestToTheAgentAndItsAnswer) {
  // SendAgent connects to localPort, so here it reaches this test's listener.
  m.localPort = static_cast<uint16_t>(port); // the test's listener stands for the agent
  int sent = SendAgent(&m, SV_ACS_NOTICE);
  ASSERT_GT(sent, 0) << log();
  EXPECT_EQ(m.state, 3u);
  ASSERT_NE(m.noticeSock, PL_INVALID_SOCKET);
  EXPECT_EQ(m.clientSocks[0], m.noticeSock);
  // SendAgent records the new socket in noticeSock, in the first client slot and in the read set.
  EXPECT_TRUE(SockSet_contains(&m.readSet, m.noticeSock));
  MwaSockAddr peer;
  PlSocket agent = mwa_accept(listener, &peer);
  open.push_back(agent);
  char buf[1024];
  long n = mwa_readsocket(agent, buf, sizeof buf);
  // The whole request is expected in one read, equal to what SendAgent reported.
  ASSERT_EQ(n, sent);
  // Content-Length 12 is "ACS-NOTICE" (10) plus "\r\n".
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "POST /service/Control HTTP/1.0\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: localhost:" +
                std::to_string(port) + "\r\nUser-Agent: TALVAgentDaemon\r\nContent-Type: text/plain\r\n"
                "Content-Length: 12\r\n\r\nACS-NOTICE\r\n");
  send(agent, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nACS-OK\r\n");
  EXPECT_GT(ReadHttp(m.noticeSock, &m), 0);
  EXPECT_EQ(m.msgKind, 47u);
  // CloseAcs must clear all three places where SendAgent recorded the socket.
  CloseAcs(m.noticeSock, &m);
  EXPECT_EQ(m.noticeSock, PL_INVALID_SOCKET);
  EXPECT_EQ(m.clientSocks[0], PL_INVALID_SOCKET);
  EXPECT_FALSE(SockSet_contains(&m.readSet, agent));
}

TEST_F(Framing, NoAgentListening) {
  PlSocket spare = mwa_socket(PL_AF_INET);
  MwaSockAddr a;
  mwa_setloopback4(&a, 0);
  ASSERT_EQ(mwa_bind(spare, &a), 0);
  // A port that is bound but not listening refuses the connect.
  m.localPort = static_cast<uint16_t>(pl_sock_port(spare)); // bound, not listening
  EXPECT_LT(SendAgent(&m, SV_ACS_RESET), 0);
  mwa_closesocket(spare);
  std::string l = log();
  EXPECT_NE(l.find("XVRT62632-E SockConnectIPv4.00040 connect(AF_INET) EC="), std::string::npos) << l;
  EXPECT_NE(l.find("XVRT62621-E Socket connect error."), std::string::npos);
  EXPECT_NE(l.find("XVRT62634-E SendAgent.00126 OpenAgentSocket RC=-1 OpenCount=0 Data=ACS-RESET IP=?"), std::string::npos);
  // A failed open leaves the reset slot empty.
  EXPECT_EQ(m.resetSock, PL_INVALID_SOCKET);
}

TEST(SockSetRules, InsertionOrderNoDuplicatesGapsClosed) {
  // A duplicate add is ignored (5 twice gives 3), a remove keeps the order and closes the gap, and
  // removing an absent socket changes nothing.
  SockSet s = {};
  for (PlSocket x : {5, 7, 5, 9})
    SockSet_add(&s, x);
  ASSERT_EQ(s.count, 3);
  SockSet_remove(&s, 7);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.socks[0], 5);
  EXPECT_EQ(s.socks[1], 9);
  SockSet_remove(&s, 42);
  EXPECT_EQ(s.count, 2);
  // From 2 members, 100 more would exceed the cap; the adds past it are dropped.
  for (PlSocket x = 100; x < 200; ++x)
    SockSet_add(&s, x);
  EXPECT_EQ(s.count, SV_MAX_SOCKETS) << "a full set takes no more";
}

TEST_F(Framing, SixtyFifthConnectionIsClosed) {
  std::vector<PlSocket> socks;
  // With a listener in the wait set, only 63 connections can be watched.
  SockSet_add(&m.readSet, listener);
  for (int i = 0; i < SV_MAX_SOCKETS - 1; ++i) {
    PlSocket s = mwa_socket(PL_AF_INET);
    // Each registration also enters the read set, which already holds the listener.
    ASSERT_EQ(RegisterConnection(s, &m), 0);
    socks.push_back(s);
  }
  EXPECT_EQ(m.readSet.count, SV_MAX_SOCKETS);
  PlSocket unwatched = mwa_socket(PL_AF_INET);
  EXPECT_EQ(RegisterConnection(unwatched, &m), -1) << "the wait set is full";
  PlSocket last = mwa_socket(PL_AF_INET);
  // Freeing a wait slot by hand leaves the client table as the only limit.
  m.readSet.count--; // room in the wait set again: the table is what limits now
  m.readSet.socks[m.readSet.count] = PL_INVALID_SOCKET;
  ASSERT_EQ(RegisterConnection(last, &m), 0);
  socks.push_back(last);
  EXPECT_EQ(m.clientTop, SV_MAX_SOCKETS - 1);
  PlSocket extra = mwa_socket(PL_AF_INET);
  EXPECT_EQ(RegisterConnection(extra, &m), -1);
  for (PlSocket s : socks)
    CloseClient(s, &m);
  EXPECT_EQ(m.readSet.count, 1);
  EXPECT_EQ(m.clientTop, SV_MAX_SOCKETS - 1) << "not lowered";
}

TEST_F(Framing, ListenersOnTheLoopbackOnly) {
  // Binding to port 0 finds a free port; the probe is closed so InitListenSocket can take it.
  PlSocket probe = mwa_socket(PL_AF_INET);
  MwaSockAddr a;
  mwa_setloopback4(&a, 0);
  ASSERT_EQ(mwa_bind(probe, &a), 0);
  int freePort = pl_sock_port(probe);
  mwa_closesocket(probe);
  // Listen fields are cleared so InitListenSocket starts with none open.
  m.listenSock = PL_INVALID_SOCKET;
  for (PlSocket &s : m.listenSocks)
    s = PL_INVALID_SOCKET;
  m.agentPort = static_cast<uint16_t>(freePort);
  ASSERT_NE(InitListenSocket(&m), PL_INVALID_SOCKET) << log();
  EXPECT_GE(m.listenCount, 1u);
  EXPECT_LE(m.listenCount, 2u) << "::1 and 127.0.0.1 at most";
  EXPECT_NE(log().find("XVRT62013-I The listen socket initialized."), std::string::npos);
  PlSocket c = mwa_socket(PL_AF_INET);
  mwa_setloopback4(&a, freePort);
  EXPECT_EQ(mwa_connect(c, &a), 0);
  MwaSockAddr peer;
  // The client connects over IPv4, and the test accepts on the last listener opened.
  PlSocket s = Accept(m.listenSocks[m.listenCount - 1], &peer, &m);
  EXPECT_NE(s, PL_INVALID_SOCKET);
  mwa_closesocket(s);
  mwa_closesocket(c);

  // A second daemon on the same port cannot bind: logged, all closed.
  MngInfo other = m;
  other.listenSock = PL_INVALID_SOCKET;
  for (PlSocket &x : other.listenSocks)
    x = PL_INVALID_SOCKET;
  other.listenCount = 0;
  other.readSet.count = 0;
  ASSERT_TRUE(tk_write(at("bin/logs/tovxservice.log"), ""));
  // The bind fails; the attempt is logged and any listener already opened is closed, leaving
  // listenCount at 0.
  EXPECT_EQ(InitListenSocket(&other), PL_INVALID_SOCKET);
  std::string l = log();
  EXPECT_NE(l.find("XVRT62632-E Bind.00028 bind EC="), std::string::npos) << l;
  EXPECT_NE(l.find("XVRT62626-E Listen socket error."), std::string::npos);
  EXPECT_NE(l.find("XVRT62009-I The listen socket was closed."), std::string::npos);
  EXPECT_EQ(other.listenCount, 0u);

  // Nor can another program that asks to share the port: it would take
  // the agent's announcements or answer requesters in the daemon's place.
  PlSocket thief = mwa_socket(PL_AF_INET);
  // The socket asks to share its port, yet its bind must still fail while the daemon listens.
  ASSERT_EQ(pl_sock_share(thief), 0);
  mwa_setloopback4(&a, freePort);
  EXPECT_NE(mwa_bind(thief, &a), 0) << "the daemon's port was shared";
  mwa_closesocket(thief);
  // Closing the listeners also empties the read set and the listen field.
  CloseListenSockets(&m, 21818);
  EXPECT_EQ(m.listenSock, PL_INVALID_SOCKET);
  EXPECT_EQ(m.readSet.count, 0);
}
}
