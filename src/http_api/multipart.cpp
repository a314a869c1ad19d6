/*
 * Parses multipart/form-data with a state machine over a small buffer. feed() appends bytes and
 * run() advances until it needs more input, looping from delimiter to header block to part data
 * and back until the closing delimiter. Part data leaves through the event callbacks, and a
 * failure is final. parse_multipart() drives the same reader over a body already in memory and
 * collects the wanted parts.
 */
#include "http_api/multipart.h"

#include <cctype>

namespace quorril::http_api {
namespace {

std::string_view trim_ws(std::string_view v) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

std::string ascii_lower(std::string_view v) {
  std::string s(v);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string media_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. "Multipart/Form-Data;
  // boundary=x" becomes "multipart/form-data".
  return ascii_lower(trim_ws(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

// Scanning starts at the first ';', so the leading value itself is never matched. Names compare
// without regard to case and the first match wins.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // This segment has no '=' of its own; pairing it with a later one would swallow the next
    // parameter, as in "; flag; name=x".
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = ascii_lower(trim_ws(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // An escaped character is taken literally, so an escaped quote does not end the value. A
        // lone backslash at the very end is kept.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j]);
        ++j;
      }
      if (j < value.size()) ++j;
      // Searched again from behind the closing quote, because the earlier hit may lie inside the
      // quotes: name="a;b" yields a;b.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      val = std::string(trim_ws(
          value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
    }
    if (name == ascii_lower(key)) return val;
    i = semi;
  }
  return std::nullopt;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (media_type(content_type) != "multipart/form-data") return std::nullopt;
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

// ---- the reader -----------------------------------------------------------------

MultipartReader::MultipartReader(std::string_view boundary, Events events)
    : delim_("--" + std::string(boundary)),
      next_delim_("\r\n" + delim_),
      events_(std::move(events)) {}

bool MultipartReader::fail() {
  // Must read state_ before it is overwritten. An unnamed part is recorded as an empty name, which
  // differs from no value at all.
  if (state_ == State::Data) failed_in_part_ = part_name_.value_or("");
  state_ = State::Failed;
  buf_.clear();
  return false;
}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::Failed) return false;
  if (state_ == State::End) return true;  // an epilogue is ignored
  buf_.append(bytes);
  run();
  return state_ != State::Failed;
}

bool MultipartReader::finish() {
  if (state_ == State::End) return true;
  // A body cut short goes through fail() too, so that truncation inside a part's data records the
  // part's name.
  if (state_ != State::Failed) fail();
  return false;
}

// Takes the header block without its closing blank line. An empty block skips the loop, leaving
// the part nameless and therefore unwanted. A line without a colon rejects the block.
bool MultipartReader::begin_part(std::string_view headers) {
  std::optional<std::string> name;
  std::string content_type;
  size_t lp = 0;
  while (!headers.empty() && lp <= headers.size()) {
    size_t le = headers.find("\r\n", lp);
    std::string_view line =
        headers.substr(lp, le == std::string_view::npos ? std::string_view::npos : le - lp);
    auto c = line.find(':');
    if (c == std::string_view::npos) return false;
    std::string key = ascii_lower(trim_ws(line.substr(0, c)));
    std::string_view val = trim_ws(line.substr(c + 1));
    if (key == "content-disposition") {
      name = header_param(val, "name");
    } else if (key == "content-type") {
      content_type = std::string(val);
    }
    if (le == std::string_view::npos) break;
    lp = le + 2;
  }
  part_name_ = name;
  // The begin callback is not asked about nameless parts, so it can rely on the name being
  // present.
  wanted_ = name && events_.begin(name, content_type);
  state_ = State::Data;
  return true;
}

void MultipartReader::run() {
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        // The first delimiter: at the very start, or after a preamble line.
        if (at_start_) {
          // Too few bytes to decide, but all match so far: wait for more.
          if (buf_.size() < delim_.size() && delim_.compare(0, buf_.size(), buf_) == 0) return;
          at_start_ = false;
          if (buf_.compare(0, delim_.size(), delim_) == 0) {
            buf_.erase(0, delim_.size());
            state_ = State::AfterDelimiter;
            break;
          }
        }
        size_t f = buf_.find(next_delim_);
        if (f == std::string::npos) {
          // Keeps one byte less than a full delimiter, since its start may already be here. With
          // boundary "X" the delimiter has 5 bytes, so 4 stay.
          if (buf_.size() >= next_delim_.size())
            buf_.erase(0, buf_.size() - next_delim_.size() + 1);
          return;
        }
        buf_.erase(0, f + next_delim_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // "--" ends the body, otherwise optional padding and the line end.
        if (buf_.size() < 2) return;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::End;
          buf_.clear();
          return;
        }
        size_t pad = 0;
        while (pad < buf_.size() && (buf_[pad] == ' ' || buf_[pad] == '\t')) ++pad;
        // Both bytes of the line end must be present before they can be judged.
        if (buf_.size() - pad < 2) return;
        if (buf_.compare(pad, 2, "\r\n") != 0) {
          fail();
          return;
        }
        buf_.erase(0, pad + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        if (buf_.size() < 2) return;
        // A blank line right away means no headers. It needs its own case, because the search
        // below would run on into the part's data.
        if (buf_.compare(0, 2, "\r\n") == 0) {
          buf_.erase(0, 2);
          if (!begin_part({})) {
            fail();
            return;
          }
          break;
        }
        size_t hend = buf_.find("\r\n\r\n");
        if (hend == std::string::npos) {
          // Checked while the end is still missing, which bounds the buffer; the test below covers
          // a block that arrives complete but too long.
          if (buf_.size() > kHeaderLimit) fail();
          return;
        }
        if (hend > kHeaderLimit || !begin_part(std::string_view(buf_).substr(0, hend))) {
          fail();
          return;
        }
        buf_.erase(0, hend + 4);
        break;
      }
      case State::Data: {
        size_t f = buf_.find(next_delim_);
        // Without a delimiter, all but the bytes that may start one are data.
        size_t data_end = f != std::string::npos              ? f
                          : buf_.size() >= next_delim_.size() ? buf_.size() - next_delim_.size() + 1
                                                              : 0;
        // Unwanted data is still scanned and dropped, just not delivered. A false from the
        // callback ends the reading.
        if (wanted_ && data_end > 0 && !events_.data(std::string_view(buf_).substr(0, data_end))) {
          fail();
          return;
        }
        if (f == std::string::npos) {
          buf_.erase(0, data_end);
          return;
        }
        if (wanted_) events_.end();
        buf_.erase(0, f + next_delim_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::End:
      case State::Failed:
        return;
    }
  }
}

MultipartResult parse_multipart(std::string_view body, std::string_view boundary,
                                const std::function<bool(std::string_view name)>& keep) {
  MultipartResult out;
  bool open = false;  // the last field is still being read
  MultipartReader reader(
      boundary, {[&](const std::optional<std::string>& name, const std::string& content_type) {
                   // A rejected name adds no field, so the data callback can append to the last
                   // field without checking.
                   if (!keep(*name)) return false;
                   out.fields.push_back({*name, content_type, {}});
                   open = true;
                   return true;
                 },
                 [&](std::string_view data) {
                   out.fields.back().data.append(data);
                   return true;
                 },
                 [&] { open = false; }});
  reader.feed(body);
  if (!reader.finish()) {
    out.failed = true;
    out.failed_in_part = reader.failed_in_part();
    // A part cut off is not a part.
    if (open) out.fields.pop_back();
  }
  return out;
}

}  // namespace quorril::http_api
