#include "mirbex/engine_config/compact.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::engine_config {

namespace {
const CompactConfig kDefaults;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

MIRBEX_RECORD(CompactConfig, MIRBEX_FIELD(context_window).default_value(kDefaults.context_window),
              MIRBEX_FIELD(output_reserve).default_value(kDefaults.output_reserve),
              MIRBEX_FIELD(autocompact_buffer).default_value(kDefaults.autocompact_buffer),
              MIRBEX_FIELD(emergency_buffer).default_value(kDefaults.emergency_buffer),
              MIRBEX_FIELD(max_failures).default_value(kDefaults.max_failures),
              MIRBEX_FIELD(micro_keep_recent).default_value(kDefaults.micro_keep_recent),
              MIRBEX_FIELD(micro_gap_seconds).default_value(kDefaults.micro_gap_seconds),
              MIRBEX_FIELD(compactable_tools).default_value(kDefaults.compactable_tools),
              MIRBEX_FIELD(autocompact_threshold_pct), MIRBEX_FIELD(enabled).default_value(kDefaults.enabled),
              MIRBEX_FIELD(cache_diagnostics).default_value(kDefaults.cache_diagnostics),
              MIRBEX_FIELD(compaction).default_value(kDefaults.compaction),
              MIRBEX_FIELD(toon).default_value(kDefaults.toon));

std::vector<std::string> default_compactable_tools() {
  return {"Read", "ExecCommand", "Grep", "Glob", "Write", "Edit"};
}

std::uint64_t CompactConfig::autocompact_threshold() const {
  if (autocompact_threshold_pct.has_value()) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(*autocompact_threshold_pct) *
                                      context_window / 100);
  }
  return saturating_sub(saturating_sub(context_window, output_reserve), autocompact_buffer);
}

std::uint64_t CompactConfig::emergency_limit() const {
  return saturating_sub(context_window, emergency_buffer);
}

}  // namespace mirbex::engine_config
