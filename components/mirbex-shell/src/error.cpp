/*
 * Turns an STT error into what a caller can answer with: a readable message, an HTTP status and a
 * code string, all picked by the error's kind. stt_error_response joins the three into a status
 * and a JSON body. The error's detail reaches that body through message(), for failed requests,
 * unknown errors and stream protocol errors.
 */
#include "mirbex/shell/error.hpp"

#include "mirbex/common/json.hpp"

namespace mirbex::shell {

std::string SttError::message() const {
  switch (kind) {
    case Kind::Disabled:
      return "STT is not enabled";
    case Kind::OpenAiNotConfigured:
      return "OpenAI STT is not configured: missing API key";
    case Kind::DeepgramNotConfigured:
      return "Deepgram STT is not configured: missing API key";
    case Kind::RequestFailed:
      return "STT request failed: " + detail;
    case Kind::Unknown:
      return "STT unknown error: " + detail;
    case Kind::StreamUnsupported:
      return "STT streaming is not supported for this model or endpoint";
    case Kind::StreamProtocol:
      return "STT stream protocol error: " + detail;
  }
  return detail;
}

int SttError::status() const {
  switch (kind) {
    case Kind::RequestFailed:
      return 502;
    case Kind::Unknown:
      return 500;
    // StreamProtocol lands here too, so a broken stream is answered with 400, unlike a failed
    // request with 502.
    default:
      return 400;
  }
}

std::string_view SttError::code() const {
  switch (kind) {
    case Kind::Disabled:
      return "STT_DISABLED";
    case Kind::OpenAiNotConfigured:
      return "STT_OPENAI_NOT_CONFIGURED";
    case Kind::DeepgramNotConfigured:
      return "STT_DEEPGRAM_NOT_CONFIGURED";
    case Kind::RequestFailed:
      return "STT_REQUEST_FAILED";
    case Kind::Unknown:
      return "STT_UNKNOWN";
    case Kind::StreamUnsupported:
      return "STT_STREAM_UNSUPPORTED";
    case Kind::StreamProtocol:
      return "STT_STREAM_PROTOCOL";
  }
  return "STT_UNKNOWN";
}

SttErrorReply stt_error_response(const SttError& error) {
  // Kind::Disabled gives {"success":false,"error":"STT is not enabled","code":"STT_DISABLED"} with
  // status 400.
  std::string body = R"({"success":false,"error":)";
  common::json::write_string(body, error.message());
  body += R"(,"code":)";
  common::json::write_string(body, error.code());
  body += '}';
  return {error.status(), std::move(body)};
}

}  // namespace mirbex::shell
