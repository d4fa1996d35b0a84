#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/socks_wsocket.h"
#include "net/tls_context.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace mk {

// An idle client connection taken out of its socket: the connection's descriptor and, for
// a TLS link, the whole TLS session (the SSL object owns both memory BIOs), ready for
// another socket of any thread to adopt. A plain connection (to a web server or a public
// proxy) has no session: `ssl` is null. Nobody adopted it: its destructor ends it (the TLS
// end-of-stream message if the kernel takes it at once, then the close) and frees it all.
struct TIdleLink {
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<TTlsContext> context;
  std::string peer_pin;
  bool resumed = false;
  bool keeps_tickets = false;  // the node's tickets are stored under peer_pin
  std::string addr;            // where it is connected, for the record
  std::string port;

  TIdleLink() = default;
  TIdleLink(TIdleLink&& other) noexcept { *this = std::move(other); }
  TIdleLink& operator=(TIdleLink&& other) noexcept;
  TIdleLink(const TIdleLink&) = delete;
  TIdleLink& operator=(const TIdleLink&) = delete;
  ~TIdleLink() { Discard(); }
  void Discard();
};

// The TLS stage of every socket, dormant unless a connection asks for it. A client sets
// SetTlsClient before Connect: once TCP (and any SOCKS negotiation) is up, the TLS 1.3
// handshake runs inside the socket's events, the peer's public key is compared with the
// pin, and the owner hears OnSessionConnected only then -- with tlsPinMismatch or
// tlsHandshakeFailed when it failed, after which the socket closes. A server hands the
// bytes it already read to StartTlsServer on a connected socket. A client link to a node
// it reached before (not through SOCKS) resumes a session that node's ticket left, kept by
// the node's pin; the pin is checked on a resumed link all the same. Afterwards Send, Receive
// and the data events carry plain bytes; the records, their boundaries and the bytes
// held between them stay inside this stage. Like the SOCKS fields, the TLS request is
// forgotten at every close.
//
// Records are full where the owner sends in small pieces: plain bytes sent inside a reactor
// round are sealed into records of 16 KiB and the rest at the end of the round (or at once
// before a close, a shutdown or a flush), so OnDataSent waits for them too. Received records
// are decrypted one at a time, as the owner reads. The record bytes on their way in and out
// live in the session's own BIOs, with memory only while they hold bytes; the library's
// record buffers are given back when drained (an idle link keeps none of them).
class TCustomTlsWSocket : public TCustomSocksWSocket {
 public:
  TCustomTlsWSocket();
  ~TCustomTlsWSocket() override;

  // The next connection is a TLS client link to a peer whose key has this pin.
  void SetTlsClient(std::shared_ptr<TTlsContext> context, std::string expected_pin);
  // The next connection is a TLS client link to a web server known by its name (or
  // address): the context checks the certificate chain, the session that it is issued
  // for `host`. A failed check is tlsHandshakeFailed with a TlsFailure that starts with
  // "certificate".
  void SetTlsWebClient(std::shared_ptr<TTlsContext> context, std::string host);
  // Turns the connected socket into the server end of a TLS link; `already_read` are the
  // bytes the owner read before it knew (the start of the client's hello). False when the
  // socket is not connected or the stage is in use.
  bool StartTlsServer(std::shared_ptr<TTlsContext> context, std::string_view already_read);
  // The connection is (or is becoming) a TLS link.
  bool TlsActive() const { return tls_ != TlsState::Off && tls_ != TlsState::ClientPending; }
  bool TlsHandshaking() const { return tls_ == TlsState::Handshaking; }
  // The pin of the peer's key, once the handshake is done.
  const std::string& TlsPeerPin() const { return peer_pin_; }
  // The handshake resumed an earlier session with this peer (no certificate was sent).
  bool TlsResumed() const { return resumed_; }
  // The library's words for the last TLS failure (for logs).
  const std::string& TlsFailure() const { return failure_; }

  // ---- the end mark (kEndMarkProtocol): an end the peer says is not of its own making
  // The peer named the end-mark protocol in the handshake: it tells a marked end from others.
  bool TlsPeerTakesEndMark() const;
  // Puts the mark after every byte sent so far: a key update, which the owner follows with
  // the orderly end (Close once all is sent). Nothing a relayed byte could forge, and
  // nothing a peer that dies could send. False (nothing sent) unless the peer takes it.
  bool SendEndMark();
  // The peer's stream ended orderly right after a key update, nothing between them.
  bool TlsEndMarked() const { return tls_end_ && key_update_last_; }

