#pragma once
// The logo files compiled into the program (generated at build time from
// components/mirbex-assets/logos).

#include <cstddef>
#include <string_view>

namespace mirbex::assets::detail {

struct EmbeddedLogo {
  std::string_view path;  // relative to the folder's root, "/" separated
  std::string_view bytes;
};

// In ascending byte order of their paths.
extern const EmbeddedLogo* const kEmbeddedLogos;
extern const std::size_t kEmbeddedLogoCount;

}  // namespace mirbex::assets::detail
