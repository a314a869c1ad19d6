// The server's TLS configuration from the two PEM files: every certificate
// block in file order, exactly one private key (PKCS#8, SEC1 or PKCS#1),
// TLS 1.2 and 1.3, no client certificates, ALPN "h2" then "http/1.1".
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "core/result.h"

namespace quorril::smartmic {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Fails with "private key format not supported" (no key or several),
// "unknown or invalid key format" (a key block that is no key), the PEM
// reader's text for an unreadable certificate section, or the TLS library's
// text (a key that does not match the certificate, ...).
Result<SslCtx> build_tls_context(std::string_view cert_pem, std::string_view key_pem);

// The protocol that ALPN chose on the connection ("" when none).
std::string_view negotiated_alpn(SSL* ssl);

}  // namespace quorril::smartmic
