#pragma once
// The packed form of the fresh database image: the file SQLite leaves once
// the fresh schema's definitions (and the bookkeeping table's) are run in an
// empty database, made at build time by tools/make_fresh_image.cpp with the
// program's own SQLite, and written out by a start on a new data folder
// instead of running them (src/database/fresh_image.cpp). The build's maker
// includes nothing else of the library, so this header holds only the
// standard library.
//
//   "mirbex fresh database image 1\n"
//   "digest <hex>\n"     the migrations it stands for, as the fresh schema's
//                        digest line names them
//   "page-size <n>\n"
//   "pages <n>\n"
//   "rows <n>\n"         then n bytes: the fresh schema's statements after
//                        its definitions (the rows), run by the start
//   for each page: "<k>\n" then k bytes, the page without its trailing zero
//   bytes (most pages are the empty root of a table or an index)
//
// The image is marked pending (a database that holds the image's
// definitions but not yet its rows): its application_id is
// kFreshImagePendingId, whichever build made it, and its user_version
// fresh_image_pending_marker(digest), which build. The start writes the
// rows, the bookkeeping rows and the system user and sets both back to 0 in
// one commit, so a file whose header still carries the mark never held
// anything else.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::db::detail {

inline constexpr std::string_view kFreshImageMagic = "mirbex fresh database image 1\n";
inline constexpr std::size_t kFreshImageDigestSize = 96;  // SHA-384 in hex

struct FreshImage {
  std::string_view digest;
  std::size_t page_size = 0;
  std::string_view rows;
  std::vector<std::string_view> pages;  // each without its trailing zero bytes
};

// The application_id of an image whose rows are not written yet ("MXFI").
inline constexpr std::int32_t kFreshImagePendingId = 0x4d584649;

// The user_version of an image whose rows are not written yet: a number
// made of the first hex digits of the digest, never 0.
inline std::int32_t fresh_image_pending_marker(std::string_view digest) {
  std::uint32_t value = 0;
  for (char c : digest.substr(0, 7)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value == 0 ? 1 : static_cast<std::int32_t>(value);
}

namespace fresh_image_detail {

inline void put_field(std::string& out, std::string_view name, std::size_t value) {
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Reads "<name> <decimal>\n" (or "<decimal>\n" for an empty name) at `at`.
inline std::optional<std::size_t> take_field(std::string_view packed, std::size_t& at,
                                             std::string_view name) {
  if (!name.empty()) {
    if (packed.substr(at, name.size() + 1) != std::string(name) + ' ') return std::nullopt;
    at += name.size() + 1;
  }
  const auto end = packed.find('\n', at);
  if (end == std::string_view::npos || end == at) return std::nullopt;
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(packed.data() + at, packed.data() + end, value);
  if (ec != std::errc() || ptr != packed.data() + end) return std::nullopt;
  at = end + 1;
  return value;
}

inline std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace fresh_image_detail

// The packed image of the database `file` (whole pages of `page_size`).
inline std::string pack_fresh_image(std::string_view digest, std::size_t page_size, std::string_view file,
                                    std::string_view rows) {
  using fresh_image_detail::put_field;
  std::string out(kFreshImageMagic);
  out += "digest ";
  out += digest;
  out += '\n';
  put_field(out, "page-size", page_size);
  put_field(out, "pages", file.size() / page_size);
  put_field(out, "rows", rows.size());
  out += rows;
  for (std::size_t at = 0; at < file.size(); at += page_size) {
    auto page = file.substr(at, page_size);
    const auto kept = page.find_last_not_of('\0');
    page = page.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
    out += std::to_string(page.size());
    out += '\n';
    out += page;
  }
  return out;
}

// The image `packed` holds (its views point into `packed`), or nothing when
// it is not a whole image: a wrong or cut form, a page larger than the page
// size, or a first page that is not an SQLite header of that page size and
// page count.
inline std::optional<FreshImage> read_fresh_image(std::string_view packed) {
  using fresh_image_detail::take_field;
  if (!packed.starts_with(kFreshImageMagic)) return std::nullopt;
  std::size_t at = kFreshImageMagic.size();
  FreshImage image;
  constexpr std::string_view kDigest = "digest ";
  if (packed.substr(at, kDigest.size()) != kDigest) return std::nullopt;
  at += kDigest.size();
  image.digest = packed.substr(at, kFreshImageDigestSize);
  if (image.digest.size() != kFreshImageDigestSize ||
      image.digest.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      packed.substr(at + kFreshImageDigestSize, 1) != "\n")
    return std::nullopt;
  at += kFreshImageDigestSize + 1;
  const auto page_size = take_field(packed, at, "page-size");
  const auto pages = take_field(packed, at, "pages");
  const auto rows = take_field(packed, at, "rows");
  if (!page_size || !pages || !rows || *page_size < 512 || *page_size > 65536 ||
      (*page_size & (*page_size - 1)) != 0 || *pages == 0 || *rows > packed.size() - at)
    return std::nullopt;
  image.page_size = *page_size;
  image.rows = packed.substr(at, *rows);
  at += *rows;
  for (std::size_t i = 0; i < *pages; ++i) {
    const auto kept = take_field(packed, at, "");
    if (!kept || *kept > image.page_size || *kept > packed.size() - at) return std::nullopt;
    image.pages.push_back(packed.substr(at, *kept));
    at += *kept;
  }
  if (at != packed.size()) return std::nullopt;
  // The header: "SQLite format 3\0", the page size (1 standing for 65536)
  // at 16 and the page count at 28, both big-endian.
  const auto first = image.pages.front();
  if (first.size() < 100 || !first.starts_with(std::string_view("SQLite format 3\0", 16)))
    return std::nullopt;
  const auto stored_size = fresh_image_detail::big_endian(first, 16, 2);
  if ((stored_size == 1 ? 65536U : stored_size) != image.page_size ||
      fresh_image_detail::big_endian(first, 28, 4) != image.pages.size())
    return std::nullopt;
  return image;
}

}  // namespace mirbex::db::detail
