#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/connect_race.h"
#include "net/reactor.h"
#include "net/resolve.h"
#include "net/socket_errors.h"

namespace mk {

enum TSocketState { wsInvalidState, wsOpened, wsBound, wsConnecting, wsConnected, wsAccepting, wsListening, wsClosed };
const char* SocketStateName(TSocketState state);

// wsoHalfClose: the peer's end of sending is reported by OnPeerShutdown (when assigned)
// and the connection stays open for what this side still sends.
enum TWSocketOption : unsigned { wsoNoReceiveLoop = 1u, wsoHalfClose = 2u };
using TWSocketOptions = unsigned;
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };

class TCustomWSocket;

using TNotifyEvent = std::function<void(TCustomWSocket* sender)>;
using TSessionEvent = std::function<void(TCustomWSocket* sender, uint16_t error)>;
using TDataAvailable = TSessionEvent;
using TSendData = std::function<void(TCustomWSocket* sender, int bytes_sent)>;
using TChangeState = std::function<void(TCustomWSocket* sender, TSocketState old_state, TSocketState new_state)>;
using TBgExceptionEvent = std::function<void(TCustomWSocket* sender, const std::exception& e, bool& can_close)>;
using TLineLimitExceeded = std::function<void(TCustomWSocket* sender, int rcvd_length, bool& clear_data)>;

// A non-blocking TCP (or UDP) endpoint that belongs to the thread that created it (or
// adopted its handle with Dup) and reports everything through events raised by that
// thread's reactor. Other threads may only post to that reactor (CloseDelayed, Release,
// a quit request); they never call the socket.
class TCustomWSocket : protected ReactorHandler, private TConnectRaceOwner {
 public:
  TCustomWSocket();
  virtual ~TCustomWSocket();
  TCustomWSocket(const TCustomWSocket&) = delete;
  TCustomWSocket& operator=(const TCustomWSocket&) = delete;

  // ---- events
  TSessionEvent OnSessionAvailable;
  TSessionEvent OnSessionConnected;
  TDataAvailable OnDataAvailable;
  TSessionEvent OnDataSent;
  TSendData OnSendData;
  TSessionEvent OnSessionClosed;
  TChangeState OnChangeState;
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;
  TSessionEvent OnDnsLookupDone;
  // With wsoHalfClose: the peer ended its sending (everything it sent before has been
  // through OnDataAvailable). Raised once per connection; the socket stays connected.
  TNotifyEvent OnPeerShutdown;

  // ---- properties (texts are trimmed; connection fields change only while wsClosed)
  std::string Name;  // component name, used for naming server clients
  // A host name, an IPv4 literal or an IPv6 literal (brackets allowed). Clears the
  // address candidates.
  const std::string& Addr() const { return addr_; }
  void SetAddr(const std::string& value);
  // The next Connect goes to exactly these addresses, in this order (with the same
  // fallback as for a name), and looks nothing up: for an owner that has judged them
  // itself. Addr stays what it was (the name a SOCKS 5 server would otherwise be given);
  // set Addr first, since setting it clears them.
  void SetAddrCandidates(std::vector<TIpAddress> addresses);
  const std::vector<TIpAddress>& AddrCandidates() const { return candidates_given_; }
  // How long a connect attempt has to itself before the next address is tried beside it.
  static constexpr int kAttemptHeadStartMs = TConnectRace::kHeadStartMs;
  const std::string& Port() const { return port_; }
  virtual void SetPort(const std::string& value);
  const std::string& Proto() const { return proto_; }
  virtual void SetProto(const std::string& value);
  const std::string& LocalAddr() const { return local_addr_; }
  void SetLocalAddr(const std::string& value);
  const std::string& LocalPort() const { return local_port_; }
  void SetLocalPort(const std::string& value);
  std::string PeerAddr() { return GetPeerAddr(); }
  std::string PeerPort() { return GetPeerPort(); }
  TSocketState State() const { return state_; }
  int64_t ReadCount() const { return read_count_; }
  int RcvdCount() { return GetRcvdCount(); }
  int LastError() const { return last_error_; }
  // The text of the last failure reported through the error path (for failures that have
  // no error code of their own, such as a refused setting).
  const std::string& LastErrorMessage() const { return last_error_message_; }
  int HSocket() const { return hsocket_; }
  bool AllSent() const { return all_sent_; }
  bool Terminated() const { return terminated_; }
  bool Paused() const { return paused_; }
  // The peer has ended its sending on the current connection.
  bool PeerShutdown() const { return peer_shutdown_; }
  // Size of the chunks of the send chain.
  int BufSize() const { return buf_size_; }
  void SetBufSize(int value) { buf_size_ = value > 0 ? value : TBuffer::kDefaultSize; }
  // Bytes queued in the send chain and not yet handed to the network.
  int64_t BufferedSendBytes() const { return queued_bytes_; }

