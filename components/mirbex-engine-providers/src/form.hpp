#pragma once
// application/x-www-form-urlencoded bodies (token grants, STS calls).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mirbex::engine_providers::detail {

// "name=value&..." with every byte but letters, digits and "*-._" escaped,
// a blank as "+".
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace mirbex::engine_providers::detail
