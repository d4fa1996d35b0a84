#pragma once

// Symbolic names of HTTP status codes, as shown in logs and fetch errors.

#include <string_view>

namespace mk {

// "RC_NOT_FOUND" for 404 and so on; "RC_UNKNOWN_ERROR_CODE" for codes
// without a name.
std::string_view StatusName(int code);

constexpr bool IsRedirect(int code) {
  return code >= 300 && code < 400;
}
constexpr bool IsError(int code) {
  return code >= 400 && code < 600;
}

}  // namespace mk
