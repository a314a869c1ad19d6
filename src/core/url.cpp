/*
 * Parses URLs and Host header values into structured hosts, classifies those hosts and writes them
 * back as text. parse() cuts the text into scheme, user info, host, port and path, then sends the
 * host to parse_special_host() or parse_opaque_host(), depending on the scheme.
 * parse_host_header() shares the port splitting and the address parsers but accepts a narrower set
 * of names. The path keeps its query and fragment as raw text until href() encodes it. The helpers
 * share no state, and failures come back as an Error or an empty optional.
 */
#include "core/url.h"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <vector>

namespace quorril::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex() has accepted; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes in a single pass and leaves a malformed escape as it stands: "%41" becomes "A", "%4"
// stays "%4", and "%2541" becomes "%41" without being decoded again.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// '%' is in the list because special hosts are tested after decoding, when a remaining '%' belongs
// to no valid escape. parse_opaque_host() does not decode and exempts it.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached by a bare "0x", which counts as zero. A single "0" is too short for either prefix test
  // and is read as decimal.
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * radix + d;
    // Without the cap a long run of digits could wrap round 64 bits to a small number that looks
    // valid. The capped value is above every limit in parse_ipv4(), and further digits push it
    // over the cap again, so it stays too big while they are still checked.
    if (value > 0xFFFFFFFFFULL) value = 0x1000000000ULL;  // saturate: already too big
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked. Empty parts are kept: "a..b"
// gives three parts, and "a." ends with an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave. With n numbers it must stay
  // below 256^(5-n): "127.1" has two, so the limit is 2^24 and the result is 127 << 24 plus 1,
  // which is 127.0.0.1. The check for at most four parts keeps the shift between 8 and 32 bits.
  uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// `piece` is the index of the next 16-bit group to fill, and `compress` is the index just after
// the "::", or -1 while none has been seen. Groups are stored from the left, and those after the
// "::" are moved to the right end once the input is used up.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // Gives a NUL past the end, which is no hex digit, colon or dot, so looking ahead needs no
  // bounds checks.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one zero group itself, so `piece` moves on before its position is noted.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (ipv4_piece == -1) {
            // A value of 0 followed by another digit means a leading zero, which is refused: "0"
            // is valid here, "01" is not.
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one group: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The
        // group index therefore moves on after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:2:", has no group after it. For "1::" the second colon
      // is still to come and is handled at the top of the loop.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups after the "::" to the end, last one first. For "1::2" the 2 sits at index 2
    // with `compress` 2 and `piece` 3, so one swap puts it at index 7 and the zeros fill the gap.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Plain ASCII names are only lowercased and skip ICU. Names with other characters, or with "xn--"
// in them, go through the UTS 46 mapping, which can fail.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out;
    for (char c : domain) out.push_back(lower(c));
    // Labels in the ACE form still need the full mapping check.
    if (out.find("xn--") == std::string::npos) return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // The ASCII form can be longer than the UTF-8 input, hence the spare room. If it were still too
  // small, ICU would report an overflow as a failure status and the name would be refused instead
  // of cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and label length are not errors for web addresses.
  uint32_t errors = info.errors & ~(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_EMPTY_LABEL);
  // ICU reports faults in the name itself through `info.errors` while `status` still says success,
  // so both have to be tested.
  if (errors != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // The mapping drops some characters altogether, such as the soft hyphen, so a non-empty input
  // can end up empty. The empty-label error is masked out above, which leaves this test to catch
  // it.
  if (out.empty()) return std::nullopt;
  return out;
}

Error bad(const char* why) { return Error(why); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Result<uint16_t> parse_port(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return bad("invalid port number");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps `value` far from overflow however long the text is. Empty
    // text passes and gives 0, so a caller that must tell "no port" from port 0 checks for it
    // first, as parse() does.
    if (value > 65535) return bad("invalid port number");
  }
  return static_cast<uint16_t>(value);
}

