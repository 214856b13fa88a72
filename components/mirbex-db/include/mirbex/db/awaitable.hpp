#pragma once
// What an awaitable database operation gives: its value or a DbError. Kept
// apart so that repository interfaces need neither the pool nor the
// connection headers.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

template <class T>
using DbAwaitable = boost::asio::awaitable<std::expected<T, DbError>>;

}  // namespace mirbex::db
