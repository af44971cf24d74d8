/*
 * Frames and classifies the daemon's HTTP/1.0 control messages, and sends its requests and
 * replies. ReadHttp takes bytes one at a time through fs_myRead into p->buf until HttpFrame_scan
 * reports the message whole or too long. fs_myRead reads first from bytes given by SetReadSource,
 * then from the socket through a 4096-byte read-ahead. ClassifyBody then maps the body's leading
 * keyword to p->msgKind. SendClient answers requesters. SendAgent connects to the agent's local
 * port (IPv6 loopback first, then IPv4), keeps the socket in the request kind's MngInfo slot,
 * posts the request and sets p->state. ReadHttp empties the read-ahead at its start and end and
 * drops the given bytes at its end.
 */
#include "sv_http.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mwa_error.h"
#include "mwa_socket.h"
#include "mwa_system.h"
#include "sv_error.h"
#include "sv_watch.h"

namespace {

// Read-ahead of the message being read. It is emptied at the start of
// every message, so bytes one peer sent past its message never reach
// another connection.
struct ReadAhead {
  char buf[4096];
  // count is the number of bytes held and pos the next one to hand out; pos >= count means empty.
  long count;
  long pos;
};
ReadAhead fs_ahead;
// Clock for the reply's date headers; null means time().
long long (*fs_now)();

// What the watch loop gathered for the message being read.
struct ReadSource {
  // data is null when no bytes were given. pos indexes the next of len given bytes. end says what
  // follows them: 0 the socket, 1 end of stream, 2 a failure with err.
  const char *data;
  int len, pos, end, err;
};
ReadSource fs_source;

struct Keyword {
  const char *word;
  uint32_t kind;
  bool anyCase;
  int traffic;
};

// Matching is by prefix, so whatever follows the keyword in the body (such as "\r\n") is ignored,
// and the first matching entry wins. Only the three stop words are compared without regard to
// case.
const Keyword fs_keywords[] = {
    {"TALVAgent-OPEN", 1, false, 21801},         {"CommonAgent-OPEN", 6, false, 21842},
    {"TALVAgent-CLOSE", 2, false, 21803},        {"CommonAgent-CLOSE", 7, false, 21843},
    {"TALVAgent-STOP", 3, true, 21835},          {"TALVAgent-SAFESTOP", 4, true, 21836},
    {"TALVAgent-NOTICESTOP", 5, true, 21841},    {"TALVAgent-REMOTESTARTING", 31, false, 21806},
    {"TALVAgent-LOCALSTARTING", 33, false, 21807}, {"TALVAgent-RESET", 32, false, 21813},
};

bool fs_startsWith(const char *text, const char *word, bool anyCase) {
  size_t n = strlen(word);
  return anyCase ? mwa_strnicmp(text, word, n) == 0 : strncmp(text, word, n) == 0;
}

const char *fs_requestBody(int kind) {
  switch (kind) {
  case SV_ACS_NOTICE: return "ACS-NOTICE";
  case SV_ACS_RESET: return "ACS-RESET";
  case SV_ACS_STOP: return "ACS-STOP";
  case SV_ACS_SAFESTOP: return "ACS-SAFESTOP";
  case SV_ACS_NOTICESTOP: return "ACS-NOTICESTOP";
  default: return nullptr;
  }
}

// Every kind other than the first three, SV_ACS_NOTICESTOP included, maps to safeStopSock, so the
// safe-stop and notice-stop requests share one slot.
PlSocket *fs_slot(MngInfo *p, int kind) {
  switch (kind) {
  case SV_ACS_NOTICE: return &p->noticeSock;
  case SV_ACS_RESET: return &p->resetSock;
  case SV_ACS_STOP: return &p->stopSock;
  default: return &p->safeStopSock;
  }
}

int fs_recvFailed(PlSocket sock, MngInfo *p, int err) {
  PutErrorDetail(SV_LINE_SYSCALL, "fs_myRead", 31, "mwa_readsocket", err, p->openCount, "?", sock);
  PutSystemError(err);
  return -1;
}

// 1 with a byte in *out, 0 at end of stream, -1 after logging a failure. When the given bytes run
// out with end 0, reading goes on from the socket.
int fs_myRead(PlSocket sock, MngInfo *pMngInfo, char *out) {
  if (fs_source.data) {
    if (fs_source.pos < fs_source.len) {
      *out = fs_source.data[fs_source.pos++];
      return 1;
    }
    if (fs_source.end == 1)
      return 0;
    if (fs_source.end == 2)
      return fs_recvFailed(sock, pMngInfo, fs_source.err);
  }
  if (fs_ahead.pos >= fs_ahead.count) {
    long n;
    for (;;) {
      n = mwa_readsocket(sock, fs_ahead.buf, sizeof fs_ahead.buf);
      if (n >= 0)
        break;
      int err = mwa_getlasterror();
      // An interrupted read is retried rather than reported.
      if (err == PL_SOCK_EINTR)
        continue;
      return fs_recvFailed(sock, pMngInfo, err);
    }
    // A zero-byte read means the peer closed the connection.
    if (n == 0)
      return 0;
    fs_ahead.count = n;
    fs_ahead.pos = 0;
  }
  *out = fs_ahead.buf[fs_ahead.pos++];
  return 1;
}

// The log lines of a failed read, as the read routines write them: the
// receive, the line and the message.
int fs_readFailed(PlSocket sock, MngInfo *p, int err) {
  fs_recvFailed(sock, p, err);
  PutErrorDetail(SV_LINE_ROUTINE, "Readline", 67, "fs_myRead", -1, p->openCount, "?", sock);
  PutErrorDetail(SV_LINE_ROUTINE, "ReadHttp", 38, "Readline", -1, p->openCount, "?", sock);
  return -1;
}

// Compares the line as the read stores it: a C string, so a zero byte
// ends it.
bool fs_lineIs(const char *line, const char *text) { return strcmp(line, text) == 0; }

} // namespace

