/*
 * Checks JSON text and JSONB blobs byte by byte, and gives a SQLite connection its own
 * two-argument json_valid and its own unixepoch. json_valid picks among the text and blob checks
 * by the bits of its flags argument. The text check is a recursive descent that moves one position
 * forward, and the JSONB walk hands it the number and escaped-text payloads it meets. unixepoch
 * gets its instant from SQLite's julianday, run as a nested statement on the same connection. One
 * cached "now" per connection is shared by unixepoch and a statement trace callback, so
 * register_functions has to install the two together.
 */
#include "database/functions.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirbex/common/text.hpp"

namespace mirbex::db::detail {
namespace {

// ---------------------------------------------------------------- JSON text

constexpr int kMaxDepth = 1000;  // nesting limit of SQLite's JSON parser

// Serves one run() over one text, since nothing resets the position. The parse functions share a
// convention: each starts with pos_ on the first byte of its construct and, on true, leaves it
// just behind the last one. After false the position means nothing, and the whole check ends.
class TextValidator {
 public:
  TextValidator(std::string_view s, bool json5) : s_(s), json5_(json5) {}

  bool run() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return ok_ && pos_ == s_.size();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Gives 0 past the end, so lookahead needs no bounds check of its own. A NUL byte in the text
  // gives 0 as well, so parse_string asks at_end() to tell the two apart.
  unsigned char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? static_cast<unsigned char>(s_[pos_ + ahead]) : 0;
  }
  bool starts_with(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }

  // Length of a JSON5 white-space character at the position (0 when none).
  std::size_t json5_space() const {
    unsigned char c = peek();
    if (c == 0x0b || c == 0x0c) return 1;
    static constexpr std::string_view kMulti[] = {
        "\xc2\xa0",     "\xef\xbb\xbf", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe1\x9a\x80",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a"};
    for (auto m : kMulti) {
      if (starts_with(m)) return m.size();
    }
    return 0;
  }

