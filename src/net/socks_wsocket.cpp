#include "net/socks_wsocket.h"

#include <algorithm>
#include <cctype>

namespace mk {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

TCustomSocksWSocket::TCustomSocksWSocket() { AssignDefaultValue(); }

void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  socks_server_.clear();
  socks_port_.clear();
  socks_level_ = "5";
}

void TCustomSocksWSocket::SetSocksServer(const std::string& value) {
  if (State() != wsClosed) {
    RaiseException("Can't change socks server if not closed");
    return;
  }
  socks_server_ = Trim(value);
}

void TCustomSocksWSocket::SetSocksPort(const std::string& value) {
  if (State() != wsClosed) {
    RaiseException("Can't change socks port if not closed");
    return;
  }
  socks_port_ = Trim(value);
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& value) {
  if (State() != wsClosed) {
    RaiseException("Can't change socks level if not closed");
    return;
  }
  std::string level = value;
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
  if (level != "4" && level != "4A" && level != "5") {
    RaiseException("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  socks_level_ = level;
}

void TCustomSocksWSocket::Connect() {
  if (socks_server_.empty()) {
    TCustomWSocket::Connect();
    return;
  }
  std::string proto = Proto();
  std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return std::tolower(c); });
  if (proto != "tcp" && proto != "6") {
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  // The negotiation is not part of this build yet. Refusing is the only safe answer: a
  // direct connection would bypass the firewall the user configured.
  RaiseException("connect: SOCKS negotiation is not available in this version");
}

void TCustomSocksWSocket::Listen() {
  if (!socks_server_.empty()) {
    RaiseException("Listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

}  // namespace mk
