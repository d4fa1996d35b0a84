#pragma once

// Recognition of an HTTP message head inside a raw byte block.

#include <optional>
#include <string>
#include <string_view>

namespace mk {

// Length of the head at the front of the block, its blank line included; 0 while the
// blank line has not arrived. Lines may end in a bare LF (some clients send them). Every
// part of the engine that waits for a request or response head asks this.
size_t HeadLength(std::string_view b);
// Whether the bytes so far may be the start of a response head ("HTTP/...").
bool CouldStartResponseHead(std::string_view b);
// Whether the block holds the end of a head (CR LF CR LF).
bool HeadComplete(std::string_view b);

// Everything up to and including the first CR LF CR LF; std::nullopt while
// the head is incomplete.
std::optional<std::string> HeadPart(std::string_view b);

// The status code of a complete head: the three digits after the first
// "HTTP/1.0 " or "HTTP/1.1 " in the head, whichever comes first. -1 when the
// head is incomplete, has neither version text, or no three digits follow.
int HeadStatusCode(std::string_view b);

// The value of the first header line that starts with `name` (for example
// "Content-Length:", compared without regard to case), up to the next CR and
// trimmed of blanks and tabs. Empty when there is no such line or its CR has
// not arrived.
std::string HeadFieldValue(std::string_view name, std::string_view b);

}  // namespace mk
