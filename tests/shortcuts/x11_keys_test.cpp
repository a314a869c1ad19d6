// The X11 key-state backend against a real X server (started by
// x11_keys_test.sh); keys are pressed with xdotool through XTest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/x11_keys.h"
#include "shortcuts/types.h"

namespace quorril::platform::linux_x11 {
namespace {

void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

// The events of xdotool's own connection reach the server's key state
// shortly after it exits; wait up to 2 s for the expected state.
bool reads(KeyboardState& kb, uint16_t vk, bool down) {
  for (int i = 0; i < 200; ++i) {
    if (kb.is_key_down(vk) == down) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(X11Keys, KeysModifiersAndButtonsReadAsWindowsCodes) {
  auto keys = open_x11_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().full();
  KeyboardState& kb = *keys->keyboard;
  struct Case {
    const char* keysym;
    std::vector<uint16_t> down;
  } cases[] = {
      {"Control_L", {17, 162}},
      {"Control_R", {17, 163}},
      {"Shift_L", {16, 160}},
      {"Alt_L", {18, 164}},
      {"Super_L", {91}},
      {"space", {32}},
      {"a", {65}},
      {"1", {49}},
      {"F9", {120}},
      {"BackSpace", {8}},
      {"minus", {189}},
      {"grave", {192}},
      {"KP_Add", {107}},
      {"Return", {13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    for (uint16_t vk : c.down) EXPECT_TRUE(reads(kb, vk, false)) << vk;
    xdotool(std::string("keydown ") + c.keysym);
    for (uint16_t vk : c.down) EXPECT_TRUE(reads(kb, vk, true)) << vk;
    xdotool(std::string("keyup ") + c.keysym);
    for (uint16_t vk : c.down) EXPECT_TRUE(reads(kb, vk, false)) << vk;
  }
  xdotool("mousemove 10 10 mousedown 1");
  EXPECT_TRUE(reads(kb, 1, true));
  EXPECT_FALSE(kb.is_key_down(2));
  xdotool("mouseup 1 mousedown 3");
  EXPECT_TRUE(reads(kb, 1, false));
  EXPECT_TRUE(reads(kb, 2, true));
  xdotool("mouseup 3");
  EXPECT_TRUE(reads(kb, 2, false));
  EXPECT_FALSE(kb.is_key_down(0));
  EXPECT_FALSE(kb.is_key_down(300));
}

TEST(X11Keys, PunctuationPositionsFollowTheLayout) {
  auto keys = open_x11_keys();
  ASSERT_TRUE(keys.ok());
  KeyLayout* layout = keys->layout.get();
  // The server's default layout is US.
  EXPECT_EQ(shortcuts::parse_binding("minus", layout), shortcuts::KeyList{189});
  EXPECT_EQ(shortcuts::parse_binding("intlbackslash", layout), shortcuts::KeyList{226});
  EXPECT_EQ(shortcuts::vk_to_key_name(192, layout), "backquote");
  EXPECT_EQ(layout->scan_code_to_vk(30), 65u);  // the key of "a"
}

TEST(X11Keys, NoDisplayIsAnError) {
  auto keys = open_x11_keys(":9999");
  EXPECT_FALSE(keys.ok());
}

}  // namespace
}  // namespace quorril::platform::linux_x11
