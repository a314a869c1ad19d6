// The one reader of addresses for every decision that depends on where a
// request comes from or goes to: the local API's Host and Origin guard, the
// language-model server checks (which host may receive the API key), and
// the Origin check of the phone server's WebSocket. Two readers that could
// disagree about one text would let an address pass one check and reach
// another host, so nothing else in the code base parses a URL or a host to
// decide something.
//
// `parse` follows the WHATWG URL Standard (what browsers send in Origin and
// what users paste) for the authority part: for the special schemes (http,
// https, ws, wss, ftp, file) slashes and backslashes after the scheme, the
// last "@" ending the user information, "/", "\", "?" and "#" ending the
// authority, hosts percent-decoded, mapped to ASCII and lower-cased, IPv4
// numbers in decimal, octal or hexadecimal parts, IPv6 in brackets. Other
// schemes keep their host as an opaque text. `parse_host_header` is the
// strict reader for an HTTP Host header (a name, dotted-decimal IPv4 or a
// bracketed address, and an optional port).
//
// `href` rebuilds an address from the parse: hand that, never the original
// text, to a client library, so that the host contacted is the host judged.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::url {

enum class HostKind {
  Domain,  // ASCII, lower case
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special scheme, as written
};

struct Host {
  HostKind kind = HostKind::Domain;
  std::string name;  // Domain and Opaque
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

struct Url {
  std::string scheme;  // lower case
  bool special = false;
  std::string username;  // as written (percent-encoded)
  std::string password;
  std::optional<Host> host;      // absent: no host ("mailto:x", "file:///p")
  std::optional<uint16_t> port;  // absent: none or the scheme's default
  std::string path;              // from the first "/" (or "\") on, query included
  bool had_backslash = false;    // a "\" anywhere before the fragment
};

// Fails with a short reason when the text is not an absolute URL.
Result<Url> parse(std::string_view text);

// A Host header value: white space around it is ignored; the host is a name
// (letters, digits, "-", "." and "_"), four dotted decimal numbers without
// leading zeros, or a bracketed IPv6 (or dotted IPv4) address; the port, if
// any, is decimal. Anything else fails.
Result<Host> parse_host_header(std::string_view value);

// The default port of a special scheme (80 for http and ws, 443 for https
// and wss, 21 for ftp), or nothing.
std::optional<uint16_t> default_port(std::string_view scheme);

// localhost, 127.0.0.0/8 or ::1. An opaque host is never loopback.
bool is_loopback(const Host& host);
// Loopback or a private address: localhost, ::1, 10/8, 127/8, 172.16/12
// and 192.168/16.
bool is_local(const Host& host);

// The host as it is written in a URL: the name, dotted decimal, or the
// bracketed, compressed IPv6 form.
std::string serialize(const Host& host);

// "scheme://host[:port]", the port left out when it is the default one;
// empty for an address without a host.
std::string origin(const Url& url);

// The address rebuilt from the parse, without the fragment: scheme "://",
// user information when present, the serialised host, the port, then the
// path with every "\" before the query turned into "/" (special schemes)
// and control characters, spaces, non-ASCII bytes and any remaining "\"
// percent-encoded.
std::string href(const Url& url);

}  // namespace quorril::url
