// The mailslot tests' folder of this process goes at the end: the
// stand-in keeps the folders on the way to a socket (another process may
// be making its own socket in a shared one), so the tests take theirs.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

struct MailslotFolder : ::testing::Environment {
  void TearDown() override { rmdir(("/tmp/.mailslot/TovxTest/p" + std::to_string(getpid())).c_str()); }
};

const auto *fs_folder = ::testing::AddGlobalTestEnvironment(new MailslotFolder);

} // namespace
