#include "net/tls_wsocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace mk {
namespace {

// One kernel read: enough for four full records.
constexpr int kRawRead = 64 << 10;
// A full record's plaintext: sends are gathered up to this much per record.
constexpr int kRecordPlain = 16 << 10;
// A record's header: type, version, length (two bytes, big-endian).
constexpr size_t kRecordHeader = 5;

std::string LibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the peer broke off";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The record bytes one of a session's BIOs holds, on their way in or out. The block exists
// only while it holds bytes, so an idle link keeps no memory here; the socket reads the
// kernel straight into it and hands the records on from where they lie. It belongs to the
// BIO (made and freed with it), so the session stays whole without its socket.
struct TRecordBytes {
  std::unique_ptr<char[]> block;
  size_t capacity = 0, begin = 0, end = 0;

  size_t Size() const { return end - begin; }
  const char* Data() const { return block.get() + begin; }
  // Room for `want` more bytes after the held ones; Commit says how many were put there.
  char* Room(size_t want) {
    if (begin == end) begin = end = 0;
    if (capacity - end >= want) return block.get() + end;
    const size_t held = Size();
    if (held + want <= capacity) {
      std::memmove(block.get(), block.get() + begin, held);
    } else {
      const size_t grown = std::max(held + want, capacity + capacity / 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (held > 0) std::memcpy(bigger.get(), block.get() + begin, held);
      block = std::move(bigger);
      capacity = grown;
    }
    begin = 0;
    end = held;
    return block.get() + end;
  }
  void Commit(size_t n) {
    end += n;
    if (Size() == 0) Release();
  }
  void Consume(size_t n) {
    begin += n;
    if (begin >= end) Release();
  }
  void Release() {
    block.reset();
    capacity = begin = end = 0;
  }
};

TRecordBytes& BytesOf(BIO* bio) {
  return *static_cast<TRecordBytes*>(BIO_get_data(bio));
}

int BytesWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  TRecordBytes& bytes = BytesOf(bio);
  std::memcpy(bytes.Room(static_cast<size_t>(len)), data, static_cast<size_t>(len));
  bytes.Commit(static_cast<size_t>(len));
  return len;
}

int BytesRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  TRecordBytes& bytes = BytesOf(bio);
  if (bytes.Size() == 0) {
    // Empty means "more to come", never the end of the stream: the socket knows the end.
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(bytes.Size(), static_cast<size_t>(std::max(len, 0)));
  std::memcpy(out, bytes.Data(), n);
  bytes.Consume(n);
  return static_cast<int>(n);
}

long BytesCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(BytesOf(bio).Size());
    case BIO_CTRL_RESET:
      BytesOf(bio).Release();
      return 1;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;  // WPENDING, EOF and the rest: nothing waits, the stream never ends here
  }
}

int BytesCreate(BIO* bio) {
  auto* bytes = new (std::nothrow) TRecordBytes;
  if (!bytes) return 0;
  BIO_set_data(bio, bytes);
  BIO_set_init(bio, 1);
  return 1;
}

int BytesDestroy(BIO* bio) {
  delete static_cast<TRecordBytes*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* RecordBytesMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "murkeler records");
    if (!m) return m;
    BIO_meth_set_write(m, BytesWrite);
    BIO_meth_set_read(m, BytesRead);
    BIO_meth_set_ctrl(m, BytesCtrl);
    BIO_meth_set_create(m, BytesCreate);
    BIO_meth_set_destroy(m, BytesDestroy);
    return m;
  }();
  return method;
}

}  // namespace

TCustomTlsWSocket::TCustomTlsWSocket() {
  AssignDefaultValue();
}

TCustomTlsWSocket::~TCustomTlsWSocket() {
  FreeSession();
}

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
  ForgetLinkProgress();
}