  void skip_ws() {
    for (;;) {
      unsigned char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        continue;
      }
      if (!json5_) return;
      if (std::size_t n = json5_space()) {
        pos_ += n;
        continue;
      }
      // Stops on the newline itself, which the next round takes as white space; a comment may also
      // end with the text.
      if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') ++pos_;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          ok_ = false;
          pos_ = s_.size();
          return;
        }
        pos_ = end + 2;
        continue;
      }
      return;
    }
  }

  bool value(int depth) {
    // Bounds the recursion, and with it the stack: the outermost value has depth 0, and a value at
    // depth 1000 is refused whatever it is.
    if (depth >= kMaxDepth) return false;
    unsigned char c = peek();
    switch (c) {
      case '{':
        return parse_object(depth);
      case '[':
        return parse_array(depth);
      case '"':
        return parse_string('"');
      case '\'':
        return json5_ && parse_string('\'');
      default:
        break;
    }
    // Only the prefix is compared. In "truex" the position stops at the x, which the caller
    // refuses because it is neither a separator, a closing bracket nor the end.
    if (starts_with("true")) return keyword(4);
    if (starts_with("false")) return keyword(5);
    if (starts_with("null")) return keyword(4);
    // Everything unrecognised lands here too, including the end of the text; parse_number refuses
    // what does not start a number.
    return parse_number();
  }

  bool keyword(std::size_t n) {
    pos_ += n;
    return true;
  }

  bool parse_object(int depth) {
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!key()) return false;
      skip_ws();
      if (peek() != ':') return false;
      ++pos_;
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Takes the trailing comma of {a:1,}. Strict JSON goes round again instead, and key()
        // refuses the '}'.
        if (json5_ && peek() == '}') {
          ++pos_;
          return true;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool parse_array(int depth) {
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // An empty slot as in [1,,2] fails here, because a comma starts no value; so does strict
      // [1,], where the bracket is met.
      if (!value(depth + 1)) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (json5_ && peek() == ']') {
          ++pos_;
          return true;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool key() {
    unsigned char c = peek();
    if (c == '"') return parse_string('"');
    if (!json5_) return false;
    if (c == '\'') return parse_string('\'');
    // An ECMAScript identifier name; any non-ASCII byte counts as a letter.
    auto ident_start = [](unsigned char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '$' || ch >= 0x80;
    };
    if (!ident_start(c)) return false;
    while (!at_end() && (ident_start(peek()) || (peek() >= '0' && peek() <= '9'))) ++pos_;
    return true;
  }

  static bool is_hex(unsigned char c) { return common::text::hex_value(static_cast<char>(c)) >= 0; }

  // Walks to the closing quote without decoding. Bytes from 0x80 up pass as they are, so UTF-8 is
  // not checked here.
  bool parse_string(char quote) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return false;
      unsigned char c = peek();
      if (c == static_cast<unsigned char>(quote)) {
        ++pos_;
        return true;
      }
      if (c < 0x20 && !json5_) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      unsigned char e = peek();
      // A text that ends right after a backslash would otherwise be read as an escaped NUL.
      if (at_end()) return false;
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          continue;
        case 'u':
          for (int i = 1; i <= 4; ++i) {
            if (!is_hex(peek(i))) return false;
          }
          // Steps over the u and its four hex digits. The digits are checked one by one, and
          // surrogate halves are not matched up.
          pos_ += 5;
          continue;
        default:
          break;
      }
      // The escapes below belong to JSON5 alone, among them the backslash before a line end, which
      // continues the string on the next line.
      if (!json5_) return false;
      if (e == '\'' || e == 'v' || e == '\n') {
        ++pos_;
        continue;
      }
      if (e == '0') {
        // "\0" stands for NUL only when no digit follows, so "\01" is refused instead of being
        // read as an octal escape.
        if (peek(1) >= '0' && peek(1) <= '9') return false;
        ++pos_;
        continue;
      }
      if (e == 'x') {
        if (!is_hex(peek(1)) || !is_hex(peek(2))) return false;
        pos_ += 3;
        continue;
      }
      if (e == '\r') {
        // CR LF counts as one line end, so both bytes are skipped together.
        pos_ += peek(1) == '\n' ? 2 : 1;
        continue;
      }
      if (starts_with("\xe2\x80\xa8") || starts_with("\xe2\x80\xa9")) {
        pos_ += 3;
        continue;
      }
      return false;
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool parse_number() {
    unsigned char c = peek();
    if (c == '-' || (json5_ && c == '+')) {
      ++pos_;
      // The character is read again behind the sign, since the tests below look at the first
      // character of the number proper.
      c = peek();
    }
    if (json5_) {
      if (starts_with("Infinity")) return keyword(8);
      if (starts_with("NaN")) return keyword(3);
      if (c == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
        pos_ += 2;
        std::size_t start = pos_;
        while (is_hex(peek())) ++pos_;
        // At least one digit has to follow, so "0x" alone is refused. A hex number takes no
        // fraction or exponent.
        return pos_ > start;
      }
    }
    bool int_digits = false;
    if (c == '0') {
      ++pos_;
      int_digits = true;
      if (peek() >= '0' && peek() <= '9') return false;  // no leading zeros
    } else if (c >= '1' && c <= '9') {
      digits();
      int_digits = true;
    } else if (!(json5_ && c == '.')) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      bool frac = digits();
      // With JSON5, "1." passes because integer digits came first, and "." fails for want of
      // digits on either side; strict JSON needs digits behind the point in every case.
      if (!frac && !(json5_ && int_digits)) return false;  // JSON5 allows "1." and ".5", not "."
      if (!frac && !int_digits) return false;
    } else if (!int_digits) {
      return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  bool json5_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ---------------------------------------------------------------- JSONB

enum : unsigned {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt = 3,
  kInt5 = 4,
  kFloat = 5,
  kFloat5 = 6,
  kText = 7,
  kTextJ = 8,
  kText5 = 9,
  kTextRaw = 10,
  kArray = 11,
  kObject = 12,
};

// Decodes the element header at `pos`: its type, header length and payload size.
bool jsonb_header(std::string_view b, std::size_t pos, unsigned& type, std::size_t& hdr,
                  std::uint64_t& size) {
  // The low four bits of the first byte are the type, the high four the size or the width of a
  // size that follows. For the bytes c7 14 the type is 7 and the size nibble 12, so one more byte
  // holds the size: a header of 2 bytes and a payload of 20.
  if (pos >= b.size()) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  unsigned char h = static_cast<unsigned char>(b[pos]);
  type = h & 0x0f;
  unsigned sz = h >> 4;
  std::size_t extra = 0;
  if (sz <= 11) {
    size = sz;
  } else {
    extra = sz == 12 ? 1 : sz == 13 ? 2 : sz == 14 ? 4 : 8;
    if (pos + 1 + extra > b.size()) return false;
    size = 0;
    for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | byte(pos + 1 + i);
  }
  hdr = 1 + extra;
  // The header is known to fit by now, so the subtraction cannot wrap. Adding the size to the
  // position instead could overflow, as an eight-byte size may hold any value.
  return type <= kObject && size <= b.size() - pos - hdr;
}

bool jsonb_element(std::string_view b, std::size_t pos, std::size_t& next, int depth);

bool payload_is_json_number(std::string_view p, bool json5, bool must_be_int) {
  if (p.empty()) return false;
  // Strict integers are checked by hand, because the text check would also let through fractions
  // and exponents. "-0" passes, while "-" and "007" do not.
  if (must_be_int && !json5) {
    std::size_t i = p[0] == '-' ? 1 : 0;
    if (i >= p.size()) return false;
    if (p[i] == '0' && p.size() > i + 1) return false;
    for (; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
  }
  // The text check accepts any JSON value, so the first character has to show that this one is a
  // number; "true" or "[1]" is turned away by it.
  return TextValidator(p, json5).run() && (p[0] == '-' || p[0] == '+' || p[0] == '.' ||
                                           (p[0] >= '0' && p[0] <= '9') || p[0] == 'I' || p[0] == 'N');
}

bool jsonb_element(std::string_view b, std::size_t pos, std::size_t& next, int depth) {
  if (depth >= kMaxDepth) return false;
  unsigned type = 0;
  std::size_t hdr = 0;
  std::uint64_t size = 0;
  if (!jsonb_header(b, pos, type, hdr, size)) return false;
  std::size_t start = pos + hdr;
  std::size_t end = start + static_cast<std::size_t>(size);
  std::string_view p = b.substr(start, static_cast<std::size_t>(size));
  // Set before the payload is looked at, so it means something to the caller only when the result
  // is true.
  next = end;
  switch (type) {
    case kNull:
    case kTrue:
    case kFalse:
      return size == 0;
    case kInt:
      return payload_is_json_number(p, false, true);
    case kInt5:
    case kFloat5:
      return payload_is_json_number(p, true, false);
    case kFloat:
      return payload_is_json_number(p, false, false);
    case kText:
      for (unsigned char c : p) {
        if (c == '"' || c == '\\' || c < 0x20) return false;
      }
      return true;
    case kTextJ:
    case kText5: {
      // Quotes are put around the payload so that the string rules apply to it. A bare quote
      // inside ends the string early: a"b becomes "a"b", and the bytes left over make the check
      // fail.
      std::string quoted = "\"";
      quoted.append(p);
      quoted += '"';
      return TextValidator(quoted, type == kText5).run();
    }
    case kTextRaw:
      return true;
    case kArray:
    case kObject: {
      std::size_t count = 0;
      // Each element takes at least its header byte, so the loop always advances.
      for (std::size_t at = start; at < end; ++count) {
        std::size_t after = 0;
        // Objects store label and value in turn, so elements 0, 2, 4 and so on are labels and must
        // have one of the four text types.
        if (type == kObject && count % 2 == 0) {
          unsigned kt = 0;
          std::size_t kh = 0;
          std::uint64_t ks = 0;
          if (!jsonb_header(b, at, kt, kh, ks) || kt < kText || kt > kTextRaw) return false;
        }
        // Cutting the view at the container's end keeps a child from reaching past its parent,
        // while positions still count from the start of the blob.
        if (!jsonb_element(b.substr(0, end), at, after, depth + 1)) return false;
        at = after;
      }
      return type == kArray || count % 2 == 0;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------- functions

void json_valid_2(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_value* x = argv[0];
  sqlite3_int64 flags = sqlite3_value_int64(argv[1]);
  // Checked before the value, so flags out of range are an error even when the value is NULL.
  if (flags < 1 || flags > 15) {
    sqlite3_result_error(ctx, "FLAGS parameter to json_valid() must be between 1 and 15", -1);
    return;
  }
  int type = sqlite3_value_type(x);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  bool valid = false;
  // Blobs are held only against the JSONB bits (8 for the full walk, 4 for the outer header) and
  // other values only against the text bits (1 strict, 2 JSON5). A blob with flags 3 therefore
  // gives 0.
  if (type == SQLITE_BLOB) {
    const auto* data = static_cast<const char*>(sqlite3_value_blob(x));
    std::string_view blob(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(x)));
    if ((flags & 8) != 0 && is_jsonb(blob, true)) valid = true;
    if (!valid && (flags & 4) != 0 && is_jsonb(blob, false)) valid = true;
  } else {
    // A number is converted to its text here, and the byte count has to be asked for afterwards,
    // so that it is the length of that text.
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(x));
    std::string_view text(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(x)));
    if ((flags & 1) != 0 && is_json_text(text, false)) valid = true;
    if (!valid && (flags & 2) != 0 && is_json_text(text, true)) valid = true;
  }
  sqlite3_result_int(ctx, valid ? 1 : 0);
}

bool is_subsec(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return t != nullptr && (sqlite3_stricmp(t, "subsec") == 0 || sqlite3_stricmp(t, "subsecond") == 0);
}

// "now" is one instant for a whole statement run, as in SQLite's own date
// functions: the first call in a run reads the clock, later calls of the same
// run reuse it. A statement trace callback marks the start of every run.
struct NowCache {
  bool valid = false;
  bool reading = false;   // our own nested statement must not reset the cache
  sqlite3_int64 ijd = 0;  // Julian day in integer milliseconds
};

int on_statement_start(unsigned, void* ctx, void*, void* sql) {
  auto* cache = static_cast<NowCache*>(ctx);
  // A trigger program runs inside its statement and shares its instant; its
  // trace text is a comment.
  const char* text = static_cast<const char*>(sql);
  const bool trigger = text != nullptr && text[0] == '-' && text[1] == '-';
  // Only marks the instant as stale; the clock is read when a call next needs "now", so statements
  // without one cost no read.
  if (!cache->reading && !trigger) cache->valid = false;
  return 0;
}

bool is_now(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return t != nullptr && sqlite3_stricmp(t, "now") == 0;
}

// Evaluates julianday(args...) on the connection; nullptr stands for "now".
bool julian_ms(sqlite3_context* ctx, const std::vector<sqlite3_value*>& args, bool& is_null,
               sqlite3_int64& ijd) {
  auto* cache = static_cast<NowCache*>(sqlite3_user_data(ctx));
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const bool needs_now = args.empty() || args.front() == nullptr;
  if (needs_now && !cache->valid) {
    // The nested statement fires the trace callback as well; the flag keeps that start from being
    // taken for a new run of the outer statement.
    cache->reading = true;
    sqlite3_stmt* now_stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT julianday('now')", -1, &now_stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(now_stmt);
    if (rc == SQLITE_ROW) {
      // Adding 0.5 before the cut to an integer rounds to the nearest millisecond, since the day
      // fraction is seldom exact in a double.
      cache->ijd = static_cast<sqlite3_int64>(sqlite3_column_double(now_stmt, 0) * 86400000.0 + 0.5);
      cache->valid = true;
    }
    sqlite3_finalize(now_stmt);
    cache->reading = false;
    if (!cache->valid) {
      sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
      return false;
    }
  }
  // "now" alone is the instant itself: no statement to evaluate (the rows a
  // new database is given stamp some forty of them).
  if (args.size() <= 1 && needs_now) {
    is_null = false;
    ijd = cache->ijd;
    return true;
  }
  std::string sql = "SELECT julianday(";
  const std::size_t n = args.empty() ? 1 : args.size();
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  cache->reading = true;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    cache->reading = false;
    sqlite3_result_error_code(ctx, rc);
    sqlite3_finalize(stmt);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int index = static_cast<int>(i) + 1;
    if (args.empty() || args[i] == nullptr) {
      // julianday takes a plain number as a Julian day, so the cached instant goes in as one and
      // the modifiers in the later arguments apply to it.
      sqlite3_bind_double(stmt, index, static_cast<double>(cache->ijd) / 86400000.0);
    } else {
      sqlite3_bind_value(stmt, index, args[i]);
    }
  }
  rc = sqlite3_step(stmt);
  cache->reading = false;
  if (rc != SQLITE_ROW) {
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    sqlite3_finalize(stmt);
    return false;
  }
  // NULL is how julianday answers a time or modifier it cannot read; ijd is then of no use, and
  // the caller returns NULL.
  is_null = sqlite3_column_type(stmt, 0) == SQLITE_NULL;
  ijd = static_cast<sqlite3_int64>(sqlite3_column_double(stmt, 0) * 86400000.0 + 0.5);
  sqlite3_finalize(stmt);
  return true;
}

void unixepoch_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  bool subsec = false;
  std::vector<sqlite3_value*> args;  // nullptr stands for the time value "now"
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (is_subsec(argv[i])) {
      subsec = true;
      // In first place "subsec" also stands for the time value, so unixepoch('subsec') is the
      // current time with its fraction. Elsewhere it only sets the flag and is dropped from the
      // arguments.
      if (i == 0) args.push_back(nullptr);
      continue;
    }
    args.push_back(i == 0 && is_now(argv[i]) ? nullptr : argv[i]);
  }
  bool is_null = false;
  sqlite3_int64 ijd = 0;
  if (!julian_ms(ctx, args, is_null, ijd)) return;
  if (is_null) {
    sqlite3_result_null(ctx);
    return;
  }
  constexpr sqlite3_int64 kUnixEpochJdMs = 210866760000000LL;
  if (subsec) {
    sqlite3_result_double(ctx, static_cast<double>(ijd - kUnixEpochJdMs) / 1000.0);
  } else {
    // Each side is divided on its own so that times before 1970 round down. Half a second before
    // the epoch, 210866759999 - 210866760000 gives -1, where dividing the difference of -500 would
    // give 0.
    sqlite3_result_int64(ctx, ijd / 1000 - kUnixEpochJdMs / 1000);
  }
}

}  // namespace

