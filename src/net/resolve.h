#pragma once

#include <netinet/in.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "net/ip_address.h"

namespace mk {

// The socket layer's own exception: resolution failures, and every error of an operation
// whose owner has no OnError handler.
class ESocketException : public std::runtime_error {
 public:
  explicit ESocketException(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  // The error number behind the failure, when it has one (0 otherwise).
  int ErrorCode() const { return code_; }

 private:
  int code_;
};

// Text helpers shared by the socket family: protocol, port and host texts to their
// numeric forms. All throw ESocketException with the texts users see in logs.
bool WSocketIsDottedIP(const std::string& text);
// Protocol number of a name ("tcp", "udp") or of a number given as text ("6").
int WSocketResolveProto(const std::string& proto);
// Port in host byte order, from a number or a service name.
uint16_t WSocketResolvePort(const std::string& port, const std::string& proto);
// IPv4 address of a dotted address (converted directly) or a host name (blocking lookup).
in_addr WSocketResolveHost(const std::string& host);
// Every address of a host, IPv6 and IPv4, in the order the system prefers (a literal, with
// or without brackets, is its own single address). Blocking; throws like WSocketResolveHost.
std::vector<TIpAddress> WSocketResolveHostAll(const std::string& host);
// The local machine's host name.
std::string LocalHostName();

std::string DottedAddress(in_addr addr);
// The IPv4 forms of the judgements in net/ip_address.h.
bool IsLocalAddress(in_addr addr);
bool IsNonPublicAddress(in_addr addr);

}  // namespace mk
