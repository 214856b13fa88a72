/*
 * Words the error for a name that matches no known variant.
 */
#include "mirbex/common/enums.hpp"

#include <string>

#include "mirbex/common/text.hpp"

namespace mirbex::common::record {

std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 0) return "no variants";
  if (count >= 3) out.append("one of ");
  // For the names a, b and c: one gives a, two give a or b, three give one of a, b, c, with each
  // name in backticks.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(count == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

std::string unknown_variant(std::string_view given, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `";
  out.append(text::quoted_start(given));
  out.append("`, expected ");
  out.append(expected_names(names, count));
  return out;
}

}  // namespace mirbex::common::record
