// The SOCKS 4, 4A and 5 client layer of the socket against scripted fake servers on real
// loopback connections: what the client sends, how it takes replies that come whole, split
// or with payload attached, and what its owner is told in which order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "net/twsocket.h"

namespace mk {
namespace {

using test::Peer;
using test::PlainListener;
using test::RunUntil;
using test::Settle;

// Builds a byte string from ints. Each value is cast to char, so 0x90 becomes the byte 0x90 even
// where char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Writes two lowercase hex digits and a space per byte; e.g. bytes 5 and 1 give "05 01 ".
// Mismatched wire bytes therefore print readably. buf holds the three characters plus the
// terminator.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// The socket reports SocksLevel in upper case, so "4a" given to SetSocksLevel is expected back as
// "4A".
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every destination in this file is port 8080.
const std::string kDestPort = "8080";
// 8080 is 0x1f90, written high byte first as ports travel on the wire.
const std::string kPortBytes = Bytes({0x1f, 0x90});

// Client requests as they must appear on the wire.
std::string MethodRequest(int method) { return Bytes({0x05, 0x01, method}); }
// Builds the sub-negotiation request: version byte 1, then user and password, each after a
// one-byte length. "alice"/"s3cret" gives 1 + 1 + 5 + 1 + 6 = 14 bytes.
std::string AuthRequest(const std::string& user, const std::string& pass) {
  return Bytes({0x01, static_cast<int>(user.size())}) + user + Bytes({static_cast<int>(pass.size())}) + pass;
}
// Builds the request from version 5, command 1 (connect), a reserved 0, address type 3 (a name)
// with its length byte, then the name and the port. kHost has 16 characters, so 5 + 16 + 2 = 23
// bytes.
std::string Socks5Connect(const std::string& host) {
  return Bytes({0x05, 0x01, 0x00, 0x03, static_cast<int>(host.size())}) + host + kPortBytes;
}
// 2001:db8::1, as the 16 bytes of address type 4.
const std::string kV6Bytes = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// Address type 4 carries the 16 address bytes with no length byte: 4 + 16 + 2 = 22 bytes.
std::string Socks5ConnectV6() { return Bytes({0x05, 0x01, 0x00, 0x04}) + kV6Bytes + kPortBytes; }
// Builds version 4, command 1, the port and the four IPv4 bytes, then the user id ended by a zero
// byte. An empty user id still sends the zero.
std::string Socks4Connect(std::initializer_list<int> ip, const std::string& user) {
  return Bytes({0x04, 0x01}) + kPortBytes + Bytes(ip) + user + Bytes({0x00});
}
std::string Socks4AConnect(const std::string& user, const std::string& host) {
  return Socks4Connect({0, 0, 0, 1}, user) + host + Bytes({0x00});
}

// Server replies.
const std::string kSocks5Granted = Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90});
std::string Socks5Reply(int code) { return Bytes({0x05, code, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90}); }
// Eight bytes: a zero version byte, the code, the port and the address. 0x5a is the grant, and
// each other code the table uses maps to an error there.
std::string Socks4Reply(int code) { return Bytes({0x00, code, 0x1f, 0x90, 127, 0, 0, 1}); }

// One step of a fake server's script: bytes it must read from the client, or bytes it
// answers, cut into pieces with the client's loop pumped between them.
struct Step {
  // true: the fake server reads these bytes and compares them. false: it sends them.
  bool from_client;
  std::string bytes;
  // e.g. {1, 1} sends a 2-byte reply one byte at a time. Play checks that the sizes add up to the
  // whole.
  std::vector<size_t> pieces;  // sizes; empty: all at once
};
// Client and Server build the steps of a script, and only server steps may be cut into pieces.
Step Client(std::string bytes) { return {true, std::move(bytes), {}}; }
Step Server(std::string bytes, std::vector<size_t> pieces = {}) { return {false, std::move(bytes), std::move(pieces)}; }

// Records, in order, everything the socket tells its owner and the SOCKS events, as
// "socks-connected:E", "auth:<state>", "socks-error:C:<message>", "connected:E", "sent:E",
// "closed:E"; received bytes go to `chunks`, one per Receive.
struct Trace {
  // Every owner and SOCKS event in arrival order, compared whole against the expected trace.
  std::vector<std::string> events;
  std::vector<std::string> chunks;
  // Set when data reaches the owner before a successful OnSessionConnected.
  bool data_before_connect = false;
  // RcvdCount as seen at the first OnDataAvailable, before anything is read; -1 until then.
  int rcvd_count_at_first_data = -1;
  // Bytes asked for per Receive; lowered to read in small pieces.
  int read_size = 8192;
  bool connected_ok = false;
  // Number of OnSessionClosed events. The tests wait on it to know that a failed session is over.
  int closed = 0;

