// The real tovx_util against a registered package: the registry stand-in
// on POSIX, wine's registry under wine. A 32-bit test program on 64-bit
// Windows (WOW64) writes the installer's data where a 64-bit installer
// keeps it, in the 64-bit view, and the package's uninstall entry in both
// views; everywhere else there is one view.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "platform/file.h"
#include "platform/procinfo.h"
#include "platform/registry.h"
#include "testkit.h"
#include "tovx_util.h"

namespace {

const std::string kInst = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer";
const std::string kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kProductCode);

// Fixture: each test gets its own scratch folder and registry location, and TearDown removes every
// key registerPackage can create, in both views.
struct Cleanup : ::testing::Test {
  TkScratch s;
  // me receives the product; other gets only a component, to show that users without the product
  // are left alone.
  std::string packed = kPackedProductCode, upgrade = kPackedUpgradeCode;
  std::string me = "S-1-5-18", other = "S-1-5-21-42";

  // Computed in SetUp by the same rule the tool's fs_logName uses, so log() reads the file the
  // child wrote.
  std::string logPath;
  std::vector<std::string> env;
  // The run as the program under test sees it: it has the test's bitness.
  int wow64 = pl_is_wow64();
  // Or'ed into the access of the test's own registry calls: under WOW64 it selects the 64-bit
  // view, elsewhere it is 0 and the calls reach the single view.
  int view64 = wow64 ? PL_REG_VIEW64 : 0;

  void SetUp() override {
    // Set in this process too, so key(), exists() and wipeTree() use the same TOVX_REGISTRY as the
    // child run with env.
    pl_setenv("TOVX_REGISTRY", s.path("registry").c_str());
    // TOVX_ICON_ROOT is what the leading %TOVX_ICON_ROOT% of the ProductIcon value expands to in
    // the child.
    env = {"TOVX_REGISTRY=" + s.path("registry"), "TOVX_ICON_ROOT=" + s.path("icons")};
    // Where the system sets SystemDrive for every process (wine does),
    // the log goes there; elsewhere the test points it at its folder.
    char drive[1024];
    // Only a value that is non-empty and fits the buffer counts; a truncated or unset value takes
    // the else branch.
    long n = pl_getenv("SystemDrive", drive, sizeof drive);
    if (n > 0 && n < static_cast<long>(sizeof drive)) {
      logPath = std::string(drive) + pl_path_sep + "TovexAgent_util.log";
      // Removes a log left by an earlier test, because the tool only appends to it.
      pl_file_delete(logPath.c_str());
    } else {
      logPath = s.path("TovexAgent_util.log");
      // The tool then builds SystemDrive + separator + name, which is the same file as logPath in
      // the scratch folder.
      env.push_back("SystemDrive=" + s.dir);
    }
  }
  void TearDown() override { wipe(); }

