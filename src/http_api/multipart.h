// multipart/form-data bodies, read as they arrive: a request body is fed in
// pieces of any size and its parts come out as begin, data and end events,
// so that a large part can go straight to a file. Only the bytes that may
// still start a delimiter, and one part's header block, are held between
// pieces.
//
// Not thread-safe: one reader per request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorril::http_api {

// The value of parameter `key` in a header value such as
// `form-data; name="audio"` (quotes and backslash escapes removed).
std::optional<std::string> header_param(std::string_view value, std::string_view key);

// The boundary parameter of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The fixed description of every multipart failure.
inline constexpr const char* kMultipartError = "Error parsing `multipart/form-data` request";

class MultipartReader {
 public:
  struct Events {
    // A part begins (its name is empty when it has none); whether its data
    // is wanted. Parts that are not wanted are skipped unread.
    std::function<bool(const std::optional<std::string>& name, const std::string& content_type)>
        begin;
    // The next bytes of a wanted part; false stops the reading (the data
    // could not be kept).
    std::function<bool(std::string_view data)> data;
    // A wanted part ended.
    std::function<void()> end;
  };

  // A part's header block longer than this fails the reading.
  static constexpr size_t kHeaderLimit = 16 * 1024;

  MultipartReader(std::string_view boundary, Events events);

  // Reads the next bytes of the body. False once the reading has failed or
  // the data callback stopped it; later bytes are then ignored.
  bool feed(std::string_view bytes);
  // The body ended here: true when it held a complete body (closing
  // delimiter seen).
  bool finish();

  bool complete() const { return state_ == State::End; }
  bool failed() const { return state_ == State::Failed; }
  // After a failure inside the data of a part: that part's name (empty when
  // it has none).
  const std::optional<std::string>& failed_in_part() const { return failed_in_part_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, End, Failed };
  void run();
  bool fail();
  bool begin_part(std::string_view headers);

  std::string delim_;       // "--" boundary
  std::string next_delim_;  // CRLF "--" boundary
  Events events_;
  State state_ = State::Preamble;
  bool at_start_ = true;
  bool wanted_ = false;
  std::optional<std::string> part_name_;
  std::optional<std::string> failed_in_part_;
  std::string buf_;  // bytes not yet consumed
};

struct MultipartField {
  std::string name;
  std::string content_type;  // the part's own Content-Type, empty when none
  std::string data;
};

struct MultipartResult {
  std::vector<MultipartField> fields;  // the kept parts, in body order
  bool failed = false;
  // Set when the failure came while reading the data of a part; its name.
  std::optional<std::string> failed_in_part;
};

// Reads a whole body held in memory. Parts for which `keep(name)` is false
// (and parts without a name) are skipped. Reading stops at the first
// malformed or truncated piece.
MultipartResult parse_multipart(std::string_view body, std::string_view boundary,
                                const std::function<bool(std::string_view name)>& keep);

}  // namespace quorril::http_api
