// The phone protocol: the strict reader of the phone's commands, the exact
// writer of the desktop's messages, audio frames and the recording mode.
#include <gtest/gtest.h>

#include "smartmic/messages.h"

namespace quorril::smartmic {
namespace {

// Checks both directions of the phone protocol as plain text and bytes, with no server or
// connection. Incoming JSON is read into a variant whose type is chosen by the "type" field, and
// refusals are compared by their wording. A recording start's mode string and languages are then
// turned into a recording mode. Outgoing messages are compared character by character, so field
// order and number format are part of what is fixed here.
TEST(ClientMessageReader, ReadsEachVariant) {
  auto move = parse_client_message(R"({"type":"mouse_move","dx":3,"dy":-2.5})");
  ASSERT_TRUE(move.ok()) << move.error().message();
  EXPECT_EQ(std::get<MouseMove>(*move).dx, 3.0);
  EXPECT_EQ(std::get<MouseMove>(*move).dy, -2.5);

  // The type field comes second here, so the reader cannot rely on it being the first key.
  auto start = parse_client_message(R"({"mode":"llm_1","type":"rec_start"})");
  ASSERT_TRUE(start.ok());
  const auto& rs = std::get<RecStart>(*start);
  EXPECT_TRUE(rs.paste);  // missing paste is true
  EXPECT_FALSE(rs.lang_a);

  // A null language reads the same as a missing one, while an empty string is kept as a value that
  // is present.
  auto langs = parse_client_message(
      R"({"type":"rec_start","mode":"translation","paste":false,"lang_a":null,"lang_b":""})");
  ASSERT_TRUE(langs.ok());
  EXPECT_FALSE(std::get<RecStart>(*langs).lang_a);
  EXPECT_EQ(std::get<RecStart>(*langs).lang_b, std::optional<std::string>(""));

  struct Case {
    const char* text;
    std::string_view type;
  };
  // Apart from unknown keys, the last row shows that white space after the closing brace is
  // accepted; other text there is refused in the next test.
  const Case ok[] = {
      {R"({"type":"scroll","dy":1,"dx":5})", "scroll"},  // unknown keys are skipped
      {R"({"type":"rec_stop","extra":[1,2]})", "rec_stop"},
      {R"({"type":"rec_cancel"})", "rec_cancel"},
      {R"({"type":"click","button":"right"})", "click"},
      {R"({"type":"key_press","key":"Return"})", "key_press"},
      {R"({"type":"pair","token":"t"})", "pair"},
      {"{\"type\":\"force_connect\"}\n\t ", "force_connect"},
  };
  for (const auto& c : ok) {
    auto m = parse_client_message(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(client_message_type(*m), c.type);
  }
}

TEST(ClientMessageReader, RefusesWithTheCause) {
  struct Case {
    const char* text;
    const char* cause;
  };
  // A repeated field is refused even when both values agree, as with the two click types. Variant
  // names are case-sensitive, and a string or number is not converted to the type a field expects.
  const Case cases[] = {
      {R"({"type":"mouse_move","dx":1})", "missing field `dy`"},
      {R"({"dx":1})", "missing field `type`"},
      {R"({"type":"click","type":"click","button":"x"})", "duplicate field `type`"},
      {R"({"type":"scroll","dy":1,"dy":2})", "duplicate field `dy`"},
      {R"({"type":"Click","button":"x"})",
       "unknown variant `Click`, expected one of `mouse_move`, `click`, `scroll`, `rec_start`, "
       "`rec_stop`, `rec_cancel`, `key_press`, `pair`, `force_connect`"},
      {R"({"type":"rec_start","mode":"stt","paste":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"click","button":3})", "invalid type: integer `3`, expected a string"},
      {R"("click")", "invalid type: string \"click\", expected internally tagged enum"},
      {R"({"type":"rec_stop"}{"type":"rec_stop"})", "trailing characters"},
      {R"({"type":5})", "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    auto m = parse_client_message(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().message().rfind(c.cause, 0), 0u) << c.text << " -> " << m.error().message();
    EXPECT_NE(m.error().message().find(" at line 1 column "), std::string::npos);
  }
  EXPECT_FALSE(parse_client_message("{\"type\":").ok());
}

TEST(RecordingMode, FromRecStart) {
  std::optional<std::string> en = "en", fr = "fr", none;
  struct Case {
    std::string mode;
    std::optional<std::string> a, b;
    std::string debug;
  };
  // Translation needs both languages; with one missing it falls back to Stt. After llm_ comes an
  // unsigned 64-bit number that may have a plus sign or leading zeros, so 007 gives 7.
  // 18446744073709551615 is the largest that fits; one more overflows and gives Stt, as do a minus
  // sign, missing digits and an upper-case prefix.
  const Case cases[] = {
      {"translation", en, fr, R"(Translation { lang_a: "en", lang_b: "fr" })"},
      {"translation", none, fr, "Stt"},
      {"llm_0", none, none, "Llm(0)"},
      {"llm_+3", none, none, "Llm(3)"},
      {"llm_007", en, fr, "Llm(7)"},
      {"llm_18446744073709551615", none, none, "Llm(18446744073709551615)"},
      {"llm_18446744073709551616", none, none, "Stt"},
      {"llm_-1", none, none, "Stt"},
      {"llm_", none, none, "Stt"},
      {"llm_+", none, none, "Stt"},
      {"LLM_1", none, none, "Stt"},
      {"", none, none, "Stt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_debug(mode_from_rec_start(c.mode, c.a, c.b)), c.debug) << c.mode;
  }
}

TEST(ServerMessageWriter, WritesFixedOrderCompactJson) {
  // Optional fields without a value are left out entirely, not written as null.
  EXPECT_EQ(serialize_server_message(Transcription{"hi", {}, {}, {}}),
            R"({"type":"transcription","text":"hi"})");
  // Quote, backslash, line break and the control byte 1 are escaped, while é goes out as its own
  // UTF-8 bytes.
  EXPECT_EQ(serialize_server_message(Transcription{"a\"b\\\n\x01é", "fr", "salut", "en"}),
            "{\"type\":\"transcription\",\"text\":\"a\\\"b\\\\\\n\\u0001é\",\"detected_lang\":"
            "\"fr\",\"translated_text\":\"salut\",\"target_lang\":\"en\"}");
  EXPECT_EQ(serialize_server_message(Status{true}), R"({"type":"status","recording":true})");
  // The level is a float and is written with the few digits that identify it as one; widened to
  // double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(serialize_server_message(MicLevel{0.1f}), R"({"type":"mic_level","level":0.1})");
  EXPECT_EQ(serialize_server_message(MicLevel{1.0f}), R"({"type":"mic_level","level":1})");
  EXPECT_EQ(serialize_server_message(Modes{{}}), R"({"type":"modes","modes":[]})");
  EXPECT_EQ(serialize_server_message(Modes{{"General", "E"}}),
            R"({"type":"modes","modes":["General","E"]})");
  EXPECT_EQ(serialize_server_message(ErrorMessage{"Token reset"}),
            R"({"type":"error","message":"Token reset"})");
  EXPECT_EQ(serialize_server_message(DeviceAlreadyConnected{"SmartMic-1"}),
            R"({"type":"device_already_connected","device_name":"SmartMic-1"})");
  EXPECT_EQ(serialize_server_message(ForceDisconnect{}), R"({"type":"force_disconnect"})");
}

TEST(AudioFrames, MarkerAndLittleEndianSamples) {
  // After the marker 1 each sample is two bytes, low byte first: 01 00 is 1, FF FF is -1, and 00
  // 80 is 0x8000, which reads as -32768.
  std::vector<uint8_t> seven = {1, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
  auto s = decode_audio_frame(seven);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<int16_t>{1, -1, static_cast<int16_t>(-32768)}));
  std::vector<uint8_t> odd = {1, 0x02, 0x00, 0x07};
  EXPECT_EQ(decode_audio_frame(odd)->size(), 1u);  // the last odd byte is ignored
  // A frame with the marker alone is valid and yields no samples. That differs from a wrong marker
  // or a frame without bytes, which yield no result at all.
  std::vector<uint8_t> marker_only = {1};
  EXPECT_TRUE(decode_audio_frame(marker_only)->empty());
  std::vector<uint8_t> other = {2, 0, 0};
  EXPECT_FALSE(decode_audio_frame(other));
  EXPECT_FALSE(decode_audio_frame({}));
}

TEST(LogEscaping, ControlCharactersBecomeEscapes) {
  // The backslash is doubled too, so a literal backslash followed by n in the input cannot be
  // confused with an escaped line break.
  EXPECT_EQ(escape_for_log("a\nb\r\x1b[31m\\"), "a\\nb\\r\\x1b[31m\\\\");
}

}  // namespace
}  // namespace quorril::smartmic
