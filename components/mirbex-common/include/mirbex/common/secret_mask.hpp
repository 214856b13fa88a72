#pragma once
// Masks shown to clients in place of secrets, recognition of a mask handed
// back, and whether an environment handed back is the stored one.

#include <map>
#include <string>
#include <string_view>

namespace mirbex::common {

// "" for "", "***" for 1 to 4 characters, else "***" and the last four
// characters (Unicode scalar values, never a split UTF-8 sequence).
std::string mask_secret(std::string_view secret);

// True when `submitted` is exactly the mask of a non-empty `stored` secret.
bool is_mask_of(std::string_view submitted, std::string_view stored);

// Whether `fresh` is the environment `stored` handed back: the same names,
// each with its stored value or the mask of it. Any other difference (a
// variable added, removed or given a new value, whatever its name) changes
// what a launch runs with, so no stored secret may be put back into it.
bool env_kept(const std::map<std::string, std::string>& fresh,
              const std::map<std::string, std::string>& stored);

}  // namespace mirbex::common
