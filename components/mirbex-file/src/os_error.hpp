#pragma once
// The last system error (errno) as an error code.

#include <cerrno>
#include <system_error>

namespace mirbex::file::detail {

inline std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace mirbex::file::detail
