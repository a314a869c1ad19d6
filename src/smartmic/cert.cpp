/*
 * Keeps a self-signed TLS certificate and its key on disk for the server. Both entry points first
 * prepare the private folder; one then reuses a pair that is young enough, the other always writes
 * a new one. A new pair is built wholly in memory with OpenSSL and returned as PEM text before any
 * file is written, the key first and the certificate second.
 */
#include "smartmic/cert.h"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "core/fs.h"
#include "core/log.h"

namespace quorril::smartmic {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kTarget = "quorril_lib::smartmic::cert";
constexpr const char* kCommonName = "Quorril SmartMic";

// One deleter for all the OpenSSL types used here; overload resolution picks the matching free
// function, so Owned<T> works for a type only if it has an overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// notAfter: the same date and time ten years on, or 3650 days on when that
// date does not exist (29 February into a common year).
std::time_t ten_years_after(std::time_t from) {
  using namespace std::chrono;
  // The date and the time of day are split so that the year can change while the time stays. From
  // 29 February 2024 the date ten years on doesn't exist, so the fallback adds 315,360,000 seconds
  // and lands on 26 February 2034.
  const sys_seconds t{seconds{from}};
  const sys_days day = floor<days>(t);
  const year_month_day later = year_month_day{day} + years{10};
  if (!later.ok()) return from + static_cast<std::time_t>(3650) * 86400;
  return static_cast<std::time_t>((sys_days{later} + (t - day)).time_since_epoch().count());
}

// The pointer refers to the BIO's own memory and has no terminating zero, so the text is copied by
// length while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Expects bare line feeds, as OpenSSL's memory BIO yields; an existing CR LF would gain a second
// CR.
std::string to_crlf(const std::string& pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 64 + 4);
  for (char c : pem) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Accepts IPv4 text only; anything else, IPv6 included, gives null. The caller owns the result
// until it is pushed onto a name list.
GENERAL_NAME* ip_name(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(ip, ec);
  if (ec) return nullptr;
  const auto bytes = address.to_bytes();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, bytes.data(), static_cast<int>(bytes.size()));
  // The name takes ownership of the octet string, so it must not be freed separately.
  GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
  return gn;
}

GENERAL_NAME* dns_name(const std::string& name) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  // Both free functions accept null, so one branch cleans up whichever allocation succeeded.
  if (!gn || !s || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

struct Files {
  stdfs::path dir, cert, key;
};

// Creates the folders but only composes the file paths; neither file is opened or has to exist.
Result<Files> prepare_dir(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return Error("Failed to resolve app data dir", data.error());
  Files f;
  f.dir = *data / "smartmic";
  if (auto r = fs::create_dir_all(*data); !r) {
    return Error("Failed to create smartmic data dir", r.error());
  }
  if (auto r = fs::ensure_private_dir(f.dir); !r) {
    return Error("Failed to create smartmic data dir", r.error());
  }
  f.cert = f.dir / "cert.pem";
  f.key = f.dir / "key.pem";
  return f;
}

Result<CertificatePaths> write_new_pair(const AppHandle& app, const Files& f,
                                        const std::optional<std::string>& local_ip) {
  QLOG_INFO(kTarget, "Generating new SmartMic TLS certificate");
  auto pair = generate_certificate(local_ip.value_or("127.0.0.1"), app.clock()->system_now());
  if (!pair) return std::move(pair).error();
  // Both files are replaced, or neither stays: a certificate beside a key of
  // another pair would fail every later start.
  if (auto r = fs::write_private_file_atomic(f.key, pair->key_pem); !r) {
    return Error("Failed to write key.pem", r.error());
  }
  // The new key is already in place here. If this write fails the key is removed, so the next
  // ensure_smartmic_certificate finds no key and generates a pair; the removal's own error is
  // dropped in favour of the write error.
  if (auto r = fs::write_file_atomic(f.cert, pair->cert_pem); !r) {
    std::error_code ec;
    stdfs::remove(f.key, ec);
    return Error("Failed to write cert.pem", r.error());
  }
  return CertificatePaths{f.cert, f.key};
}

}  // namespace