  int Send(const void* data, int len) override;
  void Resume() override;
  // Plain bytes held for a fuller record go first; with records still queued, a shutdown of
  // the sending side waits until they are out.
  void ShutDown(int how) override;
  void Flush() override;

  // ---- moving an idle client link between sockets (and threads)
  // The link is idle and whole: TLS in its data state (or no TLS at all), no decrypted
  // bytes held, no records or plain bytes waiting to go out, the send chain empty, nothing
  // read ahead, the peer has not ended. Hands over the descriptor and any TLS session; the
  // socket is closed afterwards as if the descriptor had been given away (no shutdown, no
  // close_notify).
  std::optional<TIdleLink> DetachIdleLink();
  // On a closed socket: takes the descriptor and any session, registers with this thread's
  // reactor and is connected, TLS in its data state with pin and resumption flags as they
  // were (or plain). No OnSessionConnected is fired.
  bool AdoptIdleLink(TIdleLink link);

 protected:
  void AssignDefaultValue() override;
  void InternalClose(bool shutdown, int error) override;
  int GetRcvdCount() override;
  int DoRecv(void* buffer, int size) override;
  bool TriggerDataAvailable(int error) override;
  void TriggerSessionConnected(int error) override;
  void TriggerSessionClosed(int error) override;
  void TriggerDataSent(int error) override;
  bool HalfCloseWanted() const override { return !TlsHandshaking() && TCustomSocksWSocket::HalfCloseWanted(); }

 private:
  enum class TlsState { Off, ClientPending, Handshaking, Data, Failed };

  bool BeginSession(bool server);
  void Handshake();
  void HandshakeDone();
  // The handshake failed: a client's owner hears a failed connect, then the close.
  void Fail(int code, const std::string& why);
  // Plain bytes into `buffer`: what the library holds decrypted, else the next whole record,
  // reading the kernel (when allowed) while no whole record is held. 0 when none came: the
  // end, a record that does not decrypt (the flags say which) or nothing to read yet.
  // `peek` leaves the bytes held. `read_kernel` tells whether the kernel was read.
  int ReadPlain(char* buffer, int size, bool peek, bool may_read_kernel, bool& read_kernel);
  // Hands the records the library wrote to the socket's send chain.
  void FlushRecords();
  // Encrypts plain bytes into records (queued in the session, not yet sent); false once the
  // session failed.
  bool WriteRecords(const char* data, int len);
  // The plain bytes held for a fuller record become a record and go with the others.
  void SealHeld();
  void SealAtEndOfRound();
  // Decrypted bytes the library holds, or the records queued when one of them is whole:
  // bytes that wake no epoll.
  int HeldPlain() const;
  void OfferHeldLater();
  // Runs `step` from the loop once, however often asked before it runs (`posted` says it
  // is on its way); not at all once the socket has gone on to another link.
  void PostOnceForThisLink(bool& posted, std::function<void()> step);
  void FreeSession();
  // Everything about one link's bytes and events in flight, as before its first byte.
  void ForgetLinkProgress();
  // The library's word on each TLS message; a key update received is noted for the mark.
  static void OnTlsMessage(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                           void* arg);

  TlsState tls_ = TlsState::Off;
  std::shared_ptr<TTlsContext> context_;
  std::string expected_pin_;
  std::string web_host_;  // a web server's name: checked by its certificate, not by a pin
  std::string peer_pin_;
  std::string failure_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;      // records from the peer, not yet decrypted
  BIO* out_ = nullptr;     // records for the peer, not yet handed to the send chain
  std::string early_out_;  // plain bytes the owner sent before the handshake was done
  // Plain bytes sent during this round, waiting to fill a record (at most one record's worth).
  std::unique_ptr<char[]> seal_;
  int seal_len_ = 0;
  bool seal_posted_ = false;
  int shutdown_when_sent_ = -1;  // a ShutDown that waits for the queued records
  uint64_t delivered_ = 0;       // plain bytes handed to the owner, for the offers' progress
  bool raw_end_ = false;         // the peer's TCP stream ended
  bool tls_end_ = false;         // the peer closed its TLS stream
  bool record_error_ = false;
  bool key_update_last_ = false;  // the peer's latest message was a key update, no byte since
  bool resumed_ = false;
  bool offer_posted_ = false;
  int idle_offers_ = 0;
  uint64_t generation_ = 0;  // changes with every connection, for posted work
};

}  // namespace mk
