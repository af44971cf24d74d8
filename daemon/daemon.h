// The daemon's context record and its routines.
#pragma once
#include <cstdint>

#include "platform/net.h"

struct MwaProcess;

enum { SV_MAX_SOCKETS = 64 };
// The largest control message: what one message may fill of the buffer
// (bufSize) and what a connection gathers before it is read.
enum { SV_MAX_MESSAGE = 4096 };
// Requesters that may wait for an answer at once; one more is answered
// FAILED at once. Each holds a socket, so this stays well inside the
// descriptor limit a process is usually given (1024).
enum { SV_MAX_WAITERS = 512 };

// Up to 64 sockets in insertion order.
struct SockSet {
  int32_t count;
  PlSocket socks[SV_MAX_SOCKETS];
};

// Requesters waiting for an answer (an open or a stop), in arrival order.
// They are out of the connection table and the wait set: nothing more is
// read from them, so any number of them holds no table entry the agent's
// connections need.
struct SvWaiter {
  PlSocket sock;
  uint32_t kind; // the message kind it sent
};
struct WaitList {
  int32_t count;
  int32_t room;
  SvWaiter *items;
};

// Framing of one incoming control message over the bytes at hand, line
// by line with the room rules of the read: resumable as more bytes come.
struct HttpFrame {
  int32_t room;      // what is left of bufSize
  int32_t pos;       // bytes taken
  int32_t lineStart; // where the line under way began
  int32_t bodyStart; // -1 before the empty line
  int64_t contentLength;
  int32_t done; // 0: more bytes needed; 1: whole; 2: longer than the largest message
};

// What a connection of the table has sent of its message so far: bytes
// are gathered as they come, and a message is read and dispatched only
// once it is whole, so a slow peer holds nobody else.
struct SvGather {
  char data[SV_MAX_MESSAGE];
  int32_t len;
  HttpFrame frame;
  uint64_t since;     // accept or first byte (monotonic ms); 0: no time limit runs
  uint32_t requester; // 1: accepted, not one of the daemon's own
};

// Restarts of an always-on agent that ended without being asked.
struct SvRestart {
  uint64_t at;        // when to start it again; 0: none pending
  uint64_t startedAt; // when it was first seen running after a start
  int32_t delayMs;    // the next delay
  int32_t attempts;
};

// The daemon's one context record.
struct MngInfo {
  uint32_t msgKind;
  int32_t bufSize;
  char *buf;
  PlSocket *clientSocks;
  uint32_t maxFd;
  int32_t clientTop;
  int64_t openCount;
  WaitList openWaiters; // kinds 1 and 6 (CommonAgent-OPEN)
  WaitList stopWaiters;
  SockSet readSet;
  uint32_t state;
  int32_t remoteStarting;
  int32_t localStarting;
  uint32_t alwaysOn;
  int32_t noNotice;
  uint32_t talvOpen;
  PlSocket listenSock;
  PlSocket listenSocks[SV_MAX_SOCKETS];
  uint32_t listenCount;
  PlSocket noticeSock, resetSock, safeStopSock, stopSock;
  uint16_t agentPort;
  uint16_t localPort;
  uint16_t httpPort;
  uint32_t pendingStop;
  uint32_t asyncStop;
  uint32_t quit;
  MwaProcess *agentProcess;
  int (*callbackGetAsyncStopRequest)();
  void (*callbackSetAsyncStopResult)(int);
  void (*callbackStopProgress)(); // each turn of the watch loop while a stop runs
  const char *const *agentArgs;
  uint32_t maxMemorySize;
  int32_t maxStackSize;
  SvGather *gather; // one per entry of clientSocks
  SvRestart restart;
};

// Start-up (wm_tcpserv).
int TcpservMain(int argc, char **argv);
int InitTcpserv(MngInfo *pMngInfo, int argc, char **argv, const char *const *scriptArgs);
int ServerMain();
void ShutdownDaemon();
MngInfo *GetMngInfo();

// Service mode (wm_tcpserv): the status record and the stop-request cell.
enum { TCPSERV_ASYNC_STOP_SAFE = 1, TCPSERV_ASYNC_STOP_FORCE = 2 };
void SetServiceState(uint32_t state, uint32_t win32Exit, uint32_t specificExit, uint32_t checkPoint,
                     uint32_t waitHint);
void ReportServiceState();
// A pending state (start or stop) moves on: its checkpoint advances, for
// the service manager only (not logged).
void ReportServiceProgress();
int ExchangeStopRequest(int value);
// Seams for tests: the control handler and the stop-result routine as
// the service manager and the watch loop call them, and the record.
void ServiceControlForTest(uint32_t control);
void SetAsyncStopResultForTest(int stopped);
const struct PlServiceStatus *GetServiceStatusForTest();

// Configuration (sv_config).
int GetAgentArgData(MngInfo *pMngInfo, int argc, char **argv);
// The same, reading the given file (GetAgentArgData reads
// ../agent/config/server.properties).
int GetAgentArgDataFrom(MngInfo *pMngInfo, const char *path);

// Start-up files (sv_addon).
int AddAddOnPath();
int GetCurrentProps_win();
// 0 when nobody but the system, the administrators and the daemon's own
// account may change the installation's folders and the files the
// daemon runs; else the reason logged and 2.
int CheckInstallProtected();

// The agent (sv_processstop) and the watch loop (sv_watch).
int ExecAgent(MngInfo *pMngInfo); // 1 when the agent process was created
int IsAgentRunning(MngInfo *pMngInfo);
int WatchSocket(MngInfo *pMngInfo);