  // The handlers capture this Trace by pointer, so it must outlive the socket's use of them.
  // Assigning a fresh Trace to the same variable and attaching again restarts the record.
  void Attach(TWSocket& s) {
    s.OnSocksConnected = [this](TCustomWSocket*, uint16_t e) { Add("socks-connected:" + std::to_string(e)); };
    s.OnSocksAuthState = [this](TCustomWSocket*, TSocksAuthState st) {
      // Indexed by the state's value, so this order must stay that of TSocksAuthState.
      static const char* const kNames[] = {"start", "success", "failure", "not-required"};
      Add(std::string("auth:") + kNames[st]);
    };
    s.OnSocksError = [this](TCustomWSocket*, int code, const std::string& msg) {
      Add("socks-error:" + std::to_string(code) + ":" + msg);
    };
    s.OnSessionConnected = [this](TCustomWSocket*, uint16_t e) {
      connected_ok = e == 0;
      Add("connected:" + std::to_string(e));
    };
    s.OnDataSent = [this](TCustomWSocket*, uint16_t e) { Add("sent:" + std::to_string(e)); };
    s.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) {
      ++closed;
      Add("closed:" + std::to_string(e));
    };
    // Receive reads at most read_size bytes, and an event that reads nothing adds no chunk.
    s.OnDataAvailable = [this](TCustomWSocket* sock, uint16_t) {
      if (!connected_ok) data_before_connect = true;
      if (rcvd_count_at_first_data < 0) rcvd_count_at_first_data = sock->RcvdCount();
      std::string buf(static_cast<size_t>(read_size), '\0');
      int n = sock->Receive(buf.data(), read_size);
      if (n > 0) chunks.push_back(buf.substr(0, static_cast<size_t>(n)));
    };
  }
  void Add(std::string e) { events.push_back(std::move(e)); }
  std::string Data() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// Whether the client has sent anything the fake server has not read yet.
