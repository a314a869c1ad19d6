/*
 * Carries one phone's WebSocket from accept to close: it takes the device slot, turns the phone's
 * messages into remote input and recordings, and writes replies back. Once the slot is held, run()
 * is the only writer, reader() hands incoming messages to the handlers, and ticker() raises a flag
 * that makes the writer send a ping. The handlers reply by pushing to queue_, whose waker cancels
 * wake_ so that the sleeping writer looks again. However the writer loop ends, the session then
 * stops its timers, closes the socket and gives up the slot if it still holds it.
 */
#include "smartmic/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <cmath>

#include "core/log.h"
#include "smartmic/input_bridge.h"
#include "smartmic/messages.h"
#include "smartmic/pairing.h"
#include "smartmic/recording.h"

namespace quorril::smartmic {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr const char* kTarget = "quorril_lib::smartmic::websocket";
// Makes each awaited operation return its error code as a value instead of throwing, so a dropped
// connection is handled by an ordinary check.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<WebSocket> ws, std::string token, SmartMicServerState st)
      : ws_(std::move(ws)),
        token_(std::move(token)),
        st_(std::move(st)),
        queue_(std::make_shared<OutboundQueue>()),
        wake_(ws_->get_executor()),
        ticker_(ws_->get_executor()) {
    // The id, not the token, decides who owns the slot: a phone that reconnects has the same token
    // in both its old and its new session.
    id_ = st_.state->next_session_id.fetch_add(1);
  }
  // The queue can outlive the session, because recording jobs and the slot hold it too, so the
  // waker is removed here on every path.
  ~Session() { queue_->set_waker(nullptr); }

  asio::awaitable<void> run();

 private:
  Clock::time_point now() const { return st_.app.clock()->steady_now(); }
  // The comparison is strict: silence of exactly the limit is still accepted.
  bool silent_too_long() const {
    return now() - last_activity_ > st_.state->timing.inactivity_limit;
  }

  // Sends on the socket, bypassing the queue. (Awaited arguments are named
  // locals throughout: g++ 12 mishandles temporaries across a suspension.)
  asio::awaitable<bool> send_direct(std::string text) {
    // Use this only while the writer loop is not running, since a Beast stream allows one write at
    // a time. The text is taken by value so that it lives in the coroutine frame until the write
    // completes.
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), kUseTuple);
    co_return !ec;
  }
  void queue(const ServerMessage& m) { send_to_device(queue_, serialize_server_message(m)); }
  // Closes the TCP socket directly, without a WebSocket closing handshake. A read still pending
  // then fails, which is what ends the coroutine waiting on it.
  void close_socket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  // Sets the flag before cancelling the timers, so that the writer and the ticker see ended_ when
  // they resume.
  void stop_loop() {
    ended_ = true;
    wake_.cancel();
    ticker_.cancel();
  }

  asio::awaitable<bool> wait_for_takeover(std::string holder);
  void take_over();
  bool claim_slot();
  bool in_control();
  asio::awaitable<void> reader();
  asio::awaitable<void> ticker(bool waiting);
  void handle_text(std::string text);
  void handle_audio(std::span<const uint8_t> frame);
  void finish_recording();
  void rec_start(const RecStart& m);
  void end_steps();

  std::shared_ptr<WebSocket> ws_;
  std::string token_;
  SmartMicServerState st_;
  OutboundSender queue_;
  asio::steady_timer wake_;
  asio::steady_timer ticker_;
  uint64_t id_ = 0;
  std::string name_;

  // These fields are plain variables without a lock because the session's coroutines share one
  // strand. Touching them from a pool thread would be a data race.
  bool ended_ = false;
  bool waiting_ = false;
  bool took_over_ = false;
  // Set by the ticker and cleared by the writer, so that pings leave from the same coroutine as
  // the queued texts.
  bool tick_pending_ = false;
  bool recording_ = false;
  std::vector<int16_t> buffer_;
  SmartMicMode mode_ = SmartMicStt{};
  bool paste_ = true;
  Clock::time_point last_activity_, last_level_sent_, rate_window_start_;
  uint32_t rate_count_ = 0;
};

