#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// An IPv4 or IPv6 address, without a port. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d, as
// a dual-stack listener reports IPv4 peers) are kept as they came; Unmapped() gives the
// IPv4 address they stand for, and every judgement below makes that step itself.
class TIpAddress {
 public:
  TIpAddress() = default;
  explicit TIpAddress(in_addr v4);
  explicit TIpAddress(const in6_addr& v6);

  // A numeric address: every IPv4 spelling a resolver reads (127.1, 2130706433, 0x7f.1),
  // or IPv6 with or without brackets. No zone index, nothing looked up; nullopt otherwise.
  static std::optional<TIpAddress> Parse(std::string_view text);
  // The address of a socket address of either family; nullopt for other families.
  static std::optional<TIpAddress> FromSockaddr(const sockaddr* address, socklen_t length);
  static std::optional<TIpAddress> FromSockaddr(const sockaddr_storage& address) {
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  bool Valid() const { return family_ != AF_UNSPEC; }
  int Family() const { return family_; }
  bool IsV4() const { return family_ == AF_INET; }
  bool IsV6() const { return family_ == AF_INET6; }
  in_addr V4() const { return v4_; }
  const in6_addr& V6() const { return v6_; }
  // An IPv4-mapped address as the IPv4 address it stands for; any other unchanged.
  TIpAddress Unmapped() const;

  // "127.0.0.1", "2001:db8::1" (the canonical short form).
  std::string Text() const;
  // As it goes before ":port" in a URL, a Host field or a list row: IPv6 in brackets.
  std::string HostText() const;

  // The socket address of this address and port (host byte order); its length in `length`.
  sockaddr_storage ToSockaddr(uint16_t port, socklen_t& length) const;

  friend bool operator==(const TIpAddress& a, const TIpAddress& b);
  friend bool operator!=(const TIpAddress& a, const TIpAddress& b) { return !(a == b); }
  size_t Hash() const;

 private:
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
};

struct TIpAddressHash {
  size_t operator()(const TIpAddress& address) const { return address.Hash(); }
};

// True when the address leads to this machine: loopback, the unspecified address, every
// address the kernel delivers here (an interface's, or in a local route's range), and
// every NAT64, 6to4 or Teredo address that carries such an IPv4 address, whatever the
// IPv6 address itself is.
bool IsLocalAddress(const TIpAddress& address);

// True for what no public server has: this machine; in IPv4 the private, carrier-grade NAT,
// link-local, benchmarking, "this network", multicast and reserved networks; in IPv6 the
// loopback and unspecified addresses, unique-local (fc00::/7), link- and site-local,
// multicast and discard-only prefixes, and every form that carries an IPv4 address
// (mapped, compatible, NAT64, 6to4, Teredo) judged by the IPv4 addresses it carries. Where
// a stranger's tunnel or a public service's redirect must not lead.
bool IsNonPublicAddress(const TIpAddress& address);

// A host text as it stands in a URL or a Host field, without its brackets ("[::1]" -> "::1").
std::string UnbracketHost(std::string_view host);
// A host as it stands before ":port" (in a URL, a Host field, a log line): an IPv6 literal
// in brackets, anything else as it is.
std::string BracketedHost(const std::string& host);
// "host:port", with an IPv6 literal in brackets.
std::string JoinHostAndPort(const std::string& host, const std::string& port);
// Splits "host:port", "[v6]:port", "[v6]" or "host" at the port's colon. A bare IPv6 literal
// (more than one colon, no brackets) is all host. The host comes back without brackets;
// false when the text is malformed (an unclosed bracket, text after the bracket that is not
// ":port").
bool SplitHostAndPort(std::string_view text, std::string& host, std::string& port);

}  // namespace mk
