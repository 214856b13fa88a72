// A small recursive-descent JSON parser that sees what a DOM hides: repeated
// keys, the position of every token, and how deep containers nest. It builds
// either the located tree that the record reader walks or a plain Json value,
// the latter keeping the last or (for strict readers) the first of repeated
// keys.
//
// Positions are offsets counted so that "line L column C" names the failing
// byte (1-based column); at the end of the input, the last byte.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/json_string.hpp"
#include "mirbex/common/text.hpp"
#include "record/json_parse.hpp"

namespace mirbex::common {

namespace json_detail {

namespace {

using record::detail::Kind;
using record::detail::Node;

// A container is too deep when 127 others already surround it: 127 nested brackets are accepted
// and the 128th is not.
constexpr int kMaxDepth = 127;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Expects a token whose grammar number() has already checked, since where from_chars stopped is
// not looked at. "5" becomes UInt, "-5" becomes Int, and 18446744073709551616, one past the
// unsigned range, becomes Double. Returns false only when the value overflows to infinity.
bool read_number_token(const char* first, const char* last, bool is_float, bool negative, NumberToken& out) {
  out = NumberToken{};
  if (!is_float) {
    if (!negative) {
      if (std::from_chars(first, last, out.uint).ec == std::errc()) {
        out.kind = Kind::UInt;
        return true;
      }
    } else {
      // "-0" reads as the double -0.0 so that its sign is kept.
      if (std::from_chars(first, last, out.sint).ec == std::errc() && out.sint != 0) {
        out.kind = Kind::Int;
        return true;
      }
      out.sint = 0;
    }
    // Integers beyond 64 bits are read as doubles.
  }
  out.kind = Kind::Double;
  const auto res = std::from_chars(first, last, out.real);
  // from_chars reports overflow and underflow alike and leaves no value, so strtod tells them
  // apart: 1e-400 comes back as zero and is accepted, 1e400 as infinity and is refused. The copy
  // supplies the terminating null that strtod needs.
  if (res.ec == std::errc::result_out_of_range) {
    const std::string copy(first, last);
    out.real = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(out.real)) return false;
  }
  return true;
}

namespace {

// kFirstWins (plain values only): a repeated key keeps its first value, and
// what the strict readers hold against a text is noted (json::FirstWinsNotes).
template <bool kNode, bool kFirstWins = false>
class Parser {
  // A Node keeps every repeated member in its list, so there is no first value to choose there.
  static_assert(!(kNode && kFirstWins));

 public:
  using V = std::conditional_t<kNode, Node, Json>;

  // With kFirstWins set, notes must not be null: number() and repeated() write through it
  // unchecked. The text is not copied and must outlive the parser.
  explicit Parser(std::string_view text, json::FirstWinsNotes* notes = nullptr)
      : s_(text.data()), n_(text.size()), notes_(notes) {}

  const char* error = nullptr;
  std::size_t error_pos = 0;

  // What the strings read so far held (kFirstWins).
  const json::StringNotes& string_notes() const { return string_notes_; }

  // `depth`: the containers around the text's value.
  bool document(V& out, int depth = 0) {
    // The closing check refuses a second value: in "{} x" the x is at offset 3 and is reported as
    // position 4.
    skip_ws();
    if (!value(out, depth)) return false;
    skip_ws();
    if (i_ < n_) return fail("trailing characters", i_ + 1);
    return true;
  }

 private:
  // Returns false so that a caller can fail and return in one statement. Callers pass i_ + 1 to
  // name the byte at i_, and every caller stops at once, so the first error is the one kept.
  bool fail(const char* message, std::size_t pos) {
    error = message;
    error_pos = pos;
    return false;
  }
  bool fail_eof(const char* message) { return fail(message, n_); }

  void skip_ws() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // A value; leading white space already skipped. `depth` counts the
  // containers around it.
  bool value(V& out, int depth) {
    if (i_ >= n_) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      default:
        return scalar(out);
    }
  }

