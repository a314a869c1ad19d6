/*
 * Accepts loopback HTTP connections on a coroutine server and turns uploaded audio into JSON
 * answers. serve_http_api builds one shared state and runs accept_loop until the stop channel
 * fires; accept_loop spawns a detached session for a connection it admits. A session checks Host
 * and Origin, picks a route, streams an upload through UploadReceiver into a temporary file, then
 * races the route's handler against a watch for the client leaving. The cancel flag made for an
 * upload is shared by its session, its handler and the server's stop. The blocking work holds the
 * AsyncLock guard while it runs.
 */
#include "http_api/server.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "pipeline/audio.h"
#include "audio/helpers.h"
#include "core/fs.h"
#include "core/url.h"
#include "http_api/prompt_mode.h"
#include "platform/desktop.h"
#include "platform/local_peers.h"

namespace quorril::http_api {
namespace {

namespace beast = boost::beast;

constexpr const char* kTarget = kServerTarget;

// Tab and 0x20 to 0x7E pass, and so does an empty value. The cast matters where char is signed:
// byte 0xC3 would otherwise be negative and be judged by the wrong range.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string ascii_lower(std::string_view v) {
  std::string s(v);
  // std::tolower is undefined for negative arguments other than EOF, hence the cast of each char
  // to unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

// ---- guards ---------------------------------------------------------------------

bool is_allowed_origin(std::string_view value) { return value == platform::kAppOrigin; }

bool host_allowed(std::string_view value) {
  auto host = url::parse_host_header(value);
  return host && url::is_loopback(*host);
}

// Decides whether a request is served at all. It is wider than is_allowed_origin, which matches
// one exact string and decides whether the answer carries the CORS header; a page on another
// loopback port can pass here and still get no such header.
bool origin_allowed(std::string_view value) {
  if (!visible_ascii(value)) return false;
  auto parsed = url::parse(value);
  if (!parsed || !parsed->host) return false;
  const url::Host& host = *parsed->host;
  // A non-special scheme (the shell's own pages) keeps its host as written.
  if (host.kind == url::HostKind::Opaque) return iequals(host.name, "localhost");
  return url::is_loopback(host);
}

// The body must be set before prepare_payload, which derives Content-Length from it. Strings
// inside the JSON must be valid UTF-8, because dump throws on anything else. The 11 is Beast's
// notation for HTTP/1.1.
Response json_response(unsigned status, const nlohmann::ordered_json& body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

Response json_error_response(unsigned status, const std::string& message) {
  nlohmann::ordered_json j;
  j["error"] = message;
  return json_response(status, j);
}

// ---- multipart ------------------------------------------------------------------

std::string trim_text(std::string_view text) {
  // Trims by code point, not by byte, so Unicode spaces such as U+00A0 go too. The ICU macros
  // index with int32_t, so the text must be shorter than 2 GiB.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // An ill-formed byte gives a negative c and ends the trimming, so broken input is kept rather
    // than eaten. `begin` moves only after a whole white-space character has been recognised.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Stepping back is bounded by `begin`, so a text of nothing but white space ends with end ==
    // begin and yields an empty string.
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Counts code points, not bytes: "né" is three bytes and counts as 2. An ill-formed sequence
// counts as one each time U8_NEXT reports it, so the loop still advances on broken input.
size_t char_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  size_t n = 0;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    ++n;
  }
  return n;
}

// A byte order mark outranks the charset parameter, and the parameter outranks the UTF-8 default.
// For example FF FE 68 00 69 00 becomes "hi" whatever the Content-Type says. The mark is removed
// before decoding, and substr(0, n) is fine on data shorter than n.
std::string decode_text_part(std::string_view data, std::string_view content_type) {
  std::string charset = "UTF-8";
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    data.remove_prefix(3);
  } else if (data.substr(0, 2) == "\xFF\xFE") {
    charset = "UTF-16LE";
    data.remove_prefix(2);
  } else if (data.substr(0, 2) == "\xFE\xFF") {
    charset = "UTF-16BE";
    data.remove_prefix(2);
  } else if (auto cs = header_param(content_type, "charset")) {
    UErrorCode err = U_ZERO_ERROR;
    // The converter is opened just to learn whether ICU knows the name; an unknown charset leaves
    // UTF-8 in place. It is closed again at once, as the UnicodeString constructor takes the name
    // instead.
    UConverter* conv = ucnv_open(cs->c_str(), &err);
    if (U_SUCCESS(err) && conv != nullptr) charset = *cs;
    if (conv != nullptr) ucnv_close(conv);
  }
  // ICU substitutes U+FFFD for undecodable input.
  icu::UnicodeString u(data.data(), static_cast<int32_t>(data.size()), charset.c_str());
  std::string out;
  u.toUTF8String(out);
  return trim_text(out);
}

// ---- the request lock -----------------------------------------------------------

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  // Without contention the lock is taken with no suspension. Nothing here takes a mutex, so calls
  // to acquire and release must not overlap on different threads. shared_from_this requires the
  // lock to be owned by a shared_ptr, as serve_http_api does.
  if (!held_) {
    held_ = true;
    co_return Guard(shared_from_this());
  }
  auto w = std::make_shared<Waiter>(ex_);
  // The timer never expires by itself; it serves as a wake-up signal that release triggers by
  // cancelling it.
  w->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(w);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A hand-over and a cancelled coroutine both end the wait with operation_aborted, so the error
  // code cannot tell them apart and `granted` decides. A waiter that was not granted must leave
  // the queue, or release would later hand the lock to nobody and it would stay held.
  if (w->granted) co_return Guard(shared_from_this());
  waiters_.remove(w);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Passes the lock to the longest waiting coroutine. held_ stays true during the hand-over, so a
// newcomer in acquire cannot overtake it. With A holding and B, then C waiting, the first release
// wakes B, the second C, and the third clears held_. `granted` must be set before the cancel,
// since the waiter reads it on waking.
void AsyncLock::release() {
  while (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  held_ = false;
}

// ---- the upload job and the transcribe endpoint -----------------------------------

Result<std::filesystem::path> temp_audio_path(const AppHandle& app, const std::string& uuid) {
  auto dir = app.temp_dir();
  if (!dir) return std::move(dir).error();
  // Uploads are the user's recordings: no other user may list or read them,
  // whatever the umask.
  if (auto made = fs::ensure_private_dir(*dir); !made)
    return Error(fmt::format("Failed to create {}", dir->string()), std::move(made).error());
  // The file is not created here. The name depends on the request's uuid alone, so a second call
  // for the same upload gives the same path.
  return *dir / ("quorril-" + uuid + ".wav");
}

// Blocks its thread through model loading and transcription. Taking file and guard by value ties
// both to this call: the lock is not given up before the transcription has returned, on the early
// returns as well.
TranscribeResult transcribe_blocking_task(const AppHandle& app, TempAudioFile file,
                                          const std::string& id, const CancelFlag& cancel,
                                          AsyncLock::Guard guard) {
  auto cancelled = [&] {
    QLOG_INFO(kTarget, "HTTP API transcription {}: cancelled by client disconnect", id);
    return TranscribeResult(Cancelled{});
  };
  // Checked before the model is loaded, because the client may have left while the job was waiting
  // and loading would then be wasted. The same flag goes on to transcribe_wav_file so that a
  // running transcription can stop too.
  if (cancel->load()) return cancelled();
  if (auto m = audio::get_or_load_model(app); !m) {
    return Error("Model not available: " + m.error().full());
  }
  auto out = audio::transcribe_wav_file(app, file.path(), cancel);
  if (auto* e = std::get_if<Error>(&out)) return Error("Transcription failed: " + e->full());
  if (std::holds_alternative<audio::Cancelled>(out)) return cancelled();
  (void)guard;
  return std::get<std::string>(std::move(out));
}

// The order of the checks picks the message. A failed write also stops the reading, which can look
// like a broken multipart body, so write_error is reported first as a 500. A broken body then
// comes before a missing field, because an audio part that was cut off has been dropped and would
// otherwise be reported as absent.
asio::awaitable<Response> transcribe_handler(std::shared_ptr<HttpApiRouterState> st,
                                             ReceivedUpload upload, CancelFlag cancel) {
  if (upload.write_error) {
    co_return json_error_response(500, "Failed to write audio file: " + upload.write_error->full());
  }
  if (upload.failed) {
    if (upload.failed_in_part && *upload.failed_in_part == "audio") {
      co_return json_error_response(400,
                                    std::string("Failed to read audio file: ") + kMultipartError);
    }
    co_return json_error_response(400,
                                  std::string("Failed to parse multipart: ") + kMultipartError);
  }
  if (!upload.audio && !upload.write_error)
    co_return json_error_response(400, "No 'audio' field in multipart request");

  // Taken before the upload is moved into the job, after which its uuid can no longer be relied
  // on.
  std::string id = short_request_id(upload.uuid);
  auto start = std::chrono::steady_clock::now();
  auto work = [](const AppHandle& app, TempAudioFile file, const std::string& rid,
                 const CancelFlag& c, AsyncLock::Guard guard) {
    return transcribe_blocking_task(app, std::move(file), rid, c, std::move(guard));
  };
  auto result =
      co_await run_transcription_job<TranscribeResult>(st, std::move(upload), cancel, work);
  // There are two layers of failure. The outer Error comes from the job runner and is mapped by
  // kind: "busy" to 503, "bad_audio" to 400, anything else to 500. The inner result comes from
  // transcribe_blocking_task, where both errors and cancellation give 500.
  if (auto* e = std::get_if<Error>(&result)) {
    unsigned status = e->kind() == "busy" ? 503 : e->kind() == "bad_audio" ? 400 : 500;
    co_return json_error_response(status, e->full());
  }
  auto& r = std::get<TranscribeResult>(result);
  if (auto* e = std::get_if<Error>(&r)) co_return json_error_response(500, e->full());
  if (std::holds_alternative<Cancelled>(r))
    co_return json_error_response(500, "Transcription cancelled");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  QLOG_INFO(kTarget, "HTTP API transcription {}: done in {} ms", id, ms);
  nlohmann::ordered_json j;
  j["text"] = std::get<std::string>(r);
  co_return json_response(200, j);
}

// ---- the server task -------------------------------------------------------------

// The sending side reaches the io_context only while it exists: the
// server thread closes the link before destroying it.
struct StopLink {
  std::mutex mu;
  bool alive = true;
};

// A one-shot stop signal built from a timer that never expires. `fired` records a stop that
// arrives before wait_stop is waiting: cancelling a timer without waiters has no effect, so that
// signal would be lost.
struct StopChannel {
  explicit StopChannel(asio::io_context& ioc) : timer(ioc), link(std::make_shared<StopLink>()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  bool fired = false;  // touched on the io_context only
  std::shared_ptr<StopLink> link;
};

std::shared_ptr<StopChannel> make_stop_channel(asio::io_context& ioc) {
  return std::make_shared<StopChannel>(ioc);
}

void close_stop_channel(const std::shared_ptr<StopChannel>& channel) {
  // Taking the mutex waits for a sender that is in the middle of posting. Once this returns, later
  // sends see alive == false and leave the io_context alone.
  std::lock_guard lock(channel->link->mu);
  channel->link->alive = false;
}

std::unique_ptr<StopSender> stop_sender(const std::shared_ptr<StopChannel>& channel) {
  std::weak_ptr<StopChannel> weak = channel;
  auto ex = channel->timer.get_executor();
  // The sender can be called from another thread and may outlive the channel, so it shares the
  // link but holds the channel weakly. The mutex is kept during the post so that the io_context
  // cannot be closed off between the check and its use. The timer and `fired` are touched in the
  // posted handler, on the io_context.
  return std::make_unique<StopSender>([weak, ex, link = channel->link] {
    std::lock_guard lock(link->mu);
    if (!link->alive) return;
    asio::post(ex, [weak] {
      if (auto ch = weak.lock()) {
        ch->fired = true;
        ch->timer.cancel();
      }
    });
  });
}

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

enum class Route { NotFound, Transcribe, Custom, Named, Prompts };

// Compares the whole request target, query included: "/api/transcribe?x=1" and "/api/transcribe/"
// are both NotFound.
Route match_route(std::string_view target) {
  if (target == "/api/transcribe") return Route::Transcribe;
  if (target == "/api/prompt-mode/custom") return Route::Custom;
  if (target == "/api/prompt-mode") return Route::Named;
  if (target == "/api/prompt-mode/prompts") return Route::Prompts;
  return Route::NotFound;
}

Response empty_response(http::status status) {
  Response res{status, 11};
  res.prepare_payload();
  return res;
}

// Completes when the client closes its side (or the socket fails) and then
// raises the cancel flag; bytes sent meanwhile stop the watch.
asio::awaitable<void> watch_disconnect(beast::tcp_stream& sock, CancelFlag cancel,
                                       bool* extra_bytes) {
  char b;
  // Lifts the deadline left over from reading the body. Otherwise a long transcription would run
  // into it, and the timeout would be taken for a client that left.
  sock.expires_never();
  auto [ec, n] =
      co_await sock.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;
  if (!ec) {
    *extra_bytes = true;
    // A byte from the client, perhaps the start of a next request, is no disconnect. Returning now
    // would win the race in session and drop the answer, so the coroutine sleeps until the handler
    // finishes and cancels it.
    asio::steady_timer forever(sock.get_executor(), asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  cancel->store(true);
}

// Reads an upload's body as it arrives: the "audio" part goes to the
// request's temporary file piece by piece, the text parts named in `texts`
// are kept (up to kTextPartLimit each), every other part is skipped.
class UploadReceiver {
 public:
  // The callbacks capture `this`, so the object must stay where it was built. `upload` is held by
  // reference and filled in place; it may be moved away only after finish.
  UploadReceiver(const AppHandle& app, std::string_view boundary, std::vector<std::string> texts,
                 ReceivedUpload& upload)
      : app_(app),
        texts_(std::move(texts)),
        upload_(upload),
        reader_(boundary,
                {[this](const std::optional<std::string>& name, const std::string& content_type) {
                   return begin(*name, content_type);
                 },
                 [this](std::string_view data) { return data_(data); }, [this] { end(); }}) {}

  // False once the reading has failed: the rest of the body is not needed.
  bool feed(std::string_view bytes) { return reader_.feed(bytes); }

  // The body ended; `cut` when it went past the limit.
  void finish(bool cut) {
    // reader_.finish() is called even when the body was cut, and its answer counts only without a
    // cut. in_audio_ still being true means end() never ran for the audio part, so the file is
    // incomplete.
    bool whole = reader_.finish() && !cut;
    if (whole) return;
    upload_.failed = true;
    upload_.failed_in_part = reader_.failed_in_part();
    // A part cut off was never received.
    if (in_audio_) upload_.audio.reset();
  }

 private:
  // Returning false skips the part, returning true asks for its data. A failure to create the file
  // still returns true: data_ then refuses the first bytes, which ends the reading instead of
  // receiving a whole recording for nothing.
  bool begin(const std::string& name, const std::string& content_type) {
    if (name == "audio") {
      // A later "audio" part replaces an earlier one.
      file_ = audio::OutputFile();
      // The old handle is closed and the old file let go before a new one is created, because both
      // parts use the same path. Letting go afterwards could take the new file with it.
      upload_.audio.reset();
      upload_.audio_size = 0;
      upload_.write_error.reset();
      in_audio_ = true;
      auto path = temp_audio_path(app_, upload_.uuid);
      if (!path) {
        upload_.write_error = std::move(path).error();
        return true;
      }
      auto f = audio::create_output_file(*path);
      if (!f) {
        upload_.write_error = std::move(f).error();
        return true;
      }
      // Set only once creation has succeeded, so upload_.audio stands for a file that this request
      // made.
      upload_.audio.emplace(*path);
      file_ = std::move(*f);
      return true;
    }
    if (std::find(texts_.begin(), texts_.end(), name) == texts_.end()) return false;
    upload_.texts.push_back({name, content_type, {}});
    return true;
  }

  bool data_(std::string_view data) {
    if (in_audio_) {
      if (upload_.write_error) return false;
      if (auto w = file_.write_all(data); !w) {
        upload_.write_error = std::move(w).error();
        return false;
      }
      upload_.audio_size += data.size();
      return true;
    }
    auto& text = upload_.texts.back().data;
    // Tested before appending, so a stored text never exceeds kTextPartLimit; a part that would do
    // so fails the upload instead of being shortened.
    if (text.size() + data.size() > kTextPartLimit) return false;
    text.append(data);
    return true;
  }

  void end() {
    if (!in_audio_) return;
    in_audio_ = false;
    if (file_.is_open()) {
      // Closing can report a write failure that the earlier writes did not. The first error is
      // kept, as it is nearer to the cause. The file is closed here so that the handler finds it
      // complete.
      if (auto c = file_.close(); !c && !upload_.write_error) upload_.write_error = c.error();
    }
  }

  const AppHandle& app_;
  std::vector<std::string> texts_;
  ReceivedUpload& upload_;
  audio::OutputFile file_;
  bool in_audio_ = false;
  MultipartReader reader_;
};

// The answer to an upload without a multipart/form-data Content-Type and
// boundary; its body is not read.
Response not_multipart_response(Route route) {
  // The prompt routes answer with their JSON error shape, which has a code; the transcribe route
  // answers in plain text.
  if (route != Route::Transcribe) {
    return serialize_prompt_mode_error(
        {400, "The request must be multipart/form-data.", "invalid_request", {}, {}});
  }
  Response res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Invalid `boundary` for `multipart/form-data` request";
  res.prepare_payload();
  return res;
}

// Counts the connection while it lives.
struct ConnectionSlot {
  explicit ConnectionSlot(std::shared_ptr<HttpApiRouterState> s) : st(std::move(s)) {
    ++st->connections;
  }
  ~ConnectionSlot() { --st->connections; }
  // A copy would decrement the counter a second time on destruction.
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  std::shared_ptr<HttpApiRouterState> st;
};

// Both parameters are taken by value because the coroutine is detached and outlives the loop
// iteration that started it. `slot` is declared first, so it is released last, after the socket is
// gone.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<HttpApiRouterState> st) {
  ConnectionSlot slot(st);
  beast::tcp_stream sock(std::move(socket));
  boost::beast::flat_buffer buf;
  try {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      // Beast's own limit is switched off because the loop below enforces st->body_limit, which
      // lets it keep what arrived before the limit and answer with a proper error.
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      sock.expires_after(st->limits.header);
      auto [ec, n] =
          co_await http::async_read_header(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();
      bool keep_alive = req.keep_alive();
      // True when a body follows that has not been read. Refusals leave it unread, and its bytes
      // would be parsed as the next request if the connection stayed open, so this later forces a
      // close.
      bool body_unread = !parser.is_done();
      auto origin_it = req.find(http::field::origin);
      std::optional<std::string> origin;
      if (origin_it != req.end()) origin = std::string(origin_it->value());
      Response res;
      bool handled = false;
      if (req.count(http::field::host) > 1) {
        res = json_error_response(400, "Only one Host header is allowed");
        handled = true;
        keep_alive = false;
      } else if (auto h = req.find(http::field::host);
                 h != req.end() && !host_allowed(h->value())) {
        res = json_error_response(403, "Host is not allowed");
        handled = true;
      } else if (origin && !origin_allowed(*origin)) {
        res = json_error_response(403, "Origin is not allowed");
        handled = true;
      }
      if (!handled) {
        Route route = match_route(req.target());
        auto method = req.method();
        if (route == Route::NotFound) {
          res = empty_response(http::status::not_found);
        } else if (route == Route::Prompts) {
          if (method == http::verb::get || method == http::verb::head) {
            res = list_prompts_handler(*st);
          } else {
            res = empty_response(http::status::method_not_allowed);
            res.set(http::field::allow, "GET,HEAD");
          }
        } else if (method != http::verb::post) {
          res = empty_response(http::status::method_not_allowed);
          res.set(http::field::allow, "POST");
        } else if (auto boundary = multipart_boundary(req[http::field::content_type]); !boundary) {
          res = not_multipart_response(route);
        } else {
          // Read the body up to the limit, straight into the upload; one
          // byte more ends the reading. A client that stalls or leaves ends
          // the session, and the upload with its file goes with it.
          ReceivedUpload upload;
          upload.uuid = new_request_uuid();
          UploadReceiver receiver(
              st->app, *boundary,
              route == Route::Transcribe ? std::vector<std::string>{}
              : route == Route::Named
                  ? std::vector<std::string>{"prompt"}
                  : std::vector<std::string>{"instruction", "provider", "model"},
              upload);
          size_t received = 0;
          bool cut = false;
          std::vector<char> chunk(64 * 1024);
          // Two clocks bound the body: limits.body for the whole and limits.body_read for one
          // read. With 3 s left of the whole and 10 s allowed per read, the next read gets 3 s, so
          // a slow trickle cannot go on indefinitely.
          const auto body_deadline = std::chrono::steady_clock::now() + st->limits.body;
          while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto left = body_deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) co_return;
            sock.expires_after(
                std::min<std::chrono::steady_clock::duration>(left, st->limits.body_read));
            auto [rec, rn] =
                co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
            // need_buffer just means that the chunk is full, which is the normal result with
            // buffer_body.
            if (rec == http::error::need_buffer) rec = {};
            if (rec) co_return;  // the client went away or sent malformed HTTP
            // Beast lowers body().size to the space still free: of a 65536-byte chunk with 60000
            // left, 5536 bytes were received.
            size_t got = chunk.size() - parser.get().body().size;
            // With a limit of 100, 90 received and 20 more arriving, 10 bytes are fed and the
            // upload is marked as cut. A body of exactly the limit passes.
            if (received + got > st->body_limit) {
              receiver.feed(std::string_view(chunk.data(), st->body_limit - received));
              cut = true;
              break;
            }
            received += got;
            if (!receiver.feed(std::string_view(chunk.data(), got))) break;
          }
          receiver.finish(cut);
          body_unread = !parser.is_done();
          auto cancel = std::make_shared<std::atomic<bool>>(false);
          // The list holds weak references so that the stop in serve_http_api can reach running
          // jobs without keeping their flags alive. Expired entries are dropped here, which keeps
          // the list from growing with each upload.
          std::erase_if(st->cancels, [](const auto& w) { return w.expired(); });
          st->cancels.push_back(cancel);
          bool extra = false;
          asio::awaitable<Response> handler =
              route == Route::Transcribe ? transcribe_handler(st, std::move(upload), cancel)
              : route == Route::Named    ? named_prompt_mode_handler(st, std::move(upload), cancel)
                                      : custom_prompt_mode_handler(st, std::move(upload), cancel);
          auto watch = watch_disconnect(sock, cancel, &extra);
          // The first side to complete cancels the other. Index 0 is the handler's answer, index 1
          // the watch, which completes by itself only after raising the cancel flag.
          auto both = std::move(handler) || std::move(watch);
          auto outcome = co_await std::move(both);
          CancelOnDrop drop(cancel);
          if (outcome.index() != 0) co_return;  // the client left: no answer
          res = std::move(std::get<0>(outcome));
          // The watch has swallowed a byte of whatever the client sent next, so a following
          // request could no longer be parsed from this connection.
          if (extra) keep_alive = false;
        }
        if (origin && visible_ascii(*origin) && is_allowed_origin(*origin)) {
          res.set(http::field::access_control_allow_origin, *origin);
          // insert adds a Vary line where set would replace an existing one. The header tells
          // caches that the answer differs by Origin.
          res.insert(http::field::vary, "Origin");
        }
      }
      // An answer to HEAD has the header of the GET answer and no body, the
      // refusals included: a body would be read as the next answer.
      if (req.method() == http::verb::head) {
        // The length is taken before the body is cleared: a 42-byte answer keeps Content-Length 42
        // and sends no body.
        auto len = res.body().size();
        res.body().clear();
        res.content_length(len);
      }
      if (body_unread) keep_alive = false;
      res.keep_alive(keep_alive);
      sock.expires_after(st->limits.write);
      auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      // Leaving the loop leads to the orderly close below; the exception path skips it.
      if (wec || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    QLOG_DEBUG(kTarget, "HTTP API connection ended: {}", e.what());
    co_return;
  }
  // Let the client read the answer: stop sending, then discard what it
  // still sends (an unread body) for a short while before closing, so the
  // close does not reset the connection under the answer.
  boost::system::error_code ignored;
  sock.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Clears the write deadline, so the one-second timer alone limits the draining. Whichever of the
  // two ends first cancels the other.
  sock.expires_never();
  asio::steady_timer deadline(sock.get_executor(), std::chrono::seconds(1));
  auto drain = [&]() -> asio::awaitable<void> {
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  auto draining = drain();
  auto timeout = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(draining) || std::move(timeout);
  (void)co_await std::move(either);
}

// Only the user who runs the server may use it: a loopback connection of
// another local account is closed unanswered. Without a registered peer
// service (tests of other parts) every client passes.
bool peer_is_this_user(const AppHandle& app, const tcp::socket& sock) {
  auto peers = app.state().get<platform::LocalPeers>();
  if (!peers) return true;
  boost::system::error_code ec1, ec2;
  auto remote = sock.remote_endpoint(ec1);
  auto local = sock.local_endpoint(ec2);
  // The owner lookup works on IPv4 endpoint pairs, so a connection whose endpoints cannot be read
  // or are not IPv4 is refused. An unknown owner is refused as well.
  if (ec1 || ec2 || !remote.address().is_v4() || !local.address().is_v4()) return false;
  platform::Ipv4Endpoint client{remote.address().to_v4().to_uint(), remote.port()};
  platform::Ipv4Endpoint server{local.address().to_v4().to_uint(), local.port()};
  auto owner = peers->owner(client, server);
  if (owner && *owner == peers->current_user()) return true;
  QLOG_WARN(kTarget, "HTTP API connection refused: it belongs to another user ({})",
            owner ? std::to_string(*owner) : std::string("unknown"));
  return false;
}

// Failed accepts wait 50, 100, 200, 400, 800 and then 1000 ms each time; one success resets the
// wait to 50. The acceptor is a reference and must outlive the loop, which holds because
// serve_http_api keeps it in its own frame.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<HttpApiRouterState> st) {
  constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
  constexpr auto kLongestBackOff = std::chrono::milliseconds(1000);
  auto back_off = kFirstBackOff;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most often: retrying at once would spin.
      QLOG_WARN(kTarget, "HTTP API accept failed: {}; retrying in {} ms", ec.message(),
                back_off.count());
      pause.expires_after(back_off);
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec == asio::error::operation_aborted) co_return;
      back_off = std::min(back_off * 2, kLongestBackOff);
      continue;
    }
    back_off = kFirstBackOff;
    if (!peer_is_this_user(st->app, sock)) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Comes after the user check, so connections of other accounts never take up a slot. Over the
    // limit the socket is closed without an HTTP answer.
    if (st->connections >= st->limits.connections) {
      QLOG_DEBUG(kTarget, "HTTP API connection refused: {} open", st->connections);
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock), st), asio::detached);
  }
}

