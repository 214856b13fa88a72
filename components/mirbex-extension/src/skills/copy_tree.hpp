#pragma once
// Copying a skill folder into place whole, for where no link can be made.

#include <expected>
#include <filesystem>
#include <system_error>

namespace mirbex::extension::skills::detail {

// Copies the tree of `src` (links followed; regular files with content and
// permission bits, special files left out, a link whose target is gone
// failing the copy) into a fresh sibling of `target`, then moves it to
// `target` unless something stands there by then. A failed copy leaves
// nothing behind. A folder already being copied further up (a link back up
// the tree) and the copy's own destination are not entered. Gives whether
// the copy was placed. Blocking.
std::expected<bool, std::error_code> copy_into_place(const std::filesystem::path& src,
                                                     const std::filesystem::path& target);

// Copies the tree of `src` as copy_into_place does and merges it into
// `target`: a missing target gets the whole copy; an existing folder keeps
// its other files and has those of the source replaced, one rename each. A
// failed copy changes nothing. Blocking.
std::expected<void, std::error_code> copy_merge_into(const std::filesystem::path& src,
                                                     const std::filesystem::path& target);

}  // namespace mirbex::extension::skills::detail
