#pragma once
// Unicode case mapping and character properties from ICU's common library,
// opened on first use (see shared_library.hpp): linked normally, libicuuc,
// its 30 MB of data and the C++ runtime it brings would be mapped and
// relocated before main() by every run of the program, most of which never
// ask.
//
// Should the library be missing or incomplete, the first call logs why, once,
// and every call answers for ASCII alone: case mapping changes only A-Z and
// a-z, a character outside ASCII has no property and category Cn
// (unassigned). Nothing throws.
//
// The property constants (UCHAR_ALPHABETIC, U_GC_MN_MASK, ...) are ICU's own,
// from <unicode/uchar.h>.

#include <unicode/uchar.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common::unicode {

// Whose case rules apply: the root locale's (language-neutral), or the
// default locale's, which ICU takes from the environment (LC_ALL, LANG, ...).
enum class CaseRules { Root, DefaultLocale };

// ICU's common library, open or not.
class Library {
 public:
  // Opens `soname`; error() tells why it could not be.
  explicit Library(const std::string& soname);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library the program was built against, opened on the first call from
  // any thread (a failure is logged then) and kept.
  static const Library& process();
  // The soname of the library the program was built against.
  static std::string default_soname();

  // Null when open; else the reason, naming the library.
  const std::optional<std::string>& error() const { return error_; }

  // Full case mapping of UTF-8 text (a character may become several); an
  // ill-formed sequence becomes U+FFFD.
  std::string to_lower(std::string_view utf8, CaseRules rules) const;
  std::string to_upper(std::string_view utf8, CaseRules rules) const;
  bool has_binary_property(char32_t c, UProperty property) const;
  // The general category, a UCharCategory (U_DECIMAL_DIGIT_NUMBER, ...).
  std::int8_t char_type(char32_t c) const;
  std::int32_t int_property_value(char32_t c, UProperty property) const;

 private:
  struct Functions;
  std::string case_mapped(std::string_view utf8, CaseRules rules, bool upper) const;

  std::unique_ptr<Functions> functions_;
  std::optional<std::string> error_;
};

// The same, through Library::process().
std::string to_lower(std::string_view utf8, CaseRules rules = CaseRules::Root);
std::string to_upper(std::string_view utf8, CaseRules rules = CaseRules::Root);
bool has_binary_property(char32_t c, UProperty property);
std::int8_t char_type(char32_t c);
// The general category as a one-bit mask, to test against U_GC_*_MASK.
std::uint32_t category_mask(char32_t c);
std::int32_t int_property_value(char32_t c, UProperty property);

}  // namespace mirbex::common::unicode
