#include "net/tls_context.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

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
  // Every link is a new one: no tickets to store, none to offer.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The records are fed from memory: a partial write never happens, and the buffers of an
  // idle link are given back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

std::mutex node_context_mutex;
std::shared_ptr<TTlsContext> node_context;

}  // namespace

TTlsContext::~TTlsContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TTlsContext> TTlsContext::Client() {
  static const std::shared_ptr<TTlsContext> client = [] {
    SSL_CTX* ctx = NewContext(false);
    if (!ctx) return std::shared_ptr<TTlsContext>();
    // The certificate is self-signed by design; the pin is checked once the handshake is
    // done, before a single byte of the request goes out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
  auto context = std::shared_ptr<TTlsContext>(new TTlsContext(ctx, true));
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    error = "the node key does not fit its certificate";
    return nullptr;
  }
  context->pin_ = PublicKeyPin(key.get());
  return context;
}

std::string PublicKeyPin(EVP_PKEY* key) {
  if (!key) return {};
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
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

void SetNodeTlsContext(std::shared_ptr<TTlsContext> context) {
  std::lock_guard lock(node_context_mutex);
  node_context = std::move(context);
}

std::shared_ptr<TTlsContext> NodeTlsContext() {
  std::lock_guard lock(node_context_mutex);
  return node_context;
}

}  // namespace mk
