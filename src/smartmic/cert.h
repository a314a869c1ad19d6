// The server's self-signed certificate: "cert.pem" and "key.pem" in the
// "smartmic" folder (mode 0700) of the application data directory. The pair
// is reused while both files exist and the certificate file is at most 3650
// days old; otherwise a new ECDSA P-256 key and certificate are generated and
// both files replaced. The key file has mode 0600. Blocking file access;
// thread-safe as long as two server starts do not overlap.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

struct CertificatePaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

inline constexpr int64_t kCertificateMaxAgeSeconds = 315'360'000;  // 3650 days

// `local_ip` names the default-route address for the certificate's first
// name ("127.0.0.1" when it is unknown).
Result<CertificatePaths> ensure_smartmic_certificate(const AppHandle& app,
                                                     const std::optional<std::string>& local_ip);
// Replaces both files with a new pair, whatever is there.
Result<CertificatePaths> regenerate_smartmic_certificate(
    const AppHandle& app, const std::optional<std::string>& local_ip);

// The PEM texts of a new pair, valid from `now`.
struct GeneratedPair {
  std::string cert_pem;
  std::string key_pem;
};
Result<GeneratedPair> generate_certificate(const std::string& local_ip,
                                           std::chrono::system_clock::time_point now);

}  // namespace quorril::smartmic
