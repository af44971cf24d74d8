// The registry stand-in's value file (.values) of one key, as every read
// of the key's values takes it: enumeration, information and queries.
#include <string>

#include "fuzz_common.h"
#include "platform/registry.h"

// The registry is set up once per process: any old scratch file with the root's name is deleted,
// TOVX_REGISTRY is pointed at that path, and the key is created so each later run only has to
// rewrite the key's value file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string root = [] {
    std::string r = fz_file(nullptr, 0, "registry");
    pl_file_delete(r.c_str());
    pl_setenv("TOVX_REGISTRY", r.c_str());
    PlHkey k;
    if (pl_reg_create(pl_reg_root(PL_HKLM), "SOFTWARE\\Fuzz", PL_REG_ALL, &k) == 0)
      pl_reg_close(k);
    return r;
  }();
  std::string values = root + "/HKEY_LOCAL_MACHINE/SOFTWARE/Fuzz/.values";
  FILE *f = pl_file_open(values.c_str(), "wb", 0, nullptr);
  if (!f)
    return 0;
  if (size)
    fwrite(data, 1, size, f);
  fclose(f);
  PlHkey k;
  if (pl_reg_open(pl_reg_root(PL_HKLM), "SOFTWARE\\Fuzz", PL_REG_ALL, &k) != 0)
    return 0;
  PlRegInfo info;
  pl_reg_query_info(k, &info);
  char name[256], buf[512];
  // At most 64 values are enumerated, and the first index that fails ends the loop; each name that
  // is found is then read again by name.
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t nlen = sizeof name, dlen = sizeof buf, type = 0;
    if (pl_reg_enum_value(k, i, name, &nlen, &type, buf, &dlen) != 0)
      break;
    // dlen goes in and out by pointer, so it is reset to the whole buffer before the query.
    dlen = sizeof buf;
    pl_reg_query_value(k, name, &type, buf, &dlen);
  }
  pl_reg_close(k);
  return 0;
}
