#include "common/command_line.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

using Takes = TOptionForm::Takes;
const std::vector<TOptionForm> kForms = {
    {"--port", Takes::kValue}, {"--check", Takes::kOptionalValue}, {"--status"}};

// Each form a user types, as the program sees it: the options with their values (name=value,
// a lone name without one), the switches, and the refusal.
TEST(CommandLineTest, EachFormIsReadOrRefusedWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    std::string options;  // "--port=8118 --status"
    std::string switches;
    std::string error;
  } cases[] = {
      {{"--port", "8118"}, "--port=8118", "", ""},
      {{"--port=8118"}, "--port=8118", "", ""},
      {{"--port="}, "--port=", "", ""},                 // the program judges the empty value
      {{"--port", "-1"}, "--port=-1", "", ""},          // a value may look like an option
      {{"--check"}, "--check", "", ""},                 // its file is optional
      {{"--check", "list.txt"}, "--check=list.txt", "", ""},
      {{"--check", "--status"}, "--check --status", "", ""},
      {{"--check", "/newhost", "h"}, "--check", "/newhost h", ""},  // a switch is no file
      {{"/STARTMINI", "true", "/debug", "x"}, "", "/STARTMINI true /debug x", ""},
      {{"--port"}, "", "", "--port needs a value"},
      {{"/NEWHOST"}, "", "", "/NEWHOST needs a value"},
      {{"--status=yes"}, "", "", "--status takes no value"},
      {{"--help=1"}, "", "", "--help takes no value"},
      {{"-p", "8118"}, "", "", "unknown option '-p'"},
      {{"-x"}, "", "", "unknown option '-x'"},
      {{"--prot", "8118"}, "", "", "unknown option '--prot'"},
      {{"/BOGUS", "x"}, "", "", "unknown option '/BOGUS'"},
      {{"foo"}, "", "", "unexpected argument 'foo'"},
      {{"--status", "foo"}, "--status", "", "unexpected argument 'foo'"},
      {{"-v"}, "", "", "unknown option '-v'"},  // this program takes no verbosity
  };
  for (const Case& c : cases) {
    TReadCommandLine read = ReadCommandLine(c.args, kForms);
    std::string options, switches;
    for (const TReadOption& o : read.options)
      options += (options.empty() ? "" : " ") + o.name + (o.has_value ? "=" + o.value : "");
    for (const std::string& s : read.switches) switches += (switches.empty() ? "" : " ") + s;
    EXPECT_EQ(read.error, c.error) << c.args[0];
    if (c.error.empty()) {
      EXPECT_EQ(options, c.options) << c.args[0];
      EXPECT_EQ(switches, c.switches) << c.args[0];
    }
  }
}

TEST(CommandLineTest, HelpVersionAndVerbosityAreTheirOwn) {
  TReadCommandLine read = ReadCommandLine({"-v", "-vv", "--verbose", "--version", "-h"}, kForms, /*verbose=*/true);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.verbosity, 4);
  EXPECT_TRUE(read.version);
  EXPECT_TRUE(read.help);
  // What a running instance is handed: one form, whichever the user typed.
  EXPECT_EQ(ReadCommandLine({"--port=1", "--check=f", "/debug", "true"}, kForms).words,
            (std::vector<std::string>{"--port", "1", "--check", "f", "/debug", "true"}));
}

TEST(CommandLineTest, TheRefusalIsOneLineThatSaysWhereTheOptionsAre) {
  EXPECT_EQ(RefusalLine("murkelerd", "unknown option '-x'"),
            "murkelerd: unknown option '-x' (murkelerd --help lists the options)");
  EXPECT_EQ(VersionLine("murkelerd").rfind("murkelerd ", 0), 0u);
}

}  // namespace
}  // namespace mk
