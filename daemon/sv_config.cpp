// The agent's configuration: ports, always-on mode and memory settings
// from server.properties, and the agent's argument list built from them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "mwa_error.h"
#include "platform/file.h"
#include "sv_error.h"

namespace {

// Storage for the -Xmx and -Xss arguments and for the array that agentArgs is pointed at. They
// live for the whole process, so each call rewrites what an earlier call handed out.
char fs_xmx[32];
char fs_xss[32];
const char *fs_agentArgs[4];

// text keeps the value as written and port its reduced number. The two are compared after reading,
// so 70000 (port 4464) differs from its text and falls back.
struct PortKey {
  const char *key;
  uint16_t deflt;
  char text[32];
  uint16_t port;
};

// given is set by any non-empty value. notNumeric is set by any character that is not a digit, a
// sign included.
struct SizeKey {
  const char *key;
  bool given;
  bool notNumeric;
  unsigned long long value;
};

// Leading decimal digits (with a sign), reduced to 16 bits.
uint16_t fs_portValue(const char *text) {
  const char *p = text;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  unsigned long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    v = (v * 10 + static_cast<unsigned long>(*p - '0')) & 0xffffffUL;
  // A negative value wraps around: -1 gives 65535, which then differs from strtod's -1 and falls
  // back to the default.
  return static_cast<uint16_t>(neg ? 0UL - v : v);
}

void fs_readSize(SizeKey *k, const char *value) {
  if (!*value)
    return;
  k->given = true;
  unsigned long long v = 0;
  for (const char *p = value; *p; ++p) {
    if (*p < '0' || *p > '9') {
      k->notNumeric = true;
      return;
    }
    if (v < 100000000ULL) // far above every range; no overflow
      v = v * 10 + static_cast<unsigned long long>(*p - '0');
  }
  k->value = v;
}

// Logs the message and prints its text to stderr as well, then returns 2 for the caller to return.
int fs_refuse(int number) {
  PutMessage(number);
  fprintf(stderr, "%s\n", GetMessageText(number));
  return 2;
}

} // namespace

