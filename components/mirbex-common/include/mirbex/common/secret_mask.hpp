#pragma once
// Masks shown to clients in place of secrets, recognition of a mask handed
// back, and the environment variable names that hold a target (URL, endpoint,
// host, proxy, Node.js options) rather than a credential.

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common {

// "" for "", "***" for 1 to 4 characters, else "***" and the last four
// characters (Unicode scalar values, never a split UTF-8 sequence).
std::string mask_secret(std::string_view secret);

// True when `submitted` is exactly the mask of a non-empty `stored` secret.
bool is_mask_of(std::string_view submitted, std::string_view stored);

// True when the upper-cased name equals "NODE_OPTIONS" or contains "URL",
// "ENDPOINT", "HOST" or "PROXY".
bool is_target_env_name(std::string_view name);

// Whether `submitted` changes where the target variable `name` points
// (always false for names that are not target names).
bool env_target_moved(std::string_view name, std::string_view submitted,
                      const std::optional<std::string>& stored);

}  // namespace mirbex::common
