// The HTTPS server against curl and openssl: routes, methods, security
// headers, ALPN, HTTP/2, the certificate, and the "/ws" handshake checks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "server_fixture.h"
#include "smartmic/server.h"

namespace quorril::smartmic::testing {
namespace {

class HttpsServer : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start_server();
  }
};

void expect_security_headers(const CurlReply& r, const std::string& what) {
  EXPECT_EQ(r.headers.count("x-frame-options") ? r.headers.at("x-frame-options") : "", "DENY")
      << what;
  EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "",
            "nosniff")
      << what;
}

TEST_F(HttpsServer, ServesEveryPhoneFileOverHttp1AndHttp2) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/?lang=fr", "index.html", "text/html; charset=utf-8"},
      {"/manifest.json", "manifest.json", "application/manifest+json"},
      {"/sw.js", "sw.js", "application/javascript"},
      {"/smartmic.js", "smartmic.js", "application/javascript"},
      {"/smartmic.css", "smartmic.css", "text/css"},
      {"/icon-192.png", "icon-192.png", "image/png"},
      {"/icon-512.png", "icon-512.png", "image/png"},
  };
  for (const char* protocol : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      auto r = curl(c.path, protocol);
      std::string what = std::string(protocol) + " " + c.path;
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.headers["content-type"], c.type) << what;
      EXPECT_EQ(r.body, std::string("content of ") + c.file) << what;
      expect_security_headers(r, what);
      EXPECT_EQ(r.headers.count("cache-control") + r.headers.count("etag"), 0u) << what;
    }
  }
  EXPECT_EQ(curl("/", "--http2").http_version, "2");
  EXPECT_EQ(curl("/", "--http1.1").http_version, "1.1");
}

TEST_F(HttpsServer, RefusesUnknownPathsAndMethods) {
  for (const char* protocol : {"--http1.1", "--http2"}) {
    for (const char* path : {"/index.html", "/ws/", "/nothing", "/smartmic/index.html"}) {
      auto r = curl(path, protocol);
      std::string what = std::string(protocol) + " " + path;
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body, "") << what;
      expect_security_headers(r, what);
    }
    auto post = curl("/", std::string(protocol) + " -X POST");
    EXPECT_EQ(post.status, 405) << protocol;
    EXPECT_EQ(post.headers["allow"], "GET,HEAD") << protocol;
    expect_security_headers(post, protocol);
  }
}

TEST_F(HttpsServer, HeadAnswersLikeGetWithoutTheBody) {
  for (const char* protocol : {"--http1.1", "--http2"}) {
    auto r = curl("/", std::string(protocol) + " -I");
    EXPECT_EQ(r.status, 200) << protocol;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << protocol;
    EXPECT_EQ(r.headers["content-length"],
              std::to_string(std::string("content of index.html").size()));
    expect_security_headers(r, protocol);
  }
}

TEST_F(HttpsServer, MissingOrUnreadableFilesFailOnlyTheirRoute) {
  log::Capture logs;
  std::filesystem::remove(resources() / "sw.js");
  std::filesystem::remove(resources() / "index.html");
  std::filesystem::create_directory(resources() / "index.html");
  auto missing = curl("/sw.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Resource not found: smartmic/sw.js"));
  auto dir = curl("/");
  EXPECT_EQ(dir.status, 500);
  EXPECT_EQ(dir.body, "Internal server error");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to read resource smartmic/index.html"));
  EXPECT_EQ(curl("/smartmic.css").status, 200);
  // A replaced file is served in its new form at once.
  write_text(resources() / "smartmic.css", "body{}");
  EXPECT_EQ(curl("/smartmic.css").body, "body{}");
}

TEST_F(HttpsServer, AlpnChoosesH2First) {
  std::string out =
      run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                  " -alpn h2,http/1.1 2>&1");
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  std::string only11 =
      run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                  " -alpn http/1.1 2>&1");
  EXPECT_NE(only11.find("ALPN protocol: http/1.1"), std::string::npos) << only11;
  std::string tls12 = run_command("echo | timeout 10 openssl s_client -tls1_2 -connect 127.0.0.1:" +
                                  std::to_string(port_) + " 2>&1");
  EXPECT_NE(tls12.find("TLSv1.2"), std::string::npos) << tls12;
}

TEST_F(HttpsServer, CertificateCarriesItsFieldsAndNothingElse) {
  auto pem = data_dir() / "smartmic/cert.pem";
  std::string text = run_command("openssl x509 -text -noout -in '" + pem.string() + "'");
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  auto san = text.find("X509v3 Subject Alternative Name");
  ASSERT_NE(san, std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:127.0.0.1, DNS:localhost"),
            std::string::npos)
      << text;
  // The names are the only extension.
  size_t count = 0;
  for (size_t p = text.find("X509v3 "); p != std::string::npos; p = text.find("X509v3 ", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << "only \"X509v3 extensions\" and the names: " << text;
  EXPECT_NE(text.find("Version: 3"), std::string::npos);

  // Serial: SHA-256 of the public point, first 20 bytes, top bit cleared.
  std::string bytes = run_command("cat '" + pem.string() + "'");
  EXPECT_NE(bytes.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EVP_PKEY* key = X509_get0_pubkey(x);
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &len), 1);
  unsigned char digest[32];
  SHA256(point, len, digest);
  digest[0] &= 0x7F;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                  static_cast<size_t>(ASN1_STRING_length(serial)));
  std::string want(reinterpret_cast<const char*>(digest), 20);
  // A leading zero byte of the digest shortens the DER integer.
  while (!want.empty() && want.front() == '\0') want.erase(0, 1);
  EXPECT_EQ(got, want);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;  // ten calendar years
  EXPECT_EQ(secs, 0);
  X509_free(x);
}