// A file that cannot be opened is logged but is not fatal, and the defaults apply. Clashing ports
// or bad sizes return 2 before anything in pMngInfo changes. Otherwise the settings are stored and
// agentArgs is pointed at the static array.
int GetAgentArgDataFrom(MngInfo *pMngInfo, const char *path) {
  PortKey ports[3] = {{"server.agent.port=", 24041, "", 0},
                      {"server.http.port=", 24042, "", 0},
                      {"server.http.localPort=", 24043, "", 0}};
  SizeKey mem = {"server.agent.maxMemorySize=", false, false, 0};
  SizeKey stack = {"server.agent.maxStackSize=", false, false, 0};
  uint32_t alwaysOn = 0;
  for (PortKey &p : ports)
    p.port = p.deflt;

  int err = 0;
  FILE *fp = pl_file_open(path, "r", 0, &err);
  if (!fp) {
    PutErrorDetail(SV_LINE_SYSCALL, "GetAgentArgData", 89, "fopen", err, 0, "?", PL_INVALID_SOCKET);
    PutErrnoError(err);
  } else {
    char raw[127];
    // A line longer than 126 bytes arrives in pieces, and each piece is parsed as a line of its
    // own.
    while (fgets(raw, sizeof raw, fp)) {
      if (char *hash = strchr(raw, '#'))
        *hash = '\0';
      char line[127];
      size_t n = 0;
      // Every blank and tab is removed, inside values too, so "server.agent.port = 240 50" reads
      // as 24050.
      for (const char *p = raw; *p; ++p)
        if (*p != ' ' && *p != '\t')
          line[n++] = *p;
      line[n] = '\0';
      // Empty and newline-only lines are skipped before the newline is cut.
      if (n < 2)
        continue;
      if (line[n - 1] == '\n')
        line[--n] = '\0';
      // The key must be a prefix of the stripped line. Each key ends in '=', so the value starts
      // just after the first '='.
      auto valueOf = [&](const char *key) -> const char * {
        size_t klen = strlen(key);
        if (strncmp(line, key, klen) != 0)
          return nullptr;
        return strchr(line, '=') + 1;
      };
      char value[32];
      for (PortKey &p : ports)
        if (const char *v = valueOf(p.key)) {
          // Values are cut to 31 characters. An empty value keeps the earlier setting, and a later
          // line for the same key overrides an earlier one.
          snprintf(value, sizeof value, "%.31s", v);
          if (*value) {
            snprintf(p.text, sizeof p.text, "%s", value);
            p.port = fs_portValue(value);
          }
        }
      if (const char *v = valueOf("server.agent.always=")) {
        snprintf(value, sizeof value, "%.31s", v);
        // Only sets the flag, never clears it, so a later false leaves an earlier true in force.
        if (mwa_stricmp(value, "true") == 0)
          alwaysOn = 1;
      }
      for (SizeKey *k : {&mem, &stack})
        if (const char *v = valueOf(k->key)) {
          snprintf(value, sizeof value, "%.31s", v);
          fs_readSize(k, value);
        }
    }
    fclose(fp);
  }

  // A port that is 0 or not exactly its number falls back to its default.
  for (PortKey &p : ports)
    if (p.port == 0 || strtod(p.text, nullptr) != static_cast<double>(p.port))
      p.port = p.deflt;
  uint16_t agentPort = ports[0].port, httpPort = ports[1].port, localPort = ports[2].port;
  if (agentPort == httpPort) {
    PutMessage(21017);
    return 2;
  }
  if (agentPort == localPort) {
    PutMessage(21020);
    return 2;
  }
  if (httpPort == localPort) {
    PutMessage(21019);
    return 2;
  }
  if (mem.given) {
    if (mem.notNumeric)
      return fs_refuse(21028);
    if (mem.value < 32 || mem.value > 4096)
      return fs_refuse(21029);
  }
  if (stack.given) {
    if (stack.notNumeric)
      return fs_refuse(21030);
    // Accepts 1 to 8 or 256 to 8192, which matches the m or k suffix chosen when -Xss is built
    // below.
    if (!((stack.value >= 1 && stack.value <= 8) || (stack.value >= 256 && stack.value <= 8192)))
      return fs_refuse(21031);
  }

  pMngInfo->agentPort = agentPort;
  pMngInfo->httpPort = httpPort;
  pMngInfo->localPort = localPort;
  pMngInfo->alwaysOn = alwaysOn;
  // The package's programs and the JVM that loads its DLLs share one
  // bitness; a 32-bit JVM cannot reserve a heap much above 1.5 GB, and
  // one refused at start would be restarted for ever.
  const unsigned long long kMaxHeap32 = 1536;
  if (mem.given && sizeof(void *) == 4 && mem.value > kMaxHeap32) {
    PutStatusMessage(21852, static_cast<int>(mem.value), static_cast<int>(kMaxHeap32));
    mem.value = kMaxHeap32;
  }
  pMngInfo->maxMemorySize = mem.given ? static_cast<uint32_t>(mem.value) : 0;
  pMngInfo->maxStackSize = stack.given ? static_cast<int32_t>(stack.value) : 0;
  fs_xmx[0] = fs_xss[0] = '\0';
  if (mem.given)
    snprintf(fs_xmx, sizeof fs_xmx, "-Xmx%dm", static_cast<int>(mem.value));
  if (stack.given)
    snprintf(fs_xss, sizeof fs_xss, stack.value <= 8 ? "-Xss%dm" : "-Xss%dk", static_cast<int>(stack.value));
  // Keeps the caller's first argument and replaces the rest. An unset size leaves an empty string
  // in its slot, not a missing entry.
  fs_agentArgs[0] = pMngInfo->agentArgs ? pMngInfo->agentArgs[0] : nullptr;
  fs_agentArgs[1] = fs_xmx;
  fs_agentArgs[2] = fs_xss;
  fs_agentArgs[3] = nullptr;
  pMngInfo->agentArgs = fs_agentArgs;
  return 0;
}

int GetAgentArgData(MngInfo *pMngInfo, int argc, char **argv) {
  (void)argc;
  (void)argv;
  char path[64];
  // Relative to the working directory, with the platform's separator between the parts.
  snprintf(path, sizeof path, "..%cagent%cconfig%cserver.properties", pl_path_sep, pl_path_sep, pl_path_sep);
  return GetAgentArgDataFrom(pMngInfo, path);
}
