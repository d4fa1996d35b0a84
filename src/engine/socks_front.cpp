#include "engine/socks_front.h"

#include <arpa/inet.h>

#include "net/ip_address.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

constexpr uint8_t kNoLogin = 0x00;
constexpr uint8_t kUserAndPassword = 0x02;
constexpr uint8_t kNoMethod = 0xFF;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kAddressV4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressV6 = 0x04;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks4Refused = 91;
// A SOCKS 4 user id or 4a host name, as long as SOCKS 5 allows its names.
constexpr size_t kMaxSocks4String = 255;
// The longest request line an HTTP method may start with before its blank.
constexpr size_t kMaxMethod = 20;

uint8_t At(const std::string& bytes, size_t i) {
  return static_cast<uint8_t>(bytes[i]);
}

uint16_t PortAt(const std::string& bytes, size_t i) {
  return static_cast<uint16_t>(At(bytes, i) << 8 | At(bytes, i + 1));
}

std::string AddressText(int family, const char* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, raw, text, sizeof text);
  return text;
}

// A name that goes into a CONNECT line and a hop's lookup as it is: host-name characters
// only (international names come in their ASCII form), or an address literal.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == ':';
    if (!ok) return false;
  }
  // A colon only in an IPv6 literal: "host:port" as a name would name another port.
  return name.find(':') == std::string::npos || TIpAddress::Parse(name).has_value();
}

}  // namespace

void TSocksFront::RequireLogin(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
  login_required_ = !user_.empty() || !password_.empty();
}

TSocksFront::Step TSocksFront::Refuse(std::string problem) {
  problem_ = std::move(problem);
  stage_ = Stage::kRefused;
  buffer_.clear();
  return Step::kRefused;
}

TSocksFront::Step TSocksFront::Take(std::string_view bytes, std::string& reply) {
  if (stage_ != Stage::kHandshake) return stage_ == Stage::kRefused ? Step::kRefused : Step::kRequest;
  buffer_.append(bytes);
  for (;;) {
    const size_t before = buffer_.size();
    const Expect expected = expect_;
    Step step = Step::kMore;
    if (buffer_.empty()) return Step::kMore;
    switch (expect_) {
      case Expect::kGreeting:
        step = TakeGreeting(reply);
        break;
      case Expect::kLogin:
        step = TakeLogin(reply);
        break;
      case Expect::kRequest:
        step = version_ == 5 ? TakeRequest5(reply) : TakeRequest4(reply);
        break;
    }
    if (step != Step::kMore) return step;
    // A message that is still incomplete waits for more, within its bound.
    if (expect_ == expected && buffer_.size() == before) {
      if (buffer_.size() > kMaxMessage) return Refuse("the SOCKS message is too long");
      return Step::kMore;
    }
  }
}

TSocksFront::Step TSocksFront::TakeGreeting(std::string& reply) {
  version_ = At(buffer_, 0);
  if (version_ == 4) {
    expect_ = Expect::kRequest;
    if (login_required_) {
      // SOCKS 4 carries no password: a client that must log in has to use SOCKS 5.
      reply += ReplyBytes(kSocks4Refused);
      return Refuse("a SOCKS 4 client cannot give the login this client needs");
    }
    return Step::kMore;  // the request is the first message: read it on the next round
  }
  if (version_ != 5) return Refuse("not a SOCKS handshake");
  if (buffer_.size() < 2) return Step::kMore;
  const size_t methods = At(buffer_, 1);
  if (buffer_.size() < 2 + methods) return Step::kMore;
  bool no_login = false, with_login = false;
  for (size_t i = 0; i < methods; ++i) {
    no_login |= At(buffer_, 2 + i) == kNoLogin;
    with_login |= At(buffer_, 2 + i) == kUserAndPassword;
  }
  buffer_.erase(0, 2 + methods);
  // A client that offers only a login where none is needed may still give one: any will do.
  const uint8_t method = login_required_ ? (with_login ? kUserAndPassword : kNoMethod)
                         : no_login      ? kNoLogin
                         : with_login    ? kUserAndPassword
                                         : kNoMethod;
  reply += static_cast<char>(5);
  reply += static_cast<char>(method);
  if (method == kNoMethod) return Refuse("the client offers no method this agent accepts");
  expect_ = method == kUserAndPassword ? Expect::kLogin : Expect::kRequest;
  return Step::kMore;
}

