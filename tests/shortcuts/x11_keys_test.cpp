// The X11 key-state backend against a real X server (started by
// x11_keys_test.sh); keys are pressed with xdotool through XTest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

std::string field_text(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool field_becomes(const char* path, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (field_text(path) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A reserved chord no longer reaches the focused window (Ctrl+Backspace
// would delete the previous word), whatever the lock keys, while its keys
// still read as down; released, the chord reaches the window again.
TEST(X11Keys, ReservedChordsDoNotReachTheFocusedWindow) {
  const char* field = std::getenv("QUORRIL_TEST_FIELD");
  if (field == nullptr) GTEST_SKIP() << "no test window";
  auto keys = open_x11_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().full();
  // What earlier tests typed into it, and the menu their right click opened.
  xdotool("key Escape key ctrl+a BackSpace");
  ASSERT_TRUE(field_becomes(field, ""));
  xdotool("type 'hello big world'");
  ASSERT_TRUE(field_becomes(field, "hello big world")) << field_text(field);

  ASSERT_TRUE(keys->grab->set_grabbed_chords({{17, 8}, {17, 32}}).ok());
  for (const char* lock : {"", "Num_Lock", "Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    if (*lock != '\0') xdotool(std::string("key ") + lock);
    xdotool("keydown ctrl+BackSpace");
    EXPECT_TRUE(reads(*keys->keyboard, 8, true));
    EXPECT_TRUE(reads(*keys->keyboard, 17, true));
    xdotool("keyup BackSpace keyup ctrl");
    EXPECT_TRUE(reads(*keys->keyboard, 8, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(field_text(field), "hello big world");
  }
  xdotool("key Caps_Lock");  // back to no lock key

  // Another program's reservation is reported; the free chords are taken.
  auto other = open_x11_keys();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->grab->set_grabbed_chords({{17, 116}}).ok());
  auto r = keys->grab->set_grabbed_chords({{17, 116}, {17, 8}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Key chords held by another program: 17+116");
  xdotool("key ctrl+BackSpace");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(field_text(field), "hello big world");

  ASSERT_TRUE(keys->grab->set_grabbed_chords({}).ok());
  xdotool("key ctrl+BackSpace");
  EXPECT_TRUE(field_becomes(field, "hello big ")) << field_text(field);
}

TEST(X11Keys, NoDisplayIsAnError) {
  auto keys = open_x11_keys(":9999");
  EXPECT_FALSE(keys.ok());
}

}  // namespace
}  // namespace quorril::platform::linux_x11
