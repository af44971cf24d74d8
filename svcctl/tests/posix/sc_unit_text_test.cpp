// The unit's text for an installation folder: paths written so that
// systemd reads back the folder it was given, whatever its name holds,
// and names systemd cannot take refused with the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "platform/procinfo.h"
#include "sc_systemd.h"
#include "testkit.h"

namespace {

TEST(UnitText, PathsAreQuotedAsSystemdReadsThem) {
  struct {
    std::string text;
    ScUnitText kind;
    const char *out;    // null: refused
    const char *reason; // part of the reason when refused
  } cases[] = {
      {"/opt/tovx/bin/tovx_svcctl", SC_UNIT_ARG, "\"/opt/tovx/bin/tovx_svcctl\"", nullptr},
      {"/srv/my apps/tovx", SC_UNIT_ARG, "\"/srv/my apps/tovx\"", nullptr},
      {"/srv/100%/%d%n", SC_UNIT_ARG, "\"/srv/100%%/%%d%%n\"", nullptr},
      {"/srv/$HOME/${X}", SC_UNIT_ARG, "\"/srv/$$HOME/$${X}\"", nullptr},
      {"/srv/$HOME/${X}%i", SC_UNIT_PROGRAM, "\"/srv/$HOME/${X}%%i\"", nullptr},
      {"/srv/a\\b", SC_UNIT_PROGRAM, nullptr, "a quote or backslash"},
      {"/srv/it's", SC_UNIT_PROGRAM, nullptr, "a quote or backslash"},
      {"/srv/a\\b\"c'd;", SC_UNIT_ARG, "\"/srv/a\\\\b\\\"c'd;\"", nullptr},
      {"/srv/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5", SC_UNIT_ARG, "\"/srv/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\"", nullptr},
      {"/srv/my apps/100%/$x\\", SC_UNIT_PATH, nullptr, "a backslash at its end"},
      {"/srv/my apps/100%/$x", SC_UNIT_PATH, "/srv/my apps/100%%/$x", nullptr},
      {"/srv/tovx ", SC_UNIT_PATH, nullptr, "a space"},
      {"/srv/tovx ", SC_UNIT_ARG, "\"/srv/tovx \"", nullptr},
      {"/srv/a\nExecStartPre=/bin/evil", SC_UNIT_ARG, nullptr, "a control character (0x0a) at byte 7"},
      {"/srv/a\tb", SC_UNIT_PATH, nullptr, "a control character (0x09)"},
      {"/srv/a\rb", SC_UNIT_ARG, nullptr, "a control character (0x0d)"},
      {"/srv/a\x7f", SC_UNIT_ARG, nullptr, "a control character (0x7f)"},
      {"/srv/\xff", SC_UNIT_ARG, nullptr, "not UTF-8 (0xff) at byte 6"},
      {"/srv/\xc3", SC_UNIT_ARG, nullptr, "not UTF-8"},
      {"/srv/\xc0\xaf", SC_UNIT_ARG, nullptr, "not UTF-8"},
      {"/srv/\xed\xa0\x80", SC_UNIT_PATH, nullptr, "not UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "untouched", why;
    bool ok = sc_systemd_quote(c.text, c.kind, &out, &why);
    if (c.out) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_FALSE(ok) << out;
      EXPECT_EQ(out, "untouched");
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

// A tree under a folder whose name holds spaces, specifiers and a dollar:
// the unit names it whole, and systemd's own check finds the programs
// it names.
TEST(UnitText, AFolderWithASpaceAndAPercentMakesAUnitSystemdAccepts) {
  char self[1024];
  ASSERT_EQ(pl_self_dir(self, sizeof self), 0);
  std::string base = std::string(self) + "/unit text " + std::to_string(getpid()) + " 100%d %n $X";
  std::string tree = base + "/tovx";
  tk_remove_tree(base);
  for (const std::string &d : {base, tree, tree + "/bin", tree + "/agent", tree + "/agent/bin"})
    ASSERT_EQ(pl_dir_create(d.c_str()), 0) << d;
  std::string unit, why;
  ASSERT_TRUE(sc_systemd_unit(tree.c_str(), &unit, &why)) << why;
  std::string quoted = "\"" + std::string(self) + "/unit text " + std::to_string(getpid()) + " 100%%d %%n $X/tovx";
  for (const std::string &line : {"ExecStart=" + quoted + "/agent/bin/tovx_service\" $TOVX_SERVICE_ARGS",
                                  "ExecStop=" + quoted + "/bin/tovx_svcctl\" stop"})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  // Folders no unit can name.
  for (const char *bad : {"relative/tovx", "", "/srv/a\nExecStartPre=/bin/sh", "/srv/\"q\""}) {
    std::string none;
    EXPECT_FALSE(sc_systemd_unit(bad, &none, &why)) << bad;
    EXPECT_EQ(none, "");
  }
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    tk_remove_tree(base);
    GTEST_SKIP() << "no systemd-analyze";
  }
  ASSERT_EQ(symlink(tk_bin("tovx_service").c_str(), (tree + "/agent/bin/tovx_service").c_str()), 0);
  ASSERT_EQ(symlink(tk_bin("tovx_svcctl").c_str(), (tree + "/bin/tovx_svcctl").c_str()), 0);
  ASSERT_TRUE(tk_write(base + "/tovx.service", unit));
  TkScratch s;
  TkResult r = tk_run(s, {"/usr/bin/systemd-analyze", "verify", "--man=no", base + "/tovx.service"}, "", {}, 60000);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The check reads the programs' paths: one it cannot find fails it.
  ASSERT_EQ(unlink((tree + "/bin/tovx_svcctl").c_str()), 0);
  r = tk_run(s, {"/usr/bin/systemd-analyze", "verify", "--man=no", base + "/tovx.service"}, "", {}, 60000);
  EXPECT_NE(r.code, 0) << r.out << r.err;
  tk_remove_tree(base);
}

} // namespace