bool ClientBytesWaiting(const Peer& peer) {
  char c;
  return recv(peer.Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// Fixture with this thread's reactor and a plain listener that plays the SOCKS server.
class SocksTest : public ::testing::Test {
 protected:
  // Points s at the fake server with the given level and credentials, destination
  // host:8080, protocol "6" as the program always names TCP.
  void Configure(TWSocket& s, const std::string& level, bool usercode, const std::string& user,
                 const std::string& pass, const std::string& host) {
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(std::to_string(server_.Port()));
    s.SetSocksLevel(level);
    // Usercode authentication makes SOCKS 5 offer method 2 instead of 0, as the
    // MethodRequest(0x02) cases expect.
    s.SocksAuthentication = usercode ? socksAuthenticateUsercode : socksNoAuthentication;
    s.SocksUsercode = user;
    s.SocksPassword = pass;
    s.SetProto("6");
    s.SetAddr(host);
    s.SetPort(kDestPort);
  }

  // Plays the script as the server; false (after reporting) once the client deviated.
  bool Play(const std::vector<Step>& script, Peer& peer, const Trace& trace) {
    for (size_t i = 0; i < script.size(); ++i) {
      const Step& step = script[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.from_client) {
        std::string got = peer.ReadExactly(loop_, step.bytes.size());
        EXPECT_EQ(Hex(got), Hex(step.bytes)) << "trace: " << ::testing::PrintToString(trace.events);
        if (got != step.bytes) return false;
        continue;
      }
      // No pieces means one piece of the whole size.
      std::vector<size_t> pieces = step.pieces.empty() ? std::vector<size_t>{step.bytes.size()} : step.pieces;
      size_t at = 0;
      for (size_t p = 0; p < pieces.size(); ++p) {
        EXPECT_TRUE(peer.SendAll(loop_, step.bytes.substr(at, pieces[p])));
        at += pieces[p];
        // No pause after the last piece: the client may now answer, and the next step reads that
        // answer.
        if (p + 1 == pieces.size()) break;
        // An incomplete reply: the client waits for the rest, quietly.
        const auto before = trace.events;
        // Gives the client a chance to react to the partial reply. Any new event, or any byte it
        // sends, fails the step.
        Settle(loop_, 20);
        EXPECT_EQ(trace.events, before) << "after " << at << " of " << step.bytes.size() << " bytes";
        EXPECT_FALSE(ClientBytesWaiting(peer)) << "the client went on after " << at << " bytes";
      }
      // e.g. pieces {3, 5} for an 8-byte reply add up. A table entry whose sizes fall short fails
      // here.
      EXPECT_EQ(at, step.bytes.size()) << "pieces do not add up";
    }
    return true;
  }

  Reactor& loop_ = Reactor::ForThisThread();
  PlainListener server_;
};

// ---------------------------------------------------------------- the table

struct SocksCase {
  std::string name;
  std::string level;  // as given to SetSocksLevel
  // true: user name/password authentication is configured.
  bool usercode;
  std::string user, pass;
  std::string host;
  std::vector<Step> script;
  std::vector<std::string> trace;  // every event, in order
  std::string payload;             // what the owner's first Receive must return
};

// GoogleTest prints a parameter through this, so failures show the case name instead of its bytes.
void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

// Resolving it here would fail: SOCKS 5 and 4A must send it as it is.
const std::string kHost = "www.example.test";
// The connection to the SOCKS server itself succeeded. It is the first event of every case in the
// table.
const std::string kConnected = "socks-connected:0";

// A failed negotiation tells the owner three things in order, all with the same code: the SOCKS
// error with its message, the session's connect result and its close. e.g. Failure({kConnected},
// 20013, m) gives four events.
std::vector<std::string> Failure(std::vector<std::string> before, int code, const std::string& message) {
  before.push_back("socks-error:" + std::to_string(code) + ":" + message);
  before.push_back("connected:" + std::to_string(code));
  before.push_back("closed:" + std::to_string(code));
  return before;
}

// Appends one table row. payload defaults to empty, meaning the owner must receive nothing before
// the tunnel check.
void Add(std::vector<SocksCase>& cases, std::string name, std::string level, bool usercode, std::string user,
         std::string pass, std::string host, std::vector<Step> script, std::vector<std::string> trace,
         std::string payload = "") {
  cases.push_back({std::move(name), std::move(level), usercode, std::move(user), std::move(pass), std::move(host),
                   std::move(script), std::move(trace), std::move(payload)});
}

// Builds the whole table, and each row becomes one instantiation named after it.
std::vector<SocksCase> Cases() {
  std::vector<SocksCase> cases;
  const std::string payload20 = "0123456789abcdefghij";
  const std::string long_user(200, 'u');

  // ---- SOCKS 5 method negotiation
  Add(cases, "Socks5NoAuthentication", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(kSocks5Granted)},
                   {kConnected, "connected:0"});
  // In the method reply, 0xff means no offered method is acceptable.
  Add(cases, "Method0xFFIsNotAcceptable", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0xff}))},
                   Failure({kConnected}, 20003, "authentification method not acceptable"));
  // The method reply's first byte must be 5.
  Add(cases, "MethodReplyWithWrongVersion", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x04, 0x00}))},
                   Failure({kConnected}, 20002, "socks version error"));
  // The client offered user name/password but the server chose method 0. The client reports auth
  // as not required and skips the sub-negotiation.
  Add(cases, "UsercodeClientToldNoAuthenticationRequired", "5", true, "alice", "s3cret", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(kSocks5Granted)},
                   {kConnected, "auth:not-required", "connected:0"});
  // The program's SOCKS 5 setting offers user name/password even with no user name.
  Add(cases, "EmptyCredentialsStillNegotiated", "5", true, "", "", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})), Client(AuthRequest("", "")),
                    Server(Bytes({0x01, 0x00})), Client(Socks5Connect(kHost)), Server(kSocks5Granted)},
                   {kConnected, "auth:start", "auth:success", "connected:0"});

  // ---- user name / password sub-negotiation
  Add(cases, "AuthReplyByteByByte", "5", true, "alice", "s3cret", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02}), {1, 1}),
                    Client(AuthRequest("alice", "s3cret")), Server(Bytes({0x01, 0x00}), {1, 1}),
                    Client(Socks5Connect(kHost)), Server(kSocks5Granted)},
                   {kConnected, "auth:start", "auth:success", "connected:0"});
  // A nonzero status in the sub-negotiation reply is a refusal.
  Add(cases, "AuthRejected", "5", true, "alice", "wrong", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})), Client(AuthRequest("alice", "wrong")),
                    Server(Bytes({0x01, 0x01}))},
                   Failure({kConnected, "auth:start"}, 20015, "socks authentication failed"));
  // The sub-negotiation reply is two bytes. A third byte arriving with it is an error, not
  // payload.
  Add(cases, "AuthReplyTooLong", "5", true, "alice", "s3cret", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})),
                    Client(AuthRequest("alice", "s3cret")), Server(Bytes({0x01, 0x00, 0x00}))},
                   Failure({kConnected, "auth:start"}, 20001, "too much data availaible"));
  // The sub-negotiation reply must carry version 1, so a 5 there is a version error.
  Add(cases, "AuthReplyWithWrongVersion", "5", true, "alice", "s3cret", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})),
                    Client(AuthRequest("alice", "s3cret")), Server(Bytes({0x05, 0x00}))},
                   Failure({kConnected, "auth:start"}, 20002, "socks version error"));
  // 1 + 1 + 60 + 1 + 65 = 128: the largest request that fits.
  Add(cases, "CredentialsOf125BytesFit", "5", true, std::string(60, 'n'), std::string(65, 'p'), kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})),
                    Client(AuthRequest(std::string(60, 'n'), std::string(65, 'p'))), Server(Bytes({0x01, 0x00})),
                    Client(Socks5Connect(kHost)), Server(kSocks5Granted)},
                   {kConnected, "auth:start", "auth:success", "connected:0"});
  // 1 + 1 + 61 + 1 + 65 = 129, one over 128. The request is refused after auth:start without a
  // byte of it sent, so the script ends with the method reply.
  Add(cases, "CredentialsOf126BytesAreNeverSent", "5", true, std::string(61, 'n'), std::string(65, 'p'), kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02}))},
                   Failure({kConnected, "auth:start"}, 20013, "socks request too long"));
  // The script ends here: the fake server expects nothing more, and the failure path checks that
  // nothing more arrives.
  Add(cases, "UserNameOf200BytesIsNeverSent", "5", true, long_user, "pw", kHost,
                   {Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02}))},
                   Failure({kConnected, "auth:start"}, 20013, "socks request too long"));

  // ---- SOCKS 5 connect request and reply
  // 5 + 121 + 2 = 128.
  const std::string name121(121, 'h'), name122(122, 'h');
  Add(cases, "HostNameOf121BytesFits", "5", false, "", "", name121,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(name121)),
                    Server(kSocks5Granted)},
                   {kConnected, "connected:0"});
  // 5 + 122 + 2 = 129, so the request is refused after the method reply and no connect request is
  // sent.
  Add(cases, "HostNameOf122BytesIsNeverSent", "5", false, "", "", name122,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00}))},
                   Failure({kConnected}, 20013, "socks request too long"));
  // The message for reply code n sits at index n - 1.
  const char* const kReplyMessages[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                                        "network unreachable",          "host unreachable",
                                        "connection refused",           "time to live expired",
                                        "command not supported",        "address type not supported"};
  // Codes 1 to 9 are reported as 20003 + code. e.g. code 5 gives 20008 "connection refused", the
  // same pair the SOCKS 4 0x5c case expects.
  for (int code = 1; code <= 9; ++code) {
    // 9 lies past the table, so it gets the generic text with its number.
    std::string message = code <= 8 ? kReplyMessages[code - 1] : "unassigned error #9";
    Add(cases, "Socks5ReplyCode" + std::to_string(code), "5", false, "", "", kHost,
                     {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                      Server(Socks5Reply(code))},
                     Failure({kConnected}, 20003 + code, message));
  }
  // The connect reply's first byte must also be 5.
  Add(cases, "Socks5ReplyWithWrongVersion", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x04, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90}))},
                   Failure({kConnected}, 20002, "socks version error"));
  // Address type 3, a 9-byte name: a 16-byte reply, then payload in the same packet.
  Add(cases, "NameReplyWithPayloadInTheSamePacket", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x05, 0x00, 0x00, 0x03, 9}) + "relay.lan" + kPortBytes + payload20)},
                   {kConnected, "connected:0"},
                   payload20);
  // 16 bytes cut as 1, 1, 2, 1, 10, 1: inside the fixed header, between the length byte and the
  // name, and inside the name and the port. The full length is known only once the length byte at
  // offset 4 has arrived.
  Add(cases, "NameReplyInPieces", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x05, 0x00, 0x00, 0x03, 9}) + "relay.lan" + kPortBytes, {1, 1, 2, 1, 10, 1})},
                   {kConnected, "connected:0"});
  // The 10-byte IPv4 reply cut as 4, 1, 4, 1, ending inside the port.
  Add(cases, "IPv4ReplyInPieces", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(kSocks5Granted, {4, 1, 4, 1})},
                   {kConnected, "connected:0"});
  // Address type 4: a 22-byte reply, whole or cut inside the address, payload after it.
  Add(cases, "IPv6ReplyWithPayloadInTheSamePacket", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x05, 0x00, 0x00, 0x04}) + kV6Bytes + kPortBytes + payload20)},
                   {kConnected, "connected:0"},
                   payload20);
  // 5 + 12 + 4 + 1 = 22, with cuts inside the address and the port.
  Add(cases, "IPv6ReplyInPieces", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x05, 0x00, 0x00, 0x04}) + kV6Bytes + kPortBytes, {5, 12, 4, 1})},
                   {kConnected, "connected:0"});
  // Type 5 is none of the types 1, 3 or 4, so the reply is refused whatever follows it.
  Add(cases, "UnknownAddressTypeIsNotSupported", "5", false, "", "", kHost,
                   {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(Bytes({0x05, 0x00, 0x00, 0x05}) + std::string(16, '\0') + kPortBytes)},
                   Failure({kConnected}, 20011, "address type not supported"));
  // An IPv6 literal goes as its 16 bytes, however it was written.
  for (const char* literal : {"2001:db8::1", "[2001:db8::1]", "2001:DB8:0:0:0:0:0:1"}) {
    // Suffix for the test name: "Bracketed" for "[2001:db8::1]", "Long" when the sixth character
    // is the upper-case D of "2001:DB8:...", otherwise "Short".
    std::string name = std::string("IPv6LiteralAsAddressType4_") + (literal[0] == '[' ? "Bracketed" : literal[5] == 'D' ? "Long" : "Short");
    // All three spellings must produce the same 22-byte request built by Socks5ConnectV6.
    Add(cases, name, "5", false, "", "", literal,
                     {Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5ConnectV6()),
                      Server(kSocks5Granted)},
                     {kConnected, "connected:0"});
  }

  // ---- SOCKS 4 and 4A
  Add(cases, "Socks4ResolvesTheDestinationLocally", "4", false, "bob", "", "localhost",
                   {Client(Socks4Connect({127, 0, 0, 1}, "bob")), Server(Socks4Reply(0x5a))},
                   {kConnected, "connected:0"});
  // Level "4a" is accepted in lower case, and the name goes into the request unresolved.
  Add(cases, "Socks4ALowerCaseSendsTheName", "4a", false, "bob", "", "localhost",
                   {Client(Socks4AConnect("bob", "localhost")), Server(Socks4Reply(0x5a))},
                   {kConnected, "connected:0"});
  // With no user id, the request is the 8 fixed bytes and the terminating zero.
  Add(cases, "Socks4WithoutUserId", "4", false, "", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "")), Server(Socks4Reply(0x5a))},
                   {kConnected, "connected:0"});
  // The 8-byte reply cut after 3 bytes.
  Add(cases, "Socks4ReplySplit3And5", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Socks4Reply(0x5a), {3, 5})},
                   {kConnected, "connected:0"});
  // Payload in the same packet as the reply must reach the owner as data, as in the SOCKS 5 cases.
  Add(cases, "Socks4ReplyFollowedByPayload", "4", false, "", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "")), Server(Socks4Reply(0x5a) + payload20)},
                   {kConnected, "connected:0"},
                   payload20);
  // The codes 0x5b, 0x5c and 0x5d map to the errors 20016, 20008 and 20015.
  Add(cases, "Socks4Rejected", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Socks4Reply(0x5b))},
                   Failure({kConnected}, 20016, "request rejected or failed"));
  Add(cases, "Socks4Refused", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Socks4Reply(0x5c))},
                   Failure({kConnected}, 20008, "connection refused"));
  Add(cases, "Socks4UserIdRejected", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Socks4Reply(0x5d))},
                   Failure({kConnected}, 20015, "authentification failed"));
  // Any other code is reported with its decimal value: 0x5e is 94.
  Add(cases, "Socks4UnknownReplyCode", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Socks4Reply(0x5e))},
                   Failure({kConnected}, 20012, "unassigned error #94"));
  // The first byte of a SOCKS 4 reply must be 0, so a 4 there is a version error.
  Add(cases, "Socks4ReplyWithWrongVersion", "4", false, "bob", "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, "bob")), Server(Bytes({0x04, 0x5a, 0, 0, 0, 0, 0, 0}))},
                   Failure({kConnected}, 20002, "socks version error"));
  // Empty script: SOCKS 4 resolves the destination itself. The resolution fails after the server
  // connection is made, and no request is sent.
  Add(cases, "Socks4UnresolvableDestination", "4", false, "bob", "", "10.1.2.300",
                   {},
                   Failure({kConnected}, 20017,
                           "ESocketException WSocketResolveHost: '10.1.2.300' Invalid IP address."));
  // SOCKS 4 has room for IPv4 only; 4A would hand the server an address as if a name.
  Add(cases, "Socks4RefusesAnIPv6Literal", "4", false, "bob", "", "[::1]",
                   {},
                   Failure({kConnected}, 20011, "SOCKS 4 cannot carry the IPv6 address ::1"));
  // "4A" given in upper case. The address is named in the message without brackets.
  Add(cases, "Socks4ARefusesAnIPv6Literal", "4A", false, "bob", "", "2001:db8::1",
                   {},
                   Failure({kConnected}, 20011, "SOCKS 4A cannot carry the IPv6 address 2001:db8::1"));
  // Refused without sending anything, as for SOCKS 5.
  Add(cases, "Socks4UserIdOf200BytesIsNeverSent", "4", false, long_user, "", "10.1.2.3",
                   {},
                   Failure({kConnected}, 20013, "socks request too long"));
  // User id and host name take at most 118 bytes together, in both forms:
  // 8 + 60 + 1 + 58 + 1 = 128 for 4A; SOCKS 4 keeps the same room.
  const std::string user60(60, 'u'), host58(58, 'h'), host59(59, 'h');
  const std::string user118(118, 'u'), user119(119, 'u');
  // 8 + 118 + 1 = 127 bytes on the wire, and the refusal still starts at 119.
  Add(cases, "Socks4UserIdOf118BytesFits", "4", false, user118, "", "10.1.2.3",
                   {Client(Socks4Connect({10, 1, 2, 3}, user118)), Server(Socks4Reply(0x5a))},
                   {kConnected, "connected:0"});
  Add(cases, "Socks4UserIdOf119BytesIsNeverSent", "4", false, user119, "", "10.1.2.3",
                   {},
                   Failure({kConnected}, 20013, "socks request too long"));
  // 8 + 60 + 1 + 58 + 1 = 128, the full size.
  Add(cases, "Socks4AUserIdAndNameOf118BytesFit", "4A", false, user60, "", host58,
                   {Client(Socks4AConnect(user60, host58)), Server(Socks4Reply(0x5a))},
                   {kConnected, "connected:0"});
  // One more host byte makes 129.
  Add(cases, "Socks4AUserIdAndNameOf119BytesAreNeverSent", "4A", false, user60, "", host59,
                   {},
                   Failure({kConnected}, 20013, "socks request too long"));
  return cases;
}

