// Writes one dump of the synthetic HPROF series:
//   hprof_write FILE OBJECTS K [SEED] [gz]
// K (0-based) sets how far the registry has grown.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hprof.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: hprof_write FILE OBJECTS K [SEED] [gz]\n", stderr);
    return 2;
  }
  uint32_t seed = argc > 4 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 1;
  bool gz = argc > 5 && strcmp(argv[5], "gz") == 0;
  if (!hp_write_synthetic(argv[1], static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)), atoi(argv[3]), seed, gz)) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
