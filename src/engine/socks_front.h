#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mk {

// The SOCKS 5 (RFC 1928, with RFC 1929's user name and password) and SOCKS 4/4a server
// side of a connection to the agent's port: the handshake a program makes before its own
// bytes, the destination it names, and the reply that tells it how the connection went.
// It only reads and writes bytes; the session decides the route and says how it went.
//
// The agent answers CONNECT only. A destination's name is kept as a name: in the private
// surf modes it goes to the hop unresolved.
class TSocksFront {
 public:
  // SOCKS 5 reply codes (RFC 1928, 6.); a SOCKS 4 client hears "rejected or failed" for
  // every one but success.
  enum Reply : uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kTtlExpired = 6,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
  };
  enum class Stage {
    kHandshake,  // greeting, login and request still coming
    kAwaiting,   // the request is whole; its reply waits for the route's outcome
    kSniffing,   // replied at once; the program's first bytes decide HTTP or tunnel
    kHttp,       // the program speaks HTTP to the destination: each request is the agent's
    kTunnel,     // replied; bytes pass untouched
    kRefused,    // a failure went out (or the handshake was not SOCKS); the connection ends
  };
  enum class Step { kMore, kRequest, kRefused };

  // Bytes a SOCKS message may take: a greeting has at most 257, a SOCKS 5 request 262, a
  // login 513, a SOCKS 4a request two 255-byte strings and its fixed part (a longer
  // string is refused as soon as it is seen).
  static constexpr size_t kMaxMessage = 600;

  // Whether the first byte of a connection opens a SOCKS handshake.
  static bool Opens(unsigned char first_byte) { return first_byte == 4 || first_byte == 5; }

  // The connection opened with a SOCKS handshake: from now on this object speaks for it.
  void Start() { active_ = true; }
  bool Active() const { return active_; }
  // The socket error of the last connect straight to the destination (0: none); a failure
  // reply names it.
  void NoteConnectError(int error) { connect_error_ = error; }
  int ConnectError() const { return connect_error_; }

  // A user name and password the client must give (SOCKS 5 only); empty: none asked.
  void RequireLogin(std::string user, std::string password);

  // Takes the program's bytes while the handshake runs; what goes back (a method choice,
  // a login's status, a refusal) is appended to `reply`. kRequest: the destination is
  // known (Host, Port; Rest holds bytes that came after the request). kRefused: the
  // reply, if any, says so and the connection ends; Problem says why.
  Step Take(std::string_view bytes, std::string& reply);

  Stage CurrentStage() const { return stage_; }
  int Version() const { return version_; }
  // The destination: a name as given, or an address's text (IPv6 without brackets).
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // "host:port", IPv6 addresses bracketed: the form a CONNECT names.
  std::string Authority() const;
  std::string TakeRest();
  const std::string& Problem() const { return problem_; }

  // The reply to the request; the stage moves on (kTunnel, or kSniffing for a reply given
  // before the route is known; kRefused for a failure).
  std::string Succeeded(bool before_route);
  std::string Failed(Reply code);
  // The program's first bytes after an early reply: an HTTP request (true, the stage is
  // kHttp), something else (false, kTunnel), or too few to tell (`decided` false, the
  // stage stays kSniffing).
  bool SniffHttp(std::string_view first_bytes, bool& decided);

  // An early reply's tunnel is up: from now on what the hop sends goes to the program.
  void TunnelOpen() { tunnel_open_ = true; }
  // What the agent sends the program goes to it as it is: an HTTP answer to its request, or
  // a tunnel's bytes. Until then the program awaits a SOCKS reply (or no more of anything).
  bool PassesAnswers() const { return stage_ == Stage::kHttp || (stage_ == Stage::kTunnel && tunnel_open_); }

  // The reply a failed route deserves: from the status of the agent's own answer and the
  // socket error of the last connect (0: none), e.g. 502 after a refused connect.
  static Reply ReplyForFailure(int http_status, int connect_error);

 private:
  Step TakeGreeting(std::string& reply);
  Step TakeLogin(std::string& reply);
  Step TakeRequest5(std::string& reply);
  Step TakeRequest4(std::string& reply);
  Step Refuse(std::string problem);
  std::string ReplyBytes(uint8_t code) const;

  enum class Expect { kGreeting, kLogin, kRequest };
  bool active_ = false;
  int connect_error_ = 0;
  Expect expect_ = Expect::kGreeting;
  Stage stage_ = Stage::kHandshake;
  int version_ = 0;
  std::string buffer_;
  std::string user_, password_;
  bool login_required_ = false;
  std::string host_;
  uint16_t port_ = 0;
  bool tunnel_open_ = false;
  std::string problem_;
};

}  // namespace mk
