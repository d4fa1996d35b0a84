/*
 * InTempDir is a gtest fixture that gives each test its own empty working directory, default
 * settings and a recording prompt. SetUp must run before the test touches relative paths; TearDown
 * undoes it in reverse.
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
#include "support/recording_prompt.h"

namespace mk::testing {

// Runs each test in a fresh directory of its own (the data files have relative names),
// with fresh settings and a recording prompt.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // The directory name joins the process id and the test name, so separate test processes and
    // tests do not share a directory.
    dir_ = std::filesystem::temp_directory_path() / ("mk-app-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same id and test name left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    Settings() = TSettings{};
    prompt_ = std::make_shared<RecordingPrompt>();
    SetPromptPort(prompt_);
  }
  void TearDown() override {
    SetPromptPort(nullptr);
    // The working directory is restored before the removal, because the directory being removed is
    // the current one.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // Reads in binary mode so CRLF line ends come back unchanged.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Binary mode writes the bytes exactly and replaces any earlier content.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingPrompt> prompt_;
};

}  // namespace mk::testing