  bool MultiThreaded = false;
  TWSocketOptions ComponentOptions = 0;
  int FlushTimeout = 60;
  TSocketSendFlags SendFlags() const { return send_flags_; }
  void SetSendFlags(int value);
  TSocketLingerOnOff LingerOnOff() const { return linger_on_off_; }
  int LingerTimeout() const { return linger_timeout_; }
  void SetLingerOnOff(TSocketLingerOnOff value);
  void SetLingerTimeout(int value);
  // Length of the queue of connections waiting to be accepted.
  int ListenBacklog = 5;

  // ---- name lookup results
  const std::string& DnsResult() const { return dns_result_; }
  const std::vector<std::string>& DnsResultList() const { return dns_result_list_; }

  // ---- operations
  virtual void Connect();
  virtual void Listen();
  virtual int Accept();
  virtual void Dup(int handle);
  virtual int Send(const void* data, int len);
  virtual int SendStr(const std::string& text);
  virtual int Receive(void* buffer, int size);
  // Receive without copying: `data` points at up to `size` bytes of the socket's own
  // read-ahead, valid until the next receive call or close of this socket. The same events
  // and counts as Receive; a socket whose layers transform or hold bytes (TLS, SOCKS
  // leftovers, line mode) reads through Receive into a buffer of its own instead.
  int ReceiveInPlace(char*& data, int size);
  virtual std::string ReceiveStr();
  virtual void Close();
  virtual void CloseDelayed();
  virtual void Release();
  virtual void Abort();
  // Ends the connection so that the peer sees it cut (a reset, never an orderly end):
  // unsent bytes are discarded; the close is reported like any other.
  virtual void ResetConnection();
  // Ends the connection on a failure that another reader of it took (a mover's read that
  // consumed the pending error): closed at once, unsent bytes discarded, and the close
  // reported with `error`, as the socket's own events would have reported it.
  void FailConnection(int error);
  virtual void Flush();
  // The peer's socket address, of either family (an IPv4 peer of a dual-stack listener
  // as the IPv4-mapped IPv6 address the system gives).
  virtual int GetPeerName(sockaddr_storage& address, int size);
  // The connected peer's address, an IPv4-mapped one as its IPv4 address; nullopt when
  // there is none (nothing reported).
  std::optional<TIpAddress> PeerIpAddress() const;
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual void ShutDown(int how);
  virtual void Pause();
  virtual void Resume();
  // Another reader moves this connection's further bytes in the kernel (splice): allowed
  // while the socket reads plain and holds no bytes read ahead. Like Pause, and the peer's
  // end is not listened for either, since it comes after bytes the other reader has not
  // moved yet (a reset still ends the connection). Resume takes the reads back.
  bool CanHandOverReads() const;
  void HandOverReads();
  virtual void DnsLookup(const std::string& host_name);
  virtual void ReverseDnsLookup(const std::string& address);
  virtual void CancelDnsLookup();
  virtual void ProcessMessages();
  void MessageLoop();

  // The reactor of the owning thread: where this socket's events run.
  Reactor& OwnerReactor() const { return *reactor_; }
  // Live socket objects in the process.
  static int LiveSocketCount();

 protected:
  // ---- overridable steps
  virtual void AssignDefaultValue();
  virtual void InternalClose(bool shutdown, int error);
  virtual int GetRcvdCount();
  virtual int DoRecv(void* buffer, int size);
  // True while DoRecv is this class's plain kernel read: no layer above it transforms or
  // holds back bytes.
  virtual bool ReadsPlain() const { return true; }
  // Raise their events; TriggerDataAvailable tells whether a handler was assigned.
  virtual bool TriggerDataAvailable(int error);
  virtual void TriggerSessionAvailable(int error);
  virtual void TriggerSessionConnected(int error);
  virtual void TriggerSessionClosed(int error);
  virtual void TriggerDataSent(int error);
  virtual void TriggerChangeState(TSocketState old_state, TSocketState new_state);
  virtual void TriggerDNSLookupDone(int error);
  virtual void TriggerError();
  virtual void TriggerPeerShutdown();
  // Whether the peer's end of sending leaves the connection open (wsoHalfClose with a
  // handler to hear it) instead of ending the session.
  virtual bool HalfCloseWanted() const;
  // Accept for a listening owner that must live on: when the system has no descriptors
  // or memory left, the listening socket stops looking for a moment (the waiting
  // connection would be reported again at once) and tries again. -1 when nothing was taken.
  int AcceptOrBackOff();
  void BackOffListening();
  static constexpr int kBackOffMs = 100;
  // Hook for layers that must see the raw completion of the TCP connect (SOCKS).
  virtual void DoConnectFinished(int error);

