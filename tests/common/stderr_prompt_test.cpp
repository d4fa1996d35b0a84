#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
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
      // The blank line that spaces a box out says nothing in a log.
      {"a\r\rb", "murkelerd: message: a\nmurkelerd: message: b\n"},
      {"Stopped.\n\nSend it?", "murkelerd: message: Stopped.\nmurkelerd: message: Send it?\n"},
      {"ends with a break\r", "murkelerd: message: ends with a break\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.text), c.expected) << c.text;
}

// A second start answers "once", "mode" or "no"; a question with one Yes takes either Yes
// as its Yes, and one with two kinds of Yes gets the one given.
TEST(StderrPromptTest, OpenQuestionsGetTheKindOfYesTheyOffer) {
  const struct {
    bool two_yes;
    PromptAnswer given, got;
  } cases[] = {
      {true, PromptAnswer::Once, PromptAnswer::Once}, {true, PromptAnswer::Yes, PromptAnswer::Yes},
      {true, PromptAnswer::No, PromptAnswer::No},     {false, PromptAnswer::Once, PromptAnswer::Yes},
      {false, PromptAnswer::Yes, PromptAnswer::Yes},  {false, PromptAnswer::No, PromptAnswer::No},
  };
  for (const auto& c : cases) {
    StderrPrompt prompt("murkelerd");
    prompt.KeepQuestionsOpen(std::chrono::minutes(1));
    std::optional<PromptAnswer> got;
    auto take = [&](PromptAnswer a) { got = a; };
    if (c.two_yes)
      prompt.AskOnceOrForGoodWithin("go?", std::chrono::minutes(1), take);
    else
      prompt.AskYesNoWithin("go?", std::chrono::minutes(1), take);
    EXPECT_EQ(prompt.AnswerOpenQuestions(c.given), 1);
    EXPECT_EQ(got, c.got) << c.two_yes << " " << static_cast<int>(c.given);
  }
}

}  // namespace
}  // namespace mk
