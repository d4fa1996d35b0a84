#include "net/tls_wsocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mk {
namespace {

// One kernel read: enough for four full records.
constexpr int kRawRead = 64 << 10;
// One library read: a full record's plaintext.
constexpr int kRecordPlain = 16 << 10;
// Offers of held bytes from the loop to a handler that reads none of them.
constexpr int kMaxIdleOffers = 3;

std::string LibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the peer broke off";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TCustomTlsWSocket::TCustomTlsWSocket() { AssignDefaultValue(); }

TCustomTlsWSocket::~TCustomTlsWSocket() { FreeSession(); }

void TCustomTlsWSocket::FreeSession() {
  if (ssl_) SSL_free(ssl_);  // frees both memory BIOs with it
  ssl_ = nullptr;
  in_ = out_ = nullptr;
}

void TCustomTlsWSocket::AssignDefaultValue() {
  TCustomSocksWSocket::AssignDefaultValue();
  FreeSession();
  tls_ = TlsState::Off;
  context_.reset();
  expected_pin_.clear();
  web_host_.clear();
  peer_pin_.clear();
  plain_.clear();
  plain_pos_ = 0;
  early_out_.clear();
  raw_end_ = tls_end_ = record_error_ = resumed_ = false;
  offer_posted_ = false;
  idle_offers_ = 0;
  ++generation_;
}

void TCustomTlsWSocket::SetTlsClient(std::shared_ptr<TTlsContext> context, std::string expected_pin) {
  if (State() != wsClosed) {
    RaiseException("Can't change TLS if not closed");
    return;
  }
  context_ = std::move(context);
  expected_pin_ = std::move(expected_pin);
  web_host_.clear();
  tls_ = context_ ? TlsState::ClientPending : TlsState::Off;
}

void TCustomTlsWSocket::SetTlsWebClient(std::shared_ptr<TTlsContext> context, std::string host) {
  if (State() != wsClosed) {
    RaiseException("Can't change TLS if not closed");
    return;
  }
  context_ = std::move(context);
  expected_pin_.clear();
  web_host_ = std::move(host);
  tls_ = context_ && !web_host_.empty() ? TlsState::ClientPending : TlsState::Off;
}

bool TCustomTlsWSocket::BeginSession(bool server) {
  failure_.clear();
  if (!context_ || !context_->get()) return false;
  ssl_ = SSL_new(context_->get());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !in_ || !out_) {
    if (in_ && !ssl_) BIO_free(in_);
    if (out_ && !ssl_) BIO_free(out_);
    if (ssl_) {
      if (in_) BIO_free(in_);
      if (out_) BIO_free(out_);
      SSL_free(ssl_);
    }
    ssl_ = nullptr;
    in_ = out_ = nullptr;
    return false;
  }
  // An empty read BIO means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (web_host_.empty()) {
      // A session of the node with this pin, if a link to it left one: resumed, the link
      // skips the certificate; a node that cannot open the ticket (another key on that
      // address, or the node restarted) makes a full handshake and the pin decides as ever.
      // Through a SOCKS server the node sees that server's address, not ours: a ticket
      // would tell it which links are one agent's, so those links neither offer nor keep one.
      if (SSL_SESSION* session = SocksServer().empty() ? TakeNodeSession(expected_pin_) : nullptr) {
        SSL_set_session(ssl_, session);
        SSL_SESSION_free(session);
      }
    } else {
      // An address is checked against the certificate's addresses, a name against its
      // names; only a name goes out as the server name.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const bool named = X509_VERIFY_PARAM_set1_ip_asc(param, web_host_.c_str()) != 1;
      if (named && (SSL_set1_host(ssl_, web_host_.c_str()) != 1 ||
                    SSL_set_tlsext_host_name(ssl_, web_host_.c_str()) != 1)) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        in_ = out_ = nullptr;
        return false;
      }
    }
  }
  tls_ = TlsState::Handshaking;
  return true;
}

bool TCustomTlsWSocket::StartTlsServer(std::shared_ptr<TTlsContext> context, std::string_view already_read) {
  if (State() != wsConnected || tls_ != TlsState::Off || !context || !context->IsServer()) return false;
  context_ = std::move(context);
  if (!BeginSession(true)) {
    context_.reset();
    return false;
  }
  if (!already_read.empty()) BIO_write(in_, already_read.data(), static_cast<int>(already_read.size()));
  Handshake();
  return true;
}

