#pragma once
// SttError: every failure of speech-to-text, with its text, the status of the
// one-shot route and its code; stt_error_response writes the route's own
// reply {"success":false,"error":...,"code":...} (no details).

#include <string>
#include <string_view>
#include <utility>

namespace mirbex::shell {

struct SttError {
  enum class Kind {
    Disabled,
    OpenAiNotConfigured,
    DeepgramNotConfigured,
    RequestFailed,
    Unknown,
    StreamUnsupported,
    StreamProtocol,
  };
  Kind kind = Kind::Unknown;
  std::string detail;  // RequestFailed, Unknown, StreamProtocol

  static SttError request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
  static SttError protocol(std::string text) { return {Kind::StreamProtocol, std::move(text)}; }

  std::string message() const;
  int status() const;
  std::string_view code() const;

  bool operator==(const SttError&) const = default;
};

struct SttErrorReply {
  int status = 500;
  std::string body;  // compact JSON
};

SttErrorReply stt_error_response(const SttError& error);

}  // namespace mirbex::shell
