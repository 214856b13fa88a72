#pragma once
// The [compact] section: when and how the engine keeps a conversation within
// the model's context window (micro compaction of old tool results, automatic
// summaries, and compaction of each tool's output).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

// Output compaction of tool results: "off", "safe", "full".
enum class CompactionLevel : std::uint8_t { Off, Safe, Full };

// "Read", "ExecCommand", "Grep", "Glob", "Write", "Edit".
std::vector<std::string> default_compactable_tools();

struct CompactConfig {
  std::uint64_t context_window = 200000;
  std::uint64_t output_reserve = 20000;
  std::uint64_t autocompact_buffer = 13000;
  std::uint64_t emergency_buffer = 3000;
  std::uint32_t max_failures = 3;
  std::uint64_t micro_keep_recent = 5;
  std::uint64_t micro_gap_seconds = 3600;
  std::vector<std::string> compactable_tools = default_compactable_tools();
  std::optional<std::uint8_t> autocompact_threshold_pct;
  bool enabled = true;
  bool cache_diagnostics = false;
  CompactionLevel compaction = CompactionLevel::Safe;
  bool toon = false;

  // Tokens at which automatic compaction runs: the percentage of the window
  // when one is set, else the window less the reserve and the buffer
  // (never below 0).
  std::uint64_t autocompact_threshold() const;
  // Tokens at which a turn ends instead of calling the provider.
  std::uint64_t emergency_limit() const;

  bool operator==(const CompactConfig&) const = default;
};
MIRBEX_RECORD_DECL(CompactConfig);

}  // namespace mirbex::engine_config

template <>
struct mirbex::common::record::EnumInfo<mirbex::engine_config::CompactionLevel> {
  using T = mirbex::engine_config::CompactionLevel;
  static constexpr std::string_view name = "CompactionLevel";
  static constexpr EnumName<T> names[] = {{"off", T::Off}, {"safe", T::Safe}, {"full", T::Full}};
};
