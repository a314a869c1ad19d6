// A real server on 127.0.0.1 and a Beast client: lifecycle and status, the
// guards and router, multipart errors, transcription through a fake engine
// and the prompt-mode routes through a fake language model.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
#include "commands/http_api.h"
#include "core/fs.h"
#include "core/log.h"
#include "http_api/http_api.h"
#include "http_api/prompt_mode.h"
#include "platform/linux/proc_net_peers.h"
#include "platform/memory/fake_local_peers.h"
#include "settings/settings.h"

namespace quorril::http_api {
namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// ---- fakes ------------------------------------------------------------------------

// Answers "hello world"; can be held at a gate to keep a job running.
struct Gate {
  // The methods below hold this mutex for both fields. Tests set closed directly, which works
  // because they do it before sending the request that will reach the gate.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Counts arrivals, including those that find the gate open, and is not reset when the gate
  // opens. Zero therefore proves that no job reached the engine.
  int entered = 0;
  // The arrival is counted and announced before the wait, so wait_entered can see a job that is
  // blocked here. Waiters for an arrival and waiters for the opening share one condition variable,
  // hence notify_all.
  void pass() {
    std::unique_lock l(mu);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
  }
  void open() {
    std::lock_guard l(mu);
    closed = false;
    cv.notify_all();
  }
  // The wait ends after 10 s even if the count was not reached and does not report it, so a job
  // that never arrives shows in the caller's later checks instead of hanging the run.
  void wait_entered(int n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return entered >= n; });
  }
};

