#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/wsocket_server.h"

namespace mk {

// What one forwarded line tells about the proxy that forwarded it.
struct TForwardedLineVerdict {
  bool names_user = false;       // the user's address stands in a header line
  bool announces_proxy = false;  // a header by which proxies declare themselves
};

// Judges one line of a request that a proxy forwarded to the test server. Only header
// lines count: the request line names the test URL, which holds the user's address
// whatever the proxy does, and lines containing "Host" carry it by necessity. The check's
// own token in the Referer line is ours, so it is left out of the judgement too.
TForwardedLineVerdict JudgeForwardedLine(const std::string& line, bool request_line, const std::string& own_address,
                                         const std::string& referer_token);

// One connection a proxy made to the test server: it is greeted with the banner, gets
// every line it sends echoed back, and is watched for the user's address.
class TTcpSrvClient : public TWSocketClient {
 public:
  int64_t ConnectedAt = 0;  // tick of the connect
  // The Referer value as received (untrimmed): the token naming the check.
  std::string RefererAddr;
  bool IsAnonymous = true;
  bool IsAborted = false;
  // First header line (without its line end) that named the user's address, and first
  // one by which the proxy announced itself; empty when there was none.
  std::string LeakLine;
  std::string AnnounceLine;

  // The connection has ended; what was judged is final.
  bool Ended() const { return ended_; }
  std::string Token() const;

 private:
  friend class TTestServer;
  bool at_request_line_ = true;
  bool ended_ = false;
};

// The checker's own little web server: it answers no HTTP at all, it greets, echoes and
// judges (see TTcpSrvClient). Lives on the app thread.
class TTestServer : public TWSocketServer {
 public:
  TTestServer();
  ~TTestServer() override;

  // The address a forwarded line must not carry.
  std::function<std::string()> OwnAddress;
  std::function<void(const std::string& line)> OnLogLine;
  // A client's connection ended (raised once per client, before it is freed).
  std::function<void(TTcpSrvClient& client)> OnClientEnded;
  // Listening failed, with the socket error code.
  std::function<void(int error)> OnListenError;

  // Listens on addr:port; a failure goes to OnListenError.
  void Start(const std::string& addr, const std::string& port);
  // Stops listening; clients still connected stay until they close.
  void Stop();
  bool Listening() const { return State() == wsListening; }
  // The bound port while listening, else "".
  std::string ListeningPort() const;
  // Cuts every client at once, each marked aborted first.
  void AbortClients();
  // A client still connected that carries this check token.
  bool HasOpenClientFor(const std::string& token) const;
  // Drops every hook: nothing reaches the owner any more (it is going away).
  void Detach();

 private:
  void ClientConnected(TTcpSrvClient& client);
  void ClientLine(TTcpSrvClient& client);
  void ClientEnded(TTcpSrvClient& client);
  void Log(const std::string& line) {
    if (OnLogLine) OnLogLine(line);
  }

  bool starting_ = false;
};

// "ClassName: message" of an exception, for the exception log lines.
std::string DescribeException(const std::exception& e);

}  // namespace mk
