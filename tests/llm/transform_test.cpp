// The selection transform on the in-memory desktop against a fake Ollama
// server: delivery, history, the events and their order on every path, the
// one-at-a-time flag and the guard in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "fake_server.h"
#include "history/history.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "platform/memory/fake_desktop.h"
#include "settings/settings.h"
#include "shortcuts/state.h"

namespace quorril::llm {
namespace {

using platform::memory::FakeDesktop;
using testing::FakeServer;

// How often the transform asked for the later overlay hide.
struct HideRequests {
  // Atomic because a transform, and with it the hook that counts here, may run on a thread other
  // than the test's own.
  std::atomic<int> count{0};
};

// One FakeDesktop is registered as both clipboard and input injector, so the text a transform puts
// on the clipboard and the keys it sends meet in the same object.
struct TransformTest : ::testing::Test {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>(app.clock());
  int status = 200;
  std::string reply = R"({"response":" Rewritten. ","done":true})";
  std::function<void()> before_reply = [] {};
  // The handler reads status, reply and before_reply when a request arrives, so a test can change
  // them after construction. They are declared before the server and therefore outlive it.
  FakeServer server{[this](const FakeServer::Request&, FakeServer::Reply& r) {
    before_reply();
    r.send(status, reply);
  }};
  std::shared_ptr<HideRequests> hides = std::make_shared<HideRequests>();

  TransformTest() {
    app.state().manage<platform::Clipboard>(desk);
    app.state().manage<platform::InputInjector>(desk);
    app.state().manage(std::make_shared<shortcuts::ShortcutState>());
    app.state().manage(hides);
    LlmDependencies deps;
    // The hook finds its counter through the app state, so the HideRequests object has to be
    // managed before a transform runs.
    deps.schedule_overlay_hide = [](const AppHandle& a) { ++a.state().get<HideRequests>()->count; };
    set_llm_dependencies(app, deps);
    auto s = settings::load_settings(app);
    s.overlay_mode = "hidden";
    s.sound_enabled = false;
    EXPECT_TRUE(settings::save_settings(app, s).ok());
    LLMConnectSettings l;
    l.url = server.base("/api");
    l.onboarding_completed = l.enabled = true;
    // Three modes give the valid indices 0 to 2, which makes 3 the first missing one.
    for (const char* name : {"Fix", "Shorter", "Mail"})
      l.modes.push_back(
          {name, "<role>Be brief.</role>{{TRANSCRIPT}}", "llama", LLMProvider::Local, "w"});
    EXPECT_TRUE(save_llm_connect_settings(app, l).ok());
    EXPECT_TRUE(history::clear_history_entries(app).ok());
    // Some tests look for Debug lines. The level is set without an app handle, so the destructor
    // puts Info back for whatever runs next.
    log::set_max_level(log::Level::Debug);
    // Drops whatever the setup recorded, so a test's event list starts with its own actions.
    app.recorded_events()->take();
  }
  ~TransformTest() override { log::set_max_level(log::Level::Info); }

  // Returns the names in recorded order without consuming them; a test that checks two runs has to
  // call take() in between. The recording-mode events are left out so that they don't disturb the
  // exact comparisons.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app.recorded_events()->events()) {
      if (e.event != "recording-mode") out.push_back(e.event);
    }
    return out;
  }
  void set_delivery(bool auto_insert, bool copy) {
    auto s = settings::load_settings(app);
    s.auto_insert = auto_insert;
    s.copy_to_clipboard = copy;
    s.result_panel_mode = "all";
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(settings::save_settings(app, s).ok());
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    auto h = history::load_recent_transcripts(app);
    if (h.ok()) {
      for (const auto& e : *h) out.push_back(e.text);
    }
    return out;
  }
};

TEST_F(TransformTest, ReplyReplacesTheSelectionAndIsRecorded) {
  set_delivery(true, false);
  desk->user_copies_text("user clipboard");
  auto l = load_llm_connect_settings(app);
  l.modes[1].prompt = "Rewrite: {{TRANSCRIPT}}";
  ASSERT_TRUE(save_llm_connect_settings(app, l).ok());
  desk->set_field("Dear Bob,  hello there \n", "  hello there \n");
  transform_selection(app, 1);

  // The selection's leading spaces and newline go with it, and the reply's outer spaces are
  // trimmed, so nothing separates the comma from the new text.
  EXPECT_EQ(desk->field(), "Dear Bob,Rewritten.");
  // Copying is off, so the user's own text must be on the clipboard again after the paste.
  EXPECT_EQ(desk->clipboard_text(), "user clipboard");
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  // Of the three spaces after the colon, one comes from the prompt and two from the selection.
  EXPECT_EQ(body["prompt"], "Rewrite:   hello there \n");  // sent as captured
  // The prompt saved above has no role tag, unlike the one from the fixture.
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(load_llm_connect_settings(app).active_mode_index, 1u);
  EXPECT_EQ(history(), std::vector<std::string>{"Rewritten."});
  EXPECT_EQ(events(),
            (std::vector<std::string>{"transform-processing-start", "llm-settings-updated",
                                      "llm-processing-start", "llm-processing-end",
                                      "transform-processing-end", "history-updated"}));
  EXPECT_FALSE(transform_processing(app));
}

TEST_F(TransformTest, WithoutPasteOrCopyTheReplyOnlyGoesToTheHistory) {
  set_delivery(false, false);
  desk->set_field("abc", "abc");
  transform_selection(app, 0);
  EXPECT_EQ(desk->field(), "abc");
  EXPECT_EQ(history(), std::vector<std::string>{"Rewritten."});

  // With only copying on, the reply stays on the clipboard.
  set_delivery(false, true);
  desk->set_field("abc", "abc");
  transform_selection(app, 0);
  EXPECT_EQ(desk->clipboard_text(), "Rewritten.");
}

