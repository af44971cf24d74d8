// The daemon's state machine: what each control message and each state's
// time-out does.
#pragma once
#include <cstdint>

#include "daemon.h"

// Daemon-wide values of the state machine.
extern int exitRequested;
extern int remoteStartingSeen;
extern int localStartingSeen;

void DispatchMessage(PlSocket c, MngInfo *pMngInfo);
void OnStateTimeout(MngInfo *pMngInfo);
void AnswerOpeners(MngInfo *pMngInfo);
void FailOpeners(MngInfo *pMngInfo);
int HasOpenWaiter(MngInfo *pMngInfo);
void StopIfIdle(MngInfo *pMngInfo);

// The agent's process and stop requests (sv_processstop).
void KillAgentTree(MngInfo *pMngInfo);
void HandleStopRequest(PlSocket s, MngInfo *pMngInfo);
void StartAsyncStop(MngInfo *pMngInfo, int type);
void FinishPendingStop(MngInfo *pMngInfo, int stopped);
PlSocket FindStopRequester(MngInfo *pMngInfo);

// Always-on mode: notices an agent process that ended on its own (state 1
// to 0) and starts it again after a delay (1 s, doubling to 60 s while it
// keeps ending; 1 s again after a run of 10 minutes). Called at every turn
// of the watch loop; the milliseconds until it wants to be called again
// (the next restart, or the next look at a running agent), or -1.
int WatchAgent(MngInfo *pMngInfo, uint64_t now);
