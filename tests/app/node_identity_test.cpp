/*
 * Checks that LoadOrMakeNodeIdentity creates a key file with owner-only permissions and a
 * 64-character pin on first call. A later call on the same path reuses the key and leaves the file
 * byte for byte as it was. Deleting the file makes the next call produce a different key. A file
 * holding anything else yields no server and an error, and is left unchanged. Each test works in
 * its own temporary directory, made in SetUp and removed in TearDown.
 */
#include "app/node_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mk {
namespace {

// Reads raw bytes, so contents can be compared exactly before and after a load; a missing file
// gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NodeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; on success
    // it holds the created directory's name.
    char tmpl[] = "/tmp/node-identity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kNodeKeyFile;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(NodeIdentityTest, KeyIsMadeOnceKeptPrivateAndSurvivesRestartsUntilDeleted) {
  TNodeIdentity first = LoadOrMakeNodeIdentity(path_);
  ASSERT_TRUE(first.server) << first.error;
  EXPECT_TRUE(first.made_new);
  EXPECT_EQ(first.pin.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = ReadAll(path_);

  TNodeIdentity again = LoadOrMakeNodeIdentity(path_);  // a restart
  ASSERT_TRUE(again.server);
  EXPECT_FALSE(again.made_new);
  EXPECT_EQ(again.pin, first.pin);
  EXPECT_EQ(ReadAll(path_), pem);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  TNodeIdentity fresh = LoadOrMakeNodeIdentity(path_);
  ASSERT_TRUE(fresh.server);
  EXPECT_TRUE(fresh.made_new);
  EXPECT_NE(fresh.pin, first.pin);
}

TEST_F(NodeIdentityTest, FileThatIsNoKeyIsLeftAloneAndGivesNoPrivateLink) {
  { std::ofstream(path_) << "not a key"; }
  TNodeIdentity id = LoadOrMakeNodeIdentity(path_);
  EXPECT_FALSE(id.server);
  EXPECT_EQ(id.pin, "");
  EXPECT_NE(id.error, "");
  EXPECT_EQ(ReadAll(path_), "not a key");
}

}  // namespace
}  // namespace mk
