// Control message framing: one HTTP/1.0 exchange per message.
#pragma once
#include <cstdint>

#include "daemon.h"

// Request kinds the daemon sends to the agent.
enum { SV_ACS_NOTICE = 201, SV_ACS_RESET = 202, SV_ACS_STOP = 203, SV_ACS_SAFESTOP = 204, SV_ACS_NOTICESTOP = 205 };
// Reply kinds the daemon sends to requesters.
enum {
  SV_TALV_OPENED = 101,
  SV_TALV_CLOSED = 102,
  SV_TALV_FAILED = 103,
  SV_TALV_STOPPED = 104,
  SV_COMMON_OPENED = 105,
  SV_COMMON_CLOSED = 106,
  SV_COMMON_FAILED = 107,
};

// Reads one message from sock (or from the bytes SetReadSource gave) into
// buf and classifies it: the bytes taken; 0 when the stream ended before
// the message was whole; -1 on a read error, and for a message longer
// than the largest (logged as a read error).
int ReadHttp(PlSocket sock, MngInfo *pMngInfo);
// The framing ReadHttp reads with, for the watch loop to tell when a
// gathered message is whole: scan the bytes gathered so far (data holds
// them all, len of them) as often as more come; the frame's done (also
// returned) says whole (1), longer than the largest message (2), or more
// bytes needed (0). Once done, pos is what the message took.
void HttpFrame_init(HttpFrame *f, int bufSize);
int HttpFrame_scan(HttpFrame *f, const char *data, int len);
// The bytes a connection has sent so far, for the next ReadHttp on it to
// read instead of the socket; after them the stream ends (end 1), fails
// with err (end 2), or goes on from the socket (end 0). Cleared by
// ReadHttp.
void SetReadSource(const char *data, int len, int end, int err);
int Writen(PlSocket sock, const char *data, int length, MngInfo *pMngInfo);
int SendAgent(MngInfo *pMngInfo, int kind);
int OpenAgentSocket(MngInfo *pMngInfo, int kind);
int SendClient(PlSocket sock, MngInfo *pMngInfo, int kind);
// The message kind of a body read on sock (0 when none matches).
uint32_t ClassifyBody(const char *body, PlSocket sock, const MngInfo *pMngInfo);
// "Mon, 20 Apr 2009 01:20:29 GMT" for a time in seconds since 1970 (UTC);
// false when it cannot be converted.
bool FormatHttpDate(long long unixSeconds, char *buf, int size);
// Replaces the clock of the reply header (tests); null restores it.
void SetHttpClock(long long (*now)());
