/*
 * Turns each control message, chosen by msgKind, into a move of the state machine in
 * MngInfo::state. Opens and closes keep openCount, the agent's starting and answer messages move
 * the state on, and an agent request socket that closes early makes the state fall back.
 * Requesters waiting for an open are answered all together by AnswerOpeners or FailOpeners.
 * OnStateTimeout settles a state whose time limit ran out, and WatchAgent restarts an always-on
 * agent after a growing delay.
 */
#include "sv_dispatch.h"

#include "sv_error.h"
#include "sv_http.h"
#include "sv_watch.h"

// Set only when a start runs out of time, either with the process gone or with it killed before
// both starting messages have ever been seen.
int exitRequested;
// Set by the first kind 31 or 33 message and never cleared here, unlike remoteStarting and
// localStarting, which each start resets.
int remoteStartingSeen;
int localStartingSeen;

namespace {

void fs_answerOpeners(MngInfo *p, bool opened) {
  // Answering closes, which takes each off the list: answer a copy.
  WaitList all = p->openWaiters;
  p->openWaiters = WaitList{};
  // Kind 6 gets the COMMON replies and any other kind the TALV ones.
  for (int32_t i = 0; i < all.count; ++i) {
    bool common = all.items[i].kind == 6;
    SendClient(all.items[i].sock, p,
               common ? (opened ? SV_COMMON_OPENED : SV_COMMON_FAILED) : (opened ? SV_TALV_OPENED : SV_TALV_FAILED));
    CloseClient(all.items[i].sock, p);
  }
  all.count = 0;
  p->openWaiters = all; // keeps its memory for the next ones
}

// Chooses the reply by the current msgKind rather than by a stored kind, then closes the
// requester.
void fs_openReply(MngInfo *p, PlSocket c, bool opened) {
  bool common = p->msgKind == 6;
  SendClient(c, p, common ? (opened ? SV_COMMON_OPENED : SV_COMMON_FAILED) : (opened ? SV_TALV_OPENED : SV_TALV_FAILED));
  CloseClient(c, p);
}

void fs_logState(uint32_t from, uint32_t to) { PutStatusMessage(21817, static_cast<int>(from), static_cast<int>(to)); }

// After a request the agent could not be sent: when its process has
// ended, the daemon is in state 0 at once (rather than after the state's
// time limit). True when it moved.
bool fs_agentGone(MngInfo *p) {
  if (IsAgentRunning(p))
    return false;
  fs_logState(p->state, 0);
  p->state = 0;
  return true;
}

// The opener waits for the agent; when no more can wait it is answered
// FAILED at once, and holds nothing open.
bool fs_wait(PlSocket c, MngInfo *p) {
  if (WaitForAnswer(p, &p->openWaiters, c) == 0)
    return true;
  // No room to wait: the open counted by fs_open is taken back before the requester is refused.
  p->openCount--;
  fs_openReply(p, c, false);
  return false;
}

void fs_open(PlSocket c, MngInfo *p) {
  p->openCount++;
  // An agent found dead while a request was sent to it is started for
  // the opener, as in state 0.
  if (p->state == 1 && SendAgent(p, SV_ACS_RESET) < 0 && !fs_agentGone(p)) {
    // The send failed, yet the process still runs, so the opener is refused without waiting.
    fs_openReply(p, c, false);
    return;
  }
  switch (p->state) {
  case 0:
    // The opener is queued before the start, so a failed ExecAgent answers it FAILED through
    // FailOpeners together with any others.
    if (!fs_wait(c, p))
      break;
    if (ExecAgent(p)) {
      // State 1 is reached only after fs_starting has seen both starting messages, so both flags
      // start cleared.
      p->state = 2;
      p->remoteStarting = p->localStarting = 0;
    } else {
      p->openCount--;
      FailOpeners(p);
    }
    break;
  case 3:
    fs_openReply(p, c, true);
    break;
  case 6:
  // The opener is queued and then failed at once, together with every other waiter.
  case 99:
    if (fs_wait(c, p))
      FailOpeners(p);
    break;
  default: // 1 (the reset is on its way), 2, 4, 5: waits
    fs_wait(c, p);
    break;
  }
}

// Replies CLOSED (COMMON for kind 7, TALV otherwise), then lowers the count without letting it go
// below zero. In state 1 the last close may ask the agent to stop.
void fs_close(PlSocket c, MngInfo *p) {
  SendClient(c, p, p->msgKind == 7 ? SV_COMMON_CLOSED : SV_TALV_CLOSED);
  CloseClient(c, p);
  if (p->openCount > 0)
    p->openCount--;
  if (p->state == 1)
    StopIfIdle(p);
}

// Only when both starting messages have arrived during state 2 does the agent count as started. A
// stop asked for in the meantime then wins over the waiting openers. Otherwise the openers are
// answered and a notice is sent, and if no notice goes out an idle agent is asked to stop.
void fs_starting(PlSocket c, MngInfo *p) {
  CloseClient(c, p);
  if (p->state != 2 || !p->remoteStarting || !p->localStarting)
    return;
  p->state = 1;
  if (p->pendingStop != 0) {
    p->msgKind = p->pendingStop;
    HandleStopRequest(FindStopRequester(p), p);
    return;
  }
  if (HasOpenWaiter(p))
    AnswerOpeners(p);
  if (p->noNotice == 0 && p->talvOpen == 1 && SendAgent(p, SV_ACS_NOTICE) >= 0)
    return;
  StopIfIdle(p);
}

// Refuses every opener and clears the count. A process that still runs leaves state 99 for the
// time limit to settle; otherwise a pending stop is finished with 1 and the state is 0.
void fs_reset(PlSocket c, MngInfo *p) {
  CloseClient(c, p);
  p->openCount = 0;
  FailOpeners(p);
  if (IsAgentRunning(p)) {
    p->state = 99;
  } else {
    FinishPendingStop(p, 1);
    p->state = 0;
  }
}

void fs_answer(PlSocket c, MngInfo *p) {
  uint32_t k = p->msgKind;
  CloseAcs(c, p);
  // Each answer acts only in the state that asked for it. A late answer in any other state just
  // closes its socket.
  switch (k) {
  case 47:
  case 48:
    // 47 and 48 both end the TALV side, and 47 also stops any further notices.
    if (k == 47)
      p->noNotice = 1;
    p->talvOpen = 0;
    if (p->state == 3) {
      p->state = 1;
      StopIfIdle(p);
    }
    break;
  case 45:
    if (p->state == 4) {
      p->state = 1;
      AnswerOpeners(p);
      if (p->noNotice == 0 && p->talvOpen == 1)
        SendAgent(p, SV_ACS_NOTICE);
    }
    break;
  case 46:
    if (p->state == 4) {
      p->state = 1;
      FailOpeners(p);
    }
    break;
  case 41:
  case 43:
    if (p->state == 5) {
      p->state = 6;
      FailOpeners(p);
    }
    break;
  case 42:
    if (p->state == 5) {
      FinishPendingStop(p, 0);
      p->state = 1;
      FailOpeners(p);
    }
    break;
  case 44:
    if (p->state == 5) {
      // A kind 3 stop that waited for this answer is handled now. Any other stop is finished with
      // 0, and waiting openers get a fresh reset, failed at once if it cannot be sent.
      if (p->pendingStop == 3) {
        p->state = 1;
        p->msgKind = 3;
        HandleStopRequest(FindStopRequester(p), p);
      } else {
        FinishPendingStop(p, 0);
        p->state = 1;
        if (HasOpenWaiter(p) && SendAgent(p, SV_ACS_RESET) < 0)
          FailOpeners(p);
      }
    }
    break;
  default:
    break;
  }
}

// Messages of no known kind. An agent request socket that arrives here closed before its answer
// came, and the state that waited on it falls back.
void fs_other(PlSocket c, MngInfo *p) {
  if (c == PL_INVALID_SOCKET)
    return;
  if (c == p->noticeSock) {
    CloseAcs(c, p);
    if (p->state == 3) {
      p->state = 1;
      StopIfIdle(p);
    }
  } else if (c == p->resetSock) {
    CloseAcs(c, p);
    if (p->state == 4) {
      p->state = 1;
      FailOpeners(p);
    }
  } else if (c == p->safeStopSock || c == p->stopSock) {
    CloseAcs(c, p);
    if (p->state == 5) {
      FailOpeners(p);
      if (IsAgentRunning(p)) {
        FinishPendingStop(p, 0);
        p->state = 1;
      } else {
        FinishPendingStop(p, 1);
        p->state = 0;
      }
    }
  } else {
    CloseClient(c, p);
  }
}

const int kFirstDelayMs = 1000, kLastDelayMs = 60000;
const uint64_t kSettledMs = 10 * 60 * 1000; // a run this long resets the delay
const int kPollMs = 1000;                     // how often a running agent is looked at

} // namespace

