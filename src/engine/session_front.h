#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/access_log.h"
#include "engine/answer_end.h"
#include "engine/console_door.h"
#include "engine/held_answer.h"
#include "engine/http_proxy.h"
#include "engine/kept_upstream.h"
#include "engine/refusal_blame.h"
#include "engine/retry_rules.h"
#include "engine/route_selection.h"
#include "engine/session_phase.h"
#include "engine/socks_front.h"
#include "engine/upstream_hop.h"
#include "engine/upstream_pool.h"
#include "net/reactor.h"

namespace mk {

// Hands a waiting session the node-list rows once a download brought them (nullopt when
// it failed). Called on the app thread; the session takes it over to its own loop.
using TNodeListRowsEvent = std::function<void(const std::optional<std::string>& rows)>;

// What every session front shares with the rest of the agent; made once by the agent and
// handed to each session by the listener.
struct TSessionFrontContext {
  // The surf mode and the choosers; null means every request goes straight (Direct Net).
  // Shared: a released session may still be routing when the agent is gone.
  std::shared_ptr<TRouteSelection> routes;
  // Starts a node-list download for a session that answers "GET list" while the list is
  // empty (called on the app thread).
  std::function<void(TNodeListRowsEvent deliver)> request_node_list_for;
  // This instance's node token: a first line equal to it opens a tunnel.
  std::string run_key;
  // Tunnels from other instances may reach loopback and private addresses (tests, private
  // networks). Off, a node is no door into the network it stands in.
  bool allow_private_destinations = false;
  // Upstream connections that ended with an error, for the settings dialog.
  std::atomic<int> outgoing_aborts{0};
  // One line per request as it ends (FormatAccessLine), on the session's thread; empty:
  // no line is made.
  std::function<void(const std::string& line)> access_log;
  // Whether anyone reads those lines now (a log, or the console lately): read as each
  // session starts, so that nobody pays for lines nobody reads.
  std::atomic<bool> access_lines_wanted{true};
  // Connections that opened with a SOCKS handshake since the start, for the status.
  std::atomic<int64_t> socks_sessions{0};
  // The agent's own pages (console_door.h); null: none are served, and a request in
  // origin form for this agent is refused as one that names this proxy itself.
  std::shared_ptr<TConsoleService> console;
};

// The state of the one request a browser connection carries at a time. A kept-alive
// connection starts each request with a fresh one, so that nothing of a request (its route,
// its hops, its held answer, its retries) reaches the next.
struct TFrontRequest {
  // ---- the request and its route (the session's thread)
  int64_t BytesFromUpstream = 0;
  std::string RequestBuffer;  // the request as sent, kept for another route
  bool RequestBufferUsed = false;
  std::string ResponseHead;
  bool ResponseHeadDone = false;
  bool HeadDone = false;
  bool DirectRoute = false;
  bool ScrambleBrowserSide = false;
  bool ScrambleAfterKey = false;
  bool ScrambleUpstreamSide = false;
  int32_t ReceiveKey = 0;
  int32_t SendKey = 0;
  bool Routed = false;
  bool Chained = false;
  std::string RouteHost;
  std::string RoutePort;
  std::string RouteKey;
  // The pin of the node this hop goes to: a TLS link checked against it, or empty for
  // the scrambled link.
  std::string route_pin_;
  int route_floor_ = smDirectNet;  // the least private surf mode (SurfModeValue) this request may still take

  enum class RequestKind { kUndecided, kPlain, kConnect };
  RequestKind request_kind_ = RequestKind::kUndecided;
  std::string first_bytes_;   // what came before the first line was complete
  std::string request_host_;  // the host the request names, for the cookie rules
  // What the access log says of this request when it ends.
  TAccessRecord access_;

  // ---- a browser's CONNECT (session_connect.cpp)
  std::string request_start_;  // a tunnelled request's bytes before its first line ends
  std::string connect_head_;
  bool connect_head_done_ = false;
  std::string connect_host_;
  std::string connect_port_;
  std::string route_port_;      // the port the first line named, for routing before the head is read
  std::string tunnel_pending_;  // browser bytes held until the tunnel is up
  bool tunnel_up_ = false;

