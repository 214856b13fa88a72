#include "mirbex/common/field_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mirbex/common/text.hpp"

namespace mirbex::common::bounds {

std::size_t length_in(std::string_view value, Unit unit) {
  if (unit == Unit::Bytes) return value.size();
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < value.size(); ++count)
    pos += std::max<std::size_t>(text::decode_utf8(value, pos).length, 1);
  return count;
}

std::optional<std::string> text_fault(std::string_view field, std::string_view value, std::size_t limit,
                                      Unit unit) {
  if (value.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL character", field);
  const std::size_t length = length_in(value, unit);
  if (length <= limit) return std::nullopt;
  const std::string_view units = unit == Unit::Bytes ? "bytes" : "characters";
  return fmt::format("{} is {} {}; the limit is {} {}", field, length, units, limit, units);
}

std::expected<void, ApiError> check_text(std::string_view field, std::string_view value, std::size_t limit,
                                         Unit unit) {
  auto fault = text_fault(field, value, limit, unit);
  if (!fault) return {};
  return std::unexpected(ApiError::InvalidField(std::string(field), std::move(*fault)));
}

}  // namespace mirbex::common::bounds
