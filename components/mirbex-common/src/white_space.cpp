#include "mirbex/common/white_space.hpp"

#include <cstddef>

#include "mirbex/common/text.hpp"

namespace mirbex::common {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto step = text::decode_utf8(s, i);
    if (!step.ok || !is_white_space(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

}  // namespace mirbex::common