// Runs ClientFollowsTheScript once per table row.
class SocksScriptTest : public SocksTest, public ::testing::WithParamInterface<SocksCase> {};

TEST_P(SocksScriptTest, ClientFollowsTheScript) {
  const SocksCase& c = GetParam();
  TWSocket s;
  Trace trace;
  trace.Attach(s);
  Configure(s, c.level, c.usercode, c.user, c.pass, c.host);
  // Confirms the level took effect before connecting.
  EXPECT_EQ(s.SocksLevel(), Upper(c.level));
  s.Connect();
  // The client's TCP connection to the SOCKS server, over which the fake server plays the script.
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(peer.Valid()) << "the client never reached the SOCKS server";

  ASSERT_TRUE(Play(c.script, peer, trace));
  // Success is read off the expected trace: a row whose last event is "connected:0".
  const bool success = c.trace.back() == "connected:0";
  // Done when the session has closed, or, on success, once it is connected and at least the
  // expected payload has arrived.
  ASSERT_TRUE(RunUntil(loop_, [&] {
    return trace.closed > 0 || (success && trace.connected_ok && trace.Data().size() >= c.payload.size());
  })) << ::testing::PrintToString(trace.events);
  // Settle so that an event raised late, such as a second error, shows in the comparison.
  Settle(loop_);
  EXPECT_EQ(trace.events, c.trace);

  if (!success) {
    // The socket ends closed after a failed negotiation.
    EXPECT_EQ(s.State(), wsClosed);
    // Nothing more after the reply that failed, and the connection ends.
    EXPECT_EQ(Hex(peer.ReadUntilClosed(loop_)), "");
    EXPECT_TRUE(peer.SawEof());
    return;
  }

  EXPECT_FALSE(trace.data_before_connect);
  if (!c.payload.empty()) {
    ASSERT_FALSE(trace.chunks.empty());
    // Equal to the payload size: reply bytes that came in the same packet are not counted as
    // received data.
    EXPECT_EQ(trace.rcvd_count_at_first_data, static_cast<int>(c.payload.size()));
    EXPECT_EQ(trace.chunks.front(), c.payload);  // the first Receive returns all of it
  } else {
    EXPECT_TRUE(trace.chunks.empty());
  }
  // Now a plain tunnel in both directions.
  ASSERT_TRUE(peer.SendAll(loop_, "pong"));
  // Payload and "pong" arrive as one stream, which shows the tunnel carries data from the server
  // side.
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.Data() == c.payload + "pong"; })) << trace.Data();
  // SendStr reports the 4 bytes as sent.
  EXPECT_EQ(s.SendStr("ping"), 4);
  EXPECT_EQ(peer.ReadExactly(loop_, 4), "ping");
  // The owner's own send is reported as usual, and it is the first OnDataSent it hears:
  // the negotiation's requests raised none.
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.events.back() != "connected:0"; }));
  Settle(loop_);
  std::vector<std::string> expected = c.trace;
  expected.push_back("sent:0");
  EXPECT_EQ(trace.events, expected);
}

