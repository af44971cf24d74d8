#include "objtally.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "attachclient.h"
#include "platform/file.h"
#include "platform/procinfo.h"
#include "reqchannel.h"

namespace {

struct Flag {
  const char *on, *off; // off: null when there is no such option
  bool OtSettings::*field;
};

const Flag fs_flags[] = {
    {"-instance", "-noinstance", &OtSettings::instance},
    {"-static", "-nostatic", &OtSettings::statics},
    {"-perm", "-noperm", &OtSettings::perm},
    {"-withnotclassobject", "-nowithnotclassobject", &OtSettings::withnotclassobject},
    {"-withstaticmember", "-nowithstaticmember", &OtSettings::withstaticmember},
    {"-staticcountinstanceonly", nullptr, &OtSettings::staticcountinstanceonly},
    {"-collectfinalizer", "-nocollectfinalizer", &OtSettings::collectfinalizer},
};

} // namespace

bool ot_tool_option(void *ctx, int argc, char **argv, int *i, bool *bad) {
  OtSettings *s = static_cast<OtSettings *>(ctx);
  const char *arg = argv[*i];
  for (const Flag &f : fs_flags) {
    if (strcmp(arg, f.on) == 0) {
      s->*f.field = true;
      return true;
    }
    if (f.off && strcmp(arg, f.off) == 0) {
      s->*f.field = false;
      return true;
    }
  }
  if (strcmp(arg, "-class") == 0) {
    // The name is not consumed: it is met again as a plain argument.
    if (*i + 1 >= argc || argv[*i + 1][0] == '-' || s->klass) {
      *bad = true;
      return true;
    }
    s->klass = true;
    s->class_name = argv[*i + 1];
    return true;
  }
  return false;
}

std::vector<std::string> ot_request_lines(const OtSettings &s) {
  std::vector<std::string> lines;
  auto put = [&lines](bool on, const char *text) {
    if (on)
      lines.push_back(std::string(text) + "\n");
  };
  put(s.instance, "-instance");
  put(s.statics, "-static");
  put(s.perm, "-perm");
  if (s.klass)
    lines.push_back("-class" + s.class_name + "\n\n");
  put(s.withnotclassobject, "-withnotclassobject");
  put(s.withstaticmember, "-withstaticmember");
  put(s.staticcountinstanceonly, "-staticcountinstanceonly");
  put(s.collectfinalizer, "-collectfinalizer");
  return lines;
}

std::string ot_profile_from_histogram(const std::string &histogram, const OtSettings &s, unsigned long pid,
                                      const char *when) {
  struct Row {
    std::string name;
    unsigned long long count, bytes;
  };
  std::vector<Row> rows;
  unsigned long long objects = 0, bytes = 0;
  // "   12:        345        6789  java.lang.String (java.base@17)"
  for (size_t at = 0; at < histogram.size();) {
    size_t end = histogram.find('\n', at);
    if (end == std::string::npos)
      end = histogram.size();
    std::string line = histogram.substr(at, end - at);
    at = end + 1;
    const char *p = line.c_str();
    char *q = nullptr;
    while (*p == ' ')
      ++p;
    if (!(*p >= '0' && *p <= '9'))
      continue;
    strtoull(p, &q, 10);
    if (*q != ':')
      continue;
    unsigned long long count = strtoull(q + 1, &q, 10);
    char *r = nullptr;
    unsigned long long size = strtoull(q, &r, 10);
    if (r == q)
      continue;
    while (*r == ' ')
      ++r;
    std::string name(r, strcspn(r, " "));
    if (name.empty() || (name == "java.lang.Class" && !s.withnotclassobject) || (s.klass && name != s.class_name))
      continue;
    rows.push_back({name, count, size});
    objects += count;
    bytes += size;
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row &x, const Row &y) { return x.bytes != y.bytes ? x.bytes > y.bytes : x.name < y.name; });
  std::string out = "# tovxjvm heap profile 1\npid: " + std::to_string(pid) + "\ntime: " + when + "\noptions:";
  for (std::string l : ot_request_lines(s)) {
    while (!l.empty() && l.back() == '\n')
      l.pop_back();
    out += " " + l;
  }
  out += "\n";
  char line[512];
  if (s.instance) {
    snprintf(line, sizeof line, "[instances] %zu classes, %llu objects, %llu bytes\n%14s %16s  %s\n", rows.size(),
             objects, bytes, "count", "bytes", "class");
    out += line;
    for (const Row &r : rows) {
      snprintf(line, sizeof line, "%14llu %16llu  ", r.count, r.bytes);
      out += line + r.name + "\n";
    }
  }
  if (s.statics)
    out += "[static] not in the JVM's class histogram (no agent serves this JVM)\n";
  if (s.perm)
    out += "[perm] not in the JVM's class histogram (no agent serves this JVM)\n";
  return out;
}

