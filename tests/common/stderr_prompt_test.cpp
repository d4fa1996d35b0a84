#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/prompt.h"

namespace mk {
namespace {

// What StderrPrompt writes for a message, read back through a file standing in for
// standard error (a pipe to the journal, a log file).
std::string Written(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  StderrPrompt("murkelerd").Message(text);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
  std::fclose(file);
  return out;
}

// The desktop's message boxes break their text at CR; written to a log, each part must be
// a whole line with the prefix and no control byte.
TEST(StderrPromptTest, EveryPartOfAMessageIsALineOfItsOwn) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"one line", "murkelerd: message: one line\n"},
      {"", "murkelerd: message: \n"},
      {"Autoupdate finished. \rList updated!",
       "murkelerd: message: Autoupdate finished. \nmurkelerd: message: List updated!\n"},
      {"a\r\nb\nc", "murkelerd: message: a\nmurkelerd: message: b\nmurkelerd: message: c\n"},
      {"a\r\rb", "murkelerd: message: a\nmurkelerd: message: \nmurkelerd: message: b\n"},
      {"ends with a break\r", "murkelerd: message: ends with a break\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace mk