asio::awaitable<void> wait_stop(std::shared_ptr<StopChannel> stop) {
  if (stop->fired) co_return;
  (void)co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<void>> serve_http_api(AppHandle app, tcp::acceptor acceptor,
                                             HttpApiState state, std::shared_ptr<StopChannel> stop,
                                             asio::thread_pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  HttpApiShared::Limits limits;
  {
    // The limits are copied once under the mutex, and body_limit is read once too, so later
    // changes to the shared settings do not affect a server already running.
    std::lock_guard lock(state.shared->limits_mu);
    limits = state.shared->limits;
  }
  auto st = std::make_shared<HttpApiRouterState>(HttpApiRouterState{app,
                                                                    std::make_shared<AsyncLock>(ex),
                                                                    &pool,
                                                                    state.shared->body_limit.load(),
                                                                    limits,
                                                                    0,
                                                                    0,
                                                                    {}});

  boost::system::error_code ec;
  // The acceptor must already be bound. Asking it for the address also gives the real port when it
  // was bound to port 0.
  auto ep = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  QLOG_INFO(kTarget, "HTTP API listening on http://{}:{}", ep.address().to_string(), ep.port());

  auto accepting = accept_loop(acceptor, st);
  auto stopping = wait_stop(stop);
  auto serving = std::move(accepting) || std::move(stopping);
  auto result = co_await std::move(serving);
  // Jobs still running stop at their next check instead of holding the
  // stop until they finish.
  for (const auto& w : st->cancels) {
    if (auto c = w.lock()) c->store(true);
  }
  if (result.index() == 1) {
    QLOG_INFO(kTarget, "HTTP API server shutdown signal received");
  } else {
    QLOG_INFO(kTarget, "HTTP API server ended normally");
  }
  acceptor.close(ec);
  co_return Result<void>();
}

}  // namespace quorril::http_api
