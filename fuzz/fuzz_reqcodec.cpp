// The request channel as the JVM's side reads it: the wake-up message, the
// request file and the heap dump mode file. The first byte chooses which.
#include <string>

#include "fuzz_common.h"
#include "reqcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const char *d = reinterpret_cast<const char *>(data + 1);
  size_t n = size - 1;
  const char *why = nullptr;
  switch (data[0] % 3) {
  case 0: {
    RqWakeup w;
    rq_parse_wakeup(d, n, &w, &why);
    break;
  }
  case 1: {
    RqRequest r;
    rq_parse_request(std::string(d, n), &r, &why);
    break;
  }
  default: {
    std::string path = fz_file(data + 1, n, "mode");
    FILE *f = pl_file_open(path.c_str(), "r+b", 0, nullptr);
    if (!f)
      return 0;
    RqModeFile m;
    if (rq_mode_read(f, &m) == RQ_MODE_OK) {
      uint8_t flag;
      int32_t v;
      rq_mode_get_flag(f, &flag);
      rq_mode_get_int(f, RQ_MODE_COUNT, &v);
      rq_mode_write(f, m);
    }
    fclose(f);
  }
  }
  return 0;
}
