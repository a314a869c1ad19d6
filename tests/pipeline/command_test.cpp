#include <gtest/gtest.h>

#include <future>

#include "commands/pipeline.h"
#include "session_fakes.h"

namespace quorril::commands {
namespace {

// The command answers null once the cancel is done, from a thread of its
// own, also when nothing was recording; the toggle flag is cleared first.
TEST(CancelRecordingCommand, AnswersNullWhenTheCancelIsDone) {
  for (bool recording : {true, false}) {
    testing::Session s;
    s.keys->toggle_active = true;
    if (recording) audio::begin_recording(s.app, audio::ProcessingMode::Standard);
    std::promise<std::pair<Result<Json>, bool>> answered;
    auto caller = std::this_thread::get_id();
    bool other_thread = false;
    cancel_recording(Invocation{s.app, Json::object(), "main", ""}, [&](Result<Json> r) {
      other_thread = std::this_thread::get_id() != caller;
      answered.set_value({std::move(r), audio::audio_state(s.app)->active.load()});
    });
    auto [reply, active_at_reply] = answered.get_future().get();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->is_null());
    EXPECT_FALSE(active_at_reply);
    EXPECT_TRUE(other_thread);
    EXPECT_FALSE(s.keys->toggle_active);
    EXPECT_FALSE(audio::audio_state(s.app)->recorder.has_value());
  }
}

}  // namespace
}  // namespace quorril::commands
