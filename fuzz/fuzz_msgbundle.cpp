// A message file as the message bundle loads it, and a lookup in it.
#include "fuzz_common.h"
#include "mwa_error.h"
#include "mwa_msgbundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (MwaMsgBundle_setCodePage(1252), true);
  (void)once;
  std::string path = fz_file(data, size, "msgs.txt");
  std::string prefix = path.substr(0, path.size() - 4);
  MwaMsgBundle *b = MwaMsgBundle_new();
  if (!b)
    return 0;
  MwaErrorInfo e;
  MwaErrorInfo_clear(&e);
  if (MwaMsgBundle_init(b, prefix.c_str(), &e))
    MwaMsgBundle_getMessage(b, "XVRT6_INVALID_ARGUMENTS", "default", &e);
  MwaMsgBundle_free(b);
  return 0;
}