// The name generator uses each row's name as the test's suffix, so names in the table must be
// distinct and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SocksScriptTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SocksCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- beyond one script

// The text a socket operation raised (the socket has no OnError, so raising throws).
std::string Raised(const std::function<void()>& op) {
  try {
    op();
  } catch (const ESocketException& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// 20 bytes read 4 at a time take five OnDataAvailable events, all driven by bytes already buffered
// with the reply.
TEST_F(SocksTest, PayloadWithTheReplyReachesAnOwnerThatReadsInSmallPieces) {
  // An owner reading four bytes per event must still get all of it, with nothing more
  // arriving from the network to wake the socket up.
  const std::string payload = "0123456789abcdefghij";
  TWSocket s;
  Trace trace;
  trace.read_size = 4;
  trace.Attach(s);
  Configure(s, "5", false, "", "", kHost);
  s.Connect();
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(Play({Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(kSocks5Granted + payload)},
                   peer, trace));
  EXPECT_TRUE(RunUntil(loop_, [&] { return trace.Data().size() >= payload.size(); }))
      << "got " << trace.Data().size() << " of " << payload.size() << " bytes";
  EXPECT_EQ(trace.Data(), payload);
  // The first Receive is capped at read_size.
  EXPECT_EQ(trace.chunks.front(), "0123");
}

// In line mode the buffered "first\r\n" and "second\r\n" come as two chunks. The trailing "thi" is
// held until "rd\r\n" arrives to complete "third\r\n".
TEST_F(SocksTest, LineModeSplitsPayloadThatCameWithTheReply) {
  TWSocket s;
  Trace trace;
  trace.Attach(s);
  s.SetLineMode(true);
  Configure(s, "5", false, "", "", kHost);
  s.Connect();
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(Play({Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                    Server(kSocks5Granted + "first\r\nsecond\r\nthi")},
                   peer, trace));
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.chunks.size() >= 2; })) << ::testing::PrintToString(trace.chunks);
  ASSERT_TRUE(peer.SendAll(loop_, "rd\r\n"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.chunks.size() >= 3; })) << ::testing::PrintToString(trace.chunks);
  EXPECT_EQ(trace.chunks, (std::vector<std::string>{"first\r\n", "second\r\n", "third\r\n"}));
}

