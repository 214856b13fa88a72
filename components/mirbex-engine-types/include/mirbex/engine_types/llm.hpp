#pragma once
// One model call: the request the engine hands to a provider client and the
// events the client streams back. No JSON form of their own: the provider
// clients write their services' wire formats from these.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_types/message.hpp"
#include "mirbex/engine_types/tool.hpp"

namespace mirbex::engine_types {

// Extended thinking: unset, disabled, or enabled with a token budget. Only
// enabled asks a client for thinking; disabled and unset act alike.
struct ThinkingSetting {
  enum class Mode : std::uint8_t { Unset, Disabled, Enabled };
  Mode mode = Mode::Unset;
  std::uint32_t budget_tokens = 0;  // meaningful when enabled

  static ThinkingSetting enabled(std::uint32_t budget_tokens) { return {Mode::Enabled, budget_tokens}; }
  static ThinkingSetting disabled() { return {Mode::Disabled, 0}; }
  bool is_enabled() const { return mode == Mode::Enabled; }
  bool operator==(const ThinkingSetting&) const = default;
};

struct LlmRequest {
  std::string model;
  std::string system;
  std::vector<Message> messages;  // oldest first
  std::vector<ToolDef> tools;     // empty: no tools offered
  std::optional<std::string> reasoning_effort;
  ThinkingSetting thinking;
  std::uint32_t max_tokens = 0;
};

// Why a response or a run ended. `MaxTurns` is set only by the engine loop.
enum class StopReason : std::uint8_t { EndTurn, ToolUse, MaxTokens, MaxTurns };

namespace llm_event {

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};

// A complete tool call (the streamed argument pieces already joined): the
// ToolUse content block it becomes.
using ToolUse = content_block::ToolUse;

struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};

struct Signature {
  std::string signature;
  bool operator==(const Signature&) const = default;
};

struct Done {
  TokenUsage usage;
  StopReason stop_reason = StopReason::EndTurn;
  bool operator==(const Done&) const = default;
};

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace llm_event

// One streamed event of a response, in this order of alternatives.
using LlmEvent = std::variant<llm_event::TextDelta, llm_event::ToolUse, llm_event::ThinkingDelta,
                              llm_event::Signature, llm_event::Done, llm_event::Error>;

}  // namespace mirbex::engine_types
