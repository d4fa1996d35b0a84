#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/session_deadline.h"
#include "net/splice.h"
#include "net/thread.h"
#include "net/twsocket.h"

namespace mk {

// The page a browser gets when the host its request went to could not be reached or
// failed before any answer byte: the host and what failed, in words a user reads.
std::string UpstreamFailurePage(const std::string& host, const std::string& port, const std::string& log_line);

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
  // Runs `task` on the session's own thread, from any thread; false when the session's
  // loop is not (yet, or any more) there to run it.
  bool PostToSession(std::function<void()> task);
  // The session still waits for its browser's request head. The listener watches how long
  // (one timer on the app thread for all sessions, rather than one per session thread)
  // and calls RequestHeadOverdue on the session's thread when the limit has passed.
  std::atomic<bool> HeadPending{false};
  int64_t AcceptedAt = 0;  // tick; set and read by the listener only
  // A later request on a kept-alive connection: when its first bytes came (tick), or -1
  // while the first request's head is awaited (the listener counts from AcceptedAt then).
  std::atomic<int64_t> HeadWaitSince{-1};
  int64_t HeadOverdueNoticedFor = -1;  // the listener's: the wait it has told the session of
  // On the session's thread: the request head has not arrived in time.
  virtual void RequestHeadOverdue() {}
  // A kept-alive browser connection waits for its next request since this tick (-1: it
  // does not). The listener watches it with the same timer and calls KeepAliveIdleOverdue
  // on the session's thread once KeepAliveIdleMs have passed.
  std::atomic<int64_t> IdleSince{-1};
  int64_t IdleOverdueNoticedFor = -1;  // the listener's
  virtual void KeepAliveIdleOverdue() {}
  // How long a kept-alive browser connection may wait for its next request. Browsers
  // reuse a connection within seconds; one that idles a minute is closed, so idle
  // connections do not hold threads and descriptors for ever.
  static constexpr int kKeepAliveIdleMs = 60 * 1000;
  int KeepAliveIdleMs = kKeepAliveIdleMs;

  // Bytes that one side may hold for the other before the reading side is paused, so a
  // fast sender and a slow receiver cannot fill memory.
  static constexpr int64_t kHighWater = 256 * 1024;
  static constexpr int64_t kLowWater = 64 * 1024;

  // Sessions numbered in this process so far; also the source of ClientNumber.
  static int SessionCounter() { return session_counter_.load(); }
  // The next running number: the listener numbers sessions in the order it accepts them.
  static int NextClientNumber() { return ++session_counter_; }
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
  // How long a browser may take to send its whole request head.
  static constexpr int kRequestHeadTimeoutMs = 30 * 1000;
  int RequestHeadTimeoutMs = kRequestHeadTimeoutMs;

  // ---- session state (session thread; the atomic ones are read by the app thread)
  bool CloseP1AfterSent = false;
  bool Closing = false;
  bool P2Connected = false;
  bool ConnectTried = false;
  bool SendBufUsed = false;
  std::string SendBuf;  // SendBufLen is SendBuf.size()
  int SendBufLen() const { return static_cast<int>(SendBuf.size()); }
  sockaddr_storage RemoteSockAddr{};
  std::string RemoteAddr;
  std::unique_ptr<TWSocket> P1;
  std::unique_ptr<TWSocket> P2;
  std::atomic<int> ClientNumber{0};  // 0 until numbered (by the listener, else at start)
  std::atomic<int64_t> LastActivity{-1};
  std::atomic<bool> UpstreamAnswered{false};
  // Bytes handed to the browser side so far.
  int64_t BytesToBrowser = 0;

 protected:
  void Execute() override;
  // The end is told on the session's own thread, not the app thread's: ending a session
  // must never wait for a window to be drawn (the listener's list has a lock of its own).
  void DoTerminate() override;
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

  // What the two data handlers do with the bytes they read: browser bytes go to P2 or
  // wait in SendBuf, upstream bytes go to the browser.
  virtual void BrowserBytes(char* data, int len);
  virtual void UpstreamBytes(char* data, int len);
  // The browser will send nothing more but still reads (a half-close). The plain relay
  // takes that as the end of the browser side.
  virtual void P1PeerShutdown();