// The engine shares its gate and text with the provider through shared pointers, so a test can
// still change the transcript or close the gate after the server has loaded and cached the engine.
class FakeEngine final : public audio::TranscriptionEngine {
 public:
  explicit FakeEngine(std::shared_ptr<Gate> gate, std::shared_ptr<std::string> text)
      : gate_(std::move(gate)), text_(std::move(text)) {}
  bool has_loaded_model() const override { return true; }
  void set_boost_words(const std::vector<std::string>&) override {}
  // The samples are ignored. The text is read after the gate, so a job that was held answers with
  // the text as it stands when it is released.
  Result<audio::Transcript> transcribe(const std::vector<float>&) override {
    gate_->pass();
    return audio::Transcript{*text_, {}};
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::string> text_;
};

class FakeProvider {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>("hello world");
  // Empty means the model is found. A non-empty text becomes the error of resolve_model_dir, the
  // first step in getting an engine.
  std::string failure;
  Result<std::filesystem::path> resolve_model_dir(const AppHandle&) {
    if (!failure.empty()) return Error(failure);
    return std::filesystem::path("/models/fake");
  }
  std::optional<std::filesystem::path> find_tokenizer(const AppHandle&) {
    return std::nullopt;
  }
  // The path is ignored, so the made-up model folder never has to exist. A reload gives a new
  // engine on the same gate and text.
  Result<std::unique_ptr<audio::TranscriptionEngine>> load_engine(
      const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
    return std::unique_ptr<audio::TranscriptionEngine>(std::make_unique<FakeEngine>(gate, text));
  }
};

class FakeLlm {
 public:
  // Guards load and llm_step, which run on the server's side. Tests change the fields directly
  // before they send the request that reads them.
  std::mutex mu;
  PromptModeSettings settings;
  std::vector<std::string> seen;
  std::optional<std::string> failure;
  PromptModeSettings load(const AppHandle&) {
    std::lock_guard l(mu);
    return settings;
  }
  Result<std::string> llm_step(const AppHandle&, const std::string& text,
                               const PromptChoice& choice) {
    std::lock_guard l(mu);
    // The text is recorded before the failure check, so a failed call is counted too. That lets a
    // test use the size of seen to prove that the language model was not called.
    seen.push_back(text);
    if (failure) return Error(*failure);
    // The reply shows which kind of choice arrived: a stored name gives "[Email] hello world" and
    // a custom choice with model tiny gives "[custom tiny] hello world".
    if (auto* name = std::get_if<std::string>(&choice)) return "[" + *name + "] " + text;
    return "[custom " + std::get<CustomPromptChoice>(choice).model + "] " + text;
  }
};

// ---- helpers ---------------------------------------------------------------------

uint16_t free_port() {
  // The address is bound with port 0, left by the zero initialization, so the kernel picks an
  // unused port and getsockname reads it back. The socket is closed before returning so that the
  // server can bind the number; from then on nothing holds it for the caller.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Builds a mono PCM file with a 44-byte header. The defaults give 1600 samples at 16000 Hz, a
// tenth of a second, and 3200 bytes of data, so the whole file has 3244 bytes. Other arguments
// produce files the server must refuse.
std::string wav(uint16_t bits = 16, size_t samples = 1600, uint32_t rate = 16000) {
  // WAV numbers are little-endian, so the low byte goes first whatever the machine's own order is:
  // 3236 in four bytes becomes A4 0C 00 00.
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  uint32_t bytes = static_cast<uint32_t>(samples * (bits / 8));
  std::string s = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file, so it is 36 header bytes plus the
  // data: 3236 with the defaults.
  le(s, 36 + bytes, 4);
  s += "WAVEfmt ";
  // The format chunk is 16 bytes long, followed by format 1 for PCM and one channel. With a single
  // channel the bytes per second are rate * bits / 8, 32000 by default, and a frame is bits / 8
  // bytes, here 2.
  le(s, 16, 4);
  le(s, 1, 2);
  le(s, 1, 2);
  le(s, rate, 4);
  le(s, rate * bits / 8, 4);
  le(s, bits / 8, 2);
  le(s, bits, 2);
  s += "data";
  le(s, bytes, 4);
  // The bytes rise by 7 and wrap around, so the audio is not plain silence.
  for (size_t i = 0; i < bytes; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}

struct Part {
  std::string name;
  std::string data;
};

// Parts are written in the given order and duplicates are kept, which the tests for "the later
// part wins" depend on. The line break after the data is part of the following delimiter, so an
// empty string makes a truly empty part.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // The name is compared exactly, so a part named "Audio" or "file" gets no file name and no
    // content type.
    if (p.name == "audio") body += "; filename=\"a.wav\"\r\nContent-Type: audio/wav";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The boundary must be the same one that multipart(), upload_head() and kClosing write into the
// body.
const char* const kFormData = "multipart/form-data; boundary=XyZ";

struct Reply {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> raw;
  // Parsing throws when the body is not JSON, so a plain-text or empty answer fails the test that
  // asks for it.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Tests fill this by position, so the order of the fields is part of its use: method, target,
// headers, content type, body. An empty content type leaves that header out.
struct Request {
  http::verb method = http::verb::post;
  std::string target = "/api/transcribe";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = kFormData;
  std::string body;
};

// Opens a new connection for each call and blocks until the answer is complete. Its calls throw on
// a network error, so a connection dropped without an answer ends in an exception and not in a
// Reply.
Reply send(uint16_t port, const Request& r) {
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{r.method, r.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Headers are set after the default Host, and set replaces a field of the same name. A test can
  // therefore give its own Host, but cannot send two of them this way.
  for (const auto& [k, v] : r.headers) req.set(k, v);
  if (!r.content_type.empty()) req.set(http::field::content_type, r.content_type);
  req.body() = r.body;
  // Fills in Content-Length from the body, so this must come after the body is assigned.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  Reply out;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD announces a length but brings no body. Without the skip the parser would
  // wait for bytes that never come.
  parser.skip(r.method == http::verb::head);
  http::read(sock, buf, parser);
  out.raw = parser.release();
  out.status = out.raw.result_int();
  out.body = out.raw.body();
  return out;
}

size_t temp_files(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  // With an error code the listing does not throw, so a folder that does not exist yet counts as
  // zero files.
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("quorril-", 0) == 0) ++n;
  }
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes must be in the app's state before a request arrives, because the hooks below look
    // them up there. SetUp therefore makes the app, registers the fakes, installs the hooks and
    // then fetches the server state.
    app = AppHandle::for_test(dir.path());
    // The engine and the language model are the fakes registered here.
    app.state().manage(provider);
    app.state().manage(llm);
    audio::PipelineDependencies pipeline;
    // The hooks capture nothing and find the fake through the app they are given, so they work
    // from the server's threads without a pointer to the fixture.
    pipeline.resolve_model_dir = [](const AppHandle& a) {
      return a.state().get<FakeProvider>()->resolve_model_dir(a);
    };
    pipeline.find_tokenizer = [](const AppHandle& a) {
      return a.state().get<FakeProvider>()->find_tokenizer(a);
    };
    pipeline.load_engine = [](const AppHandle& a, const std::filesystem::path& dir,
                              const audio::OptionalPath& tokenizer) {
      return a.state().get<FakeProvider>()->load_engine(dir, tokenizer);
    };
    audio::set_pipeline_dependencies(app, pipeline);
    PromptModeDependencies prompts;
    prompts.load_prompt_modes = [](const AppHandle& a) { return a.state().get<FakeLlm>()->load(a); };
    prompts.llm_step = [](const AppHandle& a, const std::string& text, const PromptChoice& choice) {
      return a.state().get<FakeLlm>()->llm_step(a, text, choice);
    };
    set_prompt_mode_dependencies(app, prompts);
    state = http_api_state(app);
  }
  void TearDown() override { stop(); }

  // The test clock does not wait: wait here for the server thread to end.
  void stop() {
    (void)stop_http_api_server_task(app, state);
    // 500 rounds of 10 ms limit the wait to 5 s. A job held at the gate keeps the server running,
    // so a test that closes the gate has to open it before it gets here.
    for (int i = 0; i < 500 && state.shared->running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void start(size_t body_limit = 100'000'000) {
    // The limit is stored before the thread starts, so the new server sees it from its first
    // request.
    state.shared->body_limit = body_limit;
    port = free_port();
    ASSERT_TRUE(start_http_api_thread(app, port, state).ok());
  }
  std::filesystem::path tmp() const { return *app.temp_dir(); }

  // The folder is declared before the app because the app is built from its path, and members are
  // destroyed in reverse, so the folder outlives the app.
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeLlm> llm = std::make_shared<FakeLlm>();
  HttpApiState state;
  uint16_t port = 0;
};

// ---- lifecycle -------------------------------------------------------------------------

TEST_F(ServerTest, StatusFollowsStartAndStop) {
  // Comparing the dumped text fixes the order of the keys and the null message as well as the
  // values. Before any start the port is 0.
  EXPECT_EQ(status_json(get_http_api_status(state)).dump(),
            R"({"state":"stopped","port":0,"message":null})");
  start();
  auto s = get_http_api_status(state);
  EXPECT_EQ(s.state, HttpApiServerState::Running);
  EXPECT_EQ(s.port, port);
  // A second start, even on another port, changes nothing.
  ASSERT_TRUE(start_http_api_thread(app, free_port(), state).ok());
  // The second call succeeded with a different port, yet the status keeps the first one: success
  // here means that a server is running, not that it took the new port.
  EXPECT_EQ(get_http_api_status(state).port, port);
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);

  // The capture begins after the start, so the two messages below can only come from the stop.
  log::Capture logs;
  stop();
  EXPECT_TRUE(logs.contains("HTTP API server stop signal sent"));
  EXPECT_TRUE(logs.contains("HTTP API server shutdown signal received"));
  s = get_http_api_status(state);
  EXPECT_EQ(s.state, HttpApiServerState::Stopped);
  // The last port stays in the status after a stop; it does not go back to 0.
  EXPECT_EQ(s.port, port);
  EXPECT_FALSE(state.shared->running.load());
  // The port is free again: the next start binds it.
  ASSERT_TRUE(start_http_api_thread(app, port, state).ok());
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
}

TEST_F(ServerTest, BusyPortIsReportedAndANewStartSucceedsOnceFreed) {
  uint16_t busy = free_port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(busy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening makes the conflict certain: on Linux a listening socket blocks another bind to its
  // address even when SO_REUSEADDR is set.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto r = start_http_api_thread(app, busy, state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), "port_in_use");
  // The same sentence must appear in the returned error and in the stored status, so a caller that
  // missed the error can still read it.
  std::string text = "Port " + std::to_string(busy) + " is already in use";
  EXPECT_EQ(r.error().full(), text);
  auto s = get_http_api_status(state);
  EXPECT_EQ(s.state, HttpApiServerState::PortInUse);
  EXPECT_EQ(s.port, busy);
  EXPECT_EQ(s.message.value_or(""), text);
  // A failed start must not leave the running flag set, or the later start on the freed port would
  // count as already running.
  EXPECT_FALSE(state.shared->running.load());
  ::close(fd);
  EXPECT_TRUE(start_http_api_thread(app, busy, state).ok());
  EXPECT_EQ(get_http_api_status(state).state, HttpApiServerState::Running);
}

TEST_F(ServerTest, StopWithoutServerReturnsAtOnce) {
  log::Capture logs;
  auto t0 = std::chrono::steady_clock::now();
  // Stopping is allowed in any state. With no server thread to wait for it succeeds quickly, and
  // it still logs that the signal was sent.
  EXPECT_TRUE(stop_http_api_server_task(app, state).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(logs.contains("HTTP API server stop signal sent"));
}

TEST_F(ServerTest, Commands) {
  commands::Invocation inv{app, {}, "main", ""};
  // The rows run in order on one settings file, and stored is the port expected after each row. A
  // refused value leaves the earlier one: 1023 leaves 4800, and the last three leave the 65535
  // saved just before. 1023 is a valid number outside the permitted range, while 65536, -1 and the
  // string "4000" already fail as arguments.
  struct Case {
    nlohmann::json port;
    std::optional<std::string> error;  // substring
    uint16_t stored;
  } cases[] = {
      {1023, "Port must be between 1024 and 65535", 4800},
      {1024, std::nullopt, 1024},
      {65535, std::nullopt, 65535},
      {65536, "invalid args `port`", 65535},
      {-1, "invalid args `port`", 65535},
      {"4000", "invalid args `port`", 65535},
  };
  for (const auto& c : cases) {
    inv.args = {{"port", c.port}};
    auto r = commands::set_api_port(inv);
    EXPECT_EQ(r.ok(), !c.error) << c.port;
    if (c.error) {
      // Checks for a part of the message only, because the argument errors may say more than the
      // text listed here.
      EXPECT_NE(r.error().full().find(*c.error), std::string::npos) << r.error().full();
    }
    EXPECT_EQ(settings::load_settings(app).api_port, c.stored) << c.port;
  }
  inv.args = {{"enabled", true}};
  ASSERT_TRUE(commands::set_api_enabled(inv).ok());
  EXPECT_TRUE(settings::load_settings(app).api_enabled);

  // start_http_api_server reads the stored port.
  uint16_t p = free_port();
  inv.args = {{"port", p}};
  ASSERT_TRUE(commands::set_api_port(inv).ok());
  ASSERT_TRUE(commands::start_http_api_server(inv).ok());
  auto st = commands::get_http_api_status(inv);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["state"], "running");
  EXPECT_EQ((*st)["port"], p);
  EXPECT_TRUE((*st)["message"].is_null());
  // Disabling leaves the running server alone.
  inv.args = {{"enabled", false}};
  ASSERT_TRUE(commands::set_api_enabled(inv).ok());
  EXPECT_EQ(send(p, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
  // The test clock does not wait: the command may answer before the thread
  // ends, and then says so.
  auto stopped = commands::stop_http_api_server(inv);
  if (!stopped.ok()) {
    EXPECT_EQ(stopped.error().full(), "The HTTP API server did not stop in time");
  }
  stop();
  EXPECT_EQ((*commands::get_http_api_status(inv))["state"], "stopped");
  // Nothing is running any more at this point, and a second stop still succeeds.
  EXPECT_TRUE(commands::stop_http_api_server(inv).ok());
}

// ---- guards and router -----------------------------------------------------------------

TEST_F(ServerTest, GuardsAndRouter) {
  start();
  // The first row breaks both guards and gets the Host message, so Host is checked first. A
  // trailing slash makes a different path and gives 404, while a known path with the wrong method
  // gives 405 and names the permitted ones. OPTIONS gets the same 405 even from the shell origin,
  // so there is no separate preflight answer.
  struct Case {
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    std::string allow;
  } cases[] = {
      {http::verb::post,
       "/api/transcribe",
       {{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
       403,
       R"({"error":"Host is not allowed"})",
       ""},
      {http::verb::post,
       "/api/transcribe",
       {{"Host", "localhost"}, {"Origin", "null"}},
       403,
       R"({"error":"Origin is not allowed"})",
       ""},
      {http::verb::get, "/api/transcribe", {}, 405, "", "POST"},
      {http::verb::post, "/api/prompt-mode/prompts", {}, 405, "", "GET,HEAD"},
      {http::verb::get, "/", {}, 404, "", ""},
      {http::verb::post, "/api/transcribe/", {}, 404, "", ""},
      {http::verb::options,
       "/api/transcribe",
       {{"Origin", "quorril://localhost"}},
       405,
       "",
       "POST"},
  };
  for (const auto& c : cases) {
    auto r = send(port, {c.method, c.target, c.headers, "", ""});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Beast returns an empty string for a missing field, so an empty allow in the table means that
    // the header must be absent.
    EXPECT_EQ(std::string(r.raw[http::field::allow]), c.allow) << c.target;
  }
}

TEST_F(ServerTest, CrossOriginHeadersOnlyForTheShellOrigin) {
  start();
  Request shell{
      http::verb::get, "/api/prompt-mode/prompts", {{"Origin", "quorril://localhost"}}, "", ""};
  auto r = send(port, shell);
  EXPECT_EQ(std::string(r.raw[http::field::access_control_allow_origin]), "quorril://localhost");
  EXPECT_EQ(std::string(r.raw[http::field::vary]), "Origin");
  // The trailing slash still passes the origin guard, so the request is answered with 200, but the
  // text is no longer the exact shell origin and the header is left out.
  shell.headers = {{"Origin", "quorril://localhost/"}};
  r = send(port, shell);
  EXPECT_EQ(r.status, 200u);
  // The fields are counted because reading a missing one gives the same empty string as an empty
  // one.
  EXPECT_EQ(r.raw.count(http::field::access_control_allow_origin), 0u);
  shell.headers = {{"Origin", "http://localhost:3000"}};
  r = send(port, shell);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.raw.count(http::field::access_control_allow_origin), 0u);
  // Guard rejections never carry them.
  shell.headers = {{"Origin", "quorril://localhost"}, {"Host", "example.com"}};
  r = send(port, shell);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.raw.count(http::field::access_control_allow_origin), 0u);
}

// ---- transcribe -------------------------------------------------------------------------

TEST_F(ServerTest, TranscribesTheLastAudioPart) {
  start();
  log::Capture logs;
  // The first audio part is not a WAV file and would fail if it were used, so the 200 shows that
  // the last part with that name wins and that unknown parts are skipped.
  auto r = send(port, {http::verb::post,
                       "/api/transcribe",
                       {},
                       kFormData,
                       multipart({{"audio", "not a wav"}, {"note", "x"}, {"audio", wav()}})});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"text":"hello world"})");
  EXPECT_EQ(std::string(r.raw[http::field::content_type]), "application/json");
  EXPECT_EQ(temp_files(tmp()), 0u);
  // The id in the log lines is the same for "starting" and "done".
  std::string id;
  // The prefix is 23 characters long and the id is the next 8. If no "starting" line is found the
  // id stays empty, and the size check below stops the test before it searches for a meaningless
  // text.
  for (const auto& l : logs.lines()) {
    auto p = l.message.find("HTTP API transcription ");
    if (p != std::string::npos && l.message.find(": starting") != std::string::npos)
      id = l.message.substr(23, 8);
  }
  ASSERT_EQ(id.size(), 8u);
  EXPECT_TRUE(logs.contains("HTTP API transcription " + id + ": done in "));
}

TEST_F(ServerTest, TranscribeErrors) {
  // The limit is large enough for the 3244-byte WAV with its part headers, but not for the 9000
  // bytes of the oversized part.
  start(8192);
  std::string big = multipart({{"audio", std::string(9000, 'a')}});
  // An empty reply means that the exact text is not compared. The wording shows where reading
  // broke: "garbage" fails before any part begins, while the oversized body fails inside the audio
  // part and is reported as a file that could not be read. Part names are case-sensitive, so
  // "Audio" does not count. Unusable audio content in the last two rows gives 500 instead of 400.
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"raw wav body", "audio/wav", wav(), 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"no audio part", kFormData, multipart({{"file", wav()}, {"Audio", wav()}}), 400,
       R"({"error":"No 'audio' field in multipart request"})"},
      {"broken body", kFormData, "garbage", 400,
       R"({"error":"Failed to parse multipart: Error parsing `multipart/form-data` request"})"},
      {"audio over the body limit", kFormData, big, 400,
       R"({"error":"Failed to read audio file: Error parsing `multipart/form-data` request"})"},
      {"empty audio", kFormData, multipart({{"audio", ""}}), 500, ""},
      {"24-bit audio", kFormData, multipart({{"audio", wav(24)}}), 500,
       R"({"error":"Transcription failed: Expected 16 bits per sample, found 24"})"},
  };
  for (const auto& c : cases) {
    auto r = send(port, {http::verb::post, "/api/transcribe", {}, c.content_type, c.body});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    // Covers the row without an exact reply as well: a 500 from this route must carry this prefix.
    if (c.status == 500) {
      EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Transcription failed: ", 0), 0u);
    }
  }
  // A body of exactly the limit is read in full.
  std::string exact = multipart({{"audio", wav()}});
  // The limit is inclusive: a body of exact.size() bytes passes, and a limit one byte lower
  // refuses the same body with 400. The server is restarted after each change so that it runs with
  // the new value.
  state.shared->body_limit = exact.size();
  stop();
  ASSERT_TRUE(start_http_api_thread(app, port, state).ok());
  EXPECT_EQ(send(port, {http::verb::post, "/api/transcribe", {}, kFormData, exact}).status, 200u);
  state.shared->body_limit = exact.size() - 1;
  stop();
  ASSERT_TRUE(start_http_api_thread(app, port, state).ok());
  EXPECT_EQ(send(port, {http::verb::post, "/api/transcribe", {}, kFormData, exact}).status, 400u);
  EXPECT_EQ(temp_files(tmp()), 0u);
}

TEST_F(ServerTest, ModelFailureAndBlankTranscript) {
  start();
  *provider->text = "   ";
  auto r = send(
      port, {http::verb::post, "/api/transcribe", {}, kFormData, multipart({{"audio", wav()}})});
  // A transcript of blanks is a success with empty text, not an error.
  EXPECT_EQ(r.body, R"({"text":""})");
  // Setting this alone changes nothing, because the engine loaded by the first request would be
  // used again. The reset below forces another load, which then meets the failure.
  provider->failure = "no model here";
  // The engine is cached once loaded; a fresh app state sees the failure.
  audio::audio_state(app)->engine.reset();
  r = send(port,
           {http::verb::post, "/api/transcribe", {}, kFormData, multipart({{"audio", wav()}})});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Model not available: ", 0), 0u) << r.body;
}

TEST_F(ServerTest, OneJobAtATimeAndAClientThatLeavesCancelsItsJob) {
  start();
  // Closed before any request is sent, so the first job is certain to stop at the gate.
  provider->gate->closed = true;
  log::Capture logs;
  // First request: holds the lock at the gate, then its client leaves.
  boost::asio::io_context ioc;
  // A bare socket is used because send() waits for the answer, and this client has to leave
  // without reading one.
  tcp::socket first(ioc);
  first.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  {
    http::request<http::string_body> req{http::verb::post, "/api/transcribe", 11};
    req.set(http::field::content_type, kFormData);
    req.body() = multipart({{"audio", wav()}});
    req.prepare_payload();
    http::write(first, req);
  }
  // From here on the first job is known to be in the engine and to hold the lock. Without this
  // wait the second request could get there first.
  provider->gate->wait_entered(1);
  // Second request waits for the lock with its file written.
  std::thread second([&] {
    auto r = send(
        port, {http::verb::post, "/api/transcribe", {}, kFormData, multipart({{"audio", wav()}})});
    EXPECT_EQ(r.status, 200u);
  });
  // Two files mean that the second upload is complete and its request is waiting. The wait is
  // limited to 2 s.
  for (int i = 0; i < 200 && temp_files(tmp()) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(temp_files(tmp()), 2u);
  // Each true comparison adds one. With both files on disk but a single "starting" line, the
  // second job has been received and not begun.
  size_t starting = 0;
  for (const auto& l : logs.lines()) starting += l.message.find(": starting") != std::string::npos;
  EXPECT_EQ(starting, 1u);
  first.close();
  // Gives the server time to notice the closed connection before the gate opens. Otherwise the
  // first job could finish normally and no cancellation would be logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  provider->gate->open();
  // Joining first makes sure that the second request is answered before the log and the folder are
  // checked.
  second.join();
  EXPECT_TRUE(logs.contains("cancelled by client disconnect"));
  EXPECT_EQ(temp_files(tmp()), 0u);
}

// ---- hostile local clients -------------------------------------------------------------

// A raw connection for clients that do not speak HTTP properly. Reads give
// up after 5 s, so a server that never closes fails the test instead of
// hanging it.
struct RawClient {
  explicit RawClient(uint16_t port) : sock(ioc) {
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Five seconds and no microseconds. The limit applies to the direct recv call in
    // read_to_close.
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Reports an error through its result instead of throwing, because in these tests the server may
  // close the connection while the client is still writing.
  bool write(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // Everything until the server closes; "timeout" when it does not.
  std::string read_to_close() {
    // An orderly close and a reset both return what was read so far, so an empty string means
    // closed without an answer. Only an expired receive timeout gives "timeout".
    std::string out;
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(sock.native_handle(), b, sizeof b, 0);
      if (n == 0) return out;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "timeout" : out;
      out.append(b, static_cast<size_t>(n));
    }
  }
  // Must stay before sock: the socket is built on this context and has to be destroyed before it.
  boost::asio::io_context ioc;
  tcp::socket sock;
};

TEST_F(ServerTest, StalledAndTricklingClientsAreClosed) {
  {
    // The limits are changed under their mutex and before start(), and the block releases the
    // mutex before the server thread begins.
    std::lock_guard l(state.shared->limits_mu);
    state.shared->limits.header = std::chrono::milliseconds(300);
    state.shared->limits.body_read = std::chrono::milliseconds(300);
  }
  start();
  const std::string head = "POST /api/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  RawClient half(port);
  ASSERT_TRUE(half.write(head));  // half a header, then nothing
  // Closed without any bytes: a client that is too slow does not even get an error answer. A
  // server that left the connection open would give "timeout" here.
  EXPECT_EQ(half.read_to_close(), "");

  // The header is complete this time and promises 1000 body bytes, but five arrive, so the limit
  // for reading the body has to end it.
  RawClient body(port);
  ASSERT_TRUE(
      body.write(head + "Content-Type: " + kFormData + "\r\nContent-Length: 1000\r\n\r\n--XyZ"));
  EXPECT_EQ(body.read_to_close(), "");

  // One byte every 100 ms never completes a header within the limit.
  RawClient trickle(port);
  auto t0 = std::chrono::steady_clock::now();
  bool open = true;
  // The header is repeated just to have enough bytes: 3 * 48 at 100 ms each would take over 14 s,
  // and no blank line ever ends it. The bytes come faster than the limit of 300 ms, so a limit
  // that restarted with each byte would never fire.
  for (char c : head + head + head) {
    if (!trickle.write(std::string(1, c))) {
      open = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) break;
  }
  // A write can still succeed just after the server has closed its end, so if no write failed, the
  // close is confirmed by reading.
  if (open) {
    EXPECT_NE(trickle.read_to_close(), "timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // The server still answers.
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
}

TEST_F(ServerTest, IdleConnectionsPastTheBoundAreClosedAndTimeOut) {
  {
    std::lock_guard l(state.shared->limits_mu);
    state.shared->limits.header = std::chrono::milliseconds(500);
    state.shared->limits.connections = 4;
  }
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port));
  // Lets the server accept the four idle connections, so that the next one is the fifth. It is
  // well below the header limit of 500 ms, which would free their places.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawClient extra(port);
  // The request is complete and valid, so the number of connections is the one reason to close it.
  ASSERT_TRUE(extra.write("GET /api/prompt-mode/prompts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(extra.read_to_close(), "");  // closed unanswered while the bound is reached
  for (auto& c : idle) EXPECT_EQ(c->read_to_close(), "");  // the idle ones time out
  // The closed connections must give their places back, or this request would be turned away too.
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
}

TEST_F(ServerTest, ConnectionsOfAnotherLocalUserAreClosedUnanswered) {
  auto peers = std::make_shared<platform::memory::FakeLocalPeers>(1000);
  // Registered under the interface type, because that is the type the server asks for; under the
  // type of the fake it would not be found.
  app.state().manage<platform::LocalPeers>(peers);
  start();
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
  // Two cases are refused: a peer known to be user 1001, and a peer whose user cannot be
  // determined, given as the empty optional. An unknown owner must not count as the right one.
  for (std::optional<uint32_t> stranger :
       {std::optional<uint32_t>(1001), std::optional<uint32_t>()}) {
    peers->set_default(stranger);
    RawClient c(port);
    // The result is ignored because the server may close the connection before the request is
    // written.
    c.write("GET /api/prompt-mode/prompts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.read_to_close(), "");
  }
}

// The real table, with a client running as user nobody.
TEST_F(ServerTest, AClientRunningAsNobodyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  app.state().manage<platform::LocalPeers>(
      std::make_shared<platform::linux_backend::ProcNetPeers>());
  start();
  // The child reports through its exit code: 0 for closed without an answer, 1 for answered, 2
  // when it could not change user and 3 when it could not connect. It leaves with _exit so that
  // the copied test fixture is not torn down a second time.
  pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    // The length sent is one less than sizeof, which leaves out the final zero byte. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a signal that would kill the
    // child.
    const char req[] = "GET /api/prompt-mode/prompts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char b[64];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    ::_exit(n > 0 ? 1 : 0);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit codes exist only for a normal exit, so a child killed by a signal fails here and not with
  // a misleading code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The owner's own clients keep working.
  EXPECT_EQ(send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""}).status, 200u);
}

TEST_F(ServerTest, TwoHostHeadersAreRefused) {
  start();
  // Written by hand because send() replaces the Host field and cannot produce two.
  RawClient c(port);
  ASSERT_TRUE(c.write(
      "GET /api/prompt-mode/prompts HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"));
  // This returns the answer only if the server closes the connection by itself, so the test also
  // shows that the refusal ends the connection.
  std::string answer = c.read_to_close();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"error":"Only one Host header is allowed"})"), std::string::npos);
}

// A refused HEAD carries the refusal's length but not its body: on a kept-alive
// connection the body would otherwise be read as the next answer.
TEST_F(ServerTest, RefusedHeadRequestsHaveNoBody) {
  start();
  // Three requests are sent at once on one connection. The last asks for it to be closed, so
  // read_to_close ends after the third answer.
  RawClient c(port);
  ASSERT_TRUE(
      c.write("HEAD /api/prompt-mode/prompts HTTP/1.1\r\nHost: evil.example\r\n\r\n"
              "HEAD /api/prompt-mode/prompts HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n"
              "GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string answer = c.read_to_close();
  struct Expected {
    bool head;
    unsigned status;
    std::string length;
  } expected[] = {
      {true, 403, std::to_string(std::strlen(R"({"error":"Host is not allowed"})"))},
      {true, 403, std::to_string(std::strlen(R"({"error":"Origin is not allowed"})"))},
      {false, 404, "0"},
  };
  // rest is the part of the answer not parsed yet and moves forward by the bytes each parser used.
  // If a refused HEAD brought its body, the next parser would start on that JSON text and fail.
  boost::asio::const_buffer rest(answer.data(), answer.size());
  for (const auto& e : expected) {
    http::response_parser<http::string_body> parser;
    parser.skip(e.head);
    boost::system::error_code ec;
    size_t used = parser.put(rest, ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << answer;
    ASSERT_TRUE(parser.is_done()) << answer;
    EXPECT_EQ(parser.get().result_int(), e.status);
    // The length must still be the one the body would have had, although no body is sent for HEAD.
    EXPECT_EQ(parser.get()[http::field::content_length], e.length);
    rest += used;
  }
  EXPECT_EQ(rest.size(), 0u) << answer;
}

TEST_F(ServerTest, WaitingUploadsAreBoundedAndTheUploadFolderIsPrivate) {
  {
    std::lock_guard l(state.shared->limits_mu);
    // The bound counts waiting uploads and not the one in the engine, so three requests are held
    // in total before the fourth is refused.
    state.shared->limits.waiting_uploads = 2;
  }
  // With a mask of 0 nothing is removed from the mode of a new folder, so the private permissions
  // checked below have to come from the server. The mask belongs to the whole process and is put
  // back afterwards.
  mode_t old_mask = ::umask(0);
  start();
  provider->gate->closed = true;
  auto upload = [&] {
    return send(
        port, {http::verb::post, "/api/transcribe", {}, kFormData, multipart({{"audio", wav()}})});
  };
  std::vector<std::thread> held;
  held.emplace_back([&] { EXPECT_EQ(upload().status, 200u); });
  // The first upload must be in the engine before the others are sent, or it would count as
  // waiting too and one of them could be refused.
  provider->gate->wait_entered(1);
  for (int i = 0; i < 2; ++i) held.emplace_back([&] { EXPECT_EQ(upload().status, 200u); });
  for (int i = 0; i < 500 && temp_files(tmp()) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(temp_files(tmp()), 3u);
  // Sent from the test's own thread: the gate is still closed, so a server that queued this upload
  // instead of refusing it would never answer.
  auto refused = upload();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.json(), nlohmann::json({{"error", kBusyMessage}}));
  // The mask keeps the read, write and execute bits and drops special bits, leaving 0700 to
  // compare.
  EXPECT_EQ(std::filesystem::status(tmp()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ::umask(old_mask);
  provider->gate->open();
  // The held uploads each expect 200, so this also proves that the refusal did not disturb those
  // already waiting.
  for (auto& t : held) t.join();
}

// ---- uploads streamed to their file ----------------------------------------------------------

// The head of an upload whose "audio" part is a 16-bit WAV of `data_bytes`
// bytes at `rate`; the data and the closing delimiter follow.
std::string upload_head(uint32_t data_bytes, uint32_t rate, uint64_t content_length) {
  // A WAV without samples is just its 44-byte header. The loop then overwrites the RIFF size at
  // byte 4 and the data size at byte 40, so the header announces data that the caller sends later.
  // For 50,000,000 bytes these are 50,000,036 and 50,000,000.
  std::string w = wav(16, 0, rate);
  for (auto [at, v] : {std::pair<size_t, uint32_t>{4, 36 + data_bytes}, {40, data_bytes}}) {
    for (int i = 0; i < 4; ++i) w[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The request asks to close the connection, so read_to_close can end after the answer. The
  // content length is taken as given, which lets a test promise more than it sends.
  return "POST /api/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
         std::string(kFormData) + "\r\nContent-Length: " + std::to_string(content_length) +
         "\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; "
         "filename=\"a.wav\"\r\n\r\n" +
         w;
}
// Begins with the line break that ends the audio data, so a content length has to count it.
const char* const kClosing = "\r\n--XyZ--\r\n";

// A field of /proc/self/status in kB.
size_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:", blanks, a number and "kB". The cut removes the name and colon;
    // stoul skips the blanks and stops after the digits. A field that is not found gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// 50 MB of audio pass through the server while its peak memory stays where
// it was: the part is written to its file as it arrives, never gathered.
TEST_F(ServerTest, AnUploadGoesToItsFileAsItArrivesAndMemoryDoesNotGrowWithIt) {
  start();
  constexpr uint32_t kData = 50'000'000;
  // Built with a length of 0 just to measure it. The body begins at the first "--XyZ", since the
  // boundary in the header has no dashes before it, and the digits of the length lie ahead of that
  // point, so putting in the real number does not change the count.
  const std::string head = upload_head(kData, 7999, 0);
  const uint64_t length = head.size() - head.find("--XyZ") + kData + std::strlen(kClosing);
  const std::string request = upload_head(kData, 7999, length);
  RawClient c(port);
  // Client and server share this process, so the reading covers both and the sending side must not
  // gather the data either.
  const size_t rss_before = status_kb("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  ASSERT_TRUE(c.write(request));
  const std::string chunk(64 * 1024, '\x11');
  for (uint32_t sent = 0; sent < kData;) {
    // The last piece is shorter: 762 full pieces of 65536 bytes leave 61568.
    uint32_t n = std::min<uint32_t>(chunk.size(), kData - sent);
    // The same buffer each time: a fresh copy per piece would raise the
    // peak of this process under AddressSanitizer, which keeps freed memory.
    if (n == chunk.size()) {
      ASSERT_TRUE(c.write(chunk));
    } else {
      ASSERT_TRUE(c.write(chunk.substr(0, n)));
    }
    sent += n;
  }
  ASSERT_TRUE(c.write(kClosing));
  std::string answer = c.read_to_close();
  const size_t peak = status_kb("VmHWM");
  // Refused after the whole body was read: the rate is read from the file.
  EXPECT_NE(answer.find("Unsupported sample rate 7999 Hz"), std::string::npos) << answer;
  // The values are in kB, so this allows 16 MiB of growth, about a third of the upload. A body
  // held in memory would go well past that.
  EXPECT_LT(peak, rss_before + 16 * 1024) << "peak " << peak << " kB, before " << rss_before;
  EXPECT_EQ(temp_files(tmp()), 0u);
}

// A client that stops sending in the middle of its audio is cut by the body
// read limit; the part it had sent was already on disk and is removed.
TEST_F(ServerTest, AClientThatStopsMidBodyIsCutAndItsFileRemoved) {
  {
    std::lock_guard l(state.shared->limits_mu);
    state.shared->limits.body_read = std::chrono::milliseconds(500);
  }
  start();
  constexpr uint32_t kData = 4'000'000;
  RawClient c(port);
  // The announced length is twice the audio size, so the server still expects more whatever it has
  // received and cannot take the request as complete.
  ASSERT_TRUE(c.write(upload_head(kData, 16000, kData * 2)));
  ASSERT_TRUE(c.write(std::string(kData / 2, '\x22')));  // half the data, then nothing
  uintmax_t on_disk = 0;
  // The upload folder appears with the first upload: until then there is nothing to list.
  for (int i = 0; i < 2000 && on_disk < kData / 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(tmp(), ec))
      on_disk = std::max(on_disk, e.file_size(ec));
  }
  // A quarter is half of what was sent, which leaves room for bytes still in socket and file
  // buffers.
  EXPECT_GE(on_disk, kData / 4u);  // written while the body still arrives
  EXPECT_EQ(c.read_to_close(), "");
  // The time limit closes the socket first; the session then ends and removes the file.
  for (int i = 0; i < 2000 && temp_files(tmp()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(temp_files(tmp()), 0u);
  // The job never started: an incomplete upload must not reach the engine.
  EXPECT_EQ(provider->gate->entered, 0);
}

TEST_F(ServerTest, UploadsDeclaringRatesNoSpeechModelUsesAreRefusedBeforeTheLock) {
  start();
  // If a refused upload did get this far it would be counted in entered and stay there, so the
  // zero below is meaningful.
  provider->gate->closed = true;  // nothing may reach the engine
  auto r = send(port, {http::verb::post,
                       "/api/transcribe",
                       {},
                       kFormData,
                       multipart({{"audio", wav(16, 1600, 31)}})});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json()["error"], "Unsupported sample rate 31 Hz: speech needs at least 8000 Hz");
  // The mode exists and is enabled, which leaves the sample rate of 7999 as the reason for the
  // refusal. This route adds a code to the error where /api/transcribe gives the text alone.
  llm->settings.enabled = true;
  llm->settings.modes = {{"Email", "p", "m"}};
  auto p = send(port, {http::verb::post,
                       "/api/prompt-mode",
                       {},
                       kFormData,
                       multipart({{"audio", wav(16, 1600, 7999)}, {"prompt", "Email"}})});
  EXPECT_EQ(p.status, 400u);
  EXPECT_EQ(p.json()["code"], "invalid_audio");
  EXPECT_EQ(provider->gate->entered, 0);
  // Opened first because the next upload is meant to reach the engine. Its 8000 Hz is exactly the
  // minimum and must be accepted.
  provider->gate->open();
  EXPECT_EQ(send(port, {http::verb::post,
                        "/api/transcribe",
                        {},
                        kFormData,
                        multipart({{"audio", wav(16, 1600, 8000)}})})
                .status,
            200u);
}

TEST_F(ServerTest, AStopWhileAJobRunsCancelsItAndReportsOnlyWhatIsTrue) {
  start();
  provider->gate->closed = true;
  std::thread client([&] {
    try {
      (void)send(
          port,
          {http::verb::post, "/api/transcribe", {}, kFormData, multipart({{"audio", wav()}})});
    } catch (const std::exception&) {
      // The stop drops the connection unanswered.
    }
  });
  // The job has to be in the engine before the stop is sent; otherwise the server could end in
  // time and the error expected below would not come.
  provider->gate->wait_entered(1);
  // The job cannot end while it waits at the gate: the server is still up.
  auto r = stop_http_api_server_task(app, state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "The HTTP API server did not stop in time");
  // A stop that timed out must not show "stopped" while the job still holds the server up.
  EXPECT_EQ(get_http_api_status(state).state, HttpApiServerState::Running);
  // Releasing the job lets the server finish. The client is joined next, since its connection ends
  // with it, and the second stop waits until the thread is gone.
  provider->gate->open();
  client.join();
  stop();
  EXPECT_FALSE(state.shared->running.load());
  EXPECT_EQ(get_http_api_status(state).state, HttpApiServerState::Stopped);
}

// ---- prompt modes --------------------------------------------------------------------------

TEST_F(ServerTest, PromptListNamesEveryStoredMode) {
  // The list does not depend on the feature being enabled or on a mode being usable: it gives the
  // names as stored, with blanks, and includes one without text or model.
  llm->settings.enabled = false;
  llm->settings.modes = {{" Email ", "p", "m"}, {"Draft", "", ""}};
  start();
  auto r = send(port, {http::verb::get, "/api/prompt-mode/prompts", {}, "", ""});
  EXPECT_EQ(r.body, R"({"prompts":[" Email ","Draft"]})");
  auto head = send(port, {http::verb::head, "/api/prompt-mode/prompts", {}, "", ""});
  EXPECT_EQ(head.status, 200u);
}

TEST_F(ServerTest, NamedPromptMode) {
  llm->settings.enabled = true;
  llm->settings.modes = {{"Email", "Rewrite", "m"}, {"Empty", "", "m"}};
  start();
  // The three refused requests for a missing or blank field share one code. "wrong case" also
  // lists the stored names, while "unconfigured" does not. In the last row the second prompt part
  // replaces the first, and the model part is ignored by this route.
  struct Case {
    std::string name;
    std::vector<Part> parts;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"no prompt",
       {{"audio", wav()}},
       400,
       R"({"error":"Missing 'prompt' field.","code":"invalid_request"})"},
      {"blank prompt",
       {{"audio", wav()}, {"prompt", "   "}},
       400,
       R"({"error":"Missing 'prompt' field.","code":"invalid_request"})"},
      {"empty audio",
       {{"audio", ""}, {"prompt", "Email"}},
       400,
       R"({"error":"No 'audio' field in multipart request","code":"invalid_request"})"},
      {"wrong case",
       {{"audio", wav()}, {"prompt", "email"}},
       404,
       R"({"error":"Prompt \"email\" not found.","code":"prompt_not_found","available":["Email","Empty"]})"},
      {"unconfigured",
       {{"audio", wav()}, {"prompt", "Empty"}},
       422,
       R"({"error":"Prompt \"Empty\" has no prompt text or no model.","code":"prompt_not_configured"})"},
      {"trimmed name, later part wins",
       {{"audio", wav()}, {"prompt", "x"}, {"prompt", "  Email  "}, {"model", "z"}},
       200,
       R"({"text":"[Email] hello world","transcription":"hello world"})"},
  };
  for (const auto& c : cases) {
    auto r = send(port, {http::verb::post, "/api/prompt-mode", {}, kFormData, multipart(c.parts)});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  auto r = send(port, {http::verb::post, "/api/prompt-mode", {}, "text/plain", "x"});
  EXPECT_EQ(r.body,
            R"({"error":"The request must be multipart/form-data.","code":"invalid_request"})");

  // The transcription succeeded before the language model failed, so the 502 still returns it and
  // the client does not have to upload the audio again.
  llm->failure = "Ollama is not reachable";
  r = send(port, {http::verb::post,
                  "/api/prompt-mode",
                  {},
                  kFormData,
                  multipart({{"audio", wav()}, {"prompt", "Email"}})});
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(
      r.body,
      R"({"error":"Ollama is not reachable","code":"llm_failed","transcription":"hello world"})");

  // The name is unknown too, so 409 instead of 404 shows that the disabled state is checked first.
  llm->settings.enabled = false;
  r = send(port, {http::verb::post,
                  "/api/prompt-mode",
                  {},
                  kFormData,
                  multipart({{"audio", wav()}, {"prompt", "nothing"}})});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.json()["code"], "prompt_mode_disabled");
}

TEST_F(ServerTest, CustomPromptMode) {
  llm->settings.enabled = true;
  llm->settings.remote_url = "  ";
  start();
  // Provider names are case-sensitive, so "Remote" is an invalid request and not an unconfigured
  // provider. The last two rows differ in size: 4001 characters break the rule for instructions,
  // while a part above kTextPartLimit is refused earlier, as an invalid request, because it is not
  // kept in memory.
  struct Case {
    std::string name;
    std::vector<Part> parts;
    unsigned status;
    std::string code;
  } cases[] = {
      {"neither provider nor model",
       {{"audio", wav()}, {"instruction", "Shorten"}},
       400,
       "invalid_request"},
      {"provider in capitals",
       {{"audio", wav()}, {"instruction", "Shorten"}, {"provider", "Remote"}, {"model", "m"}},
       400,
       "invalid_request"},
      {"remote not configured",
       {{"audio", wav()}, {"instruction", "Shorten"}, {"provider", "remote"}, {"model", "m"}},
       422,
       "provider_not_configured"},
      {"too long",
       {{"audio", wav()},
        {"instruction", std::string(4001, 'a')},
        {"provider", "local"},
        {"model", "m"}},
       400,
       "instruction_too_long"},
      {"text part past what is held in memory",
       {{"audio", wav()},
        {"instruction", std::string(kTextPartLimit + 1, 'a')},
        {"provider", "local"},
        {"model", "m"}},
       400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    auto r = send(port,
                  {http::verb::post, "/api/prompt-mode/custom", {}, kFormData, multipart(c.parts)});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.json()["code"], c.code) << c.name;
  }
  auto r = send(port, {http::verb::post,
                       "/api/prompt-mode/custom",
                       {},
                       kFormData,
                       multipart({{"audio", wav()}, {"instruction", "Shorten"}})});
  // Provider and model are both missing, and the provider is the one reported.
  EXPECT_EQ(r.json()["error"], "Missing 'provider' field.");
  r = send(port, {http::verb::post,
                  "/api/prompt-mode/custom",
                  {},
                  kFormData,
                  multipart({{"audio", wav()},
                             {"instruction", "Shorten"},
                             {"provider", "local"},
                             {"model", "tiny"}})});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"text":"[custom tiny] hello world","transcription":"hello world"})");
  // A blank transcript reaches no language model.
  *provider->text = " ";
  // Taken just before the request, so the comparison below shows that this request added no call,
  // whatever earlier ones did.
  size_t calls = llm->seen.size();
  r = send(port, {http::verb::post,
                  "/api/prompt-mode/custom",
                  {},
                  kFormData,
                  multipart({{"audio", wav()},
                             {"instruction", "Shorten"},
                             {"provider", "local"},
                             {"model", "tiny"}})});
  EXPECT_EQ(r.body, R"({"text":"","transcription":""})");
  EXPECT_EQ(llm->seen.size(), calls);
}

// The API setters go through the settings lock: made while another thread
// changes other settings, neither change is lost.
TEST(HttpApiSettings, SettersAndAnotherWriterTogetherLoseNothing) {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  constexpr int kRounds = 60;
  // Both threads read, change and save the same settings. Without a common lock, one could save a
  // copy read before the other's change and so undo it; 60 rounds give this many chances to
  // happen.
  std::thread other([&] {
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(settings::update_settings(app, [i](settings::AppSettings& s) {
                    s.silence_timeout_ms = 1000 + i;
                    return true;
                  }).ok());
    }
  });
  commands::Invocation inv{app, {}, "main", ""};
  for (int i = 1; i <= kRounds; ++i) {
    inv.args = {{"port", 2000 + i}};
    ASSERT_TRUE(commands::set_api_port(inv).ok());
    // Turned on in even rounds, so the check at the end holds because kRounds is even. With an odd
    // number the final state would be off.
    inv.args = {{"enabled", i % 2 == 0}};
    ASSERT_TRUE(commands::set_api_enabled(inv).ok());
  }
  // Both writers must have finished before the settings are read. Each value then comes from round
  // 60: port 2060, enabled, and a timeout of 1060 ms.
  other.join();
  const auto s = settings::load_settings(app);
  EXPECT_EQ(s.api_port, 2000 + kRounds);
  EXPECT_TRUE(s.api_enabled);
  EXPECT_EQ(s.silence_timeout_ms, 1000u + kRounds);
}

}  // namespace
}  // namespace quorril::http_api
