#include "common/line_list.h"

#include <sys/stat.h>

#include "app/exception_log.h"
#include "support/app_test_support.h"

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
  EXPECT_EQ(prompt_->messages[0], "IO Err saving \"" + long_name + "\"");
}

TEST_F(LineFilesTest, SaveToAnImpossiblePathReports) {
  SaveLines(TLineList({"x"}), "no-such-dir/out.dat");
  ASSERT_EQ(prompt_->messages.size(), 1u);
  EXPECT_EQ(prompt_->messages[0], "IO Err saving \"no-such-dir/out.dat\"");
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
  EXPECT_EQ(prompt_->messages, (std::vector<std::string>{"shown anyway"}));
}

}  // namespace
}  // namespace mk
