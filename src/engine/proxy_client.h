#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/thread.h"
#include "net/twsocket.h"

namespace mk {

class TProxyClient;

enum TConnection { connect2net, connect2sameproxy };

// A log line of a session: raised on the session's own thread; receivers must accept
// calls from any session thread at any time.
using TProxyClientEvent = std::function<void(TProxyClient* sender, const char* msg)>;

// One browser connection from accept to close, on a thread of its own. P1 is the browser
// side (the accepted connection), P2 the upstream side. Browser bytes go straight to P2
// once it is connected and wait in SendBuf until then; whichever side ends first, the
// other is closed and the session's loop is asked to quit. The session frees itself after
// its thread-end notification.
class TProxyClient : public TThread {
 public:
  TProxyClient();
  ~TProxyClient() override;

  // Asks a running session to end (from any thread).
  void Release();

  // Bytes that one side may hold for the other before the reading side is paused, so a
  // fast sender and a slow receiver cannot fill memory.
  static constexpr int64_t kHighWater = 256 * 1024;
  static constexpr int64_t kLowWater = 64 * 1024;

  // Sessions started in this process so far; also the source of ClientNumber.
  static int SessionCounter() { return session_counter_.load(); }
  // Sessions whose object still exists (running, or between accept and destruction).
  static int LiveSessions() { return live_sessions_.load(); }

  // ---- filled by the listener before the thread starts
  TProxyClientEvent OnP1Message;
  TProxyClientEvent OnP2Message;
  TProxyClientEvent OnVIPMessage;
  int HSocket = -1;
  std::string DestAddr = "0.0.0.0";
  std::string DestPort = "80";
  std::string DestProto = "6";
  TConnection ConnectionType = connect2net;
  TSocksAuthentication ssocksAuthentication = socksNoAuthentication;
  std::string ssocksLevel = "5";
  std::string ssocksPassword;
  std::string ssocksPort = "1080";
  std::string ssocksServer;
  std::string ssocksUserCode;
  // The port the listener accepted this connection on: a request for it on this machine
  // would come straight back here.
  int ListenerPort = -1;

  // ---- session state (session thread; the two marked atomic are read by the app thread)
  bool CloseP1AfterSent = false;
  bool Closing = false;
  bool P2Connected = false;
  bool ConnectTried = false;
  bool SendBufUsed = false;
  std::string SendBuf;  // SendBufLen is SendBuf.size()
  int SendBufLen() const { return static_cast<int>(SendBuf.size()); }
  sockaddr_in RemoteSockAddr{};
  std::string RemoteAddr;
  std::unique_ptr<TWSocket> P1;
  std::unique_ptr<TWSocket> P2;
  int ClientNumber = 0;
  std::atomic<int64_t> LastActivity{-1};
  std::atomic<bool> UpstreamAnswered{false};

 protected:
  void Execute() override;
  virtual void P1DataAvailable(TCustomWSocket* sender, uint16_t error);
  virtual void P1SessionClosed(TCustomWSocket* sender, uint16_t error);
  virtual void P2DataAvailable(TCustomWSocket* sender, uint16_t error);
  virtual void P2SessionConnected(TCustomWSocket* sender, uint16_t error);
  virtual void P2SessionClosed(TCustomWSocket* sender, uint16_t error);
  virtual void StartUpstream();
  virtual void AfterLoop() {}
  virtual bool AnalyseRequest() { return false; }
  virtual void ConnectP2();
  virtual int SendToP2(const char* data, int len);
  virtual int SendStrToP2(const std::string& text);
  virtual int SendToP1(const char* data, int len);
  virtual int SendStrToP1(const std::string& text);

  void P1DataSent(TCustomWSocket* sender, uint16_t error);
  void P1Error(TCustomWSocket* sender);
  void P1BgException(TCustomWSocket* sender, const std::exception& e, bool& can_close);
  void P2DataSent(TCustomWSocket* sender, uint16_t error);
  void P2Error(TCustomWSocket* sender);
  void P2BgException(TCustomWSocket* sender, const std::exception& e, bool& can_close);

  // Ends the session: a quit request to the session's own loop.
  void PostQuit();

  // Log lines on the three channels; the text is built only when someone listens.
  bool LogsP1() const { return static_cast<bool>(OnP1Message); }
  bool LogsP2() const { return static_cast<bool>(OnP2Message); }
  void P1Log(const std::string& text) {
    if (OnP1Message) OnP1Message(this, text.c_str());
  }
  void P2Log(const std::string& text) {
    if (OnP2Message) OnP2Message(this, text.c_str());
  }
  void VIPLog(const std::string& text) {
    if (OnVIPMessage) OnVIPMessage(this, text.c_str());
  }


 private:
  void BindSockets();
  void ResumeIfDrained(TWSocket* sending_side, TWSocket* paused_side);

  std::mutex mailbox_mutex_;
  std::shared_ptr<Mailbox> mailbox_;  // the session loop's, for Release from other threads
  bool release_requested_ = false;    // under mailbox_mutex_
  bool handle_adopted_ = false;       // P1 owns HSocket from then on

  static std::atomic<int> session_counter_;
  static std::atomic<int> live_sessions_;
};

}  // namespace mk
