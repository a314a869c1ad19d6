// The local HTTP API server as a client meets it: the input is sent as raw
// bytes on one loopback connection to a server running in this process
// (with a scripted speech engine and language model), and what comes back
// is checked.
//   - The answer is a sequence of complete, well-formed HTTP/1.1 responses
//     and nothing else; a JSON body parses.
//   - Each complete request gets at most one response, in order; after a
//     response that closes the connection none follows, and a request that
//     is not answered is followed by the close.
//   - The guards: more than one Host is 400 and closes; a Host or Origin the
//     guards refuse is 403, and 403 means exactly that; a cross-origin
//     header only ever echoes an admitted shell origin.
//   - The body limit: a body over it never succeeds.
//   - The server answers or closes within the time limits.
// The session is written against a real TCP stream (its time limits are the
// stream's), so the bytes go through the loopback rather than a mock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"
#include "http_api/http_api.h"
#include "http_api/prompt_mode.h"
#include "http_api/server.h"
#include "pipeline/dependencies.h"

namespace {

using namespace quorril;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kBodyLimit = 8 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;  // the session's own
constexpr auto kClientDeadline = std::chrono::seconds(8);

class ScriptedEngine final : public audio::TranscriptionEngine {
 public:
  bool has_loaded_model() const override { return true; }
  void set_boost_words(const std::vector<std::string>&) override {}
  Result<audio::Transcript> transcribe(const std::vector<float>& samples) override {
    // Silence and sound give different texts (the empty one included).
    for (float s : samples) {
      if (s != 0.0f) return audio::Transcript{"hello world", {}};
    }
    return audio::Transcript{"", {}};
  }
};

// What the server needs of the areas above it: the scripted engine and a
// language model that answers at once.
Result<std::filesystem::path> scripted_model_dir(const AppHandle&) {
  return std::filesystem::path("/models/scripted");
}

std::optional<std::filesystem::path> no_tokenizer(const AppHandle&) { return std::nullopt; }

Result<audio::EnginePtr> load_scripted_engine(const AppHandle&, const std::filesystem::path&,
                                              const audio::OptionalPath&) {
  return audio::EnginePtr(std::make_unique<ScriptedEngine>());
}

http_api::PromptModeSettings scripted_prompt_modes(const AppHandle&) {
  http_api::PromptModeSettings s;
  s.enabled = true;
  s.modes = {{"Email", "Write an email.", "llama3"}, {"Unset", "", ""}};
  return s;
}

Result<std::string> scripted_llm_step(const AppHandle&, const std::string& text,
                                      const http_api::PromptChoice& choice) {
  if (text.find("fail") != std::string::npos) return Error("The model failed");
  if (const auto* name = std::get_if<std::string>(&choice)) return "[" + *name + "] " + text;
  return "[custom] " + text;
}

// One server for the whole run, on a port of the system's choosing. Never
// destroyed: libFuzzer ends the process with exit().
struct Server {
  Server() {
    log::set_max_level(log::Level::Error);
    audio::PipelineDependencies pipeline;
    pipeline.resolve_model_dir = &scripted_model_dir;
    pipeline.find_tokenizer = &no_tokenizer;
    pipeline.load_engine = &load_scripted_engine;
    audio::set_pipeline_dependencies(app, pipeline);
    http_api::PromptModeDependencies prompts;
    prompts.load_prompt_modes = &scripted_prompt_modes;
    prompts.llm_step = &scripted_llm_step;
    http_api::set_prompt_mode_dependencies(app, prompts);
    auto state = http_api::http_api_state(app);
    state.shared->body_limit = kBodyLimit;
    state.shared->limits.header = std::chrono::milliseconds(2000);
    state.shared->limits.body_read = std::chrono::milliseconds(2000);
    state.shared->limits.body = std::chrono::milliseconds(3000);
    state.shared->limits.write = std::chrono::milliseconds(2000);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    auto stop = http_api::make_stop_channel(ioc);
    stop_sender = http_api::stop_sender(stop);
    asio::co_spawn(ioc, http_api::serve_http_api(app, std::move(acceptor), state, stop, pool),
                   [](std::exception_ptr, Result<void>) {
                     std::fprintf(stderr, "the server ended while clients still come\n");
                     std::abort();
                   });
    thread = std::thread([this] { ioc.run(); });
  }

  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  asio::io_context ioc{1};
  asio::thread_pool pool{2};
  std::unique_ptr<http_api::StopSender> stop_sender;
  uint16_t port = 0;
  std::thread thread;
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

// ---- what was sent --------------------------------------------------------------

struct SentRequest {
  http::verb method = http::verb::unknown;
  size_t hosts = 0;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  size_t body_size = 0;
  // Whether the body arrived whole too. The server answers some requests on
  // their header alone (a refusal, an unknown route), so the last request
  // may be answered without its body.
  bool complete = false;
};

// The requests at the start of the input, read as the server's parser reads
// them: every complete one, then the first whose header is whole but whose
// body is unfinished or malformed. Reading stops at a malformed header.
std::vector<SentRequest> read_requests(std::string_view input) {
  std::vector<SentRequest> out;
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // The header first: a declared length longer than the rest of the input
    // cannot finish, and is not reserved.
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
    if (!parser.is_header_done()) break;
    const auto length = parser.content_length();
    const bool fits = !length || *length <= input.size() - used;
    if (fits && !ec && !parser.is_done()) {
      parser.eager(true);
      used += parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
    }
    const auto& req = parser.get();
    SentRequest r;
    r.method = req.method();
    r.hosts = req.count(http::field::host);
    if (auto h = req.find(http::field::host); h != req.end()) r.host = std::string(h->value());
    if (auto o = req.find(http::field::origin); o != req.end()) r.origin = std::string(o->value());
    r.body_size = req.body().size();
    r.complete = fits && !ec && parser.is_done();
    out.push_back(std::move(r));
    if (!out.back().complete) break;
    input.remove_prefix(used);
  }
  return out;
}

size_t complete_requests(const std::vector<SentRequest>& requests) {
  return requests.empty() || requests.back().complete ? requests.size() : requests.size() - 1;
}

// ---- what came back ---------------------------------------------------------------

// Reads complete responses off `bytes`, the n-th one as the answer to
// `requests[n]` (a HEAD answer has no body). `rest` is what could not be
// read as a complete response; `malformed` is set when that is not merely
// unfinished.
struct Answers {
  std::vector<http::response<http::string_body>> responses;
  size_t rest = 0;
  bool malformed = false;
};

Answers read_answers(std::string_view bytes, const std::vector<SentRequest>& requests) {
  Answers out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(bytes.size());
    size_t n = out.responses.size();
    parser.skip(n < requests.size() && requests[n].method == http::verb::head);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) out.malformed = true;
    if (ec || !parser.is_done()) break;
    out.responses.push_back(parser.release());
    bytes.remove_prefix(used);
  }
  out.rest = bytes.size();
  return out;
}

