// The watch loop over the daemon's sockets, its socket wrappers and the
// bookkeeping of the connection table.
#include "sv_watch.h"

#include <cstdlib>

#include "mwa_error.h"
#include "mwa_socket.h"
#include "platform/clock.h"
#include "sv_dispatch.h"
#include "sv_error.h"
#include "sv_http.h"

static const char fs_moduleName[] = "sv_watch";

namespace {

// A stalled peer must not hold the single-threaded daemon: a connection
// that has not sent a whole message this long after it was accepted (or,
// for the daemon's own connections to the agent, after the answer's first
// byte) gets a read error.
const int kReceiveLimitMs = 5000;

// Requesters still sending their message may hold this many entries of
// the connection table; the rest stays free for the daemon's own
// connections to the agent. Requesters whose message is read either get
// their answer at once or wait out of the table (WaitList), so only
// stalled or slow peers fill it.
const int kRequesterCap = SV_MAX_SOCKETS - 8;
// At the cap, the one sending longest gives way to a new connection once
// it has had this long: the agent's announcements come on the same
// listener and must get in. A requester sends its message as it
// connects, so none of them is slower than this.
const int kGiveWayMs = 500;

int fs_indexOf(const MngInfo *p, PlSocket s) {
  for (int32_t i = 0; i < SV_MAX_SOCKETS; ++i)
    if (p->clientSocks[i] == s)
      return i;
  return -1;
}

} // namespace

int WaitList_add(WaitList *l, PlSocket s, uint32_t kind) {
  if (WaitList_contains(l, s))
    return 0;
  if (l->count >= SV_MAX_WAITERS)
    return -1;
  if (l->count == l->room) {
    int32_t room = l->room ? l->room * 2 : 16;
    void *grown = realloc(l->items, sizeof(SvWaiter) * static_cast<size_t>(room));
    if (!grown)
      return -1;
    l->items = static_cast<SvWaiter *>(grown);
    l->room = room;
  }
  l->items[l->count++] = {s, kind};
  return 0;
}

void WaitList_remove(WaitList *l, PlSocket s) {
  for (int32_t i = 0; i < l->count; ++i)
    if (l->items[i].sock == s) {
      for (int32_t j = i + 1; j < l->count; ++j)
        l->items[j - 1] = l->items[j];
      --l->count;
      return;
    }
}

int WaitList_contains(const WaitList *l, PlSocket s) {
  for (int32_t i = 0; i < l->count; ++i)
    if (l->items[i].sock == s)
      return 1;
  return 0;
}

void WaitList_free(WaitList *l) {
  free(l->items);
  *l = WaitList{};
}

int WaitForAnswer(MngInfo *p, WaitList *l, PlSocket s) {
  if (WaitList_add(l, s, p->msgKind) != 0)
    return -1;
  SockSet_remove(&p->readSet, s);
  int at = fs_indexOf(p, s);
  if (at >= 0)
    p->clientSocks[at] = PL_INVALID_SOCKET;
  return 0;
}

void SockSet_add(SockSet *set, PlSocket s) {
  if (SockSet_contains(set, s) || set->count >= SV_MAX_SOCKETS)
    return;
  set->socks[set->count++] = s;
}

void SockSet_remove(SockSet *set, PlSocket s) {
  for (int32_t i = 0; i < set->count; ++i)
    if (set->socks[i] == s) {
      for (int32_t j = i + 1; j < set->count; ++j)
        set->socks[j - 1] = set->socks[j];
      set->socks[--set->count] = PL_INVALID_SOCKET;
      return;
    }
}

int SockSet_contains(const SockSet *set, PlSocket s) {
  for (int32_t i = 0; i < set->count; ++i)
    if (set->socks[i] == s)
      return 1;
  return 0;
}

PlSocket Socket(int family, MngInfo *pMngInfo, int *err) {
  PlSocket s = mwa_socket(family);
  if (s == PL_INVALID_SOCKET) {
    *err = mwa_getlasterror();
    if (*err != PL_SOCK_EAFNOSUPPORT) {
      PutErrorDetail(SV_LINE_SYSCALL, "Socket", 66, "socket", *err, pMngInfo->openCount, "?", PL_INVALID_SOCKET);
      PutSystemError(*err);
    }
  }
  return s;
}