void AnswerOpeners(MngInfo *p) { fs_answerOpeners(p, true); }
void FailOpeners(MngInfo *p) { fs_answerOpeners(p, false); }

int HasOpenWaiter(MngInfo *p) { return p->openWaiters.count > 0 ? 1 : 0; }

// Asks for a safe stop only when nobody holds the agent open and always-on is off.
void StopIfIdle(MngInfo *p) {
  if (p->openCount <= 0 && p->alwaysOn == 0)
    SendAgent(p, SV_ACS_SAFESTOP);
}

void DispatchMessage(PlSocket c, MngInfo *p) {
  switch (p->msgKind) {
  case 1:
    p->talvOpen = 1;
    fs_open(c, p);
    break;
  case 6:
    fs_open(c, p);
    break;
  case 2:
  case 7:
    fs_close(c, p);
    break;
  case 3:
  case 4:
  case 5:
    HandleStopRequest(c, p);
    break;
  case 31:
    remoteStartingSeen = 1;
    p->remoteStarting = 1;
    fs_starting(c, p);
    break;
  case 33:
    localStartingSeen = 1;
    p->localStarting = 1;
    fs_starting(c, p);
    break;
  case 32:
    fs_reset(c, p);
    break;
  case 41: case 42: case 43: case 44: case 45: case 46: case 47: case 48:
    fs_answer(c, p);
    break;
  default:
    fs_other(c, p);
    break;
  }
}