// Holds a shared_ptr to itself for its whole length, as reader() and ticker() do, so the session
// lives until the last of its coroutines returns.
asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  name_ = session_device_name(*st_.state, token_);
  last_activity_ = now();
  // Control frames count as activity, so a phone that sends nothing but answers to the pings is
  // kept. The callback runs during reads, and the coroutines that read keep the session alive,
  // which is why the raw this is enough.
  ws_->control_callback(
      [this](websocket::frame_type, beast::string_view) { last_activity_ = now(); });
  auto ex = ws_->get_executor();
  // The waker is called from the pushing thread with the queue's lock held. It therefore only
  // posts to the connection's executor, where the timer may be touched, and the weak pointer makes
  // a late post harmless once the session is gone.
  queue_->set_waker([weak = weak_from_this(), ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake_.cancel();
    });
  });

  std::optional<std::string> holder;
  {
    // The name is copied out so that the lock is released before the next co_await. The slot may
    // change hands after this look; claim_slot() deals with that.
    std::lock_guard lock(st_.state->active_mu);
    if (st_.state->active_device) holder = st_.state->active_device->name;
  }
  if (holder) {
    std::string holder_name = *holder;
    bool taken = co_await wait_for_takeover(std::move(holder_name));
    if (!taken) {
      queue_->set_waker(nullptr);
      co_return;
    }
  }
  if (!claim_slot()) {
    // The token was revoked while the phone connected.
    queue_->set_waker(nullptr);
    // The greeting has not been sent and the writer loop has not started, so the phone sees only
    // the closed connection.
    close_socket();
    co_return;
  }
  QLOG_INFO(kTarget, "SmartMic device connected: {}", name_);
  std::string status = serialize_server_message(Status{false});
  (void)co_await send_direct(std::move(status));
  std::vector<std::string> modes;
  // Without a registered prompt_mode_names function the phone is sent an empty list.
  if (auto d = desktop_services(st_.app); d->prompt_mode_names)
    modes = d->prompt_mode_names(st_.app);
  std::string modes_text = serialize_server_message(Modes{std::move(modes)});
  (void)co_await send_direct(std::move(modes_text));

  recording_ = false;
  last_level_sent_ = now();
  last_activity_ = now();
  rate_count_ = 0;
  rate_window_start_ = now();
  // After a takeover the reader is already running, and a second one would start a second read on
  // the same stream.
  if (!took_over_) asio::co_spawn(ex, reader(), asio::detached);
  asio::co_spawn(ex, ticker(false), asio::detached);

  while (!ended_) {
    // Ticks come before queued texts, so a long run of messages cannot put off the silence check.
    // Silence is only noticed on a tick: with a 30 s period and a 60 s limit, a phone last heard
    // at 10 s passes the ticks at 30 s and 60 s (50 s silent) and is closed at 90 s.
    if (tick_pending_) {
      tick_pending_ = false;
      if (silent_too_long()) {
        QLOG_WARN(kTarget, "SmartMic WebSocket timeout: {} inactive for 60s, closing connection",
                  name_);
        break;
      }
      auto [ec] = co_await ws_->async_ping({}, kUseTuple);
      if (ec) break;
      continue;
    }
    if (auto text = queue_->pop()) {
      ws_->text(true);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(*text), kUseTuple);
      if (ec) break;
      continue;
    }
    // Tested only when the queue is empty, so texts pushed before finish() are still sent.
    if (queue_->finished()) break;  // revoked, reset or replaced: its last words are out
    // The timer serves as a wake-up signal: it never expires by itself, and cancelling it ends the
    // wait. No wake-up is lost, because nothing suspends between the checks above and this wait,
    // and a cancel that arrives during a write is made up for by the next pass of the loop.
    wake_.expires_at(Clock::time_point::max());
    (void)co_await wake_.async_wait(kUseTuple);
  }
  stop_loop();
  close_socket();
  end_steps();
}