Result<GeneratedPair> generate_certificate(const std::string& local_ip,
                                           std::chrono::system_clock::time_point now) {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("Failed to generate key pair");
  Owned<X509> x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which the subject alternative name
  // extension needs.
  if (!x || X509_set_version(x.get(), 2) != 1) return Error("Failed to create certificate params");

  // Serial: the first 20 bytes of SHA-256 over the public point, kept positive.
  unsigned char point[133];
  // An uncompressed P-256 point takes 65 bytes (one marker and two 32-byte coordinates), which
  // fits the buffer.
  size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &point_len) != 1) {
    return Error("Failed to create certificate params");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // With the top bit set, DER would put a zero byte in front and the serial would take 21 bytes,
  // more than the 20 that RFC 5280 allows.
  digest[0] &= 0x7F;
  Owned<BIGNUM> bn(BN_bin2bn(digest, 20, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return Error("Failed to create certificate params");
  }

  std::time_t not_before = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), ten_years_after(not_before))) {
    return Error("Failed to create certificate params");
  }

  // This pointer belongs to the certificate, so the entry is added in place. Setting the same name
  // as issuer is what marks the certificate as self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return Error("Failed to create certificate params");
  }

  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* local = ip_name(local_ip);
  GENERAL_NAME* loopback = ip_name("127.0.0.1");
  if (!local || !loopback) {
    GENERAL_NAME_free(local);
    GENERAL_NAME_free(loopback);
    return Error("Failed to create certificate params");
  }
  // Entries on the list are freed with it, so later returns need no cleanup of their own, unlike
  // the branch above.
  sk_GENERAL_NAME_push(names.get(), local);
  sk_GENERAL_NAME_push(names.get(), loopback);
  GENERAL_NAME* dns = dns_name("localhost");
  if (!dns) return Error("Invalid DNS name");
  sk_GENERAL_NAME_push(names.get(), dns);
  // Stores an encoded copy of the names as a non-critical extension; the list itself stays owned
  // here.
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Error("Failed to create certificate params");
  }

  // Signing comes last because the signature covers the serial, dates, names, extension and public
  // key; a later change would invalidate it. X509_sign returns the signature's size, hence the
  // test against zero.
  if (X509_set_pubkey(x.get(), key.get()) != 1 ||
      X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return Error("Failed to generate self-signed cert");
  }

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key's PEM text is unencrypted and relies on the private file mode.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Error("Failed to generate self-signed cert");
  }
  return GeneratedPair{to_crlf(bio_text(cert_bio.get())), to_crlf(bio_text(key_bio.get()))};
}

Result<CertificatePaths> ensure_smartmic_certificate(const AppHandle& app,
                                                     const std::optional<std::string>& local_ip) {
  auto f = prepare_dir(app);
  if (!f) return std::move(f).error();
  std::error_code cert_ec, key_ec;
  // Doubles as the existence test for the certificate, since a missing file sets cert_ec.
  auto mtime = stdfs::last_write_time(f->cert, cert_ec);
  bool key_exists = stdfs::exists(f->key, key_ec);
  if (!cert_ec && key_exists && !key_ec) {
    auto modified = std::chrono::file_clock::to_sys(mtime);
    auto now = app.clock()->system_now();
    // A file dated in the future, as after the clock was set back, counts as age zero and is
    // reused. Only presence and age decide; `local_ip` matters only when a new pair is written.
    auto age = now > modified ? now - modified : std::chrono::system_clock::duration::zero();
    if (age <= std::chrono::seconds(kCertificateMaxAgeSeconds)) {
      QLOG_INFO(kTarget, "Reusing existing SmartMic TLS certificate");
      return CertificatePaths{f->cert, f->key};
    }
  }
  return write_new_pair(app, *f, local_ip);
}

Result<CertificatePaths> regenerate_smartmic_certificate(
    const AppHandle& app, const std::optional<std::string>& local_ip) {
  auto f = prepare_dir(app);
  if (!f) return std::move(f).error();
  return write_new_pair(app, *f, local_ip);
}

}  // namespace quorril::smartmic
