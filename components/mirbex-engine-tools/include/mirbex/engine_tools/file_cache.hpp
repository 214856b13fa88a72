#pragma once
// What the agent last saw of each file: the window read, the text the tool
// returned and the file's modification time then. Read answers a repeated
// identical read of an unchanged file with a short notice; Edit refuses a
// file the agent has not seen or that changed since; Write and Edit record
// the state they leave behind.
//
// An LRU map from the normalised path, bounded by an entry count and by the
// total bytes of the remembered texts (the newest entry is always kept, even
// when it alone is larger than the budget).

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mirbex/engine_config/file_cache.hpp"
#include "mirbex/engine_types/file_state.hpp"

namespace mirbex::engine_tools {

using engine_types::FileState;

class FileStateCache {
 public:
  explicit FileStateCache(const engine_config::FileCacheConfig& config);

  // The entry, marked as the most recently used.
  std::optional<FileState> get(const std::filesystem::path& path);
  void insert(const std::filesystem::path& path, FileState state);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t current_size() const { return current_size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, FileState>;
  void evict_oldest();

  std::size_t capacity_;
  std::uint64_t max_size_bytes_;
  std::uint64_t current_size_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
};

// The cache shared by Read, Write and Edit of one agent: every use takes the
// lock (a lookup changes the recency order).
struct SharedFileStateCache {
  explicit SharedFileStateCache(const engine_config::FileCacheConfig& config) : cache(config) {}
  std::mutex mutex;
  FileStateCache cache;
};
using FileCacheHandle = std::shared_ptr<SharedFileStateCache>;

// The lexical normal form of a path ("." dropped, ".." applied to a name
// before it); relative paths stay relative, links are not resolved.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The modification time in whole milliseconds since the epoch (links
// followed); none when it cannot be read or lies before the epoch.
std::optional<std::uint64_t> file_mtime_ms(const std::filesystem::path& path);

// The numbered-line layout of Read: each line's number right-aligned in six
// columns, a tab, the line; lines joined by line feeds.
void append_numbered_line(std::string& out, std::uint64_t number, std::string_view line);
// The whole text numbered from 1 (a carriage return before a line feed
// dropped, no empty line after a final line feed).
std::string number_lines(std::string_view text);

// Records the whole new content after a successful write.
void update_cache_after_write(const FileCacheHandle& handle, const std::filesystem::path& path,
                              std::string_view content);

}  // namespace mirbex::engine_tools
