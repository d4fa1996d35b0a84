#include "net/ip_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "net/local_delivery.h"

namespace mk {
namespace {

// Only characters of numeric IPv4 spellings reach inet_aton, which would otherwise accept
// "1.2.3.4 anything" as 1.2.3.4.
bool LooksLikeIpv4Number(std::string_view text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c) && c != '.' && c != 'x' && c != 'X') return false;
  return true;
}

bool InV4(uint32_t address, uint32_t network, int bits) {
  return (address >> (32 - bits)) == (network >> (32 - bits));
}

bool NonPublicV4(uint32_t a) {
  return InV4(a, 0x00000000, 8) ||   // "this network"
         InV4(a, 0x0A000000, 8) ||   // 10/8
         InV4(a, 0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
         InV4(a, 0x7F000000, 8) ||   // loopback
         InV4(a, 0xA9FE0000, 16) ||  // link-local
         InV4(a, 0xAC100000, 12) ||  // 172.16/12
         InV4(a, 0xC0A80000, 16) ||  // 192.168/16
         InV4(a, 0xC6120000, 15) ||  // 198.18/15, benchmarking
         a >= 0xE0000000;            // multicast and reserved
}

uint32_t Word(const in6_addr& a, int index) {
  uint32_t w;
  std::memcpy(&w, a.s6_addr + 4 * index, 4);
  return ntohl(w);
}

// The first `bits` bits of the address equal those of `prefix` (given as its leading bytes).
bool InV6(const in6_addr& a, std::initializer_list<uint8_t> prefix, int bits) {
  int i = 0;
  for (uint8_t byte : prefix) {
    if (bits <= 0) break;
    int take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((a.s6_addr[i] & mask) != (byte & mask)) return false;
    bits -= take;
    ++i;
  }
  return true;
}

// Whatever translates or tunnels an IPv6 address of these forms takes it to the IPv4
// addresses it carries: NAT64's well-known prefix to its last 32 bits, 6to4 to the 32 bits
// after its prefix, Teredo to its server (bits 32-63) and to its client (the last 32 bits,
// inverted). Empty for any other address.
std::vector<uint32_t> CarriedV4(const in6_addr& a) {
  if (InV6(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return {Word(a, 3)};
  if (InV6(a, {0x20, 0x02}, 16)) return {(Word(a, 0) << 16) | (Word(a, 1) >> 16)};
  if (InV6(a, {0x20, 0x01, 0x00, 0x00}, 32)) return {Word(a, 1), ~Word(a, 3)};
  return {};
}

TIpAddress V4Address(uint32_t host_order) {
  in_addr v4{};
  v4.s_addr = htonl(host_order);
  return TIpAddress(v4);
}

bool BindsHere(const TIpAddress& address) {
  socklen_t length = 0;
  sockaddr_storage sa = address.ToSockaddr(0, length);
  int fd = socket(address.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only an address of this machine can be bound to.
  bool local = bind(fd, reinterpret_cast<const sockaddr*>(&sa), length) == 0;
  close(fd);
  return local;
}

// The address itself (not what it carries) reaches this machine.
bool DeliveredHere(const TIpAddress& address) {
  if (address.IsV4()) {
    uint32_t host = ntohl(address.V4().s_addr);
    if ((host >> 24) == 127 || host == INADDR_ANY) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(&address.V6()) || IN6_IS_ADDR_UNSPECIFIED(&address.V6())) {
    return true;
  }
  // The routing table knows every address that is delivered here, local routes included;
  // binding, the fallback where it cannot be asked, knows only interface addresses in IPv6.
  const std::optional<bool> routed_here =
      address.IsV4() ? KernelDeliversLocally(address.V4()) : KernelDeliversLocally(address.V6());
  return routed_here ? *routed_here : BindsHere(address);
}

}  // namespace

TIpAddress::TIpAddress(in_addr v4) : family_(AF_INET), v4_(v4) {}
TIpAddress::TIpAddress(const in6_addr& v6) : family_(AF_INET6), v6_(v6) {}

std::optional<TIpAddress> TIpAddress::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    in6_addr v6{};
    std::string s(text);
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return TIpAddress(v6);
    return std::nullopt;
  }
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return TIpAddress(v6);
    return std::nullopt;
  }
  in_addr v4{};
  if (LooksLikeIpv4Number(s) && inet_aton(s.c_str(), &v4) != 0) return TIpAddress(v4);
  return std::nullopt;
}

