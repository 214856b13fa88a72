#pragma once
// Conversion of camelCase JSON keys to snake_case, and back for texts.

#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"

namespace mirbex::common {

// userId -> user_id, HTTPServer -> http_server, v2Api -> v2_api. Only ASCII
// capitals change; every other character passes through unchanged.
std::string camel_to_snake(std::string_view text);

// base_url -> baseUrl: each "_" dropped and the ASCII letter after it made a
// capital; every other character passes through unchanged.
std::string snake_to_camel(std::string_view text);

// Renames every object key (recursively, through arrays too) with
// camel_to_snake. A member named "_meta" is kept untouched, value included.
// When two keys of one object map to the same key, the member whose original
// key is later in byte order wins. String values are never changed.
void normalize_keys_to_snake_case(Json& value);

}  // namespace mirbex::common