int Bind(PlSocket s, const PlSockAddr *addr, MngInfo *p) {
  int rc = mwa_bind(s, addr);
  if (rc != 0) {
    int e = mwa_getlasterror();
    PutErrorDetail(SV_LINE_SYSCALL, "Bind", 28, "bind", e, p->openCount, "?", PL_INVALID_SOCKET);
    PutSystemError(e);
    PutMessage(21015);
  }
  return rc;
}

int Listen(PlSocket s, int backlog, MngInfo *p) {
  int rc = mwa_listen(s, backlog);
  if (rc != 0) {
    int e = mwa_getlasterror();
    PutErrorDetail(SV_LINE_SYSCALL, "Listen", 45, "listen", e, p->openCount, "?", PL_INVALID_SOCKET);
    PutSystemError(e);
    PutMessage(21015);
  }
  return rc;
}

PlSocket Accept(PlSocket listener, PlSockAddr *peer, MngInfo *p) {
  for (;;) {
    PlSocket c = mwa_accept(listener, peer);
    if (c != PL_INVALID_SOCKET)
      return c;
    int e = mwa_getlasterror();
    if (e == PL_SOCK_EINTR)
      continue;
    PutErrorDetail(SV_LINE_SYSCALL, "Accept", 90, "accept", e, p->openCount, "?", PL_INVALID_SOCKET);
    PutSystemError(e);
    return PL_INVALID_SOCKET;
  }
}

void CloseListenSockets(MngInfo *p, int message) {
  for (PlSocket &s : p->listenSocks)
    if (s != PL_INVALID_SOCKET) {
      mwa_closesocket(s);
      SockSet_remove(&p->readSet, s);
      s = PL_INVALID_SOCKET;
    }
  PutMessage(message);
  p->listenSock = PL_INVALID_SOCKET;
  p->listenCount = 0;
}

// The control protocol has no authentication: it listens on the loopback
// addresses only (::1 when the machine has it, and 127.0.0.1), never on
// the wildcard address.
PlSocket ExecuteListener(MngInfo *p) {
  PlSockAddr addrs[2];
  int families[2];
  int n = 0;
  if (mwa_getloopback6(&addrs[n], p->agentPort) == 0)
    families[n++] = PL_AF_INET6;
  mwa_setloopback4(&addrs[n], p->agentPort);
  families[n++] = PL_AF_INET;
  for (int i = 0; i < n && p->listenCount < SV_MAX_SOCKETS; ++i) {
    int err = 0;
    PlSocket s = Socket(families[i], p, &err);
    if (s == PL_INVALID_SOCKET) {
      if (families[i] == PL_AF_INET6 && err == PL_SOCK_EAFNOSUPPORT)
        continue; // no IPv6 here
      PutErrorDetail(SV_LINE_ROUTINE, "ExecuteListener", 428, "Socket", -1, p->openCount, "?", PL_INVALID_SOCKET);
      CloseListenSockets(p, 21015);
      break;
    }
    p->listenSocks[p->listenCount] = s;
    if (families[i] == PL_AF_INET6)
      pl_sock_v6only(s);
    pl_sock_reuse(s);
    int rc = Bind(s, &addrs[i], p);
    if (rc != 0) {
      PutErrorDetail(SV_LINE_ROUTINE, "ExecuteListener", 450, "Bind", rc, p->openCount, "?", PL_INVALID_SOCKET);
      CloseListenSockets(p, 21818);
      break;
    }
    rc = Listen(s, 50, p);
    if (rc != 0) {
      PutErrorDetail(SV_LINE_ROUTINE, "ExecuteListener", 459, "Listen", rc, p->openCount, "?", PL_INVALID_SOCKET);
      CloseListenSockets(p, 21818);
      break;
    }
    SockSet_add(&p->readSet, s);
    if (static_cast<uint64_t>(s) >= p->maxFd)
      p->maxFd = static_cast<uint32_t>(s + 1);
    p->listenSock = s;
    p->listenCount++;
  }
  return p->listenSock;
}

PlSocket InitListenSocket(MngInfo *p) {
  if (p->listenSock != PL_INVALID_SOCKET)
    CloseListenSockets(p, 21818);
  ExecuteListener(p);
  if (p->listenSock != PL_INVALID_SOCKET)
    PutMessage(21832);
  return p->listenSock;
}