// Tells the phone who holds the slot, then reads until it asks to force the connection. Returns
// false when the read fails, which includes the waiting ticker closing the socket after too long a
// silence.
asio::awaitable<bool> Session::wait_for_takeover(std::string holder) {
  waiting_ = true;
  std::string notice = serialize_server_message(DeviceAlreadyConnected{holder});
  (void)co_await send_direct(std::move(notice));
  auto ex = ws_->get_executor();
  // A waiting phone that stays silent is let go like an active one.
  asio::co_spawn(ex, ticker(true), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_->async_read(buffer, kUseTuple);
    if (ec) {
      ticker_.cancel();
      co_return false;
    }
    last_activity_ = now();
    bool text = ws_->got_text();
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Binary frames, unreadable texts and other commands are dropped while waiting, but they have
    // already counted as activity.
    if (!text) continue;
    auto m = parse_client_message(data);
    if (m && std::holds_alternative<ForceConnect>(*m)) break;
  }
  // Clearing waiting_ as well as cancelling covers a timer that had already expired: its
  // completion arrives without an error, and the flag then stops the ticker.
  ticker_.cancel();
  waiting_ = false;
  take_over();
  // The reader of the main loop starts here: this coroutine was the reader.
  took_over_ = true;
  asio::co_spawn(ex, reader(), asio::detached);
  co_return true;
}

// Empties the slot and lets the old session end itself. An empty slot is fine, as the holder may
// have left while this phone waited.
void Session::take_over() {
  std::optional<ActiveDevice> old;
  {
    std::lock_guard lock(st_.state->active_mu);
    old = std::move(st_.state->active_device);
    // Moving from an optional leaves it engaged, so it has to be reset for the slot to count as
    // free.
    st_.state->active_device.reset();
    if (old) {
      // The notice must be pushed before finish(), which refuses later texts. The old session
      // sends it and then closes its connection.
      send_to_device(old->outbound, serialize_server_message(ForceDisconnect{}));
      old->outbound->finish();
    }
  }
  if (old) QLOG_INFO(kTarget, "SmartMic force-disconnect: {} replaced by {}", old->name, name_);
}

// Takes the slot first and checks the token afterwards. Returns false only when the token is no
// longer listed; a failure to update the device record is logged and the session goes on.
bool Session::claim_slot() {
  {
    std::lock_guard lock(st_.state->active_mu);
    if (st_.state->active_device && st_.state->active_device->session_id != id_) {
      // Whoever slipped in meanwhile loses the slot without notice.
      st_.state->active_device->outbound->finish();
    }
    st_.state->active_device = ActiveDevice{token_, name_, queue_, id_};
  }
  auto touched = touch_paired_device(st_.app, *st_.state, token_, name_,
                                     rfc3339_utc(st_.app.clock()->system_now()));
  if (!touched) {
    QLOG_WARN(kTarget, "Failed to update paired device: {}", touched.error().message());
    return true;
  }
  if (!*touched) {
    std::lock_guard lock(st_.state->active_mu);
    // The lock was released during the update, so another session may hold the slot by now and
    // must not be thrown out.
    if (st_.state->active_device && st_.state->active_device->session_id == id_) {
      st_.state->active_device.reset();
    }
    return false;
  }
  return true;
}

// Asked again for each command and each recorded audio frame, so a replaced or revoked phone loses
// control at once, even while its connection is still closing. The slot's lock is released before
// the token is looked up.
bool Session::in_control() {
  {
    std::lock_guard lock(st_.state->active_mu);
    if (!st_.state->active_device || st_.state->active_device->session_id != id_) return false;
  }
  return is_token_listed(*st_.state, token_);
}

asio::awaitable<void> Session::reader() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_->async_read(buffer, kUseTuple);
    // Checked before the error, because closing the socket at the end of the session makes this
    // read fail and that is not worth a warning.
    if (ended_) co_return;
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        QLOG_WARN(kTarget, "SmartMic WebSocket error ({}): {}", name_, ec.message());
      }
      stop_loop();
      co_return;
    }
    last_activity_ = now();
    if (ws_->got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      handle_text(std::move(text));
    } else {
      auto data = buffer.data();
      std::span<const uint8_t> frame(static_cast<const uint8_t*>(data.data()), data.size());
      // The frame is a view into the buffer, which flat_buffer keeps in one piece, so it may be
      // consumed only after the handler returns. The text branch copies first and can consume
      // earlier.
      handle_audio(frame);
      buffer.consume(buffer.size());
    }
  }
}

