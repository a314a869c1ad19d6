// The parts of a server address the language-model code checks before it
// sends anything: scheme, user information and host. The parsing follows
// the WHATWG URL Standard for the schemes http and https (slashes and
// backslashes after the scheme, the last "@" ending the user information,
// hosts lower-cased and mapped to ASCII, IPv4 numbers in decimal, octal or
// hexadecimal parts, IPv6 in brackets); other schemes are only recognised
// by name. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::llm {

enum class HostKind { None, Domain, Ipv4, Ipv6 };

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;  // the domain (ASCII, lower case); empty for addresses
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
  std::optional<uint16_t> port;
};

// Fails (with a short reason) when the text is not a URL.
Result<ParsedUrl> parse_url(std::string_view text);

// The loopback and private addresses a key may travel to in the clear:
// ::1, 10/8, 127/8, 172.16/12 and 192.168/16.
bool is_local_ipv4(uint32_t address);
bool is_local_ipv6(const std::array<uint16_t, 8>& address);

}  // namespace quorril::llm
