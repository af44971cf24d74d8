// The agent configuration file (server.properties) as the daemon reads it.
#include <cstring>

#include "daemon.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = fz_file(data, size, "server.properties");
  MngInfo m;
  memset(&m, 0, sizeof m);
  GetAgentArgDataFrom(&m, path.c_str());
  return 0;
}
