// The daemon's control message framing: the frame over bytes as a
// connection gathers them, and the read and classification after it.
// Beyond crashes it checks what the framing promises: the frame decides
// the same whether the bytes come whole, in two pieces split anywhere or
// one at a time; a whole message takes exactly its headers and its
// declared body, never more than the largest message; and ReadHttp takes
// what the frame took.
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "sv_http.h"

namespace {

void fs_check(bool ok) {
  if (!ok)
    __builtin_trap();
}

bool fs_same(const HttpFrame &a, const HttpFrame &b) {
  return a.done == b.done && a.pos == b.pos && a.bodyStart == b.bodyStart && a.contentLength == b.contentLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static MngInfo m;
  static char buf[2 * SV_MAX_MESSAGE];
  m.bufSize = SV_MAX_MESSAGE;
  m.buf = buf;
  m.noticeSock = m.resetSock = m.safeStopSock = m.stopSock = PL_INVALID_SOCKET;
  const char *d = reinterpret_cast<const char *>(data);
  int len = static_cast<int>(size > 65536 ? 65536 : size);

  HttpFrame whole;
  HttpFrame_init(&whole, m.bufSize);
  int done = HttpFrame_scan(&whole, d, len);
  fs_check(done == whole.done && whole.pos <= len && whole.pos <= m.bufSize);
  if (done == 1)
    fs_check(whole.bodyStart >= 0 && whole.pos - whole.bodyStart == whole.contentLength);
  if (done == 0)
    fs_check(whole.pos == len);

  // Two pieces, split at a few places the input chooses.
  int splits[] = {0, 1, len / 2, len - 1, len > 0 ? (data[0] * 31 + data[len - 1]) % (len + 1) : 0};
  for (int k : splits) {
    if (k < 0 || k > len)
      continue;
    HttpFrame f;
    HttpFrame_init(&f, m.bufSize);
    if (HttpFrame_scan(&f, d, k) == 0)
      HttpFrame_scan(&f, d, len);
    fs_check(fs_same(f, whole));
  }
  // One byte at a time.
  HttpFrame bytes;
  HttpFrame_init(&bytes, m.bufSize);
  for (int k = 0; k <= len && HttpFrame_scan(&bytes, d, k) == 0; ++k) {
  }
  fs_check(fs_same(bytes, whole));

  // The read over the same bytes, the stream ending after them.
  SetReadSource(d, len, 1, 0);
  int got = ReadHttp(PL_INVALID_SOCKET, &m);
  fs_check(got == (done == 1 ? whole.pos : done == 2 ? -1 : 0));
  // And failing after them.
  SetReadSource(d, len, 2, 10054);
  got = ReadHttp(PL_INVALID_SOCKET, &m);
  fs_check(got == (done == 1 ? whole.pos : -1));
  return 0;
}
