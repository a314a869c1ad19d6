// The phone server's costs:
//  - a mouse move from a WebSocket client on loopback to the input injector
//    (target: under 1 ms), beside a ping-pong round trip on the same socket;
//  - the ingest of a 60 s recording's audio frames (decode, append, level),
//    beside copying the same bytes;
//  - from "rec_stop" to the transcription message, beside the engine's
//    transcribe_samples alone on the same audio (the demo model).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cmath>
#include <condition_variable>
#include <cstring>

#include "core/fs.h"
#include "core/kv_store.h"
#include "engine/engine.h"
#include "platform/input.h"
#include "platform/memory/fake_network.h"
#include "settings/settings.h"
#include "smartmic/messages.h"
#include "smartmic/pairing.h"
#include "smartmic/recording.h"
#include "smartmic/session.h"
#include "smartmic/state.h"

namespace {

using namespace quorril;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

// An injector that signals each pointer move.
class CountingInjector : public platform::InputInjector {
 public:
  std::mutex mu;
  std::condition_variable cv;
  uint64_t moves = 0;
  class Session : public platform::InputSession {
   public:
    explicit Session(CountingInjector* o) : o_(o) {}
    Result<void> key(uint16_t, platform::KeyDirection) override { return {}; }
    Result<void> text(std::string_view) override { return {}; }
    Result<platform::PointerPosition> pointer_position() override {
      return platform::PointerPosition{};
    }
    Result<void> move_pointer_to(platform::PointerPosition) override {
      std::lock_guard lock(o_->mu);
      ++o_->moves;
      o_->cv.notify_all();
      return {};
    }

   private:
    CountingInjector* o_;
  };
  Result<std::unique_ptr<platform::InputSession>> open_session() override {
    return std::unique_ptr<platform::InputSession>(new Session(this));
  }
  // Waits until more than `seen` moves arrived; false after two seconds.
  bool wait_past(uint64_t seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(2), [&] { return moves > seen; });
  }
};

// A server on 127.0.0.1 with the test context's manual clock, so that the
// benchmark can keep its phone inside the rate limit of 100 text frames per
// second without waiting for real seconds to pass.
struct Server {
  fs::TempDir root;
  AppHandle app = AppHandle::for_test(root.path());
  std::shared_ptr<smartmic::SmartMicState> state;
  std::shared_ptr<CountingInjector> injector = std::make_shared<CountingInjector>();
  Server() {
    app.state().manage(std::make_shared<KvStoreService>());
    auto net = std::make_shared<platform::memory::FakeNetwork>();
    net->set_default_route("127.0.0.1");
    app.state().manage<platform::NetworkInfo>(net);
    app.state().manage<platform::InputInjector>(injector);
    auto s = settings::load_settings(app);
    s.smartmic_bind_address = "127.0.0.1";
    (void)settings::save_settings(app, s);
    state = smartmic::smartmic_state(app);
    (void)smartmic::load_paired_devices(app, *state);
    state->running = true;
    smartmic::spawn_smartmic_server_thread(app, 0, state, std::nullopt);
    for (int i = 0; i < 1000 && state->bound_port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Server() { smartmic::shutdown_smartmic(app); }
};

// A paired phone over TLS, greeted ("status" and "modes" read).
struct Phone {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  ws::stream<beast::ssl_stream<beast::tcp_stream>> socket{io, tls};

  explicit Phone(Server& server) {
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.state->bound_port);
    beast::get_lowest_layer(socket).connect(ep);
    socket.next_layer().handshake(asio::ssl::stream_base::client);
    std::string token = smartmic::get_paired_devices(*server.state).at(0).token;
    socket.set_option(ws::stream_base::decorator([token](ws::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, token);
    }));
    socket.handshake("127.0.0.1", "/ws");
    beast::flat_buffer greeting;
    socket.read(greeting);  // status
    socket.read(greeting);  // modes
    socket.text(true);
  }
};

void mouse_move_to_injector(benchmark::State& st) {
  Server server;
  if (server.state->bound_port == 0) return st.SkipWithError("the server did not listen");
  Phone phone(server);
  auto clock = server.app.manual_clock();
  const std::string move = R"({"type":"mouse_move","dx":1,"dy":0})";
  uint64_t seen = 0;
  for (auto _ : st) {
    // A phone sends at most 100 text frames a second; more are dropped.
    clock->advance(std::chrono::milliseconds(11));
    phone.socket.write(asio::buffer(move));
    if (!server.injector->wait_past(seen)) return st.SkipWithError("the move did not arrive");
    ++seen;
  }
  phone.socket.close(ws::close_code::normal);
}

