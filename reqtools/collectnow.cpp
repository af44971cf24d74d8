/*
 * Implements the collectnow tool on top of the shared request runner. cn_main passes the runner
 * the option hook, the request lines for an agent, the path taken when no agent serves the JVM,
 * and a note for when one does. The -v and -s options become request lines. Without an agent, a
 * jcmd GC.run is sent instead.
 */
#include "collectnow.h"

#include <cstdio>
#include <cstring>

#include "attachclient.h"
#include "reqchannel.h"

// Returns false for any option but -v and -s, so the option is not taken here.
bool cn_tool_option(void *ctx, int, char **argv, int *i, bool *) {
  CnSettings *s = static_cast<CnSettings *>(ctx);
  if (strcmp(argv[*i], "-v") == 0)
    s->verbose = true;
  else if (strcmp(argv[*i], "-s") == 0)
    s->s_line = true;
  else
    return false;
  return true;
}

std::vector<std::string> cn_request_lines(const CnSettings &s) {
  std::vector<std::string> lines;
  if (s.verbose)
    lines.push_back("-v\n");
  if (s.s_line)
    lines.push_back("-s\n");
  return lines;
}

// No agent: the JVM's own full collection (jcmd GC.run).
int cn_attach(RcChannel *ch, long limit, const void *ctx) {
  const CnSettings &s = *static_cast<const CnSettings *>(ctx);
  const int pid = static_cast<int>(ch->pid);
  if (s.verbose)
    fprintf(ch->err, "collectnow: no agent serves process %d: through the JVM's attach mechanism (GC.run)\n", pid);
  int status = 0;
  std::string text;
  int e = ac_jcmd(ch->pid, "GC.run", rc_attach_timeout(ch->prof, limit),
                  rc_attach_reply_ms(ch->prof, limit), &status, &text);
  if (e != 0) {
    fprintf(ch->err, "collectnow: %s", ac_explain(e, ch->pid).c_str());
    return 1;
  }
  // A nonzero status is the JVM's refusal; its text is printed as ac_run returned it, already
  // escaped.
  if (status != 0) {
    fprintf(ch->err, "collectnow: process %d refused the collection: %s", pid, text.c_str());
    return 1;
  }
  return 0;
}

int cn_main(int argc, char **argv) {
  CnSettings settings = {false, false};
  static RcChannel ch; // the interruption handler reaches it
  return rc_run_tool(
      &ch, &rc_profiles[RC_COLLECTNOW], argc, argv, cn_tool_option, &settings,
      [](const void *ctx) { return cn_request_lines(*static_cast<const CnSettings *>(ctx)); }, cn_attach,
      [](RcChannel *c, const void *ctx) {
        // Prints only with -v.
        if (static_cast<const CnSettings *>(ctx)->verbose)
          fprintf(c->err, "collectnow: the agent serves process %d\n", static_cast<int>(c->pid));
      });
}
