// The WebSocket session with a phone played by the npm `ws` client: the
// greeting, keep-alive, the single slot and takeover, cut-offs, limits,
// remote input and recordings.
#include <gtest/gtest.h>

#include "core/log.h"
#include "server_fixture.h"
#include "smartmic/frame_limit.h"

namespace quorril::smartmic::testing {
namespace {

using namespace std::chrono;

// The message is dumped to text and stored as a plain string, so the phone script sends that text
// as it is instead of a nested JSON object.
json send(const json& m) { return {{"send", m.dump()}}; }
json expect(const std::string& type, int ms = 5000) {
  return {{"expect", type}, {"timeoutMs", ms}};
}
json sleep_ms(int ms) { return {{"sleep", ms}}; }

class Session : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start_server();
  }
  // The lock is needed because the server sets and clears active_device while the test thread is
  // reading it.
  bool slot_held() {
    std::lock_guard lock(state_->active_mu);
    return state_->active_device.has_value();
  }
  // Polls every 10 ms of real time; the app's manual clock has no influence on this wait.
  bool wait_until(const std::function<bool()>& pred, milliseconds timeout = seconds(5)) {
    auto end = steady_clock::now() + timeout;
    while (steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }
};

TEST_F(Session, GreetsThenPingsAndRecordsTheConnection) {
  // The 500 ms pause keeps the phone connected long enough to receive a ping after the greeting.
  auto p = paired_phone({{"steps", json::array({expect("modes"), sleep_ms(500)})}});
  p->wait_done();
  auto types = p->message_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "status");
  EXPECT_EQ(types[1], "modes");
  EXPECT_EQ(p->messages()[1]["modes"], json::array({"General", "Email"}));
  EXPECT_TRUE(p->first("ping"));
  auto device = get_paired_devices(*state_)[0];
  EXPECT_EQ(device.name.rfind("SmartMic-", 0), 0u);
  // "SmartMic-" takes 9 characters, which leaves the 8 of the suffix that substr(9) picks out
  // below.
  EXPECT_EQ(device.name.size(), 17u);
  // The name shown to others says nothing about the token.
  EXPECT_EQ(token().find(device.name.substr(9)), std::string::npos);
  // This is Unix second 1,700,000,000 in UTC, so the time comes from the app's clock and not from
  // the real one.
  EXPECT_EQ(device.last_connected, "2023-11-14T22:13:20+00:00");
  // The server may free the slot a little after the phone has finished, so the state is polled
  // rather than checked once.
  EXPECT_TRUE(wait_until([&] { return !slot_held(); }));
}

TEST_F(Session, SecondPhoneWaitsAndTakesOverOnRequest) {
  auto first = paired_phone(
      {{"steps",
        json::array({expect("modes"), expect("force_disconnect"), {{"expectClose", true}}})}});
  // The first phone must hold the slot before the second one connects; otherwise the two could
  // swap roles.
  ASSERT_TRUE(first->wait_message("modes"));
  std::string first_name;
  {
    // The name is copied in a block of its own so that the lock is released before the takeover,
    // which has to change active_device.
    std::lock_guard lock(state_->active_mu);
    first_name = state_->active_device->name;
  }
  // The mouse move is sent while this phone is still waiting, and 200 ms pass before
  // force_connect, so a move accepted by mistake would show up in the pointer events.
  auto second = paired_phone(
      {{"steps", json::array({expect("device_already_connected"),
                              send({{"type", "mouse_move"}, {"dx", 5}, {"dy", 5}}), sleep_ms(200),
                              send({{"type", "force_connect"}}), expect("modes")})}});
  second->wait_done();
  first->wait_done();
  auto waiting = second->messages();
  ASSERT_GE(waiting.size(), 3u);
  EXPECT_EQ(waiting[0]["type"], "device_already_connected");
  EXPECT_EQ(waiting[0]["device_name"], first_name);
  // After the takeover the second phone gets the usual greeting, status and then modes, as if the
  // slot had been free.
  EXPECT_EQ(waiting[1]["type"], "status");
  EXPECT_EQ(waiting[2]["type"], "modes");
  EXPECT_TRUE(desktop_->pointer_events().empty());  // the waiting phone moved nothing
  // The replaced phone is told, and then its connection is closed.
  EXPECT_TRUE(first->first("close"));
}

TEST_F(Session, RevokedPhoneIsCutOffMidSession) {
  // The token is copied first because it is needed again after the revocation, to try a new
  // connection with it.
  std::string revoked = token();
  auto p = paired_phone(
      {{"steps", json::array({expect("modes"), expect("error"), {{"expectClose", true}}})}});
  ASSERT_TRUE(p->wait_message("modes"));
  // The phone sits in its expect("error") step at this point, so the revocation hits an open, idle
  // session.
  ASSERT_TRUE(revoke_paired_device(app_, *state_, revoked).ok());
  p->wait_done();
  auto m = p->messages();
  // The reason has to be the last message before the close, so the phone can tell a removal from a
  // lost connection.
  EXPECT_EQ(m.back(), json({{"type", "error"}, {"message", "Device removed"}}));
  EXPECT_TRUE(p->first("close"));
  // Checked without polling: once the phone has seen the close, the slot must already be free.
  EXPECT_FALSE(slot_held());
  // The token travels as the WebSocket subprotocol. The steps are empty because the handshake
  // itself is expected to fail with 401.
  auto again = phone({{"protocols", json::array({revoked})}, {"steps", json::array()}});
  again->wait_done();
  ASSERT_TRUE(again->first("refused"));
  EXPECT_EQ((*again->first("refused"))["status"], 401);
}