  // ---- the node end of another instance's link (session_node_end.cpp)
  bool tunnel_ = false;         // this session is the node end of another instance's link
  bool answered_ = false;       // "GET info" or "GET list" was answered: input goes nowhere
  bool key_line_open_ = false;  // a tunnel's key line ended at its CR so far (an LF may follow)
  // A relay node's public proxy for this tunnel, chosen when the tunnel opens and connected
  // only once the destination has passed the checks.
  std::string onward_host_;
  std::string onward_port_;
  // Whether the link stays open after this tunnelled request's answer, and where it ends.
  struct NodeEndKeep {
    bool decided = false;
    bool keep = false;
    bool head_seen = false;  // the answer's own head has gone on: its body is counted
  } node_end_;

  // ---- the upstream side: the current hop, retries, where the answer ends
  sockaddr_storage upstream_end_{};
  sockaddr_storage upstream_remote_{};
  bool upstream_end_known_ = false;
  TUpstreamHop hop_;
  THopSet avoid_;      // the hops this request failed on: its retries go elsewhere
  TRetryState retry_;  // what "may it go again?" depends on (retry_rules.h)
  TAnswerEnd answer_end_;
  int64_t skip_body_bytes_ = 0;  // of the new route's body, already with the browser
  bool resuming_ = false;        // the current route continues an answer the browser has
  // The answer held back from the browser (already filtered and rewritten).
  THeldAnswer held_;
  // A second opinion on a public proxy's refusal: the proxy chosen to give it (taken by
  // the next route), and the refusal that started it, whole, as the browser would get it.
  std::string second_host_;
  std::string second_port_;
  std::string first_opinion_;
  std::string first_opinion_route_;
  TPendingBlame pending_blame_;  // whom that refusal blames: decided by the next proxy's answer

  // ---- the browser's connection around this request
  // The browser asked to keep its connection after this request, and the answer's head
  // said so (the answer ends by its framing).
  bool wants_keep_alive_ = false;
  bool keep_alive_ = false;
  bool later_request_ = false;  // not the connection's first request
  // What the browser sent after this request, kept (and the browser's side paused) until
  // this answer is whole; more than kMaxPipelined ends the connection after the answer.
  struct Pipelined {
    std::string bytes;
    bool refused = false;
  } pipelined_;
  // The connection to the hop this request goes over, when it may carry more.
  TKeptUpstream kept_upstream_;
  // Direct Net: the addresses the destination's name was judged and pinned to, the part of
  // the pool's key that keeps a connection to one of them from a name that changed.
  std::vector<std::string> origin_addresses_;
};

// The session class of the agent: watches the browser's first line and head, answers
// "GET info" and "GET list", accepts tunnels from other instances, refuses LAN clients
// that are not allowed and blocked destinations, routes each request by the surf mode
// (straight, through a public proxy, or through a relay node over a private link),
// filters cookies both ways, and retries a failed hop over another route as long as the
// browser cannot tell -- never by sending a request twice that may not be repeated, and
// never by splicing two different answers.
//
// It is the only part of a request's life that does I/O. What it decides with lives in
// small types it owns: the hop (upstream_hop.h), the retry rules (retry_rules.h), where an
// answer ends (answer_end.h), the held answer (held_answer.h), the node link in use
// (kept_upstream.h), and the phase the session is in (session_phase.h). Its methods are
// spread by concern: the browser side and the phase switch here, the upstream answer in
// session_answer.cpp, hops and retries in session_forward.cpp, kept-alive connections and
// node links in session_keep_alive.cpp, a browser's CONNECT in session_connect.cpp, the
// node end of another instance's link in session_node_end.cpp, and a program that speaks
// SOCKS to the agent's port in session_socks.cpp.
class TNew : public THttpProxy, protected TFrontRequest {
 public:
  // Bytes of the browser's request kept for a retry; a longer request is not retried.
  static constexpr size_t kMaxRetryRequest = 256 * 1024;
  // Bytes of a response head collected for cookie filtering; past them the answer is
  // passed on as it came.
  static constexpr size_t kMaxResponseHead = 64 * 1024;
  static constexpr int kMaxRetries = kMaxRouteRetries;
  // Bytes read from either side at a time (in place, from the socket's read-ahead). Larger
  // portions move whole read-aheads into the other side's chain at once, which under a
  // thousand connections makes every chain, and the heap, longer for no fewer copies.
  static constexpr int kReadBlock = 4095;
  // A public proxy that has not taken the connection within this long is as good as dead:
  // a live one answers a connect within a round trip, and 3 s still leaves room for one
  // lost SYN (resent after 1 s).
  static constexpr int kProxyConnectTimeoutMs = 3000;
  // A public proxy that sends no byte of an answer this long after the request left it
  // whole is a black hole. Proxies that are merely slow (1-3 s) stay under it, and two
  // black holes and a good hop still fit in 10 s.
  static constexpr int kProxyFirstByteTimeoutMs = 4000;
  // An answer through a public proxy that a cut could not be continued from (no strong
  // ETag, no Last-Modified with Content-Length) is held back from the browser while the
  // request may still take another route, up to this many bytes or this long from its
  // first byte; a cut inside that window is retried and the browser never sees it. The
  // byte bound is the flow control's high-water mark: a held answer takes no more memory
  // than a browser that reads slowly.
  static constexpr size_t kMaxHeldAnswer = 256 * 1024;
  static constexpr int kMaxHoldMs = 2000;
  // Bytes of a pipelined next request kept while the answer to the one before is still
  // coming: a request head's worth.
  static constexpr size_t kMaxPipelined = kMaxRequestHead;
  // Direct Net moves an answer's body inside the kernel (splice) once nothing of the agent
  // has to look at it, when at least this much of it is still to come (or, at the close,
  // has come): smaller bodies cost less through the relay than a move takes to set up.
  static constexpr int64_t kMinSpliceBytes = 128 * 1024;

