// jvmpeer: stands for the JVM side of the request channel in tests and
// the demo. It owns the mailslot of a process id, reads wake-up
// messages, and answers (or not) the request file each one names.
//
//   jvmpeer [--pid N] [--mode answer|nodump|never|delete|empty]
//           [--delay-ms D] [--log FILE] [--ready FILE] [--max K] [--idle-ms T]
//
// A heap dump request (HDP) while the heap dump mode file exists: with
// the stop marker (count -1) the peer ends heap dump mode by deleting the
// file; when the file asks for a dump it writes one (a small synthetic
// heap whose leaking classes grow from dump to dump; level 3 as a
// summary type dump) and raises the count, unless the mode is nodump.
// Either way it then answers.
//
// --log records every message and request file seen, one per line:
// "msg <hex>" and "req <hex>" (the bytes as they were, in hex).
// --ready is created once the mailslot exists. The peer ends after K
// messages (default 1) or T ms without one (default 30000).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "heapdump.h"
#include "platform/procinfo.h"
#include "reqcodec.h"
#include "testkit.h"

namespace {

struct PeerArgs {
  unsigned long pid = pl_getpid();
  std::string mode = "answer";
  unsigned delay_ms = 0;
  const char *log = nullptr;
  const char *ready = nullptr;
  int max = 1;
  unsigned idle_ms = 30000;
};

void fs_logHex(const char *log, const char *kind, const std::string &bytes) {
  if (!log)
    return;
  FILE *fp = pl_file_open(log, "ab", 0, nullptr);
  if (!fp)
    return;
  fprintf(fp, "%s ", kind);
  for (unsigned char c : bytes)
    fprintf(fp, "%02x", c);
  fprintf(fp, "\n");
  fclose(fp);
}

// The heap dump mode of an HDP request; dir as the names take it.
void fs_heapDumpMode(const PeerArgs &a, const std::string &dir) {
  char mode[RQ_PATH_MAX], lock[RQ_PATH_MAX];
  if (!rq_mode_names(dir.c_str(), a.pid, mode, lock))
    return;
  FILE *f = pl_file_open(mode, "r+b", 0, nullptr);
  if (!f)
    return;
  RqModeFile m;
  RqModeStatus st = rq_mode_read(f, &m);
  if (st == RQ_MODE_OK && m.count == RQ_MODE_STOP) {
    fclose(f);
    pl_file_delete(mode);
    return;
  }
  if (st != RQ_MODE_OK || m.flag != 1 || a.mode == "nodump") {
    fclose(f);
    return;
  }
  HdSynthetic syn;
  syn.objects = 300;
  syn.classes = 20;
  syn.growing_classes = 2;
  syn.growth = 30;
  syn.dump_number = m.count + 1;
  syn.level = m.level == 3 ? 3 : 0;
  HdWriter w;
  hd_synthetic(syn, &w);
  hd_save(w, m.base + "." + std::to_string(m.count + 1) + ".bin");
  rq_mode_set_flag(f, 0);
  rq_mode_set_int(f, RQ_MODE_COUNT, m.count + 1);
  fclose(f);
}

void fs_handle(const PeerArgs &a, const std::string &msg) {
  RqWakeup wake;
  const char *why = nullptr;
  if (!rq_parse_wakeup(msg.data(), msg.size(), &wake, &why))
    return;
  // The tools send their folder with its separator, which the names add.
  std::string dir = wake.dir;
  if (dir.size() > 1 && dir.back() == pl_path_sep)
    dir.pop_back();
  char req[RQ_PATH_MAX];
  if (!rq_file_name(req, dir.c_str(), rq_tools[wake.tool].req_base, a.pid))
    return;
  bool found;
  std::string content = tk_read(req, &found);
  if (found)
    fs_logHex(a.log, "req", content);
  if (a.delay_ms)
    pl_sleep_ms(a.delay_ms);
  if (wake.tool == RQ_MEMSNAP)
    fs_heapDumpMode(a, dir);
  if (a.mode == "answer" || a.mode == "nodump") {
    FILE *fp = pl_file_open(req, "w", 0, nullptr);
    if (fp) {
      fputs(rq_answer, fp);
      fclose(fp);
    }
  } else if (a.mode == "delete") {
    pl_file_delete(req);
  } else if (a.mode == "empty") {
    FILE *fp = pl_file_open(req, "w", 0, nullptr);
    if (fp)
      fclose(fp);
  }
}

} // namespace

int main(int argc, char **argv) {
  pl_utf8_args(&argc, &argv);
  PeerArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char *v = argv[i + 1];
    if (k == "--pid")
      a.pid = strtoul(v, nullptr, 10);
    else if (k == "--mode")
      a.mode = v;
    else if (k == "--delay-ms")
      a.delay_ms = static_cast<unsigned>(strtoul(v, nullptr, 10));
    else if (k == "--log")
      a.log = v;
    else if (k == "--ready")
      a.ready = v;
    else if (k == "--max")
      a.max = atoi(v);
    else if (k == "--idle-ms")
      a.idle_ms = static_cast<unsigned>(strtoul(v, nullptr, 10));
    else {
      fprintf(stderr, "jvmpeer: unknown option %s\n", k.c_str());
      return 64;
    }
  }
  char name[64];
  rq_mailslot_name(a.pid, name, sizeof name);
  PlMailslot *slot = nullptr;
  int e = pl_mailslot_create(name, RQ_WAKEUP_MAX, &slot);
  if (e) {
    fprintf(stderr, "jvmpeer: cannot create %s (errno %d)\n", name, e);
    return 1;
  }
  if (a.ready)
    pl_file_create_new(a.ready);
  fprintf(stderr, "jvmpeer: serving pid %lu\n", a.pid);
  int handled = 0;
  while (handled < a.max) {
    char buf[65536];
    size_t got = 0;
    int r = pl_mailslot_read(slot, buf, sizeof buf, static_cast<int>(a.idle_ms), &got, &e);
    if (r == 2) {
      fs_logHex(a.log, "dropped", "");
      continue;
    }
    if (r <= 0)
      break;
    std::string msg(buf, got);
    fs_logHex(a.log, "msg", msg);
    fs_handle(a, msg);
    ++handled;
  }
  pl_mailslot_close(slot);
  return 0;
}
