// The console's door: reading a request whole, parsing it and its form, and the verdict.
// The input is what a browser (or any page the user visits) sends to the agent. Beyond not
// crashing: a whole request lies within its bounds, decoding never grows a form (read as a
// body or as a query, the input taken whole as either), and a change passes only under the
// agent's own Host with this run's token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/console_door.h"

namespace {

constexpr int kPort = 14000;
const std::string kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t length = 0;
  const mk::TConsoleReadState state = mk::ConsoleRequestState(bytes, length);
  if (state == mk::TConsoleReadState::kWhole &&
      (length > bytes.size() || length > mk::kMaxConsoleHead + mk::kMaxConsoleBody))
    std::abort();
  if (mk::FormDecode(bytes).size() > bytes.size()) std::abort();
  size_t form_bytes = 0;
  for (const auto& [name, value] : mk::ParseFormFields(bytes)) form_bytes += name.size() + value.size();
  if (form_bytes > bytes.size()) std::abort();
  auto request = mk::ParseConsoleRequest(state == mk::TConsoleReadState::kWhole ? bytes.substr(0, length) : bytes);
  if (!request) return 0;
  if (request->path.empty() || request->path.front() != '/') std::abort();
  for (bool this_machine : {true, false}) {
    mk::TConsoleAccess access;
    access.token = kToken;
    access.listener_port = kPort;
    access.this_machine = this_machine;
    access.lan_view = true;
    access.lan_change = true;
    const mk::TConsoleVerdict verdict = mk::JudgeConsoleRequest(*request, access);
    if (verdict == mk::TConsoleVerdict::kRead || verdict == mk::TConsoleVerdict::kChange) {
      if (!mk::IsOwnHostField(request->host, kPort)) std::abort();
      if (!mk::ConsoleRefusal(verdict).empty()) std::abort();
    } else if (mk::ConsoleRefusal(verdict).empty()) {
      std::abort();
    }
    if (verdict == mk::TConsoleVerdict::kChange) {
      auto token = request->form.find("token");
      if (request->method != "POST" || token == request->form.end() || token->second != kToken) std::abort();
    }
  }
  return 0;
}
