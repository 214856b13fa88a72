#pragma once
// The mark the engine leaves where it compacted the history.

#include <cstdint>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_types {

enum class CompactTrigger : std::uint8_t { Auto, Manual };

struct CompactMetadata {
  CompactTrigger trigger = CompactTrigger::Auto;
  std::uint64_t pre_compact_tokens = 0;   // tokens of the history before compaction
  std::uint64_t messages_summarized = 0;  // messages the summary replaced
  bool operator==(const CompactMetadata&) const = default;
};
MIRBEX_RECORD_DECL(CompactMetadata);

// The text of the marker message: "[Conversation compacted]", a line feed and
// the metadata as compact JSON.
std::string compact_marker_text(const CompactMetadata& metadata);

}  // namespace mirbex::engine_types

template <>
struct mirbex::common::record::EnumInfo<mirbex::engine_types::CompactTrigger> {
  using T = mirbex::engine_types::CompactTrigger;
  static constexpr std::string_view name = "CompactTrigger";
  static constexpr EnumName<T> names[] = {{"auto", T::Auto}, {"manual", T::Manual}};
};
