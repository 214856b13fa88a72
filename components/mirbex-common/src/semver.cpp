/*
 * Parses semantic versions and version requirements, orders versions and tests a version against a
 * requirement. Parsing cuts off build metadata, then the pre-release, and checks the dotted
 * numbers last; failures come back as text in std::expected. A requirement is a comma-separated
 * list of comparators, each turned into an operator with up to three numbers, and matching picks
 * the test by operator. The pre-release order in compare_pre underlies both the comparison of
 * versions and the range tests.
 */
#include "mirbex/common/semver.hpp"

#include <fmt/format.h>

#include <charconv>

namespace mirbex::common::semver {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected(fmt::format("empty string, expected a semver version"));
  if (!all_digits(s)) return std::unexpected(fmt::format("unexpected character in {} version number", what));
  // "0" alone passes, while "01" is refused.
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The text holds only digits by now, so a failed parse can only mean overflow:
  // 18446744073709551616 is one too large.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

// Dot-separated identifiers; numeric pre-release identifiers have no leading zero.
std::optional<std::string> check_identifiers(std::string_view s, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  if (s.empty()) return fmt::format("empty identifier segment in {}", what);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches a leading, doubled or trailing dot: "a..b" has an empty middle segment, and "a."
    // leaves one after the last dot.
    if (id.empty()) return fmt::format("empty identifier segment in {}", what);
    for (char c : id) {
      if (!identifier_char(c)) return fmt::format("unexpected character in {} identifier", what);
    }
    // Only pure numbers are held to this: "01" fails, "0" and "01a" pass, and build metadata may
    // hold "01".
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::string("invalid leading zero in pre-release identifier");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

// Compares two dotted lists segment by segment from the left until one differs or a list runs out.
// Numbers rank below words, words compare as bytes, and a list that is the start of the other is
// smaller: "alpha" < "alpha.1" < "alpha.beta".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (true) {
    // An index past the size means that list is used up: the last segment ends at the size, so the
    // step below sets the index to size + 1.
    if (ia > a.size() && ib > b.size()) return std::strong_ordering::equal;
    if (ia > a.size()) return std::strong_ordering::less;
    if (ib > b.size()) return std::strong_ordering::greater;
    std::size_t ea = a.find('.', ia);
    std::size_t eb = b.find('.', ib);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    const std::string_view x = a.substr(ia, ea - ia);
    const std::string_view y = b.substr(ib, eb - ib);
    const bool nx = all_digits(x);
    const bool ny = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, and equal lengths compare digit by
      // digit; "9" < "10" holds, and no value can overflow.
      c = x.size() <=> y.size();
      if (c == 0) c = x <=> y;
    } else if (nx) {
      c = std::strong_ordering::less;
    } else if (ny) {
      c = std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

// An empty pre-release stands for the release itself, which ranks above its pre-releases: 1.0.0-rc
// < 1.0.0.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  return compare_identifiers(a, b);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

// Reads one comparator, such as ">=1.2.3-rc.1" or "1.*". Without an operator, `op` keeps the value
// a fresh Comparator has. Parts left out stay unset in minor and patch, and a pre-release is
// accepted only with all three numbers, which the matchers rely on.
std::expected<VersionReq::Comparator, std::string> parse_comparator(std::string_view text) {
  using Op = VersionReq::Op;
  VersionReq::Comparator c;
  std::string_view s = trim_blanks(text);
  if (s.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  // Two-character operators are tried first, or ">=" would be taken as ">" and leave "=" in front
  // of the number.
  if (s.starts_with(">=")) {
    c.op = Op::GreaterEq;
    s.remove_prefix(2);
  } else if (s.starts_with("<=")) {
    c.op = Op::LessEq;
    s.remove_prefix(2);
  } else if (s.starts_with('=')) {
    c.op = Op::Exact;
    s.remove_prefix(1);
  } else if (s.starts_with('>')) {
    c.op = Op::Greater;
    s.remove_prefix(1);
  } else if (s.starts_with('<')) {
    c.op = Op::Less;
    s.remove_prefix(1);
  } else if (s.starts_with('~')) {
    c.op = Op::Tilde;
    s.remove_prefix(1);
  } else if (s.starts_with('^')) {
    c.op = Op::Caret;
    s.remove_prefix(1);
  }
  const bool explicit_op = s.size() != trim_blanks(text).size();
  s = trim_blanks(s);
  if (s.empty())
    return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  // Build metadata is allowed and ignored.
  if (const auto plus = s.find('+'); plus != s.npos) {
    if (auto fault = check_identifiers(s.substr(plus + 1), false)) return std::unexpected(*fault);
    s = s.substr(0, plus);
  }
  std::string_view pre;
  // The plus was cut first because build metadata may contain a dash; the first dash left then
  // starts the pre-release, so "1.2.3-a-b" yields "a-b".
  if (const auto dash = s.find('-'); dash != s.npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (auto fault = check_identifiers(pre, true)) return std::unexpected(*fault);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3)
    return std::unexpected(std::string("unexpected character after patch version number"));
  static constexpr std::string_view names[] = {"major", "minor", "patch"};
  bool wildcard_seen = false;
  std::optional<std::uint64_t> numbers[3];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_wildcard(parts[i])) {
      if (i == 0 && explicit_op && c.op != Op::Exact) {
        // "*" stands alone; ">=*" and the like are refused.
        return std::unexpected(std::string("unexpected wildcard after an operator"));
      }
      // From here on only more wildcards may follow: "1.*.*" is accepted, "1.*.3" is not.
      wildcard_seen = true;
      continue;
    }
    if (wildcard_seen) return std::unexpected(std::string("unexpected number after a wildcard"));
    auto n = parse_number(parts[i], names[i]);
    if (!n) return std::unexpected(n.error());
    numbers[i] = *n;
  }
  if (!pre.empty() && (parts.size() != 3 || wildcard_seen)) {
    return std::unexpected(std::string("unexpected pre-release on a partial version"));
  }
  // No major number means the text was "*", perhaps with "=" or further wildcards, and any triple
  // will do.
  if (!numbers[0]) {
    c.op = Op::Wildcard;
    c.any = true;
    return c;
  }
  c.major = *numbers[0];
  c.minor = numbers[1];
  c.patch = numbers[2];
  c.pre = std::string(pre);
  // "1.*" and "=1.*" become a wildcard with only major set, which matches_exact reads as any
  // 1.y.z.
  if (wildcard_seen) {
    if (explicit_op && c.op != Op::Exact)
      return std::unexpected(std::string("unexpected wildcard after an operator"));
    c.op = Op::Wildcard;
  }
  return c;
}

// Unset parts match anything, so "=1.2" takes any 1.2.z. The pre-release is compared only for a
// full triple.
bool matches_exact(const VersionReq::Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  if (c.patch) return v.pre == c.pre;
  return true;
}

// The first differing number decides. An unset part stands for the whole range it covers, which is
// excluded: ">1.2" refuses 1.2.9 and takes 1.3.0.
bool matches_greater(const VersionReq::Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

// "<1.2" takes 1.1.9 but refuses 1.2.0, as the unset patch stands for the whole 1.2 range.
bool matches_less(const VersionReq::Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// "~1.2.3" takes 1.2.3 and 1.2.9 but not 1.3.0; "~1" takes any 1.y.z release.
bool matches_tilde(const VersionReq::Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

// The leftmost nonzero number must stay equal, and what follows it may grow: "^1.2.3" takes 1.9.0,
// "^0.2.3" takes 0.2.9 but not 0.3.0, and "^0.0.3" stays at 0.0.3.
bool matches_caret(const VersionReq::Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (!c.patch) {
    if (c.major > 0) return v.minor >= *c.minor;
    return v.minor == *c.minor;
  }
  if (c.major > 0) {
    if (v.minor != *c.minor) return v.minor > *c.minor;
    if (v.patch != *c.patch) return v.patch > *c.patch;
  } else if (*c.minor > 0) {
    if (v.minor != *c.minor) return false;
    if (v.patch != *c.patch) return v.patch > *c.patch;
  } else if (v.minor != *c.minor || v.patch != *c.patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_comparator(const VersionReq::Comparator& c, const Version& v) {
  using Op = VersionReq::Op;
  switch (c.op) {
    case Op::Exact:
    case Op::Wildcard:
      return c.any || matches_exact(c, v);
    case Op::Greater:
      return matches_greater(c, v);
    case Op::GreaterEq:
      // For a partial version the exact test adds the range the strict one leaves out: ">=1.2"
      // takes 1.2.0 through the first and 1.3.0 through the second.
      return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less:
      return matches_less(c, v);
    case Op::LessEq:
      return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde:
      return matches_tilde(c, v);
    case Op::Caret:
      return matches_caret(c, v);
  }
  return false;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view s = text;
  if (const auto plus = s.find('+'); plus != s.npos) {
    v.build = std::string(s.substr(plus + 1));
    if (auto fault = check_identifiers(v.build, false)) return std::unexpected(*fault);
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != s.npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (auto fault = check_identifiers(v.pre, true)) return std::unexpected(*fault);
    s = s.substr(0, dash);
  }
  const auto d1 = s.find('.');
  // A bad major is reported ahead of the missing parts: "x" fails on its character, "1" on the
  // absent minor.
  if (d1 == s.npos) {
    if (auto n = parse_number(s, "major"); !n) return std::unexpected(n.error());
    return std::unexpected(std::string("unexpected end of input while parsing minor version number"));
  }
  const auto d2 = s.find('.', d1 + 1);
  if (d2 == s.npos) {
    if (auto n = parse_number(s.substr(0, d1), "major"); !n) return std::unexpected(n.error());
    if (auto n = parse_number(s.substr(d1 + 1), "minor"); !n) return std::unexpected(n.error());
    return std::unexpected(std::string("unexpected end of input while parsing patch version number"));
  }
  auto major = parse_number(s.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(s.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(s.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Build metadata does not count, so 1.0.0+a and 1.0.0+b are equal here; compare tells them apart.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // A version with build metadata ranks above the same one without; two without are equal.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

std::expected<VersionReq, std::string> VersionReq::parse(std::string_view text) {
  VersionReq req;
  const std::string_view trimmed = trim_blanks(text);
  if (trimmed.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::size_t start = 0;
  while (true) {
    const auto comma = trimmed.find(',', start);
    auto c = parse_comparator(trimmed.substr(start, comma == trimmed.npos ? trimmed.npos : comma - start));
    if (!c) return std::unexpected(c.error());
    req.comparators_.push_back(*c);
    if (comma == trimmed.npos) break;
    start = comma + 1;
  }
  return req;
}

bool VersionReq::matches(const Version& version) const {
  // The comparators are joined by "and": ">=1.2, <2" needs both to hold.
  for (const auto& c : comparators_) {
    if (!matches_comparator(c, version)) return false;
  }
  if (version.pre.empty()) return true;
  // A pre-release is admitted only by a comparator naming its own triple.
  for (const auto& c : comparators_) {
    // ">=1.2.3-alpha" admits 1.2.3-beta but not 1.3.0-alpha, although that one passes the loop
    // above.
    if (!c.pre.empty() && c.major == version.major && c.minor == version.minor && c.patch == version.patch) {
      return true;
    }
  }
  return false;
}

}  // namespace mirbex::common::semver
