/*
 * Binds CompactMetadata to its JSON form and builds the marker text, a fixed heading line followed
 * by that JSON.
 */
#include "mirbex/engine_types/compact.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::engine_types {

MIRBEX_RECORD(CompactMetadata, MIRBEX_FIELD(trigger), MIRBEX_FIELD(pre_compact_tokens),
              MIRBEX_FIELD(messages_summarized));

std::string compact_marker_text(const CompactMetadata& metadata) {
  std::string out = "[Conversation compacted]\n";
  common::record::write_text(out, metadata);
  return out;
}

}  // namespace mirbex::engine_types
