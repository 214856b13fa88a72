#pragma once
// Ignore files with git's rules (.gitignore, .ignore, .git/info/exclude):
// one file's patterns, and the glob matcher they use.
//
// A pattern without a slash (a trailing one aside) matches an entry's name at
// any depth below the file's folder; one with a slash matches the path
// relative to that folder. A trailing slash limits it to folders, a leading
// "!" re-includes, "*" and "?" stop at "/", "**" crosses folders where it
// stands between slashes or at either end. The last matching pattern of a
// file decides. Matching is case-sensitive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::file::ignore {

// git's wildmatch with slashes significant.
bool glob_match(std::string_view pattern, std::string_view text);

enum class Decision { Ignore, Include };

class IgnoreFile {
 public:
  IgnoreFile() = default;
  // The patterns of an ignore file's text.
  static IgnoreFile parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  // `relative`: the entry's path below the file's folder ("a/b.txt").
  std::optional<Decision> matched(std::string_view relative, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path
  };
  std::vector<Pattern> patterns_;
};

}  // namespace mirbex::file::ignore
