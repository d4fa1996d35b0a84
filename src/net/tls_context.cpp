#include "net/tls_context.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace mk {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr ReadPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // No session cache and no tickets; the node link's contexts turn tickets on below.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The records are fed from memory: a partial write never happens, and the buffers of an
  // idle link are given back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Whether this processor encrypts AES-GCM in hardware (AES rounds and carry-less multiply).
bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

// Node links are ours at both ends, so their cipher is chosen for cost: AES-128-GCM is as
// sound for them as AES-256-GCM and takes fewer rounds per block; a machine without AES
// instructions runs ChaCha20 several times faster and lists it first. A node keeps its own
// order (its processor carries every link) except where the agent puts ChaCha20 first.
void PreferCheapCipher(SSL_CTX* ctx, bool server) {
  SSL_CTX_set_ciphersuites(ctx, HasAesInstructions()
                                    ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"
                                    : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
}

std::mutex node_context_mutex;
std::shared_ptr<TTlsContext> node_context;

// Sessions the nodes' tickets let a later link resume, by the node's pin. Each is offered
// once (a ticket used twice would let the path tell that two links are the same agent's);
// a link that resumes brings a new ticket, so a steady flow of links keeps some at hand.
// Each link takes one when it starts and brings one when it is answered: with many links
// in flight to one node the number held wanders, and a store too small runs dry and costs
// full handshakes, hence room for as many as a busy browser keeps in flight. About a
// kilobyte each (the certificate is shared), so the whole store stays near a megabyte.
constexpr size_t kSessionsPerPin = 64;
constexpr size_t kSessionPins = 256;
constexpr size_t kSessionsInAll = 1024;

struct SessionStore {
  std::mutex mutex;
  std::list<std::string> pins;  // the pin stored to most recently at the front
  struct Entry {
    std::deque<SSL_SESSION*> sessions;  // oldest first
    std::list<std::string>::iterator place;
  };
  std::unordered_map<std::string, Entry> by_pin;
  size_t count = 0;

  void DropPin(std::unordered_map<std::string, Entry>::iterator it) {
    for (SSL_SESSION* s : it->second.sessions) SSL_SESSION_free(s);
    count -= it->second.sessions.size();
    pins.erase(it->second.place);
    by_pin.erase(it);
  }
  // The oldest session of the pin stored to least recently.
  void DropOldest() {
    auto it = by_pin.find(pins.back());
    SSL_SESSION_free(it->second.sessions.front());
    it->second.sessions.pop_front();
    --count;
    if (it->second.sessions.empty()) DropPin(it);
  }
};

SessionStore& Sessions() {
  static SessionStore* store = new SessionStore;  // outlives every thread's last link
  return *store;
}

bool Expired(const SSL_SESSION* session, time_t now) {
  return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= now;
}

// Called by the library for each ticket a node sends. The socket names the link's pin as
// its application data only once the pin held, so a session is stored under the pin of
// the key that made it and under no other.
int StoreNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* pin = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (pin && IsPinText(*pin)) StoreNodeSession(*pin, session);
  return 0;  // the library keeps its reference; the store holds a copy of its own
}

// kEndMarkProtocol in the wire form of a protocol list: its length, then its bytes.
std::string EndMarkProtocolList() {
  return std::string(1, static_cast<char>(sizeof kEndMarkProtocol - 1)) + kEndMarkProtocol;
}

// A server takes the end mark when the client offers it, and names no protocol otherwise.
int SelectEndMark(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  static const std::string ours = EndMarkProtocolList();
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned int>(ours.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TTlsContext::~TTlsContext() {
  SSL_CTX_free(ctx_);
}

std::shared_ptr<TTlsContext> TTlsContext::Client() {
  static const std::shared_ptr<TTlsContext> client = [] {
    SSL_CTX* ctx = NewContext(false);
    if (!ctx) return std::shared_ptr<TTlsContext>();
    // The certificate is self-signed by design; the pin is checked once the handshake is
    // done, before a single byte of the request goes out. A chain check would fail and be
    // ignored anyway: it is not run at all (the handshake still checks the key's signature).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    // A link to a node used before resumes its session: no certificate to send, sign,
    // parse and check, while the key exchange stays (the library offers resumption only
    // with a fresh ECDHE exchange, so a stolen ticket opens no recorded link).
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, StoreNewSession);
    const std::string protocols = EndMarkProtocolList();
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protocols.data()),
                            static_cast<unsigned int>(protocols.size()));
    PreferCheapCipher(ctx, false);
    return std::shared_ptr<TTlsContext>(new TTlsContext(ctx, false));
  }();
  return client;
}

std::shared_ptr<TTlsContext> TTlsContext::WebClient() {
  static const std::shared_ptr<TTlsContext> client = [] {
    SSL_CTX* ctx = NewContext(false);
    if (!ctx) return std::shared_ptr<TTlsContext>();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Without trusted authorities every server fails its check, which is the safe way to
    // fail: the fetch names the certificate as the reason.
    SSL_CTX_set_default_verify_paths(ctx);
    return std::shared_ptr<TTlsContext>(new TTlsContext(ctx, false));
  }();
  return client;
}