// Keyword messages are logged and return their table kind; a RESET also logs 21010. ACS-OK and
// ACS-NG answers are logged, then mapped by the slot the socket holds: ACS-OK on resetSock gives
// 45, ACS-NG on stopSock gives 42.
uint32_t ClassifyBody(const char *body, PlSocket sock, const MngInfo *p) {
  for (const Keyword &k : fs_keywords)
    if (fs_startsWith(body, k.word, k.anyCase)) {
      PutTrafficMessage(k.traffic, sock);
      if (k.kind == 32)
        PutMessage(21010);
      return k.kind;
    }
  bool ok = fs_startsWith(body, "ACS-OK", false);
  bool ng = !ok && fs_startsWith(body, "ACS-NG", false);
  if (!ok && !ng)
    return 0;
  PutTrafficMessage(ok ? 21811 : 21812, sock);
  if (ng)
    PutMessage(21011);
  // Empty slots hold PL_INVALID_SOCKET, so an invalid socket would match an empty slot; it is
  // rejected before the slot comparisons.
  if (sock == PL_INVALID_SOCKET)
    return 0;
  if (sock == p->noticeSock)
    return ok ? 47 : 48;
  if (sock == p->resetSock)
    return ok ? 45 : 46;
  if (sock == p->safeStopSock)
    return ok ? 43 : 44;
  if (sock == p->stopSock)
    return ok ? 41 : 42;
  return 0; // an answer on a connection that holds no slot
}

// Reading of the given bytes always restarts at the first one.
void SetReadSource(const char *data, int len, int end, int err) { fs_source = {data, len, 0, end, err}; }

// A bodyStart of -1 marks that the headers are still being read.
void HttpFrame_init(HttpFrame *f, int bufSize) {
  f->room = bufSize;
  f->pos = f->lineStart = 0;
  f->bodyStart = -1;
  f->contentLength = 0;
  f->done = 0;
}