// Splits "host[:port]" (the host possibly bracketed); the port text is
// absent when no colon follows the host.
Result<std::pair<std::string_view, std::optional<std::string_view>>> split_host_port(
    std::string_view hostport) {
  std::string_view host = hostport;
  std::optional<std::string_view> port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("invalid IPv6 address");
    // The brackets stay on the host, because the callers recognise an IPv6 address by its leading
    // '['.
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port number");
      port = after.substr(1);
    }
  } else if (size_t c = hostport.find(':'); c != std::string_view::npos) {
    // Cuts at the first colon, so an IPv6 address without brackets does not get through: "::1"
    // gives an empty host, and "a:1:2" gives the port text "1:2", which parse_port() refuses.
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  return std::make_pair(host, port);
}

// `text` must not be empty, since its first character is read at once; parse() tests for that
// before the call.
Result<Host> parse_special_host(std::string_view text) {
  Host host;
  if (text.front() == '[') {
    if (text.back() != ']') return bad("invalid IPv6 address");
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return bad("invalid IPv6 address");
    host.kind = HostKind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return bad("invalid international domain name");
  // Has to follow the decoding and the mapping, since either can produce a delimiter: "a%2Fb"
  // decodes to "a/b" and is refused here.
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return bad("invalid domain character");
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return bad("invalid IPv4 address");
    host.kind = HostKind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = HostKind::Domain;
  host.name = std::move(*ascii);
  return host;
}

// Hosts of other schemes keep their case and their percent escapes, and bytes above 0x7F are
// accepted unchanged. Only the bracketed IPv6 form is interpreted.
Result<Host> parse_opaque_host(std::string_view text) {
  if (text.front() == '[') return parse_special_host(text);
  for (unsigned char c : text) {
    if (c != '%' && forbidden_domain_char(c)) return bad("invalid host character");
  }
  Host host;
  host.kind = HostKind::Opaque;
  host.name = std::string(text);
  return host;
}

// Four decimal numbers 0..255 without leading zeros.
std::optional<uint32_t> strict_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.size() != 4) return std::nullopt;
  uint32_t out = 0;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    uint32_t v = 0;
    for (char c : p) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
  }
  return out;
}

void append_encoded(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are removed.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  // The views below point into this local string, so whatever goes into the Url has to be copied
  // into a string of its own.
  std::string text;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  if (text.empty() || !is_alpha(text[0])) return bad("relative URL without a base");
  size_t colon = 0;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return bad("relative URL without a base");

  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(text[i]));
  url.special = is_special(url.scheme);
  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  // Looks only at the part before '#', so a backslash in the fragment does not set the flag.
  url.had_backslash = rest.substr(0, rest.find('#')).find('\\') != std::string_view::npos;
  // For special schemes a backslash counts as a slash. They also accept any number of slashes
  // after the colon, even none, so "http:example.com" still has a host. "file" needs two to have
  // an authority, and other schemes need exactly "//"; without them the rest becomes the path.
  auto slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };

  if (url.scheme == "file") {
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) {
      url.path = std::string(rest);
      return url;
    }
    rest.remove_prefix(2);
  } else if (url.special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") {
      url.path = std::string(rest);
      return url;
    }
    rest.remove_prefix(2);
  }
  size_t end = rest.find_first_of(url.special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  // The delimiter stays at the front, so `path` may begin with '/', '?' or '#' and holds the query
  // and fragment too.
  url.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));

  std::string_view hostport = authority;
  // The last '@' ends the user info, so an earlier one belongs to it: "a@b@host" has the user name
  // "a@b" and the host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    size_t c = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
    if (hostport.empty()) return bad("empty host");
  }
  auto split = split_host_port(hostport);
  if (!split) return std::move(split).error();
  auto [host_text, port_text] = *split;
  if (port_text && !port_text->empty()) {
    auto port = parse_port(*port_text);
    if (!port) return std::move(port).error();
    if (*port != default_port(url.scheme)) url.port = *port;
  }
  if (host_text.empty()) {
    if (url.scheme == "file" && !port_text) return url;
    return bad("empty host");
  }
  auto host = url.special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return std::move(host).error();
  // A file URL's "localhost" names no host.
  if (url.scheme == "file" && host->kind == HostKind::Domain && host->name == "localhost") {
    return url;
  }
  url.host = std::move(*host);
  return url;
}

