/*
 * Walks a path name by name and lets the caller splice in a symlink's target before the names
 * still to come.
 */
#include "mirbex/common/path_names.hpp"

#include <unistd.h>

#include <climits>

namespace mirbex::common {

namespace fs = std::filesystem;

PathWalk::PathWalk(fs::path start, const fs::path& path) : at_(std::move(start)) { push(path); }

void PathWalk::push(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path())
    if (!part.empty()) names.push_back(part.string());
  // Stored backwards, the next name last: with "c" waiting, pushing "a/b" gives c, b, a.
  pending_.insert(pending_.end(), names.rbegin(), names.rend());
}

bool PathWalk::next() {
  while (!pending_.empty()) {
    name_ = std::move(pending_.back());
    pending_.pop_back();
    if (name_ == ".") continue;
    if (name_ == "..") at_ = at_.parent_path();
    return true;
  }
  return false;
}

std::optional<fs::path> PathWalk::follow(const fs::path& link) {
  if (links_ >= kMaxPathLinks) return std::nullopt;
  ++links_;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // A target that fills the buffer may have been cut short, so it counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  fs::path named(target);
  // A relative target continues from where the walk stands.
  if (named.is_absolute()) at_ = "/";
  push(named);
  return named;
}

}  // namespace mirbex::common
