/*
 * Checks WriteFileAtomically and RegStore::Open against the file system: kept modes, followed
 * links, files planted at a predictable temporary name, and stale temporaries. Each case runs in
 * its own subdirectory, so one case's files cannot satisfy another's checks. The loop records the
 * directory's names before the write, requires the write to return 0, and afterwards fails on any
 * new name other than f.dat or store.reg.
 */
#include "common/atomic_file.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>

#include "app/reg_store.h"
#include "support/app_test_support.h"

namespace mk {
namespace {

class AtomicFileTest : public testing::InTempDir {
 protected:
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // Only the permission bits are kept (07777 masks off the file-type bits); a path that cannot
    // be stat'ed gives 0, which no case expects.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static mode_t CurrentUmask() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
  }
};

TEST_F(AtomicFileTest, KeepsModesAndLinksAndNeverTouchesAPlantedTemporaryName) {
  namespace fs = std::filesystem;
  // Where the temporary file of "f.dat" used to go, so anyone could plant something there.
  const std::string old_temp = "f.dat.tmp" + std::to_string(getpid());
  auto write_f = [] { return WriteFileAtomically("f.dat", "new"); };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<int()> write;
    std::function<void()> check;
  } cases[] = {
      {"an existing file keeps its mode",
       [] {
         Write("f.dat", "old");
         chmod("f.dat", 0640);
       },
       write_f,
       [] {
         EXPECT_EQ(Read("f.dat"), "new");
         EXPECT_EQ(Mode("f.dat"), 0640u);
       }},
      {"a new file gets the default less the umask", [] {}, write_f,
       [] { EXPECT_EQ(Mode("f.dat"), 0644u & ~CurrentUmask()); }},
      {"a new settings store is for its owner only", [] {},
       [] {
         RegStore store;
         // Open reports success as a bool, which is mapped here to the 0 or -1 the loop expects;
         // the check then wants 0600 whatever the umask is.
         return store.Open("store.reg") ? 0 : -1;
       },
       [] { EXPECT_EQ(Mode("store.reg"), 0600u); }},
      {"a link stays a link and its target gets the text",
       [] {
         fs::create_directory("real");
         Write("real/f.dat", "old");
         chmod("real/f.dat", 0640);
         fs::create_symlink("real/f.dat", "f.dat");
       },
       write_f,
       [] {
         EXPECT_TRUE(fs::is_symlink("f.dat"));
         EXPECT_EQ(Read("real/f.dat"), "new");
         EXPECT_EQ(Mode("real/f.dat"), 0640u);
       }},
      {"a link to a file not there yet makes that file",
       [] {
         fs::create_directory("real");
         fs::create_symlink("real/g.dat", "f.dat");
       },
       write_f,
       [] {
         EXPECT_TRUE(fs::is_symlink("f.dat"));
         EXPECT_EQ(Read("real/g.dat"), "new");
       }},
      {"a file planted at the old temporary name stays as it was",
       [&] {
         Write("f.dat", "old");
         Write(old_temp, "planted");
       },
       write_f,
       [&] {
         EXPECT_EQ(Read("f.dat"), "new");
         EXPECT_EQ(Read(old_temp), "planted");
       }},
      {"a link planted at the old temporary name is not followed",
       [&] {
         Write("f.dat", "old");
         Write("victim", "mine");
         fs::create_symlink("victim", old_temp);
       },
       write_f,
       [&] {
         EXPECT_EQ(Read("victim"), "mine");
         EXPECT_TRUE(fs::is_symlink(old_temp));
         EXPECT_FALSE(fs::is_symlink("f.dat"));
         EXPECT_EQ(Read("f.dat"), "new");
       }},
      {"a temporary file left long ago by a cut-off save goes; a fresh one and look-alikes stay",
       [] {
         Write("f.dat", "old");
         // The test expects only '.f.dat.' plus eight characters to count as a leftover of this
         // file; the 'toolong' name, the other file's temporary and the symlink are look-alikes
         // that must survive even when old.
         Write(".f.dat.AbCd1234", "cut off");
         Write(".f.dat.XyZw5678", "a save under way");
         Write(".f.dat.toolong123", "not ours");
         Write(".g.dat.AbCd1234", "another file's");
         fs::create_symlink("f.dat", ".f.dat.Link0000");
         // An hour back makes these files count as stale; .f.dat.XyZw5678 keeps a fresh time, so
         // it must stay as a save still under way.
         const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
         for (const char* name : {".f.dat.AbCd1234", ".f.dat.toolong123", ".g.dat.AbCd1234"})
           fs::last_write_time(name, long_ago);
       },
       write_f,
       [] {
         EXPECT_EQ(Read("f.dat"), "new");
         EXPECT_FALSE(fs::exists(".f.dat.AbCd1234"));
         EXPECT_EQ(Read(".f.dat.XyZw5678"), "a save under way");
         EXPECT_EQ(Read(".f.dat.toolong123"), "not ours");
         EXPECT_EQ(Read(".g.dat.AbCd1234"), "another file's");
         EXPECT_TRUE(fs::is_symlink(".f.dat.Link0000"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = dir_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    fs::current_path(dir);
    c.before();
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(".")) before.insert(e.path().filename().string());
    EXPECT_EQ(c.write(), 0);
    c.check();
    for (const auto& e : fs::directory_iterator(".")) {
      std::string name = e.path().filename().string();
      // Names that existed before the write may remain, which is why planted and look-alike files
      // pass here, while the removed stale temporary no longer appears at all.
      EXPECT_TRUE(before.count(name) || name == "f.dat" || name == "store.reg") << "left behind: " << name;
    }
    fs::current_path(dir_);
  }
}

}  // namespace
}  // namespace mk
