// Paste, copy and clipboard snapshot on the in-memory desktop: the key
// sequences with their timings, the restore rules, and every failing step.
#include <gtest/gtest.h>

#include <chrono>

#include "clipboard/clipboard.h"
#include "clipboard/paste_activity.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_desktop.h"
#include "platform/memory/fake_keyboard.h"
#include "shortcuts/state.h"

namespace quorril::clipboard {
namespace {

using platform::memory::FakeDesktop;
namespace vk = platform::keys;
using Ev = FakeDesktop::KeyEvent;

// One FakeDesktop stands in as both the clipboard and the input injector, so a simulated Ctrl+V
// acts on the same state the code under test wrote, and a test can read back field, clipboard and
// keys from one object. The order of the members matters: app is built from the directory's path
// and desk from the app's clock, so each must be declared after what it uses.
struct Fixture : ::testing::Test {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>(app.clock());
  // Kept by the test as well as by the app, so that the suspended flag can be set before a paste
  // and read after it.
  std::shared_ptr<shortcuts::ShortcutState> keys = std::make_shared<shortcuts::ShortcutState>();
  Fixture() {
    app.state().manage<platform::Clipboard>(desk);
    app.state().manage<platform::InputInjector>(desk);
    app.state().manage(keys);
  }
  // The third member of each event, its time, stays at its default. The Ctrl+Shift+V test compares
  // such a list with events 50 ms apart and expects equality, so the comparison has to leave the
  // time out; timings are checked separately through at.
  static std::vector<Ev> seq(std::initializer_list<std::pair<uint16_t, bool>> l) {
    std::vector<Ev> v;
    for (auto [k, d] : l) v.push_back({k, d, {}});
    return v;
  }
};

using PasteTest = Fixture;

TEST_F(PasteTest, CtrlVPastesAndRestoresTheUsersText) {
  desk->user_copies_text("user's own text");
  desk->set_field("Hello ");
  // The second option tells whether the dictated text stays on the clipboard. With false the
  // previous content must come back, which the clipboard check below relies on.
  ASSERT_TRUE(paste_with_delay(app, "world", {PasteMethod::CtrlV, false}).ok());
  EXPECT_EQ(desk->field(), "Hello world");
  EXPECT_EQ(desk->clipboard_text(), "user's own text");
  EXPECT_EQ(desk->key_events(),
            seq({{vk::kControl, true}, {vk::kV, true}, {vk::kV, false}, {vk::kControl, false}}));
  EXPECT_TRUE(desk->held_keys().empty());
  EXPECT_FALSE(keys->suspended);
}

// Modifiers go down before V and come up after it in reverse order, so the application sees V
// under both of them.
TEST_F(PasteTest, CtrlShiftVOrderAndTheFiftyMillisecondsBetweenVDownAndUp) {
  ASSERT_TRUE(paste_with_delay(app, "x", {PasteMethod::CtrlShiftV, false}).ok());
  auto ev = desk->key_events();
  ASSERT_EQ(ev, seq({{vk::kControl, true},
                     {vk::kShift, true},
                     {vk::kV, true},
                     {vk::kV, false},
                     {vk::kShift, false},
                     {vk::kControl, false}}));
  // Index 2 is V going down and index 3 is V coming up. The difference is checked exactly, with no
  // tolerance, so a change to the wait in the paste code has to be made here too.
  EXPECT_EQ(ev[3].at - ev[2].at, std::chrono::milliseconds(50));
}

TEST_F(PasteTest, CopyToClipboardLeavesTheTextAndEmptyClipboardEndsEmpty) {
  desk->user_copies_text("old");
  ASSERT_TRUE(paste_with_delay(app, "dictated", {PasteMethod::CtrlV, true}).ok());
  EXPECT_EQ(desk->clipboard_text(), "dictated");

  // With nothing on the clipboard beforehand there is no text to put back. The paste must still
  // take its own text away: the clipboard ends empty, not holding "again".
  desk->clear_clipboard();
  ASSERT_TRUE(paste_with_delay(app, "again", {PasteMethod::CtrlV, false}).ok());
  EXPECT_EQ(desk->clipboard_text(), "");
}

TEST_F(PasteTest, DirectTypesWithoutTouchingTheClipboard) {
  desk->user_copies_text("keep");
  // Taken after the user's copy, so that only accesses made by the paste itself could change the
  // count.
  int before = desk->clipboard_accesses();
  ASSERT_TRUE(paste_with_delay(app, "typed text\n", {PasteMethod::Direct, false}).ok());
  EXPECT_EQ(desk->clipboard_accesses(), before);
  EXPECT_EQ(desk->field(), "typed text\n");
  // Typed text reaches the field without passing through the key event list, so even the line
  // break leaves no entry there.
  EXPECT_TRUE(desk->key_events().empty());

  desk->fail_typing("no focus");
  auto r = paste_with_delay(app, "x", {PasteMethod::Direct, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to type text: no focus");
}

// Keys simulated under a modifier the user still holds reach the application
// as other chords (typed text under Ctrl is a row of control characters):
// after the 2 s wait nothing is sent and the text waits on the clipboard.
TEST_F(PasteTest, AModifierStillHeldAfterTheWaitSendsNothingAndLeavesTheTextOnTheClipboard) {
  // The other tests register no KeyboardState and their pastes go ahead, so the wait for held
  // modifiers applies only once a keyboard is there to ask.
  auto keyboard = std::make_shared<platform::memory::FakeKeyboard>();
  app.state().manage<platform::KeyboardState>(keyboard);
  // Direct is included although it normally leaves the clipboard alone: when the wait runs out, it
  // too has to put the text there.
  for (auto method : {PasteMethod::CtrlV, PasteMethod::CtrlShiftV, PasteMethod::Direct}) {
    SCOPED_TRACE(static_cast<int>(method));
    desk->user_copies_text("user's own text");
    desk->set_field("Hello ");
    keyboard->press(platform::vk::kLControl);
    // An earlier round ends with a successful paste that sends keys, so the check compares with
    // the count before this attempt instead of expecting an empty list.
    const size_t events_before = desk->key_events().size();
    const auto t0 = app.clock()->steady_now();
    auto r = paste_with_delay(app, "world", {method, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kModifiersHeldKind);
    EXPECT_GE(app.clock()->steady_now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(desk->field(), "Hello ");
    EXPECT_EQ(desk->key_events().size(), events_before);
    // The copy option is false here, yet the dictated text replaces the user's. On this path the
    // usual restore is given up, because otherwise the dictation would be lost.
    EXPECT_EQ(desk->clipboard_text(), "world");
    EXPECT_FALSE(keys->suspended);

    // The refusal must leave nothing behind that blocks the next attempt. The field still reads
    // "Hello ", so one successful paste gives "Hello world" with no repeated word.
    keyboard->release_all();
    ASSERT_TRUE(paste_with_delay(app, "world", {method, false}).ok());
    EXPECT_EQ(desk->field(), "Hello world");
  }
}

// At four bytes a pixel, 4000 x 3000 is 48,000,000 bytes, well under the limit of 134,217,728.
// 8192 x 4096 would be exactly the limit, so one more row, 4097, goes over it by 32,768 bytes.
TEST_F(PasteTest, ImagesAreRestoredUpTo128MiBAndDroppedAbove) {
  struct Case {
    uint32_t w, h;
    bool restored;
  } cases[] = {{4000, 3000, true}, {8192, 4097, false}};
  for (const auto& c : cases) {
    // Starting the product with size_t makes the whole multiplication run in that type instead of
    // in 32 bits.
    platform::ClipboardImage img{c.w, c.h, std::vector<uint8_t>(size_t{c.w} * c.h * 4, 7)};
    desk->user_copies_image(img);
    ASSERT_TRUE(paste_with_delay(app, "t", {PasteMethod::CtrlV, false}).ok());
    if (c.restored) {
      auto back = desk->clipboard_image();
      ASSERT_TRUE(back.has_value()) << c.w;
      EXPECT_EQ(back->width, c.w);
      EXPECT_EQ(back->rgba.size(), img.rgba.size());
    } else {
      // A dropped image is not replaced by the pasted text: the clipboard must end empty, not
      // holding "t".
      EXPECT_EQ(desk->clipboard_text(), "") << c.w;
    }
  }
}

// Every key event of both chords failing in turn: the error text names the
// step, no key stays held, the user's clipboard is back, the pasting flag is
// down and the shortcut system's suspended flag is what it was.
TEST_F(PasteTest, AFailingKeyReleasesEverythingAndRestoresTheClipboard) {
  struct Case {
    PasteMethod method;
    uint16_t vk;
    bool down;
    const char* message;
  } cases[] = {
      {PasteMethod::CtrlV, vk::kControl, true, "Failed to press modifier key: boom"},
      {PasteMethod::CtrlV, vk::kV, true, "Failed to press V key: boom"},
      {PasteMethod::CtrlV, vk::kV, false, "Failed to release V key: boom"},
      {PasteMethod::CtrlV, vk::kControl, false, "Failed to release modifier key: boom"},
      {PasteMethod::CtrlShiftV, vk::kShift, true, "Failed to press Shift key: boom"},
      {PasteMethod::CtrlShiftV, vk::kShift, false, "Failed to release Shift key: boom"},
  };
  // Both starting values are needed. A paste that simply set the flag to false at the end would
  // pass with false and fail with true.
  for (bool suspended_before : {false, true}) {
    for (const auto& c : cases) {
      desk->clear_key_failures();
      desk->user_copies_text("precious");
      keys->suspended = suspended_before;
      // The failure happens a single time, so when the release of V or Ctrl fails, the second try
      // during the clean-up can succeed and held_keys can end empty.
      desk->fail_key_once(c.vk, c.down, "boom");
      auto r = paste_with_delay(app, "dictated", {c.method, false});
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().full(), c.message);
      // A release that failed is tried again when the sequence lets go.
      EXPECT_TRUE(desk->held_keys().empty()) << c.message;
      EXPECT_EQ(desk->clipboard_text(), "precious") << c.message;
      EXPECT_EQ(keys->suspended.load(), suspended_before) << c.message;
      EXPECT_FALSE(paste_activity(app).pasting) << c.message;
    }
  }
}

TEST_F(PasteTest, KeysPressedBeforeTheFailureAreReleasedNewestFirst) {
  // This failure lasts, unlike fail_key_once. V never goes down, so no V event is recorded in
  // either direction and only the two modifiers have to be undone, Shift before Ctrl.
  desk->fail_key(vk::kV, true, "boom");
  ASSERT_FALSE(paste_with_delay(app, "x", {PasteMethod::CtrlShiftV, false}).ok());
  EXPECT_EQ(
      desk->key_events(),
      seq({{vk::kControl, true}, {vk::kShift, true}, {vk::kShift, false}, {vk::kControl, false}}));
  EXPECT_TRUE(desk->held_keys().empty());
}

TEST_F(PasteTest, ClipboardAndSessionFailures) {
  // The session is opened on first use; until then its failure is reported.
  desk->fail_open_session("no display");
  desk->user_copies_text("mine");
  auto r = paste_with_delay(app, "x", {PasteMethod::CtrlV, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to create input session: no display");
  EXPECT_EQ(desk->clipboard_text(), "mine");
  EXPECT_FALSE(keys->suspended);
  // From here the session can open, so the failures that follow come from the clipboard.
  desk->fail_open_session("");

  desk->fail_text_writes("locked");
  r = paste_with_delay(app, "x", {PasteMethod::CtrlV, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to write to clipboard: locked");
  // The text is written before the first key is sent. If the write fails there is nothing to
  // paste, and a Ctrl+V would insert the user's old content instead.
  EXPECT_TRUE(desk->key_events().empty());

  // The write succeeds, the restore fails.
  desk->fail_text_writes_after(1, "locked");
  r = paste_with_delay(app, "x", {PasteMethod::CtrlV, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to restore clipboard: Failed to write to clipboard: locked");
  desk->fail_text_writes("");
}

TEST_F(PasteTest, PastingIsRaisedWhileTheKeysArePressed) {
  std::vector<bool> seen;
  // The callback runs at each key event, so it samples the flag in the middle of the sequence.
  // Ctrl+V makes four events, Ctrl down, V down, V up and Ctrl up, hence four values of true.
  desk->on_key([&](uint16_t, bool) { seen.push_back(paste_activity(app).pasting.load()); });
  ASSERT_TRUE(paste_with_delay(app, "x", {PasteMethod::CtrlV, false}).ok());
  EXPECT_EQ(seen, std::vector<bool>(4, true));
  EXPECT_FALSE(paste_activity(app).pasting);
  EXPECT_FALSE(keys->suspended);
}

using SelectionTest = Fixture;

TEST_F(SelectionTest, ReadsTheSelectionAndPutsTheClipboardBack) {
  desk->user_copies_text("clip");
  // The second argument is the selected part of the field, which the simulated Ctrl+C puts on the
  // clipboard.
  desk->set_field("some selected words", "selected words");
  auto r = get_selected_text(app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "selected words");
  EXPECT_EQ(desk->clipboard_text(), "clip");
  EXPECT_EQ(desk->key_events(),
            seq({{vk::kControl, true}, {vk::kC, true}, {vk::kC, false}, {vk::kControl, false}}));
}

TEST_F(SelectionTest, NothingSelectedIsAnEmptySuccess) {
  log::Capture logs;
  log::set_max_level(log::Level::Debug);
  desk->user_copies_text("clip");
  // The chord is sent but nothing arrives on the clipboard. That must give an empty success and
  // not "clip", the text that was there before.
  desk->set_app_ignores_copy(true);
  auto r = get_selected_text(app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(desk->clipboard_text(), "clip");
  EXPECT_TRUE(logs.contains("No text was selected"));
  // The level belongs to the whole process, so it is put back for the tests that run after this
  // one.
  log::set_max_level(log::Level::Info);
}

TEST_F(SelectionTest, AFailedCopyReleasesKeysAndRestoresTheClipboard) {
  struct Case {
    uint16_t vk;
    bool down;
    const char* message;
  } cases[] = {
      {vk::kControl, true, "Failed to press modifier key: boom"},
      {vk::kC, true, "Failed to press C key: boom"},
      {vk::kC, false, "Failed to release C key: boom"},
      {vk::kControl, false, "Failed to release modifier key: boom"},
  };
  for (const auto& c : cases) {
    desk->clear_key_failures();
    desk->user_copies_text("clip");
    desk->set_field("abc", "abc");
    desk->fail_key_once(c.vk, c.down, "boom");
    auto r = get_selected_text(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.message);
    EXPECT_EQ(desk->clipboard_text(), "clip") << c.message;
    EXPECT_TRUE(desk->held_keys().empty()) << c.message;
  }
  desk->clear_key_failures();
  // The error names the clearing step because the clipboard is emptied before Ctrl+C. Without that
  // step, old content could not be told from a selection that was just copied.
  desk->fail_text_writes("locked");
  auto r = get_selected_text(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to clear clipboard: locked");
}

}  // namespace
}  // namespace quorril::clipboard
