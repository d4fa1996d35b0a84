#include "common/line_list.h"

#include <sys/stat.h>

#include "app/exception_log.h"
#include "support/app_test_support.h"
#include "support/file_size_limit.h"

namespace mk {
namespace {

class LineFilesTest : public testing::InTempDir {};

TEST_F(LineFilesTest, LoadSkipsBlankLinesKeepsEntriesAsReadAndSorts) {
  Write("rules.dat", "beta \r\n\r\n \t \nAlpha\n\nalpha\r\ngamma");  // no final line end
  TLineList list;
  ASSERT_TRUE(LoadLines(list, "rules.dat"));
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Alpha", "alpha", "beta ", "gamma"}));
  EXPECT_TRUE(list.Sorted());
  EXPECT_FALSE(list.Add("ALPHA"));
  EXPECT_TRUE(list.Add("Delta"));
  EXPECT_EQ(list[3], "Delta");
}

TEST_F(LineFilesTest, AMissingFileGivesAnEmptyUnsortedList) {
  TLineList list({"stale"});
  EXPECT_FALSE(LoadLines(list, "nope.dat"));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(list.Sorted());
}

TEST_F(LineFilesTest, SaveWritesCrLfLinesAndAFailureKeepsTheOldFile) {
  TLineList list({"b ", "a"});
  SaveLines(list, "out.dat");
  EXPECT_EQ(Read("out.dat"), "b \r\na\r\n");

  // A name so long that no temporary file beside it can be named makes the write fail,
  // even for root (directory permissions would not).
  const std::string long_name(250, 'o');
  Write(long_name, "b \r\na\r\n");
  EXPECT_FALSE(SaveLines(TLineList({"new"}), long_name));
  EXPECT_EQ(Read(long_name), "b \r\na\r\n");
  ASSERT_EQ(prompt_->messages.size(), 1u);
  EXPECT_EQ(prompt_->messages[0], "IO Err saving \"" + long_name + "\": File name too long");
}

TEST_F(LineFilesTest, SaveToAnImpossiblePathReports) {
  SaveLines(TLineList({"x"}), "no-such-dir/out.dat");
  ASSERT_EQ(prompt_->messages.size(), 1u);
  EXPECT_EQ(prompt_->messages[0], "IO Err saving \"no-such-dir/out.dat\": No such file or directory");
}

TEST_F(LineFilesTest, Savepointer) {
  EXPECT_FALSE(savepointer("abc", 0, "p.tmp"));
  EXPECT_FALSE(std::filesystem::exists("p.tmp"));
  ASSERT_EQ(prompt_->messages.size(), 1u);
  EXPECT_EQ(prompt_->messages[0], "Nothing to save: no data received yet");

  EXPECT_TRUE(savepointer("a\0c", 3, "p.tmp"));
  EXPECT_EQ(Read("p.tmp"), std::string("a\0c", 3));

  EXPECT_FALSE(savepointer("abc", 3, "no-such-dir/p.tmp"));
  EXPECT_EQ(prompt_->messages.back(), "Cannot write no-such-dir/p.tmp: No such file or directory");
}

TEST_F(LineFilesTest, ExceptionLogAppendsTwoLineEntries) {
  AppException("first");
  AppException(std::runtime_error("second\nwith a break"));
  std::string log = Read("_exception.log");
  std::vector<std::string> lines;
  std::stringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "first\r");
  EXPECT_EQ(lines[3], "second");
  EXPECT_EQ(lines[4], "with a break\r");
  EXPECT_EQ(lines[0].size(), std::string("2026-12-12 15:40:05\r").size());
  EXPECT_EQ(prompt_->messages, (std::vector<std::string>{"first", "second\nwith a break"}));
}

TEST_F(LineFilesTest, AnErrorThatCannotBeLoggedIsStillShown) {
  std::filesystem::create_directory("_exception.log");  // cannot be opened as a file
  AppException("shown anyway");
  EXPECT_EQ(prompt_->messages,
            (std::vector<std::string>{"shown anyway", "Cannot write the exception log \"" +
                                                          std::filesystem::absolute("_exception.log").string() +
                                                          "\": Is a directory"}));
}

// A write that stops part-way (here at a file-size limit, as on a disk that fills) keeps
// every old file whole: a rule file is replaced whole or not at all, and the exception log
// gets the whole entry or none of it.
TEST_F(LineFilesTest, AWriteCutShortLeavesEveryOldFileWholeAndSaysWhy) {
  const std::string old_rules = "old.example\t0\r\n";
  const std::string old_log = "2026-01-01 00:00:00\r\nold error\r\n";
  Write("cookie_rules.dat", old_rules);
  Write("_exception.log", old_log);
  const std::string long_line(300, 'x');
  {
    testing::ScopedFileSizeLimit limit(100);
    EXPECT_FALSE(SaveLines(TLineList({long_line}), "cookie_rules.dat"));
    AppException(long_line);
  }
  EXPECT_EQ(Read("cookie_rules.dat"), old_rules);
  EXPECT_EQ(Read("_exception.log"), old_log);
  EXPECT_EQ(prompt_->messages,
            (std::vector<std::string>{"IO Err saving \"cookie_rules.dat\": File too large", long_line,
                                      "Cannot write the exception log \"" +
                                          std::filesystem::absolute("_exception.log").string() +
                                          "\": File too large"}));
  // Nothing is left beside them either.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(".")) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace mk
