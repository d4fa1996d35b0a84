#pragma once

#include <string>
#include <string_view>

#include "http/parse_url.h"

namespace mk {

// What a request's first line and Host field say about where it goes, read from the bytes
// as the browser sent them.

// The first line, without its end.
std::string FirstLineOf(std::string_view buffer);
// The host and port a request line names: the absolute URL's, or a CONNECT's target.
UrlParts RequestLineUrl(std::string_view buffer);
// A Host field's host, as written (an IPv6 literal in its brackets, as a URL's host).
std::string HostWithoutPort(const std::string& field);
// The request as the user is asked about it: "<host> (<URL>)", from the first line (and
// the Host field, for a request in origin form; a CONNECT names host:port). Shown in a
// dialog and written to logs: control bytes go, and a long URL is cut. `fallback` when the
// line names nothing.
std::string DescribeRequest(std::string_view request, const std::string& fallback);

}  // namespace mk
