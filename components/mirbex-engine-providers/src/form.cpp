/*
 * Encodes name and value pairs into one form body: form_encode sets the separators and form_append
 * escapes the bytes of each part, so an '&' or '=' inside a value cannot be taken for a separator.
 */
#include "form.hpp"

namespace mirbex::engine_providers::detail {

namespace {

void form_append(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // The '&' of "a&b" becomes "%26".
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

}  // namespace

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    form_append(out, name);
    out += '=';
    form_append(out, value);
  }
  return out;
}

}  // namespace mirbex::engine_providers::detail
