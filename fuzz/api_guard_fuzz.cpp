// The local API's Host and Origin guards. A Host or Origin the guard lets in
// always names a loopback host when read by the shared address reader, and
// the guards' answers do not depend on anything but the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/url.h"
#include "http_api/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool host_ok = http_api::host_allowed(text);
  if (host_ok) {
    auto host = url::parse_host_header(text);
    FUZZ_CHECK(host.ok() && url::is_loopback(*host));
  }
  FUZZ_CHECK(http_api::host_allowed(text) == host_ok);
  if (http_api::origin_allowed(text)) {
    auto u = url::parse(text);
    FUZZ_CHECK(u.ok() && u->host);
    if (u->host->kind != url::HostKind::Opaque) FUZZ_CHECK(url::is_loopback(*u->host));
    // The rebuilt address passes too: the guard judges the address, not its spelling.
    FUZZ_CHECK(http_api::origin_allowed(url::origin(*u)));
  }
  (void)http_api::is_allowed_origin(text);
  return 0;
}