int RegisterConnection(PlSocket s, MngInfo *p) {
  int32_t index = -1;
  for (int32_t i = 0; i < SV_MAX_SOCKETS && index < 0; ++i)
    if (p->clientSocks[i] == PL_INVALID_SOCKET)
      index = i;
  // The wait set holds the listeners too: a connection it has no room for
  // would never be read and its requester would wait for ever, so it is
  // refused like one the table has no room for.
  if (index < 0 || p->readSet.count >= SV_MAX_SOCKETS) {
    mwa_closesocket(s);
    return -1;
  }
  pl_sock_recv_timeout(s, kReceiveLimitMs);
  p->clientSocks[index] = s;
  SvGather &g = p->gather[index];
  g.len = 0;
  HttpFrame_init(&g.frame, p->bufSize);
  g.since = 0;
  g.requester = 0;
  SockSet_add(&p->readSet, s);
  if (static_cast<uint64_t>(s) >= p->maxFd)
    p->maxFd = static_cast<uint32_t>(s + 1);
  if (index > p->clientTop)
    p->clientTop = index;
  return 0;
}

void CloseClient(PlSocket s, MngInfo *p) {
  if (s == PL_INVALID_SOCKET)
    return;
  mwa_closesocket(s);
  SockSet_remove(&p->readSet, s);
  WaitList_remove(&p->openWaiters, s);
  WaitList_remove(&p->stopWaiters, s);
  for (int32_t i = 0; i < SV_MAX_SOCKETS; ++i)
    if (p->clientSocks[i] == s)
      p->clientSocks[i] = PL_INVALID_SOCKET;
}

void CloseAcs(PlSocket s, MngInfo *p) {
  if (s == PL_INVALID_SOCKET)
    return;
  CloseClient(s, p);
  if (s == p->noticeSock)
    p->noticeSock = PL_INVALID_SOCKET;
  else if (s == p->resetSock)
    p->resetSock = PL_INVALID_SOCKET;
  else if (s == p->stopSock)
    p->stopSock = PL_INVALID_SOCKET;
  else if (s == p->safeStopSock)
    p->safeStopSock = PL_INVALID_SOCKET;
}

namespace {

struct Period {
  int wait;  // seconds
  int limit; // seconds; 0: none
};

Period fs_period(uint32_t state) {
  switch (state) {
  case 0: return {5, 0};
  case 2: return {5, 60};
  case 6:
  case 99: return {1, 1};
  default: return {5, 30};
  }
}

// The wait of one pass, replaceable so that tests need not wait.
int (*fs_scale)(int seconds);
int fs_waitMs(int seconds) { return fs_scale ? fs_scale(seconds) : seconds * 1000; }

} // namespace

void SetWatchTimeScale(int (*toMs)(int seconds)) { fs_scale = toMs; }

