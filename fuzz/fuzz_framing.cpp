// The daemon's control message framing: bytes as a connection gathers
// them, the whole-message test, the read and the classification.
#include <cstring>

#include "daemon.h"
#include "sv_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static MngInfo m;
  static char buf[8192];
  m.bufSize = 4096;
  m.buf = buf;
  m.noticeSock = m.resetSock = m.safeStopSock = m.stopSock = PL_INVALID_SOCKET;
  const char *d = reinterpret_cast<const char *>(data);
  int len = static_cast<int>(size > 65536 ? 65536 : size);
  // Every prefix the watch loop could see, up to the first whole one.
  for (int k = 0; k <= len; ++k)
    if (HttpMessageComplete(d, k, m.bufSize)) {
      SetReadSource(d, k, 0, 0);
      ReadHttp(PL_INVALID_SOCKET, &m);
      break;
    }
  // The stream ending early, and failing.
  SetReadSource(d, len, 1, 0);
  ReadHttp(PL_INVALID_SOCKET, &m);
  SetReadSource(d, len, 2, 10054);
  ReadHttp(PL_INVALID_SOCKET, &m);
  return 0;
}
