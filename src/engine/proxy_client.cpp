#include "engine/proxy_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "common/tick.h"
#include "http/status_page.h"
#include "net/socket_errors.h"

namespace mk {

std::atomic<int> TProxyClient::session_counter_{0};
std::atomic<int> TProxyClient::live_sessions_{0};

namespace {
// One read of either side: a 4096-byte block, of which at most 4095 bytes are used.
constexpr int kRelayBlock = 4096;
// After its own answer the agent gives the browser this long to stop sending and read it.
constexpr int kAnswerLingerMs = 2000;
}  // namespace

TProxyClient::TProxyClient() {
  FreeOnTerminate = true;
  // Sessions come in bursts: a finished session's thread and reactor serve the next.
  Reusable = true;
  ++live_sessions_;
}

TProxyClient::~TProxyClient() {
  VIPLog("Destroy Client Thread");
  splice_.reset();  // its descriptors keep the connections open
  P1.reset();
  P2.reset();  // an open socket is closed without a session-closed event
  // A thread that could not even start its loop never adopted the browser's connection.
  if (!handle_adopted_ && HSocket >= 0) ::close(HSocket);
  --live_sessions_;
}

void TProxyClient::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

void TProxyClient::Release() {
  VIPLog("Release -> ending the session");
  std::lock_guard lock(mailbox_mutex_);
  release_requested_ = true;  // a thread that has not reached its loop yet quits at once
  if (mailbox_) mailbox_->PostQuit();
}

bool TProxyClient::PostToSession(std::function<void()> task) {
  std::lock_guard lock(mailbox_mutex_);
  return mailbox_ && mailbox_->Post(std::move(task));
}

void TProxyClient::PostQuit() {
  P1->OwnerReactor().PostQuit();
}

void TProxyClient::Execute() {
  if (ClientNumber == 0) ClientNumber = NextClientNumber();
  {
    std::lock_guard lock(mailbox_mutex_);
    mailbox_ = Reactor::ForThisThread().GetMailbox();
    if (release_requested_) mailbox_->PostQuit();
  }
  P1 = std::make_unique<TWSocket>();
  P1->SetProto("6");
  P2 = std::make_unique<TWSocket>();
  BindP1();
  BindP2();
  first_dest_addr_ = DestAddr;
  first_dest_port_ = DestPort;
  handle_adopted_ = true;
  P1->ComponentOptions |= wsoHalfClose;
  P1->Dup(HSocket);

  // Without the browser's address no rule can be applied to it: such a connection (gone
  // already, as a rule) is not served. The error path has reported it.
  const bool known_peer = P1->GetPeerName(RemoteSockAddr, sizeof RemoteSockAddr) == 0;
  if (known_peer) {
    // An IPv4 browser on the dual-stack listener is named by its IPv4 address.
    auto peer = TIpAddress::FromSockaddr(RemoteSockAddr);
    RemoteAddr = peer ? peer->Unmapped().Text() : "error";
    P1Log("Remote " + RemoteAddr + " connected");
  } else {
    PostQuit();
  }

  P2->SetProto("6");

  if (known_peer) StartUpstream();
  P1->MessageLoop();
  AfterLoop();
  SendBuf.clear();
  SendBuf.shrink_to_fit();
  SendBufUsed = false;
  SetReturnValue(0);
  VIPLog("returning from Clientthread.execute=> Onterminate now");
}

void TProxyClient::BindP1() {
  // Bound through this object's virtual slots, so a subclass's override is the handler.
  P1->OnDataAvailable = [this](TCustomWSocket* s, uint16_t e) { P1DataAvailable(s, e); };
  P1->OnDataSent = [this](TCustomWSocket* s, uint16_t e) {
    ResumeIfDrained(P1.get(), P2.get());
    P1DataSent(s, e);
  };
  P1->OnSendData = [this](TCustomWSocket*, int) { ResumeIfDrained(P1.get(), P2.get()); };
  P1->OnSessionClosed = [this](TCustomWSocket* s, uint16_t e) { P1SessionClosed(s, e); };
  P1->OnPeerShutdown = [this](TCustomWSocket*) { P1PeerShutdown(); };
  P1->OnError = [this](TCustomWSocket* s) { P1Error(s); };
  P1->OnBgException = [this](TCustomWSocket* s, const std::exception& ex, bool& c) { P1BgException(s, ex, c); };
  // A move's own descriptors would keep a closed connection open (no end, no reset).
  P1->OnChangeState = [this](TCustomWSocket*, TSocketState, TSocketState now) {
    if (now != wsConnected) StopSplice(false);
  };
}

void TProxyClient::BindP2() {
  P2->OnSessionConnected = [this](TCustomWSocket* s, uint16_t e) { P2SessionConnected(s, e); };
  P2->OnDataAvailable = [this](TCustomWSocket* s, uint16_t e) { P2DataAvailable(s, e); };
  P2->OnSessionClosed = [this](TCustomWSocket* s, uint16_t e) { P2SessionClosed(s, e); };
  P2->OnDataSent = [this](TCustomWSocket* s, uint16_t e) {
    ResumeIfDrained(P2.get(), P1.get());
    P2DataSent(s, e);
  };
  P2->OnSendData = [this](TCustomWSocket*, int) { ResumeIfDrained(P2.get(), P1.get()); };
  P2->OnError = [this](TCustomWSocket* s) { P2Error(s); };
  P2->OnBgException = [this](TCustomWSocket* s, const std::exception& ex, bool& c) { P2BgException(s, ex, c); };
  P2->OnChangeState = [this](TCustomWSocket*, TSocketState, TSocketState now) {
    if (now != wsConnected) StopSplice(false);
  };
}

bool TProxyClient::SpliceToBrowser(int64_t limit) {
  if (Splicing() || P1->State() != wsConnected || P2->State() != wsConnected) return false;
  if (!splice_) {
    splice_ = std::make_unique<TSpliceMover>();
    splice_->OnProgress = [this](int64_t taken, int64_t handed) { SplicedBytes(taken, handed); };
    splice_->OnDone = [this](int error, bool source_failed, bool at_end) {
      SpliceEnded(error, at_end);
      // The move took the failed side's pending error: that side's own close would read as
      // orderly, and a cut answer that runs to the close would pass for a whole one.
      TWSocket* failed = source_failed ? P2.get() : P1.get();
      if (error != 0 && failed->State() == wsConnected) failed->FailConnection(error);
    };
  }
  return splice_->Start(*P2, *P1, limit);
}

void TProxyClient::StopSplice(bool give_back_reads) {
  if (Splicing()) splice_->Stop(give_back_reads);
}

void TProxyClient::SplicedBytes(int64_t taken, int64_t handed) {
  if (taken > 0) LastActivity = GetTickCount();
  BytesToBrowser += handed;
  if (LogsP2() && taken > 0) P2Log("P2 Data spliced (" + std::to_string(taken) + " Bytes)");
}

void TProxyClient::RenewRelayForNextRequest() {
  StopSplice(false);
  // Destroyed, the socket closes without reporting anything; called from the loop, never
  // from inside one of its handlers.
  P2 = std::make_unique<TWSocket>();
  BindP2();
  P2->SetProto("6");
  CloseP1AfterSent = false;
  delivery_.Disarm();
  Closing = false;
  P2Connected = false;
  ConnectTried = false;
  SendBuf.clear();
  SendBufUsed = false;
  BytesToBrowser = 0;
  shut_down_p2_pending_ = false;
  p2_shut_down_ = false;
  DestAddr = first_dest_addr_;
  DestPort = first_dest_port_;
  LastActivity = -1;
  UpstreamAnswered = false;
}

void TProxyClient::ResumeIfDrained(TWSocket* sending_side, TWSocket* paused_side) {
  // P2's reads are with a move, which keeps its own flow control.
  if (paused_side == P2.get() && Splicing()) return;
  if (paused_side->Paused() && sending_side->BufferedSendBytes() <= kLowWater) paused_side->Resume();
}

void TProxyClient::StartUpstream() {
  P2Log("Tries to connect to : " + DestAddr + " at Port:" + DestPort);
  ConnectTried = true;
  P2->SetAddr(DestAddr);
  P2->SetPort(DestPort);
  ConnectP2();
}

void TProxyClient::ApplySocksSettings() {
  // The socket forgets its SOCKS server, port and level at every close, so they are put on
  // it before each connect: a second hop of the same session (a retry) must not leave by
  // another way than the first.
  P2->SocksAuthentication = ssocksAuthentication;
  // Without a SOCKS server the level means nothing; an empty one would only be refused.
  if (!ssocksLevel.empty()) P2->SetSocksLevel(ssocksLevel);
  P2->SocksPassword = ssocksPassword;
  P2->SetSocksPort(ssocksPort);
  P2->SetSocksServer(ssocksServer);
  P2->SocksUsercode = ssocksUserCode;
}

void TProxyClient::ConnectP2() {
  // A connect that never completes is timed out like an upstream that falls silent,
  // whichever the route, long before the kernel gives up on it.
  LastActivity = GetTickCount();
  ApplySocksSettings();
  try {
    P2->Connect();
  } catch (const ESocketException& e) {
    // The destination's name could not be resolved: a failed connect like any other.
    int code = e.ErrorCode() != 0 ? e.ErrorCode() : WSAHOST_NOT_FOUND;
    P2Log("P2 Error : " + WSocketErrorDesc(code));
    FailUpstream("P2 Connected : " + WSocketErrorDesc(code));
  }
}

int TProxyClient::SendToP2(const char* data, int len) {
  int n = P2->Send(data, len);
  if (P2->BufferedSendBytes() > kHighWater) P1->Pause();
  return n;
}
int TProxyClient::SendStrToP2(const std::string& text) {
  return SendToP2(text.data(), static_cast<int>(text.size()));
}

int TProxyClient::SendToP1(const char* data, int len) {
  BytesToBrowser += len;
  int n = P1->Send(data, len);
  if (P1->BufferedSendBytes() > kHighWater) P2->Pause();
  return n;
}
int TProxyClient::SendStrToP1(const std::string& text) {
  return SendToP1(text.data(), static_cast<int>(text.size()));
}

void TProxyClient::P1DataAvailable(TCustomWSocket*, uint16_t) {
  char block[kRelayBlock];
  int n = P1->Receive(block, kRelayBlock - 1);
  if (n <= 0) return;
  if (LogsP1()) P1Log("P1 Data received (" + std::to_string(n) + " Bytes");
  block[n] = '\0';
  if (answering_) return;  // the agent has answered; the rest of the request goes nowhere
  BrowserBytes(block, n);
}

void TProxyClient::BrowserBytes(char* block, int n) {
  if (!P2Connected) {
    P1Log("P1 not yet connected => write in Sendbuf");
    if (SendBufUsed) {
      P1Log("P1 ADD TO SENDBUF");
    } else {
      P1Log("P1 INIT SENDBUF");
      SendBufUsed = true;
    }
    SendBuf.append(block, static_cast<size_t>(n));
    // A browser that keeps sending while the upstream connect is pending waits for it.
    if (ConnectTried && SendBufLen() > kHighWater) P1->Pause();
    if (!ConnectTried) AnalyseRequest();
    return;
  }
  if (!ConnectTried) AnalyseRequest();
  if (P2Connected) SendToP2(block, n);
}

void TProxyClient::P1PeerShutdown() {
  // The plain relay cannot tell a finished request from a browser that left.
  if (P1->State() == wsConnected) P1->Close();
}

void TProxyClient::ShutDownP2WhenSent() {
  shut_down_p2_pending_ = true;
  FlushP2ShutDown();
}

void TProxyClient::FlushP2ShutDown() {
  if (!shut_down_p2_pending_ || p2_shut_down_ || !P2Connected || SendBufUsed || !P2->AllSent()) return;
  if (P2->State() != wsConnected) return;
  P2Log("P1 finished sending => P2 shut down for sending");
  p2_shut_down_ = true;
  P2->ShutDown(1);
}

void TProxyClient::AnswerBrowser(const std::string& response) {
  if (answering_) return;
  if (BytesToBrowser > 0) {
    // An answer of our own would be glued to the one the browser is reading.
    CutBrowser();
    return;
  }
  answering_ = true;
  HeadPending = false;
  ConnectTried = true;  // no analysis and no upstream for this connection any more
  P2Connected = false;
  SendBuf.clear();
  SendBufUsed = false;
  if (P2->State() != wsClosed) P2->Abort();
  if (P1->State() != wsConnected) {
    PostQuit();
    return;
  }
  if (P1->TlsHandshaking()) {
    // A TLS link holds what is sent until its handshake is done: a peer that stalled the
    // handshake would never get the answer, and the session would wait for it for ever.
    P1Log("P1 TLS handshake not done => closed without an answer");
    P1->Abort();
    return;
  }
  if (P1->Paused()) P1->Resume();  // its bytes are read and dropped from now on
  SendStrToP1(response);
  // The rest happens once the answer has left (P1DataSent).
  WatchDelivery();
}

void TProxyClient::EndAfterAnswer() {
  answering_ = true;
  HeadPending = false;
  ConnectTried = true;
  if (P1->State() != wsConnected) {
    PostQuit();
    return;
  }
  if (P1->Paused()) P1->Resume();
  if (P1->AllSent()) {
    LingerAfterAnswer();
    return;
  }
  // Otherwise once the rest has left (P1DataSent).
  WatchDelivery();
}

void TProxyClient::WatchDelivery() {
  delivery_.Arm(
      KeepAliveIdleMs, [this] { return P1->BufferedSendBytes(); },
      [this] {
        // Bytes a TLS link holds until its handshake is done have not left either.
        if (P1->State() != wsConnected || (P1->AllSent() && !P1->TlsHandshaking())) return;
        P1Log("P1 took nothing of the rest within " + std::to_string(KeepAliveIdleMs / 1000) + " s => cut off");
        P1->Abort();
      });
}

void TProxyClient::LingerAfterAnswer() {
  if (p1_shut_down_ || P1->State() != wsConnected) return;
  // A close with request bytes still unread would reset the connection, and the browser
  // would lose the answer: end our sending side, let the browser finish, then close.
  p1_shut_down_ = true;
  P1->ShutDown(1);
  if (P1->PeerShutdown()) {
    P1->Close();
    return;
  }
  // The timer runs on this session's loop, which ends before the session goes.
  P1->OwnerReactor().RunAfter(kAnswerLingerMs, [this] {
    if (P1->State() == wsConnected) P1->Close();
  });
}

namespace {

std::string HtmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string UpstreamFailurePage(const std::string& host, const std::string& port, const std::string& log_line) {
  // The log line's channel prefix ("P2 Connected : ") means nothing to a browser's user.
  std::string what = log_line;
  if (size_t colon = what.find(" : "); colon != std::string::npos && what.rfind("P2 ", 0) == 0)
    what = what.substr(colon + 3);
  const char* title = "Murkeler - Request Failed";
  std::string page = PageStart(title) + PageH1(title);
  page +=
      PageH3("Murkeler could not reach " + HtmlText(host) + " port " + HtmlText(port) + ": " + HtmlText(what) + ".");
  page += "<P>Nothing came back for this request. Check the address, or try again later.</P>";
  page += PageEnd();
  return CompleteResponse("502 Bad Gateway", "text/html", page);
}

void TProxyClient::FailUpstream(const std::string& text) {
  if (answering_) return;
  if (BytesToBrowser == 0) {
    AnswerBrowser(UpstreamFailurePage(DestAddr, DestPort, text));
    return;
  }
  CutBrowser();
}

void TProxyClient::CutBrowser() {
  // Part of an answer is with the browser already: it must see the cut, not a clean end.
  P2Log("Upstream failed after " + std::to_string(BytesToBrowser) + " bytes to the browser => P1 reset");
  Closing = true;
  P2Connected = false;
  if (P2->State() != wsClosed) P2->Abort();
  if (P1->State() == wsConnected) {
    P1->ResetConnection();
  } else {
    PostQuit();
  }
}

void TProxyClient::P2SessionConnected(TCustomWSocket*, uint16_t error) {
  std::string text = "P2 Connected : " + WSocketErrorDesc(error);
  P2Log(text);
  if (error != 0) {
    FailUpstream(text);
    return;
  }
  P2Connected = true;
  if (SendBufUsed) {
    P2Log("P2 Buffer (" + std::to_string(SendBufLen()) + " sent (frm SessionConnected): ");
    std::string pending;
    pending.swap(SendBuf);
    SendBufUsed = false;
    SendToP2(pending.data(), static_cast<int>(pending.size()));
  }
  if (P1->Paused() && P2->BufferedSendBytes() <= kLowWater) P1->Resume();
  FlushP2ShutDown();
}

void TProxyClient::P2DataAvailable(TCustomWSocket*, uint16_t) {
  LastActivity = GetTickCount();
  UpstreamAnswered = true;
  // The answer is read where the socket's read-ahead holds it: one copy, into P1's chain.
  char* block = nullptr;
  int n = P2->ReceiveInPlace(block, kRelayBlock - 1);
  if (n <= 0) return;
  if (LogsP2()) P2Log("P2 Data received (" + std::to_string(n) + " Bytes)");
  UpstreamBytes(block, n);
}

void TProxyClient::UpstreamBytes(char* block, int n) {
  if (P1->State() == wsConnected) SendToP1(block, n);
}

void TProxyClient::P2DataSent(TCustomWSocket*, uint16_t error) {
  if (LogsP2()) P2Log("P2 Data Sent : " + WSocketErrorDesc(error));
  if (error != 0) {
    FailUpstream("P2 Data Sent : " + WSocketErrorDesc(error));
  } else {
    LastActivity = GetTickCount();
    FlushP2ShutDown();
  }
}

void TProxyClient::P1DataSent(TCustomWSocket*, uint16_t error) {
  if (LogsP1()) P1Log("P1 Data Sent : " + WSocketErrorDesc(error));
  if (answering_) {
    if (P1->AllSent()) LingerAfterAnswer();
    return;
  }
  if (!CloseP1AfterSent) return;
  P2Log("DataSent. Closing P1 now..");
  if (P1->State() != wsConnected) {
    P2Log("DataSent. P1 not connected => ending the session now");
    PostQuit();
  } else {
    P1->CloseDelayed();
  }
}

void TProxyClient::P1SessionClosed(TCustomWSocket*, uint16_t error) {
  LastActivity = -1;
  P1Log("P1 Closed : " + WSocketErrorDesc(error));
  if (Closing) {
    P1Log("Ending the session");
    PostQuit();
    return;
  }
  Closing = true;
  P1Log("Closing P2 now : ");
  if (!P2) {
    P1Log("P2 never made => ending the session now");
    PostQuit();
  } else if (P2->State() != wsConnected) {
    P1Log("P2 not connected => ending the session now");
    PostQuit();
  } else {
    P2->Close();
  }
}

void TProxyClient::P2SessionClosed(TCustomWSocket*, uint16_t error) {
  std::string text = "P2 Closed : " + WSocketErrorDesc(error);
  P2Log(text);
  // Dropped on purpose while answering: the browser side ends the session, unless it has
  // closed already (Closing), when this close is the last event the session will see.
  if (answering_ && !Closing) return;
  if (error != 0 && !Closing) {
    FailUpstream(text);
    return;
  }
  if (Closing) {
    P2Log("Ending the session");
    PostQuit();
    return;
  }
  if (P1->AllSent()) {
    Closing = true;
    P2Log("Closing P1 now..");
    if (P1->State() != wsConnected) {
      P2Log("P1 not connected => ending the session now");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      PostQuit();
    } else {
      P1->CloseDelayed();
    }
  } else {
    CloseP1AfterSent = true;
    WatchDelivery();
  }
}

void TProxyClient::P1Error(TCustomWSocket*) {
  int e = P1->LastError();
  P2Connected = false;
  P1Log("P1 Error : " + WSocketErrorDesc(e));
  if (P2->State() != wsConnected) {
    P1Log("Because of the P1 error => ending the session");
    PostQuit();
  } else {
    P2Log("Because of the P1 error => closing P2");
    Closing = true;
    P2->Close();
  }
}

void TProxyClient::P2Error(TCustomWSocket*) {
  int e = P2->LastError();
  const bool was_connected = P2Connected;
  P2Connected = false;
  const std::string desc = e != 0 ? WSocketErrorDesc(e) : P2->LastErrorMessage();
  P2Log("P2 Error : " + desc);
  // A refused setting before any connect (a SOCKS level while SOCKS is off) changes nothing.
  if (!ConnectTried || answering_ || Closing) return;
  // An open connection ends through its close event; one that failed before or while
  // being set up (a name that cannot be resolved, a SOCKS server that cannot be reached)
  // has no such event to come, and the browser must not wait for ever.
  if (P2->State() == wsConnected || P2->State() == wsConnecting) return;
  FailUpstream((was_connected ? "P2 Error : " : "P2 Connected : ") + desc);
}

void TProxyClient::P1BgException(TCustomWSocket*, const std::exception& e, bool& can_close) {
  P2Connected = false;
  P1Log(std::string("P1 BgException : ") + e.what());
  can_close = true;
}

void TProxyClient::P2BgException(TCustomWSocket*, const std::exception& e, bool& can_close) {
  P2Connected = false;
  std::string text = std::string("P2 BgException : ") + e.what();
  P2Log(text);
  can_close = true;
  FailUpstream(text);
}

}  // namespace mk
