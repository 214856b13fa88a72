/*
 * Keeps numbered file texts in a least-recently-used cache bounded by entry count and total bytes,
 * along with the path, time and line-number helpers that feed it. order_ lists entries newest
 * first and entries_ maps a normalized path to its node there, so both must change together with
 * current_size_. The class takes no lock itself: callers hold the handle's mutex, even for get,
 * because a lookup reorders the list.
 */
#include "mirbex/engine_tools/file_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace mirbex::engine_tools {

namespace fs = std::filesystem;

FileStateCache::FileStateCache(const engine_config::FileCacheConfig& config)
    : capacity_(config.max_entries == 0 ? 100 : static_cast<std::size_t>(config.max_entries)),
      max_size_bytes_(config.max_size_bytes) {}

std::optional<FileState> FileStateCache::get(const fs::path& path) {
  const auto it = entries_.find(normalize_path(path).string());
  if (it == entries_.end()) return std::nullopt;
  // Splicing moves the node to the front without invalidating the iterator that entries_ holds for
  // it.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

// The list must not be empty here; both loops of eviction in insert check that first.
void FileStateCache::evict_oldest() {
  const Entry& oldest = order_.back();
  const std::uint64_t size = oldest.second.content.size();
  current_size_ = current_size_ > size ? current_size_ - size : 0;
  // The map entry goes first because its key is read from the list node that pop_back destroys.
  entries_.erase(oldest.first);
  order_.pop_back();
}

void FileStateCache::insert(const fs::path& path, FileState state) {
  std::string key = normalize_path(path).string();
  // An older entry for the same path is removed before the limits are checked, so its bytes cannot
  // push out other files.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    const std::uint64_t size = it->second->second.content.size();
    current_size_ = current_size_ > size ? current_size_ - size : 0;
    order_.erase(it->second);
    entries_.erase(it);
  }
  const std::uint64_t size = state.content.size();
  while (!order_.empty() && current_size_ + size > max_size_bytes_) evict_oldest();
  if (entries_.size() >= capacity_ && !order_.empty()) evict_oldest();
  order_.emplace_front(key, std::move(state));
  entries_.emplace(std::move(key), order_.begin());
  current_size_ += size;
}

// Works on the text alone and follows no symbolic links: "/a/./b/../c/" becomes "/a/c", and
// "a/../../b" becomes "../b".
fs::path normalize_path(const fs::path& path) {
  std::vector<fs::path> taken;
  for (const auto& part : path) {
    if (part == ".") continue;
    if (part.empty()) continue;  // the empty name after a trailing separator
    if (part == "..") {
      if (!taken.empty() && taken.back() != ".." && taken.back() != "/" &&
          !taken.back().has_root_directory()) {
        taken.pop_back();
      } else if (!taken.empty() && (taken.back() == "/" || taken.back().has_root_directory())) {
        // ".." at the root stays at the root
      } else {
        taken.emplace_back("..");
      }
      continue;
    }
    taken.push_back(part);
  }
  fs::path out;
  for (const auto& part : taken) out /= part;
  return out;
}

std::optional<std::uint64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

void append_numbered_line(std::string& out, std::uint64_t number, std::string_view line) {
  fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
  out.append(line);
}

std::string number_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::uint64_t number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (number > 1) out.push_back('\n');
    append_numbered_line(out, number++, line);
    start = end + 1;
  }
  return out;
}

void update_cache_after_write(const FileCacheHandle& handle, const fs::path& path, std::string_view content) {
  if (!handle) return;
  std::lock_guard lock(handle->mutex);
  const auto mtime = file_mtime_ms(path);
  if (!mtime.has_value()) return;
  // No offset and no limit mark the entry as a read of the whole file.
  handle->cache.insert(path, FileState{std::nullopt, std::nullopt, number_lines(content), *mtime});
}

}  // namespace mirbex::engine_tools
