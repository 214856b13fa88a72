#pragma once
// The shell and speech-to-text routes: opening files, folders and web
// addresses on the desktop, the speech-to-text settings kept among the client
// preferences, a one-shot transcription's result, and the messages of the
// streaming transcription WebSocket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/api_types/secret_fields.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::shell {

enum class ToolType : std::uint8_t { Vscode, Terminal, Explorer };

enum class SpeechToTextProvider : std::uint8_t { Openai, Deepgram };

// The bodies that name one file have one shape.
template <class Tag>
struct FilePathRequest {
  std::string file_path;

  bool operator==(const FilePathRequest&) const = default;
};
using OpenFileRequest = FilePathRequest<struct OpenFileTag>;
using ShowItemInFolderRequest = FilePathRequest<struct ShowItemInFolderTag>;
MIRBEX_RECORD_DECL(OpenFileRequest);
MIRBEX_RECORD_DECL(ShowItemInFolderRequest);

// Body of POST /api/shell/open-external.
struct OpenExternalRequest {
  std::string url;

  bool operator==(const OpenExternalRequest&) const = default;
};
MIRBEX_RECORD_DECL(OpenExternalRequest);

// Body of POST /api/shell/check-tool-installed.
struct CheckToolInstalledRequest {
  ToolType tool = ToolType::Vscode;

  bool operator==(const CheckToolInstalledRequest&) const = default;
};
MIRBEX_RECORD_DECL(CheckToolInstalledRequest);

// Body of POST /api/shell/open-folder-with.
struct OpenFolderWithRequest {
  std::string folder_path;
  ToolType tool = ToolType::Vscode;

  bool operator==(const OpenFolderWithRequest&) const = default;
};
MIRBEX_RECORD_DECL(OpenFolderWithRequest);

// Settings for the OpenAI transcription service; none of the optional members
// has a default here. Read only: written, the key shows as its mask.
struct OpenAISpeechToTextConfig {
  SecretText api_key;
  std::optional<std::string> base_url;  // none: the public endpoint
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<double> temperature;

  bool operator==(const OpenAISpeechToTextConfig&) const = default;
};
MIRBEX_RECORD_DECL(OpenAISpeechToTextConfig);

// Settings for the Deepgram transcription service; as above.
struct DeepgramSpeechToTextConfig {
  SecretText api_key;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> language;
  std::optional<bool> detect_language;
  std::optional<bool> punctuate;
  std::optional<bool> smart_format;

  bool operator==(const DeepgramSpeechToTextConfig&) const = default;
};
MIRBEX_RECORD_DECL(DeepgramSpeechToTextConfig);

// The client preference "tools.speechToText".
struct SpeechToTextConfig {
  bool enabled = false;
  SpeechToTextProvider provider = SpeechToTextProvider::Openai;
  std::optional<bool> auto_send;
  std::optional<OpenAISpeechToTextConfig> openai;
  std::optional<DeepgramSpeechToTextConfig> deepgram;

  bool operator==(const SpeechToTextConfig&) const = default;
};
MIRBEX_RECORD_DECL(SpeechToTextConfig);

// A one-shot transcription; `language` left out when absent.
struct SpeechToTextResult {
  std::string text;
  std::string model;
  SpeechToTextProvider provider = SpeechToTextProvider::Openai;
  std::optional<std::string> language;

  bool operator==(const SpeechToTextResult&) const = default;
};
MIRBEX_RECORD_DECL(SpeechToTextResult);

// Client message "start": the audio format, sample rate (Hz), channels and an
// optional language hint; keys in camelCase.
struct SttStreamStart {
  std::string format;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::optional<std::string> language_hint;

  bool operator==(const SttStreamStart&) const = default;
};
MIRBEX_RECORD_DECL(SttStreamStart);

// The messages without members ("stop" from the client, "ready" and "done"
// from the server).
template <class Tag>
struct SttSignal {
  bool operator==(const SttSignal&) const = default;
};
using SttStreamStop = SttSignal<struct SttStreamStopTag>;
using SttStreamReady = SttSignal<struct SttStreamReadyTag>;
using SttStreamDone = SttSignal<struct SttStreamDoneTag>;
MIRBEX_RECORD_DECL(SttStreamStop);
MIRBEX_RECORD_DECL(SttStreamReady);
MIRBEX_RECORD_DECL(SttStreamDone);

// Tagged by "type": "start", "stop". Read only.
using SttStreamClientMessage = std::variant<SttStreamStart, SttStreamStop>;
MIRBEX_RECORD_DECL(SttStreamClientMessage);

// An interim ("partial") or settled ("final") transcript.
template <class Tag>
struct SttTranscript {
  std::string text;

  bool operator==(const SttTranscript&) const = default;
};
using SttStreamPartial = SttTranscript<struct SttStreamPartialTag>;
using SttStreamFinal = SttTranscript<struct SttStreamFinalTag>;
MIRBEX_RECORD_DECL(SttStreamPartial);
MIRBEX_RECORD_DECL(SttStreamFinal);

// The stream failed: one of the "STT_..." codes and the error's text.
struct SttStreamError {
  std::string code;
  std::string msg;

  bool operator==(const SttStreamError&) const = default;
};
MIRBEX_RECORD_DECL(SttStreamError);

// Tagged by "type": "ready", "partial", "final", "done", "error". Written
// only, one compact object per message.
using SttStreamServerMessage =
    std::variant<SttStreamReady, SttStreamPartial, SttStreamFinal, SttStreamDone, SttStreamError>;
MIRBEX_RECORD_DECL(SttStreamServerMessage);

}  // namespace mirbex::api_types::shell

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::shell::ToolType> {
  using E = api_types::shell::ToolType;
  static constexpr std::string_view name = "ToolType";
  static constexpr EnumName<E> names[] = {
      {"vscode", E::Vscode}, {"terminal", E::Terminal}, {"explorer", E::Explorer}};
};

template <>
struct EnumInfo<api_types::shell::SpeechToTextProvider> {
  using E = api_types::shell::SpeechToTextProvider;
  static constexpr std::string_view name = "SpeechToTextProvider";
  static constexpr EnumName<E> names[] = {{"openai", E::Openai}, {"deepgram", E::Deepgram}};
};

}  // namespace mirbex::common::record
