#pragma once
// Copying a skill folder into place whole, for where no link can be made.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace mirbex::extension::skills::detail {

// The most a copy takes: a skill folder whose links lead into a large tree
// fails as too large instead of copying it.
inline constexpr std::size_t kMaxCopyEntries = 20000;
inline constexpr std::uintmax_t kMaxCopyBytes = std::uintmax_t{512} * 1024 * 1024;

// Copies the tree of `src` (links followed; regular files with content and
// permission bits, special files left out, a link whose target is gone
// failing the copy) into a fresh sibling of `target`, then moves it to
// `target` unless something stands there by then. A failed copy leaves
// nothing behind. A folder already being copied further up (a link back up
// the tree) and the copy's own destination are not entered. Gives whether
// the copy was placed. More than kMaxCopyEntries entries or kMaxCopyBytes
// bytes fail the copy (file_too_large). Blocking.
std::expected<bool, std::error_code> copy_into_place(const std::filesystem::path& src,
                                                     const std::filesystem::path& target);

}  // namespace mirbex::extension::skills::detail
