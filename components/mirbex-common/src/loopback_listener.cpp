#include "mirbex/common/loopback_listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>

#include "mirbex/common/process_tree.hpp"

namespace mirbex::common {

namespace {

namespace fs = std::filesystem;

// The state column's value for a listening socket.
constexpr std::string_view kListenState = "0A";

template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The address of a table's "ADDR:PORT" column as its 4 or 16 bytes in
// network order. The kernel prints each 32-bit word of the address as it is
// held in memory, so each word is put back in memory as it was.
bool parse_address(std::string_view hex, bool v6, std::array<unsigned char, 16>& bytes) {
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, sizeof word);
  }
  return true;
}

// Whether a socket bound to `bytes` takes connections to 127.0.0.1.
bool covers_loopback(const std::array<unsigned char, 16>& bytes, bool v6) {
  const auto v4_covers = [](const unsigned char* a) {
    return (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) ||
           (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  };
  if (!v6) return v4_covers(bytes.data());
  const bool zero_prefix =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
  if (!zero_prefix) return false;
  if (bytes[10] == 0 && bytes[11] == 0)
    return std::all_of(bytes.begin() + 12, bytes.end(), [](unsigned char b) { return b == 0; });
  return bytes[10] == 0xff && bytes[11] == 0xff && v4_covers(bytes.data() + 12);
}

// The blank-separated fields of one table line, at most `count`.
std::vector<std::string_view> fields_of(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (out.size() < count) {
    const auto start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// Marks the `targets` ("socket:[inode]") that are among `pid`'s open
// descriptors; whether every target is found by now.
bool has_descriptor(pid_t pid, const std::vector<std::string>& targets, std::vector<bool>& found) {
  std::error_code ec;
  std::size_t seen = 0;
  std::array<char, 64> link{};
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end && seen < kDescriptorLimit; it.increment(ec), ++seen) {
    const ssize_t n = ::readlink(it->path().c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;
    const std::string_view text(link.data(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (text == targets[i]) found[i] = true;
  }
  return std::all_of(found.begin(), found.end(), [](bool b) { return b; });
}

}  // namespace

std::vector<std::uint64_t> loopback_listeners(std::string_view table, std::uint16_t port, bool v6) {
  std::vector<std::uint64_t> out;
  while (!table.empty()) {
    const auto end = std::min(table.find('\n'), table.size());
    const auto line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
    // retrnsmt uid timeout inode ..."
    const auto fields = fields_of(line, 10);
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint16_t local_port = 0;
    std::array<unsigned char, 16> address{};
    if (!parse_hex(fields[1].substr(colon + 1), local_port) || local_port != port ||
        !parse_address(fields[1].substr(0, colon), v6, address) || !covers_loopback(address, v6))
      continue;
    std::uint64_t inode = 0;
    const auto [last, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec != std::errc() || last != fields[9].data() + fields[9].size()) continue;
    out.push_back(inode);
  }
  return out;
}

std::vector<std::uint64_t> loopback_listeners(std::uint16_t port) {
  std::vector<std::uint64_t> inodes =
      loopback_listeners(process_tree::read_proc_file("/proc/net/tcp", kSocketTableLimit), port, false);
  const auto v6 =
      loopback_listeners(process_tree::read_proc_file("/proc/net/tcp6", kSocketTableLimit), port, true);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  return inodes;
}

bool group_owns_loopback_listener(pid_t group, std::uint16_t port) {
  if (group <= 0) return false;
  const std::vector<std::uint64_t> inodes = loopback_listeners(port);
  // Inode 0: a socket no descriptor holds any more.
  if (inodes.empty() || std::find(inodes.begin(), inodes.end(), 0) != inodes.end()) return false;
  std::vector<std::string> targets;
  for (const auto inode : inodes) targets.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<bool> found(targets.size(), false);
  for (const pid_t pid : process_tree::group_members(group))
    if (has_descriptor(pid, targets, found)) return true;
  return false;
}

}  // namespace mirbex::common