TEST_F(HttpsServer, KeyFileAndFolderArePrivate) {
  auto dir = data_dir() / "smartmic";
  using std::filesystem::perms;
  auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & perms::all;
  };
  EXPECT_EQ(mode(dir), perms::owner_all);
  EXPECT_EQ(mode(dir / "key.pem"), perms::owner_read | perms::owner_write);
  std::string key = run_command("cat '" + (dir / "key.pem").string() + "'");
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);
}

TEST_F(HttpsServer, WebSocketHandshakeChecksTheToken) {
  const std::string good = token();
  struct Case {
    const char* rule;
    json protocols;
    std::string query;
    int status;  // 101 when accepted
    std::string body;
    std::string echoed;  // the chosen subprotocol
  };
  const Case cases[] = {
      {"token as the only subprotocol is echoed", json::array({good}), "", 101, "", good},
      {"token in the query, no subprotocol named", json::array(), "?token=" + good, 101, "", ""},
      {"the subprotocol wins over a valid query token", json::array({"wrong"}), "?token=" + good,
       401, "Invalid token", ""},
      {"no token at all", json::array(), "", 400, "Missing token", ""},
      {"an empty query token is looked up", json::array(), "?token=", 401, "Invalid token", ""},
      {"the later of two query tokens counts", json::array(), "?token=x&token=" + good, 101, "",
       ""},
      {"an unknown token", json::array({"not-a-token"}), "", 401, "Invalid token", ""},
  };
  for (const auto& c : cases) {
    auto p =
        phone({{"protocols", c.protocols}, {"steps", json::array({{{"close", true}}})}}, c.query);
    p->wait_done();
    if (c.status == 101) {
      auto open = p->first("open");
      ASSERT_TRUE(open) << c.rule;
      EXPECT_EQ((*open)["protocol"], c.echoed) << c.rule;
      auto upgrade = p->first("upgrade");
      ASSERT_TRUE(upgrade) << c.rule;
      EXPECT_EQ((*upgrade)["headers"].value("x-frame-options", ""), "DENY") << c.rule;
      EXPECT_EQ((*upgrade)["headers"].value("x-content-type-options", ""), "nosniff") << c.rule;
    } else {
      auto refused = p->first("refused");
      ASSERT_TRUE(refused) << c.rule;
      EXPECT_EQ((*refused)["status"], c.status) << c.rule;
      EXPECT_EQ((*refused)["body"], c.body) << c.rule;
      EXPECT_EQ((*refused)["headers"].value("x-frame-options", ""), "DENY") << c.rule;
    }
  }
}

TEST_F(HttpsServer, WebSocketRefusesAForeignOrigin) {
  auto foreign = phone({{"protocols", json::array({token()})},
                        {"origin", "https://evil.example"},
                        {"steps", json::array()}});
  foreign->wait_done();
  auto refused = foreign->first("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403);
  auto own = phone({{"protocols", json::array({token()})},
                    {"origin", base()},
                    {"steps", json::array({{{"expect", "modes"}}})}});
  own->wait_done();
  EXPECT_TRUE(own->first("open"));
}

TEST_F(HttpsServer, WsOverHttp2OrWithoutUpgradeIsABadRequest) {
  EXPECT_EQ(curl("/ws", "--http2").status, 400);
  EXPECT_EQ(curl("/ws", "--http1.1").status, 400);
  EXPECT_EQ(curl("/ws", "--http1.1 -X POST").status, 405);
}

TEST(HandshakeToken, PicksTheFirstNonEmptyPiece) {
  std::map<std::string, std::string> query{{"token", "from-query"}};
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{" , tok , other"}, "tok"},
      {{" , ,  "}, "from-query"},
      {{"bad\x01line", "second"}, "second"},
      {{}, "from-query"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_token(c.lines, query), c.token);
  EXPECT_EQ(handshake_token({}, {}), std::nullopt);
  EXPECT_TRUE(offers_token_as_subprotocol({"a, tok"}, "tok"));
  EXPECT_FALSE(offers_token_as_subprotocol({"a", "tok"}, "tok"));
}

TEST(OriginCheck, OnlyThisServersOwnPage) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:4801", true},  // not a browser
      {"https://127.0.0.1:4801", "127.0.0.1:4801", true},
      {"HTTPS://127.0.0.1:4801", "127.0.0.1:4801", true},
      {"https://192.168.1.20", "192.168.1.20:443", true},
      {"http://127.0.0.1:4801", "127.0.0.1:4801", false},
      {"https://127.0.0.1:4802", "127.0.0.1:4801", false},
      {"https://evil.example", "127.0.0.1:4801", false},
      {"https://127.0.0.1:4801@evil.example", "127.0.0.1:4801", false},
      {"null", "127.0.0.1:4801", false},
      {"https://127.0.0.1:4801", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_is_own_page(c.origin, c.host), c.allowed)
        << c.origin.value_or("(none)") << " for " << c.host;
  }
}

TEST(QueryDecoding, FormRules) {
  auto q = decode_query("token=a%2Bb+c&x=1&token=d%20e&broken=%zz");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["token"], "d e");
  EXPECT_EQ((*q)["broken"], "%zz");
  EXPECT_FALSE(decode_query("token=%ff"));  // not UTF-8
}

}  // namespace
}  // namespace quorril::smartmic::testing
