/*
 * Turns protocol, port and host texts into protocol numbers, ports in host byte order and
 * addresses, throwing ESocketException with the message texts users see. Protocols and ports are
 * tried in a fixed order: all-digit text is read as a number, then a small built-in table of
 * common names is checked against the lowercased text, and only then the system databases are
 * asked through the reentrant getprotobyname_r and getservbyname_r. Host texts that are literals
 * are converted directly; names go through LookUpHost, which wraps getaddrinfo and reports
 * failures with the codes from WSocketErrorFromGai.
 */
#include "net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/text_fields.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

// Empty text is not all digits, so an empty string never reaches std::stoi; casting each char to
// unsigned char keeps std::isdigit defined for bytes above 127.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// The names every installation knows; the system databases (/etc/protocols,
// /etc/services) are asked only for the rest, as they may be missing on a small system.
int KnownProto(const std::string& name) {
  // "ip" maps to protocol 0, so an unknown name returns -1 instead, and callers test for a result
  // of 0 or more.
  if (name == "tcp") return IPPROTO_TCP;
  if (name == "udp") return IPPROTO_UDP;
  if (name == "ip") return 0;
  if (name == "icmp") return IPPROTO_ICMP;
  return -1;
}

int KnownService(const std::string& name) {
  static const struct {
    const char* name;
    int port;
  } kServices[] = {{"http", 80}, {"www", 80},   {"https", 443}, {"socks", 1080}, {"ftp", 21},
                   {"smtp", 25}, {"pop3", 110}, {"telnet", 23}, {"domain", 53}};
  for (const auto& s : kServices)
    if (name == s.name) return s.port;
  return -1;
}

}  // namespace

bool WSocketIsDottedIP(const std::string& text) {
  if (text.empty()) return false;
  bool dot = false;
  for (unsigned char c : text) {
    if (c == '.') {
      dot = true;
    } else if (!std::isdigit(c)) {
      return false;
    }
  }
  return dot;
}

int WSocketResolveProto(const std::string& proto) {
  if (proto.empty()) throw ESocketException("WSocketResolveProto: Invalid Protocol.");
  // Only the first nine digits are read, so std::stoi cannot overflow an int: "12345678901"
  // becomes 123456789.
  if (AllDigits(proto)) return std::stoi(proto.substr(0, 9));
  int known = KnownProto(LowerText(proto));
  if (known >= 0) return known;
  protoent entry{};
  protoent* result = nullptr;
  char buf[1024];
  if (getprotobyname_r(proto.c_str(), &entry, buf, sizeof buf, &result) == 0 && result != nullptr)
    return result->p_proto;
  throw ESocketException("WSocketResolveProto: Cannot convert protocol '" + proto + "', Error #" +
                         std::to_string(WSANO_DATA));
}

uint16_t WSocketResolvePort(const std::string& port, const std::string& proto) {
  if (port.empty()) throw ESocketException("WSocketResolvePort: Invalid Port.");
  if (proto.empty()) throw ESocketException("WSocketResolvePort: Invalid Proto.");
  // At most five digits keeps std::stoi in range: "65535" gives 65535, while "65536" and the
  // six-character "000080" are both rejected.
  if (AllDigits(port)) {
    if (port.size() <= 5) {
      int value = std::stoi(port);
      if (value <= 65535) return static_cast<uint16_t>(value);
    }
    throw ESocketException("WSocketResolvePort: Cannot convert port '" + port + "', Error #" +
                           std::to_string(WSAEINVAL));
  }
  // The built-in table ignores both case and protocol: "HTTP" gives 80 whatever proto says.
  int known = KnownService(LowerText(port));
  if (known >= 0) return static_cast<uint16_t>(known);
  std::string proto_name = proto;
  // A numeric protocol is turned into the name the services database expects: 17 (IPPROTO_UDP)
  // becomes "udp", any other number "tcp".
  if (AllDigits(proto)) proto_name = std::stoi(proto.substr(0, 9)) == IPPROTO_UDP ? "udp" : "tcp";
  servent entry{};
  servent* result = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), proto_name.c_str(), &entry, buf, sizeof buf, &result) == 0 && result != nullptr)
    return ntohs(static_cast<uint16_t>(result->s_port));
  throw ESocketException("WSocketResolvePort: Cannot convert port '" + port + "', Error #" +
                         std::to_string(WSANO_DATA));
}

namespace {

// Every address getaddrinfo gives for a name in `family` (AF_UNSPEC: both), in its order,
// each once; throws with the texts users see when there is none.
std::vector<TIpAddress> LookUpHost(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // The stream hint keeps getaddrinfo to stream entries; the find below still drops any address
  // that appears twice.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // errno is saved at once, before later calls can change it, for WSocketErrorFromGai to read when
  // getaddrinfo reports EAI_SYSTEM.
  int saved_errno = errno;
  std::vector<TIpAddress> addresses;
  for (addrinfo* ai = rc == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
    auto address = TIpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  if (list) freeaddrinfo(list);
  // A successful lookup whose entries could not all be converted is reported as host not found.
  if (addresses.empty()) {
    int code = rc != 0 ? WSocketErrorFromGai(rc, saved_errno) : WSAHOST_NOT_FOUND;
    throw ESocketException(
        "WSocketResolveHost: Cannot convert host address '" + host + "', Error #" + std::to_string(code), code);
  }
  return addresses;
}

}  // namespace

in_addr WSocketResolveHost(const std::string& host) {
  // At most 256 characters are accepted; 257 or more are refused before any lookup.
  if (host.empty() || host.size() >= 257)
    throw ESocketException("WSocketResolveHost: '" + host + "' Invalid Hostname.");
  in_addr addr{};
  if (WSocketIsDottedIP(host)) {
    if (inet_aton(host.c_str(), &addr) == 0)
      throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IP address.");
    return addr;
  }
  // front() always has an element because LookUpHost throws on an empty result.
  return LookUpHost(host, AF_INET).front().V4();
}

std::vector<TIpAddress> WSocketResolveHostAll(const std::string& given) {
  // Brackets are stripped before the length check, but errors quote the text as given.
  const std::string host = UnbracketHost(given);
  if (host.empty() || host.size() >= 257)
    throw ESocketException("WSocketResolveHost: '" + given + "' Invalid Hostname.");
  if (auto literal = TIpAddress::Parse(host)) return {*literal};
  // Dotted text that failed to parse as a literal, such as "1.2.3.4.5", is refused instead of
  // being sent to the resolver as a name.
  if (WSocketIsDottedIP(host)) throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IP address.");
  return LookUpHost(host, AF_UNSPEC);
}

std::string LocalHostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer leaves a terminating NUL even if gethostname
  // truncates the name.
  if (gethostname(name, sizeof name - 1) != 0) throw ESocketException("Winsock.GetHostName failed");
  return name;
}

bool IsLocalAddress(in_addr addr) {
  return IsLocalAddress(TIpAddress(addr));
}

bool IsNonPublicAddress(in_addr addr) {
  return IsNonPublicAddress(TIpAddress(addr));
}

std::string DottedAddress(in_addr addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

}  // namespace mk
