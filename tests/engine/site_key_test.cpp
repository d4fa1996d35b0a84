// Which site a request belongs to: the registrable domain of the page that made it (its
// Origin, else its Referer), else of its destination; addresses stand for themselves.
#include "engine/site_key.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mk {
namespace {

// Each case pairs a raw request head and a destination host with the site expected, covering the
// order Origin, then Referer, then destination, and the host forms the key must normalise.
TEST(SiteKey, TheOriginThenTheRefererThenTheDestinationNameTheSite) {
  // The fields are plain C strings, so no case here can hold a NUL; that input is checked
  // separately below through a string_view with an explicit length.
  const struct {
    const char* name;
    // A header only counts when it holds a URL with a scheme, so "Origin: null" or a bare
    // "Referer: example.net" falls through to the next source.
    const char* head;
    // Used only when neither header gives a site; it may be mixed case, end in a dot, or be a
    // bracketed IPv6 literal.
    const char* destination;
    const char* site;
  } cases[] = {
      {"Origin", "GET / HTTP/1.1\r\nOrigin: https://shop.example.com\r\nReferer: http://other.org/x\r\n\r\n",
       "cdn.thirdparty.net", "example.com"},
      {"Referer", "GET / HTTP/1.1\r\nReferer: http://news.example.org:8080/a/b?c#d\r\n\r\n", "cdn.thirdparty.net",
       "example.org"},
      {"neither: the destination", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "www.Example.COM", "example.com"},
      {"Origin null (a sandboxed page)", "GET / HTTP/1.1\r\nOrigin: null\r\nReferer: http://a.example.net/\r\n\r\n",
       "b.example.com", "example.net"},
      {"a Referer without a scheme says nothing", "GET / HTTP/1.1\r\nReferer: example.net\r\n\r\n", "b.example.com",
       "example.com"},
      {"user and password in the Referer", "GET / HTTP/1.1\r\nReferer: http://u:p@www.example.de/\r\n\r\n", "x.org",
       "example.de"},
      {"a public suffix of two labels", "GET / HTTP/1.1\r\n\r\n", "www.shop.bbc.co.uk", "bbc.co.uk"},
      {"a public suffix itself", "GET / HTTP/1.1\r\n\r\n", "co.uk", "co.uk"},
      {"a single label", "GET / HTTP/1.1\r\n\r\n", "intranet", "intranet"},
      {"a name with a trailing dot", "GET / HTTP/1.1\r\n\r\n", "www.example.com.", "example.com"},
      {"an IPv4 literal", "GET / HTTP/1.1\r\n\r\n", "192.0.2.7", "192.0.2.7"},
      {"an IPv4 literal in the Referer", "GET / HTTP/1.1\r\nReferer: http://192.0.2.7:81/p\r\n\r\n", "example.com",
       "192.0.2.7"},
      {"an IPv6 literal in brackets", "GET / HTTP/1.1\r\n\r\n", "[2001:DB8:0::1]", "2001:db8::1"},
      {"an IPv6 Origin with a port", "GET / HTTP/1.1\r\nOrigin: http://[2001:db8::7]:8443\r\n\r\n", "example.com",
       "2001:db8::7"},
      {"an IPv4-mapped IPv6 address is the IPv4 site", "GET / HTTP/1.1\r\n\r\n", "[::ffff:192.0.2.7]", "192.0.2.7"},
      {"an unclosed bracket in the Referer", "GET / HTTP/1.1\r\nReferer: http://[2001:db8::1/\r\n\r\n", "example.com",
       "example.com"},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SiteKeyOfRequest(c.head, c.destination), c.site);
  }
  // An empty host gives an empty key rather than an error.
  EXPECT_EQ(SiteOfHost(""), "");
  // Not the site of the part before the NUL: a host that holds one is no name.
  const std::string_view with_nul("www.Example.com\0.evil.test", 26);
  // Only case folding applies: the whole 26 bytes come back lowercased, NUL and ".evil.test"
  // included, so no registrable domain is cut out of such a host.
  EXPECT_EQ(SiteOfHost(with_nul), "www.example.com" + std::string(1, '\0') + ".evil.test");
}

}  // namespace
}  // namespace mk
