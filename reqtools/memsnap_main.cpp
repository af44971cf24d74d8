/*
 * Program entry: passes the arguments through pl_utf8_args, then returns ms_main's exit status.
 */
#include "memsnap.h"
#include "platform/procinfo.h"

int main(int argc, char **argv) {
  pl_utf8_args(&argc, &argv);
  return ms_main(argc, argv);
}
