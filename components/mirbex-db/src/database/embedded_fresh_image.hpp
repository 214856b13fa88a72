#pragma once
// The fresh database image (generated at build time by mirbex_embed_files
// from what tools/make_fresh_image.cpp makes of fresh/schema.sql):
// "schema.image", in the form fresh_image_format.hpp reads.

#include <cstddef>
#include <string_view>

namespace mirbex::db::detail {

struct EmbeddedFreshImageFile {
  std::string_view path;  // relative to the folder
  std::string_view bytes;
};

// In ascending byte order of their paths.
extern const EmbeddedFreshImageFile* const kEmbeddedFreshImageFiles;
extern const std::size_t kEmbeddedFreshImageFileCount;

}  // namespace mirbex::db::detail
