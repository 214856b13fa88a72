/*
 * Sorts system error numbers into two refusals: ENOENT gives NotFound, whereas EACCES or EIO falls
 * through to Unavailable.
 */
#include "mirbex/confined_fs/refusal.hpp"

#include <cerrno>

namespace mirbex::confined_fs {

FsRefusal refusal_of_errno(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EOPNOTSUPP:
    case EXDEV:
      return FsRefusal::NotFound;
    default:
      return FsRefusal::Unavailable;
  }
}

}  // namespace mirbex::confined_fs
