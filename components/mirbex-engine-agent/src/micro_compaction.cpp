// Micro-compaction: old results of chosen tools are replaced by a short
// placeholder, without asking the model, keeping the newest ones.

#include <limits>
#include <variant>

#include "mirbex/engine_agent/compaction.hpp"

namespace mirbex::engine_agent {

namespace {

namespace micro_cb = engine_types::content_block;

// A product too large for 64 bits becomes the maximum instead of wrapping to a small number, which
// would upset the comparisons in should_microcompact.
std::uint64_t micro_saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// The set holds views into the configuration's strings, so it must not outlive the configuration
// or a change to its tool list.
std::unordered_set<std::string_view> micro_compactable_set(const engine_config::CompactConfig& compact) {
  std::unordered_set<std::string_view> out;
  out.reserve(compact.compactable_tools.size());
  for (const auto& name : compact.compactable_tools) out.insert(name);
  return out;
}

// Seconds since the newest assistant message with a time stamp; none when
// there is no such message or it lies in the future.
std::optional<std::uint64_t> micro_idle_seconds(const std::vector<engine_types::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != engine_types::Role::Assistant || !it->timestamp) continue;
    const std::int64_t elapsed_nanos = common::UtcTime::now().unix_nanos - it->timestamp->unix_nanos;
    if (elapsed_nanos < 0) return std::nullopt;
    // Whole seconds, rounded down: 59.9 seconds idle counts as 59.
    return static_cast<std::uint64_t>(elapsed_nanos / 1'000'000'000);
  }
  return std::nullopt;
}

}  // namespace

ToolNameMap build_tool_name_map(const std::vector<engine_types::Message>& messages) {
  ToolNameMap out;
  for (const auto& message : messages)
    for (const auto& block : message.content)
      if (const auto* use = std::get_if<micro_cb::ToolUse>(&block)) out[use->id] = use->name;
  return out;
}

// A result qualifies only if its call is found in the history, since the result itself carries
// just the call's id. Results that already hold the placeholder are skipped, so repeated passes
// neither count nor clear them again.
bool is_compactable_and_live(const engine_types::ContentBlock& block, const ToolNameMap& tool_names,
                             const std::unordered_set<std::string_view>& compactable) {
  const auto* result = std::get_if<micro_cb::ToolResult>(&block);
  if (result == nullptr || result->content == cleared_tool_result_text) return false;
  const auto name = tool_names.find(result->tool_use_id);
  return name != tool_names.end() && compactable.contains(name->second);
}

bool should_microcompact(const std::vector<engine_types::Message>& messages,
                         const engine_config::CompactConfig& compact, std::uint64_t last_input_tokens) {
  if (!compact.enabled) return false;
  // A long enough pause is sufficient by itself; token use and the number of results are not
  // looked at.
  if (const auto idle = micro_idle_seconds(messages); idle && *idle >= compact.micro_gap_seconds) return true;
  // Below 60 percent of the window nothing is done: with a window of 200000 the count starts to
  // matter at 120000 tokens. A window of 0 skips this test and goes straight to counting.
  if (compact.context_window != 0 &&
      micro_saturating_mul(last_input_tokens, 100) < micro_saturating_mul(compact.context_window, 60))
    return false;
  const auto compactable = micro_compactable_set(compact);
  if (compactable.empty()) return false;
  const auto tool_names = build_tool_name_map(messages);
  // Twice the number to keep must be exceeded, so that a pass frees a fair batch: keeping 5 sets
  // the limit to 10, and the 11th eligible result triggers.
  const std::uint64_t limit = micro_saturating_mul(compact.micro_keep_recent, 2);
  std::uint64_t eligible = 0;
  for (const auto& message : messages)
    for (const auto& block : message.content)
      if (is_compactable_and_live(block, tool_names, compactable) && ++eligible > limit) return true;
  return false;
}

std::pair<std::uint64_t, std::uint64_t> microcompact(std::vector<engine_types::Message>& messages,
                                                     const engine_config::CompactConfig& compact) {
  const auto compactable = micro_compactable_set(compact);
  if (compactable.empty()) return {0, 0};
  const auto tool_names = build_tool_name_map(messages);
  // Pointers into the messages' own blocks, in conversation order. They stay valid because no
  // message or block is added or removed before the loop below ends.
  std::vector<micro_cb::ToolResult*> eligible;
  for (auto& message : messages)
    for (auto& block : message.content)
      if (is_compactable_and_live(block, tool_names, compactable))
        eligible.push_back(&std::get<micro_cb::ToolResult>(block));
  // At least the newest result survives, even when the setting is 0.
  const std::uint64_t keep = std::max<std::uint64_t>(compact.micro_keep_recent, 1);
  if (eligible.size() <= keep) return {0, 0};
  // With 8 eligible results and 3 to keep, the first 5 are cleared, which are the oldest. The
  // early return above keeps this subtraction from wrapping.
  const std::size_t clear = eligible.size() - static_cast<std::size_t>(keep);
  std::uint64_t freed = 0;
  for (std::size_t i = 0; i < clear; ++i) {
    // An estimate of four bytes per token, rounded down for each result. It must be taken before
    // the content is overwritten.
    freed += eligible[i]->content.size() / 4;
    eligible[i]->content = std::string(cleared_tool_result_text);
  }
  return {clear, freed};
}

}  // namespace mirbex::engine_agent