std::optional<TIpAddress> TIpAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return TIpAddress(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return TIpAddress(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return std::nullopt;
}

TIpAddress TIpAddress::Unmapped() const {
  if (family_ != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6_)) return *this;
  in_addr v4{};
  std::memcpy(&v4.s_addr, v6_.s6_addr + 12, 4);
  return TIpAddress(v4);
}

std::string TIpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) inet_ntop(AF_INET, &v4_, text, sizeof text);
  if (family_ == AF_INET6) inet_ntop(AF_INET6, &v6_, text, sizeof text);
  return text;
}

std::string TIpAddress::HostText() const {
  return family_ == AF_INET6 ? "[" + Text() + "]" : Text();
}

sockaddr_storage TIpAddress::ToSockaddr(uint16_t port, socklen_t& length) const {
  sockaddr_storage storage{};
  if (family_ == AF_INET6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = v6_;
    length = sizeof(sockaddr_in6);
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = v4_;
    length = sizeof(sockaddr_in);
  }
  return storage;
}

bool operator==(const TIpAddress& a, const TIpAddress& b) {
  if (a.family_ != b.family_) return false;
  if (a.family_ == AF_INET) return a.v4_.s_addr == b.v4_.s_addr;
  if (a.family_ == AF_INET6) return std::memcmp(&a.v6_, &b.v6_, sizeof a.v6_) == 0;
  return true;
}

size_t TIpAddress::Hash() const {
  if (family_ == AF_INET) return std::hash<uint32_t>()(v4_.s_addr);
  uint64_t high, low;
  std::memcpy(&high, v6_.s6_addr, 8);
  std::memcpy(&low, v6_.s6_addr + 8, 8);
  return std::hash<uint64_t>()(high) ^ (std::hash<uint64_t>()(low) * 0x9E3779B97F4A7C15ull);
}

bool IsLocalAddress(const TIpAddress& given) {
  const TIpAddress address = given.Unmapped();
  if (!address.Valid()) return false;
  if (DeliveredHere(address)) return true;
  if (address.IsV4()) return false;
  for (uint32_t carried : CarriedV4(address.V6()))
    if (DeliveredHere(V4Address(carried))) return true;
  return false;
}

bool IsNonPublicAddress(const TIpAddress& given) {
  const TIpAddress address = given.Unmapped();
  if (!address.Valid()) return true;
  if (address.IsV4()) return NonPublicV4(ntohl(address.V4().s_addr)) || IsLocalAddress(address);
  const in6_addr& a = address.V6();
  // Forms that carry an IPv4 address reach (or are translated to) that address; they are
  // this machine's too when the IPv6 address itself is delivered here.
  const std::vector<uint32_t> carried = CarriedV4(a);
  if (std::any_of(carried.begin(), carried.end(), NonPublicV4)) return true;
  // Everything else outside global unicast (2000::/3) is no public server's: loopback,
  // unspecified, IPv4-compatible and the rest of ::/8, local-use NAT64 (64:ff9b:1::/48),
  // discard-only (100::/64), unique-local, link- and site-local, multicast.
  if (carried.empty() && !InV6(a, {0x20}, 3)) return true;
  return IsLocalAddress(address);
}

std::string UnbracketHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string BracketedHost(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return v6 ? "[" + host + "]" : host;
}

std::string JoinHostAndPort(const std::string& host, const std::string& port) {
  return BracketedHost(host) + ":" + port;
}

bool SplitHostAndPort(std::string_view text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    host = std::string(text);  // a bare IPv6 literal: no port can be told from it
    return true;
  }
  host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) port = std::string(text.substr(colon + 1));
  return true;
}

}  // namespace mk
