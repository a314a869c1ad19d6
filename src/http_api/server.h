// The server task of the local HTTP API: request guards (Host, Origin),
// cross-origin headers for the application's own pages, the body limit,
// the router, the multipart reader, the upload job shared by the three
// upload routes and the transcribe endpoint.
//
// Threads: everything asynchronous runs on the server thread's io_context
// (one thread, see http_api.h); blocking work (transcriptions) runs on the
// run's thread pool. The upload job serialises transcriptions through
// `request_lock`, an asynchronous FIFO lock that lives on the io_context and
// is released from the pool by posting back to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.h"
#include "pipeline/wav_reader.h"
#include "core/log.h"
#include "core/result.h"
#include "http_api/multipart.h"
#include "http_api/server_state.h"

namespace quorril::http_api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// ---- guards -------------------------------------------------------------------

// The origins under which the shell loads the application's own pages.
bool is_allowed_origin(std::string_view value);
// Whether a present Host header value is admitted (loopback names only).
bool host_allowed(std::string_view value);
// Whether a present Origin header value is admitted (loopback or the shell).
bool origin_allowed(std::string_view value);

// Status, Content-Type application/json and the body {"error": message}.
Response json_error_response(unsigned status, const std::string& message);
// Status, Content-Type application/json and the compact JSON body.
Response json_response(unsigned status, const nlohmann::ordered_json& body);

// ---- multipart/form-data (see multipart.h) ---------------------------------------------

// A text part decoded by its charset (UTF-8 by default, a byte-order mark
// wins), undecodable bytes as U+FFFD, then trimmed of white space.
std::string decode_text_part(std::string_view data, std::string_view content_type);
// Trims Unicode white space at both ends of UTF-8 text.
std::string trim_text(std::string_view text);
// Number of Unicode characters of UTF-8 text.
size_t char_count(std::string_view text);

// ---- the request lock -------------------------------------------------------------

// A FIFO lock for coroutines of one io_context. acquire() and the release
// run on that io_context; a Guard may be dropped on any thread.
class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      lock_ = std::move(o.lock_);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto l = std::move(lock_)) asio::post(l->ex_, [l] { l->release(); });
    }

   private:
    std::shared_ptr<AsyncLock> lock_;
  };

  // Waits for the lock in arrival order. A cancelled wait throws
  // boost::system::system_error (operation_aborted) and leaves the queue.
  asio::awaitable<Guard> acquire();

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  void release();

  asio::any_io_executor ex_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// ---- uploads ---------------------------------------------------------------------------

// A kept text part longer than this fails the reading of the body (a read
// failure of that part): text parts are held in memory, the audio never is.
inline constexpr size_t kTextPartLimit = 1024 * 1024;

// An upload as its body was read: the last "audio" part already written to
// its temporary file as it arrived, the kept text parts, and how the
// reading ended. Dropping it deletes the file.
struct ReceivedUpload {
  std::string uuid;  // names the temporary file; its first 8 characters are the request id
  std::optional<TempAudioFile> audio;  // the last "audio" part, on disk
  uint64_t audio_size = 0;
  std::optional<Error> write_error;           // the audio could not be written
  std::vector<MultipartField> texts;          // the kept text parts, in body order
  bool failed = false;                        // the body was malformed, cut or too large
  std::optional<std::string> failed_in_part;  // set when it failed inside a part's data
};

// ---- router state and the upload job -------------------------------------------------

struct HttpApiRouterState {
  AppHandle app;
  std::shared_ptr<AsyncLock> request_lock;
  asio::thread_pool* pool = nullptr;  // the run's blocking workers
  size_t body_limit = 100'000'000;
  // Past `limits.waiting_uploads` waiting uploads the next one is answered
  // 503 at once; past `limits.connections` open connections the next one is
  // closed as soon as accepted.
  HttpApiShared::Limits limits;
  // Touched on the io_context only.
  size_t waiting_uploads = 0;
  size_t connections = 0;
  std::vector<std::weak_ptr<std::atomic<bool>>> cancels;  // of the jobs that may run
};

// The lowest sample rate an upload may declare; a lower one is refused
// (kind "bad_audio", answered 400) before it waits for the lock.
inline constexpr uint32_t kMinUploadSampleRate = 8000;

// The error of an upload refused because too many wait (kind "busy"); the
// endpoints answer it with 503.
inline constexpr const char* kBusyMessage = "Too many requests are waiting; try again later";

