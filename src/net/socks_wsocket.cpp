/*
 * Runs the SOCKS 4, 4A or 5 client negotiation on top of the plain socket, and stays out of the
 * way while no SOCKS server is set. Connect resolves the server and the destination port, sets
 * state_ to NegotiatingMethods and connects to the server. DoConnectFinished then sends either the
 * SOCKS 5 method offer or, for levels 4 and 4A, the connect request. Each readable notification
 * during negotiation appends bytes to reply_ and hands them to the handler for state_; the handler
 * waits until its reply is complete, then moves on or fails through SocksError. NegotiationDone
 * returns to Data and reports the session. DoRecv and GetRcvdCount then serve payload that arrived
 * behind the SOCKS 5 reply from leftover_, before the kernel's bytes.
 */
#include "net/socks_wsocket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mk {
namespace {

// Strips whitespace from both ends, e.g. "  1080 " becomes "1080"; an empty or all-blank value
// becomes empty, and an empty server turns SOCKS off.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The characters are passed to tolower as unsigned char, so bytes above 127 do not become negative
// arguments.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A reply long enough for any SOCKS 5 answer (a 255-byte name) plus what may follow it.
constexpr size_t kReplyReadSize = 512;

}  // namespace

TCustomSocksWSocket::TCustomSocksWSocket() {
  AssignDefaultValue();
}

// Level "5" and state Data make a reset socket a plain, non-negotiating one until a server is set
// again.
void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  socks_server_.clear();
  socks_port_.clear();
  socks_level_ = "5";
  state_ = SocksState::Data;
  reply_.clear();
  leftover_.clear();
}

