// The canonical stored-zip writer.

#include <algorithm>

#include "mirbex/package/zip.hpp"
#include "zip_fields.hpp"

namespace mirbex::package {

using detail::put_u16;
using detail::put_u32;
namespace {

constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kDosDate1980 = 0x0021;  // 1980-01-01, time 0
// One below 0xFFFFFFFF, which marks a ZIP64 value and which read_directory refuses.
constexpr std::uint32_t kLargestField = 0xFFFFFFFE;

}  // namespace

// The same set of entries gives the same bytes whatever their order on input, since names are
// sorted and times, flags and attributes are fixed. An empty list gives a lone end record.
std::optional<std::string> write_canonical_zip(std::vector<std::pair<std::string, std::string>> entries) {
  for (const auto& [name, content] : entries) {
    // A trailing slash marks a directory in a zip; only files are written.
    if (name.empty() || name.back() == '/') return std::nullopt;
  }
  // Sorts by bytes, so "B" comes before "a". It also puts equal names side by side for the
  // duplicate check below.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].first == entries[i].first) return std::nullopt;
  }
  // 65535 in the count field would be the ZIP64 marker.
  if (entries.size() > 65534) return std::nullopt;

  std::string local;
  std::string central;
  for (const auto& [name, content] : entries) {
    // Checked before the casts below, so that none of them cuts a value. local.size() is the
    // offset of the header about to be written.
    if (name.size() > 0xFFFF || content.size() > kLargestField || local.size() > kLargestField)
      return std::nullopt;
    const auto offset = static_cast<std::uint32_t>(local.size());
    const std::uint32_t crc = zip_crc32(content);
    const auto length = static_cast<std::uint32_t>(content.size());
    const auto name_length = static_cast<std::uint16_t>(name.size());

    put_u32(local, 0x04034b50);
    put_u16(local, kZipVersion);
    put_u16(local, 0);  // flags
    put_u16(local, 0);  // stored
    put_u16(local, 0);  // time
    put_u16(local, kDosDate1980);
    // The content is all in memory, so CRC-32 and sizes are known now and need no later patch as
    // in the streaming writer.
    put_u32(local, crc);
    put_u32(local, length);
    put_u32(local, length);
    put_u16(local, name_length);
    put_u16(local, 0);  // extra
    local += name;
    local += content;

    put_u32(central, 0x02014b50);
    put_u16(central, kZipVersion);  // made by
    put_u16(central, kZipVersion);  // needed
    put_u16(central, 0);            // flags
    put_u16(central, 0);            // stored
    put_u16(central, 0);            // time
    put_u16(central, kDosDate1980);
    put_u32(central, crc);
    put_u32(central, length);
    put_u32(central, length);
    put_u16(central, name_length);
    put_u16(central, 0);  // extra
    put_u16(central, 0);  // comment
    put_u16(central, 0);  // disk
    put_u16(central, 0);  // internal attributes
    put_u32(central, 0);  // external attributes
    put_u32(central, offset);
    central += name;
  }
  // The check in the loop sees local before each entry is added, so the last entry's bytes are
  // measured here.
  if (local.size() > kLargestField || central.size() > kLargestField) return std::nullopt;
  const auto count = static_cast<std::uint16_t>(entries.size());
  const auto central_offset = static_cast<std::uint32_t>(local.size());
  const auto central_size = static_cast<std::uint32_t>(central.size());
  // Both sizes were taken above because local must not be read after the move.
  std::string out = std::move(local);
  out += central;
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, count);
  put_u16(out, count);
  put_u32(out, central_size);
  put_u32(out, central_offset);
  put_u16(out, 0);
  return out;
}

}  // namespace mirbex::package