// While waiting, it closes a silent connection itself, since no writer loop runs yet. Otherwise it
// only flags a tick, the first one immediately, so a ping goes out at the start of the session.
// Cancelling ticker_ ends it in both cases.
asio::awaitable<void> Session::ticker(bool waiting) {
  auto self = shared_from_this();
  for (;;) {
    if (!waiting) {
      tick_pending_ = true;
      wake_.cancel();
    }
    ticker_.expires_after(st_.state->timing.keepalive_period);
    auto [ec] = co_await ticker_.async_wait(kUseTuple);
    if (ended_ || (waiting && !waiting_)) co_return;
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (ec) co_return;
    if (waiting && silent_too_long()) {
      QLOG_INFO(kTarget, "SmartMic waiting connection closed after 60s of silence");
      close_socket();
      co_return;
    }
  }
}

// Counts texts in windows of at least one second, before parsing, so malformed ones use up the
// allowance too. With a limit of 100, the 101st text in a window is dropped with a warning and the
// 102nd is dropped silently. Audio frames are not counted.
void Session::handle_text(std::string text) {
  auto t = now();
  if (t - rate_window_start_ >= std::chrono::seconds(1)) {
    rate_count_ = 0;
    rate_window_start_ = t;
  }
  ++rate_count_;
  if (rate_count_ > kRateLimitPerWindow) {
    if (rate_count_ == kRateLimitPerWindow + 1) {
      QLOG_WARN(kTarget, "SmartMic rate limit hit for {}: dropping messages", name_);
    }
    return;
  }
  auto parsed = parse_client_message(text);
  if (!parsed) {
    QLOG_WARN(kTarget, "Failed to parse SmartMic client message: {}",
              escape_for_log(parsed.error().message()));
    return;
  }
  // This session has already been through the claim, so a repeated request has nothing left to do.
  if (std::holds_alternative<ForceConnect>(*parsed)) return;
  // Only the phone in the slot, with its token still listed, is obeyed.
  if (!in_control()) return;
  const AppHandle& app = st_.app;
  // A failed input action is logged and the session continues.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          if (auto r = remote_mouse_move(app, m.dx, m.dy); !r)
            QLOG_WARN(kTarget, "SmartMic mouse move failed: {}", r.error().message());
        } else if constexpr (std::is_same_v<T, Click>) {
          if (auto r = remote_click(app, m.button); !r)
            QLOG_WARN(kTarget, "SmartMic click failed: {}", r.error().message());
        } else if constexpr (std::is_same_v<T, Scroll>) {
          if (auto r = remote_scroll(app, m.dy); !r)
            QLOG_WARN(kTarget, "SmartMic scroll failed: {}", r.error().message());
        } else if constexpr (std::is_same_v<T, KeyPress>) {
          if (auto r = remote_key_press(app, m.key); !r)
            QLOG_WARN(kTarget, "SmartMic key press failed: {}", r.error().message());
        } else if constexpr (std::is_same_v<T, RecStart>) {
          last_level_sent_ = now();
          rec_start(m);
        } else if constexpr (std::is_same_v<T, RecStop>) {
          recording_ = false;
          // Queued before the job receives the same queue, so the phone learns that recording has
          // stopped before anything the job sends.
          queue(Status{false});
          finish_recording();
        } else if constexpr (std::is_same_v<T, RecCancel>) {
          recording_ = false;
          buffer_.clear();
          queue(Status{false});
          QLOG_INFO(kTarget, "SmartMic recording cancelled");
        } else if constexpr (std::is_same_v<T, Pair>) {
          auto r = touch_paired_device(app, *st_.state, token_, name_,
                                       rfc3339_utc(app.clock()->system_now()));
          if (!r)
            QLOG_WARN(kTarget, "SmartMic: Failed to persist paired device: {}",
                      r.error().message());
        }
      },
      *parsed);
}