namespace {

// One wait of a pass: the sockets of the wait set that became readable.
// 1 when some are, 0 on time-out, -1 on error.
struct Wake {
  SockSet set; // a copy: handling may change the wait set
  bool ready[SV_MAX_SOCKETS];
  bool isReady(PlSocket s) const {
    for (int32_t i = 0; i < set.count; ++i)
      if (set.socks[i] == s)
        return ready[i];
    return false;
  }
};

// Reads the gathered message of table entry i and dispatches it; end and
// err say how the stream goes on after the bytes gathered (see
// SetReadSource).
void fs_dispatchGathered(MngInfo *p, int i, int end, int err) {
  PlSocket c = p->clientSocks[i];
  SvGather &g = p->gather[i];
  SetReadSource(g.data, g.len, end, err);
  int got = ReadHttp(c, p);
  g.len = 0;
  HttpFrame_init(&g.frame, p->bufSize);
  g.since = 0;
  if (got < 0) {
    p->msgKind = 92;
    PutErrorDetail(SV_LINE_ROUTINE, "WatchSocket", 353, "ReadHttp", got, p->openCount, "?", PL_INVALID_SOCKET);
  } else if (got == 0) {
    p->msgKind = 91;
  }
  DispatchMessage(c, p);
}

bool fs_gathering(const MngInfo *p, int i) {
  return p->clientSocks[i] != PL_INVALID_SOCKET && p->gather[i].requester && p->gather[i].since != 0;
}

int fs_requesters(const MngInfo *p) {
  int n = 0;
  for (int32_t i = 0; i < SV_MAX_SOCKETS; ++i)
    if (fs_gathering(p, i))
      ++n;
  return n;
}

// The requester sending longest, or -1.
int fs_oldestRequester(const MngInfo *p) {
  int best = -1;
  for (int32_t i = 0; i <= p->clientTop && i < SV_MAX_SOCKETS; ++i)
    if (fs_gathering(p, i) && (best < 0 || p->gather[i].since < p->gather[best].since))
      best = i;
  return best;
}

// Milliseconds until the requester sending longest may give way at the
// cap (0: now), or -1 below the cap.
int fs_untilGiveWay(const MngInfo *p, uint64_t now) {
  if (fs_requesters(p) < kRequesterCap)
    return -1;
  int oldest = fs_oldestRequester(p);
  if (oldest < 0)
    return -1;
  int64_t left = static_cast<int64_t>(p->gather[oldest].since + kGiveWayMs) - static_cast<int64_t>(now);
  return left > 0 ? static_cast<int>(left) : 0;
}

// Milliseconds until the first connection runs out of time, or -1.
int fs_untilDeadline(const MngInfo *p, uint64_t now) {
  int64_t best = -1;
  for (int32_t i = 0; i <= p->clientTop && i < SV_MAX_SOCKETS; ++i) {
    if (p->clientSocks[i] == PL_INVALID_SOCKET || p->gather[i].since == 0)
      continue;
    int64_t left = static_cast<int64_t>(p->gather[i].since + kReceiveLimitMs) - static_cast<int64_t>(now);
    if (left < 0)
      left = 0;
    if (best < 0 || left < best)
      best = left;
  }
  return static_cast<int>(best);
}

// The first connection out of time gets the read error a receive limit
// gives: true when one did.
bool fs_expire(MngInfo *p, uint64_t now) {
  for (int32_t i = 0; i <= p->clientTop && i < SV_MAX_SOCKETS; ++i)
    if (p->clientSocks[i] != PL_INVALID_SOCKET && p->gather[i].since != 0 &&
        now >= p->gather[i].since + kReceiveLimitMs) {
      fs_dispatchGathered(p, i, 2, PL_SOCK_ERECVTIMEOUT);
      return true;
    }
  return false;
}

// Room in the table for one more requester: below the cap, or once the
// requester sending longest has given way (it gets the read error of its
// receive limit, early). False when none may give way yet.
bool fs_makeRoom(MngInfo *p, uint64_t now) {
  if (fs_untilGiveWay(p, now) != 0)
    return fs_requesters(p) < kRequesterCap;
  fs_dispatchGathered(p, fs_oldestRequester(p), 2, PL_SOCK_ERECVTIMEOUT);
  return true;
}

// Accepts on every readable listener, then gathers what the readable
// connections sent and dispatches the first whole message: one message
// per wake-up. True when a message was dispatched.
bool fs_serve(MngInfo *p, const Wake &w, int *acceptErrors) {
  for (uint32_t i = 0; i < p->listenCount && i < SV_MAX_SOCKETS; ++i) {
    PlSocket l = p->listenSocks[i];
    if (l == PL_INVALID_SOCKET || !w.isReady(l) || !fs_makeRoom(p, pl_monotonic_ms()))
      continue;
    PlSockAddr peer;
    PlSocket c = Accept(l, &peer, p);
    if (c == PL_INVALID_SOCKET) {
      PutErrorDetail(SV_LINE_ROUTINE, "WatchSocket", 303, "Accept", -1, p->openCount, "?", PL_INVALID_SOCKET);
      if (++*acceptErrors > 3) {
        *acceptErrors = 0;
        CloseListenSockets(p, 21818);
      }
      pl_sleep_ms(static_cast<unsigned>(fs_waitMs(1)));
      continue;
    }
    *acceptErrors = 0;
    if (RegisterConnection(c, p) == 0) {
      SvGather &g = p->gather[fs_indexOf(p, c)];
      g.since = pl_monotonic_ms();
      g.requester = 1;
    }
    // Take what else waits on this listener now, up to the cap: a full
    // listen queue would drop new requesters' connection attempts, which
    // the system retries only a second later.
    bool more = false;
    if (fs_requesters(p) < kRequesterCap && mwa_select(&l, 1, &more, 0) > 0 && more)
      --i;
  }
  for (int32_t i = 0; i <= p->clientTop && i < SV_MAX_SOCKETS; ++i) {
    PlSocket c = p->clientSocks[i];
    if (c == PL_INVALID_SOCKET || !w.isReady(c))
      continue;
    SvGather &g = p->gather[i];
    if (g.since == 0)
      g.since = pl_monotonic_ms();
    int end = 0, err = 0;
    // The frame decides a message by the time it fills the buffer (a
    // message is at most bufSize bytes), so there is always room here.
    long n = mwa_readsocket(c, g.data + g.len, sizeof g.data - static_cast<size_t>(g.len));
    if (n < 0) {
      err = mwa_getlasterror();
      if (err == PL_SOCK_EINTR)
        continue;
      end = 2;
    } else if (n == 0) {
      end = 1;
    } else {
      g.len += static_cast<int>(n);
    }
    if (end == 0 && HttpFrame_scan(&g.frame, g.data, g.len) == 0)
      continue;
    fs_dispatchGathered(p, i, end, err);
    return true;
  }
  return false;
}

} // namespace

