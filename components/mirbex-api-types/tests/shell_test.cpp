#include "mirbex/api_types/shell.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::shell {
namespace {

using namespace testing;

TEST(ShellRequests, Read) {
  const ReadCase cases[] = {
      text_case<CheckToolInstalledRequest>(R"({"tool":"vscode"})", R"({"tool":"vscode"})"),
      text_case<CheckToolInstalledRequest>(
          R"({"tool":"VSCODE"})",
          "error: unknown variant `VSCODE`, expected one of `vscode`, `terminal`, "
          "`explorer` at line 1 column 16"),
      text_case<CheckToolInstalledRequest>(
          R"({"tool":"finder"})",
          "error: unknown variant `finder`, expected one of `vscode`, `terminal`, "
          "`explorer` at line 1 column 16"),
      text_case<OpenFolderWithRequest>(R"(["/w","terminal"])", R"({"folder_path":"/w","tool":"terminal"})"),
      text_case<OpenFolderWithRequest>(R"({"folder_path":"/w"})",
                                       "error: missing field `tool` at line 1 column 20"),
      text_case<OpenFileRequest>(R"({"file_path":"/a"})", R"({"file_path":"/a"})"),
      text_case<OpenFileRequest>(
          "null", "error: invalid type: null, expected struct OpenFileRequest at line 1 column 4"),
      text_case<ShowItemInFolderRequest>(R"(["/a"])", R"({"file_path":"/a"})"),
      text_case<OpenExternalRequest>(R"({"url":"https://example.com"})", R"({"url":"https://example.com"})"),
  };
  check_reads(cases);
}

TEST(SpeechToTextConfig, ReadFromTheStoredPreference) {
  const std::string none = R"("base_url":null,"language":null,"prompt":null,"temperature":null)";
  const ReadCase cases[] = {
      value_case<SpeechToTextConfig>(R"({"enabled":true,"provider":"openai"})",
                                     R"({"enabled":true,"provider":"openai","auto_send":null,"openai":null,)"
                                     R"("deepgram":null})"),
      value_case<SpeechToTextConfig>(
          R"({"enabled":true,"provider":{"deepgram":null},"openai":null})",
          R"({"enabled":true,"provider":"deepgram","auto_send":null,"openai":null,)"
          R"("deepgram":null})"),
      value_case<SpeechToTextConfig>(R"({"provider":"openai"})", "error: missing field `enabled`"),
      value_case<SpeechToTextConfig>(R"({"enabled":false})", "error: missing field `provider`"),
      value_case<SpeechToTextConfig>(R"({"enabled":true,"provider":"whisper"})",
                                     "error: unknown variant `whisper`, expected `openai` or `deepgram`"),
      value_case<SpeechToTextConfig>(
          R"({"enabled":true,"provider":"openai","auto_send":true,"openai":{"api_key":"sk-0123456789",)"
          R"("model":"whisper-1","temperature":0}})",
          R"({"enabled":true,"provider":"openai","auto_send":true,"openai":{"api_key":"***6789",)"
          R"("base_url":null,"model":"whisper-1","language":null,"prompt":null,"temperature":0.0},"deepgram":null})"),
      value_case<OpenAISpeechToTextConfig>(R"({"api_key":"k","model":"m","temperature":0.2})",
                                           R"({"api_key":"***","base_url":null,"model":"m","language":null,)"
                                           R"("prompt":null,"temperature":0.2})"),
      value_case<OpenAISpeechToTextConfig>(R"({"api_key":"k"})", "error: missing field `model`"),
      value_case<OpenAISpeechToTextConfig>(R"({"api_key":"k","model":"m","temperature":"0.2"})",
                                           "error: invalid type: string \"0.2\", expected f64"),
      value_case<DeepgramSpeechToTextConfig>(
          R"({"api_key":"dg-secret-key","model":"nova-2","punctuate":true,"smart_format":false})",
          R"({"api_key":"***-key","base_url":null,"model":"nova-2","language":null,"detect_language":null,)"
          R"("punctuate":true,"smart_format":false})"),
  };
  check_reads(cases);
  const auto clear =
      common::record::read_json<OpenAISpeechToTextConfig>(Json{{"api_key", "k"}, {"model", "m"}});
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->api_key.reveal(), "k");
}

TEST(SttStream, Messages) {
  const ReadCase cases[] = {
      text_case<SttStreamClientMessage>(
          R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})",
          R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,)"
          R"("languageHint":null})"),
      text_case<SttStreamClientMessage>(
          R"({"channels":2,"languageHint":"zh","sampleRate":48000,"format":"webm","type":"start"})",
          R"({"type":"start","format":"webm","sampleRate":48000,"channels":2,"languageHint":"zh"})"),
      text_case<SttStreamClientMessage>(
          R"({"type":"start","format":"pcm16","sampleRate":"16000","channels":1})",
          "error: invalid type: string \"16000\", expected u32 at line 1 column 53"),
      text_case<SttStreamClientMessage>(
          R"({"type":"start","format":"pcm16","sampleRate":4294967296,"channels":1})",
          "error: invalid value: integer `4294967296`, expected u32 at line 1 column "
          "56"),
      text_case<SttStreamClientMessage>(
          R"({"type":"start","format":"pcm16","sample_rate":16000,"channels":1})",
          "error: missing field `sampleRate` at line 1 column 66"),
      text_case<SttStreamClientMessage>(R"({"type":"stop","reason":"done","sampleRate":-1})",
                                        R"({"type":"stop"})"),
      text_case<SttStreamClientMessage>(R"(["stop"])", R"({"type":"stop"})"),
      text_case<SttStreamClientMessage>(R"({"format":"pcm16"})",
                                        "error: missing field `type` at line 1 column 18"),
      text_case<SttStreamClientMessage>(
          R"({"type":"pause"})",
          "error: unknown variant `pause`, expected `start` or `stop` at line 1 column "
          "15"),
      text_case<SttStreamClientMessage>(R"(["start","pcm16",16000])",
                                        "error: invalid length 2, expected struct variant "
                                        "SttStreamClientMessage::Start with 4 elements at line 1 column 23"),
  };
  check_reads(cases);

  EXPECT_EQ(as_text(SttStreamServerMessage{SttStreamReady{}}), R"({"type":"ready"})");
  EXPECT_EQ(as_text(SttStreamServerMessage{SttStreamPartial{"hel"}}), R"({"type":"partial","text":"hel"})");
  EXPECT_EQ(as_text(SttStreamServerMessage{SttStreamFinal{"hello"}}), R"({"type":"final","text":"hello"})");
  EXPECT_EQ(as_text(SttStreamServerMessage{SttStreamDone{}}), R"({"type":"done"})");
  EXPECT_EQ(as_text(SttStreamServerMessage{SttStreamError{"STT_DISABLED", "STT is not enabled"}}),
            R"({"type":"error","code":"STT_DISABLED","msg":"STT is not enabled"})");

  EXPECT_EQ(as_value_text(SpeechToTextResult{"hi", "whisper-1", SpeechToTextProvider::Openai, std::nullopt}),
            R"({"model":"whisper-1","provider":"openai","text":"hi"})");
  EXPECT_EQ(as_value_text(SpeechToTextResult{"hi", "nova-2", SpeechToTextProvider::Deepgram, "en"}),
            R"({"language":"en","model":"nova-2","provider":"deepgram","text":"hi"})");
}

}  // namespace
}  // namespace mirbex::api_types::shell