// Called when the current state has run past its time limit. States 1 and 3 and unknown states
// move to 0 only once the process has gone, while states 2, 4 and 5 give up and fail every opener.
void OnStateTimeout(MngInfo *p) {
  switch (p->state) {
  case 0:
    break;
  case 1:
    if (!IsAgentRunning(p)) {
      fs_logState(1, 0);
      p->state = 0;
    }
    break;
  case 2:
    PutMessage(21006);
    FailOpeners(p);
    p->state = 99;
    if (IsAgentRunning(p)) {
      KillAgentTree(p);
      FinishPendingStop(p, 1);
      fs_logState(2, 99);
      // A killed start asks the daemon to exit unless both starting messages have been seen at
      // some time since launch.
      if (!(localStartingSeen && remoteStartingSeen))
        exitRequested = 1;
    } else {
      FinishPendingStop(p, 1);
      fs_logState(2, 0);
      p->state = 0;
      exitRequested = 1;
    }
    break;
  case 3:
    if (!IsAgentRunning(p)) {
      CloseAcs(p->noticeSock, p);
      fs_logState(3, 0);
      p->state = 0;
    }
    break;
  case 4:
    PutMessage(21008);
    CloseAcs(p->resetSock, p);
    FailOpeners(p);
    if (IsAgentRunning(p)) {
      fs_logState(4, 1);
      p->state = 1;
    } else {
      fs_logState(4, 0);
      p->state = 0;
    }
    break;
  case 5:
    PutMessage(21008);
    CloseAcs(p->noticeSock, p);
    CloseAcs(p->resetSock, p);
    CloseAcs(p->safeStopSock, p);
    CloseAcs(p->stopSock, p);
    FailOpeners(p);
    if (IsAgentRunning(p)) {
      FinishPendingStop(p, 0);
      fs_logState(5, 1);
      p->state = 1;
    } else {
      FinishPendingStop(p, 1);
      fs_logState(5, 0);
      p->state = 0;
    }
    break;
  default:
    if (!IsAgentRunning(p)) {
      FinishPendingStop(p, 1);
      fs_logState(p->state, 0);
      p->state = 0;
    }
    break;
  }
}

// Returns how many milliseconds to wait before the next call. That is 1000 while the agent runs in
// state 1, the time left before a pending restart, 0 when a restart is due, and -1 when nothing is
// timed.
int WatchAgent(MngInfo *p, uint64_t now) {
  SvRestart &r = p->restart;
  if (p->alwaysOn != 1)
    return -1;
  if (p->state == 1) {
    // Marks the first poll in state 1 after a start, so the time the run lasted can be measured
    // when it ends.
    if (r.startedAt == 0)
      r.startedAt = now;
    if (!IsAgentRunning(p)) {
      fs_logState(1, 0);
      p->state = 0;
    }
  }
  if (p->state != 0) {
    r.at = 0;
    return p->state == 1 ? kPollMs : -1;
  }
  // State 0 in always-on mode: the agent is down and nobody asked for it
  // (a requested stop ends the daemon), whichever way it came here: start
  // it again after a delay that grows while it keeps ending, and starts
  // small again once it has run for a while.
  if (r.at == 0) {
    // A run of 10 minutes or more starts the delay at 1 s again. An agent that keeps dying waits
    // 1, 2, 4, ... s, up to 60 s.
    if (r.delayMs == 0 || (r.startedAt != 0 && now - r.startedAt >= kSettledMs))
      r.delayMs = kFirstDelayMs;
    PutStatusMessage(21850, r.delayMs / 1000, 0);
    r.at = now + static_cast<uint64_t>(r.delayMs);
    r.startedAt = 0;
  } else if (now >= r.at) {
    r.at = 0;
    PutStatusMessage(21851, ++r.attempts, 0);
    if (ExecAgent(p)) {
      p->state = 2;
      p->remoteStarting = p->localStarting = 0;
    } else {
      // A failed start is tried again after the same delay, and the delay still doubles for the
      // following attempt.
      r.at = now + static_cast<uint64_t>(r.delayMs);
    }
    r.delayMs = r.delayMs * 2 > kLastDelayMs ? kLastDelayMs : r.delayMs * 2;
  }
  if (r.at == 0)
    return -1;
  return now >= r.at ? 0 : static_cast<int>(r.at - now);
}
