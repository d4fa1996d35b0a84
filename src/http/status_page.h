#pragma once

// Builders for the HTML pages the engine answers with itself. A page is
// PageHead() + PageStart() + headings and body text + PageEnd(). Texts are
// inserted as given: callers escape whatever came from the network.

#include <chrono>
#include <string>
#include <string_view>

namespace mk {

// Response head with status 200 (whatever the page reports), an Expires one
// day before `now`, the Date, and the blank line that ends the head.
std::string PageHead(std::chrono::system_clock::time_point now);
std::string PageHead();  // at the current time

std::string PageStart(std::string_view title, std::string_view extra_head = {});
std::string PageH1(std::string_view text);
std::string PageH2(std::string_view text);
std::string PageH3(std::string_view text);
std::string PageEnd();

// A page as a whole response: PageHead() with the body's length and "Connection: close"
// added, then the body.
std::string PageResponse(std::string_view body);

// A whole response the engine answers with itself, for texts that are not a page: the
// status line ("502 Bad Gateway"), the content type, the length and the body, and
// "Connection: close" because the connection ends with it.
std::string CompleteResponse(std::string_view status, std::string_view content_type, std::string_view body);

// The text with &, <, >, " and ' written as entities: safe inside an element and a quoted
// attribute alike.
std::string HtmlEscape(std::string_view text);

}  // namespace mk
