#pragma once
// The order of listed entries and the cursor of a listing page.
//
// Folders come first; then names compare character by character, each
// replaced by its lower-case form when that form is one character, by code
// point (a name that is a prefix of the other first); names equal so are
// ordered by their exact code points.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/confined_fs/request_path.hpp"

namespace mirbex::confined_fs {

// `non_dir` is false for a folder.
std::strong_ordering entry_order(bool a_non_dir, std::string_view a_name, bool b_non_dir,
                                 std::string_view b_name);

// A precomputed key that sorts as entry_order does (for sorting a whole
// listing without lower-casing a name at every comparison).
struct OrderKey {
  bool non_dir = false;
  std::u32string folded;
  std::string_view name;

  friend std::strong_ordering operator<=>(const OrderKey& a, const OrderKey& b);
  friend bool operator==(const OrderKey& a, const OrderKey& b) { return (a <=> b) == 0; }
};
OrderKey order_key(bool non_dir, std::string_view name);

inline constexpr std::size_t kMaxCursorText = 2048;

struct ListCursor {
  std::string name;          // the last entry handed out
  std::uint64_t scope = 0;   // the listing the cursor belongs to
  std::uint8_t non_dir = 0;  // 0 when that entry is a folder

  // The first 8 bytes, little-endian, of SHA-256 of the key, a zero byte and
  // the path's components joined with "/".
  static std::uint64_t scope_of(std::string_view key, const RequestPath& path);
  // Unpadded URL-safe base64 of non_dir, the scope (little-endian) and the name.
  static std::string encode(const ListCursor& cursor);
  // None for a malformed text or a cursor of another scope.
  static std::optional<ListCursor> decode(std::string_view text, std::uint64_t expected_scope);
};

}  // namespace mirbex::confined_fs