// Runs `f` on the pool and resumes the coroutine on its own executor with
// the result; an exception thrown by `f` is rethrown in the coroutine.
// (Not a coroutine itself: the returned awaitable starts the work when it
// is awaited.)
template <typename R, typename F>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F f) {
  auto* p = &pool;
  auto initiation = [p](auto handler, F work) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(*p, [h = std::move(handler), work = std::move(work), ex]() mutable {
      std::exception_ptr ep;
      std::optional<R> r;
      try {
        r.emplace(work());
      } catch (...) {
        ep = std::current_exception();
      }
      asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable {
        std::move(h)(ep, r ? std::move(*r) : R{});
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
}

inline constexpr const char* kServerTarget = "quorril_lib::http_api::server";

// What an upload job gives back: the work's result, or the failure text of
// the file write or of the task itself.
template <typename R>
using JobResult = std::variant<R, Error>;

// The temporary path of an upload: "quorril-{uuid}.wav" in the temporary
// directory (created private to the user).
Result<std::filesystem::path> temp_audio_path(const AppHandle& app, const std::string& uuid);

// The upload job: the "audio" part written while the body was read (or the
// failure of that write), the request lock, the "starting" line, the
// blocking work. `work` is called on a pool thread as
// work(app, TempAudioFile, id, cancel, AsyncLock::Guard) and must return R.
template <typename R, typename Work>
asio::awaitable<JobResult<R>> run_transcription_job(std::shared_ptr<HttpApiRouterState> st,
                                                    ReceivedUpload upload, CancelFlag cancel,
                                                    Work work) {
  std::string id = short_request_id(upload.uuid);
  if (upload.write_error)
    co_return Error("Failed to write audio file: " + upload.write_error->full());
  TempAudioFile file(std::move(*upload.audio));
  upload.audio.reset();
  // The work of a transcription grows with the samples after resampling to
  // the model's rate: a file declaring a tiny rate would hold the lock for
  // hours. No speech model hears anything below 8 kHz.
  if (auto info = audio::read_wav_info(file.path());
      info && info->sample_rate < kMinUploadSampleRate) {
    co_return Error(fmt::format("Unsupported sample rate {} Hz: speech needs at least {} Hz",
                                info->sample_rate, kMinUploadSampleRate))
        .with_kind("bad_audio");
  }
  if (st->waiting_uploads >= st->limits.waiting_uploads)
    co_return Error(kBusyMessage).with_kind("busy");
  ++st->waiting_uploads;
  AsyncLock::Guard guard;
  try {
    guard = co_await st->request_lock->acquire();
  } catch (...) {
    --st->waiting_uploads;
    throw;
  }
  --st->waiting_uploads;
  QLOG_INFO(kServerTarget, "HTTP API transcription {}: starting", id);
  // The file and the guard are handed over whole and released when the
  // work returns. (Named before the co_await: g++ 12 mishandles lambda
  // temporaries inside co_await expressions.)
  auto task = [app = st->app, file = std::make_shared<TempAudioFile>(std::move(file)), id, cancel,
               guard = std::make_shared<AsyncLock::Guard>(std::move(guard)), work]() mutable {
    auto f = std::move(file);
    auto g = std::move(guard);
    return work(app, std::move(*f), id, cancel, std::move(*g));
  };
  try {
    R r = co_await run_blocking<R>(*st->pool, std::move(task));
    co_return r;
  } catch (const std::exception& e) {
    co_return Error(std::string("Transcription task failed: ") + e.what());
  }
}

// POST /api/transcribe once its body has been read.
asio::awaitable<Response> transcribe_handler(std::shared_ptr<HttpApiRouterState> st,
                                             ReceivedUpload upload, CancelFlag cancel);

// The blocking work of POST /api/transcribe.
struct Cancelled {};
using TranscribeResult = std::variant<std::string, Cancelled, Error>;
TranscribeResult transcribe_blocking_task(const AppHandle& app, TempAudioFile file,
                                          const std::string& id, const CancelFlag& cancel,
                                          AsyncLock::Guard guard);

// ---- the server task ----------------------------------------------------------------

// Serves on the listening socket `listener` until the stop channel
// delivers. Ends with an error when the listener's address cannot be read.
//
// Time limits (HttpApiShared::Limits): a request's header must arrive
// within `header` from the moment it is awaited (an idle kept-alive
// connection included); each read of a body must make progress within
// `body_read` and the whole body arrive within `body`; an answer must be
// written within `write`. A connection past a limit is closed without an
// answer. On the stop signal every running job is cancelled.
// When accepting fails (no descriptors left), the loop waits, from 50 ms
// doubling up to 1 s, before it tries again. `stopped` is the receiving side of the
// run's StopSender (see make_stop_channel).
struct StopChannel;
std::shared_ptr<StopChannel> make_stop_channel(asio::io_context& ioc);
std::unique_ptr<StopSender> stop_sender(const std::shared_ptr<StopChannel>& channel);
// Called before the io_context is destroyed: later sends do nothing.
void close_stop_channel(const std::shared_ptr<StopChannel>& channel);

asio::awaitable<Result<void>> serve_http_api(AppHandle app, asio::ip::tcp::acceptor listener,
                                             HttpApiState state, std::shared_ptr<StopChannel> stop,
                                             asio::thread_pool& pool);

}  // namespace quorril::http_api
