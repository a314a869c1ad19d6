// The address reader every security check shares: what host a text names,
// and the address rebuilt from it.
#include "core/url.h"

#include <gtest/gtest.h>

namespace quorril::url {
namespace {

// In http addresses a backslash ends the host as a slash does, so what follows it in the first row
// is path, although it holds an @. Without one, the text before the last @ is user information.
// Numeric hosts come out dotted: 0x7f.1 and 2130706433 (127 * 2^24 + 1) are both 127.0.0.1. In an
// IPv6 address the longest run of zeros is shortened, so 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
TEST(UrlParse, TheHostIsWhereABrowserWouldGo) {
  struct Case {
    const char* text;
    const char* origin;  // empty: no host; null: not a URL
    const char* href;    // null: not checked
  } cases[] = {
      {"http://127.0.0.2\\@evil.example/v1", "http://127.0.0.2",
       "http://127.0.0.2/@evil.example/v1"},
      {"http://evil.example@127.0.0.1:8080/x", "http://127.0.0.1:8080", nullptr},
      {"http://a@b@localhost/", "http://localhost", nullptr},
      {"http://127.0.0.1?@evil.example/", "http://127.0.0.1", "http://127.0.0.1?@evil.example/"},
      {"http://127.0.0.1#@evil.example/", "http://127.0.0.1", "http://127.0.0.1"},
      {"HTTP://LocalHost:80/a b", "http://localhost", "http://localhost/a%20b"},
      {"https://example.com:443", "https://example.com", "https://example.com"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1", "http://127.0.0.1/"},
      {"http://127.0.0.\t3/", "http://127.0.0.3", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1", nullptr},
      {"http://2130706433/", "http://127.0.0.1", nullptr},
      {"http://0177.0.0.1/", "http://127.0.0.1", nullptr},
      {"http://[0:0::1]:81/", "http://[::1]:81", nullptr},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]", nullptr},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]", nullptr},
      {"http:\\\\example.com\\api?q=\\", "http://example.com", "http://example.com/api?q=%5C"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example", nullptr},
      {"quorril://LocalHost/x", "quorril://LocalHost", nullptr},
      {"file:///etc/passwd", "", nullptr},
      {"file://localhost/x", "", nullptr},
      {"mailto:someone", "", nullptr},
      {"http://", nullptr, nullptr},
      {"http://[::1", nullptr, nullptr},
      {"http://256.0.0.1", nullptr, nullptr},
      {"http://1.2.3.4.5", nullptr, nullptr},
      {"http://localhost:65536", nullptr, nullptr},
      {"http://exa mple.com", nullptr, nullptr},
      {"localhost:80", nullptr, nullptr},  // "localhost" is taken as the scheme: no host
      {"//localhost", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse(c.text);
    if (c.origin == nullptr) {
      // Either outcome will do, a refusal or an address without a host. "localhost:80" needs the
      // second, because it can be read as a scheme and a path.
      EXPECT_FALSE(u.ok() && u->host) << c.text;
      continue;
    }
    // ASSERT and not EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().full();
    EXPECT_EQ(origin(*u), c.origin) << c.text;
    if (c.href != nullptr) {
      EXPECT_EQ(href(*u), c.href) << c.text;
    }
  }
}

// A check reads the text once and whoever uses the rebuilt address reads it again. If the two
// readings named different hosts, the check would have judged another address than the one used.
TEST(UrlParse, RebuiltAddressReadsTheSameAgain) {
  for (const char* text :
       {"http://127.0.0.2\\@evil.example/v1", "http://%6c%6f%63%61%6c%68%6f%73%74/",
        "http://[::1]:8080/a\\b?c#d", "https://0x7f.1/\xC3\xA9",
        // A file address without host or leading slash: its path never reads back as a host.
        "file:x", "file:?q"}) {
    auto first = parse(text);
    ASSERT_TRUE(first.ok()) << text;
    auto again = parse(href(*first));
    ASSERT_TRUE(again.ok()) << href(*first);
    EXPECT_EQ(origin(*again), origin(*first)) << text;
    EXPECT_EQ(href(*again), href(*first)) << text;
    // Compared on its own, so that a path which came back as a host is caught whatever origin()
    // makes of it.
    EXPECT_EQ(again->host.has_value(), first->host.has_value()) << text;
    // Backslashes of the input have become slashes or %5C in the rebuilt text, so the second
    // reading must find none.
    EXPECT_FALSE(again->had_backslash) << text;
  }
}

TEST(UrlParse, UserInformationAndBackslashesAreReported) {
  auto u = parse("http://user:pw@host/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_FALSE(u->had_backslash);
  EXPECT_TRUE(parse("http://host\\x")->had_backslash);
  // A fragment cannot change which host is named, so a backslash there is not reported.
  EXPECT_FALSE(parse("http://host/#\\")->had_backslash);  // only in the fragment
}

// Stricter than parse(): the forms that one converts, such as hexadecimal, a single number,
// leading zeros or percent escapes, are refused here. Spaces around the value, letter case and an
// empty port are tolerated. A port must be a number of at most 65535, and an IPv6 address needs
// its brackets.
TEST(HostHeader, OnlyPlainNamesAndDottedAddresses) {
  struct Case {
    const char* value;
    const char* host;  // serialised; null: refused
  } cases[] = {
      {"LocalHost:4800", "localhost"},
      {" 127.0.0.1 ", "127.0.0.1"},
      {"[::1]:4800", "[::1]"},
      {"[127.0.0.1]", "127.0.0.1"},
      {"api.example.com:", "api.example.com"},
      {"127.1", nullptr},
      {"0x7f000001", nullptr},
      {"2130706433", nullptr},
      {"127.000.0.1", nullptr},
      {"::1", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"localhost:http", nullptr},
      {"localhost:70000", nullptr},
      {"local%68ost", nullptr},
      {"user@localhost", nullptr},
      {"local\x7Fhost", nullptr},
      {"localh\xC3\xB6st", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto h = parse_host_header(c.value);
    if (c.host == nullptr) {
      EXPECT_FALSE(h.ok()) << c.value;
    } else {
      ASSERT_TRUE(h.ok()) << c.value;
      // The port is gone from the result. Brackets stay around an IPv6 address but are dropped
      // around a dotted one.
      EXPECT_EQ(serialize(*h), c.host) << c.value;
    }
  }
}

TEST(HostClass, LoopbackAndPrivateRanges) {
  struct Case {
    const char* text;
    bool loopback;
    bool local;
  } cases[] = {
      {"http://localhost", true, true},
      {"http://127.255.0.1", true, true},
      {"http://[::1]", true, true},
      {"http://10.1.2.3", false, true},
      {"http://172.16.0.1", false, true},
      {"http://172.31.255.255", false, true},
      {"http://172.32.0.1", false, false},
      {"http://192.168.0.1", false, true},
      {"http://192.169.0.1", false, false},
      {"http://0.0.0.0", false, false},
      {"http://[::ffff:127.0.0.1]", false, false},
      {"http://localhost.", false, false},
      {"http://a.localhost", false, false},
      {"quorril://localhost", false, false},  // opaque: the caller decides
  };
  for (const auto& c : cases) {
    auto u = parse(c.text);
    // Both the result and its host are required before the host is dereferenced below.
    ASSERT_TRUE(u.ok() && u->host) << c.text;
    EXPECT_EQ(is_loopback(*u->host), c.loopback) << c.text;
    EXPECT_EQ(is_local(*u->host), c.local) << c.text;
  }
}

}  // namespace
}  // namespace quorril::url