// A start during a running recording discards the samples gathered so far and begins again with
// the new settings.
void Session::rec_start(const RecStart& m) {
  recording_ = true;
  buffer_.clear();
  mode_ = mode_from_rec_start(m.mode, m.lang_a, m.lang_b);
  paste_ = m.paste;
  queue(Status{true});
  QLOG_INFO(kTarget, "SmartMic recording started (mode: {}, paste: {})", escape_for_log(m.mode),
            paste_ ? "true" : "false");
}

void Session::handle_audio(std::span<const uint8_t> frame) {
  if (!recording_) return;
  auto samples = decode_audio_frame(frame);
  if (!samples) return;
  if (!in_control()) return;
  // A frame that would pass the limit is dropped whole and the recording is processed as it
  // stands: 19,199,000 samples plus a frame of 1,600 makes 19,200,600, so 19,199,000 are kept.
  // Reaching the limit exactly is allowed.
  if (buffer_.size() + samples->size() > kSampleLimit) {
    recording_ = false;
    finish_recording();
    queue(Status{false});
    if (auto d = desktop_services(st_.app); d->overlay_notice) {
      d->overlay_notice(st_.app, "recording-limit-reached", "");
    }
    return;
  }
  buffer_.insert(buffer_.end(), samples->begin(), samples->end());
  if (now() - last_level_sent_ >= std::chrono::milliseconds(100)) {
    queue(MicLevel{mic_level(buffer_)});
    last_level_sent_ = now();
  }
}

// Swapping takes the samples without copying and leaves buffer_ empty, so a second stop finds
// nothing and starts no second job.
void Session::finish_recording() {
  std::vector<int16_t> samples;
  samples.swap(buffer_);
  if (samples.empty()) {
    QLOG_INFO(kTarget, "SmartMic recording stopped with empty buffer, skipping transcription");
    return;
  }
  uint32_t rate;
  {
    std::lock_guard lock(st_.state->sample_rate_mu);
    rate = st_.state->sample_rate;
  }
  QLOG_INFO(kTarget, "SmartMic recording stopped, processing {} samples (mode: {})", samples.size(),
            mode_debug(mode_));
  RecordingJob job{st_.app, queue_, std::move(samples), mode_, rate, paste_};
  // The pool keeps the processing off the connection's strand, where it would hold up reads and
  // pings. Without a pool it runs right here.
  if (st_.pool) {
    asio::post(*st_.pool,
               [job = std::move(job)]() mutable { process_smartmic_recording(std::move(job)); });
  } else {
    process_smartmic_recording(std::move(job));
  }
}

// A recording cut off by a disconnect is discarded, not transcribed. The slot is cleared only if
// it still carries this id, since a takeover may have given it to another phone.
void Session::end_steps() {
  QLOG_INFO(kTarget, "SmartMic device disconnected: {}", name_);
  if (recording_) buffer_.clear();
  recording_ = false;
  {
    std::lock_guard lock(st_.state->active_mu);
    if (st_.state->active_device && st_.state->active_device->session_id == id_) {
      st_.state->active_device.reset();
    }
  }
  // A job still running keeps the queue alive; once finished, it refuses the job's texts instead
  // of collecting them with no one to send them.
  queue_->finish();
  queue_->set_waker(nullptr);
}

}  // namespace

// With 2,000 samples the sum covers indexes 400 to 1,999. The cap matters for full negative swing:
// constant samples of -32,768 give slightly more than 1.0.
float mic_level(std::span<const int16_t> buffer) {
  size_t n = std::min<size_t>(buffer.size(), 1600);
  if (n == 0) return 0.0f;
  double sum = 0;
  for (size_t i = buffer.size() - n; i < buffer.size(); ++i) {
    double s = static_cast<double>(buffer[i]) / 32767.0;
    sum += s * s;
  }
  float level = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  return std::min(level, 1.0f);
}

asio::awaitable<void> handle_smartmic_socket(std::shared_ptr<WebSocket> ws, std::string token,
                                             SmartMicServerState st) {
  // The session must be owned by a shared_ptr before run() starts, because run() calls
  // shared_from_this().
  auto session = std::make_shared<Session>(std::move(ws), std::move(token), std::move(st));
  co_await session->run();
}

}  // namespace quorril::smartmic