int WatchSocket(MngInfo *p) {
  int selectErrors = 0, acceptErrors = 0;
  // The state under way and when it was entered: its limit counts from
  // there on the monotonic clock, whatever traffic comes meanwhile, so
  // that neither messages nor connections that come and go postpone it.
  uint32_t timedState = UINT32_MAX;
  uint64_t enteredAt = 0;
  for (;;) {
    // Top of a pass: listeners, then the state's wait period and limit.
    while (p->listenSock == PL_INVALID_SOCKET && InitListenSocket(p) == PL_INVALID_SOCKET) {
      PutErrorDetail(SV_LINE_ROUTINE, "WatchSocket", 182, "InitListenSocket", -1, p->openCount, "?", PL_INVALID_SOCKET);
      pl_sleep_ms(static_cast<unsigned>(fs_waitMs(1)));
    }
    Period period = fs_period(p->state);
    if (p->state != timedState) {
      timedState = p->state;
      enteredAt = pl_monotonic_ms();
    }
    for (;;) {
      if (p->quit)
        return 0;
      int type = p->callbackGetAsyncStopRequest ? p->callbackGetAsyncStopRequest() : 0;
      if (type) {
        StartAsyncStop(p, type);
        break;
      }
      MWA_CHECK(period.wait != 0);
      if (p->asyncStop && p->callbackStopProgress)
        p->callbackStopProgress();
      uint32_t before = p->state;
      int restart = WatchAgent(p, pl_monotonic_ms());
      if (p->state != before)
        break; // the agent ended or was started again: a new pass
      uint64_t now = pl_monotonic_ms();
      int stateLeft = -1;
      if (period.limit != 0) {
        int64_t left = static_cast<int64_t>(enteredAt) + fs_waitMs(period.limit) - static_cast<int64_t>(now);
        stateLeft = left > 0 ? static_cast<int>(left) : 0;
      }
      if (stateLeft == 0) {
        OnStateTimeout(p);
        if (exitRequested)
          return 0;
        timedState = UINT32_MAX; // whatever state follows is timed afresh
        break;
      }
      // At the cap the listeners wait until a requester may give way.
      Wake w;
      w.set = p->readSet;
      int giveWay = fs_untilGiveWay(p, now);
      if (giveWay > 0)
        for (uint32_t i = 0; i < p->listenCount && i < SV_MAX_SOCKETS; ++i)
          SockSet_remove(&w.set, p->listenSocks[i]);
      int waitMs = fs_waitMs(period.wait);
      int deadline = fs_untilDeadline(p, now);
      if (giveWay > 0 && (deadline < 0 || giveWay < deadline))
        deadline = giveWay;
      if (restart >= 0 && (deadline < 0 || restart < deadline))
        deadline = restart;
      if (stateLeft > 0 && (deadline < 0 || stateLeft < deadline))
        deadline = stateLeft;
      bool short_wait = deadline >= 0 && deadline < waitMs;
      int r = mwa_select(w.set.socks, w.set.count, w.ready, short_wait ? deadline : waitMs);
      // A connection out of time gets its read error on every turn, not
      // only on a quiet one: a peer that keeps sending cannot hold off the
      // others' limits. Like a message, it restarts the pass.
      if (fs_expire(p, pl_monotonic_ms()))
        break;
      if (r == 0)
        continue; // a state limit or a restart that is due comes next turn
      if (r < 0) {
        int e = mwa_getlasterror();
        if (e != PL_SOCK_EINTR) {
          PutErrorDetail(SV_LINE_SYSCALL, "WatchSocket", 260, "select", e, p->openCount, "?", PL_INVALID_SOCKET);
          PutSystemError(e);
        }
        if (++selectErrors > 3) {
          selectErrors = 0;
          CloseListenSockets(p, 21818);
        }
        pl_sleep_ms(static_cast<unsigned>(fs_waitMs(1)));
        break;
      }
      selectErrors = 0;
      // Part of a message restarts nothing: the pass goes on waiting.
      if (fs_serve(p, w, &acceptErrors))
        break;
    }
  }
}
