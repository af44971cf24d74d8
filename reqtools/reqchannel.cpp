#include "reqchannel.h"

#include <cerrno>
#include <cstring>

#include "mwa_textsafe.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/inroot.h"
#include "platform/mailslot.h"
#include "platform/procinfo.h"
#include "platform/signals.h"
#include "platform/syserr.h"

// The channel's names come from the codec; the rest is each tool's own.
#define RC_NAMES(t) rq_tools[t].name, rq_tools[t].tag, rq_tools[t].lock_base, rq_tools[t].req_base
const RcProfile rc_profiles[3] = {
    {RC_NAMES(RQ_MEMSNAP), "Force VM to output Extended HeapDump: ? (y/n) ",
     "usage: memsnap [-name][-dir][-start][-stop] -p process-id \n", 120000, 2000, 2000, false, true},
    {RC_NAMES(RQ_COLLECTNOW), "Force VM to execute GC: ? (y/n) ",
     "usage: collectnow [-f|-i][-v][-s] -p process-id \n", 200, 3000, 3, true, false},
    {RC_NAMES(RQ_OBJTALLY), "Force VM to output ZentrakJavaHeapProfile: ? (y/n) ",
     "usage: objtally [-f|-i] [-class classname] -p process-id \n", 0, 3000, 3, true, false},
};
#undef RC_NAMES

namespace {

const long long kMaxValue = 2147483647LL;

// The channel the interruption handler cleans up after.
RcChannel *volatile fs_active = nullptr;

// Reads an option value that holds decimal digits only, up to kMaxValue.
// An empty value reads as 0. False for any other character or a larger
// value.
bool fs_readNumber(const char *text, long *out) {
  long long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + (*p - '0');
    if (v > kMaxValue)
      return false;
  }
  *out = static_cast<long>(v);
  return true;
}

// memsnap's reading: decimal digits accumulated modulo 2^32 and taken as
// a signed 32-bit value, so an overlong value is never undefined. False
// for any other character.
bool fs_readRaw(const char *text, long *out) {
  uint32_t v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10u + static_cast<uint32_t>(*p - '0');
  }
  *out = static_cast<int32_t>(v);
  return true;
}

void fs_onInterrupt(int sig) {
  (void)sig;
  RcChannel *ch = fs_active;
  if (ch) {
    if (ch->req_path[0])
      rc_remove_work_file(ch->err, ch->prof->name, ch->req_path, ch->tmpdir);
    if (ch->lock_path[0])
      rc_remove_work_file(ch->err, ch->prof->name, ch->lock_path, ch->tmpdir);
    if (ch->extra_cleanup)
      ch->extra_cleanup();
    fflush(ch->err);
  }
  // A trigger file the attach wait made goes too.
  pl_attach_cleanup();
  pl_exit_now(1);
}

void fs_cantCreate(RcChannel *ch) {
  fprintf(ch->err, "%s: can't create work file at temporary directory, this request canceled\n",
          ch->prof->name);
}

} // namespace

int rc_parse_options(const RcProfile *prof, int argc, char **argv, RcToolOption tool_option,
                     void *ctx, RcOptions *opts, std::string *msgs) {
  opts->pid = 0;
  opts->have_pid = false;
  opts->limit = prof->default_limit;
  opts->force = false;
  bool bad = argc < 2;
  const char *rawPid = nullptr; // memsnap's -p as written
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-')
      continue; // neither an option nor a value: ignored
    if (strcmp(arg, "-p") == 0 || strcmp(arg, "-t") == 0) {
      const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
      if (!value || value[0] == '-') {
        bad = true;
        continue;
      }
      ++i;
      long v;
      if (prof->raw_numbers && arg[1] == 'p') {
        rawPid = value;
        opts->have_pid = true;
      } else if (prof->raw_numbers ? !fs_readRaw(value, &v) : !fs_readNumber(value, &v)) {
        bad = true;
      } else if (arg[1] == 't') {
        opts->limit = v;
      } else if (opts->have_pid) {
        bad = true;
      } else {
        opts->pid = static_cast<unsigned long>(v);
        opts->have_pid = true;
      }
    } else if (strcmp(arg, "-f") == 0) {
      opts->force = true;
    } else if (strcmp(arg, "-i") == 0) {
      opts->force = false;
    } else if (!tool_option || !tool_option(ctx, argc, argv, &i, &bad)) {
      *msgs += std::string(prof->name) + ": illegal option -- " + (arg + 1) + "\n";
      bad = true;
    }
  }
  if (bad || !opts->have_pid) {
    *msgs += prof->usage;
    return 1;
  }
  if (rawPid) {
    long v;
    if (!fs_readRaw(rawPid, &v)) {
      *msgs += std::string(rawPid) + ": No such process\n";
      return 1;
    }
    if (v == 0) {
      *msgs += std::string(rawPid) + ": Not owner\n";
      return 1;
    }
    opts->pid = static_cast<unsigned long>(static_cast<uint32_t>(v));
  }
  if (opts->pid == 0) {
    *msgs += "0: Not owner\n";
    return 1;
  }
  return -1;
}

