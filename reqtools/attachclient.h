// The JVM's own attach mechanism as the request tools use it where no
// agent serves a JVM: HotSpot's protocol 1 (the one jcmd speaks).
#pragma once
#include <cstddef>
#include <string>

// A request: "1", the command and three arguments, each ended by a NUL
// (an argument of more than 1024 bytes, which the JVM refuses, gives "").
std::string ac_request(const char *command, const char *arg0, const char *arg1, const char *arg2);

// A reply: a status line (a decimal number and a line end), then the
// command's text. True with both when the bytes start with a status line.
bool ac_parse_reply(const char *data, size_t len, int *status, std::string *text);

// Runs one command against JVM pid: connects (starting the JVM's listener
// when needed, waiting up to timeout_ms), sends, reads the reply to its
// end within reply_ms in all (a JVM that sends a byte now and then holds
// the tool no longer). 0 with the status and the text, its control
// characters but line ends and tabs escaped, or an errno value of the platform's attach (ESRCH: not a JVM;
// EPERM: another user's socket or trigger; ETIMEDOUT: the JVM did not
// answer, attach disabled; ENOTSUP: Windows; EBADMSG: a reply without a
// status line; EMSGSIZE: a reply past 256 MiB).
int ac_run(unsigned long pid, const char *command, const char *arg0, const char *arg1, const char *arg2,
           int timeout_ms, long long reply_ms, int *status, std::string *text);
// A diagnostic command, as jcmd sends it.
int ac_jcmd(unsigned long pid, const std::string &line, int timeout_ms, long long reply_ms, int *status,
            std::string *text);

// What an attach failure means to the user, after "TOOL: ".
std::string ac_explain(int err, unsigned long pid);
