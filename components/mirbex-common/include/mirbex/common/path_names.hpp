#pragma once
// A walk of a path as the kernel resolves it, one name at a time, each link
// read and followed where it is met, for the walks that judge every entry
// on the way (the opener's trust rule, the data folder's written path):
//
//   common::PathWalk walk("/", written);
//   while (walk.next()) {
//     if (walk.name() == "..") continue;           // at() moved up already
//     const auto next = walk.at() / walk.name();
//     ... lstat(next): a link -> if (!walk.follow(next)) stop; continue;
//     walk.enter();                                 // at() is next now
//   }
//
// "." names are skipped. at() never holds a link, so a ".." is the parent of
// at(). At most kMaxPathLinks links are followed, as the kernel allows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirbex::common {

inline constexpr int kMaxPathLinks = 40;

class PathWalk {
 public:
  // A walk of the names of `path` from the folder `start` (itself resolved).
  PathWalk(std::filesystem::path start, const std::filesystem::path& path);

  // Takes the next name; false when none is left.
  bool next();
  const std::string& name() const { return name_; }
  // The folder reached so far.
  const std::filesystem::path& at() const { return at_; }
  // Steps into at() / name(), which is no link.
  void enter() { at_ /= name_; }
  // Reads the link `link` (at() / name()) and goes on with the names of
  // what it names (from "/" when that is absolute); the target, or none
  // when it cannot be read or kMaxPathLinks were followed already.
  std::optional<std::filesystem::path> follow(const std::filesystem::path& link);
  int links() const { return links_; }

 private:
  void push(const std::filesystem::path& path);

  std::vector<std::string> pending_;
  std::filesystem::path at_;
  std::string name_;
  int links_ = 0;
};

}  // namespace mirbex::common
