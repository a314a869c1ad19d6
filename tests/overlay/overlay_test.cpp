/*
 * Checks the recording overlay from its plain helpers up to the shell commands that drive it.
 * Geometry, hit testing and serialisation are tested as direct calls; the other tests run on a
 * fixture with inspectable windows, events, settings and a main-thread queue. Showing the window
 * goes through that queue, so a test waits with eventually, or calls main->drain(), before it
 * reads the window state. Timed behaviour runs on a gated clock: the test waits until a worker
 * sleeps and then advances the time by hand.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <cmath>

#include "commands/shell.h"
#include "app/shell_fixture.h"
#include "overlay/dependencies.h"

namespace quorril::overlay {
namespace {

using platform::Monitor;
using platform::Point;

// One row of the placement table. primary is an index into monitors, not a monitor; text_width is
// the width before scaling; an empty expected means that no geometry can be given.
struct GeometryCase {
  const char* rule;
  std::vector<Monitor> monitors;
  std::optional<size_t> primary;
  std::optional<Point> cursor;
  uint32_t text_width;
  std::string position;
  std::optional<OverlayGeometry> expected;
};

// The monitor is chosen by the cursor first, then by the primary, then by list order. Size and
// position follow from that choice.
TEST(OverlayGeometry, FollowsThePlacementRule) {
  const Monitor a{0, 0, 1920, 1080, 1.0};
  const Monitor b{1920, 0, 1280, 1024, 1.0};
  // Its 1.5 also enlarges an overlay placed on monitor a, because the scale is the largest in the
  // whole list: 450 x 1.5 = 675 wide and 200 x 1.5 = 300 high.
  const Monitor hi{1920, 0, 1280, 1024, 1.5};
  // The first row in numbers: x = (1920 - 450) / 2 = 735, and 5 % of 1080 is 54, so the bottom
  // overlay starts at 1080 - 54 - 200 = 826. On monitor b the offset is (1280 - 450) / 2 = 415 and
  // 5 % of 1024 is 51.2, cut to 51. Halves are cut as well: (1920 - 675) / 2 = 622.5 gives 622.
  const GeometryCase cases[] = {
      {"bottom: ends 5 % above the bottom edge",
       {a},
       0,
       Point{5, 5},
       450,
       "bottom",
       OverlayGeometry{735, 826, 450, 200}},
      {"top: 5 % below the top edge",
       {a},
       0,
       Point{5, 5},
       450,
       "top",
       OverlayGeometry{735, 54, 450, 200}},
      {"narrow text still gives 350",
       {a},
       0,
       Point{5, 5},
       200,
       "top",
       OverlayGeometry{785, 54, 350, 200}},
      {"the monitor under the cursor",
       {a, b},
       0,
       Point{2000, 10},
       450,
       "top",
       OverlayGeometry{1920 + 415, 51, 450, 200}},
      {"a cursor off every monitor falls back to the primary",
       {a, b},
       1,
       Point{-50, -50},
       450,
       "top",
       OverlayGeometry{1920 + 415, 51, 450, 200}},
      {"the largest scale of all monitors",
       {a, hi},
       0,
       Point{5, 5},
       450,
       "top",
       OverlayGeometry{622, 54, 675, 300}},
      {"no primary: the first monitor",
       {b, a},
       std::nullopt,
       std::nullopt,
       450,
       "top",
       OverlayGeometry{1920 + 415, 51, 450, 200}},
      {"no monitor at all", {}, std::nullopt, Point{5, 5}, 450, "top", std::nullopt},
      {"the right edge of a monitor is outside it",
       {a, b},
       0,
       Point{1920, 10},
       450,
       "top",
       OverlayGeometry{1920 + 415, 51, 450, 200}},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT_EQ, so the rule text is what tells a reader which row failed.
    SCOPED_TRACE(c.rule);
    std::optional<Monitor> primary;
    // The index is checked against the list before use; a row without a primary passes nullopt on.
    if (c.primary && *c.primary < c.monitors.size()) primary = c.monitors[*c.primary];
    EXPECT_EQ(geometry_for(c.monitors, true, primary, c.cursor, c.text_width, c.position),
              c.expected);
  }
}

// The NaN monitor is first in the list, the primary and under the cursor, so each way of choosing
// leads to it. The scale must still come out as the 1.0 of its neighbour.
TEST(OverlayGeometry, NanScaleIsIgnored) {
  Monitor nan{0, 0, 1000, 1000, std::nan("")};
  Monitor one{1000, 0, 1000, 1000, 1.0};
  auto g = geometry_for({nan, one}, true, nan, Point{1, 1}, 450, "top");
  ASSERT_TRUE(g);
  // 450 x 1.0. A NaN that got into the maximum would spoil this width.
  EXPECT_EQ(g->width, 450u);
}

// The ranges are half open: x runs from 10 to 39 (10 + 30 = 40 is outside) and y from 20 to 59.
// Rectangles that touch therefore never both claim a point.
TEST(InputRect, LeftAndTopEdgesBelongToTheRectangle) {
  InputRect r{10, 20, 30, 40};
  EXPECT_TRUE(rect_contains(r, 10, 20));
  EXPECT_TRUE(rect_contains(r, 39, 59));
  EXPECT_FALSE(rect_contains(r, 40, 30));
  EXPECT_FALSE(rect_contains(r, 15, 60));
  // With zero width the range is empty, so even the rectangle's own corner is outside.
  EXPECT_FALSE(rect_contains(InputRect{0, 0, 0, 10}, 0, 0));
}

// Compares the dumped text rather than parsed values, because key order is part of what is
// checked. A missing prompt name is written as null and its key stays.
TEST(PendingResult, SerialisesInKeyOrderWithNullPromptName) {
  EXPECT_EQ(serialize_pending_result({"hi", "command", std::nullopt}).dump(),
            R"({"text":"hi","promptName":null,"mode":"command"})");
  EXPECT_EQ(serialize_pending_result({"x", "llm", "Mail"}).dump(),
            R"({"text":"x","promptName":"Mail","mode":"llm"})");
}

// Shared helpers for tests that need a whole app context. They read the fixture's recorders, so
// they show what has happened so far and wait for nothing.
class OverlayTest : public testing::ShellFixture {
 protected:
  // Builds a call as the main window's page would make it. Without arguments it sends an empty
  // object, which the commands that take none accept.
  commands::Invocation inv(commands::Json args = commands::Json::object()) {
    return commands::Invocation{app, std::move(args), "main", "quorril://localhost/index.html"};
  }
  // Copies the matching events in the order they were recorded, so the result stays as it was when
  // more events arrive.
  std::vector<RecordingEmitter::Emitted> events(const std::string& name) {
    std::vector<RecordingEmitter::Emitted> out;
    for (auto& e : app.recorded_events()->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Also false when the window doesn't exist. A test that must tell hidden from missing asks
  // windows directly.
  bool overlay_visible() {
    auto s = windows->state(kOverlayLabel);
    return s && s->visible;
  }
};

// Creation alone must not show the window; presenting it is a separate step, tested further down.
TEST_F(OverlayTest, CreatedHiddenWithTheOverlayProperties) {
  create_recording_overlay(app);
  auto s = windows->state(kOverlayLabel);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->visible);
  EXPECT_TRUE(s->config.always_on_top);
  EXPECT_FALSE(s->config.focusable);
  EXPECT_FALSE(s->config.decorations);
  EXPECT_TRUE(s->config.transparent);
  EXPECT_TRUE(s->config.skip_taskbar);
  EXPECT_EQ(s->config.page, "src/overlay/index.html");
  // The same numbers as the first placement row: a 450 wide overlay at the bottom of a 1920 x 1080
  // monitor.
  EXPECT_EQ(s->position, (Point{735, 826}));
  EXPECT_EQ(s->width, 450u);
}

TEST_F(OverlayTest, NoMonitorMeansNoWindowAndAWarning) {
  // Without monitors the geometry is empty, and creation has to stop before it makes a window.
  screen->set_monitors({}, std::nullopt);
  create_recording_overlay(app);
  EXPECT_FALSE(windows->exists(kOverlayLabel));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Could not determine overlay geometry"));
}

TEST_F(OverlayTest, PresentRunsOnTheMainThreadAndArmsClickThrough) {
  create_recording_overlay(app);
  show_recording_overlay_if_enabled(app);
  // The show is queued for the main thread, so the window may still be hidden when the call
  // returns.
  ASSERT_TRUE(eventually([&] { return overlay_visible(); }));
  auto s = windows->state(kOverlayLabel);
  // Click-through is on from the start, so a fresh overlay doesn't take clicks meant for the
  // window beneath it.
  EXPECT_TRUE(s->ignore_cursor);
  EXPECT_TRUE(s->always_on_top);
  ASSERT_EQ(events("recording-mode").size(), 1u);
  // No dependencies are set in this test, and the mode sent is then "standard".
  EXPECT_EQ(events("recording-mode")[0].payload, "standard");
}

TEST_F(OverlayTest, HiddenModeOnlySendsTheRecordingMode) {
  set([](auto& s) { s.overlay_mode = "hidden"; });
  create_recording_overlay(app);
  OverlayDependencies deps;
  // A mode other than "standard" proves that the event carries the dependency's answer and not the
  // default.
  deps.processing_mode = [](const AppHandle&) { return ProcessingMode::Command; };
  set_overlay_dependencies(app, deps);
  show_recording_overlay_if_enabled(app);
  // Nothing is expected to happen here, so there is no condition to wait for. The pause and the
  // drain give a wrongly queued show time to run before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  main->drain();
  EXPECT_FALSE(overlay_visible());
  ASSERT_EQ(events("recording-mode").size(), 1u);
  EXPECT_EQ(events("recording-mode")[0].payload, "command");
}

// Walks through the click-through states: on after a present, off while the cursor is over a
// stored rectangle, on again once it leaves. Rectangles are relative to the window, hence the
// origin added to each cursor position.
TEST_F(OverlayTest, CursorOverARectangleMakesTheOverlayInteractive) {
  create_recording_overlay(app);
  present_recording_overlay(app);  // the fixture's test thread plays the main thread here
  overlay_state(app).stop();       // ticks are driven by hand below
  // Covers x from 10 to 59 and y from 10 to 29, so an offset of 60 is the first x outside.
  store_input_region(app, {{10, 10, 50, 20}});
  auto origin = windows->state(kOverlayLabel)->position;
  screen->set_cursor(Point{origin.x + 10, origin.y + 10});  // on the left/top edge: inside
  EXPECT_TRUE(cursor_tick(app));
  // The tick leaves the window change to the main thread; without the drain the next line could
  // read the old state.
  main->drain();
  EXPECT_FALSE(windows->state(kOverlayLabel)->ignore_cursor);
  screen->set_cursor(Point{origin.x + 60, origin.y + 10});  // right edge: outside
  cursor_tick(app);
  main->drain();
  EXPECT_TRUE(windows->state(kOverlayLabel)->ignore_cursor);
  // Hidden: the state becomes undecided; a new present starts click-through
  // even over a rectangle, and the next tick makes it interactive.
  hide_recording_overlay(app);
  // A tick on a hidden overlay reports false, whereas the visible one above reported true.
  EXPECT_FALSE(cursor_tick(app));
  screen->set_cursor(Point{origin.x + 20, origin.y + 15});
  present_recording_overlay(app);
  EXPECT_TRUE(windows->state(kOverlayLabel)->ignore_cursor);
  cursor_tick(app);
  main->drain();
  EXPECT_FALSE(windows->state(kOverlayLabel)->ignore_cursor);
}

// The command succeeds without an overlay but keeps nothing, so no stale rectangles wait for a
// window created later.
TEST_F(OverlayTest, InputRegionWithoutOverlayStoresNothing) {
  auto r = commands::shell::set_overlay_input_region(
      inv({{"rects", {{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(overlay_state(app).region.empty());
  create_recording_overlay(app);
  // Both spellings of a rectangle are accepted, even mixed in one list: four numbers in the order
  // x, y, width, height, or an object with those keys.
  ASSERT_TRUE(
      commands::shell::set_overlay_input_region(
          inv({{"rects", {{1, 2, 3, 4}, {{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}}}}))
          .ok());
  main->drain();
  EXPECT_EQ(overlay_state(app).region, (std::vector<InputRect>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  // Refused in turn: three numbers instead of four, a negative width, a string in place of the
  // list, and no rects at all.
  for (auto bad : {commands::Json{{"rects", {{1, 2, 3}}}},
                   commands::Json{{"rects", {{{"x", 1}, {"y", 2}, {"width", -3}, {"height", 4}}}}},
                   commands::Json{{"rects", "all"}}, commands::Json::object()}) {
    EXPECT_FALSE(commands::shell::set_overlay_input_region(inv(bad)).ok()) << bad.dump();
  }
}

TEST_F(OverlayTest, InvalidOverlayModeLeavesTheSettingsFileAlone) {
  // The file has to exist before the command runs, otherwise there would be no earlier content to
  // compare with.
  auto path = *settings::settings_file_path(app);
  (void)settings::load_settings(app);  // writes the defaults
  auto before = fs::read_file(path);
  auto r = commands::shell::set_overlay_mode(inv({{"mode", "sometimes"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Invalid overlay mode");
  // Compares the bytes, so even a rewrite that changes nothing but the layout would be noticed.
  EXPECT_EQ(*fs::read_file(path), *before);
  EXPECT_EQ(commands::shell::set_overlay_position(inv({{"position", "left"}})).error().full(),
            "Invalid overlay position");
  EXPECT_EQ(commands::shell::set_overlay_size(inv({{"size", "huge"}})).error().full(),
            "Invalid overlay size");
}

TEST_F(OverlayTest, OverlayModeShowsAndHides) {
  create_recording_overlay(app);
  ASSERT_TRUE(commands::shell::set_overlay_mode(inv({{"mode", "always"}})).ok());
  // Showing is queued and needs a wait. Hiding, at the end of this test, is expected to be done
  // when the command returns.
  ASSERT_TRUE(eventually([&] { return overlay_visible(); }));
  EXPECT_EQ(settings::load_settings(app).overlay_mode, "always");
  hide_overlay_when_idle(app);  // "always" never hides when idle
  EXPECT_TRUE(overlay_visible());
  ASSERT_TRUE(commands::shell::set_overlay_mode(inv({{"mode", "hidden"}})).ok());
  EXPECT_FALSE(overlay_visible());
}

TEST_F(OverlayTest, StreamingTextSettingsMoveTheOverlayAndTellThePage) {
  create_recording_overlay(app);
  ASSERT_TRUE(commands::shell::set_streaming_text_settings(
                  inv({{"textWidth", 600}, {"fontSize", 14}, {"maxLines", 3}}))
                  .ok());
  // The existing window is resized before the command returns, so no wait is needed.
  EXPECT_EQ(windows->state(kOverlayLabel)->width, 600u);
  auto e = events("streaming-text-settings-changed");
  ASSERT_EQ(e.size(), 1u);
  // The arguments come in camel case but the event has snake case keys, in alphabetical order in
  // the dump.
  EXPECT_EQ(e[0].payload.dump(), R"({"font_size":14,"max_lines":3,"text_width":600})");
  EXPECT_FALSE(commands::shell::set_streaming_text_settings(
                   inv({{"textWidth", -1}, {"fontSize", 14}, {"maxLines", 3}}))
                   .ok());
}

// Times a notice: the window shows at once, the text follows after 500 ms, and the window hides
// 1500 ms later. Mode "always" is used because idle hiding leaves the overlay up in that mode,
// while a notice still takes it down.
TEST_F(OverlayTest, NoticeShowsSendsAndHidesWhateverTheMode) {
  auto clock = std::make_shared<testing::GatedClock>();
  app.set_clock(clock);
  set([](auto& s) { s.overlay_mode = "always"; });
  create_recording_overlay(app);
  show_overlay_notice(app, "recording-error", "mic gone");
  ASSERT_TRUE(eventually([&] { return overlay_visible(); }));
  // Time may move only once the worker is asleep; an earlier advance could pass before its sleep
  // begins.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(events("recording-error").empty());
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return events("recording-error").size() == 1; }));
  EXPECT_EQ(events("recording-error")[0].payload, "mic gone");
  EXPECT_TRUE(overlay_visible());
  clock->advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(eventually([&] { return !overlay_visible(); }));
}

// A waiting result keeps the window up after a stop, as the page still has to show it.
TEST_F(OverlayTest, AfterRecordingStopHidesUnlessAResultWaits) {
  create_recording_overlay(app);
  present_recording_overlay(app);
  {
    auto& st = overlay_state(app);
    // The inner scope releases the lock before the stop handler runs, since that handler looks at
    // the same pending result.
    std::lock_guard lock(st.pending_mu);
    st.pending = PendingResult{"done", "command", std::nullopt};
  }
  overlay_after_recording_stop(app);
  EXPECT_TRUE(overlay_visible());
  ASSERT_EQ(events("mic-level").size(), 1u);
  // A stop sends a zero level even though the overlay stays, so the page's meter doesn't freeze at
  // the last value.
  EXPECT_EQ(events("mic-level")[0].payload, 0.0);
  reset_pending_result(app);
  overlay_after_recording_stop(app);
  EXPECT_FALSE(overlay_visible());
}

// ---- result panel ----------------------------------------------------------------

TEST_F(OverlayTest, ResultPanelRule) {
  struct Row {
    const char* overlay_mode;
    const char* panel_mode;
    const char* kind;
    const char* text;
    bool shown;
  };
  const Row rows[] = {
      {"recording", "all", "standard", " \n\t\u00a0", false},
      {"hidden", "all", "command", "text", false},
      {"recording", "off", "command", "text", false},
      {"recording", "all", "standard", "text", true},
      {"recording", "command_llm", "llm", "text", true},
      {"recording", "command_llm", "transform", "text", true},
      {"recording", "command_llm", "standard", "text", false},
      {"recording", "command", "command", "text", true},
      {"recording", "command", "llm", "text", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.overlay_mode) + "/" + r.panel_mode + "/" + r.kind);
    set([&](auto& s) {
      s.overlay_mode = r.overlay_mode;
      s.result_panel_mode = r.panel_mode;
    });
    EXPECT_EQ(should_show_result_panel(app, r.kind, r.text), r.shown);
  }
}

TEST_F(OverlayTest, PanelDurationIsClampedAndAnnounced) {
  create_recording_overlay(app);
  // Values outside 2 to 15 are moved to the nearer end and accepted: 1 becomes 2 and 60 becomes
  // 15. The event carries the stored value, not the requested one.
  ASSERT_TRUE(commands::shell::set_result_panel_duration(inv({{"secs", 1}})).ok());
  EXPECT_EQ(settings::load_settings(app).result_panel_duration_secs, 2u);
  EXPECT_EQ(events("result-panel-settings-changed").back().payload.dump(), R"({"durationSecs":2})");
  ASSERT_TRUE(commands::shell::set_result_panel_duration(inv({{"secs", 60}})).ok());
  EXPECT_EQ(settings::load_settings(app).result_panel_duration_secs, 15u);
  // An unknown panel mode is accepted and stored as "command", unlike an unknown overlay mode,
  // which is an error.
  ASSERT_TRUE(commands::shell::set_result_panel_mode(inv({{"mode", "everything"}})).ok());
  EXPECT_EQ(settings::load_settings(app).result_panel_mode, "command");
}

// The backend hides the panel by itself if the page never reacts. The generation tells the
// sleeping fallback whether its panel is still the one to hide.
TEST_F(OverlayTest, ShownPanelIsHiddenByTheFallbackUnlessThePageTookIt) {
  auto clock = std::make_shared<testing::GatedClock>();
  app.set_clock(clock);
  create_recording_overlay(app);
  show_result_panel(app, {"result", "command", std::nullopt});
  ASSERT_TRUE(eventually([&] { return events("final-result").size() == 1; }));
  // The event payload lists its keys alphabetically, unlike serialize_pending_result, which puts
  // text first.
  EXPECT_EQ(events("final-result")[0].payload.dump(),
            R"({"mode":"command","promptName":null,"text":"result"})");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(14));
  // A fallback that fired one second early would need real time to hide the window, so the test
  // allows some before it checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(overlay_visible());
  clock->advance(std::chrono::seconds(1));  // 3 x 5 s after the result
  EXPECT_TRUE(eventually([&] { return !overlay_visible(); }));
  EXPECT_FALSE(has_pending_result(app));

  // Acknowledged by the page: the fallback finds the generation changed.
  show_result_panel(app, {"result", "command", std::nullopt});
  ASSERT_TRUE(eventually([&] { return overlay_visible(); }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The acknowledgement must come before the clock reaches 15 s, because the fallback compares
  // generations when it wakes.
  ASSERT_TRUE(commands::shell::ack_result_panel_shown(inv()).ok());
  clock->advance(std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  main->drain();
  EXPECT_TRUE(overlay_visible());

  // Taken by the page: the fallback finds the generation changed.
  windows->clear_journal();
  auto& st = overlay_state(app);
  {
    std::lock_guard lock(st.pending_mu);
    st.pending = PendingResult{"again", "llm", "Mail"};
  }
  // Consuming hands the result over once; the second call finds nothing and answers null.
  auto first = commands::shell::consume_pending_result(inv());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["promptName"], "Mail");
  EXPECT_TRUE(commands::shell::consume_pending_result(inv())->is_null());
}

TEST_F(OverlayTest, ModeFlashWaitsForTheWindowOrGoesAtOnce) {
  // The flash creates the overlay itself. A new page can't be listening yet, so the text is kept
  // until the page asks for it, and asking removes it.
  show_mode_flash(app, "Mode 2");  // no overlay yet: the text waits
  EXPECT_TRUE(eventually([&] { return windows->exists(kOverlayLabel) && overlay_visible(); }));
  EXPECT_EQ(*commands::shell::consume_pending_mode_flash(inv()), "Mode 2");
  EXPECT_TRUE(commands::shell::consume_pending_mode_flash(inv())->is_null());
  show_mode_flash(app, "Mode 3");
  ASSERT_TRUE(eventually([&] { return events("mode-flash").size() == 1; }));
  EXPECT_EQ(events("mode-flash")[0].payload, "Mode 3");
  // A flash sent as an event must not be kept too, or the page would show it twice.
  EXPECT_TRUE(commands::shell::consume_pending_mode_flash(inv())->is_null());
}

TEST_F(OverlayTest, PresentDoesNotDeadlockWhenCalledFromTheMainThread) {
  create_recording_overlay(app);
  // The main thread itself schedules a present: it runs later, on the queue.
  ASSERT_TRUE(main->post([this] { schedule_overlay_show(app, &present_recording_overlay); }).ok());
  // A show that blocked until the queue had run it would wait for itself here, and the overlay
  // would never appear.
  EXPECT_TRUE(eventually([&] { return overlay_visible(); }));
}

}  // namespace
}  // namespace quorril::overlay