// The close arrives while the client waits for the sub-negotiation reply. The owner hears auth
// failure and a close with code 0, but no SOCKS error and no connect result.
TEST_F(SocksTest, ServerThatClosesDuringAuthenticationEndsTheSessionWithAuthFailure) {
  TWSocket s;
  Trace trace;
  trace.Attach(s);
  Configure(s, "5", true, "alice", "s3cret", kHost);
  s.Connect();
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(Play({Client(MethodRequest(0x02)), Server(Bytes({0x05, 0x02})), Client(AuthRequest("alice", "s3cret"))},
                   peer, trace));
  peer.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.closed > 0; })) << ::testing::PrintToString(trace.events);
  Settle(loop_);
  EXPECT_EQ(trace.events, (std::vector<std::string>{kConnected, "auth:start", "auth:failure", "closed:0"}));
  EXPECT_EQ(s.State(), wsClosed);
}

// The refused connection to the SOCKS server is reported with the same code as both the SOCKS
// connect result and the session connect result. Only the close event's prefix is checked, not its
// code.
TEST_F(SocksTest, UnreachableSocksServerIsReportedAsTheSessionsConnectError) {
  TWSocket s;
  Trace trace;
  trace.Attach(s);
  Configure(s, "5", false, "", "", kHost);
  s.SetSocksPort(std::to_string(test::ClosedPort()));
  s.Connect();
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.closed > 0; })) << ::testing::PrintToString(trace.events);
  Settle(loop_);
  ASSERT_EQ(trace.events.size(), 3u) << ::testing::PrintToString(trace.events);
  EXPECT_EQ(trace.events[0], "socks-connected:10061");
  EXPECT_EQ(trace.events[1], "connected:10061");
  EXPECT_EQ(trace.events[2].rfind("closed:", 0), 0u);
}

