/*
 * Turns errors from the agent protocol and from the agent layer into an AgentSendError that
 * carries a failure category and a cleaned detail text. The two from_*_error_ref functions map
 * error kinds directly where the kind says enough, and otherwise search the text through
 * classify_error_text. That search is an ordered list of substring tests in which the first hit
 * wins, so the order of the tests is part of the behaviour. Details pass through
 * sanitize_error_detail, either inside make or, for workspace errors, by a direct call.
 */
#include "mirbex/ai_agent/protocol/send_error.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::protocol {

namespace {

using F = AgentFailure;
namespace ae = api_types::agent_error;

// Changes only the bytes A to Z, so multi-byte UTF-8 characters stay intact and the non-ASCII
// needle in classify_agent_lifecycle can still match.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain substring search with no word boundaries and no case folding: needles must be lower case
// and the text lowered beforehand.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Callers may pass raw text, because the detail is sanitized here. Text that is already sanitized
// should not be passed: the markup step would strip its "<redacted>" marks.
AgentSendError make(F failure, std::optional<std::string> detail) {
  if (detail.has_value()) detail = sanitize_error_detail(*detail);
  return AgentSendError{ae::error_data(failure, std::move(detail))};
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // The views point into `text`, which must outlive them. No piece is empty, which lets
  // sanitize_error_detail read piece.back() without a check.
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    // Moves on by a whole code point, so white space longer than one byte is recognised and no
    // piece starts or ends inside a character.
    const std::size_t next = common::text::utf8_ceil(text, i + 1);
    const auto points = common::text::utf8_code_points(text.substr(i, next - i));
    const bool space = points.size() == 1 && common::is_white_space(points[0]);
    if (space) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = next;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace

// Expects lowered text. It has to run before classify_provider_text, whose broad needles would
// claim the same messages: "session not found" contains "not found" and would become
// ProviderEndpointNotFound, and "process exited with code 403" would become
// ProviderPermissionDenied.
std::optional<AgentFailure> classify_agent_lifecycle(std::string_view t) {
  if (contains_any(t, {"agent process exited before initialize handshake completed"}))
    return F::HandshakeFailed;
  if (contains_any(t, {"process exited with code"})) return F::ProcessExited;
  if (contains_any(t, {"initialize handshake timed out"})) return F::HandshakeTimeout;
  if (contains_any(t, {"cli found but acp initialization failed",
                       "\xE6\x89\xBE\xE5\x88\xB0 cli \xE4\xBD\x86 acp "
                       "\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xA4\xB1\xE8\xB4\xA5"}))
    return F::AcpInitFailed;
  if (contains_any(t, {"protocol mismatch", "max reconnect attempts"})) return F::ProtocolMismatch;
  if (contains_any(t, {"no previous sessions found"})) return F::NoPreviousSession;
  if (contains_any(t, {"failed to connect mcp"})) return F::McpServerDisconnected;
  if (contains_any(t, {"session not found"})) return F::SessionNotFound;
  // "platform binary missing" counts only when "managed" also occurs somewhere in the text.
  if (contains_any(t, {"native binary not found"}) ||
      (contains_any(t, {"managed"}) && contains_any(t, {"platform binary missing"})))
    return F::NativeBinaryMissing;
  if (contains_any(t, {"command not found"})) return F::CommandNotFound;
  if (contains_any(t, {"missing environment variable"})) return F::MissingEnv;
  return std::nullopt;
}

// Expects lowered text. Specific causes come before general ones, since providers often wrap the
// real cause in a general error. For example, "invalid_request_error: prompt is too long" matches
// the context needles first and gives ProviderContextTooLarge, not ProviderInvalidRequest. Moving
// a test changes the result for texts that match several groups.
std::optional<AgentFailure> classify_provider_text(std::string_view t) {
  if (contains_any(
          t, {"402", "insufficient balance", "insufficient account balance", "credit balance is too low",
              "add credits", "update billing", "account entitlement is exhausted", "purchase credits",
              "plans & billing", "plans and billing"}))
    return F::ProviderBillingRequired;
  if (contains_any(t, {"403", "forbidden", "permission denied"})) return F::ProviderPermissionDenied;
  if (contains_any(t, {"401", "unauthorized", "invalid api key", "invalid_api_key", "invalid x-api-key",
                       "invalid authentication credentials"}))
    return F::ProviderAuthFailed;
  if (contains_any(t, {"signable request", "canonical request", "signature", "access key", "secret key",
                       "base url", "base_url"}))
    return F::ProviderConfigError;
  if (contains_any(t, {"function calling is not enabled", "function calling disabled", "unsupported model"}))
    return F::ProviderUnsupportedModel;
  if (contains_any(t, {"context window exceeds", "context length", "context too large", "maximum context",
                       "prompt is too long"}))
    return F::ProviderContextTooLarge;
  if (contains_any(t, {"invalid schema", "schema for function", "tool schema", "function schema"}))
    return F::ProviderInvalidToolSchema;
  if (contains_any(t, {"model not found", "model does not exist", "unknown model", "invalid model",
                       "model_not_found", "model identifier is invalid"}))
    return F::ProviderModelNotFound;
  // Has to stay below the model test: "model not found" also contains "not found" and would
  // otherwise be reported as a missing endpoint.
  if (contains_any(t, {"404", "not found"})) return F::ProviderEndpointNotFound;
  if (contains_any(t, {"429", "rate limit", "rate_limit", "quota"})) return F::ProviderRateLimited;
  if (contains_any(t, {"empty response from llm", "empty response", "response body was empty"}))
    return F::ProviderEmptyResponse;
  if (contains_any(t, {"504", "timeout", "deadline exceeded", "gateway timeout"})) return F::ProviderTimeout;
  if (contains_any(t, {"dns", "connection refused", "connection reset", "tls", "certificate",
                       "connection error", "connect error", "error decoding response body",
                       "decoding response body", "error sending request"}))
    return F::ProviderNetworkError;
  if (contains_any(t, {"invalid request", "invalid_request", "invalid_request_error",
                       "invalid assistant message", "content is required", "invalid input"}))
    return F::ProviderInvalidRequest;
  if (contains_any(t, {"500", "502", "503", "bad gateway", "service unavailable"}))
    return F::ProviderServerError;
  if (contains_any(t, {"provider error"})) return F::ProviderUnspecifiedError;
  return std::nullopt;
}

// Lowers the text once for all the tests. The busy conversation check comes last, so a text that
// also matches a lifecycle or provider needle gets that category instead. No match gives none, and
// the caller picks the fallback.
std::optional<AgentFailure> classify_error_text(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  if (auto found = classify_agent_lifecycle(lowered)) return found;
  if (auto found = classify_provider_text(lowered)) return found;
  if (lowered.find("conversation is already processing") != std::string::npos) return F::ConversationBusy;
  return std::nullopt;
}

// Gathers strings depth first, and the order counts because the caller uses the first text that
// can be classified. In an object only three keys are followed, in the order listed, so
// {"message":"a","error":{"details":"b"}} gives "b" and then "a". Numbers, booleans and null add
// nothing.
void collect_acp_data_texts(const Json& data, std::vector<std::string>& out) {
  if (data.is_string()) {
    out.push_back(data.get<std::string>());
  } else if (data.is_array()) {
    for (const auto& item : data) collect_acp_data_texts(item, out);
  } else if (data.is_object()) {
    for (const char* key : {"error", "details", "message"}) {
      const auto found = data.find(key);
      if (found != data.end()) collect_acp_data_texts(*found, out);
    }
  }
}

// The order of the steps matters. Markup goes first because the later steps insert marks in angle
// brackets that it would remove. URL queries go before the token check, so a URL with "?token=x"
// keeps its host and path instead of being replaced whole.
std::string sanitize_error_detail(std::string_view text) {
  // 1. Markup: each complete tag becomes one space; an unclosed one ends the text.
  std::string plain;
  // "<p>Bad</p> key" becomes " Bad  key" here, and the split and join below reduce that to "Bad
  // key".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      plain.push_back(text[i]);
      continue;
    }
    const auto close = text.find('>', i + 1);
    if (close == std::string_view::npos) break;
    plain.push_back(' ');
    // The loop's own increment then steps past the '>'.
    i = close;
  }
  // 2. One line; URL queries redacted.
  std::vector<std::string> pieces;
  for (const auto piece : split_white_space(plain)) {
    const bool url = piece.starts_with("http://") || piece.starts_with("https://");
    const auto query = piece.find('?');
    if (!url || query == std::string_view::npos) {
      pieces.emplace_back(piece);
      continue;
    }
    std::string redacted(piece.substr(0, query));
    redacted += "?<redacted>";
    // Closing punctuation belongs to the sentence rather than the query, so the last character is
    // put back. Only one is kept: a query ending in ")," leaves just the comma.
    const char last = piece.back();
    if (last == ')' || last == ',' || last == '.' || last == ';' || last == ']') redacted.push_back(last);
    pieces.push_back(std::move(redacted));
  }
  std::string line = join(pieces);
  // 3. Headers and tokens.
  const std::string lowered = lower_ascii(line);
  // A header value can follow as separate words, as in "Authorization: Bearer abc", where a check
  // of single pieces would leave "abc" standing. The whole line is replaced for that reason.
  if (contains_any(lowered, {"authorization:", "x-api-key:", "api-key:", "api_key:"})) {
    line = "<redacted header>";
  } else {
    std::vector<std::string> kept;
    for (const auto piece : split_white_space(line)) {
      const std::string lower = lower_ascii(piece);
      // "sk-" must start the piece, while the key and token names may occur anywhere in it. The
      // piece is replaced whole, name included.
      const bool secret =
          lower.starts_with("sk-") || contains_any(lower, {"api_key=", "apikey=", "access_token=", "token="});
      kept.emplace_back(secret ? std::string("<redacted>") : std::string(piece));
    }
    line = join(kept);
  }
  // 4. At most 1000 characters.
  const auto trimmed = common::trim_white_space(line);
  // Counts characters, not bytes, so the cut cannot fall inside a multi-byte character. The dots
  // come on top of the limit: a longer text ends up with 1003 characters.
  if (common::text::utf8_length(trimmed) <= 1000) return std::string(trimmed);
  return std::string(common::text::utf8_first_chars(trimmed, 1000)) + "...";
}

