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

}  // namespace mirbex::extension::skills::detail