  // A failed ASSERT here ends only this helper, not the calling test. The data size counts the
  // terminating NUL, so "TOVX" is stored as 5 bytes.
  static void key(PlRegRoot root, const std::string &path, const char *value = nullptr,
                  const std::string &data = "", int view = 0) {
    PlHkey k;
    ASSERT_EQ(pl_reg_create(pl_reg_root(root), path.c_str(), PL_REG_ALL | view, &k), 0) << path;
    if (value) {
      ASSERT_EQ(pl_reg_set_value(k, value, PL_REG_SZ, data.c_str(), static_cast<uint32_t>(data.size() + 1)), 0);
    }
    pl_reg_close(k);
  }
  static bool exists(PlRegRoot root, const std::string &path, int view = 0) {
    PlHkey k;
    if (pl_reg_open(pl_reg_root(root), path.c_str(), PL_REG_READ | view, &k) != 0)
      return false;
    pl_reg_close(k);
    return true;
  }
  // Collects all subkey names and closes the key before recursing, so no enumeration index shifts
  // under a deletion; children go before their parent.
  static void wipeTree(PlRegRoot root, const std::string &path, int view = 0) {
    PlHkey k;
    if (pl_reg_open(pl_reg_root(root), path.c_str(), PL_REG_ALL | view, &k) != 0)
      return;
    std::vector<std::string> subs;
    char name[1024];
    // len is reset before every call because the enumeration writes the name length back into it.
    for (uint32_t i = 0, len = sizeof name; pl_reg_enum_key(k, i, name, &len) == 0; ++i, len = sizeof name)
      subs.push_back(name);
    pl_reg_close(k);
    for (const std::string &sub : subs)
      wipeTree(root, path + "\\" + sub, view);
    pl_reg_delete_key(pl_reg_root(root), path.c_str(), view);
  }
  // Without WOW64, view64 is 0 and the second uninstall wipe finds nothing; under WOW64 both views
  // were written and both are removed.
  void wipe() {
    wipeTree(PL_HKLM, kUninstallKey);
    wipeTree(PL_HKLM, kUninstallKey, view64);
    wipeTree(PL_HKLM, kInst + "\\UpgradeCodes\\" + upgrade, view64);
    wipeTree(PL_HKLM, kInst + "\\UserData\\" + me, view64);
    wipeTree(PL_HKLM, kInst + "\\UserData\\" + other, view64);
    wipeTree(PL_HKCU, "Software\\Microsoft\\Installer\\Features\\" + packed);
    wipeTree(PL_HKCU, "Software\\Microsoft\\Installer\\Products\\" + packed);
    wipeTree(PL_HKCU, "Software\\Microsoft\\Installer\\UpgradeCodes\\" + upgrade);
  }
  // The package as an installation leaves it, with its cached package
  // (read-only) and its icon.
  void registerPackage() {
    key(PL_HKLM, kUninstallKey, "DisplayName", "TOVX");
    if (wow64)
      key(PL_HKLM, kUninstallKey, "DisplayName", "TOVX", PL_REG_VIEW64);
    // The upgrade key holds a value named after the packed product code with empty data; the tool
    // deletes only that value.
    key(PL_HKLM, kInst + "\\UpgradeCodes\\" + upgrade, packed.c_str(), "", view64);
    std::string prod = kInst + "\\UserData\\" + me + "\\Products\\" + packed;
    // Empty subkeys that the tool deletes one by one before the product key.
    for (const char *sub : {"Features", "Patches", "Usage"})
      key(PL_HKLM, prod + "\\" + sub, nullptr, "", view64);
    ASSERT_TRUE(tk_write(s.path("cached.msi"), "msi"));
    // LocalPackage points at the cached file, which the tool reads before deleting
    // InstallProperties and then removes.
    key(PL_HKLM, prod + "\\InstallProperties", "LocalPackage", s.path("cached.msi"), view64);
    // Only two codes of the list exist; the tool tries every code, and the others end as "not
    // found" log lines.
    for (const char *code : {kPackedComponentCodes[0], kPackedComponentCodes[61]})
      key(PL_HKLM, kInst + "\\UserData\\" + me + "\\Components\\" + code, nullptr, "", view64);
    // Another user's components without our product stay.
    key(PL_HKLM, kInst + "\\UserData\\" + other + "\\Components\\" + kPackedComponentCodes[0], nullptr, "",
        view64);
    key(PL_HKCU, "Software\\Microsoft\\Installer\\Features\\" + packed);
    std::string up = "Software\\Microsoft\\Installer\\Products\\" + packed;
    key(PL_HKCU, up + "\\SourceList\\Media");
    key(PL_HKCU, up + "\\SourceList\\Net");
    // The tool expands this to the icons folder plus ARPPRODUCTICON.exe, deletes that file and
    // then the folder before the marker.
    key(PL_HKCU, up, "ProductIcon", "%TOVX_ICON_ROOT%" + std::string(1, pl_path_sep) + "ARPPRODUCTICON.exe");
    // The only value under this user upgrade key, so after deleting it the tool finds none left
    // and deletes the key too.
    key(PL_HKCU, "Software\\Microsoft\\Installer\\UpgradeCodes\\" + upgrade, packed.c_str(), "");
    ASSERT_EQ(pl_dir_create(s.path("icons").c_str()), 0);
    ASSERT_TRUE(tk_write(s.path("icons") + pl_path_sep + "ARPPRODUCTICON.exe", "icon"));
  }
  // Prepends the path of the built tool; env replaces the child's environment settings for
  // TOVX_REGISTRY, TOVX_ICON_ROOT and possibly SystemDrive.
  TkResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tk_bin("tovx_util"));
    return tk_run(s, args, "", env);
  }
  std::string log() { return tk_read_text(logPath); }
};