  explicit TNew(std::shared_ptr<TSessionFrontContext> context);
  ~TNew() override;

  // ---- read by the app thread's timers
  std::atomic<bool> Counted{false};
  std::atomic<bool> RetryPending{false};
  std::atomic<bool> UpstreamFailed{false};
  std::atomic<bool> SpeaksSocks{false};  // the connection opened with a SOCKS handshake
  // Where the session is now (any thread): its own phase, or closing once it ends.
  TSessionPhase Phase() const;

  // ---- the app thread's timers post these to the session's own loop (PostToSession)
  // A failed hop: forget the route, put the request back and route it again.
  void ResetForRetry();
  void RouteRequest(const std::string& request_text);
  // The upstream has been silent too long: it counts as failed, and its connection is
  // closed (the close then leads to a retry).
  void IdleClose();

 protected:
  void P1DataAvailable(TCustomWSocket* sender, uint16_t error) override;
  void P1SessionClosed(TCustomWSocket* sender, uint16_t error) override;
  void P2DataAvailable(TCustomWSocket* sender, uint16_t error) override;
  void P2SessionConnected(TCustomWSocket* sender, uint16_t error) override;
  void P2SessionClosed(TCustomWSocket* sender, uint16_t error) override;
  void StartUpstream() override;
  void AfterLoop() override;
  void ConnectP2() override;
  bool AnalyseRequest() override;
  int SendToP2(const char* data, int len) override;
  int SendStrToP2(const std::string& text) override;
  int SendToP1(const char* data, int len) override;
  int SendStrToP1(const std::string& text) override;
  void FramedBytes(char* data, int len) override;
  void UpstreamBytes(char* data, int len) override;
  void FailUpstream(const std::string& text) override;
  void P2DataSent(TCustomWSocket* sender, uint16_t error) override;
  void P1PeerShutdown() override;
  void SplicedBytes(int64_t taken, int64_t handed) override;
  void SpliceEnded(int error, bool at_end) override;
  void ConnectJudged(const std::vector<TIpAddress>& addresses) override;
  bool AsksDestinationToKeep() const override { return DirectRoute && kept_upstream_.Kept(); }
  std::string GatewayPage(const std::string& refusal) override {
    return GatewayRefusalPage(refusal, request_kind_ == RequestKind::kConnect);
  }