void TCustomTlsWSocket::TriggerSessionConnected(int error) {
  if (tls_ != TlsState::ClientPending || error != 0) {
    if (tls_ == TlsState::ClientPending) tls_ = TlsState::Failed;
    TCustomSocksWSocket::TriggerSessionConnected(error);
    return;
  }
  // The way to the peer is open: the owner hears of it once the link is private.
  if (!BeginSession(false)) {
    Fail(tlsHandshakeFailed, "no TLS session could be made");
    return;
  }
  Handshake();
}

void TCustomTlsWSocket::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  if (r == 1) {
    // The last records of the handshake (a client's Finished, a server's ticket) wait for
    // the first bytes of data and go out in the same send: one packet and one wake-up less
    // per link. A client whose peer fails the pin sends nothing more at all.
    HandshakeDone();
    return;
  }
  std::weak_ptr<char> alive = LifeToken();
  FlushRecords();
  if (alive.expired() || !ssl_) return;
  if (err == SSL_ERROR_WANT_READ) return;
  const long verdict = SSL_get_verify_result(ssl_);
  if (!web_host_.empty() && verdict != X509_V_OK) {
    ERR_clear_error();
    Fail(tlsHandshakeFailed, std::string("certificate not accepted: ") + X509_verify_cert_error_string(verdict));
    return;
  }
  Fail(tlsHandshakeFailed, LibraryError());
}

void TCustomTlsWSocket::HandshakeDone() {
  const bool client = !SSL_is_server(ssl_);
  if (client && !web_host_.empty()) {
    // The context made the handshake fail on a chain or name it could not check; this
    // only guards against a server that sent no certificate at all.
    if (!SSL_get0_peer_certificate(ssl_) || SSL_get_verify_result(ssl_) != X509_V_OK) {
      Fail(tlsHandshakeFailed, "certificate missing or not checked");
      return;
    }
  } else if (client) {
    // A resumed session carries the certificate of the full handshake that made it, and
    // sessions are kept by the pin that held then: the check is the same either way.
    X509* cert = SSL_get0_peer_certificate(ssl_);
    peer_pin_ = CertificatePin(cert);
    if (peer_pin_.empty() || peer_pin_ != expected_pin_) {
      Fail(tlsPinMismatch, "the peer's key has pin " + (peer_pin_.empty() ? std::string("(none)") : peer_pin_));
      return;
    }
    // From here on the node's tickets may be kept, under the pin that just held.
    if (SocksServer().empty()) SSL_set_app_data(ssl_, &peer_pin_);
  }
  resumed_ = SSL_session_reused(ssl_) == 1;
  tls_ = TlsState::Data;
  idle_offers_ = 0;
  std::weak_ptr<char> alive = LifeToken();
  const uint64_t generation = generation_;
  if (!early_out_.empty()) {
    std::string early;
    early.swap(early_out_);
    Send(early.data(), static_cast<int>(early.size()));  // takes the Finished along
    if (alive.expired() || generation != generation_) return;
  } else if (client) {
    FlushRecords();
    if (alive.expired() || generation != generation_) return;
  }
  // Records that came with the end of the handshake are decrypted now: no readable
  // notification will come for bytes already read.
  if (BIO_ctrl_pending(in_) > 0) Decrypt(false);
  if (alive.expired() || generation != generation_) return;
  if (client) {
    TCustomSocksWSocket::TriggerSessionConnected(0);
    if (alive.expired() || generation != generation_ || State() != wsConnected) return;
  }
  if (HeldPlain() > 0) OfferHeldLater();
}

void TCustomTlsWSocket::Fail(int code, const std::string& why) {
  failure_ = why;
  SetLastError(code);
  const bool client_owner_waits = ssl_ ? !SSL_is_server(ssl_) : true;
  tls_ = TlsState::Failed;
  std::weak_ptr<char> alive = LifeToken();
  if (client_owner_waits) {
    TCustomSocksWSocket::TriggerSessionConnected(code);
    if (alive.expired()) return;
  }
  if (HSocket() >= 0) InternalClose(false, code);
}

