#pragma once

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), as used
// for "Proxy-Authorization: Basic".

#include <string>
#include <string_view>

namespace mk {

std::string Base64Encode(std::string_view bytes);

}  // namespace mk