 private:
  // ---- the phase (session_front.cpp)
  void EnterPhase(TSessionPhase phase);
  bool InPhase(TSessionPhase phase) const { return phase_.load(std::memory_order_relaxed) == phase; }
  // The answer is whole and the next request starts from the loop.
  bool RequestDone() const { return InPhase(TSessionPhase::kAnswered); }

  // ---- the browser side (session_front.cpp)
  enum class FirstLine { kTunnel, kInfo, kList, kOther };
  FirstLine ClassifyFirstLine();
  // `site`: the site the request belongs to (site_key.h), whose exit it takes.
  void RouteBySurfMode(const std::string& request_text, bool& stop, const std::string& site);
  void ConnectToRoute(const std::string& host, const std::string& port);
  void RequestHeadArrived();
  void SendPendingToP2(const char* origin);
  std::string RequestHost() const;
  // A blocked destination gets its complete 403 before any of the request leaves; true
  // when `host` is one (the browser has been answered).
  bool RefusedAsBlocked(const std::string& host);
  // A destination that spells this very listener (a literal address of this machine, or
  // localhost, at the listener's port) is refused in every mode, without a lookup: through
  // a node on this machine it would come back here and go out again, round and round.
  bool RefusedAsThisProxy(std::string host, const std::string& port);
  // ---- the console (session_console.cpp)
  // The request is for the agent's own pages (the console's name, or origin form with the
  // agent's own Host): it is collected whole and answered here, never routed; true then.
  // Also true while the head is still coming and may yet be one.
  bool ServesConsole();
  // The local end of the current upstream connection, known to the loop check while it lives.
  void RegisterUpstream();
  void ForgetUpstream();
  // The bytes of a reply the browser takes as the agent's own answer.
  void AnswerText(const char* status, const std::string& text);
  // The browser's bytes after they were read (and unscrambled).
  void BrowserChunk(char* data, int n);
  void WriteAccessLine();

  // ---- the upstream answer (session_answer.cpp)
  void ResponseHeadArrived(const char* data, size_t len);
  // The answer's own head (the first one that is not interim) and the bytes after it.
  void FinalResponseHead(const std::string& head, std::string rest);
  // Of `len` body bytes, how many belong to the answer (all, for one that ends at the close).
  size_t AnswerBodyBytes(const char* data, size_t len);
  // The hop's clean close came before its answer ended where the answer says it ends.
  bool AnswerCutShort() const;
  // Gathers the start of an upstream answer in ResponseHead. kComplete gives the head's
  // length; kNoHead: what came is no HTTP head (or outgrew the bound); kRejected: a
  // node's answer that is no HTTP answer, already dealt with.
  enum class HeadGathering { kWaiting, kComplete, kNoHead, kRejected };
  HeadGathering GatherResponseHead(const char* data, size_t len, size_t& head_length);
  void RejectNodeAnswer();
  // This answer ends by its framing and the browser asked to keep its connection: the
  // connection carries the browser's next request afterwards.
  bool KeepsConnection() const;
  // A kept-alive connection's answer that is whole ends its request.
  void FinishRequestIfWhole();
  // The rest of the body may move in the kernel: a plain answer on a straight route, its
  // head filtered, not held, not resumed, read and sent plain; `limit` is what is left of
  // a Content-Length body, -1 for one that ends at the close. Chunked bodies are read.
  bool BodyMayMoveInKernel(int64_t& limit) const;
  // Starts the move from the loop (the receive loop that brought the head is done then).
  void TrySpliceLater();