void TCustomTlsWSocket::FlushRecords() {
  if (!out_) return;
  char* data = nullptr;
  long length = BIO_get_mem_data(out_, &data);
  if (length <= 0) return;
  // Copied out first: the send may end the connection, and the session with it.
  std::string records(data, static_cast<size_t>(length));
  (void)BIO_reset(out_);
  if (State() == wsConnected) TCustomSocksWSocket::Send(records.data(), static_cast<int>(records.size()));
}

int TCustomTlsWSocket::Send(const void* data, int len) {
  if (tls_ == TlsState::Off || tls_ == TlsState::ClientPending || State() != wsConnected)
    return TCustomSocksWSocket::Send(data, len);
  if (len <= 0) return 0;
  if (tls_ == TlsState::Handshaking) {
    early_out_.append(static_cast<const char*>(data), static_cast<size_t>(len));
    return len;
  }
  if (tls_ != TlsState::Data) return len;  // closing: nothing more goes into this session
  ERR_clear_error();
  // A memory BIO takes every record, so the whole block is written in one call.
  int r = SSL_write(ssl_, data, len);
  if (r <= 0) {
    failure_ = LibraryError();
    record_error_ = true;
  }
  FlushRecords();
  return len;
}

void TCustomTlsWSocket::Decrypt(bool may_read_kernel) {
  for (;;) {
    // Records held for the next send (a server's ticket) stay held; only what the reads
    // make the library write (the answer to a key update) goes now.
    const size_t held_out = BIO_ctrl_pending(out_);
    int r;
    for (;;) {
      ERR_clear_error();
      size_t old = plain_.size();
      if (plain_pos_ == old) {
        plain_.clear();
        plain_pos_ = old = 0;
      }
      plain_.resize(old + kRecordPlain);
      r = SSL_read(ssl_, plain_.data() + old, kRecordPlain);
      plain_.resize(old + static_cast<size_t>(std::max(r, 0)));
      if (r <= 0) break;
    }
    int err = SSL_get_error(ssl_, r);
    if (BIO_ctrl_pending(out_) > held_out) {
      FlushRecords();  // a key update is answered
      if (!ssl_) return;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      tls_end_ = true;
      return;
    }
    if (err != SSL_ERROR_WANT_READ) {
      failure_ = LibraryError();
      record_error_ = true;
      return;
    }
    if (HeldPlain() > 0 || raw_end_ || !may_read_kernel) return;
    char raw[kRawRead];
    int n = TCustomSocksWSocket::DoRecv(raw, kRawRead);
    if (n < 0) return;  // would block (or failed): LastError says which
    if (n == 0) {
      raw_end_ = true;
      return;
    }
    BIO_write(in_, raw, n);
  }
}

int TCustomTlsWSocket::DoRecv(void* buffer, int size) {
  if (tls_ != TlsState::Data) return TCustomSocksWSocket::DoRecv(buffer, size);
  if (size <= 0) return 0;
  const bool held = HeldPlain() > 0;
  if (!held && !record_error_ && !tls_end_) {
    SetLastError(0);
    Decrypt(true);
  }
  if (HeldPlain() == 0) {
    if (record_error_) {
      // The stream was altered or broken off: the connection ends with the error, never
      // with an orderly end that would pass what came for whole.
      SetLastError(tlsRecordError);
      const uint64_t generation = generation_;
      PostSelf([this, generation] {
        if (generation == generation_ && HSocket() >= 0) InternalClose(false, tlsRecordError);
      });
      return -1;
    }
    if (tls_end_ || raw_end_) return 0;
    return -1;  // would block: LastError and the loop's bookkeeping are the kernel read's
  }
  int n = std::min(size, HeldPlain());
  std::memcpy(buffer, plain_.data() + plain_pos_, static_cast<size_t>(n));
  plain_pos_ += static_cast<size_t>(n);
  if (held) NoteBufferedRead(n, n);
  return n;
}

int TCustomTlsWSocket::GetRcvdCount() {
  int kernel = TCustomSocksWSocket::GetRcvdCount();
  if (tls_ != TlsState::Data || HeldPlain() == 0) return kernel;
  return HeldPlain() + std::max(kernel, 0);
}

