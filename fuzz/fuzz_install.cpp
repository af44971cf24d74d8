// The installation's own files read at start-up: the version record
// (etc/amc_version.properties) and the add-on path list
// (agent/config/addonpath.properties, which the daemon puts in front of
// its PATH). The first byte chooses which file gets the rest.
#include "fuzz_common.h"
#include "mwa_error.h"
#include "mwa_system.h"
#include "platform/procinfo.h"
#include "daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string install = [] {
    std::string dir = fz_file(nullptr, 0, "install");
    pl_file_delete(dir.c_str());
    pl_dir_create(dir.c_str());
    pl_dir_create((dir + "/etc").c_str());
    pl_dir_create((dir + "/bin").c_str());
    pl_dir_create((dir + "/agent").c_str());
    pl_dir_create((dir + "/agent/config").c_str());
    MwaErrorInfo e;
    MwaErrorInfo_clear(&e);
    mwa_setinstalldir(dir.c_str(), &e);
    return dir;
  }();
  if (size < 1)
    return 0;
  MwaErrorInfo e;
  MwaErrorInfo_clear(&e);
  if (data[0] % 2 == 0) {
    if (!fz_write(install + "/etc/amc_version.properties", data + 1, size - 1))
      return 0;
    mwa_readversion(&e);
    mwa_getversionproduct();
    mwa_getversionbuild();
  } else {
    if (!fz_write(install + "/agent/config/addonpath.properties", data + 1, size - 1))
      return 0;
    pl_setenv("PATH", "/usr/bin:/bin"); // each run starts from the same PATH
    AddAddOnPath();
  }
  return 0;
}