// Kinds that name their cause map straight to a failure with the error's own text as detail. Only
// AgentInternal leaves the switch and is judged by its content.
AgentSendError AgentSendError::from_acp_error_ref(const AcpError& error) {
  using K = AcpError::Kind;
  switch (error.kind) {
    case K::SpawnFailed:
      return make(F::NotInstalled, error.to_string());
    case K::StartupCrash:
    case K::InitTimeout:
      return make(F::StartupFailed, error.to_string());
    case K::Disconnected:
      return make(F::Disconnected, error.to_string());
    case K::AuthRequired:
      return make(F::AuthRequired, error.to_string());
    case K::SessionNotFound:
      return make(F::SessionNotFound, error.to_string());
    case K::MethodNotFound:
      return make(F::UnsupportedMethod, error.to_string());
    case K::InvalidParams:
      return make(F::InvalidParams, error.to_string());
    case K::NotConnected:
      return make(F::ProtocolConnectionLost, error.to_string());
    case K::AgentInternal:
      break;
  }
  // The message of an internal error never becomes the detail.
  std::string detail = fmt::format("Agent internal error (code {})", error.code);
  // Other codes go straight to UnknownUpstream. For this one, the texts in the data are tried
  // before the message, which is left out when it is blank or merely a generic RPC phrase. The
  // texts choose the category only; the detail still shows just the code.
  if (error.code == kInternalError) {
    std::vector<std::string> texts;
    if (error.data.has_value()) collect_acp_data_texts(*error.data, texts);
    const auto message = common::trim_white_space(error.message);
    if (!message.empty() && !is_generic_rpc_text(message)) texts.emplace_back(message);
    for (const auto& text : texts) {
      if (auto failure = classify_error_text(text)) return make(*failure, detail);
    }
  }
  return make(F::UnknownUpstream, detail);
}