bool TCustomTlsWSocket::TriggerDataAvailable(int error) {
  if (tls_ == TlsState::Handshaking) {
    // On the heap: every socket's data events pass through here, and a block in this
    // frame would put every handler below it 64 KiB further down each session's stack.
    auto raw = std::make_unique_for_overwrite<char[]>(kRawRead);
    int n = TCustomSocksWSocket::DoRecv(raw.get(), kRawRead);
    if (n < 0) {
      if (LastError() != WSAEWOULDBLOCK) Fail(tlsHandshakeFailed, "receive failed");
      return true;
    }
    if (n == 0) return true;  // the close notification follows
    BIO_write(in_, raw.get(), n);
    Handshake();
    return true;
  }
  if (tls_ != TlsState::Data) return TCustomSocksWSocket::TriggerDataAvailable(error);
  const int held_before = HeldPlain();
  std::weak_ptr<char> alive = LifeToken();
  bool assigned = TCustomSocksWSocket::TriggerDataAvailable(error);
  if (alive.expired() || tls_ != TlsState::Data) return assigned;
  if (HeldPlain() > 0 && !Paused()) {
    // Bytes held here wake no epoll: they are offered again from the loop, a few times to
    // a handler that takes none of them, then with the next bytes that arrive.
    if (HeldPlain() < held_before || held_before == 0)
      idle_offers_ = 0;
    else if (++idle_offers_ > kMaxIdleOffers)
      return assigned;
    OfferHeldLater();
  }
  return assigned;
}

void TCustomTlsWSocket::OfferHeldLater() {
  if (offer_posted_) return;
  offer_posted_ = true;
  const uint64_t generation = generation_;
  PostSelf([this, generation] {
    if (generation != generation_) return;
    offer_posted_ = false;
    if (HSocket() < 0 || Paused() || tls_ != TlsState::Data || HeldPlain() == 0) return;
    Guarded([this] { ReceiveLoop(0); });
  });
}

void TCustomTlsWSocket::Resume() {
  TCustomSocksWSocket::Resume();
  if (tls_ == TlsState::Data && HeldPlain() > 0) {
    idle_offers_ = 0;
    OfferHeldLater();
  }
}

void TCustomTlsWSocket::TriggerSessionClosed(int error) {
  if (tls_ == TlsState::Handshaking || tls_ == TlsState::ClientPending) {
    const bool client = tls_ == TlsState::ClientPending || (ssl_ && !SSL_is_server(ssl_));
    const int code = error != 0 ? error : tlsHandshakeFailed;
    if (failure_.empty()) failure_ = "the peer left during the handshake";
    tls_ = TlsState::Failed;
    std::weak_ptr<char> alive = LifeToken();
    if (client) {
      TCustomSocksWSocket::TriggerSessionConnected(code);
      if (alive.expired()) return;
    }
    TCustomSocksWSocket::TriggerSessionClosed(code);
    return;
  }
  if (tls_ == TlsState::Data && HSocket() >= 0) {
    // What was decrypted before the end is the owner's, like bytes the kernel held.
    std::weak_ptr<char> alive = LifeToken();
    if (HeldPlain() > 0 || BIO_ctrl_pending(in_) > 0) ReceiveLoop(0, /*draining=*/true);
    if (alive.expired()) return;
  }
  TCustomSocksWSocket::TriggerSessionClosed(error);
}

void TCustomTlsWSocket::TriggerDataSent(int error) {
  if (tls_ == TlsState::Handshaking) return;  // the handshake's records are ours
  TCustomSocksWSocket::TriggerDataSent(error);
}

void TCustomTlsWSocket::InternalClose(bool shutdown, int error) {
  if (shutdown && tls_ == TlsState::Data && ssl_ && State() == wsConnected && HSocket() >= 0) {
    // An orderly end says so inside the link, so that a cut on the path cannot pass for it.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    tls_ = TlsState::Failed;  // nothing more is written into this session
    std::weak_ptr<char> alive = LifeToken();
    char* data = nullptr;
    long length = BIO_get_mem_data(out_, &data);
    if (length > 0) {
      std::string records(data, static_cast<size_t>(length));
      (void)BIO_reset(out_);
      TCustomSocksWSocket::Send(records.data(), static_cast<int>(records.size()));
      if (alive.expired()) return;
    }
  }
  TCustomSocksWSocket::InternalClose(shutdown, error);
}

