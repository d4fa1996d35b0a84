/*
 * Test fixtures for the app layer. RecordingPrompt is a prompt double that logs every text it gets
 * and refuses every question, and InTempDir moves each test into its own empty temporary directory
 * with default settings and that prompt installed. Tests then read and write data files there by
 * relative name through Read and Write.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/prompt.h"
#include "common/settings.h"

namespace mk::testing {

// Records every message; answers questions with a scripted answer.
class RecordingPrompt : public PromptPort {
 public:
  std::vector<std::string> messages;
  void Message(const std::string& t) override { messages.push_back(t); }
  void Information(const std::string& t) override { messages.push_back(t); }
  void Warning(const std::string& t) override { messages.push_back(t); }
  void AskYesNo(const std::string& t, std::function<void(PromptAnswer)> a) override {
    messages.push_back(t);
    // The answer is given at once, inside the call, so code under test goes on along its No (and,
    // below, Cancel) path before AskYesNo returns.
    a(PromptAnswer::No);
  }
  void AskYesCancel(const std::string& t, std::function<void(PromptAnswer)> a) override {
    messages.push_back(t);
    a(PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
};

// Runs each test in a fresh directory of its own (the data files have relative names),
// with fresh settings and a recording prompt.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("mk-app-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    Settings() = TSettings{};
    prompt_ = std::make_shared<RecordingPrompt>();
    SetPromptPort(prompt_);
  }
  void TearDown() override {
    SetPromptPort(nullptr);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingPrompt> prompt_;
};

}  // namespace mk::testing
