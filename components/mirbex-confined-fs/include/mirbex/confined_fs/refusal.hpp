#pragma once
// Why a request for a path below a root is refused.

#include <cstdint>

namespace mirbex::confined_fs {

// A request path that cannot be asked for at all.
enum class PathRefusal : std::uint8_t {
  Malformed = 0,  // empty where not allowed, too long, or a badly spelled name
  Hidden = 1,     // a component starts with "."
};

// The failure of every file-system operation of this component.
enum class FsRefusal : std::uint8_t {
  NotFound = 0,     // absent, refused by a rule, or of the wrong kind
  Unavailable = 1,  // the system failed in another way, or a listing ran out of time
  TooLarge = 2,     // a read of a file over the read limit
};

// The refusal a system error number stands for: ENOENT, ENXIO, ENODEV,
// ENOTDIR, ELOOP, ENAMETOOLONG, EOPNOTSUPP and EXDEV (a mount the kernel
// refused to cross) are NotFound; anything else is Unavailable.
FsRefusal refusal_of_errno(int error) noexcept;

}  // namespace mirbex::confined_fs
