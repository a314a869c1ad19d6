#include <gtest/gtest.h>

#include "platform/memory/fake_key_layout.h"
#include "shortcuts/types.h"

namespace quorril::shortcuts {
namespace {

TEST(BindingSyntax, ParsesAndRendersCanonically) {
  struct Case {
    const char* text;
    KeyList keys;
    const char* canonical;
  } cases[] = {
      {"Ctrl + Shift + Space", {17, 16, 32}, "ctrl+shift+space"},
      {"control+return", {17, 13}, "ctrl+enter"},
      {"meta+x", {91, 88}, "win+x"},
      {"super+cmd+command+win", {91}, "win"},
      {"up", {38}, "arrowup"},
      {"space+ctrl", {32, 17}, "space+ctrl"},  // no reordering
      {"ctrl+ctrl+a", {17, 65}, "ctrl+a"},
      {"a+A", {65}, "a"},
      {"ctrl++a", {17, 65}, "ctrl+a"},
      {"ctrl+a+", {17, 65}, "ctrl+a"},
      // A part outside the vocabulary refuses the whole chord rather than
      // leaving the modifiers alone.
      {"ctrl+foo+a", {}, ""},
      {"ctrl+foo", {}, ""},
      {"ctrl+shift+capslock", {}, ""},
      {"foo", {}, ""},
      {"", {}, ""},
      {"   ", {}, ""},
      {"f20", {131}, "f20"},
      {"f21", {}, ""},
      {"ctrl+f21", {}, ""},
      {"f0", {}, ""},
      {"f01", {}, ""},
      {"kp0+kp9", {96, 105}, "kp0+kp9"},
      {"kpmultiply+kpplus+kpminus+kpdivide",
       {106, 107, 109, 111},
       "kpmultiply+kpplus+kpminus+kpdivide"},
      {"esc+del+ins+return", {27, 46, 45, 13}, "escape+delete+insert+enter"},
      {"pageup+pagedown+home+end", {33, 34, 36, 35}, "pageup+pagedown+home+end"},
      {"pause+scrolllock+tab+backspace", {19, 145, 9, 8}, "pause+scrolllock+tab+backspace"},
      {"mousebutton1+mousebutton5", {1, 6}, "mousebutton1+mousebutton5"},
      {"mousebutton4+mousebutton3+mousebutton2",
       {5, 4, 2},
       "mousebutton4+mousebutton3+mousebutton2"},
      {"menu+alt+0+9", {18, 48, 57}, "alt+0+9"},
      {"ctrl+-", {17, 189}, "ctrl+minus"},
      {"minus+=+[+]+;+'+`+\\+,+.+/+<",
       {189, 187, 219, 221, 186, 222, 192, 220, 188, 190, 191, 226},
       "minus+equal+bracketleft+bracketright+semicolon+quote+backquote+backslash+comma+period+"
       "slash+intlbackslash"},
      {"\xC2\xB2", {192}, "backquote"},  // "²"
      {">", {226}, "intlbackslash"},
      {"\xE2\x80\x83"
       "ctrl\xC2\xA0+ a",
       {17, 65},
       "ctrl+a"},                   // Unicode white space trimmed
      {"\xE2\x84\xAA", {75}, "k"},  // Kelvin sign lower-cases to k
      {"key92", {}, ""},
      {"capslock", {}, ""},
      {"rwin", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyList keys = parse_binding(c.text);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(vk_list_to_key_names(keys), c.canonical);
  }
}

TEST(BindingSyntax, CodesWithoutNameRenderAsKeyAndNumber) {
  struct Case {
    uint32_t vk;
    const char* name;
  } cases[] = {{92, "key92"},   {160, "key160"}, {165, "key165"}, {20, "key20"},
               {110, "key110"}, {112, "f1"},     {96, "kp0"},     {0, "key0"},
               {300, "key300"}, {91, "win"},     {3, "key3"},     {4, "mousebutton3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vk_to_key_name(c.vk), c.name) << c.vk;
    EXPECT_TRUE(parse_binding(c.name) ==
                (std::string(c.name).rfind("key", 0) == 0 ? KeyList{} : KeyList{c.vk}));
  }
}

TEST(BindingSyntax, PunctuationFollowsTheActiveLayout) {
  platform::memory::FakeKeyLayout layout;
  // A layout that places VK_OEM_4 (219) on the key right of "0" (scan 12)
  // and nothing on the key left of "1" (scan 41).
  layout.set(12, 219);
  layout.set(26, 0);
  layout.set(41, 0);
  EXPECT_EQ(parse_binding("minus", &layout), KeyList{219});
  EXPECT_EQ(parse_binding("-", &layout), KeyList{219});
  EXPECT_EQ(vk_to_key_name(219, &layout), "minus");
  // The layout gives 0: the row's fixed code.
  EXPECT_EQ(parse_binding("backquote", &layout), KeyList{192});
  EXPECT_EQ(parse_binding("\xC2\xB2", &layout), KeyList{192});
  // 189 is on no position of this layout: its fixed name.
  EXPECT_EQ(vk_to_key_name(189, &layout), "minus");
  // A code whose position is known but not a punctuation row: fixed name.
  layout.set(41, 192);
  EXPECT_EQ(vk_to_key_name(192, &layout), "backquote");
}

}  // namespace
}  // namespace quorril::shortcuts
