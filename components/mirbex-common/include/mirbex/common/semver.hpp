#pragma once
// Semantic versions (2.0.0) and version requirements: extension
// versions, engine requirements, the extension API version, dependency
// requirements, and the release tags of the update check.
//
// A version is strict: MAJOR.MINOR.PATCH without leading zeros, an optional
// pre-release after "-" and build metadata after "+"; no "v", no blanks.
//
// A requirement is one or more comparators joined by ",": an operator (=, >,
// >=, <, <=, ~, ^; none means ^) before a version of one to three parts, where
// a missing part or a "*", "x" or "X" part is a wildcard, or "*" alone.
// A version with a pre-release matches only when a comparator of the
// requirement names the same MAJOR.MINOR.PATCH with a pre-release.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::common::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  std::string to_string() const;
  bool operator==(const Version&) const = default;
};

// The version of `text`, or why it is none.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a version without one
// comes after its pre-releases); build metadata is not looked at.
std::strong_ordering compare_precedence(const Version& a, const Version& b);
// A total order: precedence, then build metadata (none first, then
// identifier by identifier as pre-releases compare), so that two versions
// are equal only when they are written alike.
std::strong_ordering compare(const Version& a, const Version& b);

class VersionReq {
 public:
  enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  struct Comparator {
    Op op = Op::Caret;
    bool any = false;  // "*": every version
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre;
  };

  // The requirement of `text`, or why it is none.
  static std::expected<VersionReq, std::string> parse(std::string_view text);

  bool matches(const Version& version) const;
  const std::vector<Comparator>& comparators() const { return comparators_; }

 private:
  std::vector<Comparator> comparators_;
};

}  // namespace mirbex::common::semver
