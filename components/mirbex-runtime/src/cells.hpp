#pragma once
// Process-wide values of the runtime component, read from any thread: a
// setting that may be replaced, and a value fixed by the first who sets it.
// Each is made as a function-local static by its module.

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace mirbex::runtime {

template <class T>
class SharedSetting {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Changes the value in place with `change(T&)`.
  template <class F>
  void update(F change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
class SetOnce {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores `value` when nothing is stored yet; gives what is stored now and
  // whether this call stored it.
  std::pair<T, bool> set_if_empty(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return {*value_, false};
    value_ = std::move(value);
    return {*value_, true};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// Whether `path` is a regular file, or a folder (links followed); a failure
// to look counts as no.
inline bool is_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}
inline bool is_folder_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}
// Whether anything stands at `path` (a dangling link counts).
inline bool entry_exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace mirbex::runtime