TEST_F(SocksTest, EmptySocksServerConnectsStraightToTheDestination) {
  // Whatever the other SOCKS properties hold.
  TWSocket s;
  Trace trace;
  trace.Attach(s);
  // SOCKS level 4 with credentials set; the empty server set below overrides all of it.
  Configure(s, "4", true, "bob", "pw", "127.0.0.1");
  s.SetSocksServer("");
  s.SetPort(std::to_string(server_.Port()));  // the "destination" is our listener
  s.Connect();
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(RunUntil(loop_, [&] { return trace.connected_ok; }));
  EXPECT_EQ(trace.events.front(), "connected:0");
  // No SOCKS request reached the listener.
  EXPECT_FALSE(ClientBytesWaiting(peer));  // no SOCKS request
  s.SendStr("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(peer.ReadExactly(loop_, 18), "GET / HTTP/1.0\r\n\r\n");
  // No event of the SOCKS family at all.
  for (const auto& e : trace.events) EXPECT_EQ(e.rfind("socks", 0), std::string::npos) << e;
}

TEST_F(SocksTest, ConfigurationErrorsAreRaisedWithTheirTexts) {
  TWSocket s;  // no OnError: raising throws
  // Spaces and tabs around the server and the port are trimmed.
  s.SetSocksServer("  127.0.0.1 ");
  s.SetSocksPort(" 1080\t");
  EXPECT_EQ(s.SocksServer(), "127.0.0.1");
  EXPECT_EQ(s.SocksPort(), "1080");
  s.SetSocksLevel("4a");
  EXPECT_EQ(s.SocksLevel(), "4A");
  // Each bad level raises and leaves the previous "4A" in place, the empty string included.
  for (const char* bad : {"6", "4b", "", "socks5"}) {
    EXPECT_EQ(Raised([&] { s.SetSocksLevel(bad); }), "Invalid socks level. Must be 4, 4A or 5.") << bad;
    EXPECT_EQ(s.SocksLevel(), "4A") << bad;
  }
  s.SetAddr("127.0.0.1");
  s.SetPort("80");
  // Listening through SOCKS is refused, as is any protocol but tcp.
  EXPECT_EQ(Raised([&] { s.Listen(); }), "Listening is not supported thru socks server");
  s.SetProto("udp");
  EXPECT_EQ(Raised([&] { s.Connect(); }), "tcp is the only protocol supported thru socks server");
  s.SetProto("tcp");
  s.SetSocksServer("10.0.0.300");
  // Errors from resolving the SOCKS server or port are raised with a "connect: " prefix.
  EXPECT_EQ(Raised([&] { s.Connect(); }), "connect: WSocketResolveHost: '10.0.0.300' Invalid IP address.");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort("");
  EXPECT_EQ(Raised([&] { s.Connect(); }), "connect: WSocketResolvePort: Invalid Port.");
  Settle(loop_);
  // After these failed attempts the socket stays closed with no handle.
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.HSocket(), -1);
}

