// Addresses as users paste them and browsers send them. A parsed address,
// rebuilt with href and read again, names the same origin and the same
// address: what the guards judge is what a client library is handed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = url::parse(text); u.ok()) {
    const std::string rebuilt = url::href(*u);
    auto again = url::parse(rebuilt);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(url::href(*again) == rebuilt);
    FUZZ_CHECK(url::origin(*again) == url::origin(*u));
    FUZZ_CHECK(again->host.has_value() == u->host.has_value());
    FUZZ_CHECK(again->port == u->port);
    // The host read back from its own serialised form is judged the same.
    if (u->host && u->host->kind != url::HostKind::Opaque) {
      if (auto h = url::parse_host_header(url::serialize(*u->host)); h.ok()) {
        FUZZ_CHECK(url::is_loopback(*h) == url::is_loopback(*u->host));
        FUZZ_CHECK(url::is_local(*h) == url::is_local(*u->host));
      }
    }
  }
  if (auto h = url::parse_host_header(text); h.ok()) (void)url::is_loopback(*h);
  return 0;
}
