#pragma once

// TLS 1.3 contexts for the link between an agent and a relay node. A node is known by the
// SHA-256 of its public key (its pin), which it publishes with its announcement; its
// certificate is self-signed and says nothing else, so the pin is all a client checks.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_session_st SSL_SESSION;

namespace mk {

// The protocol (ALPN) by which both ends of a node link say they know the end mark: a key
// update right before the orderly end, with which the node ends a link whose answer the
// destination cut (see TCustomTlsWSocket::EndWithMark). The client context offers it on
// every node link and a server context takes it when offered; an agent that does not
// offer it never gets such an end.
inline constexpr char kEndMarkProtocol[] = "mk-end-mark";

class TTlsContext {
 public:
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // The client context every node link of the process shares (TLS 1.3 only, no
  // certificate chain checks: the pin decides after the handshake). A node's tickets are
  // kept by its pin (StoreNodeSession) and offered on the next link to that pin only.
  static std::shared_ptr<TTlsContext> Client();
  // The client context for web servers (the directory's services over https): TLS 1.2 or
  // 1.3, the certificate chain checked against the system's trusted authorities (the
  // default paths; SSL_CERT_FILE and SSL_CERT_DIR name others), the name by each session.
  static std::shared_ptr<TTlsContext> WebClient();
  // A server context for the private key in PEM form, with a self-signed certificate made
  // for it now. Null with `error` set when the key cannot be used.
  static std::shared_ptr<TTlsContext> Server(std::string_view key_pem, std::string& error);

  SSL_CTX* get() const { return ctx_; }
  bool IsServer() const { return server_; }
  // The server's own pin (empty for the client context).
  const std::string& Pin() const { return pin_; }

 private:
  TTlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  SSL_CTX* ctx_;
  bool server_;
  std::string pin_;
};

// The pin of a public key: lower-case hex of the SHA-256 of its SubjectPublicKeyInfo
// (64 characters); empty on failure.
std::string PublicKeyPin(EVP_PKEY* key);
// The pin of the key a certificate carries (the same as PublicKeyPin of that key).
std::string CertificatePin(X509* cert);
// 64 lower-case hex digits: the only form of pin a node row or an announcement carries.
bool IsPinText(std::string_view text);

// A new private key (Ed25519) in PEM form; empty on failure.
std::string NewPrivateKeyPem();
// The pin of the public half of a PEM private key; empty when it does not read.
std::string PinOfPrivateKeyPem(std::string_view key_pem);

// Sessions to resume node links with, by the pin of the node that issued them: at most a
// few per pin (the newest) for a few hundred pins (those stored to least recently go
// first). Store keeps a copy; Take hands one over (the caller frees it) and forgets it, so
// each is offered once; null when none is left or all expired.
void StoreNodeSession(const std::string& pin, SSL_SESSION* session);
SSL_SESSION* TakeNodeSession(const std::string& pin);
size_t NodeSessionCount(const std::string& pin);
void ForgetNodeSessions();

// The server context of this process's node end (null while it has none): set once the
// node's identity is loaded, read by every session that meets a TLS client.
void SetNodeTlsContext(std::shared_ptr<TTlsContext> context);
std::shared_ptr<TTlsContext> NodeTlsContext();

}  // namespace mk