// One line at a time, as a line reader with the room left stores it: up
// to a line feed, or room - 1 bytes when no line feed comes first (the
// whole room then counts as used); with room 1 or less, an empty line
// that uses one. Before the body a "Content-Length: " line gives the
// body's length and an empty line ends the headers: the body then has
// its length + 1 of room, so that it ends after exactly that many bytes.
// A declared body longer than the room, or room running out before the
// body ends, is a message longer than the largest.
int HttpFrame_scan(HttpFrame *f, const char *data, int len) {
  while (f->done == 0) {
    if (f->room <= 0) {
      f->done = 2;
      break;
    }
    int stored = 0, used = 1;
    if (f->room > 1) {
      bool lineEnd = false;
      // The line ends at a line feed, or when it reaches room - 1 bytes.
      while (!lineEnd && f->pos - f->lineStart < f->room - 1) {
        // Returns leaving lineStart and pos in place, so the next call with more bytes resumes the
        // same line.
        if (f->pos >= len)
          return 0;
        lineEnd = data[f->pos++] == '\n';
      }
      stored = f->pos - f->lineStart;
      used = lineEnd ? stored : f->room;
    }
    char line[SV_MAX_MESSAGE];
    // The copy used for header matching is cut to SV_MAX_MESSAGE - 1 bytes; the frame still counts
    // every byte.
    int copy = stored < static_cast<int>(sizeof line) ? stored : static_cast<int>(sizeof line) - 1;
    memcpy(line, data + f->lineStart, static_cast<size_t>(copy));
    line[copy] = '\0';
    f->lineStart = f->pos;
    f->room -= used;
    if (f->bodyStart < 0) {
      if (const char *cl = strstr(line, "Content-Length: ")) {
        // 16 is the length of "Content-Length: ". A negative value counts as no body.
        f->contentLength = strtoll(cl + 16, nullptr, 10);
        if (f->contentLength < 0)
          f->contentLength = 0;
      } else if (fs_lineIs(line, "\r\n") || fs_lineIs(line, "\n")) {
        f->bodyStart = f->pos;
        // A body that cannot fit ends the frame. With 100 bytes of room left, a Content-Length of
        // 200 gives done 2.
        if (f->room < f->contentLength) {
          f->done = 2;
          break;
        }
        // With Content-Length 12 the room becomes 13, so the line rule reads at most 12 body bytes
        // and then leaves room 1, which marks the frame whole. A length of 0 gives room 1 and the
        // frame is whole at once.
        f->room = static_cast<int32_t>(f->contentLength) + 1;
      }
    }
    if (f->bodyStart >= 0 && f->room <= 1)
      f->done = 1;
  }
  return f->done;
}

int ReadHttp(PlSocket sock, MngInfo *p) {
  p->msgKind = 0;
  fs_ahead.count = fs_ahead.pos = 0;
  HttpFrame f;
  // The frame's room is capped at SV_MAX_MESSAGE even when the buffer is larger.
  HttpFrame_init(&f, p->bufSize < SV_MAX_MESSAGE ? p->bufSize : SV_MAX_MESSAGE);
  int len = 0, got = 0;
  // Every scan is given all the bytes read so far. The frame's positions make each scan continue
  // from where the previous one stopped.
  while (HttpFrame_scan(&f, p->buf, len) == 0) {
    int r = fs_myRead(sock, p, p->buf + len);
    if (r < 0) {
      PutErrorDetail(SV_LINE_ROUTINE, "Readline", 67, "fs_myRead", -1, p->openCount, "?", sock);
      got = -1;
      break;
    }
    // This leaves done at 0, so ReadHttp logs the short message and returns 0.
    if (r == 0)
      break; // the peer closed before the message was whole
    ++len;
  }
  if (f.done == 1) {
    // The body is terminated so ClassifyBody can compare it as a C string.
    p->buf[f.pos] = '\0';
    p->msgKind = ClassifyBody(p->buf + f.bodyStart, sock, p);
    got = f.pos;
  } else if (f.done == 2) {
    // An oversized message is logged like a failed receive, with EMSGSIZE as the error number, and
    // returns -1.
    got = fs_readFailed(sock, p, PL_SOCK_EMSGSIZE);
  } else {
    PutErrorDetail(SV_LINE_ROUTINE, "ReadHttp", 38, "Readline", got, p->openCount, "?", sock);
  }
  fs_ahead.count = fs_ahead.pos = 0;
  fs_source = {};
  return got;
}

