// The pieces of the streaming session on their own: the start frame, the
// settings check and language, the error frame, and the two services' URLs
// and first frames.
#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "mirbex/shell/stt_stream.hpp"

namespace shell_test {
namespace {

namespace shell = mirbex::shell;
using shell::ClientFrame;

// parse_start_frame() has three results: an error, a success without a frame, and a success with
// one. The loop turns each into a string so that one table can cover them all.
TEST(StartFrame, AcceptsPcm16MonoAndRefusesTheRest) {
  struct Case {
    ClientFrame frame;
    std::string outcome;  // "ok <rate> <hint>", "absent" or the error text
  };
  auto text = [](std::string t) { return ClientFrame{ClientFrame::Kind::Text, std::move(t)}; };
  // The rate isn't checked here, so 0 passes, and unknown members are ignored. The hint is handed
  // on untrimmed: " en " gives "ok 16000  en ", with one space from the separator and one from the
  // hint. A closed socket is "absent" and not an error, since the client has simply left. The last
  // case has a wrong format and a wrong channel count and reports the format, which is therefore
  // checked first.
  const std::vector<Case> cases = {
      {text(R"({"type":"start","format":"pcm16","sampleRate":0,"channels":1,"extra":[1]})"), "ok 0 -"},
      {text(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,"languageHint":" en "})"),
       "ok 16000  en "},
      {ClientFrame{ClientFrame::Kind::Binary, "x"},
       "STT stream protocol error: expected start frame, got binary audio"},
      {ClientFrame{ClientFrame::Kind::Closed, {}}, "absent"},
      {text(R"({"type":"stop"})"), "STT stream protocol error: expected start frame, got stop"},
      {text(R"({"type":"start","format":"wav","sampleRate":1,"channels":3})"),
       "STT stream protocol error: unsupported audio format: wav"},
  };
  for (const auto& c : cases) {
    auto parsed = shell::parse_start_frame(c.frame);
    std::string got;
    if (!parsed) {
      // The error has to be tested before the optional inside, because reading the value of a
      // failed result is undefined.
      got = parsed.error().message();
    } else if (!*parsed) {
      got = "absent";
    } else {
      got = "ok " + std::to_string((*parsed)->sample_rate) + " " + (*parsed)->language_hint.value_or("-");
    }
    EXPECT_EQ(got, c.outcome) << c.frame.data;
  }
  // A missing rate, a negative channel count, an unknown type and text that isn't JSON all share
  // one prefix. What follows it depends on the reader's wording and isn't compared.
  for (const std::string bad : {R"({"type":"start","format":"pcm16","channels":1})",
                                R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":-1})",
                                R"({"type":"begin"})", "not json"}) {
    auto parsed = shell::parse_start_frame(text(bad));
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().message().starts_with("STT stream protocol error: invalid control frame: "))
        << parsed.error().message();
  }
}

// Reads settings the way stored JSON is read. ASSERT can't be used in a function that returns a
// value, so a failed read is recorded and the test goes on with default settings.
shell::SpeechToTextConfig settings(const std::string& json) {
  auto read = mirbex::common::record::read_text<shell::SpeechToTextConfig>(json);
  EXPECT_TRUE(read) << json;
  return read ? *read : shell::SpeechToTextConfig{};
}

TEST(StreamSettings, LanguageIsTheSelectedSectionsTrimmed) {
  // Both sections have a language, but the provider is deepgram, so "  de " is taken and trimmed
  // and the "fr" of the other section is ignored.
  EXPECT_EQ(
      shell::config_language(settings(
          R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":"k","model":"m","language":"  de "},"openai":{"api_key":"k","model":"m","language":"fr"}})")),
      "de");
  // A language of blanks counts as not set, so callers get no value instead of an empty string.
  EXPECT_EQ(
      shell::config_language(settings(
          R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m","language":"   "}})")),
      std::nullopt);
  EXPECT_FALSE(shell::validate_config(
      settings(R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"whisper-1"}})")));
  EXPECT_TRUE(shell::validate_config(
      settings(R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":" ","model":""}})")));
}

TEST(StreamErrorFrame, CarriesTheCodeAndText) {
  const auto frame =
      shell::error_frame(shell::SttError::protocol("unsupported channel count: 2 (expected 1)"));
  // The raw string needs the delimiter j because the message ends in a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(
      mirbex::common::record::write_text(frame),
      R"j({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: unsupported channel count: 2 (expected 1)"})j");
}

