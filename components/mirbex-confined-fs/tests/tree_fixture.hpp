#pragma once
// A real folder tree for the confined file access tests: a root folder with
// a sibling folder outside it, built with plain system calls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "probe.hpp"

namespace mirbex::confined_fs::testing {

namespace fs = std::filesystem;

class TreeFixture {
 public:
  TreeFixture() : temp_("mirbex-confined") {
    const auto real = real_path_of_dir(temp_.path.string());
    base_ = fs::path(real.value());
    fs::create_directory(base_ / "root");
    fs::create_directory(base_ / "outside");
    write(base_ / "outside" / "secret.txt", "outside secret");
  }

  fs::path base() const { return base_; }
  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }
  std::string root_text() const { return root().string(); }

  // Writes `content` to `path` (below the root when relative).
  void write(const fs::path& path, std::string_view content) const {
    const fs::path at = path.is_absolute() ? path : root() / path;
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << content;
  }
  static void write_file(const fs::path& at, std::string_view content) {
    std::ofstream(at, std::ios::binary) << content;
  }
  void dir(const fs::path& path) const { fs::create_directories(root() / path); }
  // A symbolic link at `path` (below the root) with the target text `target`.
  void link(const fs::path& path, const std::string& target) const {
    fs::create_directories((root() / path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root() / path).c_str()), 0) << path;
  }

  Root open() const { return Root::open_verified(root_text()).value(); }

 private:
  common::testing::TempDir temp_;
  fs::path base_;
};

// Installs a probe for the life of the value: `fn` runs at every probe point.
class ProbeScope {
 public:
  using Fn = std::function<void(probe::Point, std::string_view)>;
  explicit ProbeScope(Fn fn) : fn_(std::move(fn)) { probe::set(&ProbeScope::trampoline, this); }
  ~ProbeScope() { probe::set(nullptr, nullptr); }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

 private:
  static void trampoline(void* self, probe::Point point, std::string_view name) {
    static_cast<ProbeScope*>(self)->fn_(point, name);
  }
  Fn fn_;
};

// Opens with plain openat and O_NOFOLLOW, as without openat2, while it lives.
class PlainOpenScope {
 public:
  explicit PlainOpenScope(bool plain) { probe::use_plain_openat(plain); }
  ~PlainOpenScope() { probe::use_plain_openat(false); }
  PlainOpenScope(const PlainOpenScope&) = delete;
  PlainOpenScope& operator=(const PlainOpenScope&) = delete;
};

inline constexpr bool kBothOpenWays[] = {false, true};

inline std::vector<std::string> split_request(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    out.emplace_back(text.substr(start, slash == text.npos ? text.npos : slash - start));
    if (slash == text.npos) break;
    start = slash + 1;
  }
  return out;
}

// Reads the whole file at `request` below the root, or the refusal.
inline std::expected<std::string, FsRefusal> read_all(const Root& root, std::string_view request) {
  RequestPath path{split_request(request)};
  auto slice = root.read(path, 0, 1u << 30);
  if (!slice) return std::unexpected(slice.error());
  return slice->bytes;
}

}  // namespace mirbex::confined_fs::testing