void TCustomSocksWSocket::SetSocksServer(const std::string& value) {
  // Connect reads these properties only once, so they can be changed only while the socket is
  // closed.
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
  // The level is upper-cased before the check, so "4a" is accepted and stored as "4A"; a rejected
  // value leaves the old level in place.
  std::string level = value;
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
  if (level != "4" && level != "4A" && level != "5") {
    RaiseException("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  socks_level_ = level;
}

void TCustomSocksWSocket::Connect() {
  // Without a SOCKS server this is an ordinary connect.
  if (socks_server_.empty()) {
    TCustomWSocket::Connect();
    return;
  }
  // The program names TCP by its number ("6") everywhere; both spellings are TCP.
  std::string proto = Lower(Proto());
  if (proto != "tcp" && proto != "6") {
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  // Everything is resolved before state_ changes, so a failure leaves the socket non-negotiating;
  // the destination host is not resolved here, only its port is kept in dest_port_.
  if (!CheckConnectPreconditions()) return;
  std::vector<TIpAddress> server;
  uint16_t server_port = 0;
  try {
    server_port = WSocketResolvePort(socks_port_, "tcp");
    server = WSocketResolveHostAll(socks_server_);
    dest_port_ = WSocketResolvePort(Port(), "tcp");
  } catch (const ESocketException& e) {
    SetLastError(e.ErrorCode());  // the owner reads the cause from LastError
    RaiseException(std::string("connect: ") + e.what());
    return;
  }
  // The state is set before connecting so that DoConnectFinished treats the completion as the link
  // to the SOCKS server.
  state_ = SocksState::NegotiatingMethods;
  reply_.clear();
  leftover_.clear();
  OpenAndConnect(server, server_port);
}

void TCustomSocksWSocket::Listen() {
  if (!socks_server_.empty()) {
    RaiseException("Listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

// A request larger than 128 bytes fails the whole connection through SocksError instead of being
// sent.
bool TCustomSocksWSocket::SendRequest(const std::vector<uint8_t>& request) {
  if (request.size() > kRequestBufferSize) {
    SocksError(kSocksRequestTooLong, "socks request too long");
    return false;
  }
  Send(request.data(), static_cast<int>(request.size()));
  return true;
}

void TCustomSocksWSocket::DoConnectFinished(int error) {
  if (!SocksNegotiating()) {
    TCustomWSocket::DoConnectFinished(error);
    return;
  }
  std::weak_ptr<char> alive = LifeToken();
  // During negotiation the TCP completion goes to OnSocksConnected; OnSessionConnected waits for
  // the SOCKS server's answer.
  if (OnSocksConnected) OnSocksConnected(this, static_cast<uint16_t>(error));
  if (alive.expired()) return;
  if (error != 0) {
    state_ = SocksState::Data;
    TriggerSessionConnected(error);  // the socket layer closes it next
    return;
  }
  if (socks_level_ != "5") {
    SendConnectRequest();
    return;
  }
  // method_ remembers which method was offered: 0x02 (user name and password) or 0x00 (none), sent
  // as version 5 with one method.
  method_ = SocksAuthentication == socksAuthenticateUsercode ? 0x02 : 0x00;
  SendRequest({0x05, 0x01, method_});
}

bool TCustomSocksWSocket::TriggerDataAvailable(int error) {
  if (!SocksNegotiating()) return TCustomWSocket::TriggerDataAvailable(error);
  // A SOCKS 4 reply is exactly eight bytes; nothing after it is read here.
  size_t want = state_ == SocksState::Connecting && socks_level_ != "5" ? 8 - std::min<size_t>(reply_.size(), 8)
                                                                        : kReplyReadSize - reply_.size();
  // want is zero once reply_ already holds 8 SOCKS 4 bytes or 512 bytes; at least one byte is
  // still read.
  if (want == 0) want = 1;
  size_t old = reply_.size();
  // Received bytes land directly behind the ones gathered so far; the resize after the read drops
  // the unused room, and on a failed read it drops all of it.
  reply_.resize(old + want);
  int n = TCustomWSocket::DoRecv(reply_.data() + old, static_cast<int>(want));
  reply_.resize(old + static_cast<size_t>(std::max(n, 0)));
  if (n < 0) {
    // WSAEWOULDBLOCK only means nothing has arrived yet; any other failure ends the negotiation.
    if (LastError() != WSAEWOULDBLOCK) SocksError(LastError(), "data receive error");
    return true;
  }
  if (n == 0) return true;  // the close notification follows
  switch (state_) {
    case SocksState::NegotiatingMethods:
      HandleMethodReply();
      break;
    case SocksState::Authenticating:
      HandleAuthReply();
      break;
    case SocksState::Connecting:
      if (socks_level_ == "5") {
        HandleSocks5Reply();
      } else {
        HandleSocks4Reply();
      }
      break;
    case SocksState::Data:
      break;
  }
  return true;
}

void TCustomSocksWSocket::HandleMethodReply() {
  // Bytes after the first two are discarded together with them.
  if (reply_.size() < 2) return;
  uint8_t version = reply_[0], method = reply_[1];
  reply_.clear();
  if (version != 0x05) {
    SocksError(socksVersionError, "socks version error");
  } else if (method == 0x00) {
    // The owner hears "not required" only when credentials were offered but the server accepted
    // none.
    if (method_ != 0x00 && OnSocksAuthState) OnSocksAuthState(this, socksAuthNotRequired);
    SendConnectRequest();
  } else if (method == 0x02) {
    StartAuthentication();
  } else {
    SocksError(socksAuthMethodError, "authentification method not acceptable");
  }
}

void TCustomSocksWSocket::StartAuthentication() {
  state_ = SocksState::Authenticating;
  std::weak_ptr<char> alive = LifeToken();
  if (OnSocksAuthState) OnSocksAuthState(this, socksAuthStart);
  if (alive.expired()) return;
  // Each length goes into a single byte, so a user name or password over 255 bytes cannot be sent.
  if (SocksUsercode.size() > 255 || SocksPassword.size() > 255) {
    SocksError(kSocksRequestTooLong, "socks request too long");
    return;
  }
  // Sub-negotiation layout: 0x01, user length, user, password length, password.
  std::vector<uint8_t> request{0x01, static_cast<uint8_t>(SocksUsercode.size())};
  request.insert(request.end(), SocksUsercode.begin(), SocksUsercode.end());
  request.push_back(static_cast<uint8_t>(SocksPassword.size()));
  request.insert(request.end(), SocksPassword.begin(), SocksPassword.end());
  SendRequest(request);
}

void TCustomSocksWSocket::HandleAuthReply() {
  if (reply_.size() < 2) return;
  if (reply_[0] != 0x01) {
    SocksError(socksVersionError, "socks version error");
  } else if (reply_.size() > 2) {
    SocksError(socksProtocolError, "too much data availaible");
  } else if (reply_[1] != 0x00) {
    SocksError(socksAuthenticationFailed, "socks authentication failed");
  } else {
    reply_.clear();
    std::weak_ptr<char> alive = LifeToken();
    if (OnSocksAuthState) OnSocksAuthState(this, socksAuthSuccess);
    if (!alive.expired()) SendConnectRequest();
  }
}

void TCustomSocksWSocket::SendConnectRequest() {
  state_ = SocksState::Connecting;
  reply_.clear();
  // Addresses the owner judged are what the server is given, never the name behind them.
  const std::string host = AddrCandidates().empty() ? UnbracketHost(Addr()) : AddrCandidates().front().Text();
  const std::optional<TIpAddress> literal = TIpAddress::Parse(host);
  const bool v6_literal = literal && literal->IsV6();
  std::vector<uint8_t> request;
  if (socks_level_ == "5") {
    // Only an IPv6 literal goes as address type 4 with 16 raw bytes; other hosts, IPv4 literals
    // included, go as type 3 with a length byte.
    if (v6_literal) {
      request = {0x05, 0x01, 0x00, 0x04};
      const uint8_t* a = literal->V6().s6_addr;
      request.insert(request.end(), a, a + 16);
    } else {
      if (host.size() > 255) {
        SocksError(kSocksRequestTooLong, "socks request too long");
        return;
      }
      request = {0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())};
      request.insert(request.end(), host.begin(), host.end());
    }
  } else if (v6_literal) {
    // A SOCKS 4 request has room for an IPv4 address only, and 4A would hand the server a
    // name that is none.
    SocksError(socksUnknownAddressType, "SOCKS " + socks_level_ + " cannot carry the IPv6 address " + host);
    return;
  } else {
    // For example, 4A with a 10-byte user and a 100-byte host gives 110, within 118; the request
    // is then 8+10+1+100+1 = 120 bytes.
    if (SocksUsercode.size() + (socks_level_ == "4A" ? host.size() : 0) > kSocks4NamesLimit) {
      SocksError(kSocksRequestTooLong, "socks request too long");
      return;
    }
    in_addr address{};
    if (socks_level_ == "4A") {
      address.s_addr = htonl(0x00000001);  // 0.0.0.1: the server resolves the name
    } else {
      try {
        // Plain SOCKS 4 resolves the name locally; a failure becomes socksHostResolutionFailed.
        address = WSocketResolveHost(host);
      } catch (const ESocketException& e) {
        SocksError(socksHostResolutionFailed, std::string("ESocketException ") + e.what());
        return;
      }
    }
    // Layout: version 4, command 1, port high byte first, the address as stored in s_addr, the
    // user id and a NUL, then for 4A the host and a NUL.
    request = {0x04, 0x01, static_cast<uint8_t>(dest_port_ >> 8), static_cast<uint8_t>(dest_port_ & 0xff)};
    const auto* a = reinterpret_cast<const uint8_t*>(&address.s_addr);
    request.insert(request.end(), a, a + 4);
    request.insert(request.end(), SocksUsercode.begin(), SocksUsercode.end());
    request.push_back(0x00);
    if (socks_level_ == "4A") {
      request.insert(request.end(), host.begin(), host.end());
      request.push_back(0x00);
    }
  }
  if (socks_level_ == "5") {
    // The SOCKS 5 port follows the address high byte first, e.g. 443 becomes 0x01 0xBB.
    request.push_back(static_cast<uint8_t>(dest_port_ >> 8));
    request.push_back(static_cast<uint8_t>(dest_port_ & 0xff));
  }
  SendRequest(request);
}

void TCustomSocksWSocket::HandleSocks4Reply() {
  if (reply_.size() < 8) return;
  uint8_t version = reply_[0], code = reply_[1];
  reply_.clear();
  // The first byte of a SOCKS 4 reply must be 0, not 4.
  if (version != 0x00) {
    SocksError(socksVersionError, "socks version error");
    return;
  }
  switch (code) {
    case 90:
      NegotiationDone();
      return;
    case 91:
      SocksError(socksRejectedOrFailed, "request rejected or failed");
      return;
    case 92:
      SocksError(socksConnectionRefused, "connection refused");
      return;
    case 93:
      SocksError(socksAuthenticationFailed, "authentification failed");
      return;
    default:
      SocksError(socksUnassignedError, "unassigned error #" + std::to_string(code));
      return;
  }
}

void TCustomSocksWSocket::HandleSocks5Reply() {
  // The reply is checked byte by byte as it arrives, so a wrong version fails at the first byte
  // without waiting for more.
  if (reply_.empty()) return;
  if (reply_[0] != 0x05) {
    SocksError(socksVersionError, "socks version error");
    return;
  }
  if (reply_.size() < 2) return;
  uint8_t code = reply_[1];
  if (code != 0) {
    static const char* const kMessages[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                                            "network unreachable",          "host unreachable",
                                            "connection refused",           "time to live expired",
                                            "command not supported",        "address type not supported"};
    if (code <= 8) {
      // Codes 1..8 map in order onto socksGeneralFailure..socksUnknownAddressType; for example,
      // code 5 gives 20008, "connection refused".
      SocksError(socksGeneralFailure + code - 1, kMessages[code - 1]);
    } else {
      SocksError(socksUnassignedError, "unassigned error #" + std::to_string(code));
    }
    return;
  }
  if (reply_.size() < 5) return;
  uint8_t type = reply_[3];
  if (type != 1 && type != 3 && type != 4) {
    SocksError(socksUnknownAddressType, "address type not supported");
    return;
  }
  // Version, code, reserved, type, the address (4 bytes, 16 bytes, or a length byte and
  // the name), the port.
  size_t length = type == 1 ? 10 : type == 4 ? 22 : 7 + static_cast<size_t>(reply_[4]);
  if (reply_.size() < length) return;
  // Anything past the reply is already destination data, and the owner must receive it.
  leftover_.assign(reply_.begin() + static_cast<std::ptrdiff_t>(length), reply_.end());
  reply_.clear();
  NegotiationDone();
}

void TCustomSocksWSocket::NegotiationDone() {
  state_ = SocksState::Data;
  reply_.clear();
  std::weak_ptr<char> alive = LifeToken();
  TriggerSessionConnected(0);
  // The owner may have closed or destroyed the socket inside the handler.
  if (alive.expired() || State() != wsConnected) return;
  // Payload that came with the reply is waiting: the owner hears of it now, and again
  // while any is left, since no readable notification will come for bytes held here.
  ReceiveLoop(0);
}

void TCustomSocksWSocket::SocksError(int code, const std::string& message) {
  // Taken before any callback, so that whether the owner destroyed the socket can be checked
  // afterwards.
  std::weak_ptr<char> alive = LifeToken();
  SetLastError(code);
  if (OnSocksError) OnSocksError(this, code, message);
  if (alive.expired()) return;
  // The state goes back to Data before the report, so the base layer handles the failed session in
  // the ordinary way; the socket is closed only if the owner left it open.
  state_ = SocksState::Data;
  TriggerSessionConnected(code);
  if (alive.expired() || HSocket() < 0) return;
  InternalClose(true, code);
}

void TCustomSocksWSocket::TriggerSessionClosed(int error) {
  // A close during the credential exchange counts as a failed authentication for the owner.
  if (state_ == SocksState::Authenticating && OnSocksAuthState) OnSocksAuthState(this, socksAuthFailure);
  TCustomWSocket::TriggerSessionClosed(error);
}

void TCustomSocksWSocket::TriggerDataSent(int error) {
  // The negotiation's own requests are none of the owner's business.
  if (SocksNegotiating()) return;
  TCustomWSocket::TriggerDataSent(error);
}

int TCustomSocksWSocket::DoRecv(void* buffer, int size) {
  // Buffered payload is served first; a copy can be partial, e.g. 30 bytes held and size 10 return
  // 10 and keep 20.
  if (leftover_.empty() || size <= 0) return TCustomWSocket::DoRecv(buffer, size);
  int n = static_cast<int>(std::min(leftover_.size(), static_cast<size_t>(size)));
  std::memcpy(buffer, leftover_.data(), static_cast<size_t>(n));
  leftover_.erase(0, static_cast<size_t>(n));
  NoteBufferedRead(n, size);
  return n;
}

int TCustomSocksWSocket::GetRcvdCount() {
  int kernel = TCustomWSocket::GetRcvdCount();
  if (leftover_.empty()) return kernel;
  // A negative kernel count counts as zero while bytes are held, e.g. 30 held plus 100 in the
  // kernel gives 130.
  return static_cast<int>(leftover_.size()) + std::max(kernel, 0);
}

}  // namespace mk