// The detail is built from public_message(), while message() is used for the checks on BadRequest
// and NotFound. Those checks are case-sensitive, as this text is not lowered. Cases that break
// without a match end as UnknownUpstream.
AgentSendError AgentSendError::from_agent_error_ref(const AgentError& error) {
  using K = AgentError::Kind;
  const std::string& text = error.message();
  const std::string public_message = error.public_message();
  std::string detail(public_message);
  switch (error.kind()) {
    case K::BadRequest:
      if (text.find("Method not supported") != std::string_view::npos)
        return make(F::UnsupportedMethod, detail);
      if (text.find("Invalid parameters") != std::string_view::npos) return make(F::InvalidParams, detail);
      break;
    case K::Unauthorized:
      return make(F::AuthRequired, detail);
    case K::Forbidden:
      return make(F::PermissionBlocked, detail);
    case K::NotFound:
      if (text.starts_with("Session not found")) return make(F::SessionNotFound, detail);
      break;
    case K::BadGateway:
      // Classifies the public message, the same text that is shown as the detail.
      if (auto failure = classify_error_text(public_message)) return make(*failure, detail);
      break;
    case K::Timeout:
      return make(F::ProviderTimeout, detail);
    case K::RateLimited:
      return make(F::ProviderRateLimited, detail);
    // Bypasses make because the workspace error has its own data builder, so the detail is
    // sanitized here.
    case K::WorkspacePathRuntimeUnavailable:
      return AgentSendError{ae::workspace_error_data(std::string(text), sanitize_error_detail(detail))};
    case K::Internal:
      return make(F::InternalSendFailure, detail);
    case K::Acp:
      // An error of kind Acp must carry its AcpError, since the pointer is dereferenced without a
      // check.
      return from_acp_error_ref(*error.acp());
    case K::Conflict:
    case K::ConversationArchived:
      break;
  }
  return make(F::UnknownUpstream, detail);
}

}  // namespace mirbex::ai_agent::protocol