TSocksFront::Step TSocksFront::TakeLogin(std::string& reply) {
  if (At(buffer_, 0) != 1) {
    reply += "\x01\x01";
    return Refuse("the login is no user name and password");
  }
  if (buffer_.size() < 2) return Step::kMore;
  const size_t user_length = At(buffer_, 1);
  if (buffer_.size() < 3 + user_length) return Step::kMore;
  const size_t password_length = At(buffer_, 2 + user_length);
  if (buffer_.size() < 3 + user_length + password_length) return Step::kMore;
  const std::string user = buffer_.substr(2, user_length);
  const std::string password = buffer_.substr(3 + user_length, password_length);
  buffer_.erase(0, 3 + user_length + password_length);
  if (login_required_ && (user != user_ || password != password_)) {
    reply += std::string("\x01\x01", 2);
    return Refuse("wrong SOCKS user name or password");
  }
  reply += std::string("\x01\x00", 2);
  expect_ = Expect::kRequest;
  return Step::kMore;
}

TSocksFront::Step TSocksFront::TakeRequest5(std::string& reply) {
  if (buffer_.size() < 4) {
    if (At(buffer_, 0) != 5) return Refuse("the SOCKS request has another version");
    return Step::kMore;
  }
  if (At(buffer_, 0) != 5 || At(buffer_, 2) != 0) {
    reply += ReplyBytes(kGeneralFailure);
    return Refuse("the SOCKS request is malformed");
  }
  const uint8_t command = At(buffer_, 1);
  const uint8_t type = At(buffer_, 3);
  size_t length = 0;
  switch (type) {
    case kAddressV4:
      length = 4 + 4 + 2;
      break;
    case kAddressName:
      if (buffer_.size() < 5) return Step::kMore;
      length = 5 + At(buffer_, 4) + 2;
      break;
    case kAddressV6:
      length = 4 + 16 + 2;
      break;
    default:
      reply += ReplyBytes(kAddressTypeNotSupported);
      return Refuse("the SOCKS request names an unknown address type");
  }
  if (buffer_.size() < length) return Step::kMore;
  if (type == kAddressV4)
    host_ = AddressText(AF_INET, buffer_.data() + 4);
  else if (type == kAddressV6)
    host_ = AddressText(AF_INET6, buffer_.data() + 4);
  else
    host_ = buffer_.substr(5, At(buffer_, 4));
  port_ = PortAt(buffer_, length - 2);
  buffer_.erase(0, length);
  if (command != kConnect) {
    reply += ReplyBytes(kCommandNotSupported);
    return Refuse("only CONNECT is served (the client asked for command " + std::to_string(command) + ")");
  }
  if (!IsHostName(host_) || port_ == 0) {
    // What it named is not told on: not even the log takes a name that is none.
    host_.clear();
    reply += ReplyBytes(kGeneralFailure);
    return Refuse("the SOCKS request names no valid host and port");
  }
  stage_ = Stage::kAwaiting;
  return Step::kRequest;
}