TEST_F(TransformTest, BlankSelectionAndMissingModeSendNothing) {
  log::Capture logs;
  // A selection made of whitespace alone counts as empty.
  desk->set_field("text", " \n\t");
  transform_selection(app, 2);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"transform-processing-start", "transform-selection-empty",
                                      "transform-processing-end"}));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Transform: no selection captured"));
  // Mode 2 was asked for, but the active mode changes only once there is text to send.
  EXPECT_EQ(load_llm_connect_settings(app).active_mode_index, 0u);

  app.recorded_events()->take();
  desk->set_field("text", "text");
  transform_selection(app, 3);
  // Log lines count modes from 1, so index 3 appears as mode 4.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Transform: mode 4 missing"));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"transform-processing-start", "transform-processing-end"}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(hides->count, 0);
}

TEST_F(TransformTest, FailedRequestEndsBeforeTheErrorAndKeepsTheModeSwitch) {
  status = 500;
  set_delivery(true, false);
  desk->set_field("abc", "abc");
  transform_selection(app, 2);
  auto e = events();
  ASSERT_GE(e.size(), 2u);
  // Only the last two events are pinned: processing must have ended by the time the error is
  // announced.
  EXPECT_EQ(e[e.size() - 2], "transform-processing-end");
  EXPECT_EQ(e.back(), "llm-error");
  EXPECT_EQ(app.recorded_events()->events().back().payload,
            "Ollama API returned error: 500 Internal Server Error");
  // The mode switch is saved before the request goes out, so a server error doesn't undo it.
  EXPECT_EQ(load_llm_connect_settings(app).active_mode_index, 2u);
  EXPECT_EQ(desk->field(), "abc");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(hides->count, 1);
}

// The flag stays raised while the result is pasted: a second transform
// would otherwise snapshot the clipboard that the first one is filling.
TEST_F(TransformTest, TheFlagIsHeldUntilTheResultIsDelivered) {
  set_delivery(true, false);
  desk->set_field("abc", "abc");
  std::vector<bool> during_paste;
  desk->on_key([&](uint16_t vk, bool down) {
    // Samples the flag at the moment V goes down, which is when the paste happens.
    if (vk == platform::keys::kV && down) during_paste.push_back(transform_processing(app));
  });
  transform_selection(app, 0);
  EXPECT_EQ(desk->field(), "Rewritten.");
  // A single element also proves that V was pressed exactly once.
  EXPECT_EQ(during_paste, std::vector<bool>{true});
  EXPECT_FALSE(transform_processing(app));
}

TEST_F(TransformTest, CaptureFailureIsReported) {
  desk->fail_open_session("no input session");
  desk->set_field("abc", "abc");
  transform_selection(app, 0);
  auto e = events();
  // Here the error comes before the end event, the reverse of a failed request.
  EXPECT_EQ(e, (std::vector<std::string>{"transform-processing-start", "llm-error",
                                         "transform-processing-end"}));
  EXPECT_EQ(hides->count, 1);
  EXPECT_FALSE(transform_processing(app));
}

TEST_F(TransformTest, ASecondRequestWhileOneRunsIsDropped) {
  // The first promise tells the test that the request has reached the server, the second holds the
  // reply back. Setting entered twice would throw, so this handler can serve one request only.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  before_reply = [&] {
    entered.set_value();
    released.wait();
  };
  desk->set_field("abc", "abc");
  std::thread first([&] { transform_selection(app, 0); });
  // Without this wait the second call could come first and take the flag itself.
  entered.get_future().wait();
  EXPECT_TRUE(transform_processing(app));
  log::Capture logs;
  transform_selection(app, 1);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Transform: already running, request ignored"));
  // Has to come before the join, since the first transform can't finish while its reply is held.
  release.set_value();
  first.join();
  EXPECT_EQ(app.recorded_events()->count("transform-processing-start"), 1u);
  EXPECT_FALSE(transform_processing(app));
}

TEST_F(TransformTest, GuardBlocksBeforeAnyThreadStarts) {
  auto l = load_llm_connect_settings(app);
  l.modes[1].prompt = "   ";
  ASSERT_TRUE(save_llm_connect_settings(app, l).ok());
  log::Capture logs;
  start_selection_transform(app, 1);
  // Checked straight after the call with no waiting, which works because the guard reports on the
  // calling thread.
  EXPECT_EQ(events(), std::vector<std::string>{"llm-mode-not-configured"});
  // The payload counts from 1 as well: index 1 is reported as mode 2.
  EXPECT_EQ(app.recorded_events()->events().back().payload, nlohmann::json({{"mode", 2}}));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "LLM mode 2 not configured, emitting llm-mode-not-configured"));

  l.onboarding_completed = false;
  ASSERT_TRUE(save_llm_connect_settings(app, l).ok());
  EXPECT_TRUE(default_check_llm_mode(app, 0, true));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "DOV Ivirudi disabled: llm-mode 1 ignored"));
  l.onboarding_completed = true;
  ASSERT_TRUE(save_llm_connect_settings(app, l).ok());
  // True means the mode is blocked. With onboarding complete, index 0 passes and the missing index
  // 3 doesn't.
  EXPECT_FALSE(default_check_llm_mode(app, 0, false));
  EXPECT_TRUE(default_check_llm_mode(app, 3, false));
}

}  // namespace
}  // namespace quorril::llm