TEST(DeepgramLive, UrlQueryInItsOrder) {
  namespace dg = shell::stt_stream_deepgram;
  shell::DeepgramSpeechToTextConfig section;
  section.model = "nova-3";
  // With neither a hint nor a configured language the URL asks for "multi" and adds an endpointing
  // value. The URLs below that name a language don't have that parameter. The https scheme turns
  // into wss.
  EXPECT_EQ(
      dg::build_ws_url(section, 16000, std::nullopt, "https://api.deepgram.test"),
      "wss://api.deepgram.test/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
      "&model=nova-3&language=multi&endpointing=100");
  section.punctuate = true;
  section.smart_format = true;
  // A configured base URL is trimmed, loses its trailing slash and replaces the default passed as
  // the last argument.
  section.base_url = " https://h.test/ ";
  EXPECT_EQ(dg::build_ws_url(section, 8000, std::string("en-US"), "unused"),
            "wss://h.test/v1/listen?encoding=linear16&sample_rate=8000&channels=1&interim_results=true"
            "&model=nova-3&language=en-US&punctuate=true&smart_format=true");
  // The http scheme becomes ws, and both trailing slashes are removed. With no hint the section's
  // language is used and its space is encoded as %20. Options set to false vanish from the query,
  // just like unset ones.
  section.base_url = "http://h.test//";
  section.language = "pt BR";
  section.punctuate = false;
  section.smart_format = false;
  EXPECT_EQ(
      dg::build_ws_url(section, 1, std::nullopt, "unused"),
      "ws://h.test/v1/listen?encoding=linear16&sample_rate=1&channels=1&interim_results=true&model=nova-3"
      "&language=pt%20BR");
  section.base_url = "wss://h.test";
  EXPECT_TRUE(dg::build_ws_url(section, 1, std::nullopt, "unused").starts_with("wss://h.test/v1/listen?"));
  // A base URL of blanks counts as not set, so the default host is used.
  section.base_url = "   ";
  EXPECT_TRUE(
      dg::build_ws_url(section, 1, std::nullopt, "https://d.test").starts_with("wss://d.test/v1/listen?"));
  // Encoding works byte by byte: the two UTF-8 bytes of one letter become %C3%BC. The marks - . _
  // ~ stay as they are, and a space becomes %20 and not a plus sign.
  EXPECT_EQ(dg::encode_query_value("\xC3\xBC-._~ a&="), "%C3%BC-._~%20a%26%3D");
  EXPECT_EQ(dg::encode_query_value(""), "");
}

TEST(OpenAiRealtime, UrlLanguageAndSessionUpdate) {
  namespace oa = shell::stt_stream_openai;
  // The path gets exactly one "/v1", whether the base URL brings its own, as here, or has none, as
  // in the next call.
  EXPECT_EQ(oa::build_ws_url(std::string("https://h.test/v1/"), "unused"),
            "wss://h.test/v1/realtime?intent=transcription");
  EXPECT_EQ(oa::build_ws_url(std::string("http://h.test"), "unused"),
            "ws://h.test/v1/realtime?intent=transcription");
  EXPECT_EQ(oa::build_ws_url(std::string("wss://h.test"), "unused"),
            "wss://h.test/v1/realtime?intent=transcription");
  EXPECT_EQ(oa::build_ws_url(std::nullopt, "https://api.test"),
            "wss://api.test/v1/realtime?intent=transcription");
  // The second argument wins over the first unless it is blank, and the result is cut at the first
  // dash, so "en-US" gives "en".
  EXPECT_EQ(oa::resolve_language(std::string("fr"), std::string("en-US")), "en");
  EXPECT_EQ(oa::resolve_language(std::string("en-US"), std::string("  ")), "en");
  EXPECT_EQ(oa::resolve_language(std::nullopt, std::nullopt), std::nullopt);
  // Nothing stands before the dash in "-x", so the result is an empty string, which is distinct
  // from having no language at all.
  EXPECT_EQ(oa::resolve_language(std::nullopt, std::string("-x")), "");
  // Without a language and a prompt their keys are left out and not sent as null. The quotes in
  // the model name show that the payload is escaped as JSON.
  EXPECT_EQ(
      oa::session_update_payload("m \"q\"", 16000, std::nullopt, std::nullopt),
      R"({"session":{"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"},"transcription":{"model":"m \"q\""}}},"type":"transcription"},"type":"session.update"})");
  EXPECT_EQ(
      oa::session_update_payload("m", 24000, std::string("en"), std::string("p")),
      R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":{"language":"en","model":"m","prompt":"p"}}},"type":"transcription"},"type":"session.update"})");
}

}  // namespace
}  // namespace shell_test