  // ---- hops, retries, the held answer and second opinions (session_forward.cpp)
  // What the retry rules need to know of the session now.
  TRetryMoment RetryMoment() const;
  bool MayRetry() const { return mk::MayRetry(retry_, RetryMoment()); }
  // Starts the bookkeeping of a hop to host:port (a public proxy when `proxy`).
  void StartHop(const std::string& host, const std::string& port, bool proxy);
  // Route selection learns how a hop through a public proxy went, once per hop. Never from
  // the node end: a stranger's destination says nothing about the user's proxies.
  void NoteHopFailure(THopFailure why);
  void NoteHopAnswer();
  THopAnswerFigures HopFigures() const;
  void ArmHopDeadline(int ms, bool connecting);
  void HopDeadlinePassed(bool connecting);
  // The request has left whole for the current hop: the wait for its answer starts.
  void CheckRequestLeftWhole();
  // The current hop failed this way: another route where the browser cannot tell, else
  // the failure goes to the browser.
  void GiveUpHop(THopFailure why, const std::string& text);
  // The hop closed in the middle of its request: the end of an answer that runs to the
  // close, or a failure that goes to another route or to the browser.
  void HopClosed(TCustomWSocket* sender, uint16_t error);
  // What follows a read of the hop's answer: the hold ends once the answer is whole or a
  // bound is passed, and a whole answer is booked.
  void AfterAnswerBytes();
  void StartHolding();
  void ReleaseHeldAnswer();
  void DropHeldAnswer();
  // The current hop's whole, held answer carries a status a proxy refuses with (its own
  // block page, or a gateway error of its own): when another public proxy can still take
  // the request unseen, the hop counts as failed and the request goes there. True when it
  // does; false: the answer goes to the browser as it is.
  bool AskAnotherProxy();
  // The body of the current hop's whole, held answer; none without one.
  std::optional<TBodyPrint> HeldBodyPrint() const;
  // The request line, as the bodies proxies gave are remembered by.
  std::string RequestUrl() const;
  // Another public proxy for the second opinion (not one this request failed on, nor the
  // current hop), chosen without a question: true when there is one.
  bool PickSecondOpinion(TProxyUse use);
  // What this CONNECT needs of a public proxy: one that is not known to refuse its port. A
  // tunnel is routed on its first line, before its head is whole and read: the port is the
  // one that line names until then.
  TProxyUse TunnelUse() const { return TProxyUse::TunnelTo(connect_port_.empty() ? route_port_ : connect_port_); }
  // The port a CONNECT's first line names, empty when it names none.
  static std::string ConnectLinePort(std::string_view head);
  // The request ends without an answer of a hop's: the first proxy's refusal when there
  // is one the browser can still get whole, else the agent's own failure.
  void GiveBrowserFailure(const std::string& text);

  // ---- a browser's CONNECT: a tunnel to host:port (session_connect.cpp)
  // Hands the request's bytes to the framing of a plain request or to the tunnel.
  void RequestBytes(char* data, int len);
  void ConnectBytes(const char* data, size_t len);
  bool ParseConnectTarget(std::string_view head);
  // A direct route for the tunnel: to the CONNECT's own host and port.
  void ConnectDirectly();
  // The tunnel is up: what the hop answered (or our own "200") goes to the browser, the
  // browser's held bytes to the hop, and from now on bytes pass untouched.
  void TunnelEstablished(const std::string& answer);
  void ConnectAnswerBytes(const char* data, size_t len);
  void HopRefusesTunnel(const std::string& why);
  // The proxy answered the CONNECT with a gateway error, which may be the destination's
  // (no such host, unreachable) as well as its own: another proxy is asked when one can
  // be, else the browser gets that status, and no proxy is taken for one that refuses
  // tunnels on one word.
  void TunnelGatewayError(int status);
  bool IsStranger() const;
  static RequestKind KindOf(std::string_view first_bytes);