TEST_F(Session, ResetCutsOffAndTheOldTokenIsRefused) {
  std::string old = token();
  auto p = paired_phone(
      {{"steps", json::array({expect("modes"), expect("error"), {{"expectClose", true}}})}});
  ASSERT_TRUE(p->wait_message("modes"));
  // Follows the same path as a revocation, but the reset replaces the token for the whole app and
  // gives the phone a different reason.
  ASSERT_TRUE(reset_smartmic_tokens(app_, *state_).ok());
  p->wait_done();
  EXPECT_EQ(p->messages().back()["message"], "Token reset");
  auto again = phone({{"protocols", json::array({old})}, {"steps", json::array()}});
  again->wait_done();
  ASSERT_TRUE(again->first("refused"));
  EXPECT_EQ((*again->first("refused"))["status"], 401);
}

TEST_F(Session, RemoteInputReachesTheInjector) {
  // A known start makes the absolute positions below predictable: 100 + 3 = 103 and 100 - 3 = 97.
  desktop_->set_pointer({100, 100});
  auto p = paired_phone(
      {{"steps",
        json::array({expect("modes"), send({{"type", "mouse_move"}, {"dx", 3.9}, {"dy", -3.9}}),
                     send({{"type", "mouse_move"}, {"dx", 1e12}, {"dy", 0}}),
                     send({{"type", "click"}, {"button", "right"}}),
                     send({{"type", "click"}, {"button", "Right"}}),
                     send({{"type", "scroll"}, {"dy", 2}}), send({{"type", "scroll"}, {"dy", -1}}),
                     send({{"type", "scroll"}, {"dy", 0.7}}),
                     send({{"type", "key_press"}, {"key", "BackSpace"}}),
                     send({{"type", "key_press"}, {"key", "enter"}}), sleep_ms(300)})}});
  log::Capture logs;
  p->wait_done();
  // Fractions are cut towards zero (3.9 to 3, -3.9 to -3, 0.7 to 0), and 1e12 stops at the largest
  // 32-bit integer. "Right" with a capital counts as a left click. One scroll step is 120 wheel
  // units with the sign turned round, so 2 becomes -240.
  EXPECT_EQ(desktop_->pointer_events(),
            (std::vector<std::string>{"move 103 97", "move 2147483647 97", "right", "left",
                                      "wheel -240", "wheel 120", "wheel 0"}));
  auto keys = desktop_->key_events();
  ASSERT_EQ(keys.size(), 2u);
  // 0x08 is the Windows virtual key code for Backspace. Key names are case-sensitive, which is why
  // "enter" is only logged.
  EXPECT_EQ(keys[0].vk, 0x08);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unknown key: enter"));
}

TEST_F(Session, RateLimitDropsTheRestOfTheWindow) {
  desktop_->set_pointer({0, 0});
  // Capturing starts before the phone connects, so the warning cannot slip past.
  log::Capture logs;
  auto p = paired_phone(
      {{"steps",
        json::array({expect("modes"),
                     {{"sendRepeat", json({{"type", "mouse_move"}, {"dx", 1}, {"dy", 0}}).dump()},
                      {"times", 150}},
                     sleep_ms(500)})}});
  p->wait_done();
  // All 150 arrive within one second of the window's start (the session's clock stands still).
  EXPECT_EQ(desktop_->pointer_events().size(), 100u);
  size_t warnings = 0;
  for (const auto& l : logs.lines())
    warnings += l.message.find("rate limit hit") != std::string::npos;
  // The 50 dropped messages share a single warning, which keeps a flooding phone from flooding the
  // log as well.
  EXPECT_EQ(warnings, 1u);
}

TEST_F(Session, SilentPhoneIsClosedAfterSixtySeconds) {
  log::Capture logs;
  // Without automatic pongs the phone never answers a ping, so it counts as silent although its
  // socket stays open.
  auto p = paired_phone({{"autoPong", false},
                         {"steps", json::array({expect("modes"),
                                                sleep_ms(300),
                                                {{"expectClose", true}, {"timeoutMs", 5000}}})}});
  ASSERT_TRUE(p->wait_message("modes"));
  // This sleep passes in real time only; the session's manual clock does not move until the
  // advance below.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(p->first("close"));  // pings alone keep nobody alive, but 60 s have not passed
  // 61 seconds puts the session just past the 60-second limit.
  app_.manual_clock()->advance(seconds(61));
  p->wait_done();
  EXPECT_TRUE(p->first("close"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "inactive for 60s, closing connection"));
}