// Loops until every byte is written and retries interrupted writes. A zero-byte write counts as a
// failure. Returns length, or -1 after logging.
int Writen(PlSocket sock, const char *data, int length, MngInfo *p) {
  int sent = 0;
  while (sent < length) {
    long n = mwa_writesocket(sock, data + sent, static_cast<size_t>(length - sent));
    if (n <= 0) {
      int err = mwa_getlasterror();
      if (err == PL_SOCK_EINTR)
        continue;
      PutErrorDetail(SV_LINE_SYSCALL, "Writen", 31, "mwa_writesocket", err, p->openCount, "?", sock);
      PutSystemError(err);
      return -1;
    }
    sent += static_cast<int>(n);
  }
  return length;
}

bool FormatHttpDate(long long unixSeconds, char *buf, int size) {
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm *tm = gmtime(&t);
  // The range checks keep the day and month indexes inside their tables.
  if (!tm || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11)
    return false;
  int n = snprintf(buf, static_cast<size_t>(size), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm->tm_wday],
                   tm->tm_mday, months[tm->tm_mon], tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
  // A result cut short by the buffer's size returns false.
  return n > 0 && n < size;
}

void SetHttpClock(long long (*now)()) { fs_now = now; }

// An unknown kind returns -1 and writes nothing. One timestamp fills the Expires, Date and
// Last-Modified headers, and is empty when it cannot be formatted. The traffic line is logged only
// after the whole reply is written.
int SendClient(PlSocket sock, MngInfo *p, int kind) {
  static const struct {
    int kind;
    const char *body;
    int traffic;
  } replies[] = {{SV_TALV_OPENED, "TALVAgent-OPENED", 21802},   {SV_TALV_CLOSED, "TALVAgent-CLOSED", 21804},
                 {SV_TALV_FAILED, "TALVAgent-FAILED", 21805},   {SV_TALV_STOPPED, "TALVAgent-STOPPED", 21837},
                 {SV_COMMON_OPENED, "CommonAgent-OPENED", 21844}, {SV_COMMON_CLOSED, "CommonAgent-CLOSED", 21845},
                 {SV_COMMON_FAILED, "CommonAgent-FAILED", 21846}};
  const char *body = nullptr;
  int traffic = 0;
  for (const auto &r : replies)
    if (r.kind == kind) {
      body = r.body;
      traffic = r.traffic;
    }
  if (!body)
    return -1;
  char date[64] = "";
  if (!FormatHttpDate(fs_now ? fs_now() : static_cast<long long>(time(nullptr)), date, sizeof date))
    date[0] = '\0';
  int blen = static_cast<int>(strlen(body));
  int n = mwa_snprintf(p->buf, 8192,
                       "HTTP/1.0 200 OK\r\nExpires: %s\r\nDate: %s\r\nAllow: GET,HEAD,POST,TRACE,OPTIONS\r\n"
                       "Content-Type: text/plain\r\nLast-Modified: %s\r\nServer: VoxhelmAgentDaemon/%s (%s)\r\n"
                       "CommonAgent-Port: %d\r\nContent-Length: %d\r\nConnection: close\r\nPragma: no-cache\r\n\r\n%s",
                       date, date, date, mwa_getversionmarketing(), mwa_getversiontechnical(), p->httpPort, blen, body);
  if (n < 0)
    return -1;
  int rc = Writen(sock, p->buf, n, p);
  if (rc < 0) {
    PutErrorDetail(SV_LINE_ROUTINE, "SendClient", 199, "Writen", rc, p->openCount, body, sock);
    PutMessage(21013);
    return rc;
  }
  PutTrafficMessage(traffic, sock);
  return rc;
}