  // ---- kept-alive connections, and upstream connections kept between requests
  // (session_keep_alive.cpp)
  // The next request on a kept-alive connection: the last one's line goes to the access
  // log, its hop is closed, and every field of TFrontRequest starts afresh.
  void FinishRequest();
  void StartNextRequest();
  void BytesAfterRequest(const char* data, int len) override;
  void KeepAliveIdleOverdue() override;
  // Whether this request's connection to its hop may stay open for the next request: a
  // plain request to a public proxy, over a private link to a node, or (Direct Net) to the
  // web server; never through the user's SOCKS server, whose connection is not ours to keep.
  bool MayKeepUpstream() const;
  // The hop the current connection goes to, as the pool knows it.
  TUpstreamAddress PoolAddress() const;
  // Connects P2 to the hop of this route: an idle connection from the pool when the
  // request may go over one, else a new connection. Runs from the loop, once the request
  // has been framed.
  void ConnectKeptUpstream(uint64_t serial);
  // The answer is whole by its framing and the connection clean: it waits in the pool.
  void ParkUpstream();
  // A reused connection ended before any byte of an answer: the hop closed it as it was
  // taken. The request goes again at once on a new connection to the same hop, which is
  // not penalised for it; true when that is under way.
  bool RelinkIfStale();

  // ---- the node end of another instance's link (session_node_end.cpp)
  void OpenTunnel();
  void AnswerInfo();
  void AnswerList();
  // Where a tunnel from another instance may go: strangers to the web's ports only, every
  // tunnel to unblocked public addresses only (unless private ones are allowed). A name is
  // looked up once, for both families, and every address it has must be public: a name
  // that mixes a public address with a private one is refused. `addresses` keeps what was
  // judged, the only addresses the connect may go to. False: the client has its complete
  // answer.
  bool TunnelMayReach(const std::string& host, const std::string& port, std::vector<TIpAddress>& addresses);
  // A relay node's plain request, once its head names the destination: judged, then sent
  // on as it came through the onward proxy.
  bool SendOnward();
  // A tunnelled request's head is whole: whether the link stays open after its answer.
  void DecideTunnelKeep();
  // The answer for a tunnelled request, passed on as it came; when the link is kept, up
  // to where its framing ends it.
  void TunnelAnswerBytes(const char* data, int len);

  // ---- the end mark on a private link (session_end_mark.cpp)
  // The node end: its destination cut the answer after bytes of it went out, and the
  // agent takes the mark: the link ends with it, not with a reset. True when it does.
  bool EndLinkMarked();
  // The client end: the node's link ended with the mark. The hop failed, and the node is
  // not to blame; true when so.
  bool NodeMarkedTheCut();

  // ---- the agent's port as a SOCKS server (session_socks.cpp)
  // The program's bytes while its connection is a SOCKS one and not yet plain HTTP or a
  // tunnel that is up.
  void SocksBytes(char* data, int n);
  // The handshake named a destination: refused by the gateway and the destination rules
  // at once, else answered early (the web's plain port, whose first bytes may be HTTP) or
  // once the tunnel's route is up.
  void SocksRequestArrived();
  // The destination becomes a CONNECT of the agent's own, routed like a browser's.
  void SocksTunnel(std::string first_bytes);
  void SendSocksReply(const std::string& reply);
  // An answer meant for the program before it may have one: a failure reply instead (or,
  // past the handshake's reply, nothing), and the connection ends.
  void SocksAnswerInstead(const char* data, int len);
  // A request line of HTTP inside SOCKS names its target as the origin does ("/path"): it
  // is made to name the SOCKS destination, as a browser names it to a proxy.
  void AimAtSocksDestination();

  std::shared_ptr<TSessionFrontContext> context_;
  // Someone reads the access log: only then is the request's head kept and its answer's
  // status read for the line.
  const bool logs_access_;
  std::atomic<TSessionPhase> phase_{TSessionPhase::kReadingHead};
  uint64_t hop_serial_ = 0;       // tells a late timer of an earlier hop from the current one
  bool first_read_done_ = false;  // the connection's first bytes were looked at for TLS
  bool tls_tunnel_link_ = false;  // a TLS link of another instance: each request opens with the key line
  bool splice_posted_ = false;    // a move is about to be tried
  bool splice_refused_ = false;   // the system will not move bytes for this session
  TSocksFront socks_;
};

}  // namespace mk
