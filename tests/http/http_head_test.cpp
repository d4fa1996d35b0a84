#include "http/http_head.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(HttpHead, CompleteAndHeadPartStopAtTheFirstEmptyLine) {
    const std::string msg = "HTTP/1.0 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\nmore";
    EXPECT_TRUE(HeadComplete(msg));
    EXPECT_EQ(HeadPart(msg), "HTTP/1.0 200 OK\r\nA: 1\r\n\r\n");

    for (const char* partial : {"", "GET / HTTP/1.1\r\nHost: h\r\n", "A\r\n\r", "A\n\n"}) {
        SCOPED_TRACE(partial);
        EXPECT_FALSE(HeadComplete(partial));
        EXPECT_EQ(HeadPart(partial), std::nullopt);
    }
}

TEST(HttpHead, StatusCode) {
    struct Case {
        const char* name;
        std::string block;
        int expected;
    };
    const Case cases[] = {
        {"1.1", "HTTP/1.1 404 Not Found\r\n\r\n", 404},
        {"1.0", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", 200},
        {"head incomplete", "HTTP/1.1 404 Not Found\r\n", -1},
        {"no version text", "ICY 200 OK\r\n\r\n", -1},
        {"version without blank", "HTTP/1.1\r\n\r\n", -1},
        {"not digits", "HTTP/1.1 abc\r\n\r\n", -1},
        {"sign is not a digit", "HTTP/1.1 -12\r\n\r\n", -1},
        {"blank inside", "HTTP/1.1 2 0\r\n\r\n", -1},
        {"too few characters", "xHTTP/1.0 20", -1},
        {"digits only at the head's end", "HTTP/1.0 2\r\n\r\n", -1},
        // The status line comes first; a version text in a later field
        // (for example a Via added by a proxy) must not override it.
        {"later 1.0 in a field", "HTTP/1.1 302 Found\r\nVia: HTTP/1.0 cache\r\n\r\n", 302},
        {"later 1.1 in a field", "HTTP/1.0 301 Moved\r\nVia: HTTP/1.1 cache\r\n\r\n", 301},
        // Only the head counts, not a body that arrived with it.
        {"version in body", "X\r\n\r\nHTTP/1.0 200 OK", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeadStatusCode(c.block), c.expected);
    }
}

TEST(HttpHead, FieldValue) {
    const std::string head =
        "HTTP/1.1 302 Found\r\n"
        "Content-Location: /wrong\r\n"
        "LOCATION: \t http://h/next \t\r\n"
        "Content-Length:\r\n"
        "X-Tail: t";
    struct Case {
        const char* field;
        std::string block;
        std::string expected;
    };
    const Case cases[] = {
        // Trimmed, name ignores case, and only a whole field name counts.
        {"Location:", head, "http://h/next"},
        {"Content-Length:", head, ""},
        {"Set-Cookie:", head, ""},
        {"X-Tail:", head, ""},  // line end not yet arrived
        {"Location:", "Location: /a\r\n", "/a"},
        // A line ended by LF alone brings nothing of the next line along.
        {"Location:", "Location: /a\nX-Injected: yes\r\n", "/a"},
        {"", head, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(HeadFieldValue(c.field, c.block), c.expected);
    }
}

}  // namespace
}  // namespace mk