// The reference: a ping answered by the server's WebSocket layer while the
// session reads, on the same TLS connection, in the same run.
void ping_pong(benchmark::State& st) {
  Server server;
  if (server.state->bound_port == 0) return st.SkipWithError("the server did not listen");
  Phone phone(server);
  bool pong = false;
  phone.socket.control_callback([&](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) pong = true;
  });
  beast::flat_buffer incoming;
  bool closed = false;
  phone.socket.async_read(incoming, [&](beast::error_code, size_t) { closed = true; });
  for (auto _ : st) {
    pong = false;
    bool sent = false;
    phone.socket.async_ping({}, [&](beast::error_code) { sent = true; });
    while (!(pong && sent) && !closed) phone.io.run_one();
    if (closed) return st.SkipWithError("the connection closed");
  }
  beast::get_lowest_layer(phone.socket).close();
  phone.io.run();
}

template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& st) {
  try {
    Body(st);
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
  }
}

// One mouse move from the phone until the injector has it (target: under
// 1 ms), beside a ping round trip on the same connection.
BENCHMARK(guarded<mouse_move_to_injector>)->Name("BM_MouseMoveToInjector")->UseRealTime();
BENCHMARK(guarded<ping_pong>)->Name("BM_MouseMoveReferencePingPong")->UseRealTime();

// The same recording's frames: 600 frames of 1,600 samples.
std::vector<std::vector<uint8_t>> minute_of_frames() {
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 600; ++f) {
    std::vector<uint8_t> b(1 + 2 * 1600);
    b[0] = 1;
    for (int i = 0; i < 1600; ++i) {
      auto v = static_cast<int16_t>(8000 * std::sin((f * 1600 + i) * 0.05));
      b[1 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
      b[2 + 2 * i] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    frames.push_back(std::move(b));
  }
  return frames;
}

void BM_AudioIngestMinute(benchmark::State& st) {
  auto frames = minute_of_frames();
  for (auto _ : st) {
    std::vector<int16_t> buffer;
    float level = 0;
    for (const auto& f : frames) {
      auto samples = smartmic::decode_audio_frame(f);
      buffer.insert(buffer.end(), samples->begin(), samples->end());
      level += smartmic::mic_level(buffer);  // at most once per frame
    }
    benchmark::DoNotOptimize(level);
  }
}
BENCHMARK(BM_AudioIngestMinute)->Unit(benchmark::kMillisecond);

void BM_AudioIngestMinuteReferenceCopy(benchmark::State& st) {
  auto frames = minute_of_frames();
  for (auto _ : st) {
    std::vector<int16_t> buffer;
    for (const auto& f : frames) {
      size_t n = (f.size() - 1) / 2;
      size_t at = buffer.size();
      buffer.resize(at + n);
      std::memcpy(buffer.data() + at, f.data() + 1, 2 * n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_AudioIngestMinuteReferenceCopy)->Unit(benchmark::kMillisecond);

// Five seconds of the demo model's own sample, repeated.
std::vector<int16_t> speech() {
  auto bytes = fs::read_file(QUORRIL_DEMO_MODEL_DIR "/sample.wav");
  std::vector<int16_t> out;
  if (!bytes || bytes->size() < 44) return out;
  size_t n = (bytes->size() - 44) / 2;
  out.resize(n);
  std::memcpy(out.data(), bytes->data() + 44, 2 * n);
  return out;
}

std::shared_ptr<engine::SpeechEngine> demo_engine() {
  static auto e = [] {
    auto loaded = engine::load_engine(QUORRIL_DEMO_MODEL_DIR, std::nullopt);
    return loaded ? std::make_shared<engine::SpeechEngine>(std::move(*loaded)) : nullptr;
  }();
  return e;
}

void BM_StopToTranscription(benchmark::State& st) {
  auto e = demo_engine();
  if (!e) return st.SkipWithError("demo model missing");
  fs::TempDir root;
  AppHandle app = AppHandle::for_test(root.path());
  auto d = std::make_shared<smartmic::DesktopServices>();
  d->load_engine = [](const AppHandle&) { return Result<void>(); };
  d->transcribe = [e](const AppHandle&,
                      const std::vector<float>& s) -> Result<smartmic::PieceTranscript> {
    auto out = engine::transcribe_samples(*e, s);
    if (!out) return Error(out.error().message());
    return smartmic::PieceTranscript{out->text, {}, {}};
  };
  d->correct_text = [](const AppHandle&,
                       const smartmic::PieceTranscript& t) -> Result<std::string> {
    return t.text;
  };
  app.state().manage(d);
  auto samples = speech();
  for (auto _ : st) {
    auto queue = std::make_shared<smartmic::OutboundQueue>();
    smartmic::process_smartmic_recording(
        {app, queue, samples, smartmic::SmartMicStt{}, 16000, false});
    benchmark::DoNotOptimize(queue->pop());
  }
}
BENCHMARK(BM_StopToTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopToTranscriptionReferenceEngineAlone(benchmark::State& st) {
  auto e = demo_engine();
  if (!e) return st.SkipWithError("demo model missing");
  auto samples = speech();
  std::vector<float> floats(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) floats[i] = samples[i] / 32767.0f;
  for (auto _ : st) {
    auto out = engine::transcribe_samples(*e, floats);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StopToTranscriptionReferenceEngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
