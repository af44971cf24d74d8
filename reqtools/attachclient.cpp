/*
 * Runs one command against a JVM through its attach mechanism. ac_request builds the request and
 * ac_run opens the connection and sends it. ac_run then reads until the peer stops, the size cap
 * is passed or one overall deadline ends. ac_parse_reply splits off the status line, and the text
 * is escaped before it is returned. ac_jcmd wraps a diagnostic command, and ac_explain words any
 * error of ac_run for the user.
 */
#include "attachclient.h"

#include <cerrno>
#include <cstring>

#include "mwa_textsafe.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syserr.h"

namespace {

const size_t kArgMax = 1024;           // the JVM's limit for an argument
const size_t kReplyMax = 256u << 20;   // a class histogram is far smaller

} // namespace

std::string ac_request(const char *command, const char *arg0, const char *arg1, const char *arg2) {
  std::string r("1", 2); // "1" and its NUL
  for (const char *s : {command, arg0, arg1, arg2}) {
    // A null or overlong argument is sent as an empty field, so the request always has four
    // NUL-ended fields after the version.
    if (s && strlen(s) <= kArgMax)
      r += s;
    r.push_back('\0');
  }
  return r;
}

bool ac_parse_reply(const char *data, size_t len, int *status, std::string *text) {
  size_t i = 0;
  bool negative = i < len && data[i] == '-';
  if (negative)
    ++i;
  long long v = 0;
  size_t digits = 0;
  // At most 10 digits are read, so v cannot overflow long long; "0\nok" gives status 0 and text
  // "ok".
  for (; i < len && data[i] >= '0' && data[i] <= '9' && digits < 10; ++i, ++digits)
    v = v * 10 + (data[i] - '0');
  // Rejects a reply with no digits, or with anything but a line end right after them, including an
  // eleventh digit.
  if (digits == 0 || i >= len || data[i] != '\n')
    return false;
  *status = static_cast<int>(negative ? -v : v);
  text->assign(data + i + 1, len - i - 1);
  return true;
}

int ac_run(unsigned long pid, const char *command, const char *arg0, const char *arg1, const char *arg2,
           int timeout_ms, long long reply_ms, int *status, std::string *text) {
  PlAttach *a = nullptr;
  int e = pl_attach_open(pid, timeout_ms, &a);
  if (e != 0)
    return e;
  std::string req = ac_request(command, arg0, arg1, arg2);
  e = pl_attach_send(a, req.data(), req.size());
  std::string reply;
  char buf[65536];
  // One deadline covers the whole reply: each receive waits only for the time left, so a peer
  // sending a byte now and then cannot stretch it.
  const long long deadline = static_cast<long long>(pl_monotonic_ms()) + reply_ms;
  while (e == 0) {
    size_t got = 0;
    const long long left = deadline - static_cast<long long>(pl_monotonic_ms());
    if (left <= 0) {
      e = ETIMEDOUT;
      break;
    }
    e = pl_attach_recv(a, buf, sizeof buf, static_cast<int>(left), &got);
    // A receive that returns no bytes is taken as the end of the reply.
    if (e != 0 || got == 0)
      break;
    // Checked before appending, so the buffered reply never grows past kReplyMax.
    if (reply.size() + got > kReplyMax) {
      e = EMSGSIZE;
      break;
    }
    reply.append(buf, got);
  }
  // Closed on every path once open, before the reply is judged.
  pl_attach_close(a);
  if (e != 0)
    return e;
  if (!ac_parse_reply(reply.data(), reply.size(), status, text))
    return EBADMSG;
  // Whatever the JVM says reaches a terminal or a profile: nothing in it
  // may act on the terminal of whoever reads it.
  *text = mwa_shown_text(*text, true);
  return 0;
}

int ac_jcmd(unsigned long pid, const std::string &line, int timeout_ms, long long reply_ms, int *status,
            std::string *text) {
  return ac_run(pid, "jcmd", line.c_str(), nullptr, nullptr, timeout_ms, reply_ms, status, text);
}

std::string ac_explain(int err, unsigned long pid) {
  const std::string p = std::to_string(pid);
  switch (err) {
  case ESRCH: return "can't communicate with process " + p + ".";
  case EPERM:
    return "the attach socket or trigger file of process " + p +
           " belongs to another user or is a link; nothing was sent.";
  case ETIMEDOUT:
    return "process " + p + " did not answer through its attach mechanism (started with "
           "-XX:+DisableAttachMechanism, or not responding).";
  case ENOTSUP:
    return "can't communicate with process " + p + ". No agent serves it; load one with: jcmd " + p +
           " JVMTI.agent_load <folder of this tool>" + pl_path_sep + "tovxjvm.dll";
  case EBADMSG: return "process " + p + " gave an answer that is not one of its attach mechanism.";
  // Any other errno is worded by the C runtime, through a buffer of 128 bytes.
  default: {
    char why[128];
    pl_strerror(err, why, sizeof why);
    return "can't communicate with process " + p + " through its attach mechanism (" + why + ").";
  }
  }
}