Result<Host> parse_host_header(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (unsigned char c : value) {
    // Catches spaces inside the value, control characters and non-ASCII bytes. Nothing is
    // percent-decoded or mapped here, so an international name has to arrive in its "xn--" form.
    if (c <= 0x20 || c >= 0x7F) return bad("invalid host character");
  }
  auto split = split_host_port(value);
  if (!split) return std::move(split).error();
  auto [text, port] = *split;
  if (port) {
    // The port is only validated; the returned Host does not carry it. An empty port, as in
    // "host:", is accepted.
    if (auto p = parse_port(*port); !p) return std::move(p).error();
  }
  if (text.empty()) return bad("empty host");
  Host host;
  if (text.front() == '[') {
    if (text.back() != ']') return bad("invalid IPv6 address");
    std::string_view inner = text.substr(1, text.size() - 2);
    if (auto v4 = strict_ipv4(inner)) {
      host.kind = HostKind::Ipv4;
      host.ipv4 = *v4;
    } else if (auto v6 = parse_ipv6(inner)) {
      host.kind = HostKind::Ipv6;
      host.ipv6 = *v6;
    } else {
      return bad("invalid IPv6 address");
    }
    return host;
  }
  if (auto v4 = strict_ipv4(text)) {
    host.kind = HostKind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') {
      return bad("invalid host character");
    }
  }
  std::string name;
  for (char c : text) name.push_back(lower(c));
  // What a browser would read as an address (127.1, 0x7f000001) is no name.
  if (ends_in_number(name)) return bad("invalid IPv4 address");
  host.kind = HostKind::Domain;
  host.name = std::move(name);
  return host;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Names are compared as text and never resolved. The exact comparison is enough because both
// parsers lowercase domain names. For IPv4 the whole 127.x.x.x block counts, for IPv6 only ::1.
bool is_loopback(const Host& host) {
  switch (host.kind) {
    case HostKind::Domain:
      return host.name == "localhost";
    case HostKind::Ipv4:
      return (host.ipv4 >> 24) == 127;
    case HostKind::Ipv6: {
      for (size_t i = 0; i < 7; ++i) {
        if (host.ipv6[i] != 0) return false;
      }
      return host.ipv6[7] == 1;
    }
    case HostKind::Opaque:
      return false;
  }
  return false;
}

bool is_local(const Host& host) {
  if (is_loopback(host)) return true;
  if (host.kind != HostKind::Ipv4) return false;
  uint32_t o1 = host.ipv4 >> 24, o2 = (host.ipv4 >> 16) & 0xFF;
  return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

std::string serialize(const Host& host) {
  switch (host.kind) {
    case HostKind::Domain:
    case HostKind::Opaque:
      return host.name;
    case HostKind::Ipv4:
      return fmt::format("{}.{}.{}.{}", host.ipv4 >> 24, (host.ipv4 >> 16) & 0xFF,
                         (host.ipv4 >> 8) & 0xFF, host.ipv4 & 0xFF);
    case HostKind::Ipv6: {
      // The first longest run of two or more zero pieces becomes "::".
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && host.ipv6[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and starting from a
        // length of 1 leaves a lone zero written as "0".
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j == i ? i + 1 : j;
      }
      std::string out = "[";
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          // A group before the run has already written its own colon, so one more completes the
          // "::"; at the start both are needed. For 1:0:0:0:0:0:0:2 the output grows as "1:",
          // "1::", "1::2".
          out += i == 0 ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        out += fmt::format("{:x}", host.ipv6[i]);
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
  }
  return {};
}

// Gives an empty string for a URL without a host, so two such URLs compare equal by origin;
// callers have to treat the empty result separately.
std::string origin(const Url& url) {
  if (!url.host) return {};
  std::string out = url.scheme + "://" + serialize(*url.host);
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += serialize(*url.host);
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.scheme == "file") {
    out += "//";
    // "file:x" has the path "x": written after "//" it would read as a host.
    if (!url.path.starts_with('/') && !url.path.starts_with('\\')) out += '/';
  }
  std::string_view path = url.path;
  // The fragment is dropped from the result, while the query stays.
  path = path.substr(0, path.find('#'));
  size_t query = path.find('?');
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // In a special URL a backslash becomes '/' only before the '?'; inside the query it is written
    // as %5C. Without a query `query` is npos, so the whole path qualifies. A '%' passes through
    // unchanged, which keeps existing escapes from being encoded twice.
    if (c == '\\' && url.special && i < query) {
      out.push_back('/');
    } else if (c <= 0x20 || c >= 0x7F || c == '\\') {
      append_encoded(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace quorril::url