bool rc_confirm(const RcProfile *prof, FILE *in, FILE *err) {
  fputs(prof->prompt, err);
  fflush(err);
  int c = fgetc(in);
  return c == 'y' || c == 'Y';
}

void rc_init(RcChannel *ch, const RcProfile *prof, unsigned long pid) {
  memset(ch, 0, sizeof *ch);
  ch->prof = prof;
  ch->pid = pid;
  ch->own_pid = pid;
  ch->err = stderr;
  ch->sleep_ms = pl_sleep_ms;
}

int rc_install_handlers(RcChannel *ch) {
  fs_active = ch;
  int e = pl_on_interrupt(fs_onInterrupt);
  if (e) {
    fprintf(ch->err, "%s: unexpected error occurred: %s (errno=%d)\n", ch->prof->name, "signal()", e);
    return 1;
  }
  return -1;
}

int rc_prepare(RcChannel *ch) {
  // A JVM in a container meets the tool in its own /tmp, reached here
  // through its root; anywhere else in the tool's temporary folder.
  int n = ch->root[0] ? snprintf(ch->tmpdir, sizeof ch->tmpdir, "%s/tmp", ch->root)
                      : pl_temp_dir(ch->tmpdir, sizeof ch->tmpdir);
  if (n <= 0 || n >= RC_PATH_MAX) {
    ch->tmpdir[0] = '\0';
    fprintf(ch->err, "%s: can't get temporary directory, this request canceled\n", ch->prof->name);
    return 1;
  }
  snprintf(ch->jvm_dir, sizeof ch->jvm_dir, "%s", ch->root[0] ? "/tmp" : ch->tmpdir);
  char lock[RC_PATH_MAX];
  if (!rq_file_name(lock, ch->tmpdir, ch->prof->lock_base, ch->own_pid)) {
    fputs("os_snprintf: error\n", ch->err);
    return 1;
  }
  memcpy(ch->lock_path, lock, sizeof lock);
  // A lock left by a killed run goes silently; one we cannot delete is
  // somebody's request in progress.
  if (pl_file_exists(ch->lock_path) && pl_file_delete(ch->lock_path) != 0 &&
      pl_file_exists(ch->lock_path)) {
    fprintf(ch->err, "%d: Now processing previous request, this request canceled\n",
            static_cast<int>(ch->pid));
    return 1;
  }
  char req[RC_PATH_MAX];
  if (!rq_file_name(req, ch->tmpdir, ch->prof->req_base, ch->own_pid)) {
    fputs("os_snprintf: error\n", ch->err);
    return 1;
  }
  memcpy(ch->req_path, req, sizeof req);
  return -1;
}

bool rc_lock_request(RcChannel *ch) { return rq_lock(ch->lock_path); }

bool rc_unlock_request(RcChannel *ch) { return rq_unlock(ch->lock_path); }