// ---- one exchange ----------------------------------------------------------------

// Sends the input, half-closes once every complete request is answered (at
// once when there is none), and collects everything until the server closes.
// False when the server neither answered nor closed in time.
bool exchange(std::string_view input, const std::vector<SentRequest>& requests,
              std::string& received) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code connected;
  // Local ports run short at hundreds of connections a second; that is the
  // client's shortage, not the server's.
  for (int i = 0; i < 250; ++i) {
    if (sock.is_open()) sock.close(connected);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server().port), connected);
    if (connected != boost::system::errc::address_not_available) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (connected) std::fprintf(stderr, "connect: %s\n", connected.message().c_str());
  FUZZ_CHECK(!connected);  // the server still accepts
  // Everything is read before the socket closes: close it at once rather
  // than keeping its port waiting.
  sock.set_option(asio::socket_base::linger(true, 0), connected);
  const size_t complete = complete_requests(requests);
  bool half_closed = false;
  bool timed_out = false;
  auto half_close = [&] {
    if (half_closed) return;
    half_closed = true;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  };
  asio::async_write(sock, asio::buffer(input.data(), input.size()),
                    [&](boost::system::error_code ec, size_t) {
                      // A server that closed early may refuse the rest.
                      if (ec || complete == 0) half_close();
                    });
  asio::steady_timer deadline(ioc, kClientDeadline);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  std::vector<char> chunk(16 * 1024);
  std::function<void()> read_more = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        deadline.cancel();
        return;
      }
      if (!half_closed && read_answers(received, requests).responses.size() >= complete)
        half_close();
      read_more();
    });
  };
  read_more();
  ioc.run();
  return !timed_out;
}

bool status_is_2xx(const http::response<http::string_body>& res) {
  return res.result_int() >= 200 && res.result_int() < 300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto requests = read_requests(input);
  std::string received;
  FUZZ_CHECK(exchange(input, requests, received));  // answered or closed in time

  const auto answers = read_answers(received, requests);
  FUZZ_CHECK(!answers.malformed);
  FUZZ_CHECK(answers.rest == 0);  // nothing but whole responses
  FUZZ_CHECK(answers.responses.size() <= requests.size());

  for (size_t i = 0; i < answers.responses.size(); ++i) {
    const auto& res = answers.responses[i];
    const auto& req = requests[i];
    const bool last = i + 1 == answers.responses.size();
    FUZZ_CHECK(res.version() == 11);
    if (!res.keep_alive()) FUZZ_CHECK(last);

    const bool host_refused = req.host && !http_api::host_allowed(*req.host);
    const bool origin_refused = req.origin && !http_api::origin_allowed(*req.origin);
    if (req.hosts > 1) {
      FUZZ_CHECK(res.result_int() == 400);
      FUZZ_CHECK(last && !res.keep_alive());
    } else {
      FUZZ_CHECK((res.result_int() == 403) == (host_refused || origin_refused));
    }
    if (auto acao = res.find(http::field::access_control_allow_origin); acao != res.end()) {
      FUZZ_CHECK(req.origin && acao->value() == *req.origin);
      FUZZ_CHECK(http_api::is_allowed_origin(*req.origin));
    }
    // Over the limit or never finished, the body of an upload does not
    // succeed (the other routes answer without reading a body).
    if (req.method == http::verb::post && (req.body_size > kBodyLimit || !req.complete))
      FUZZ_CHECK(!status_is_2xx(res));
    // Left unread, the rest of a body must not be taken for a next request.
    if (!req.complete) FUZZ_CHECK(!res.keep_alive());

    if (req.method != http::verb::head && res[http::field::content_type] == "application/json") {
      auto body = nlohmann::json::parse(res.body(), nullptr, false);
      FUZZ_CHECK(body.is_object());
      if (!status_is_2xx(res)) FUZZ_CHECK(body.contains("error") && body["error"].is_string());
    }
  }
  return 0;
}
