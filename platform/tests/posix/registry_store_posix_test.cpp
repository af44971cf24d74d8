// Which store the registry stand-in uses, and that reading it leaves
// nothing behind. The system store is moved into a scratch folder
// (TOVX_REGISTRY_SYSTEM); the machine's own is never touched.
#include "platform/registry.h"

#include <functional>
#include <gtest/gtest.h>
#include <grp.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/procinfo.h"
#include "testkit.h"

namespace {

// Every path below dir (relative), so a test sees anything a read made.
void treeOf(const std::string &dir, const std::string &rel, std::set<std::string> *out) {
  // A folder that cannot be listed, such as a store not yet made, adds nothing, so a missing tree
  // gives an empty set. lstat keeps a link to a folder from being followed.
  std::vector<std::string> names;
  if (pl_dir_list((dir + rel).c_str(), &names) != 0)
    return;
  for (const std::string &n : names) {
    out->insert(rel + "/" + n);
    struct stat st;
    if (lstat((dir + rel + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      treeOf(dir, rel + "/" + n, out);
  }
}

// Paths in the set start with "/" and are relative to dir, so two snapshots of the same folder can
// be compared as sets.
std::set<std::string> treeOf(const std::string &dir) {
  std::set<std::string> out;
  treeOf(dir, "", &out);
  return out;
}

// The returned text drops the terminator the query counts in len. For "here" len is 5, so 4 bytes
// are kept. On any failure rc holds the open or query code and the text is empty.
std::string valueOf(PlHkey root, const char *sub, const char *name, int *rc) {
  PlHkey k;
  if ((*rc = pl_reg_open(root, sub, PL_REG_READ, &k)))
    return "";
  char buf[256];
  uint32_t len = sizeof buf;
  *rc = pl_reg_query_value(k, name, nullptr, buf, &len);
  pl_reg_close(k);
  return *rc ? "" : std::string(buf, len ? len - 1 : 0);
}

// The length passes size()+1 so the terminator is stored with the text.
int setValue(PlHkey root, const char *sub, const char *name, const std::string &text) {
  PlHkey k;
  int rc = pl_reg_create(root, sub, PL_REG_ALL, &k);
  if (rc)
    return rc;
  rc = pl_reg_set_value(k, name, PL_REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  pl_reg_close(k);
  return rc;
}

// Every kind of read, each with the answer an absent key or root gives.
struct Read {
  // A label for failure messages, the call to make, and the code an empty or absent store must
  // give.
  const char *what;
  std::function<int()> run;
  int want;
};

// The roots are fetched once and captured by value. Every lambda then runs against whichever store
// TOVX_REGISTRY names when it is called.
std::vector<Read> everyRead() {
  PlHkey lm = pl_reg_root(PL_HKLM), cu = pl_reg_root(PL_HKCU), users = pl_reg_root(PL_HKU);
  // Opens the root itself with an empty subkey path and hands that handle to fn. If the open
  // fails, its code is the result, so the case only passes if the open succeeds or fails with the
  // expected code.
  auto onOpened = [](PlHkey root, std::function<int(PlHkey)> fn) {
    return [root, fn] {
      PlHkey k;
      int rc = pl_reg_open(root, "", PL_REG_READ, &k);
      if (rc)
        return rc;
      rc = fn(k);
      pl_reg_close(k);
      return rc;
    };
  };
  // The expected codes describe a store with nothing in it. Missing keys answer FILE_NOT_FOUND,
  // enumeration of an empty root answers NO_MORE_ITEMS, and the key and value count of an empty
  // root is 0.
  return {
      {"open a missing key", [lm] { PlHkey k; return pl_reg_open(lm, "Software\\Missing\\Deeper", PL_REG_READ, &k); },
       PL_ERR_FILE_NOT_FOUND},
      {"open a missing key for writing", [users] { PlHkey k; return pl_reg_open(users, "S-1-5-18", PL_REG_ALL, &k); },
       PL_ERR_FILE_NOT_FOUND},
      {"open a missing key, wide", [cu] { PlHkey k; return pl_reg_open_w(cu, u"Software\\Missing", PL_REG_READ, &k); },
       PL_ERR_FILE_NOT_FOUND},
      {"query a value of a root", [cu] { uint32_t n = 0; return pl_reg_query_value(cu, "x", nullptr, nullptr, &n); },
       PL_ERR_FILE_NOT_FOUND},
      {"enumerate a root's keys",
       [users] { char n[64]; uint32_t len = sizeof n; return pl_reg_enum_key(users, 0, n, &len); },
       PL_ERR_NO_MORE_ITEMS},
      {"enumerate a root's values",
       [cu] { char n[64]; uint32_t len = sizeof n; return pl_reg_enum_value(cu, 0, n, &len, nullptr, nullptr, nullptr); },
       PL_ERR_NO_MORE_ITEMS},
      {"count a root's keys", [users] { PlRegInfo i; return pl_reg_query_info_w(users, &i) ? -1 : int(i.subkeys + i.values); }, 0},
      {"a root opened as a key, enumerated", onOpened(cu, [](PlHkey k) {
         // A wide enumeration of the root handle, with the length given in characters.
         char16_t n[64];
         uint32_t len = 64;
         return pl_reg_enum_key_w(k, 0, n, &len);
       }),
       PL_ERR_NO_MORE_ITEMS},
      {"a root opened as a key, queried", onOpened(users, [](PlHkey k) {
         uint32_t n = 0;
         return pl_reg_query_value_w(k, u"x", nullptr, nullptr, &n);
       }),
       PL_ERR_FILE_NOT_FOUND},
      {"delete a missing value of a root", [users] { return pl_reg_delete_value(users, "x"); }, PL_ERR_FILE_NOT_FOUND},
      {"delete a missing key", [lm] { return pl_reg_delete_key(lm, "Software\\Missing", 0); }, PL_ERR_FILE_NOT_FOUND},
  };
}

// The store is chosen by environment variables, and the tests below change them. Each one is saved
// here and put back or cleared after the test.
struct StoreEnv : ::testing::Test {
  // The variables the store is chosen by, put back afterwards.
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> unset;
  void SetUp() override {
    for (const char *name : {"TOVX_REGISTRY", "TOVX_REGISTRY_SYSTEM", "HOME", "XDG_STATE_HOME"}) {
      char buf[4096];
      // Only a value read back whole is saved. Otherwise the name is cleared in TearDown.
      long n = pl_getenv(name, buf, sizeof buf);
      if (n >= 0 && n < static_cast<long>(sizeof buf))
        saved.emplace_back(name, buf);
      else
        unset.push_back(name);
    }
  }
  // Values are put back before unsets are applied, and each name sits in only one of the two
  // lists.
  void TearDown() override {
    for (const auto &v : saved)
      pl_setenv(v.first.c_str(), v.second.c_str());
    for (const std::string &name : unset)
      pl_setenv(name.c_str(), nullptr);
  }
};

// With the store missing, and with a store that holds one key (the other
// roots have no folder yet): no read adds anything.
TEST_F(StoreEnv, ReadsCreateNothing) {
  // The reads run twice: first with no store folder, then after one value has been written under
  // HKLM.
  TkScratch s;
  // The store's parent folder, apart from the files tk_run keeps.
  std::string top = s.path("top"), store = top + "/registry";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  pl_setenv("TOVX_REGISTRY", store.c_str());
  for (bool withKey : {false, true}) {
    if (withKey) {
      ASSERT_EQ(setValue(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", "here"), 0);
    }
    // The snapshot is taken after the write in the second pass, so only folders made by the reads
    // would differ.
    std::set<std::string> before = treeOf(top);
    for (const Read &r : everyRead())
      EXPECT_EQ(r.run(), r.want) << r.what << (withKey ? ", beside a key" : ", no store");
    for (const char *key : {"HKLM\\Software\\Missing", "HKU\\S-1-5-18", "HKCU"}) {
      // The tool opens the key and prints it. HKCU is a root that opens with an empty path and
      // lists nothing, so it exits 0. The two missing keys fail to open and exit 1.
      TkResult q = tk_run(s, {tk_bin("tovx_reg"), "query", key, "/s"}, "", {"TOVX_REGISTRY=" + store});
      EXPECT_EQ(q.code, std::string(key) == "HKCU" ? 0 : 1) << key << q.err;
    }
    EXPECT_EQ(treeOf(top), before) << (withKey ? "beside a key" : "no store");
    if (!withKey) {
      // With nothing written, not even the store's own folder may appear.
      EXPECT_FALSE(tk_exists(store));
    }
  }
  int rc;
  // The reads left the value written in the second pass in place.
  EXPECT_EQ(valueOf(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", &rc), "here");
}

// A root opened before its folder exists is the same root once a write
// has made it.
TEST_F(StoreEnv, ARootOpenedBeforeItsFirstKeySeesIt) {
  // TOVX_REGISTRY names a folder that does not exist yet, so the handle is opened on a root with
  // no folder.
  TkScratch s;
  pl_setenv("TOVX_REGISTRY", s.path("registry").c_str());
  PlHkey cu;
  ASSERT_EQ(pl_reg_open(pl_reg_root(PL_HKCU), "", PL_REG_READ, &cu), 0);
  ASSERT_EQ(setValue(pl_reg_root(PL_HKCU), "Later", "v", "x"), 0);
  char name[32];
  uint32_t len = sizeof name;
  // The write happens after the open, yet the earlier handle lists the new key. The handle must
  // look the folder up on use, not when it was opened.
  EXPECT_EQ(pl_reg_enum_key(cu, 0, name, &len), 0);
  EXPECT_STREQ(name, "Later");
  pl_reg_close(cu);
}

// Runs fn in a forked child that acts as nobody (65534) unless asRoot, with
// no TOVX_REGISTRY, the system store at sys and HOME at home; fn's text
// comes back.
std::string inChild(bool asRoot, const std::string &sys, const std::string &home, const std::function<std::string()> &fn) {
  // The child changes the environment and its user id only in its own copy of the process, so the
  // test process keeps root and its settings.
  int fds[2];
  if (pipe(fds) != 0)
    return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    // The child closes the read end and the parent closes the write end. Without the parent's
    // close, its read loop would never see end of file.
    close(fds[0]);
    pl_setenv("TOVX_REGISTRY", nullptr);
    pl_setenv("XDG_STATE_HOME", nullptr);
    pl_setenv("TOVX_REGISTRY_SYSTEM", sys.c_str());
    pl_setenv("HOME", home.c_str());
    std::string out = "could not become nobody";
    // Groups and gid are dropped before uid, because once uid is 65534 the process may no longer
    // change its groups or gid. If any step fails, fn is not run and the sentinel text is sent.
    if (asRoot || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0))
      out = fn();
    ssize_t w = write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers the forked copy inherited from the test process. The exit
    // status tells the parent whether the whole text was sent.
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // A failed fork, an abnormal exit or an incomplete write all give the same text, and no expected
  // answer equals it.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed";
  return out;
}

// The group is set to the same number as the owner. lchown changes links themselves rather than
// their targets.
void chownTree(const std::string &dir, uid_t uid) {
  ASSERT_EQ(lchown(dir.c_str(), uid, uid), 0) << dir;
  for (const std::string &p : treeOf(dir))
    ASSERT_EQ(lchown((dir + p).c_str(), uid, uid), 0) << p;
}

// The store a caller with no TOVX_REGISTRY reads and writes: the system
// store when it holds data or the caller may write it, else the user's
// own. A read in every case creates nothing.
TEST_F(StoreEnv, TheStoreIsChosenByWhatIsInIt) {
  // Becoming nobody needs setgroups, setgid and setuid, which only root may call.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (acts as nobody)";
  // kEmpty is a store with only an empty HKEY_LOCAL_MACHINE folder. kKeyedUnreadable is a keyed
  // store closed to others. kEmptyNobodys is an empty store owned by nobody.
  enum Sys { kNone, kEmpty, kKeyed, kKeyedUnreadable, kEmptyNobodys };
  enum Where { kNowhere, kSystem, kUser };
  struct Case {
    const char *what;
    bool asRoot;
    Sys sys;
    bool userKeyed;     // the user's own store holds a key
    const char *reads;  // HKLM\Software\Tovx Path00: "" when not found
    int writeRc;
    Where lands;
  } cases[] = {
      {"root, no store: the system's, made by the write only", true, kNone, false, "", 0, kSystem},
      {"root ignores its own state folder", true, kNone, true, "", 0, kSystem},
      {"a user, no system store", false, kNone, false, "", 0, kUser},
      {"a user beside an empty system store", false, kEmpty, false, "", 0, kUser},
      {"a user reads an installed package's store", false, kKeyed, false, "system", PL_ERR_ACCESS_DENIED, kNowhere},
      {"a user beside a store it cannot read", false, kKeyedUnreadable, false, "", 0, kUser},
      {"a user who may write the empty system store", false, kEmptyNobodys, false, "", 0, kSystem},
      {"a user who has a store keeps it", false, kKeyed, true, "user", 0, kUser},
  };
  for (const Case &c : cases) {
    TkScratch s;
    // Nobody must be able to pass through the scratch folder to reach sys and home.
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    std::string sys = s.path("sys"), home = s.path("home");
    std::string userStore = home + "/.local/state/tovx/registry";
    // mkdir's mode is narrowed by the umask, so chmod sets 0777 afterwards.
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    if (c.sys == kEmpty || c.sys == kEmptyNobodys) {
      // What a read of an earlier version left after the package was removed.
      ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((sys + "/HKEY_LOCAL_MACHINE").c_str(), 0755), 0);
    }
    // The system store is filled by pointing TOVX_REGISTRY at sys while still root.
    if (c.sys == kKeyed || c.sys == kKeyedUnreadable) {
      pl_setenv("TOVX_REGISTRY", sys.c_str());
      ASSERT_EQ(setValue(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", "system"), 0);
    }
    if (c.sys == kKeyedUnreadable) {
      // The folder is root's and 0700, so nobody can neither read nor list it.
      ASSERT_EQ(chmod(sys.c_str(), 0700), 0);
    }
    if (c.sys == kEmptyNobodys)
      chownTree(sys, 65534);
    if (c.userKeyed) {
      pl_setenv("TOVX_REGISTRY", userStore.c_str());
      ASSERT_EQ(setValue(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", "user"), 0);
      // The user store was made by root, so it is handed to nobody for the child to read and
      // write.
      chownTree(home, 65534);
    }
    // With the variable cleared, the child's choice rests only on TOVX_REGISTRY_SYSTEM, HOME and
    // what the stores hold.
    pl_setenv("TOVX_REGISTRY", nullptr);

    // The whole scratch tree is captured, so a read that made anything in either store is caught.
    std::set<std::string> before = treeOf(s.dir);
    // A missing HKCU key is also read. It must answer FILE_NOT_FOUND under whichever store was
    // chosen, or that answer is returned in place of the value.
    std::string read = inChild(c.asRoot, sys, home, [] {
      int rc, missing;
      std::string v = valueOf(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", &rc);
      valueOf(pl_reg_root(PL_HKCU), "Software\\Missing", "x", &missing);
      if (missing != PL_ERR_FILE_NOT_FOUND)
        return "a missing key answered " + std::to_string(missing);
      // "" means not found, so that case is kept apart from a real error code. For the installed
      // package case the child reads "system".
      return rc == 0 ? v : rc == PL_ERR_FILE_NOT_FOUND ? "" : "error " + std::to_string(rc);
    });
    EXPECT_EQ(read, c.reads) << c.what;
    EXPECT_EQ(treeOf(s.dir), before) << c.what << ": a read changed the folders";

    std::string wrote = inChild(c.asRoot, sys, home, [] {
      return std::to_string(setValue(pl_reg_root(PL_HKLM), "Software\\Tovx", "Path00", "written"));
    });
    // Only the keyed system store refuses nobody's write with ACCESS_DENIED. Every other case
    // expects 0.
    EXPECT_EQ(wrote, std::to_string(c.writeRc)) << c.what;
    const std::string tail = "/HKEY_LOCAL_MACHINE/Software/Tovx/.values";
    // "written" is searched for in the values file of both stores, to tell where the write landed.
    // It may land in neither, as in the denied case.
    bool inSystem = tk_read(sys + tail).find("written") != std::string::npos;
    bool inUser = tk_read(userStore + tail).find("written") != std::string::npos;
    EXPECT_EQ(inSystem, c.lands == kSystem) << c.what;
    EXPECT_EQ(inUser, c.lands == kUser) << c.what;
  }
}

} // namespace
