/*
 * Runs a provider turn to its end, plays canned responses in small pieces, hides environment
 * variables for a while, and turns form bodies and events into text that tests can compare. In a
 * turn, a scripted server's handler writes through send_in_pieces while collect_turn drains the
 * provider's event channel; events_text then renders the result through event_text, one line per
 * event.
 */
#include "provider_fixture.hpp"

#include <cstdlib>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::engine_providers::provider_testing {

namespace ev = engine_types::llm_event;

boost::asio::awaitable<TurnResult> collect_turn(std::shared_ptr<LlmProvider> provider, LlmRequest request) {
  TurnResult result;
  auto events = co_await provider->stream(std::move(request));
  if (!events) {
    result.error = events.error();
    co_return result;
  }
  while (auto event = co_await events->next()) result.events.push_back(std::move(*event));
  co_return result;
}

void send_in_pieces(ScriptedConnection& conn, std::string_view content_type, std::string_view body,
                    std::size_t piece) {
  conn.send("HTTP/1.1 200 OK\r\ncontent-type: " + std::string(content_type) + "\r\n\r\n");
  // `piece` must be above zero, or `i` would not advance. A failed send ends the response early.
  for (std::size_t i = 0; i < body.size(); i += piece)
    if (!conn.send(body.substr(i, piece))) return;
}

ScopedEnvironment::ScopedEnvironment(std::vector<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied before unsetenv can invalidate getenv's pointer, while the name stays a
    // bare pointer and must outlive this object.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (auto& [name, value] : saved_) {
    // A variable that was unset before is removed again, not set to an empty string.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
}

std::string form_field(std::string_view body, std::string_view name) {
  for (std::size_t pos = 0; pos <= body.size();) {
    auto amp = body.find('&', pos);
    auto part = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // The added "=" keeps a search for `id` from matching `id_token=x`.
    if (part.starts_with(std::string(name) + "="))
      return common::text::percent_decode(part.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    // In "a=1&b=2" the first `amp` is 3, so the next part starts at 4.
    pos = amp + 1;
  }
  return "(absent)";
}

std::string event_text(const LlmEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TextDelta>) return "text:" + e.text;
        if constexpr (std::is_same_v<T, ev::ThinkingDelta>) return "thinking:" + e.text;
        if constexpr (std::is_same_v<T, ev::Signature>) return "signature:" + e.signature;
        if constexpr (std::is_same_v<T, ev::ToolUse>)
          return "tool:" + e.id + ":" + e.name + ":" + common::json::to_text(e.input);
        if constexpr (std::is_same_v<T, ev::Done>)
          return fmt::format("done:{}:{}/{}/{}/{}", static_cast<int>(e.stop_reason), e.usage.input_tokens,
                             e.usage.output_tokens, e.usage.cache_creation_tokens, e.usage.cache_read_tokens);
        if constexpr (std::is_same_v<T, ev::Error>) return "error:" + e.message;
        // Other event kinds still compile here and show up as a question mark.
        return "?";
      },
      event);
}

std::string events_text(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& e : events) out += event_text(e) + "\n";
  return out;
}

}  // namespace mirbex::engine_providers::provider_testing
