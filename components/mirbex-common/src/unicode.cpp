#include "mirbex/common/unicode.hpp"

#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <vector>

#include "mirbex/common/log.hpp"
#include "mirbex/common/shared_library.hpp"

// ICU's functions carry its major version in their names (u_charType is
// u_charType_72): the headers rename them, so the name a header gives is the
// one to look up.
#define MIRBEX_UNICODE_NAME_TEXT(name) #name
#define MIRBEX_UNICODE_NAME(name) MIRBEX_UNICODE_NAME_TEXT(name)

namespace mirbex::common::unicode {

struct Library::Functions {
  decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&::u_strToLower) lower = nullptr;
  decltype(&::u_strToUpper) upper = nullptr;
  decltype(&::u_hasBinaryProperty) binary_property = nullptr;
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_getIntPropertyValue) int_property = nullptr;
};

namespace {

const ComponentLogger unicode_logger{"mirbex_common::unicode"};

constexpr UChar32 kReplacementCharacter = 0xFFFD;

// UTF-16 text; the length the function needed when the first try was short.
template <class Fill>
std::u16string utf16_from(Fill fill, std::size_t first_guess) {
  std::u16string out(first_guess, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = fill(out.data(), static_cast<std::int32_t>(out.size()), status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = fill(out.data(), static_cast<std::int32_t>(out.size()), status);
  }
  if (U_FAILURE(status) || length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::int8_t ascii_char_type(char32_t c) {
  if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
  if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
  if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
  if (c == ' ') return U_SPACE_SEPARATOR;
  if (c == '_') return U_CONNECTOR_PUNCTUATION;
  if (c < 0x20 || c == 0x7F) return U_CONTROL_CHAR;
  return U_UNASSIGNED;
}

}  // namespace

Library::Library(const std::string& soname) {
  auto bind_all = [](const SharedLibrary& library, Functions& f) {
    return std::vector<std::expected<void, std::string>>{
        library.bind(f.from_utf8, MIRBEX_UNICODE_NAME(u_strFromUTF8WithSub)),
        library.bind(f.to_utf8, MIRBEX_UNICODE_NAME(u_strToUTF8WithSub)),
        library.bind(f.lower, MIRBEX_UNICODE_NAME(u_strToLower)),
        library.bind(f.upper, MIRBEX_UNICODE_NAME(u_strToUpper)),
        library.bind(f.binary_property, MIRBEX_UNICODE_NAME(u_hasBinaryProperty)),
        library.bind(f.char_type, MIRBEX_UNICODE_NAME(u_charType)),
        library.bind(f.int_property, MIRBEX_UNICODE_NAME(u_getIntPropertyValue)),
    };
  };
  auto loaded = SharedLibrary::load<Functions>(soname, bind_all);
  if (loaded)
    functions_ = std::make_unique<Functions>(*loaded);
  else
    error_ = std::move(loaded.error());
}

Library::~Library() = default;

std::string Library::default_soname() { return "libicuuc.so." MIRBEX_UNICODE_NAME(U_ICU_VERSION_MAJOR_NUM); }

const Library& Library::process() {
  static const Library library(default_soname());
  static const bool reported = [] {
    if (library.error())
      unicode_logger()->error("unicode: {}; case mapping and character properties cover ASCII only",
                              *library.error());
    return true;
  }();
  (void)reported;
  return library;
}

std::string Library::to_lower(std::string_view utf8, CaseRules rules) const {
  return case_mapped(utf8, rules, false);
}

std::string Library::to_upper(std::string_view utf8, CaseRules rules) const {
  return case_mapped(utf8, rules, true);
}

bool Library::has_binary_property(char32_t c, UProperty property) const {
  if (!functions_) return false;
  return functions_->binary_property(static_cast<UChar32>(c), property) != 0;
}

std::int8_t Library::char_type(char32_t c) const {
  if (!functions_) return ascii_char_type(c);
  return functions_->char_type(static_cast<UChar32>(c));
}

std::int32_t Library::int_property_value(char32_t c, UProperty property) const {
  if (!functions_) return 0;
  return functions_->int_property(static_cast<UChar32>(c), property);
}

std::string Library::case_mapped(std::string_view utf8, CaseRules rules, bool upper) const {
  if (!functions_) {
    std::string out(utf8);
    for (char& c : out) c = upper ? ascii_upper(c) : ascii_lower(c);
    return out;
  }
  if (utf8.empty()) return {};
  const Functions& f = *functions_;
  const auto source = utf16_from(
      [&](UChar* dest, std::int32_t capacity, UErrorCode& status) {
        std::int32_t length = 0;
        f.from_utf8(dest, capacity, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                    kReplacementCharacter, nullptr, &status);
        return length;
      },
      utf8.size());
  const char* locale = rules == CaseRules::Root ? "" : nullptr;
  const auto mapped = utf16_from(
      [&](UChar* dest, std::int32_t capacity, UErrorCode& status) {
        const auto map = upper ? f.upper : f.lower;
        return map(dest, capacity, source.data(), static_cast<std::int32_t>(source.size()), locale, &status);
      },
      source.size() + 8);
  std::string out(mapped.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  f.to_utf8(out.data(), static_cast<std::int32_t>(out.size()), &length, mapped.data(),
            static_cast<std::int32_t>(mapped.size()), kReplacementCharacter, nullptr, &status);
  if (U_FAILURE(status) || length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_lower(std::string_view utf8, CaseRules rules) {
  return Library::process().to_lower(utf8, rules);
}

std::string to_upper(std::string_view utf8, CaseRules rules) {
  return Library::process().to_upper(utf8, rules);
}

bool has_binary_property(char32_t c, UProperty property) {
  return Library::process().has_binary_property(c, property);
}

std::int8_t char_type(char32_t c) { return Library::process().char_type(c); }

std::uint32_t category_mask(char32_t c) { return U_MASK(char_type(c)); }

std::int32_t int_property_value(char32_t c, UProperty property) {
  return Library::process().int_property_value(c, property);
}

}  // namespace mirbex::common::unicode

#undef MIRBEX_UNICODE_NAME
#undef MIRBEX_UNICODE_NAME_TEXT