TEST_F(Session, FrameAndMessageLimits) {
  struct Case {
    const char* rule;
    json step;
    bool closed_by_server;
  };
  // Each limit is tried at its last allowed size and one byte above. The 131,073 bytes go out in
  // five parts of about 26,215, far below the frame limit, so only the message limit can be what
  // closes that connection.
  const Case cases[] = {
      {"a frame of 65,536 bytes", {{"send", std::string(65'536, 'x')}}, false},
      {"a frame of 65,537 bytes", {{"send", std::string(65'537, 'x')}}, true},
      {"a message of 131,072 bytes in frames of 32,768",
       {{"sendFragmented", std::string(131'072, 'x')}, {"parts", 4}},
       false},
      {"a message of 131,073 bytes in small frames",
       {{"sendFragmented", std::string(131'073, 'x')}, {"parts", 5}},
       true},
  };
  for (const auto& c : cases) {
    // Each case gets a new phone, since a broken limit costs the connection. A phone that kept to
    // the limits reaches its own close step.
    auto p = paired_phone(
        {{"steps", json::array({expect("modes"), c.step, sleep_ms(300), {{"close", true}}})}});
    p->wait_done();
    auto closed = p->first("close");
    ASSERT_TRUE(closed) << c.rule;
    // 1000 is the phone's own close; the server drops a phone that broke a limit.
    EXPECT_EQ((*closed)["code"] != 1000, c.closed_by_server) << c.rule << ": " << (*closed)["code"];
  }
}

TEST(FrameScanner, FollowsHeadersAcrossReads) {
  // A masked frame of 70,000 bytes announced with the 64-bit length form.
  std::vector<uint8_t> big = {0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70, 1, 2, 3, 4};
  // In the header above, 0x81 is a final text frame, 0xFF sets the mask bit and the 64-bit length
  // form, and 0x011170 is 70,000, more than the 65,536 allowed.
  FrameScanner one(65'536);
  EXPECT_TRUE(one.feed(big.data(), 5));  // the length is not complete yet
  // These bytes complete the length and the mask but carry no payload, so an oversized frame is
  // refused from its header alone.
  EXPECT_FALSE(one.feed(big.data() + 5, big.size() - 5));
  // Two small frames in one read, the second split across reads.
  std::vector<uint8_t> small = {0x81, 0x82, 9, 9, 9, 9, 'h', 'i', 0x82, 0xFE, 0x01, 0x00};
  // The first small frame is whole. The second announces 0x0100 = 256 bytes through the 16-bit
  // form, and the read ends before its mask.
  FrameScanner two(300);
  EXPECT_TRUE(two.feed(small.data(), small.size()));
  // Four mask bytes and 256 of payload end exactly on a frame boundary, so the next byte must be
  // read as a new header.
  std::vector<uint8_t> rest(4 + 256, 0);
  EXPECT_TRUE(two.feed(rest.data(), rest.size()));
  std::vector<uint8_t> third = {0x81, 0xFE, 0x01, 0x2D};  // 301 bytes
  EXPECT_FALSE(two.feed(third.data(), third.size()));
}

TEST_F(Session, RecordingComesBackAsTranscriptionAndIsPasted) {
  // auto_insert is saved before the phone records, because the paste checked at the end depends on
  // it.
  auto s = settings::load_settings(app_);
  s.auto_insert = true;
  ASSERT_TRUE(settings::save_settings(app_, s).ok());
  auto p = paired_phone({{"steps", json::array({expect("modes"),
                                                send({{"type", "rec_start"}, {"mode", "stt"}}),
                                                expect("status"),
                                                {{"audio", 1600}},
                                                {{"audio", 1600}},
                                                send({{"type", "rec_stop"}}),
                                                expect("transcription")})}});
  p->wait_done();
  auto m = p->messages();
  // Skips the greeting's status and modes, so the tail starts with the reply to rec_start.
  std::vector<json> tail(m.begin() + 2, m.end());
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.front(), json({{"type", "status"}, {"recording", true}}));
  EXPECT_EQ(tail.back(), json({{"type", "transcription"}, {"text", "hello world"}}));
  // The stop status has no fixed place among the later messages, so the tail is searched for it.
  bool stopped = false;
  for (const auto& x : tail) stopped |= x == json({{"type", "status"}, {"recording", false}});
  EXPECT_TRUE(stopped);
  std::lock_guard lock(fakes_->mu);
  // Both blocks of 1,600 samples reach the transcriber joined as one piece of 3,200.
  EXPECT_EQ(fakes_->piece_sizes, std::vector<size_t>{3200});
  EXPECT_EQ(fakes_->pasted, std::vector<std::string>{"hello world"});
}

TEST_F(Session, StopWithoutAudioSendsNothing) {
  auto p = paired_phone({{"steps", json::array({expect("modes"), send({{"type", "rec_stop"}}),
                                                send({{"type", "rec_cancel"}}), sleep_ms(400)})}});
  p->wait_done();
  auto types = p->message_types();
  // One status belongs to the greeting; the other two answer rec_stop and rec_cancel, which
  // succeed quietly with nothing recorded.
  EXPECT_EQ(std::count(types.begin(), types.end(), "status"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "transcription"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
}

}  // namespace
}  // namespace quorril::smartmic::testing