bool is_json_text(std::string_view text, bool json5) { return TextValidator(text, json5).run(); }

bool is_jsonb(std::string_view blob, bool strict) {
  unsigned type = 0;
  std::size_t hdr = 0;
  std::uint64_t size = 0;
  if (!jsonb_header(blob, 0, type, hdr, size)) return false;
  // The outermost element has to fill the blob exactly; without strict that is all that is asked,
  // and nested elements go unread.
  if (hdr + size != blob.size()) return false;
  if (!strict) return true;
  std::size_t next = 0;
  return jsonb_element(blob, 0, next, 0) && next == blob.size();
}

int register_functions(sqlite3* db) {
  int rc =
      sqlite3_create_function_v2(db, "json_valid", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, json_valid_2, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  auto* cache = new NowCache();
  // Passes ownership of the cache to SQLite, which deletes it with the function. The flags leave
  // out SQLITE_DETERMINISTIC because the result can depend on the clock.
  rc = sqlite3_create_function_v2(db, "unixepoch", -1, SQLITE_UTF8 | SQLITE_INNOCUOUS, cache, unixepoch_fn,
                                  nullptr, nullptr, [](void* p) { delete static_cast<NowCache*>(p); });
  if (rc != SQLITE_OK) return rc;  // SQLite has already destroyed the cache
  // The callback borrows the cache that the function owns. A connection holds one trace callback
  // at a time, so setting another would leave "now" frozen at its first reading.
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement_start, cache);
}

}  // namespace mirbex::db::detail