TSocksFront::Step TSocksFront::TakeRequest4(std::string& reply) {
  // VN CD DSTPORT(2) DSTIP(4) USERID NUL [HOSTNAME NUL]; each string at most 255 bytes,
  // however the bytes came.
  const auto string_end = [this](size_t from, size_t& end) {
    end = buffer_.find('\0', from);
    const size_t length = (end == std::string::npos ? buffer_.size() : end) - from;
    return length <= kMaxSocks4String;
  };
  if (buffer_.size() < 9) return Step::kMore;
  size_t user_end = 0;
  if (!string_end(8, user_end)) {
    reply += ReplyBytes(kSocks4Refused);
    return Refuse("the SOCKS 4 user id is too long");
  }
  if (user_end == std::string::npos) return Step::kMore;
  const bool names_host = At(buffer_, 4) == 0 && At(buffer_, 5) == 0 && At(buffer_, 6) == 0 && At(buffer_, 7) != 0;
  size_t end = user_end;
  if (names_host) {
    if (!string_end(user_end + 1, end)) {
      reply += ReplyBytes(kSocks4Refused);
      return Refuse("the SOCKS 4a host name is too long");
    }
    if (end == std::string::npos) return Step::kMore;
    host_ = buffer_.substr(user_end + 1, end - user_end - 1);
  } else {
    host_ = AddressText(AF_INET, buffer_.data() + 4);
  }
  const uint8_t command = At(buffer_, 1);
  port_ = PortAt(buffer_, 2);
  buffer_.erase(0, end + 1);
  if (command != kConnect) {
    reply += ReplyBytes(kSocks4Refused);
    return Refuse("only CONNECT is served (the client asked for command " + std::to_string(command) + ")");
  }
  if (!IsHostName(host_) || port_ == 0 || host_ == "0.0.0.0") {
    host_.clear();
    reply += ReplyBytes(kSocks4Refused);
    return Refuse("the SOCKS request names no valid host and port");
  }
  stage_ = Stage::kAwaiting;
  return Step::kRequest;
}

std::string TSocksFront::Authority() const {
  return JoinHostAndPort(host_, std::to_string(port_));
}

std::string TSocksFront::TakeRest() {
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

std::string TSocksFront::ReplyBytes(uint8_t code) const {
  if (version_ == 4) {
    // VN 0, the status, and an address nobody reads.
    std::string reply(8, '\0');
    reply[1] = static_cast<char>(code == kSucceeded ? kSocks4Granted : code >= kSocks4Granted ? code : kSocks4Refused);
    return reply;
  }
  // The bound address is not told: the connection may leave from a hop, not from here.
  std::string reply(10, '\0');
  reply[0] = 5;
  reply[1] = static_cast<char>(code);
  reply[3] = static_cast<char>(kAddressV4);
  return reply;
}

std::string TSocksFront::Succeeded(bool before_route) {
  stage_ = before_route ? Stage::kSniffing : Stage::kTunnel;
  tunnel_open_ = !before_route;
  return ReplyBytes(kSucceeded);
}

std::string TSocksFront::Failed(Reply code) {
  stage_ = Stage::kRefused;
  return ReplyBytes(code == kSucceeded ? kGeneralFailure : code);
}

bool TSocksFront::SniffHttp(std::string_view first_bytes, bool& decided) {
  // A request line: a method token in capitals, a blank, and a target.
  // CONNECT inside the tunnel asks a proxy at the destination: its bytes are its own.
  decided = true;
  size_t i = 0;
  while (i < first_bytes.size() && i <= kMaxMethod && first_bytes[i] >= 'A' && first_bytes[i] <= 'Z') ++i;
  if (i == first_bytes.size() && i <= kMaxMethod) {
    decided = false;  // all capitals so far: the blank may still come
    return false;
  }
  const bool http = i > 0 && i <= kMaxMethod && i < first_bytes.size() && first_bytes[i] == ' ' &&
                    first_bytes.substr(0, i) != "CONNECT";
  stage_ = http ? Stage::kHttp : Stage::kTunnel;
  return http;
}

TSocksFront::Reply TSocksFront::ReplyForFailure(int http_status, int connect_error) {
  switch (connect_error) {
    case WSAECONNREFUSED:
      return kConnectionRefused;
    case WSAETIMEDOUT:
      return kTtlExpired;
    case WSAENETUNREACH:
      return kNetworkUnreachable;
    case WSAEHOSTUNREACH:
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_DATA:
      return kHostUnreachable;
    default:
      break;
  }
  switch (http_status) {
    case 400:  // the agent's own rules: this proxy itself, a loop
    case 403:  // a LAN client not allowed, a blocked destination, a node's rules for strangers
      return kNotAllowed;
    case 408:
    case 504:
      return kTtlExpired;
    case 501:
      return kCommandNotSupported;
    case 502:
      return kHostUnreachable;
    default:
      return kGeneralFailure;
  }
}

}  // namespace mk