namespace {

// A heap profile of the largest heaps is a few megabytes.
const unsigned long long kProfileMax = 64ULL << 20;

// Writes a profile as the agent names it, objtally_<pid>_<n>.txt, in the
// requester's temporary folder (a name already taken is skipped, never
// replaced), as the tool's own user; says where, after lead. 0 or 1.
int fs_writeProfile(RcChannel *ch, const std::string &profile, const char *lead) {
  pl_act_as_self();
  char tmp[RC_PATH_MAX];
  int len = pl_temp_dir(tmp, sizeof tmp);
  if (len <= 0 || len >= RC_PATH_MAX) {
    fprintf(ch->err, "objtally: can't get temporary directory, this request canceled\n");
    return 1;
  }
  std::string dir = tmp;
  if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
    dir.pop_back();
  for (int n = 1; n <= 1000; ++n) {
    std::string path = dir + pl_path_sep + "objtally_" + std::to_string(ch->pid) + "_" + std::to_string(n) + ".txt";
    if (pl_file_create_new(path.c_str()) != 0)
      continue;
    FILE *f = pl_file_open(path.c_str(), "w", PL_OPEN_NOFOLLOW | PL_OPEN_OWN_ONLY, nullptr);
    bool ok = f && fwrite(profile.data(), 1, profile.size(), f) == profile.size();
    ok = f && fclose(f) == 0 && ok;
    if (!ok) {
      pl_file_delete(path.c_str());
      fprintf(ch->err, "objtally: can't create work file at temporary directory, this request canceled\n");
      return 1;
    }
    fprintf(ch->err, "objtally: %s is in %s\n", lead, path.c_str());
    return 0;
  }
  fprintf(ch->err, "objtally: no free name for a heap profile in %s\n", dir.c_str());
  return 1;
}

// No agent: the JVM's class histogram, written as the agent's profile
// file in the tool's temporary folder.
int fs_attach(RcChannel *ch, long limit, const void *ctx) {
  const OtSettings &s = *static_cast<const OtSettings *>(ctx);
  int status = 0;
  std::string text;
  int e = ac_jcmd(ch->pid, "GC.class_histogram", rc_attach_timeout(ch->prof, limit),
                  rc_attach_reply_ms(ch->prof, limit), &status, &text);
  if (e != 0) {
    fprintf(ch->err, "objtally: %s", ac_explain(e, ch->pid).c_str());
    return 1;
  }
  if (status != 0 || text.find(" #instances ") == std::string::npos) {
    fprintf(ch->err, "objtally: process %d gave no class histogram: %s", static_cast<int>(ch->pid), text.c_str());
    return 1;
  }
  time_t now = time(nullptr);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&now));
  std::string lead = "no agent serves process " + std::to_string(ch->pid) + ": its class histogram (attach mechanism)";
  // The profile is the requester's, in the requester's folder (run by
  // root for a JVM of another user, the tool acted as that user so far).
  return fs_writeProfile(ch, ot_profile_from_histogram(text, s, ch->pid, when), lead.c_str());
}

// The agent of a JVM in a container writes its profile in the
// container's /tmp (the channel's folder): the names there before the
// request, so that the one it adds is known.
std::vector<std::string> fs_before;

bool fs_isProfileOf(const std::string &name, unsigned long pid) {
  const std::string lead = "objtally_" + std::to_string(pid) + "_";
  return name.rfind(lead, 0) == 0 && name.size() > lead.size() + 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

void fs_onAgent(RcChannel *ch, const void *) {
  fs_before.clear();
  if (!ch->root[0])
    return;
  std::vector<std::string> names;
  pl_dir_list(ch->tmpdir, &names);
  for (const std::string &n : names)
    if (fs_isProfileOf(n, ch->own_pid))
      fs_before.push_back(n);
}

// The profile made inside a container lands on the host, as if the
// agent had written it here; nothing of it stays in the container.
int fs_agentDone(RcChannel *ch, const void *) {
  if (!ch->root[0])
    return -1;
  std::vector<std::string> names;
  pl_dir_list(ch->tmpdir, &names);
  for (const std::string &n : names) {
    if (!fs_isProfileOf(n, ch->own_pid) || std::find(fs_before.begin(), fs_before.end(), n) != fs_before.end())
      continue;
    std::string inside = std::string(ch->tmpdir) + pl_path_sep + n;
    std::string text;
    // Read as the JVM's user, and no larger than a profile can be: the
    // container may have put anything at the name.
    // Opened once and read from what was opened, so that nothing put in
    // its place meanwhile is read instead.
    bool ok = !ch->acts_as || pl_act_as(ch->uid, ch->gid) == 0;
    FILE *f = ok ? pl_file_open(inside.c_str(), "rb", PL_OPEN_NOFOLLOW, nullptr) : nullptr;
    pl_act_as_self();
    ok = f != nullptr;
    char buf[65536];
    size_t got;
    while (ok && (got = fread(buf, 1, sizeof buf, f)) > 0) {
      text.append(buf, got);
      ok = text.size() <= kProfileMax;
    }
    ok = ok && !ferror(f);
    if (f)
      fclose(f);
    if (!ok) {
      fprintf(ch->err, "objtally: the profile %s made in the container cannot be read\n", inside.c_str());
      return 1;
    }
    std::string lead = "process " + std::to_string(ch->pid) + " runs in a container: its profile";
    int rc = fs_writeProfile(ch, text, lead.c_str());
    if (rc == 0)
      rc_remove_work_file(ch->err, "objtally", inside.c_str(), ch->tmpdir);
    return rc;
  }
  fprintf(ch->err, "objtally: the agent of process %d (in a container) left no profile in %s\n",
          static_cast<int>(ch->pid), ch->tmpdir);
  return 1;
}

} // namespace

int ot_main(int argc, char **argv) {
  OtSettings settings;
  static RcChannel ch; // the interruption handler reaches it
  return rc_run_tool(
      &ch, &rc_profiles[RC_OBJTALLY], argc, argv, ot_tool_option, &settings,
      [](const void *ctx) { return ot_request_lines(*static_cast<const OtSettings *>(ctx)); }, fs_attach,
      fs_onAgent, fs_agentDone);
}
