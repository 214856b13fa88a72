#pragma once
// How a failed store call may pass, as the store judges it
// (db::DbError::store_fault): not at all, once the store answers again (a
// lock another process holds, an I/O error that may pass), or once the disk
// has room. Errors of the components above the store keep it, so that the
// HTTP boundary answers 503 or 507 (ApiError::StoreFailed) instead of 500,
// and a road that can wait tries again.

#include <cstdint>

namespace mirbex::common {

enum class StoreFault : std::uint8_t { None, Passing, Full };

}  // namespace mirbex::common
