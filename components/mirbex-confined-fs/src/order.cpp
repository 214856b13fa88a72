/*
 * Orders listing entries and turns a page position into text and back. Sorting uses OrderKey,
 * which folds a name once, and entry_order builds two such keys for one comparison, so both agree.
 * A cursor carries the last name, its folder flag and a scope hash, and decode checks length,
 * flag, scope and spelling before it returns one.
 */
#include "mirbex/confined_fs/order.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::confined_fs {

namespace {

// The lower-case form of `c` when it is exactly one character, else `c`.
// ICU is asked once per character outside ASCII and the answer kept.
char32_t fold_for_order(char32_t c) {
  // ASCII needs neither lock nor cache: 'A' (0x41) plus 0x20 gives 'a' (0x61).
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
  static std::mutex cache_mutex;
  static std::unordered_map<char32_t, char32_t> cache;
  {
    std::lock_guard lock(cache_mutex);
    if (const auto it = cache.find(c); it != cache.end()) return it->second;
  }
  // The lock is not held during the conversion. Two threads may convert the same character, and
  // emplace then keeps the first answer.
  std::string utf8;
  common::text::append_utf8(utf8, c);
  const std::string lower = common::unicode::to_lower(utf8);
  char32_t folded = c;
  if (!lower.empty()) {
    const auto step = common::text::decode_utf8(lower, 0);
    // A form such as "i" plus U+0307 is three bytes while the first step covers one, so `c` stays
    // as it is.
    if (step.ok && step.length == lower.size()) folded = step.code_point;
  }
  std::lock_guard lock(cache_mutex);
  // A full cache only stops growing; further characters are converted at each call with the same
  // result.
  if (cache.size() < 65536) cache.emplace(c, folded);
  return folded;
}

std::u32string folded_code_points(std::string_view name) {
  std::u32string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const auto step = common::text::decode_utf8(name, at);
    out.push_back(fold_for_order(step.code_point));
    at += step.length;
  }
  return out;
}

// Exact code point order: for valid UTF-8 the byte order; an ill-formed part
// (a name the listing never hands out) compares as U+FFFD would.
std::strong_ordering exact_order(std::string_view a, std::string_view b) {
  if (common::text::is_valid_utf8(a) && common::text::is_valid_utf8(b)) {
    const int c = a.compare(b);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }
  return common::text::utf8_code_points(a) <=> common::text::utf8_code_points(b);
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least 8 bytes; the bytes 01 02 followed by six zeros give 0x0201 on any host.
std::uint64_t get_le64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

OrderKey order_key(bool non_dir, std::string_view name) {
  // The key only borrows `name`, so the caller's text must outlive it.
  return OrderKey{non_dir, folded_code_points(name), name};
}

std::strong_ordering operator<=>(const OrderKey& a, const OrderKey& b) {
  if (a.non_dir != b.non_dir) return a.non_dir ? std::strong_ordering::greater : std::strong_ordering::less;
  // "README" and "Readme" fold alike; the exact order then puts "README" first, as 'E' (0x45) is
  // below 'e' (0x65).
  if (const auto c = a.folded <=> b.folded; c != 0) return c;
  return exact_order(a.name, b.name);
}

std::strong_ordering entry_order(bool a_non_dir, std::string_view a_name, bool b_non_dir,
                                 std::string_view b_name) {
  return order_key(a_non_dir, a_name) <=> order_key(b_non_dir, b_name);
}

std::uint64_t ListCursor::scope_of(std::string_view key, const RequestPath& path) {
  std::string input(key);
  // The zero byte keeps key "ab" with path "c" apart from key "a" with path "bc".
  input.push_back('\0');
  input += path.joined();
  return get_le64(common::sha256(input));
}

std::string ListCursor::encode(const ListCursor& cursor) {
  std::string bytes;
  bytes.reserve(9 + cursor.name.size());
  bytes.push_back(static_cast<char>(cursor.non_dir));
  put_le64(bytes, cursor.scope);
  bytes += cursor.name;
  return common::base64::encode_url_unpadded(bytes);
}

std::optional<ListCursor> ListCursor::decode(std::string_view text, std::uint64_t expected_scope) {
  if (text.size() > kMaxCursorText) return std::nullopt;
  auto bytes = common::base64::decode_url_unpadded(text);
  // Nine bytes are the flag and the scope; the empty name that leaves is refused by check_spelling
  // below.
  if (!bytes || bytes->size() < 9) return std::nullopt;
  const auto non_dir = static_cast<unsigned char>((*bytes)[0]);
  if (non_dir > 1) return std::nullopt;
  if (get_le64(std::string_view(*bytes).substr(1, 8)) != expected_scope) return std::nullopt;
  std::string name = bytes->substr(9);
  if (!check_spelling(name) || name.starts_with('.')) return std::nullopt;
  return ListCursor{std::move(name), expected_scope, static_cast<std::uint8_t>(non_dir)};
}

}  // namespace mirbex::confined_fs
