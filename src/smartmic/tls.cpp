/*
 * Turns PEM text for certificates and a private key into a ready OpenSSL server context.
 * build_tls_context sets the protocol limits and options, then loads the certificates, and the key
 * last, because the final check compares the key with the certificate already installed. Both
 * inputs go through one PEM reader, strict for certificates and lenient for keys. During a
 * handshake OpenSSL calls back into select_alpn, and negotiated_alpn reads the outcome from the
 * connection afterwards.
 */
#include "smartmic/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace quorril::smartmic {
namespace {

// ALPN protocols in wire form, in the order the server prefers them.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Takes the oldest queued error and empties the rest of the thread's queue, so leftovers cannot be
// reported for a later call. `fallback` must not be null: it becomes the text when the queue is
// empty.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  // The server's list is searched first, so "h2" wins whenever it is offered.
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of being refused.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

struct PemBlock {
  std::string label;
  std::string der;
};

// Every PEM block of `pem` in file order, decoded. An unreadable block fails
// with `unreadable` (and OpenSSL's reason) or, when that is null, is passed
// over.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view pem, const char* unreadable) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Running out of blocks is reported as a missing start line, so this is the normal end of
      // input. Empty text gives an empty list, which the caller turns into its own error.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      if (unreadable) return Error(openssl_error_text(unreadable));
      ERR_clear_error();
      continue;
    }
    // The length is passed explicitly because DER bytes can contain zeros.
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace

Result<SslCtx> build_tls_context(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error(openssl_error_text("failed to create the TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Certificates: every block, in file order; an unreadable block fails.
  auto cert_blocks = read_pem_blocks(cert_pem, "invalid PEM section in the certificate file");
  if (!cert_blocks) return cert_blocks.error();
  int certs = 0;
  for (const PemBlock& block : *cert_blocks) {
    if (block.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!x) return Error(openssl_error_text("invalid certificate"));
    // The first certificate is the server's own and later ones form the chain. In a file with two,
    // certs is 0 for the first and 1 for the second; the chain takes its own reference, so `x`
    // still frees just its own.
    long ok = certs == 0 ? SSL_CTX_use_certificate(ctx.get(), x.get())
                         : SSL_CTX_add1_chain_cert(ctx.get(), x.get());
    if (ok != 1) return Error(openssl_error_text("the certificate was refused"));
    ++certs;
  }
  if (certs == 0) return Error("no certificate found in the certificate file");

  // Keys: PKCS#8, SEC1 or PKCS#1 blocks; exactly one. Unreadable blocks are
  // passed over.
  auto key_blocks = read_pem_blocks(key_pem, nullptr);
  if (!key_blocks) return key_blocks.error();
  std::string key_der;
  int keys = 0;
  for (const PemBlock& block : *key_blocks) {
    if (block.label == "PRIVATE KEY" || block.label == "EC PRIVATE KEY" ||
        block.label == "RSA PRIVATE KEY") {
      ++keys;
      key_der = block.der;
    }
  }
  // An encrypted PKCS#8 block carries another label and is not counted, so a file holding just
  // that ends here with keys at 0.
  if (keys != 1) return Error("private key format not supported");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
  if (!key) {
    ERR_clear_error();
    return Error("unknown or invalid key format");
  }
  int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  // The context keeps its own reference on success, so this one is released on both outcomes.
  EVP_PKEY_free(key);
  if (used != 1) return Error(openssl_error_text("the private key was refused"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error(openssl_error_text("the private key does not match the certificate"));
  }
  return ctx;
}

std::string_view negotiated_alpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (!data) return {};
  // The view points into memory owned by `ssl` and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace quorril::smartmic
