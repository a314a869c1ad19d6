// Text handed to the Win32 API in parts: no part ends with half of a
// surrogate pair, so each converts back to whole characters.
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"

namespace quorril::platform::windows {
namespace {

TEST(WholeUnits, APartNeverEndsBetweenTheHalvesOfAPair) {
  const std::wstring pair = to_wide("\xF0\x9F\x8E\xA4");  // U+1F3A4, two units
  ASSERT_EQ(pair.size(), 2u);
  struct Case {
    std::wstring text;
    size_t limit;
    size_t expected;
  };
  const Case cases[] = {
      {L"abcdef", 4, 4},
      {L"abc", 4, 3},                // shorter than a part: all of it
      {L"abc" + pair + L"d", 4, 3},  // the cut falls inside the pair
      {L"abc" + pair + L"d", 5, 5},  // right after it
      {L"ab" + pair + L"d", 4, 4},
      {pair + L"a", 1, 1},  // a part of one unit cannot hold the pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_units(c.text, c.limit), c.expected) << to_utf8(c.text) << " limit " << c.limit;
  }
}

TEST(WholeUnits, PartsOfALongTextOfPairsConvertBackWhole) {
  // One unit short of 16K letters, then pairs: the first cut of 16K units
  // falls inside a pair.
  std::string utf8(16 * 1024 - 1, 'a');
  for (int i = 0; i < 20000; ++i) utf8 += "\xF0\x9F\x8E\xA4";
  const std::wstring wide = to_wide(utf8);
  std::string back;
  for (size_t done = 0; done < wide.size();) {
    const size_t part = whole_units(std::wstring_view(wide).substr(done), 16 * 1024);
    ASSERT_GT(part, 0u);
    back += to_utf8(std::wstring_view(wide).substr(done, part));
    done += part;
  }
  // Compared without printing 96 KB of text.
  EXPECT_TRUE(back == utf8) << "the text came back as " << back.size() << " bytes, not "
                            << utf8.size() << " (a half pair comes back as U+FFFD)";
}

}  // namespace
}  // namespace quorril::platform::windows