int rc_check_reply(RcChannel *ch) {
  if (!rc_lock_request(ch))
    return RC_REPLY_PENDING;
  int result;
  FILE *fp = pl_file_open(ch->req_path, "r", 0, nullptr);
  if (!fp) {
    result = RC_REPLY_NO_FILE;
  } else {
    char line[RC_PATH_MAX];
    if (!fgets(line, sizeof line, fp)) {
      result = RC_REPLY_EMPTY;
    } else if (rq_is_refused(line)) {
      // The whole (small) file, for the reason on its last line.
      std::string content = line;
      size_t n;
      while (content.size() < 65536 && (n = fread(line, 1, sizeof line, fp)) > 0)
        content.append(line, n);
      if (!rq_refusal_reason(content, ch->refusal, sizeof ch->refusal))
        snprintf(ch->refusal, sizeof ch->refusal, "no reason given");
      // The reason is the JVM's text, for a terminal.
      snprintf(ch->refusal, sizeof ch->refusal, "%s", mwa_shown_text(ch->refusal).c_str());
      result = RC_REPLY_REFUSED;
    } else {
      result = rq_is_answered(line) ? RC_REPLY_ANSWERED : RC_REPLY_PENDING;
      if (result == RC_REPLY_ANSWERED) {
        std::string content = line;
        size_t n;
        while (content.size() < 65536 && (n = fread(line, 1, sizeof line, fp)) > 0)
          content.append(line, n);
        ch->served[0] = '\0';
        if (rq_served_text(content, ch->served, sizeof ch->served))
          snprintf(ch->served, sizeof ch->served, "%s", mwa_shown_text(ch->served).c_str());
      }
    }
    fclose(fp);
  }
  if (!rc_unlock_request(ch))
    return RC_REPLY_UNLOCK_FAILED;
  return result;
}

int rc_send_request(RcChannel *ch, const std::vector<std::string> &lines) {
  int r = rc_check_reply(ch);
  if (r == RC_REPLY_UNLOCK_FAILED)
    return 1;
  if (r == RC_REPLY_PENDING || !rc_lock_request(ch)) {
    fs_cantCreate(ch);
    return 1;
  }
  // Never through a link, never another user's file: the directory may
  // be shared by every user of the machine.
  FILE *fp = pl_file_open(ch->req_path, "w", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
  if (!fp) {
    fs_cantCreate(ch);
    rc_unlock_request(ch);
    return 1;
  }
  bool written = rq_write_request(fp, pl_filetime_now(), lines);
  written = fflush(fp) == 0 && written;
  written = fclose(fp) == 0 && written;
  if (!rc_unlock_request(ch))
    return 1;
  if (!written) {
    pl_file_delete(ch->req_path);
    fs_cantCreate(ch);
    return 1;
  }

  char slotName[64];
  rq_mailslot_name(ch->own_pid, slotName, sizeof slotName);
  char msg[RQ_WAKEUP_MAX];
  int len = rq_build_wakeup(ch->prof->tag, ch->jvm_dir, msg, sizeof msg);
  PlMailslot *slot = nullptr;
  int e = len < 0 ? EINVAL : pl_mailslot_open_at(ch->root, slotName, &slot);
  // A mailslot another user made under the JVM's name (before the JVM
  // could) would learn this user's temporary folder: nothing is sent.
  bool foreign = e == 0 && pl_mailslot_server_is(slot, ch->pid) == 0;
  if (e == 0 && !foreign)
    e = pl_mailslot_write(slot, msg, static_cast<size_t>(len));
  if (foreign || e != 0) {
    if (foreign)
      fprintf(ch->err, "%s: the mailslot of process %d belongs to another user; nothing was sent.", ch->prof->name,
              static_cast<int>(ch->pid));
    else if (e == ENOENT && !pl_attach_supported())
      // No agent's mailslot, and no other way in: name the way to load it.
      fprintf(ch->err,
              "%s: can't communicate with process %d. If it is a JVM, no agent serves it: load one with jcmd %d "
              "JVMTI.agent_load <folder of this tool>%ctovxjvm.dll",
              ch->prof->name, static_cast<int>(ch->pid), static_cast<int>(ch->pid), pl_path_sep);
    else
      fprintf(ch->err, "%s: can't communicate with process %d.", ch->prof->name, static_cast<int>(ch->pid));
    pl_file_delete(ch->req_path);
    pl_mailslot_close(slot);
    if (ch->extra_cleanup)
      ch->extra_cleanup();
    return 1;
  }
  pl_mailslot_close(slot);
  return -1;
}

RcWait rc_wait_for_reply(RcChannel *ch, long limit) {
  if (limit < 0)
    return RC_WAIT_TIMEOUT;
  if (limit == 0) {
    // Without a limit any change counts: answered, emptied or deleted.
    int r = rc_check_reply(ch);
    while (r == RC_REPLY_PENDING) {
      ch->sleep_ms(ch->prof->poll_ms);
      r = rc_check_reply(ch);
    }
    return r == RC_REPLY_UNLOCK_FAILED ? RC_WAIT_UNLOCK_FAILED : r == RC_REPLY_REFUSED ? RC_WAIT_REFUSED : RC_WAIT_ANSWERED;
  }
  long long elapsed = 0;
  do {
    ch->sleep_ms(ch->prof->poll_ms);
    if (ch->prof->vanish_is_error) {
      int e = 0;
      FILE *fp = pl_file_open(ch->req_path, "r", 0, &e);
      if (fp)
        fclose(fp);
      else if (e == ENOENT) {
        fprintf(ch->err, "%s: unexpected error occurred: %s (errno=%d)\n", ch->prof->name,
                "fopen()", e);
        return RC_WAIT_VANISHED;
      }
    }
    int r = rc_check_reply(ch);
    if (r == RC_REPLY_UNLOCK_FAILED)
      return RC_WAIT_UNLOCK_FAILED;
    if (r == RC_REPLY_ANSWERED)
      return RC_WAIT_ANSWERED;
    if (r == RC_REPLY_REFUSED)
      return RC_WAIT_REFUSED;
    elapsed += ch->prof->poll_add;
  } while (elapsed < limit);
  return RC_WAIT_TIMEOUT;
}

int rc_finish_answered(RcChannel *ch) {
  if (!rc_lock_request(ch)) {
    fs_cantCreate(ch);
    return 1;
  }
  pl_file_delete(ch->req_path);
  if (!rc_unlock_request(ch))
    return 1;
  return -1;
}

int rc_finish_timeout(RcChannel *ch) {
  fprintf(ch->err, "%d: Timeout occurred. Java process not responding.\n", static_cast<int>(ch->pid));
  // A file the JVM removed meanwhile counts as deleted.
  bool gone = pl_file_delete(ch->req_path) == 0 || !pl_file_exists(ch->req_path);
  for (int retry = 0; !gone && retry < 3; ++retry) {
    ch->sleep_ms(1000);
    gone = pl_file_delete(ch->req_path) == 0 || !pl_file_exists(ch->req_path);
  }
  if (!gone) {
    fprintf(ch->err, "%s: please delete %s in \"%s\".\n", ch->prof->name,
            ch->req_path + strlen(ch->tmpdir) + 1, ch->tmpdir);
    return 2;
  }
  if (ch->extra_cleanup)
    ch->extra_cleanup();
  return 2;
}

void rc_remove_work_file(FILE *err, const char *name_word, const char *path, const char *dir) {
  if (pl_file_delete(path) == 0 || !pl_file_exists(path))
    return;
  size_t dlen = strlen(dir);
  const char *name = path;
  if (strncmp(path, dir, dlen) == 0 && path[dlen] == pl_path_sep)
    name = path + dlen + 1;
  fprintf(err, "%s: please delete %s in \"%s\".\n", name_word, name, dir);
}

int rc_exchange(RcChannel *ch, long limit, const std::vector<std::string> &lines) {
  int rc = rc_send_request(ch, lines);
  if (rc >= 0)
    return rc;
  switch (rc_wait_for_reply(ch, limit)) {
  case RC_WAIT_ANSWERED:
    return rc_finish_answered(ch);
  case RC_WAIT_REFUSED:
    // The JVM said why it did not serve the request: the user reads that
    // rather than a time-out.
    fprintf(ch->err, "%s: %s\n", ch->prof->name, ch->refusal);
    rc_finish_answered(ch);
    return 1;
  case RC_WAIT_TIMEOUT:
    return rc_finish_timeout(ch);
  case RC_WAIT_VANISHED:
  case RC_WAIT_UNLOCK_FAILED:
    break;
  }
  return 1;
}

int rc_check_reach(RcChannel *ch, PlProcView *v, bool *other) {
  ch->own_pid = ch->pid;
  ch->root[0] = '\0';
  *other = pl_proc_view(ch->pid, v) == 0 && (v->other_user || v->root[0]);
  if (*other && !pl_is_root()) {
    fprintf(ch->err, "%s: process %d runs as another user%s; only root can reach it from here.", ch->prof->name,
            static_cast<int>(ch->pid), v->root[0] ? " in a container" : "");
    return 1;
  }
  if (*other) {
    ch->own_pid = v->own_pid;
    snprintf(ch->root, sizeof ch->root, "%s", v->root);
    // One handle on the process and its root, taken now: every name in
    // its file system is resolved inside it from here on, and a pid that
    // goes to another process meanwhile reaches nothing.
    int e = pl_inroot_pin(ch->pid);
    if (e != 0 && e != ENOTSUP) {
      fprintf(ch->err, "%s: can't communicate with process %d.", ch->prof->name, static_cast<int>(ch->pid));
      return 1;
    }
  }
  return -1;
}

bool rc_agent_serves(const RcChannel *ch) {
  char name[64];
  rq_mailslot_name(ch->own_pid, name, sizeof name);
  PlMailslot *slot = nullptr;
  int e = pl_mailslot_open_at(ch->root, name, &slot);
  pl_mailslot_close(slot);
  return e != ENOENT;
}

std::string rc_host_path(const RcChannel *ch, const std::string &jvm_path) { return ch->root + jvm_path; }

void rc_say_container_without_agent(const RcChannel *ch) {
  if (!ch->root[0])
    return;
  fprintf(ch->err,
          "%s: process %d runs in a container (its pid %lu there) and carries no agent: the JVM's attach mechanism "
          "serves it. To load the agent, its library must be inside the container: jcmd %lu JVMTI.agent_load "
          "<the library's path in the container>\n",
          ch->prof->name, static_cast<int>(ch->pid), ch->own_pid, ch->own_pid);
}

long long rc_attach_reply_ms(const RcProfile *prof, long limit) {
  const long long unit = prof->poll_add > 0 ? prof->poll_ms / prof->poll_add : 1; // ms per unit
  const long long ms = limit > 0 ? limit * (unit > 0 ? unit : 1) : 3600000LL;
  return ms > rc_attach_timeout(prof, limit) ? ms : rc_attach_timeout(prof, limit);
}

int rc_attach_timeout(const RcProfile *prof, long limit) {
  const long long unit = prof->poll_add > 0 ? prof->poll_ms / prof->poll_add : 1; // ms per unit
  const long long ms = limit > 0 ? limit * (unit > 0 ? unit : 1) : 10000;
  return static_cast<int>(ms < 10000 ? ms : 10000);
}

int rc_run_tool(RcChannel *ch, const RcProfile *prof, int argc, char **argv, RcToolOption tool_option, void *ctx,
                std::vector<std::string> (*lines)(const void *ctx), RcAttach attach,
                void (*on_agent)(RcChannel *ch, const void *ctx), int (*agent_done)(RcChannel *ch, const void *ctx)) {
  rc_init(ch, prof, 0);
  int rc = rc_install_handlers(ch);
  if (rc >= 0)
    return rc;
  RcOptions opts;
  std::string msgs;
  rc = rc_parse_options(prof, argc, argv, tool_option, ctx, &opts, &msgs);
  fputs(msgs.c_str(), stderr);
  if (rc >= 0)
    return rc;
  if (!opts.force && !rc_confirm(prof, stdin, stderr))
    return 1;
  ch->pid = opts.pid;
  // A JVM of another user, or in a container (its own mount namespace):
  // root acts as the JVM's user (the JVM answers only its own), anyone
  // else is told why not.
  PlProcView v;
  bool other = false;
  if ((rc = rc_check_reach(ch, &v, &other)) >= 0)
    return rc;
  // Either channel as the JVM's user, from the first file on (a stale
  // lock is deleted as that user too): the agent reads only request
  // files it may open, the attach mechanism answers only its own user.
  if (other && (rc = rc_act_as(ch, v)) >= 0)
    return rc;
  if ((rc = rc_prepare(ch)) >= 0) {
    pl_act_as_self();
    return rc;
  }
  if (attach && !rc_agent_serves(ch) && pl_attach_is_jvm(ch->pid) == 1) {
    rc_say_container_without_agent(ch);
    rc = attach(ch, opts.limit, ctx);
    pl_act_as_self();
    return rc;
  }
  if (on_agent)
    on_agent(ch, ctx);
  rc = rc_exchange(ch, opts.limit, lines(ctx));
  pl_act_as_self();
  if (rc < 0 && agent_done)
    rc = agent_done(ch, ctx);
  return rc >= 0 ? rc : 0;
}

int rc_act_as(RcChannel *ch, const PlProcView &v) {
  ch->acts_as = true;
  ch->uid = v.uid;
  ch->gid = v.gid;
  if (int e = pl_act_as(v.uid, v.gid)) {
    char why[128];
    fprintf(ch->err, "%s: cannot act as the user of process %d (%s).", ch->prof->name, static_cast<int>(ch->pid),
            pl_strerror(e, why, sizeof why));
    return 1;
  }
  return -1;
}