  bool scalar(V& out) {
    const std::size_t start = i_;
    switch (s_[i_]) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        if constexpr (kNode) {
          out.kind = Kind::String;
          out.text = std::move(text);
          locate(out, start);
        } else {
          out = std::move(text);
        }
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if constexpr (kNode) {
          out.kind = Kind::Bool;
          out.boolean = true;
          locate(out, start);
        } else {
          out = true;
        }
        return true;
      case 'f':
        if (!literal("false")) return false;
        if constexpr (kNode) {
          out.kind = Kind::Bool;
          out.boolean = false;
          locate(out, start);
        } else {
          out = false;
        }
        return true;
      case 'n':
        if (!literal("null")) return false;
        if constexpr (kNode) {
          out.kind = Kind::Null;
          locate(out, start);
        } else {
          out = nullptr;
        }
        return true;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
        return fail("expected value", i_ + 1);
    }
  }

  // The range is half open: start is the token's first byte and end is one past its last, so i_
  // must already stand behind the token.
  void locate(Node& node, std::size_t start) {
    node.start = start;
    node.end = i_;
  }

  // scalar() has already matched the first letter, so comparing starts at the second. "tru" fails
  // as end of input and "trux" at the x; what follows a complete word is left to the caller to
  // refuse.
  bool literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] != word[k]) return fail("expected ident", i_ + 1);
      ++i_;
    }
    return true;
  }

  bool number(V& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
    }
    if (!is_digit(s_[i_])) return fail("invalid number", i_ + 1);
    // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < n_ && is_digit(s_[i_])) return fail("invalid number", i_ + 1);
    } else {
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail("invalid number", i_ + 1);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail("invalid number", i_ + 1);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    NumberToken number;
    if (!read_number_token(s_ + start, s_ + i_, is_float, negative, number)) {
      if constexpr (kFirstWins) {
        // First-wins reading does not stop at a number that is too large; the value becomes null
        // and the note tells the caller.
        notes_->out_of_range = true;
        out = nullptr;
        return true;
      }
      return fail("number out of range", i_);
    }
    if constexpr (kNode) {
      out.kind = number.kind;
      out.uint = number.uint;
      out.sint = number.sint;
      out.real = number.real;
      locate(out, start);
    } else if (number.kind == Kind::UInt) {
      out = number.uint;
    } else if (number.kind == Kind::Int) {
      out = number.sint;
    } else {
      out = number.real;
    }
    return true;
  }

  // A string token at s_[i_] == '"'; leaves i_ after the closing quote.
  bool string(std::string& out) {
    // The scanner's error position is passed on unchanged, so it has to follow the same counting
    // as fail(). Its notes gather over the whole text, covering keys and also values that are
    // later dropped.
    const auto end =
        json::scan_string(std::string_view(s_, n_), i_, &out, kFirstWins ? &string_notes_ : nullptr);
    if (!end) return fail(end.error().message, end.error().pos);
    i_ = *end;
    return true;
  }

  // A key met again in an object at `depth` (kFirstWins).
  void repeated(const std::string& key, int depth) {
    notes_->repeated_key = true;
    // Depth 0 is the outermost object of the text. A repeat further down only sets the flag, and a
    // key seen three times at the top is listed once.
    if (depth != 0) return;
    auto& top = notes_->repeated_at_top;
    if (std::find(top.begin(), top.end(), key) == top.end()) top.push_back(key);
  }

  bool object(V& out, int depth) {
    const std::size_t start = i_;
    if (depth >= kMaxDepth) return too_deep(out);
    ++i_;
    if constexpr (kNode) {
      out.kind = Kind::Object;
      out.start = start;
    } else {
      out = Json::object();
    }
    skip_ws();
    if (i_ >= n_) return fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') return close(out);
    // Takes the values of repeated keys. They still have to be parsed, both to find where they end
    // and to refuse bad syntax inside them.
    [[maybe_unused]] std::conditional_t<kFirstWins, Json, char> spare{};
    while (true) {
      if (s_[i_] != '"') return fail("key must be a string", i_ + 1);
      std::string key;
      if (!string(key)) return false;
      const std::size_t key_end = i_;
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`", i_ + 1);
      ++i_;
      skip_ws();
      // Points into the container being filled. It stays valid during value() because the next
      // member is added only after this one is complete.
      V* slot = nullptr;
      if constexpr (kNode) {
        auto& m = out.members.emplace_back();
        m.key = std::move(key);
        m.key_end = key_end;
        slot = &m.value;
      } else if constexpr (kFirstWins) {
        auto& members = out.template get_ref<Json::object_t&>();
        // One search serves twice: it shows whether the key exists and, if not, gives the place to
        // insert it.
        auto at = members.lower_bound(key);
        if (at != members.end() && at->first == key) {
          repeated(key, depth);
          slot = &spare;  // read, then dropped
        } else {
          slot = &members.emplace_hint(at, std::move(key), nullptr)->second;
        }
      } else {
        slot = &out[std::move(key)];  // a repeated key keeps its last value
        *slot = nullptr;
      }
      if (!value(*slot, depth + 1)) return false;
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing an object");
      if (s_[i_] == '}') return close(out);
      if (s_[i_] != ',') return fail("expected `,` or `}`", i_ + 1);
      ++i_;
      skip_ws();
      // After a comma another key has to follow, so the end of input and a closing brace get
      // errors of their own. In {"a":1,} the brace is reported, at position 8.
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] == '}') return fail("trailing comma", i_ + 1);
    }
  }

  bool array(V& out, int depth) {
    const std::size_t start = i_;
    if (depth >= kMaxDepth) return too_deep(out);
    ++i_;
    if constexpr (kNode) {
      out.kind = Kind::Array;
      out.start = start;
    } else {
      out = Json::array();
    }
    skip_ws();
    if (i_ >= n_) return fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') return close(out);
    while (true) {
      V* slot = nullptr;
      if constexpr (kNode) {
        slot = &out.items.emplace_back();
      } else {
        // The element is added first and then parsed in place, so a nested container is built
        // where it stays.
        out.push_back(nullptr);
        slot = &out.back();
      }
      if (!value(*slot, depth + 1)) return false;
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing a list");
      if (s_[i_] == ']') return close(out);
      if (s_[i_] != ',') return fail("expected `,` or `]`", i_ + 1);
      ++i_;
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] == ']') return fail("trailing comma", i_ + 1);
    }
  }

  bool close(V& out) {
    ++i_;
    // i_ has just passed the bracket, so end is one past it, as for scalars.
    if constexpr (kNode) out.end = i_;
    return true;
  }

  bool too_deep(V& out) {
    // The tree does not fail on depth. It gets a TooDeep node spanning the container, with boolean
    // true for an object and false for an array, and a syntax error inside still fails the text. A
    // plain Json has no such marker, so there depth is an error.
    if constexpr (kNode) {
      out.kind = Kind::TooDeep;
      out.boolean = s_[i_] == '{';
      out.start = i_;
      if (!skip_deep()) return false;
      out.end = i_;
      return true;
    } else {
      return fail("recursion limit exceeded", i_ + 1);
    }
  }

  // Checks the container at s_[i_] without building it and without recursion.
  bool skip_deep() {
    // The stack holds the opening brackets still unclosed, so depth costs a byte of string instead
    // of a call frame. For [{"a":1}] it grows to "[{", the key and the 1 are read, and AfterValue
    // then runs once for each closing bracket until the stack is empty.
    enum class State { AfterOpen, Key, Value, AfterValue };
    std::string stack;
    auto closing = [&] { return stack.back() == '[' ? ']' : '}'; };
    auto eof_in = [&] {
      return fail_eof(stack.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    };
    stack.push_back(s_[i_++]);
    State state = State::AfterOpen;
    while (true) {
      switch (state) {
        case State::AfterOpen:
          skip_ws();
          if (i_ >= n_) return eof_in();
          if (s_[i_] == closing()) {
            ++i_;
            stack.pop_back();
            state = State::AfterValue;
          } else {
            // Key reads s_[i_] without a bounds check, so every way into that state must first
            // skip white space and make sure that input remains.
            state = stack.back() == '{' ? State::Key : State::Value;
          }
          break;
        case State::Key: {
          if (s_[i_] != '"') return fail("key must be a string", i_ + 1);
          std::string key;
          if (!string(key)) return false;
          skip_ws();
          if (i_ >= n_) return fail_eof("EOF while parsing an object");
          if (s_[i_] != ':') return fail("expected `:`", i_ + 1);
          ++i_;
          skip_ws();
          state = State::Value;
          break;
        }
        case State::Value:
          if (i_ >= n_) return fail_eof("EOF while parsing a value");
          if (s_[i_] == '[' || s_[i_] == '{') {
            stack.push_back(s_[i_++]);
            state = State::AfterOpen;
          } else {
            // The value is dropped, but scalar() still checks it, so a bad literal or an
            // out-of-range number fails the text at this depth too.
            V scratch;
            if (!scalar(scratch)) return false;
            state = State::AfterValue;
          }
          break;
        case State::AfterValue:
          // This test has to come before closing(), which looks at the top of the stack. Returning
          // before skip_ws() also leaves i_ right behind the last bracket, where too_deep() takes
          // the node's end.
          if (stack.empty()) return true;
          skip_ws();
          if (i_ >= n_) return eof_in();
          if (s_[i_] == closing()) {
            ++i_;
            stack.pop_back();
          } else if (s_[i_] == ',') {
            ++i_;
            skip_ws();
            if (i_ >= n_) return fail_eof("EOF while parsing a value");
            if (s_[i_] == closing()) return fail("trailing comma", i_ + 1);
            state = stack.back() == '{' ? State::Key : State::Value;
          } else {
            return fail(stack.back() == '[' ? "expected `,` or `]`" : "expected `,` or `}`", i_ + 1);
          }
          break;
      }
    }
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  json::FirstWinsNotes* notes_;
  json::StringNotes string_notes_;
};

}  // namespace

// error and pos are written only on failure, and out may then hold a partly built tree. The
// message carries no position; with_position() can add it.
bool parse_node(std::string_view text, Node& out, std::string& error, std::size_t& pos) {
  Parser<true> parser(text);
  if (parser.document(out)) return true;
  error = parser.error;
  pos = parser.error_pos;
  return false;
}

// depth uses up part of the nesting limit: with 100 containers already around the value, 27 more
// levels fit.
bool parse_json_at_depth(std::string_view text, int depth, Json& out, std::string& error, std::size_t& pos) {
  Parser<false> parser(text);
  if (parser.document(out, depth)) return true;
  error = parser.error;
  pos = parser.error_pos;
  return false;
}

std::string with_position(std::string message, std::string_view text, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  const std::string_view before = text.substr(0, pos);
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) {
    if (text[k] == '\n') ++line;
  }
  message.append(" at line ");
  message.append(std::to_string(line));
  message.append(" column ");
  message.append(std::to_string(pos - line_start));
  return message;
}

}  // namespace json_detail

namespace json {

std::expected<Json, std::string> parse(std::string_view text) {
  json_detail::Parser<false> parser(text);
  Json out;
  if (!parser.document(out)) {
    return std::unexpected(json_detail::with_position(parser.error, text, parser.error_pos));
  }
  return out;
}

std::expected<Json, std::string> parse_first_wins(std::string_view text, FirstWinsNotes& notes) {
  // Clears what an earlier call left, since the parser only ever sets flags and adds keys.
  notes = FirstWinsNotes{};
  json_detail::Parser<false, true> parser(text, &notes);
  Json out;
  if (!parser.document(out)) {
    return std::unexpected(json_detail::with_position(parser.error, text, parser.error_pos));
  }
  // The string notes live in the parser and are copied only on success. After a failure these two
  // keep their reset state, while repeated keys and out-of-range numbers met before the error are
  // already noted.
  notes.lone_surrogate = parser.string_notes().lone_surrogate;
  notes.nul = parser.string_notes().nul;
  return out;
}

}  // namespace json
}  // namespace mirbex::common
