#pragma once

// Which site a request belongs to, as the site sees its visitors: the registrable domain
// (by the public suffix list) of the page that made the request. One site's requests may
// then leave by one exit, and two sites by two, so that neither a login tied to the
// visitor's address breaks nor a third party both sites embed can join the visits.

#include <string>
#include <string_view>

namespace mk {

// The site of a host: its registrable domain ("www.example.co.uk" -> "example.co.uk"), the
// address itself for an IP literal (IPv6 without brackets, in its short form), and the
// host itself when it has no registrable domain (a public suffix, a single label). Lower
// case; empty for an empty host.
std::string SiteOfHost(std::string_view host);

// The host of an "Origin" or "Referer" value ("https://user@host:8080/path"); empty when it
// names none ("null", no scheme).
std::string HostOfOriginValue(std::string_view value);

// The site a request belongs to: that of its Origin field, else its Referer, else of the
// destination host it goes to. `head` is the request's head as the browser sent it.
std::string SiteKeyOfRequest(std::string_view head, std::string_view destination_host);

}  // namespace mk
