/*
 * Keeps the HTTP API's status and server thread behind separate mutexes, and supplies request ids
 * and the removal of temporary audio files. Status is replaced and copied out whole under its
 * lock, so a reader cannot see a new state paired with an old port. The destructor waits for the
 * server thread through the same join path that other callers use.
 */
#include "http_api/server_state.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <system_error>

#include "core/log.h"

namespace quorril::http_api {
namespace {
constexpr const char* kTarget = "quorril_lib::http_api::types";
}

const char* to_string(HttpApiServerState state) {
  switch (state) {
    case HttpApiServerState::Stopped:
      return "stopped";
    case HttpApiServerState::Running:
      return "running";
    case HttpApiServerState::PortInUse:
      return "port_in_use";
    case HttpApiServerState::Failed:
      return "failed";
  }
  // Reached only by a value outside the four enumerators.
  return "stopped";
}

nlohmann::ordered_json status_json(const HttpApiStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = to_string(status.state);
  j["port"] = status.port;
  j["message"] =
      status.message ? nlohmann::ordered_json(*status.message) : nlohmann::ordered_json();
  return j;
}

void HttpApiShared::join_thread() {
  std::thread t;
  {
    std::lock_guard lock(thread_mu);
    // The move leaves an empty handle behind, so a second caller finds nothing to join and
    // returns. The join below can block for long, so it runs after thread_mu is released.
    t = std::move(thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // The server thread itself dropped the last reference: it cannot join
    // itself, touches nothing of this state afterwards, and ends as it returns.
    t.detach();
  } else {
    t.join();
  }
}

HttpApiShared::~HttpApiShared() { join_thread(); }

void set_http_api_status(const HttpApiState& state, HttpApiServerState s, uint16_t port,
                         std::optional<std::string> message) {
  std::lock_guard lock(state.shared->status_mu);
  state.shared->status = HttpApiStatus{s, port, std::move(message)};
}

HttpApiStatus get_http_api_status(const HttpApiState& state) {
  std::lock_guard lock(state.shared->status_mu);
  return state.shared->status;
}

HttpApiState http_api_state(const AppHandle& app) {
  auto s = app.state().get<HttpApiState>();
  if (!s) {
    app.state().manage(std::make_shared<HttpApiState>());
    // Looked up again instead of using the object just made, so the caller copies the registered
    // one and shares its HttpApiShared.
    s = app.state().get<HttpApiState>();
  }
  return *s;
}

std::string new_request_uuid() {
  // random_generator reads the system random source; it sets the version
  // nibble to 4 and the variant bits to 10.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string short_request_id(const std::string& uuid) { return uuid.substr(0, 8); }

void drop_temp_audio_file(const std::filesystem::path& path) {
  std::error_code ec;
  // remove() returns false for an error and for a missing file, but only an error sets ec, hence
  // the separate text.
  if (!std::filesystem::remove(path, ec)) {
    std::string reason = ec ? ec.message() : "No such file or directory";
    QLOG_WARN(kTarget, "HTTP API: failed to remove temp audio file: {}", reason);
  }
}

}  // namespace quorril::http_api
