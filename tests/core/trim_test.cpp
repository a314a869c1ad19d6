// ASCII trimming: only the six ASCII space characters go, from the ends only.
#include "core/trim.h"

#include <gtest/gtest.h>

namespace quorril {
namespace {

TEST(TrimAsciiSpace, RemovesAsciiSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {" 192.168.1.5 ", "192.168.1.5"},
      {"\ttoken-a , b\r\n", "token-a , b"},
      {"x", "x"},
      // A no-break space is not ASCII space, and a byte of it is never cut.
      {"\xC2\xA0word\xC2\xA0", "\xC2\xA0word\xC2\xA0"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorril
