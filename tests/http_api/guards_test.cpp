// The pure parts of the server: Host and Origin guards, the multipart
// reader, text-part decoding and the prompt lookup.
#include <gtest/gtest.h>

#include "http_api/prompt_mode.h"
#include "http_api/server.h"

namespace quorril::http_api {
namespace {

// These tests call the guard, multipart, text and prompt functions directly with literal input and
// compare what comes back, so no socket or settings file is involved. The host and origin tests
// walk tables of a value and its verdict. The multipart tests build bodies with part() and read
// them either in one call to parse_multipart or piece by piece through a MultipartReader, whose
// callbacks collect the fields, so the two routes can be compared. The prompt tests fill a
// PromptModeSettings in memory and unpack either an index or an error. Each test builds its own
// state, so they can run in any order.
TEST(HostGuard, AdmitsLoopbackNamesOnly) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:4800", true},
      {"127.0.0.1:4800", true},
      {"127.8.9.10", true},
      {"[::1]:4800", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[127.0.0.1]", true},
      {" localhost ", true},
      {"", false},
      {"::1", false},  // the host part before the first colon is empty
      {"[::1", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},
      {"0x7f000001", false},
      {"2130706433", false},
      {"127.000.0.1", false},
      {"192.168.1.5:4800", false},
      {"[::2]", false},
      {"local\x7Fhost", false},
      {"localh\xC3\xB6st", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.value), c.allowed) << "Host: " << c.value;
}

TEST(OriginGuard, AdmitsLoopbackAndShellOrigins) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {
      {"null", false},
      {"NULL", false},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:5173", true},
      {"http://[::1]", true},
      {"http://0x7f.1", true},  // browsers read this as 127.0.0.1
      {"https://example.com", false},
      {"quorril://localhost", true},
      {" quorril://localhost", true},
      {"http://LOCALHOST", true},
      {"http://localhost.example.com", false},
      {"http://user@localhost", true},
      {"http://evil.example@127.0.0.1", true},
      {"http://127.0.0.1@evil.example", false},
      {"quorril://127.0.0.1", false},  // an opaque host stays a domain
      {"file:///etc/passwd", false},
      {"file://localhost/x", false},
      {"localhost", false},
      {"http://", false},
      {"http://[::1", false},
      {"http://256.0.0.1", false},
      {"http://localhost:99999", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.value), c.allowed) << "Origin: " << c.value;
}

// Being admitted and being given cross-origin headers are separate questions. The values with a
// leading space, capitals or the http scheme all pass origin_allowed above, but this check
// compares the text exactly.
TEST(OriginGuard, CrossOriginHeadersOnlyForTheExactShellOrigin) {
  EXPECT_TRUE(is_allowed_origin("quorril://localhost"));
  EXPECT_FALSE(is_allowed_origin(" quorril://localhost"));
  EXPECT_FALSE(is_allowed_origin("quorril://LOCALHOST"));
  EXPECT_FALSE(is_allowed_origin("http://localhost"));
}

// The media type matches in any letter case and quotes around the boundary are removed. A missing
// boundary and another multipart subtype both give no value, so callers can't tell those two
// apart.
TEST(Multipart, BoundaryComesFromAFormDataContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("audio/wav"));
  EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=abc"));
}

// The result has no closing delimiter, so callers append "--B--" themselves. Anything passed as
// extra must end in its own line break, because the blank line that ends the headers follows it
// directly. The line break after the data belongs to the next delimiter and not to the data.
std::string part(const std::string& name, const std::string& data, const std::string& extra = "") {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + extra + "\r\n" +
         data + "\r\n";
}

TEST(Multipart, ReadsKeptPartsInOrderAndSkipsOthers) {
  // The last part holds a line break and "-B", one dash short of a delimiter, so it must come back
  // as data.
  std::string body = "preamble\r\n" + part("file", "x") + part("audio", "one") +
                     part("prompt", "p") + part("audio", "two\r\n-B") + "--B--\r\n";
  // The filter gets the part name. Parts it rejects are still parsed to find the next delimiter
  // but leave no field, so four parts give two fields.
  auto r = parse_multipart(body, "B", [](std::string_view n) { return n == "audio"; });
  ASSERT_FALSE(r.failed);
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[0].data, "one");
  EXPECT_EQ(r.fields[1].data, "two\r\n-B");
}

