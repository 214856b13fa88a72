#pragma once
// The built-in assistants' asset folder compiled into the program (generated
// at build time from components/mirbex-assistant/assets).

#include <cstddef>
#include <string_view>

namespace mirbex::assistant::detail {

struct EmbeddedAsset {
  std::string_view path;  // relative to the folder's root, "/" separated
  std::string_view bytes;
};

// In ascending byte order of their paths.
extern const EmbeddedAsset* const kEmbeddedAssets;
extern const std::size_t kEmbeddedAssetCount;

}  // namespace mirbex::assistant::detail
