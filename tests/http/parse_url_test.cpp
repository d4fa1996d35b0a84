#include "http/parse_url.h"

#include <gtest/gtest.h>

#include <ostream>

namespace mk {

void PrintTo(const UrlParts& u, std::ostream* os) {
    *os << "{proto=\"" << u.proto << "\" user=\"" << u.user << "\" pass=\"" << u.pass << "\" host=\""
        << u.host << "\" port=\"" << u.port << "\" path=\"" << u.path << "\"}";
}

namespace {

struct UrlCase {
    const char* url;
    UrlParts expected;  // proto, user, pass, host, port, path
};

// Names the generated tests by their URL instead of a byte dump.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ParseURLTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseURLTest, Splits) {
    EXPECT_EQ(ParseURL(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseURLTest,
    testing::Values(
        UrlCase{"", {}},
        UrlCase{"http://u:p@h:8080/a/b", {"http", "u", "p", "h", "8080", "/a/b"}},
        UrlCase{"http://h", {"http", "", "", "h", "", ""}},
        UrlCase{"HTTP://h:81/", {"HTTP", "", "", "h", "81", "/"}},
        UrlCase{"ftp://h/pub/x.zip", {"ftp", "", "", "h", "", "/pub/x.zip"}},
        // A colon before the "@" belongs to the credentials, not a port.
        UrlCase{"http://u:p@h/x", {"http", "u", "p", "h", "", "/x"}},
        UrlCase{"http://u@h:1", {"http", "u", "", "h", "1", ""}},
        UrlCase{"http://a:b:c@h", {"http", "a", "b:c", "h", "", ""}},
        // Origin form.
        UrlCase{"/index.html", {"http", "", "", "", "", "/index.html"}},
        UrlCase{"/", {"http", "", "", "", "", ""}},
        // A "://" inside the query is no scheme separator.
        UrlCase{"/go?to=http://x/y", {"http", "", "", "", "", "/go?to=http://x/y"}},
        UrlCase{"h/r?u=ftp://x", {"", "", "", "h", "", "/r?u=ftp://x"}},
        // "http:" without the two slashes.
        UrlCase{"http:/a/b", {"http", "", "", "", "", "/a/b"}},
        UrlCase{"Http:", {"http", "", "", "", "", ""}},
        UrlCase{"mailto:u@h", {"mailto", "u", "", "h", "", ""}},
        // Authority form, as in a CONNECT request.
        UrlCase{"h:443", {"", "", "", "h", "443", ""}},
        UrlCase{"h", {"", "", "", "h", "", ""}},
        // IPv6 literals: the colons inside the brackets are the address's; the host keeps
        // its brackets, as a Host field or a URL needs it.
        UrlCase{"http://[::1]:8080/", {"http", "", "", "[::1]", "8080", "/"}},
        UrlCase{"http://[::1]/x", {"http", "", "", "[::1]", "", "/x"}},
        UrlCase{"http://u:p@[2001:db8::1]:81/a", {"http", "u", "p", "[2001:db8::1]", "81", "/a"}},
        UrlCase{"[2001:db8::1]:443", {"", "", "", "[2001:db8::1]", "443", ""}},
        UrlCase{"http://[::1]:/", {"http", "", "", "[::1]", "", "/"}},
        // Malformed: no port can be told, and the host is no address.
        UrlCase{"http://[::1/", {"http", "", "", "[::1", "", "/"}},
        UrlCase{"http://[::1]x:80/", {"http", "", "", "[::1]x:80", "", "/"}}));

}  // namespace
}  // namespace mk
