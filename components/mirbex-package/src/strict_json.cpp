// The strict reader: one forward pass that builds the value tree directly.

#include <string_view>
#include <unordered_set>

#include "mirbex/common/text.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::package {
namespace {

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

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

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
    if (digits == 0 || digits > 16) return std::nullopt;
    if (in_[start] == '0' && (digits > 1 || negative)) return std::nullopt;
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return std::nullopt;
    std::int64_t magnitude = 0;
    for (std::size_t i = start; i < pos_; ++i) magnitude = magnitude * 10 + (in_[i] - '0');
    if (magnitude > kMaxSafeInteger) return std::nullopt;
    return Json(negative ? -magnitude : magnitude);
  }

  std::optional<unsigned> hex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = common::text::hex_value(in_[pos_ + i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    pos_ += 4;
    return v;
  }

  std::optional<std::string> string() {
    ++pos_;  // opening quotation mark
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return std::nullopt;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '/':
          out.push_back('/');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.substr(pos_, 2) != "\\u") return std::nullopt;
            pos_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          common::text::append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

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
    std::unordered_set<std::string> seen;
    while (true) {
      skip_space();
      if (at_end() || peek() != '"') return std::nullopt;
      auto key = string();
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

const Json* find_member(const JsonObject& object, std::string_view key) {
  for (const auto& [name, member] : object) {
    if (name == key) return &member;
  }
  return nullptr;
}

std::optional<Json> parse_strict(std::string_view bytes, std::size_t max_depth) {
  if (bytes.starts_with("\xEF\xBB\xBF") || !common::text::is_valid_utf8(bytes)) return std::nullopt;
  return StrictParser(bytes, max_depth).document();
}

}  // namespace mirbex::package