  // ---- services for the layers above
  void ChangeState(TSocketState new_state);
  // Error path with the current errno mapped, or with an explicit code.
  void SocketError(const std::string& function_name);
  void SocketErrorCode(int code, const std::string& function_name);
  // OnError when assigned, else throw ESocketException(message).
  void RaiseException(const std::string& message);
  void TryToSend();
  // Runs a piece of event handling; an exception escaping a handler goes to OnBgException
  // and then aborts the socket, unless it is listening (it goes on listening unless the
  // handler asks for the close). Returns false if the socket object died meanwhile;
  // `failed`, when given, tells whether an exception was caught.
  bool Guarded(const std::function<void()>& step, bool* failed = nullptr);
  void HandleBackGroundException(const std::exception& e);
  // Posts fn to the owning reactor; it runs only if this object is still alive then.
  void PostSelf(std::function<void()> fn);
  // The receive loop of a readable notification; `draining` (at the peer's close) reads
  // on until nothing is left instead of yielding to other sockets.
  void ReceiveLoop(int error, bool draining = false);
  // Bytes waiting in the kernel (ignores any layer's own buffers); -1 on error.
  int RawWaitingCount() const;
  // A listening socket has a connection to accept.
  bool ConnectionWaiting() const;
  std::weak_ptr<char> LifeToken() const { return life_; }
  bool IsDatagram() const { return sock_type_ == SOCK_DGRAM; }
  // How often bytes this socket holds itself are offered again, from the loop, to a
  // handler that reads none of them, before they wait for the next bytes to arrive.
  static constexpr int kMaxIdleOffers = 3;
  bool Destroying() const { return destroying_; }
  void SetLastError(int code) { last_error_ = code; }
  // For a layer that serves reads from bytes it already holds: keeps the receive loop's
  // bookkeeping as if the kernel had been read.
  void NoteBufferedRead(int got, int asked) {
    recv_called_ = true;
    if (got < asked) recv_short_ = true;
  }
  // Resolves Proto, Port and the addresses to connect to (the candidates, or every
  // address of Addr), cached until they change.
  void ResolveAll();
  // The checks Connect makes before resolving; false after reporting the failure.
  bool CheckConnectPreconditions();
  // Connects to the first of `addresses` that answers, in the order given, port in host
  // byte order (the SOCKS layer connects to its server instead of the destination). A
  // stream socket starts the next attempt when the one before has failed or has not
  // finished within kAttemptHeadStartMs; the first connected wins and the others are
  // closed. The owner sees one outcome, as for a single address: the winner, or the last
  // failure.
  void OpenAndConnect(const std::vector<TIpAddress>& addresses, uint16_t port);
  // The addresses and port the last ResolveAll gave.
  const std::vector<TIpAddress>& ResolvedAddresses() const { return resolved_addresses_; }
  uint16_t ResolvedPort() const { return resolved_port_; }
  int ResolvedProto() const { return proto_number_; }

  // Gives the connected descriptor away to a new owner (another socket, maybe on another
  // thread, takes it with Dup): it leaves this reactor and this object, which is closed
  // afterwards without a close event and without touching the connection. Only while
  // nothing waits to be sent and nothing is read ahead; -1 otherwise.
  int GiveAwayHandle();
  bool HoldsReadAhead() const { return Buffered() > 0; }

  bool close_reported_ = false;

