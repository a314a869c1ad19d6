/*
 * Tests the tray icon and menu through the fixture's tray, which records what it was given and
 * lets a test choose items by id. Each fixture test starts from a freshly built tray; the last
 * test leaves that step out to see how the calls answer without it. Copying the last transcript
 * goes through replaceable dependencies for history and clipboard.
 */
#include "overlay/tray.h"

#include <gtest/gtest.h>

#include "commands/shell.h"
#include "app/shell_fixture.h"
#include "overlay/dependencies.h"

namespace quorril::overlay {
namespace {

class TrayTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    // Short words serve as icon data, so a test can tell which icon is set. If building fails, the
    // test body doesn't run.
    ASSERT_TRUE(build_tray(app, {"idle"}, {"rec"}, [] {}).ok());
  }
  commands::Invocation inv(commands::Json args) {
    return commands::Invocation{app, std::move(args), "main", "quorril://localhost/index.html"};
  }
};

TEST_F(TrayTest, BuiltWithTheDefaultMenu) {
  EXPECT_EQ(tray->tooltip(), "Quorril");
  auto items = tray->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].label, "Open Quorril");
  EXPECT_EQ(items[1].label, "Copy last transcript");
  EXPECT_EQ(items[2].label, "Quit");
  EXPECT_EQ(tray->icon().png, "idle");
  set_tray_recording_icon(app);
  EXPECT_EQ(tray->icon().png, "rec");
  // Chooses the icon anew; no recording is running here, so the recording icon set by hand gives
  // way to the idle one.
  update_tray_state(app);
  EXPECT_EQ(tray->icon().png, "idle");
}

TEST_F(TrayTest, RelabelsAndAcceptsEmptyLabels) {
  ASSERT_TRUE(commands::shell::set_tray_menu_labels(
                  inv({{"show", "Ouvrir"}, {"copyLastTranscript", "Copier"}, {"quit", ""}}))
                  .ok());
  auto items = tray->items();
  EXPECT_EQ(items[0].label, "Ouvrir");
  EXPECT_EQ(items[1].label, "Copier");
  EXPECT_EQ(items[2].label, "");
  // An empty label is accepted, but a missing one is an error: copyLastTranscript is absent here.
  EXPECT_FALSE(commands::shell::set_tray_menu_labels(inv({{"show", "a"}, {"quit", "b"}})).ok());
}

TEST_F(TrayTest, ShowFocusesWithoutRestoringAndQuitExits) {
  windows->add("main");
  // Minimised beforehand, so that the test can tell focusing the window from restoring it.
  windows->set_minimized("main", true);
  tray->choose("show");
  auto s = windows->state("main");
  EXPECT_TRUE(s->visible);
  EXPECT_TRUE(s->focused);
  EXPECT_TRUE(s->minimized);
  tray->choose("unknown");
  EXPECT_FALSE(control->exit_requested());
  tray->choose("quit");
  // Compares with 0 because exit_requested holds no value until quit is chosen, and then holds 0.
  EXPECT_EQ(control->exit_requested(), 0);
}

// The history and clipboard the dependencies below reach through the handle.
struct FakeDesk {
  std::vector<std::string> history;
  std::vector<std::string> clipboard;
};

TEST_F(TrayTest, CopyLastTranscript) {
  auto desk = std::make_shared<FakeDesk>();
  // The test keeps the same shared object, so it sees the writes the dependencies make through the
  // handle.
  app.state().manage(desk);
  OverlayDependencies deps;
  deps.recent_transcripts = [](const AppHandle& a) -> Result<std::vector<std::string>> {
    return a.state().get<FakeDesk>()->history;
  };
  deps.write_clipboard_text = [](const AppHandle& a, const std::string& t) -> Result<void> {
    a.state().get<FakeDesk>()->clipboard.push_back(t);
    return {};
  };
  set_overlay_dependencies(app, deps);
  copy_last_transcript_action(app);
  EXPECT_TRUE(desk->clipboard.empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "tray copy-last-transcript: history is empty"));
  desk->history = {"newer", "older"};
  copy_last_transcript_action(app);
  // The first entry is the one copied, and the failed attempt on an empty history left nothing
  // behind.
  EXPECT_EQ(desk->clipboard, std::vector<std::string>{"newer"});
}

TEST(TrayWithoutState, ReportsItIsNotInitialised) {
  fs::TempDir dir;
  auto app = AppHandle::for_test(dir.path());
  // Must exist before the call, or the warning would go unseen.
  log::Capture logs;
  update_tray_state(app);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "tray state not initialized"));
  EXPECT_EQ(set_tray_menu_labels(app, "a", "b", "c").error().full(), "tray state not initialized");
}

}  // namespace
}  // namespace quorril::overlay