PlSocket SockConnectIPv6(MngInfo *p) {
  int err = 0;
  PlSocket s = Socket(PL_AF_INET6, p, &err);
  if (s == PL_INVALID_SOCKET) {
    // A host without IPv6 is not logged, since OpenAgentSocket then tries IPv4. A failed IPv6
    // connect is not logged either, for the same reason.
    if (err != PL_SOCK_EAFNOSUPPORT) {
      PutErrorDetail(SV_LINE_ROUTINE, "SockConnectIPv6", 86, "Socket(AF_INET6)", err, p->openCount, "?", PL_INVALID_SOCKET);
      PutMessage(21004);
    }
    return PL_INVALID_SOCKET;
  }
  MwaSockAddr addr;
  int rc = mwa_getloopback6(&addr, p->localPort);
  if (rc != 0) {
    PutErrorDetail(SV_LINE_ROUTINE, "SockConnectIPv6", 78, "getaddrinfo", rc, p->openCount, "?", PL_INVALID_SOCKET);
    PutMessage(21004);
    mwa_closesocket(s);
    return PL_INVALID_SOCKET;
  }
  if (mwa_connect(s, &addr) != 0) {
    mwa_closesocket(s);
    return PL_INVALID_SOCKET;
  }
  return s;
}

// Unlike the IPv6 attempt, every failure here is logged, because no fallback follows.
PlSocket SockConnectIPv4(MngInfo *p) {
  int err = 0;
  PlSocket s = Socket(PL_AF_INET, p, &err);
  if (s == PL_INVALID_SOCKET) {
    PutErrorDetail(SV_LINE_ROUTINE, "SockConnectIPv4", 25, "Socket(AF_INET)", err, p->openCount, "?", PL_INVALID_SOCKET);
    PutMessage(21004);
    return PL_INVALID_SOCKET;
  }
  MwaSockAddr addr;
  mwa_setloopback4(&addr, p->localPort);
  if (mwa_connect(s, &addr) != 0) {
    int e = mwa_getlasterror();
    PutErrorDetail(SV_LINE_SYSCALL, "SockConnectIPv4", 40, "connect(AF_INET)", e, p->openCount, "?", PL_INVALID_SOCKET);
    PutSystemError(e);
    PutMessage(21005);
    mwa_closesocket(s);
    return PL_INVALID_SOCKET;
  }
  return s;
}

// The socket goes into the kind's slot only once RegisterConnection accepts it.
int OpenAgentSocket(MngInfo *p, int kind) {
  PlSocket s = SockConnectIPv6(p);
  if (s == PL_INVALID_SOCKET)
    s = SockConnectIPv4(p);
  if (s == PL_INVALID_SOCKET)
    return -1;
  if (RegisterConnection(s, p) != 0)
    return -1;
  *fs_slot(p, kind) = s;
  return 0;
}

// fs_requestBody rejects unknown kinds first, so the tables below are indexed only with 0 to 4.
// Any socket already in the slot is closed before a new one is opened.
int SendAgent(MngInfo *p, int kind) {
  const char *line = fs_requestBody(kind);
  if (!line)
    return -1;
  PlSocket *slot = fs_slot(p, kind);
  if (*slot != PL_INVALID_SOCKET)
    CloseAcs(*slot, p);
  int rc = OpenAgentSocket(p, kind);
  if (rc != 0) {
    PutErrorDetail(SV_LINE_ROUTINE, "SendAgent", 126, "OpenAgentSocket", rc, p->openCount, line, PL_INVALID_SOCKET);
    return rc;
  }
  char body[32];
  // The "\r\n" is part of the counted body: "ACS-STOP\r\n" gives Content-Length 10.
  int blen = snprintf(body, sizeof body, "%s\r\n", line);
  int n = mwa_snprintf(p->buf, 8192,
                       "POST /service/Control HTTP/1.0\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: localhost:%u\r\n"
                       "User-Agent: TALVAgentDaemon\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
                       static_cast<unsigned>(p->localPort), blen, body);
  PlSocket s = *slot;
  rc = n < 0 ? -1 : Writen(s, p->buf, n, p);
  if (rc < 0) {
    PutErrorDetail(SV_LINE_ROUTINE, "SendAgent", 103, "Writen", rc, p->openCount, line, s);
    PutMessage(21004);
    CloseAcs(s, p);
    return rc;
  }
  static const int traffic[] = {21808, 21809, 21810, 21838, 21840};
  static const uint32_t states[] = {3, 4, 5, 5, 5};
  PutTrafficMessage(traffic[kind - SV_ACS_NOTICE], s);
  p->state = states[kind - SV_ACS_NOTICE];
  return rc;
}
