#pragma once
// Whether a path named by an extension's manifest stays inside the
// extension's folder once every link is followed.

#include <filesystem>

namespace mirbex::extension::detail {

// Whether the file system gives metadata for `path` (links followed).
bool has_metadata(const std::filesystem::path& path);

// Whether `path`, resolved as far as it exists with every link followed, is
// `folder` (resolved the same way) or lies below it. An absolute `path`
// joined to the folder replaces it and is judged as it is.
bool contained_in(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace mirbex::extension::detail