 private:
  friend class TCustomLineWSocket;
  void HandleEvents(uint32_t events) override;
  // The peer's end: what it sent before is delivered, then the session ends, or, when it
  // only ended its sending and half-close is wanted, the owner hears of it.
  void PeerEnded(int error, bool peer_gone);
  void UpdateInterest();
  // Makes the epoll registration match interest_, want_write_ and paused_: a paused
  // connection still waits for the peer's end, and for writability while it has bytes
  // to send.
  void SyncRegistration();
  void WatchHandle(uint32_t base_events, const char* function_name);
  // A bind or listen that failed: the handle is released, then the failure reported.
  void ListenFailed(int code, const char* function_name);
  void ApplyLinger();
  bool ApplyLingerTo(int fd) const;
  // The connected peer, without reporting anything; error tells why not.
  bool QueryPeer(sockaddr_storage& address, int& error) const;
  // ---- what the connect race (connect_race.h) asks of the socket
  Reactor& RaceReactor() override { return *reactor_; }
  uint64_t RaceSerial() const override { return connection_serial_; }
  bool StillConnecting(uint64_t serial) const override {
    return serial == connection_serial_ && state_ == wsConnecting;
  }
  void RaceStep(const std::function<void()>& step) override { Guarded(step); }
  int OpenAttempt(const TIpAddress& address, uint16_t port, int& code) override;
  bool AdoptAttempt(int fd) override;
  void AttemptConnected() override { ConnectFinished(0); }
  void PostDataSentNotice();
  void WritableStep(int error);
  void ConnectFinished(int error);
  void AppendToChain(const char* data, int len);
  void DiscardSendChain();
  TBuffer NewChunk();
  bool SendDirect(const char*& data, int& len);
  // A send call failed with code: the error path, or the end of the connection.
  void SendFailed(int code);
  void StartAsyncLookup(const std::string& name, bool reverse);
  void DeliverLookup(uint64_t id, int error, std::vector<std::string> results);

  Reactor* reactor_;
  std::shared_ptr<char> life_;
  std::string addr_, port_, proto_ = "tcp", local_addr_ = "0.0.0.0", local_port_ = "0";
  bool resolved_ = false;
  std::vector<TIpAddress> candidates_given_;
  bool candidates_set_ = false;
  std::vector<TIpAddress> resolved_addresses_;
  uint16_t resolved_port_ = 0;
  // The connect in progress (its addresses, the attempts beside the current handle).
  TConnectRace race_{*this};
  uint64_t attempt_serial_ = 0;  // changes with every handle a connect tries
  int proto_number_ = IPPROTO_TCP;
  int sock_type_ = SOCK_STREAM;

  int hsocket_ = -1;
  uint64_t connection_serial_ = 0;
  TSocketState state_ = wsClosed;
  uint32_t interest_ = 0;
  bool registered_ = false;
  uint32_t registered_mask_ = 0;
  bool want_write_ = false;
  bool kernel_full_ = false;
  bool flushing_on_close_ = false;  // the last send was cut short; wait for writable
  bool paused_ = false;
  bool reads_handed_over_ = false;
  // The peer ended both directions while a mover had the reads: out of epoll until they
  // come back, when the hang-up is heard again.
  bool hang_up_parked_ = false;
  bool peer_shutdown_ = false;
  bool terminated_ = false;
  bool destroying_ = false;
  bool all_sent_ = true;
  bool data_sent_notice_pending_ = false;
  int64_t read_count_ = 0;
  int last_error_ = 0;
  std::string last_error_message_;
  int buf_size_ = TBuffer::kDefaultSize;
  TSocketSendFlags send_flags_ = wsSendNormal;
  TSocketLingerOnOff linger_on_off_ = wsLingerOn;
  int linger_timeout_ = 0;

  std::deque<TBuffer> send_chain_;
  int64_t queued_bytes_ = 0;           // unread bytes of the whole chain, kept as they move
  std::vector<TBuffer> spare_chunks_;  // drained chunks kept for reuse

  // Read-ahead: one kernel read serves many small Receive calls. Allocated while it holds
  // bytes, released once drained.
  std::unique_ptr<char[]> rx_;
  int rx_pos_ = 0;
  int rx_len_ = 0;
  bool rx_fill_short_ = false;  // the read that filled it took all the kernel had
  bool rx_continue_posted_ = false;
  int idle_offers_ = 0;  // offers of read-ahead bytes from the loop that took none of them
  int Buffered() const { return rx_len_ - rx_pos_; }
  void ContinueBufferedReading();
  // One kernel read into the read-ahead (allocated here); what recv returned.
  ssize_t FillReadAhead();
  // ReceiveInPlace's plain read, without counting.
  int DoRecvInPlace(char*& data, int size);
  char* Scratch(int size);
  // Where ReceiveInPlace reads a socket that does not read plain.
  std::unique_ptr<char[]> in_place_scratch_;
  int in_place_scratch_size_ = 0;

  // Read-loop bookkeeping (see ReceiveLoop).
  bool recv_would_block_ = false;
  bool recv_called_ = false;
  bool recv_short_ = false;

  std::string dns_result_;
  std::vector<std::string> dns_result_list_;
  uint64_t dns_lookup_id_ = 0;
  bool dns_pending_ = false;
};

}  // namespace mk