void TCustomTlsWSocket::ForgetLinkProgress() {
  early_out_.clear();
  seal_.reset();
  seal_len_ = 0;
  seal_posted_ = false;
  shutdown_when_sent_ = -1;
  delivered_ = 0;
  raw_end_ = tls_end_ = record_error_ = resumed_ = key_update_last_ = false;
  offer_posted_ = false;
  idle_offers_ = 0;
  ++generation_;  // work posted for an earlier link is not for the next one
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
  const BIO_METHOD* method = RecordBytesMethod();
  in_ = method ? BIO_new(method) : nullptr;
  out_ = method ? BIO_new(method) : nullptr;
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
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_msg_callback(ssl_, OnTlsMessage);
  SSL_set_msg_callback_arg(ssl_, this);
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
      if (named &&
          (SSL_set1_host(ssl_, web_host_.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, web_host_.c_str()) != 1)) {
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
  // Records that came with the end of the handshake are looked at now (a ticket taken, the
  // first plain bytes made ready): no readable notification will come for bytes already read.
  if (BIO_ctrl_pending(in_) > 0) {
    char byte;
    bool read_kernel = false;
    ReadPlain(&byte, 1, /*peek=*/true, /*may_read_kernel=*/false, read_kernel);
    if (alive.expired() || generation != generation_) return;
  }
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
  TRecordBytes& queued = BytesOf(out_);
  if (queued.Size() == 0) return;
  // Taken out of the BIO first: the send may end the connection, and the session with it.
  TRecordBytes records = std::move(queued);
  queued.Release();
  if (State() == wsConnected) TCustomSocksWSocket::Send(records.Data(), static_cast<int>(records.Size()));
}

bool TCustomTlsWSocket::WriteRecords(const char* data, int len) {
  if (record_error_ || !ssl_) return false;
  ERR_clear_error();
  // The BIO takes every record, so the whole block is written in one call.
  if (SSL_write(ssl_, data, len) <= 0) {
    failure_ = LibraryError();
    record_error_ = true;
    return false;
  }
  return true;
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
  // A relay hands its bytes over in pieces of a few kilobytes: each made into a record of
  // its own, they would cost a record's work and overhead per piece. Inside a round they
  // fill records of 16 KiB; the rest is sealed at the end of the round, ahead of the send
  // chain's own end-of-round send (posted first). Outside a round nothing would come to
  // seal them, so everything goes now.
  const bool gather = OwnerReactor().InRound();
  if (gather) SealAtEndOfRound();
  const char* p = static_cast<const char*>(data);
  int rest = len;
  if (seal_len_ > 0) {
    const int take = std::min(rest, kRecordPlain - seal_len_);
    std::memcpy(seal_.get() + seal_len_, p, static_cast<size_t>(take));
    seal_len_ += take;
    p += take;
    rest -= take;
    if (seal_len_ < kRecordPlain && gather) return len;
    const int held = seal_len_;
    seal_len_ = 0;
    if (!WriteRecords(seal_.get(), held)) rest = 0;
  }
  const int whole = gather ? rest - rest % kRecordPlain : rest;
  if (whole > 0 && WriteRecords(p, whole)) {
    p += whole;
    rest -= whole;
  } else if (whole > 0) {
    rest = 0;
  }
  if (rest > 0) {
    if (!seal_) seal_ = std::make_unique_for_overwrite<char[]>(kRecordPlain);
    std::memcpy(seal_.get(), p, static_cast<size_t>(rest));
    seal_len_ = rest;
  }
  FlushRecords();
  return len;
}

void TCustomTlsWSocket::SealHeld() {
  if (seal_len_ > 0 && tls_ == TlsState::Data) {
    const int held = seal_len_;
    seal_len_ = 0;
    WriteRecords(seal_.get(), held);
  }
  seal_len_ = 0;
  seal_.reset();  // a link between bursts holds no block for them
  FlushRecords();
}

void TCustomTlsWSocket::PostOnceForThisLink(bool& posted, std::function<void()> step) {
  if (posted) return;
  posted = true;
  const uint64_t generation = generation_;
  PostSelf([this, &posted, generation, step = std::move(step)] {
    // A later link has its own flags (ForgetLinkProgress cleared them) and its own posts.
    if (generation != generation_) return;
    posted = false;
    step();
  });
}

void TCustomTlsWSocket::SealAtEndOfRound() {
  PostOnceForThisLink(seal_posted_, [this] {
    if (HSocket() < 0 || State() != wsConnected) return;
    Guarded([this] { SealHeld(); });
  });
}

void TCustomTlsWSocket::ShutDown(int how) {
  if (how != 0 && tls_ == TlsState::Data && HSocket() >= 0) {
    std::weak_ptr<char> alive = LifeToken();
    const uint64_t generation = generation_;
    SealHeld();
    if (alive.expired() || generation != generation_) return;
    if (ssl_ && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
      // The end of our sending says so inside the link too (TLS 1.3 closes each direction
      // on its own, and reading goes on): the peer tells it from a cut, which ends the TCP
      // stream without it.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      FlushRecords();
      if (alive.expired() || generation != generation_) return;
    }
    if (BufferedSendBytes() > 0 && HSocket() >= 0) {
      // The end of our sending would cut the records still queued: it follows them.
      shutdown_when_sent_ = how;
      return;
    }
  }
  TCustomSocksWSocket::ShutDown(how);
}

void TCustomTlsWSocket::Flush() {
  if (tls_ == TlsState::Data) {
    std::weak_ptr<char> alive = LifeToken();
    SealHeld();
    if (alive.expired()) return;
  }
  TCustomSocksWSocket::Flush();
}

int TCustomTlsWSocket::ReadPlain(char* buffer, int size, bool peek, bool may_read_kernel, bool& read_kernel) {
  for (;;) {
    // Records held for the next send (a server's ticket) stay held; only what the read
    // makes the library write (the answer to a key update) goes now.
    const size_t held_out = BytesOf(out_).Size();
    ERR_clear_error();
    int r = peek ? SSL_peek(ssl_, buffer, size) : SSL_read(ssl_, buffer, size);
    int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (BytesOf(out_).Size() > held_out) {
      FlushRecords();  // a key update is answered
      if (!ssl_) return std::max(r, 0);
    }
    if (r > 0) return r;
    if (err == SSL_ERROR_ZERO_RETURN) {
      tls_end_ = true;
      return 0;
    }
    if (err != SSL_ERROR_WANT_READ) {
      failure_ = LibraryError();
      record_error_ = true;
      return 0;
    }
    if (raw_end_ || !may_read_kernel) return 0;
    // The library took every byte of the last record it needs, so the queue is empty
    // here; the kernel is read straight into it.
    read_kernel = true;
    TRecordBytes& queued = BytesOf(in_);
    int n = TCustomSocksWSocket::DoRecv(queued.Room(kRawRead), kRawRead);
    queued.Commit(static_cast<size_t>(std::max(n, 0)));
    if (n < 0) return 0;  // would block (or failed): LastError says which
    if (n == 0) {
      raw_end_ = true;
      return 0;
    }
  }
}

int TCustomTlsWSocket::HeldPlain() const {
  if (!ssl_ || tls_ != TlsState::Data) return 0;
  int held = SSL_pending(ssl_);
  if (held > 0) return held;
  // Records are taken from the queue whole: while it holds bytes it starts at a record.
  const TRecordBytes& queued = BytesOf(in_);
  if (queued.Size() < kRecordHeader) return 0;
  const auto* header = reinterpret_cast<const unsigned char*>(queued.Data());
  const size_t length = (static_cast<size_t>(header[3]) << 8) | header[4];
  return queued.Size() >= kRecordHeader + length ? static_cast<int>(queued.Size()) : 0;
}

int TCustomTlsWSocket::DoRecv(void* buffer, int size) {
  if (tls_ != TlsState::Data) return TCustomSocksWSocket::DoRecv(buffer, size);
  if (size <= 0) return 0;
  int n = 0;
  bool read_kernel = false;
  if (!record_error_ && !tls_end_) {
    SetLastError(0);
    n = ReadPlain(static_cast<char*>(buffer), size, /*peek=*/false, /*may_read_kernel=*/true, read_kernel);
  }
  if (n > 0) {
    key_update_last_ = false;  // bytes after a key update: it marked nothing
    delivered_ += static_cast<uint64_t>(n);
    // Served from bytes held here: the loop's bookkeeping as for read-ahead.
    if (!read_kernel) NoteBufferedRead(n, n);
    return n;
  }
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

int TCustomTlsWSocket::GetRcvdCount() {
  if (tls_ == TlsState::Data) {
    // Bytes held here are enough to know that something waits; no system call for it.
    const int held = HeldPlain();
    if (held > 0) return held;
  }
  return TCustomSocksWSocket::GetRcvdCount();
}

bool TCustomTlsWSocket::TriggerDataAvailable(int error) {
  if (tls_ == TlsState::Handshaking) {
    // Straight into the session's queue (on the heap: a block in this frame would put
    // every handler below it 64 KiB further down each session's stack).
    TRecordBytes& queued = BytesOf(in_);
    int n = TCustomSocksWSocket::DoRecv(queued.Room(kRawRead), kRawRead);
    queued.Commit(static_cast<size_t>(std::max(n, 0)));
    if (n < 0) {
      if (LastError() != WSAEWOULDBLOCK) Fail(tlsHandshakeFailed, "receive failed");
      return true;
    }
    if (n == 0) return true;  // the close notification follows
    Handshake();
    return true;
  }
  if (tls_ != TlsState::Data) return TCustomSocksWSocket::TriggerDataAvailable(error);
  const bool held_before = HeldPlain() > 0;
  const uint64_t delivered_before = delivered_;
  std::weak_ptr<char> alive = LifeToken();
  bool assigned = TCustomSocksWSocket::TriggerDataAvailable(error);
  if (alive.expired() || tls_ != TlsState::Data) return assigned;
  if (HeldPlain() > 0 && !Paused()) {
    // Bytes held here wake no epoll: they are offered again from the loop, a few times to
    // a handler that takes none of them, then with the next bytes that arrive.
    if (delivered_ != delivered_before || !held_before)
      idle_offers_ = 0;
    else if (++idle_offers_ > kMaxIdleOffers)
      return assigned;
    OfferHeldLater();
  }
  return assigned;
}

void TCustomTlsWSocket::OfferHeldLater() {
  PostOnceForThisLink(offer_posted_, [this] {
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
    if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0) ReceiveLoop(0, /*draining=*/true);
    if (alive.expired()) return;
    // A node ends its side of a link with the TLS end-of-stream (or a reset), so a bare end
    // of the TCP stream is a cut on the way or a node that died: taken for an orderly end,
    // an answer that runs to the close would pass for whole. Web servers often leave the
    // message out (their answers are framed); only pinned node links are held to it.
    if (error == 0 && !tls_end_ && !peer_pin_.empty()) error = tlsStreamCut;
  }
  TCustomSocksWSocket::TriggerSessionClosed(error);
}

void TCustomTlsWSocket::TriggerDataSent(int error) {
  if (tls_ == TlsState::Handshaking) return;  // the handshake's records are ours
  // Plain bytes held for a fuller record are not sent yet; their seal brings another notice.
  if (seal_len_ > 0) return;
  if (shutdown_when_sent_ >= 0 && BufferedSendBytes() == 0) {
    const int how = shutdown_when_sent_;
    shutdown_when_sent_ = -1;
    TCustomSocksWSocket::ShutDown(how);
  }
  TCustomSocksWSocket::TriggerDataSent(error);
}

void TCustomTlsWSocket::InternalClose(bool shutdown, int error) {
  if (shutdown && tls_ == TlsState::Data && ssl_ && State() == wsConnected && HSocket() >= 0) {
    // Plain bytes held for a fuller record go first.
    if (seal_len_ > 0) {
      const int held = seal_len_;
      seal_len_ = 0;
      WriteRecords(seal_.get(), held);
    }
    // An orderly end says so inside the link, so that a cut on the path cannot pass for it.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    tls_ = TlsState::Failed;  // nothing more is written into this session
    std::weak_ptr<char> alive = LifeToken();
    FlushRecords();
    if (alive.expired()) return;
  }
  TCustomSocksWSocket::InternalClose(shutdown, error);
}

// ---------------------------------------------------------------- the end mark

bool TCustomTlsWSocket::TlsPeerTakesEndMark() const {
  if (!ssl_ || tls_ != TlsState::Data) return false;
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  return name && std::string_view(reinterpret_cast<const char*>(name), length) == kEndMarkProtocol;
}

bool TCustomTlsWSocket::SendEndMark() {
  if (State() != wsConnected || HSocket() < 0 || !TlsPeerTakesEndMark()) return false;
  std::weak_ptr<char> alive = LifeToken();
  const uint64_t generation = generation_;
  SealHeld();  // the bytes sent before go before the mark
  if (alive.expired() || generation != generation_ || tls_ != TlsState::Data || !ssl_) return false;
  ERR_clear_error();
  // Sent by the handshake call at once, not with a later write: none follows.
  if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
    failure_ = LibraryError();
    return false;
  }
  FlushRecords();
  return true;
}

void TCustomTlsWSocket::OnTlsMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p != 0 || arg == nullptr || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    static_cast<TCustomTlsWSocket*>(arg)->key_update_last_ = true;
}

