// The one HTTP client of the language-model code, on libcurl. Created on
// first use; connections (and DNS and TLS sessions) are shared between
// requests, so repeated requests to a server reuse them. It has no time
// limit of its own: every request carries one, which covers the whole
// exchange, a streamed body included. Redirects are not followed. Only
// http and https addresses without user information or backslashes are
// sent, and libcurl receives the address as url::href rebuilds it.
//
// send() blocks the calling thread until the exchange ends; call it from a
// worker thread, never from the user-interface thread. Thread-safe: any
// number of requests may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorril::llm {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{10000};

  // Adds Content-Type: application/json unless a Content-Type is set.
  HttpRequest& json_body(std::string text);
  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when streamed or not read
};

struct HttpFailure {
  enum class Stage {
    Send,  // no response: not sent, refused, unresolved, timed out first
    Body,  // the status arrived, reading the body failed (time limit included)
  };
  Stage stage = Stage::Send;
  long status = 0;  // known for Stage::Body
  std::string message;
};

// Receives each piece of a streamed body as it arrives.
using BodySink = std::function<void(std::string_view piece)>;

struct HttpOutcome {
  std::optional<HttpResponse> response;
  HttpFailure failure;
  bool ok() const { return response.has_value(); }
};

class HttpClient {
 public:
  static HttpClient& shared();

  // Sends the request. A status outside 200..299 ends the exchange without
  // reading the body (the response then has the status and no body). With a
  // sink, a 2xx body goes to it piece by piece instead of into the response.
  HttpOutcome send(const HttpRequest& request, const BodySink& sink = nullptr);

 private:
  HttpClient();
  struct Impl;
  Impl* impl_;
};

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_text(long status);

// True when the text may stand in a header value (no control characters
// other than tab).
bool is_valid_header_value(std::string_view value);

}  // namespace quorril::llm
