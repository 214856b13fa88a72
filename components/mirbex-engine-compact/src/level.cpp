#include "mirbex/engine_compact/compact.hpp"

namespace mirbex::engine_compact {

std::string compact_output(std::string_view text, CompactionLevel level) {
  switch (level) {
    case CompactionLevel::Off:
      return std::string(text);
    case CompactionLevel::Safe:
      return sanitize(text);
    case CompactionLevel::Full:
      return compact_json(fold_repeated_lines(sanitize(text)));
  }
  return std::string(text);
}

std::string compact_output_toon(std::string_view text) { return try_toon_encode(text); }

}  // namespace mirbex::engine_compact