std::shared_ptr<TTlsContext> TTlsContext::Server(std::string_view key_pem, std::string& error) {
  KeyPtr key = ReadPrivateKey(key_pem);
  if (!key) {
    error = "the node key does not read as a private key";
    return nullptr;
  }
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) {
    error = "out of memory";
    return nullptr;
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 100L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("murkeler node"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key.get(), md) <= 0) {
    error = "the node certificate cannot be signed";
    return nullptr;
  }
  SSL_CTX* ctx = NewContext(true);
  if (!ctx) {
    error = "no TLS context";
    return nullptr;
  }
  // One ticket per link, sealed with a key the context made at random and keeps in memory
  // only (no server-side cache): after a restart no earlier ticket opens, and the next link
  // makes a full handshake.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectEndMark, nullptr);
  PreferCheapCipher(ctx, true);
  auto context = std::shared_ptr<TTlsContext>(new TTlsContext(ctx, true));
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    error = "the node key does not fit its certificate";
    return nullptr;
  }
  context->pin_ = PublicKeyPin(key.get());
  return context;
}

namespace {

std::string PinOfDer(unsigned char* der, int length) {
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string pin;
  for (unsigned int i = 0; i < digest_length; ++i) {
    pin += kHex[digest[i] >> 4];
    pin += kHex[digest[i] & 15];
  }
  return pin;
}

}  // namespace

std::string PublicKeyPin(EVP_PKEY* key) {
  if (!key) return {};
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  return PinOfDer(der, length);
}

std::string CertificatePin(X509* cert) {
  // The key info as the certificate carries it: the same bytes i2d_PUBKEY would make, but
  // without building an encoder for the key on every handshake.
  X509_PUBKEY* info = cert ? X509_get_X509_PUBKEY(cert) : nullptr;
  if (!info) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(info, &der);
  return PinOfDer(der, length);
}

bool IsPinText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string NewPrivateKeyPem() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string PinOfPrivateKeyPem(std::string_view key_pem) {
  KeyPtr key = ReadPrivateKey(key_pem);
  return key ? PublicKeyPin(key.get()) : std::string();
}

void StoreNodeSession(const std::string& pin, SSL_SESSION* session) {
  if (!session || !SSL_SESSION_is_resumable(session)) return;
  // A copy: the library marks a session it was given not resumable when its link ends
  // without an orderly close, and the next link must not depend on how this one ended.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return;
  SessionStore& store = Sessions();
  std::lock_guard lock(store.mutex);
  auto it = store.by_pin.find(pin);
  if (it == store.by_pin.end()) {
    if (store.by_pin.size() >= kSessionPins) store.DropPin(store.by_pin.find(store.pins.back()));
    store.pins.push_front(pin);
    it = store.by_pin.emplace(pin, SessionStore::Entry{{}, store.pins.begin()}).first;
  } else {
    store.pins.splice(store.pins.begin(), store.pins, it->second.place);
  }
  auto& sessions = it->second.sessions;
  sessions.push_back(copy);
  ++store.count;
  if (sessions.size() > kSessionsPerPin) {
    SSL_SESSION_free(sessions.front());
    sessions.pop_front();
    --store.count;
  }
  while (store.count > kSessionsInAll) store.DropOldest();
}

SSL_SESSION* TakeNodeSession(const std::string& pin) {
  SessionStore& store = Sessions();
  std::lock_guard lock(store.mutex);
  auto it = store.by_pin.find(pin);
  if (it == store.by_pin.end()) return nullptr;
  auto& sessions = it->second.sessions;
  const time_t now = time(nullptr);
  SSL_SESSION* taken = nullptr;
  while (!taken && !sessions.empty()) {
    SSL_SESSION* newest = sessions.back();
    sessions.pop_back();
    --store.count;
    if (Expired(newest, now))
      SSL_SESSION_free(newest);
    else
      taken = newest;
  }
  if (sessions.empty()) store.DropPin(it);
  return taken;
}

size_t NodeSessionCount(const std::string& pin) {
  SessionStore& store = Sessions();
  std::lock_guard lock(store.mutex);
  auto it = store.by_pin.find(pin);
  return it == store.by_pin.end() ? 0 : it->second.sessions.size();
}

void ForgetNodeSessions() {
  SessionStore& store = Sessions();
  std::lock_guard lock(store.mutex);
  while (!store.by_pin.empty()) store.DropPin(store.by_pin.begin());
}

void SetNodeTlsContext(std::shared_ptr<TTlsContext> context) {
  std::lock_guard lock(node_context_mutex);
  node_context = std::move(context);
}

std::shared_ptr<TTlsContext> NodeTlsContext() {
  std::lock_guard lock(node_context_mutex);
  return node_context;
}

}  // namespace mk
