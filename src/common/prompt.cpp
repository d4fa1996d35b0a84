#include "common/prompt.h"

#include <cstdio>
#include <mutex>

namespace mk {
namespace {
std::mutex g_mutex;
std::shared_ptr<PromptPort> g_port;
}  // namespace

PromptPort& Prompt() {
  std::lock_guard lock(g_mutex);
  if (!g_port) g_port = std::make_shared<StderrPrompt>("murkeler");
  return *g_port;
}

void SetPromptPort(std::shared_ptr<PromptPort> port) {
  std::lock_guard lock(g_mutex);
  g_port = std::move(port);
}

void StderrPrompt::Write(const char* kind, const std::string& text) {
  std::fprintf(stderr, "%s: %s: %s\n", program_.c_str(), kind, text.c_str());
  std::fflush(stderr);
}

void StderrPrompt::Message(const std::string& text) { Write("message", text); }
void StderrPrompt::Information(const std::string& text) { Write("information", text); }
void StderrPrompt::Warning(const std::string& text) { Write("warning", text); }

void StderrPrompt::AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Write("question", text + " -- answered No");
  if (answer) answer(PromptAnswer::No);
}

void StderrPrompt::AskYesCancel(const std::string& text, std::function<void(PromptAnswer)> answer) {
  Write("question", text + " -- answered Cancel");
  if (answer) answer(PromptAnswer::Cancel);
}

void StderrPrompt::OpenUrl(const std::string& url) { Write("open", url); }

}  // namespace mk
