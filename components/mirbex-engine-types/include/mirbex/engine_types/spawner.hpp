#pragma once
// Sub-agent tasks and the interface that runs them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/engine_types/llm.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_types {

struct SubAgentConfig {
  std::string name;
  std::string prompt;
  // All three absent when the spawn tool builds the task.
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;  // replaces the configured one
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t max_turns = 200;
  bool operator==(const SubAgentConfig&) const = default;
};

struct SubAgentResult {
  std::string name;
  std::string output;  // the sub-agent's final text
  TokenUsage usage;
  std::uint64_t turns = 0;
  bool is_error = false;
  // Absent for results the spawner makes itself (refusal, error, stop).
  std::optional<StopReason> stop_reason;
  bool operator==(const SubAgentResult&) const = default;
};

// Runs sub-agent tasks: one result per task, in task order.
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual boost::asio::awaitable<std::vector<SubAgentResult>> spawn(std::vector<SubAgentConfig> tasks) = 0;
};

}  // namespace mirbex::engine_types
