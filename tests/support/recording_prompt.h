/*
 * A PromptPort for tests that records the text of every message, warning and question in
 * `messages`, in arrival order, and answers every question with a fixed reply; URLs and beeps are
 * ignored.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/prompt.h"

namespace mk::testing {

// Records every message; answers questions with a scripted answer.
class RecordingPrompt : public PromptPort {
 public:
  // Message, Information and Warning append alike, so a test cannot tell their kinds apart here.
  std::vector<std::string> messages;
  void Message(const std::string& t) override { messages.push_back(t); }
  void Information(const std::string& t) override { messages.push_back(t); }
  void Warning(const std::string& t) override { messages.push_back(t); }
  // The callback runs before AskYesNo returns, so the caller sees No at once.
  void AskYesNo(const std::string& t, std::function<void(PromptAnswer)> a) override {
    messages.push_back(t);
    a(PromptAnswer::No);
  }
  void AskYesCancel(const std::string& t, std::function<void(PromptAnswer)> a) override {
    messages.push_back(t);
    a(PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
};

}  // namespace mk::testing
