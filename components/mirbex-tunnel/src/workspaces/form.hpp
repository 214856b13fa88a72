#pragma once
// The comparison form of a path text, shared by the allow-list and its
// guards (see mirbex/tunnel/workspaces.hpp for the rules).

#include <string>
#include <string_view>
#include <vector>

namespace mirbex::tunnel::path_form {

// The components of `text`: "" for the root of an absolute path, then each
// component but ".", in order. Views into `text`.
std::vector<std::string_view> components(std::string_view text);

// Whether `prefix` equals the first components of `whole`.
bool leads(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& whole);

// "\\?\UNC\x" as "\\x", "\\?\x" as "x"; anything else as it is.
std::string without_verbatim(std::string_view text);

// Whether `text` begins with "\\?\UNC\".
bool is_verbatim_unc(std::string_view text);

}  // namespace mirbex::tunnel::path_form