TEST_F(Cleanup, RemovesThePackageAndOnlyThePackage) {
  registerPackage();
  // The cached package is read-only, as the installer leaves it.
  ASSERT_EQ(pl_file_set_readonly(s.path("cached.msi").c_str()), 0);
  TkResult r = run({"-cleanup"});
  // On failure, stdout and the whole log are printed to show which step went wrong.
  EXPECT_EQ(r.code, 0) << r.out << log();
  std::string sep(1, pl_path_sep);
  std::string HKLM = "HKEY_LOCAL_MACHINE\\", HKCU = "HKEY_CURRENT_USER\\";
  std::string prod = kInst + "\\UserData\\" + me + "\\Products\\" + packed;
  // The expected echo follows fs_tovxCleanup's order. Without WOW64 the second uninstall deletion
  // finds nothing and echoes nothing. The user "other" produces no line because it has no Products
  // key, and only component codes 0 and 61 exist to be echoed.
  std::string uninstall =
      "Delete registry : " + HKLM + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + kProductCode + "\n";
  // Under WOW64 both views hold the entry and both go.
  std::string expect =
      uninstall + (wow64 ? uninstall : "") +
      "Delete registry : " + HKLM + kInst + "\\UpgradeCodes\\" + upgrade + "\\" + packed + "\n" +
      "Delete registry : " + HKLM + prod + "\\Features\n" +
      "Delete registry : " + HKLM + prod + "\\InstallProperties\n" +
      "Delete registry : " + HKLM + prod + "\\Patches\n" +
      "Delete registry : " + HKLM + prod + "\\Usage\n" +
      "Delete registry : " + HKLM + kInst + "\\UserData\\" + me + "\\Products\\" + packed + "\n" +
      "Delete registry : " + HKLM + kInst + "\\UserData\\" + me + "\\Components\\" + kPackedComponentCodes[0] + "\n" +
      "Delete registry : " + HKLM + kInst + "\\UserData\\" + me + "\\Components\\" + kPackedComponentCodes[61] + "\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\Features\\" + packed + "\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\Products\\" + packed + "\\SourceList\\Media\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\Products\\" + packed + "\\SourceList\\Net\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\Products\\" + packed + "\\SourceList\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\Products\\" + packed + "\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\UpgradeCodes\\" + upgrade + "\\" + packed + "\n" +
      "Delete registry : " + HKCU + "Software\\Microsoft\\Installer\\UpgradeCodes\\" + upgrade + "\n" +
      "Delete file : " + s.path("cached.msi") + "\n" +
      "Delete file : " + s.path("icons") + sep + "ARPPRODUCTICON.exe\n" +
      "Delete Directory : " + s.path("icons") + "\n";
  EXPECT_EQ(r.out, expect);
  EXPECT_FALSE(exists(PL_HKLM, kUninstallKey));
  EXPECT_FALSE(exists(PL_HKLM, kUninstallKey, view64));
  EXPECT_FALSE(exists(PL_HKLM, kInst + "\\UserData\\" + me + "\\Products\\" + packed, view64));
  // The tool skips a user whose Products key lacks the package before touching that user's
  // Components.
  EXPECT_TRUE(
      exists(PL_HKLM, kInst + "\\UserData\\" + other + "\\Components\\" + kPackedComponentCodes[0], view64));
  EXPECT_FALSE(tk_exists(s.path("cached.msi")));
  EXPECT_FALSE(tk_exists(s.path("icons")));

  std::string l = log();
  // Level padded to five characters, month-day-year, time, then a message id. The id pattern
  // XVRT650xx excludes the XVRT653xx failure ids, so any failure line breaks the match.
  std::regex line("(INFO |WARN ) [0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} XVRT650[0-9]{2}-[IW] .*");
  size_t pos = 0, lines = 0;
  // Splits on the newline fs_log writes after every line.
  while (pos < l.size()) {
    size_t end = l.find('\n', pos);
    std::string one = l.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    pos = end + 1;
    ++lines;
  }
  // The component loop alone writes one line per code, and the list has at least 62 entries.
  EXPECT_GT(lines, 20u);
  for (const std::string &want :
       {std::string("XVRT65001-I ENTER - tovx_util"), std::string("XVRT65003-I Variable UtilExecMode is set to cleanup"),
        "XVRT65003-I Variable bIsWow64 is set to " + std::to_string(wow64),
        "XVRT65003-I Variable szLocalPackage is set to " + s.path("cached.msi"),
        "XVRT65003-I Variable szProductDir is set to " + s.path("icons"),
        std::string("XVRT65005-I Registry not found : HKEY_LOCAL_MACHINE\\") + kInst + "\\UserData\\" + other +
            "\\Products\\" + packed,
        std::string("XVRT65003-I Variable nErrCount is set to 0"), std::string("XVRT65002-I LEAVE - tovx_util RC=0")})
    EXPECT_NE(l.find(want), std::string::npos) << want;
  // With one view, the second deletion of the uninstall entry finds
  // nothing and is no failure.
  if (!wow64) {
    EXPECT_NE(l.find("XVRT65005-I Registry not found : HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                     "Uninstall\\" + std::string(kProductCode)),
              std::string::npos);
  }

  // Again: everything is gone, nothing fails, nothing is echoed.
  r = run({"-cleanup"});
  // Every target is gone now: the deletions only log "not found", which neither counts as an error
  // nor is echoed.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Cleanup, SilentAndFailures) {
  registerPackage();
  // A file left in the icon directory makes its removal fail.
  ASSERT_TRUE(tk_write(s.path("icons") + pl_path_sep + "extra", "x"));
  // -s suppresses the echo on stdout; the failure is still written to the log.
  TkResult r = run({"-s", "-cleanup"});
  // Exit code 2 means errCount ended above zero.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(log().find("XVRT65304-W Failed delete Directory : " + s.path("icons")), std::string::npos);
  // The icon file itself was deleted, so the folder is the only failure.
  EXPECT_NE(log().find("Variable nErrCount is set to 1"), std::string::npos);
  // TearDown wipes only registry keys, so the extra file and the icons folder are removed here.
  pl_file_delete((s.path("icons") + pl_path_sep + "extra").c_str());
  pl_dir_remove(s.path("icons").c_str());
}

TEST(ProductIcon, OnlyALeadingVariableIsExpanded) {
  // Set in this process because TovxExpandIcon is called directly, not through the child.
  pl_setenv("TOVX_T_ROOT", "C:\\Inst");
  pl_setenv("TOVX_T_EMPTY", "");
  // Traces: "C:\\50%off\\x.exe" splits into "C:\\50" and "off\\x.exe"; no such variable exists, so
  // it is returned unchanged. "%TOVX_T_ROOT%" has only one part and also stays. In
  // "%TOVX_T_ROOT%\\a%b" the split stops after "\\a", so "b" is dropped.
  struct {
    const char *in, *out;
  } cases[] = {
      {"%TOVX_T_ROOT%\\ARPPRODUCTICON.exe", "C:\\Inst\\ARPPRODUCTICON.exe"},
      {"C:\\a\\ARPPRODUCTICON.exe", "C:\\a\\ARPPRODUCTICON.exe"},
      {"C:\\50%off\\x.exe", "C:\\50%off\\x.exe"},
      {"%TOVX_T_UNSET%\\x.exe", "%TOVX_T_UNSET%\\x.exe"},
      {"%TOVX_T_EMPTY%\\x.exe", "%TOVX_T_EMPTY%\\x.exe"},
      {"%TOVX_T_ROOT%", "%TOVX_T_ROOT%"},
      {"%TOVX_T_ROOT%\\a%b", "C:\\Inst\\a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TovxExpandIcon(c.in), c.out) << c.in;
}

TEST_F(Cleanup, ArgumentRules) {
  // "-s" alone is legal but leaves the mode at its start value, so nothing runs and nothing is
  // printed. Repeating -cleanup counts as illegal. Matching is case-sensitive. Any illegal
  // argument echoes the whole argument list.
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, 1, "tovx_util [-cleanup]\n"},
      {{"-s"}, 0, ""},
      {{"-cleanup", "-cleanup"}, 1, "An illegal option is specified. [-cleanup -cleanup]\n"},
      {{"-s", "-x", "-cleanup"}, 1, "An illegal option is specified. [-s -x -cleanup]\n"},
      {{"-Cleanup"}, 1, "An illegal option is specified. [-Cleanup]\n"},
  };
  // Registered first so the checks below show that no argument list here deleted anything.
  registerPackage();
  for (const auto &c : cases) {
    TkResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(exists(PL_HKLM, kUninstallKey)) << "nothing was cleaned";
  EXPECT_TRUE(exists(PL_HKLM, kInst + "\\UpgradeCodes\\" + upgrade, view64));
  // The illegal-option runs log XVRT65301-W at WARN level; the log is appended across all runs of
  // this test.
  EXPECT_NE(log().find("WARN "), std::string::npos);
}
}