TEST(Multipart, TellsWhereItFailed) {
  auto keep = [](std::string_view) { return true; };
  // Data of "audio" cut off: failure inside the part.
  auto cut = parse_multipart(part("audio", "abc").substr(0, 60), "B", keep);
  EXPECT_TRUE(cut.failed);
  // No delimiter follows the data, so the reader is still inside "audio" when the input ends. The
  // "-" stands in for a missing name and makes the comparison fail without reading an empty
  // optional.
  EXPECT_EQ(cut.failed_in_part.value_or("-"), "audio");
  // No closing delimiter after a complete part: failure between parts.
  auto open = parse_multipart(part("audio", "abc") + "--B", "B", keep);
  EXPECT_TRUE(open.failed);
  EXPECT_FALSE(open.failed_in_part);
  // No delimiter at all.
  EXPECT_TRUE(parse_multipart("hello", "B", keep).failed);
  // An empty part is still a part.
  auto empty = parse_multipart(part("audio", "") + "--B--", "B", keep);
  ASSERT_FALSE(empty.failed);
  ASSERT_EQ(empty.fields.size(), 1u);
  EXPECT_EQ(empty.fields[0].data, "");
}

// The body arrives in pieces of any size: a delimiter, a header block or a
// near-delimiter split across pieces must read as the whole body does.
TEST(Multipart, PiecesOfAnySizeReadLikeTheWholeBody) {
  // The data is chosen to look like a delimiter for as long as possible: "\r\n--" matches until
  // the next byte, and "\r\n--C" differs from "\r\n--B" in its last byte. Other bodies cover
  // blanks after a delimiter, input that ends early and a malformed header.
  const std::string bodies[] = {
      "preamble\r\n" + part("file", "x") + part("audio", "one\r\n--") +
          part("audio", "two\r\n-B\r\n--C") + "--B--\r\nepilogue",
      part("audio", "") + "--B  \r\n\r\ndata\r\n--B--",
      part("audio", "abc").substr(0, 60),
      part("audio", "abc") + "--B",
      "--B\r\nno colon here\r\n\r\nx\r\n--B--",
  };
  for (const auto& body : bodies) {
    auto whole = parse_multipart(body, "B", [](std::string_view) { return true; });
    // The delimiter with its line break, "\r\n--B", is five bytes long, so pieces of 1, 2 and 3
    // bytes split it every time. A piece of 64 can hold a header block and data together.
    for (size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(::testing::Message() << "piece " << piece << " of " << body);
      std::vector<MultipartField> fields;
      MultipartReader reader("B", {[&](const std::optional<std::string>& name, const std::string&) {
                                     fields.push_back({*name, "", ""});
                                     return true;
                                   },
                                   [&](std::string_view d) {
                                     fields.back().data.append(d);
                                     return true;
                                   },
                                   [] {}});
      // The result of feed is ignored on purpose, so finish must still report a failure that
      // happened in an earlier piece.
      for (size_t i = 0; i < body.size(); i += piece) reader.feed(body.substr(i, piece));
      bool ok = reader.finish();
      EXPECT_EQ(!ok, whole.failed);
      EXPECT_EQ(reader.failed_in_part(), whole.failed_in_part);
      // After a failure the vector may hold parts that were begun before it, so the fields are
      // compared on success only.
      if (ok) {
        ASSERT_EQ(fields.size(), whole.fields.size());
        for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].data, whole.fields[i].data);
      }
    }
  }
}

TEST(Multipart, AHeaderBlockPastItsLimitOrAStoppedConsumerFails) {
  auto keep = [](std::string_view) { return true; };
  // The padding alone is as long as the limit, and the header name before it takes the block past
  // it. The rest of the body is well formed, which leaves the length as the reason to fail.
  std::string long_header = "--B\r\nX-Pad: " + std::string(MultipartReader::kHeaderLimit, 'a') +
                            "\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\nx\r\n--B--";
  EXPECT_TRUE(parse_multipart(long_header, "B", keep).failed);
  // A consumer that cannot keep the data stops the reading inside the part.
  MultipartReader reader("B", {[](const auto&, const auto&) { return true; },
                               [](std::string_view) { return false; }, [] {}});
  // The data callback returns false, so feed reports the stop at once, finish stays false and the
  // part being read is kept as the place of failure.
  EXPECT_FALSE(reader.feed(part("audio", "data") + "--B--"));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(reader.failed_in_part().value_or("-"), "audio");
}