// ---------------------------------------------------------------- idle links

TIdleTlsLink& TIdleTlsLink::operator=(TIdleTlsLink&& other) noexcept {
  if (this == &other) return *this;
  Discard();
  fd = other.fd;
  ssl = other.ssl;
  context = std::move(other.context);
  peer_pin = std::move(other.peer_pin);
  resumed = other.resumed;
  keeps_tickets = other.keeps_tickets;
  addr = std::move(other.addr);
  port = std::move(other.port);
  other.fd = -1;
  other.ssl = nullptr;
  return *this;
}

void TIdleTlsLink::Discard() {
  if (ssl) {
    // The peer learns that the link ended on purpose; a kernel that cannot take the few
    // bytes at once gets nothing, and the close says the rest.
    if (fd >= 0) {
      ERR_clear_error();
      SSL_set_app_data(ssl, nullptr);
      SSL_shutdown(ssl);
      char* data = nullptr;
      long length = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
      if (length > 0) (void)::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
      ERR_clear_error();
    }
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
  context.reset();
}

std::optional<TIdleTlsLink> TCustomTlsWSocket::DetachIdleTlsLink() {
  if (tls_ != TlsState::Data || !ssl_ || SSL_is_server(ssl_) || !web_host_.empty()) return std::nullopt;
  if (State() != wsConnected || HSocket() < 0 || PeerShutdown()) return std::nullopt;
  if (HeldPlain() > 0 || !early_out_.empty() || raw_end_ || tls_end_ || record_error_) return std::nullopt;
  if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0 || BIO_ctrl_pending(out_) > 0) return std::nullopt;
  if (BufferedSendBytes() > 0 || !AllSent() || HoldsReadAhead()) return std::nullopt;
  TIdleTlsLink link;
  link.ssl = ssl_;
  link.context = context_;
  link.peer_pin = peer_pin_;
  link.resumed = resumed_;
  link.keeps_tickets = SSL_get_app_data(ssl_) != nullptr;
  link.addr = Addr();
  link.port = Port();
  // The session points at nothing of this socket any more: a ticket that comes while the
  // link is idle is stored by whoever adopts it.
  SSL_set_app_data(ssl_, nullptr);
  ssl_ = nullptr;
  in_ = out_ = nullptr;
  tls_ = TlsState::Off;
  link.fd = GiveAwayHandle();
  if (link.fd < 0) {
    // Not after the checks above; should it happen, the socket keeps its link.
    ssl_ = link.ssl;
    link.ssl = nullptr;
    in_ = SSL_get_rbio(ssl_);
    out_ = SSL_get_wbio(ssl_);
    if (link.keeps_tickets) SSL_set_app_data(ssl_, &peer_pin_);
    tls_ = TlsState::Data;
    return std::nullopt;
  }
  return link;
}

bool TCustomTlsWSocket::AdoptTlsLink(TIdleTlsLink link) {
  if (State() != wsClosed || HSocket() >= 0 || link.fd < 0 || !link.ssl || !link.context) return false;
  FreeSession();
  context_ = std::move(link.context);
  expected_pin_ = link.peer_pin;
  peer_pin_ = std::move(link.peer_pin);
  web_host_.clear();
  failure_.clear();
  plain_.clear();
  plain_pos_ = 0;
  early_out_.clear();
  raw_end_ = tls_end_ = record_error_ = false;
  resumed_ = link.resumed;
  idle_offers_ = 0;
  ssl_ = link.ssl;
  link.ssl = nullptr;
  in_ = SSL_get_rbio(ssl_);
  out_ = SSL_get_wbio(ssl_);
  if (link.keeps_tickets) SSL_set_app_data(ssl_, &peer_pin_);
  tls_ = TlsState::Data;
  const int fd = link.fd;
  link.fd = -1;
  Dup(fd);
  if (State() != wsConnected || HSocket() != fd) {
    // The reactor would not take it: the descriptor and the session are gone with the
    // socket's close.
    if (HSocket() >= 0) {
      InternalClose(false, 0);
    } else {
      FreeSession();
      tls_ = TlsState::Off;
    }
    return false;
  }
  return true;
}

}  // namespace mk