// ---------------------------------------------------------------- idle links

TIdleLink& TIdleLink::operator=(TIdleLink&& other) noexcept {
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

void TIdleLink::Discard() {
  if (ssl) {
    // The peer learns that the link ended on purpose; a kernel that cannot take the few
    // bytes at once gets nothing, and the close says the rest.
    if (fd >= 0) {
      ERR_clear_error();
      SSL_set_app_data(ssl, nullptr);
      SSL_shutdown(ssl);
      const TRecordBytes& alert = BytesOf(SSL_get_wbio(ssl));
      if (alert.Size() > 0) (void)::send(fd, alert.Data(), alert.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ERR_clear_error();
    }
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
  context.reset();
}

std::optional<TIdleLink> TCustomTlsWSocket::DetachIdleLink() {
  if (tls_ == TlsState::Off && !ssl_) {
    if (State() != wsConnected || HSocket() < 0 || PeerShutdown()) return std::nullopt;
    if (BufferedSendBytes() > 0 || !AllSent() || HoldsReadAhead()) return std::nullopt;
    TIdleLink link;
    link.addr = Addr();
    link.port = Port();
    link.fd = GiveAwayHandle();
    if (link.fd < 0) return std::nullopt;
    return link;
  }
  if (tls_ != TlsState::Data || !ssl_ || SSL_is_server(ssl_) || !web_host_.empty()) return std::nullopt;
  if (State() != wsConnected || HSocket() < 0 || PeerShutdown()) return std::nullopt;
  if (HeldPlain() > 0 || !early_out_.empty() || seal_len_ > 0 || shutdown_when_sent_ >= 0 || raw_end_ || tls_end_ ||
      record_error_)
    return std::nullopt;
  if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0 || BIO_ctrl_pending(out_) > 0) return std::nullopt;
  if (BufferedSendBytes() > 0 || !AllSent() || HoldsReadAhead()) return std::nullopt;
  TIdleLink link;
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
  SSL_set_msg_callback_arg(ssl_, nullptr);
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
    SSL_set_msg_callback_arg(ssl_, this);
    tls_ = TlsState::Data;
    return std::nullopt;
  }
  return link;
}

bool TCustomTlsWSocket::AdoptIdleLink(TIdleLink link) {
  if (State() != wsClosed || HSocket() >= 0 || link.fd < 0) return false;
  if (!link.ssl) {
    FreeSession();
    tls_ = TlsState::Off;
    web_host_.clear();
    failure_.clear();
    const int fd = link.fd;
    link.fd = -1;
    Dup(fd);
    if (State() == wsConnected && HSocket() == fd) return true;
    if (HSocket() >= 0) InternalClose(false, 0);
    return false;
  }
  if (!link.context) return false;
  FreeSession();
  context_ = std::move(link.context);
  expected_pin_ = link.peer_pin;
  peer_pin_ = std::move(link.peer_pin);
  web_host_.clear();
  failure_.clear();
  ForgetLinkProgress();
  resumed_ = link.resumed;
  ssl_ = link.ssl;
  link.ssl = nullptr;
  in_ = SSL_get_rbio(ssl_);
  out_ = SSL_get_wbio(ssl_);
  if (link.keeps_tickets) SSL_set_app_data(ssl_, &peer_pin_);
  SSL_set_msg_callback_arg(ssl_, this);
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
