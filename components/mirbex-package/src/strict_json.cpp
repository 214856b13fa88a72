// The strict reader: one forward pass that builds the value tree directly.
//
// It stays a parser of its own beside the common one (json::parse) because
// the package format's canonical JSON needs what the common value cannot
// hold: members in document order with duplicate keys refused, integers
// within 2^53 - 1 only (no fraction, exponent or -0), no null, a byte order
// mark refused, and its own value type for the canonical writer. Its strings
// go through the common scanner (common/json_string.hpp) like every other
// reader's.

#include <string_view>
#include <unordered_set>

#include "mirbex/common/json_string.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::package {
namespace {

// Each value method is entered with pos_ on the first character of its value and leaves pos_ just
// past it on success. A nullopt travels up through every caller to document(); nothing backtracks,
// so pos_ means nothing after a failure. An instance is good for one document, since pos_ is never
// reset.
class StrictParser {
 public:
  StrictParser(std::string_view input, std::size_t max_depth) : in_(input), max_depth_(max_depth) {}

  std::optional<Json> document() {
    skip_space();
    auto result = value(1);
    if (!result) return std::nullopt;
    skip_space();
    if (pos_ != in_.size()) return std::nullopt;
    return result;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  // Skips the four JSON white space characters; other blanks such as U+00A0 stay in place and make
  // the next step fail.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // substr clamps at the end of the input, so a cut-off "tru" compares unequal instead of reading
  // past it. What follows the word is left to the caller: in "truex" the x is refused by
  // document().
  bool take_word(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> value(std::size_t depth) {
    if (at_end()) return std::nullopt;
    const char c = peek();
    if (c == 't') return take_word("true") ? std::optional<Json>(Json(true)) : std::nullopt;
    if (c == 'f') return take_word("false") ? std::optional<Json>(Json(false)) : std::nullopt;
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Json(std::move(*text));
    }
    if (c == '[' || c == '{') {
      // Counts nested containers, not scalars, and so bounds the recursion. With max_depth 1, [1]
      // passes, while in [[1]] the inner bracket arrives with depth 2 and fails.
      if (depth > max_depth_) return std::nullopt;
      return c == '[' ? array(depth) : object(depth);
    }
    return std::nullopt;
  }

  std::optional<Json> number() {
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    const std::size_t digits = pos_ - start;
    // 2^53 - 1 is 9007199254740991, 16 digits. Sixteen nines still fit in int64_t, so the sum
    // below cannot overflow before it is compared with the limit. The zero-digit test must come
    // first because start may be the end of the input.
    if (digits == 0 || digits > 16) return std::nullopt;
    // Refuses 01, -0 and -01, but takes a plain 0.
    if (in_[start] == '0' && (digits > 1 || negative)) return std::nullopt;
    // 1.0 and 1e3 fail here even though their values are whole.
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return std::nullopt;
    std::int64_t magnitude = 0;
    for (std::size_t i = start; i < pos_; ++i) magnitude = magnitude * 10 + (in_[i] - '0');
    if (magnitude > kMaxSafeInteger) return std::nullopt;
    return Json(negative ? -magnitude : magnitude);
  }

  // pos_ is still on the opening quote when the scanner gets it, and moves to the end the scanner
  // reports only on success.
  std::optional<std::string> string() {
    std::string out;
    const auto end = common::json::scan_string(in_, pos_, &out);
    if (!end) return std::nullopt;
    pos_ = *end;
    return out;
  }

  // The empty array is handled apart, so a value is required after each comma: in [1,] value()
  // meets the closing bracket and fails.
  std::optional<Json> array(std::size_t depth) {
    ++pos_;
    JsonArray items;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Json(std::move(items));
    }
    while (true) {
      skip_space();
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return std::nullopt;
      if (peek() == ']') {
        ++pos_;
        return Json(std::move(items));
      }
      if (peek() != ',') return std::nullopt;
      ++pos_;
    }
  }

  std::optional<Json> object(std::size_t depth) {
    ++pos_;
    JsonObject members;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Json(std::move(members));
    }
    // The vector of members keeps document order; this set only detects repeats. In {"a":1,"a":2}
    // the second key fails before its value is read.
    std::unordered_set<std::string> seen;
    while (true) {
      skip_space();
      if (at_end() || peek() != '"') return std::nullopt;
      auto key = string();
      // insert takes a copy, which leaves the key free to be moved into members below.
      if (!key || !seen.insert(*key).second) return std::nullopt;
      skip_space();
      if (at_end() || peek() != ':') return std::nullopt;
      ++pos_;
      skip_space();
      auto member_value = value(depth + 1);
      if (!member_value) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*member_value));
      skip_space();
      if (at_end()) return std::nullopt;
      if (peek() == '}') {
        ++pos_;
        return Json(std::move(members));
      }
      if (peek() != ',') return std::nullopt;
      ++pos_;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
};

}  // namespace

// A linear search that returns the first match, or null when there is none. The pointer refers
// into the object and is lost when the object is changed or destroyed.
const Json* find_member(const JsonObject& object, std::string_view key) {
  for (const auto& [name, member] : object) {
    if (name == key) return &member;
  }
  return nullptr;
}

std::optional<Json> parse_strict(std::string_view bytes, std::size_t max_depth) {
  // The mark is itself valid UTF-8, so it needs its own test. Checking the encoding of the whole
  // input first means the parser handles bytes one by one without meeting a broken sequence.
  if (bytes.starts_with("\xEF\xBB\xBF") || !common::text::is_valid_utf8(bytes)) return std::nullopt;
  return StrictParser(bytes, max_depth).document();
}

}  // namespace mirbex::package
