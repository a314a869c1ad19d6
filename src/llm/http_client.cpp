/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle and turns its end into either
 * a response or a failure with a stage. send() checks the headers and the address first, then lets
 * libcurl drive on_header and on_body, which note the status and progress in an Exchange on
 * send()'s stack. Once the transfer ends, that record decides which outcome the caller gets. The
 * handles share connections, DNS entries and TLS sessions through one share object, whose
 * callbacks lock a mutex for each kind of data.
 */
#include "llm/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

#include "core/url.h"

namespace quorril::llm {

HttpRequest& HttpRequest::json_body(std::string text) {
  body = std::move(text);
  // A Content-Type set earlier stays, in whatever letter case, because has_header ignores case. A
  // second call therefore replaces the body without adding a second header.
  if (!has_header("Content-Type")) headers.emplace_back("Content-Type", "application/json");
  return *this;
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes from 0x80 up.
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return true;
  }
  return false;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refusing CR and LF keeps a value from ending its header line early and starting another.
    // Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is an empty value.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // Indexed directly by curl_lock_data, so a thread using the DNS cache does not wait for one
  // using the TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // libcurl hands back the Impl registered as CURLSHOPT_USERDATA. The access kind is ignored, so
  // even a shared read locks exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient() : impl_(new Impl) {
  // Must come before other libcurl calls. It runs once, because the static pointer in shared() is
  // the one place that constructs a client, and C++ initialises such a static under a lock.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient& HttpClient::shared() {
  // Lives until the process ends (requests may still run on detached
  // workers at exit).
  static HttpClient* client = new HttpClient();
  return *client;
}

namespace {

// What the callbacks learn during one transfer. refused_body separates a stop that on_body asked
// for from a real write error, which libcurl reports with the same code.
struct Exchange {
  const BodySink* sink = nullptr;
  long status = 0;
  bool headers_done = false;
  bool refused_body = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Each status line overwrites the one before, so "HTTP/1.1 100 Continue" followed by "HTTP/1.1
  // 200 OK" leaves 200. The number is the three characters after the first space.
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      ex->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block. Blocks below 200 are interim, so a failure after a 100
    // alone still counts as no response.
    if (ex->status >= 200) ex->headers_done = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headers_done = true;
  if (ex->status < 200 || ex->status > 299) {
    // The body of a failed status is not read.
    ex->refused_body = true;
    // Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which send()
    // accepts because refused_body is set.
    return 0;
  }
  std::string_view piece(data, size * n);
  // send() sets the pointer even when the caller gave no sink, so the test for an empty function
  // is what chooses buffering.
  if (ex->sink != nullptr && *ex->sink) {
    (*ex->sink)(piece);
  } else {
    ex->body.append(piece);
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpOutcome HttpClient::send(const HttpRequest& request, const BodySink& sink) {
  HttpOutcome out;
  for (const auto& [k, v] : request.headers) {
    // A colon inside a name would move the split: name "A:B" with value "c" would be read as
    // header "A" with value "B: c".
    if (!is_valid_header_value(v) || !is_valid_header_value(k) ||
        k.find(':') != std::string::npos) {
      out.failure = {HttpFailure::Stage::Send, 0, "builder error: invalid header value"};
      return out;
    }
  }
  // libcurl gets the address rebuilt from our own reading of it, so the
  // host it connects to is the host every check judged.
  auto parsed = url::parse(request.url);
  if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->had_backslash || !parsed->username.empty() || !parsed->password.empty()) {
    out.failure = {HttpFailure::Stage::Send, 0,
                   fmt::format("builder error: invalid URL ({})", request.url)};
    return out;
  }
  const std::string target = url::href(*parsed);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.failure = {HttpFailure::Stage::Send, 0, "could not create the HTTP request"};
    return out;
  }
  CURL* c = curl.get();
  Exchange ex;
  ex.sink = &sink;
  // Zeroed so that an empty buffer after a failure means libcurl gave no detail; the general text
  // for the code is used then.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  // Keeps libcurl from using signals for its time limits, which would not suit a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // libcurl takes 0 as no limit at all, so a request needs a positive timeout to be bounded.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as a response with its own status, such as 302, and an
  // empty body.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer without copying the bytes; the request outlives the blocking call
    // below. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : request.headers) {
    // curl_slist_append copies the text, so the temporary string may go at the end of the
    // statement.
    list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
  }
  // libcurl does not copy the list either, so its owner must live until curl_easy_perform has
  // returned.
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode code = curl_easy_perform(c);
  // For a 404 with a body, on_body refuses the first piece and the write error arrives here,
  // giving a response with status 404 and no body.
  if (code == CURLE_OK || (ex.refused_body && code == CURLE_WRITE_ERROR)) {
    HttpResponse r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.status == 0) r.status = ex.status;
    r.body = std::move(ex.body);
    out.response = std::move(r);
    return out;
  }
  std::string message =
      error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // The transfer broke off after the final headers. A 500 is still reported as a response, while a
  // 200 that runs out of time becomes a Stage::Body failure; pieces already given to the sink are
  // not taken back.
  if (ex.headers_done) {
    if (ex.status < 200 || ex.status > 299) {
      // The status is the answer; the body was never wanted.
      HttpResponse r;
      r.status = ex.status;
      out.response = std::move(r);
      return out;
    }
    out.failure = {HttpFailure::Stage::Body, ex.status,
                   fmt::format("error decoding response body: {}", message)};
  } else {
    out.failure = {HttpFailure::Stage::Send, 0,
                   fmt::format("error sending request for url ({}): {}", request.url, message)};
  }
  return out;
}

}  // namespace quorril::llm