  // The agent answers the browser itself, with a complete response, and ends the
  // session: the upstream side is dropped, browser bytes still arriving are read and
  // discarded, and the browser side is closed once the answer has left (after a short
  // wait for the browser to finish sending, so that it is not reset before it reads).
  // Once bytes of another answer went to the browser, the connection is cut instead; a
  // browser that takes none of the answer for its idle time is cut off, and a peer still
  // inside its TLS handshake, which no answer can reach, is closed at once.
  void AnswerBrowser(const std::string& response);
  // Ends the session once what the browser has been given has left: its further bytes are
  // read and dropped, and the connection is closed as after an answer of the agent's own.
  void EndAfterAnswer();
  bool Answering() const { return answering_; }
  // The upstream hop failed with `text`. Before any byte of an answer reached the browser
  // it gets a complete "502 Bad Gateway" with the text; after that, its connection is cut
  // with a reset so the truncation shows. Never appends to what the browser has.
  virtual void FailUpstream(const std::string& text);
  // Ends the browser side with a reset and the session with it.
  void CutBrowser();
  // The browser's end of sending is passed on to P2 once everything before it has gone.
  void ShutDownP2WhenSent();
  // Passes that end on now if everything before it has gone.
  void FlushP2ShutDown();
  // The browser's end of sending has been (or is to be) passed on to P2.
  bool P2ShutDownAsked() const { return shut_down_p2_pending_ || p2_shut_down_; }

  void P1DataSent(TCustomWSocket* sender, uint16_t error);
  void P1Error(TCustomWSocket* sender);
  void P1BgException(TCustomWSocket* sender, const std::exception& e, bool& can_close);
  virtual void P2DataSent(TCustomWSocket* sender, uint16_t error);
  void P2Error(TCustomWSocket* sender);
  void P2BgException(TCustomWSocket* sender, const std::exception& e, bool& can_close);

  // The rest of the answer, or `limit` bytes of it (-1: up to the upstream's end), moves
  // from P2 to P1 inside the kernel (splice), behind what P1 was given before. False when
  // it cannot (the session goes on reading as before). The flow control holds as before:
  // a browser that reads slowly pauses the upstream, with at most a pipe's worth between.
  bool SpliceToBrowser(int64_t limit);
  bool Splicing() const { return splice_ && splice_->Active(); }
  // Ends a move at once; P2 reads for itself again unless it is closing.
  void StopSplice(bool give_back_reads = true);
  // Bytes a move took from P2 and handed to P1's kernel buffer since the last call.
  virtual void SplicedBytes(int64_t taken, int64_t handed);
  // A move ended and P2 reads for itself again: its limit reached, or P2's orderly end
  // (at_end) with every byte before it handed to P1, or a failure (error) of either side,
  // whose connection is then ended as failed (P2's close reports the error: a hop failure).
  virtual void SpliceEnded(int /*error*/, bool /*at_end*/) {}

  // Puts the session's SOCKS fields on P2; the socket forgets them at every close, so this
  // runs before every connect.
  void ApplySocksSettings();
  // Ends the session: a quit request to the session's own loop.
  void PostQuit();

  // The next request on the same browser connection starts afresh: the upstream socket of
  // the last one is closed and replaced (nothing it still sends or reports can reach the
  // next request), and the relay's flags are as at the start of the session.
  void RenewRelayForNextRequest();

  // Log lines on the three channels; the text is built only when someone listens.
  bool LogsP1() const { return static_cast<bool>(OnP1Message); }
  bool LogsP2() const { return static_cast<bool>(OnP2Message); }
  void P1Log(const std::string& text) {
    if (OnP1Message) OnP1Message(this, text.c_str());
  }
  void P2Log(const std::string& text) {
    if (OnP2Message) OnP2Message(this, text.c_str());
  }
  // Fixed texts cost nothing when nobody listens.
  void P1Log(const char* text) {
    if (OnP1Message) OnP1Message(this, text);
  }
  void P2Log(const char* text) {
    if (OnP2Message) OnP2Message(this, text);
  }
  void VIPLog(const std::string& text) {
    if (OnVIPMessage) OnVIPMessage(this, text.c_str());
  }

 private:
  void BindP1();
  void BindP2();
  void ResumeIfDrained(TWSocket* sending_side, TWSocket* paused_side);
  void LingerAfterAnswer();
  // The rest of what the browser was given before the end must leave: a browser that takes
  // none of it for as long as it may idle is cut off.
  void WatchDelivery();

  std::unique_ptr<TSpliceMover> splice_;  // made at the first move, kept for the next ones
  TSessionDeadline delivery_;             // the last bytes to the browser, once nothing follows them
  bool answering_ = false;                // AnswerBrowser was called
  bool p1_shut_down_ = false;             // our sending side to the browser is shut down
  bool shut_down_p2_pending_ = false;     // pass the browser's half-close on once P2 sent all
  bool p2_shut_down_ = false;

  std::mutex mailbox_mutex_;
  std::shared_ptr<Mailbox> mailbox_;  // the session loop's, for Release from other threads
  bool release_requested_ = false;    // under mailbox_mutex_
  bool handle_adopted_ = false;       // P1 owns HSocket from then on
  std::string first_dest_addr_;       // DestAddr and DestPort as the listener set them
  std::string first_dest_port_;

  static std::atomic<int> session_counter_;
  static std::atomic<int> live_sessions_;
};

}  // namespace mk
