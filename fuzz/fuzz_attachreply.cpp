// The reply parser of the JVM's attach mechanism, over any bytes: a
// status line and the text after it, which must be the bytes that follow
// the line, exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attachclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data);
  int status = 0;
  std::string text;
  if (!ac_parse_reply(p, size, &status, &text))
    return 0;
  const char *nl = static_cast<const char *>(memchr(p, '\n', size));
  if (!nl || text.size() != size - static_cast<size_t>(nl - p) - 1 || memcmp(text.data(), nl + 1, text.size()) != 0)
    abort();
  // The request side: whatever the arguments, one NUL after each of five.
  std::string req = ac_request(text.c_str(), text.c_str(), nullptr, "");
  size_t nuls = 0;
  for (char c : req)
    nuls += c == '\0';
  if (nuls < 5 || req.compare(0, 2, std::string("1", 2)) != 0)
    abort();
  return 0;
}
