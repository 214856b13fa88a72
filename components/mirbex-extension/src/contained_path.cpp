/*
 * Answers questions about paths on disk, with a failed lookup counting as no.
 */
#include "contained_path.hpp"

#include <sys/stat.h>

#include "file_read.hpp"
#include "mirbex/common/confined_path.hpp"

namespace mirbex::extension::detail {

bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool contained_in(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code ec;
  // Both sides are resolved before comparing; otherwise a link in the folder's own path could make
  // an inner target look outside.
  const auto root = std::filesystem::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  const auto target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  return common::lies_under(target, root);
}

}  // namespace mirbex::extension::detail