TEST(TextPart, DecodesByCharsetAndByteOrderMarkThenTrims) {
  EXPECT_EQ(decode_text_part("  Email \r\n", ""), "Email");
  EXPECT_EQ(decode_text_part("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
  // The explicit length of 6 is needed because the text contains zero bytes; a plain literal would
  // end after "E". The bytes FF FE mark little-endian UTF-16, so E\0 m\0 reads as "Em".
  EXPECT_EQ(decode_text_part(std::string("\xFF\xFE"
                                         "E\0m\0",
                                         6),
                             ""),
            "Em");
  // The byte order mark wins over the declared charset. Read as iso-8859-1, its three bytes would
  // have become three visible characters.
  EXPECT_EQ(decode_text_part("\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1"), "ok");
  // An unknown charset falls back to UTF-8, where a lone FF is invalid and turns into U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(decode_text_part("a\xFF", "text/plain; charset=no-such-charset"), "a\xEF\xBF\xBD");
  EXPECT_EQ(trim_text("\xE2\x80\x83x\xC2\xA0"), "x");  // em space, no-break space
  // Characters are counted, not bytes: two bytes, one byte and two bytes make 3.
  EXPECT_EQ(char_count("\xC3\xA9t\xC3\xA9"), 3u);
}

TEST(PromptLookup, FirstTrimmedCaseSensitiveMatchDecides) {
  PromptModeSettings s;
  s.enabled = true;
  // " Notes " and "Notes" are equal once trimmed, and the first has no prompt text. A lookup of
  // "Notes" must stop at that first match and report NotConfigured instead of going on to the
  // usable one.
  s.modes = {{"Email", "Write: ${output}", "m"}, {" Notes ", "", "m"}, {"Notes", "x", "m"}};
  EXPECT_EQ(std::get<size_t>(find_prompt_mode(s, "  Email  ")), 0u);
  auto missing = std::get<PromptLookupError>(find_prompt_mode(s, "email"));
  EXPECT_EQ(missing.kind, PromptLookupError::NotFound);
  // The names are listed as stored, blanks included, although matching trims them.
  EXPECT_EQ(missing.available, (std::vector<std::string>{"Email", " Notes ", "Notes"}));
  EXPECT_EQ(prompt_lookup_error_message(missing), "Prompt \"email\" not found.");
  auto unconfigured = std::get<PromptLookupError>(find_prompt_mode(s, "Notes"));
  EXPECT_EQ(unconfigured.kind, PromptLookupError::NotConfigured);
  s.enabled = false;
  // The name does not exist either, so this shows that the disabled state is reported before the
  // name is looked up.
  EXPECT_EQ(std::get<PromptLookupError>(find_prompt_mode(s, "nothing")).kind,
            PromptLookupError::Disabled);
}

TEST(PromptLookup, CustomInstructionChecksInOrder) {
  PromptModeSettings s;
  s.enabled = false;
  s.remote_url = "  ";
  std::string at_limit;
  // Each round adds one character of two bytes, so 8000 bytes are still at the limit of 4000
  // characters and one more "x" passes it.
  for (int i = 0; i < 4000; ++i) at_limit += "\xC3\xA9";
  EXPECT_EQ(check_custom_instruction(s, true, at_limit + "x")->code, "instruction_too_long");
  EXPECT_EQ(check_custom_instruction(s, true, at_limit)->code, "prompt_mode_disabled");
  s.enabled = true;
  EXPECT_EQ(check_custom_instruction(s, true, at_limit)->code, "provider_not_configured");
  // With the same blank remote address the check passes when the flag is false, so the address
  // matters for the remote provider only.
  EXPECT_FALSE(check_custom_instruction(s, false, at_limit));
}

}  // namespace
}  // namespace quorril::http_api
