/*
 * Sends commands through invoke_handler as a page would, with a name, JSON arguments, a window
 * label and an origin, and checks the reply that comes back through a Responder. The fixture's
 * call() wraps that exchange, turning the callback into a value the test can wait for and an
 * unknown name into nullopt. Some tests put stub handlers into the shared CommandTable, so that
 * the checks made in front of a handler can be told from the handler's own answer. Others follow a
 * command through to the fake windows, autostart and app control, or to the settings on disk. The
 * last test uses a Responder directly.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/command.h"
#include "app/shell_fixture.h"
#include "settings/settings.h"

namespace quorril::app {
namespace {

// A reply as the page would see it: value holds the result when ok is true and the error
// otherwise.
struct Answer {
  bool ok = false;
  nlohmann::json value;
};

class DispatcherTest : public testing::ShellFixture {
 protected:
  // Calls the dispatcher; nullopt when the name is unknown.
  std::optional<Answer> call(const std::string& command,
                             nlohmann::json args = nlohmann::json::object(),
                             std::string window = "main",
                             std::string origin = "quorril://localhost/index.html") {
    // Shared with the callback, so a reply that arrives after the wait below has given up still
    // finds a live promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Responder responder([promise](bool ok, nlohmann::json v) {
      promise->set_value({ok, std::move(v)});
    });
    bool known = invoke_handler(app, {command, std::move(args), window, origin}, responder);
    if (!known) return std::nullopt;
    // Lets go of the local responder. A responder answers by itself once it is dropped, and
    // holding on to this one could hide a dropped command behind the timeout.
    responder = platform::Responder([](bool, nlohmann::json) {});
    // The limit turns a command that does not reply into a failed answer instead of a hung test
    // run.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return Answer{false, "no answer"};
    }
    return future.get();
  }
};

// The set removes duplicates, so its size matches the list's size only when no name occurs twice.
// The length bounds catch an entry that was cut short or run together with its neighbour.
TEST(CommandNames, All155AreDistinct) {
  const auto& names = command_names();
  EXPECT_EQ(names.size(), 155u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 155u);
  for (auto n : names) {
    EXPECT_GE(n.size(), 12u) << n;
    EXPECT_LE(n.size(), 38u) << n;
  }
}

TEST_F(DispatcherTest, UnknownAndMiscasedNamesAreNotFound) {
  EXPECT_FALSE(call("Get_api_port"));
  EXPECT_FALSE(call("no_such_command"));
  EXPECT_TRUE(call("get_api_port"));
}

TEST_F(DispatcherTest, KnownButUnbuiltCommandAnswersAClearError) {
  std::optional<std::string> unbuilt;
  for (auto name : command_names()) {
    // Names with a colon are passed over, so one without a table entry is not taken for an unbuilt
    // command.
    if (name.find(':') == std::string_view::npos &&
        !commands::CommandTable::instance().find(name)) {
      unbuilt = std::string(name);
      break;
    }
  }
  // Which commands are built in can differ, so with nothing left to try the test is skipped rather
  // than failed.
  if (!unbuilt) GTEST_SKIP() << "every known command has a handler in this build";
  auto a = call(*unbuilt);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "Command " + *unbuilt + " is not available in this build");
}

TEST_F(DispatcherTest, EverySmartMicCommandHasAHandler) {
  for (auto name : command_names()) {
    if (name.find("smartmic") != std::string_view::npos ||
        name.find("paired_device") != std::string_view::npos) {
      EXPECT_TRUE(commands::CommandTable::instance().find(name)) << name;
    }
  }
}

TEST_F(DispatcherTest, ShellGettersAndTheirArguments) {
  // An argument the command does not know is ignored and does not make the call fail.
  auto a = call("get_api_port", {{"unexpected", true}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value, 4800);
  set([](auto& s) { s.llm_transform_4_shortcut = "ctrl+f4"; });
  // The index counts from zero while the setting's name counts from one: index 3 reads
  // llm_transform_4_shortcut, and 4 is already out of range.
  EXPECT_EQ(call("get_llm_transform_shortcut", {{"index", 3}})->value, "ctrl+f4");
  auto four = call("get_llm_transform_shortcut", {{"index", 4}});
  EXPECT_FALSE(four->ok);
  EXPECT_EQ(four->value, "Invalid mode index");
  // These fail while the argument is being converted, with a message naming the argument and the
  // command. The 4 above converts well and is refused later by the command itself.
  for (auto bad : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("1")}) {
    auto r = call("get_llm_transform_shortcut", {{"index", bad}});
    EXPECT_FALSE(r->ok);
    EXPECT_NE(r->value.get<std::string>().find(
                  "invalid args `index` for command `get_llm_transform_shortcut`"),
              std::string::npos)
        << r->value;
  }
  EXPECT_TRUE(call("open_accessibility_settings")->value.is_null());
  EXPECT_EQ(call("get_command_shortcut")->value, "ctrl+shift+x");
  EXPECT_EQ(call("get_voice_mode_toggle_shortcut")->value, "ctrl+shift+0");
}

TEST_F(DispatcherTest, BadArgumentFailsBeforeTheSettingsAreRead) {
  auto path = *settings::settings_file_path(app);
  // First the argument is missing, then it has the wrong type; a string is not converted to a
  // boolean.
  EXPECT_FALSE(call("set_lower_output_while_recording")->ok);
  EXPECT_FALSE(call("set_lower_output_while_recording", {{"enabled", "yes"}})->ok);
  EXPECT_FALSE(std::filesystem::exists(path));  // not even the defaults were written
  EXPECT_TRUE(call("set_lower_output_while_recording", {{"enabled", true}})->ok);
  EXPECT_TRUE(settings::load_settings(app).lower_output_while_recording);
}

TEST_F(DispatcherTest, OnboardingSetterWritesOnce) {
  auto path = *settings::settings_file_path(app);
  (void)settings::load_settings(app);
  auto first = call("set_onboarding_used_home_shortcut");
  ASSERT_TRUE(first->ok);
  auto written = std::filesystem::last_write_time(path);
  auto content = *fs::read_file(path);
  // Leaves enough time for a second write to show up as a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = call("set_onboarding_used_home_shortcut");
  // The second call gives the same answer, yet neither the time nor the content of the file may
  // change, since the flag was already set.
  EXPECT_EQ(first->value.dump(), second->value.dump());
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(*fs::read_file(path), content);
  EXPECT_EQ(
      first->value.dump(),
      R"({"added_dictionary_word":false,"congrats_dismissed":false,"transcribed_outside_app":false,"used_home_shortcut":true})");
}

TEST_F(DispatcherTest, FilePathCommandsOnlyFromOurPages) {
  // The stub answers "read" to whatever it is given, so a refusal below must come from the origin
  // check in front of it.
  commands::CommandTable::instance().add_sync(
      "read_quorril_file",
      [](const commands::Invocation&) -> Result<commands::Json> { return commands::Json("read"); });
  // The window label is the accepted one here; the foreign origin alone is enough for the refusal.
  auto foreign = call("read_quorril_file", {{"filePath", "/etc/passwd"}}, "main",
                      "https://example.org/page.html");
  EXPECT_FALSE(foreign->ok);
  EXPECT_EQ(foreign->value, "read_quorril_file is only accepted from the application's own pages");
  EXPECT_TRUE(call("read_quorril_file", {{"filePath", "/tmp/x.quorril"}})->ok);
}

TEST_F(DispatcherTest, ShellOperationsOnlyFromTheMainWindow) {
  // The origin is the application's own this time, and the window label is what gets the call
  // refused. The autostart state is checked as well, to show that nothing was carried out before
  // the error.
  auto from_overlay = call("shell:autostart_enable", {}, "recording_overlay",
                           "quorril://localhost/src/overlay/index.html");
  EXPECT_FALSE(from_overlay->ok);
  EXPECT_FALSE(autostart->is_enabled().value());
  EXPECT_TRUE(call("shell:autostart_enable")->ok);
  EXPECT_TRUE(call("shell:autostart_is_enabled")->value.get<bool>());
  EXPECT_TRUE(call("shell:updater_check")->value.is_null());  // no update on this platform
  EXPECT_TRUE(call("shell:process_exit", {{"code", 3}})->ok);
  EXPECT_EQ(control->exit_requested(), 3);
  EXPECT_FALSE(call("shell:no_such_operation")->ok);
}

// Without a compositor the overlay page draws for an opaque window; it may
// ask about its own window, nothing else of the shell.
TEST_F(DispatcherTest, APageAsksWhetherItsOwnWindowShowsTransparency) {
  const std::string overlay = "recording_overlay";
  const std::string page = "quorril://localhost/src/overlay/index.html";
  windows->add(overlay);
  if (!windows->exists("main")) windows->add("main");
  windows->set_shows_transparency(overlay, false);
  // The two windows give different answers, which shows that the label of the caller selects the
  // window being asked about.
  EXPECT_EQ(call("shell:window_shows_transparency", {}, overlay, page)->value, false);
  EXPECT_EQ(call("shell:window_shows_transparency")->value, true) << "the caller's own window";
  EXPECT_FALSE(call("shell:autostart_enable", {}, overlay, page)->ok);
  EXPECT_FALSE(call("shell:window_shows_transparency", {}, overlay, "https://evil.test/")->ok);
}

TEST_F(DispatcherTest, AsyncCommandsDoNotHoldUpOthers) {
  // Holds the stub back until the test releases it, so the slow command is certain to be still
  // running when the other one is called.
  std::promise<void> release;
  auto released = release.get_future().share();
  commands::CommandTable::instance().add_async(
      "pull_ollama_model", [released](const commands::Invocation&, commands::Reply reply) {
        released.wait();
        reply(commands::Json("pulled"));
      });
  auto promise = std::make_shared<std::promise<Answer>>();
  auto slow = promise->get_future();
  ASSERT_TRUE(invoke_handler(app,
                             {"pull_ollama_model", {}, "main", "quorril://localhost/index.html"},
                             platform::Responder([promise](bool ok, nlohmann::json v) {
                               promise->set_value({ok, v});
                             })));
  EXPECT_EQ(call("get_api_port")->value, 4800);  // answered while the pull runs
  // The short wait confirms that the answer above did not come after the slow command had
  // finished.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(slow.get().value, "pulled");
}

// The first reply wins and later ones are ignored, whether they resolve or reject. A responder
// destroyed without a reply reports an error itself, so a page is not left waiting.
TEST(Responder, AnswersExactlyOnceAndWhenDropped) {
  std::vector<std::pair<bool, nlohmann::json>> got;
  {
    platform::Responder r([&](bool ok, nlohmann::json v) { got.emplace_back(ok, v); });
    r.resolve(1);
    r.resolve(2);
    r.reject("late");
  }
  // Checked after the block has ended: destroying a responder that has already answered must not
  // add a second reply.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, 1);
  {
    platform::Responder dropped([&](bool ok, nlohmann::json v) { got.emplace_back(ok, v); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].first);
  EXPECT_EQ(got[1].second, "command dropped without a reply");
}

}  // namespace
}  // namespace quorril::app