// Each setter raises while the socket is negotiating and again once the tunnel is up, and the
// values stay unchanged both times.
TEST_F(SocksTest, PropertiesAreRefusedWhileNotClosed) {
  TWSocket s;
  Configure(s, "5", false, "", "", kHost);
  const std::string port = s.SocksPort();
  s.Connect();
  Peer peer(server_.Accept(loop_));
  ASSERT_TRUE(peer.Valid());
  ASSERT_NE(s.State(), wsClosed);
  // Both in the middle of the negotiation and once the tunnel is up.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "negotiating" : "connected");
    EXPECT_EQ(Raised([&] { s.SetSocksServer("10.9.9.9"); }), "Can't change socks server if not closed");
    EXPECT_EQ(Raised([&] { s.SetSocksPort("9"); }), "Can't change socks port if not closed");
    EXPECT_EQ(Raised([&] { s.SetSocksLevel("4"); }), "Can't change socks level if not closed");
    EXPECT_EQ(s.SocksServer(), "127.0.0.1");
    EXPECT_EQ(s.SocksPort(), port);
    EXPECT_EQ(s.SocksLevel(), "5");
    if (round == 0) {
      Trace trace;
      trace.Attach(s);
      // Completes the negotiation, so the second round runs on an established tunnel.
      ASSERT_TRUE(Play({Client(MethodRequest(0x00)), Server(Bytes({0x05, 0x00})), Client(Socks5Connect(kHost)),
                        Server(kSocks5Granted)},
                       peer, trace));
      ASSERT_TRUE(RunUntil(loop_, [&] { return trace.connected_ok; }));
    }
  }
  // With OnError assigned the refusal goes there instead.
  int errors = 0;
  // Once OnError is assigned, the refusal calls it instead of throwing, and the value still stays.
  s.OnError = [&](TCustomWSocket*) { ++errors; };
  s.SetSocksServer("10.9.9.9");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.SocksServer(), "127.0.0.1");
}

// Close returns server and port to empty and the level to "5", but keeps the user, password and
// authentication mode.
TEST_F(SocksTest, CloseResetsServerPortAndLevelButKeepsCredentials) {
  // After a successful tunnel and after a failed negotiation alike; the next connect of
  // the same object then goes straight to its destination.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "after a failure" : "after a tunnel");
    TWSocket s;
    Trace trace;
    trace.Attach(s);
    Configure(s, "4A", true, "bob", "pw", "localhost");
    s.Connect();
    Peer peer(server_.Accept(loop_));
    // 0x5b makes the negotiation fail and the socket close by itself. 0x5a opens a tunnel, which
    // the test then closes.
    ASSERT_TRUE(Play({Client(Socks4AConnect("bob", "localhost")), Server(Socks4Reply(fail ? 0x5b : 0x5a))}, peer,
                     trace));
    if (!fail) {
      ASSERT_TRUE(RunUntil(loop_, [&] { return trace.connected_ok; }));
      s.Close();
    }
    ASSERT_TRUE(RunUntil(loop_, [&] { return trace.closed > 0; }));
    EXPECT_EQ(s.SocksServer(), "");
    EXPECT_EQ(s.SocksPort(), "");
    EXPECT_EQ(s.SocksLevel(), "5");
    EXPECT_EQ(s.SocksUsercode, "bob");
    EXPECT_EQ(s.SocksPassword, "pw");
    EXPECT_EQ(s.SocksAuthentication, socksAuthenticateUsercode);

    PlainListener destination;
    // A fresh record for the second connect, attached again to the same socket.
    trace = Trace{};
    trace.Attach(s);
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(destination.Port()));
    // With the SOCKS server now empty, the connect goes straight to the destination and sends no
    // request bytes.
    s.Connect();
    Peer direct(destination.Accept(loop_));
    ASSERT_TRUE(direct.Valid());
    ASSERT_TRUE(RunUntil(loop_, [&] { return trace.connected_ok; }));
    EXPECT_EQ(trace.events.front(), "connected:0");
    EXPECT_FALSE(ClientBytesWaiting(direct));
    s.Close();
  }
}

}  // namespace
}  // namespace mk
