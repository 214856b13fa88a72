#pragma once
// One asynchronous lock per assistant id, keyed by the id's folded spelling
// (so that two spellings of one name wait for each other): the writes of
// one assistant that must not interleave (create, update, state change,
// import of an item, delete) take it for their run, so that a delete racing
// an update or a state change can never leave the assistant half there, and
// of two creates of one id only the winner writes its files. Writes of
// different ids never wait for each other.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "mirbex/common/async/keyed_mutex.hpp"

namespace mirbex::assistant::detail {

class IdLocks {
 public:
  // Held until the value goes.
  using Guard = common::async::KeyedMutex<std::string>::Guard;

  // The lock of the id's folded spelling; waiters of one id get it in the
  // order they asked.
  boost::asio::awaitable<Guard> lock(std::string id);
  // Holders and waiters of the id's lock right now (for tests).
  std::size_t users(std::string_view id) const;

 private:
  common::async::KeyedMutex<std::string> locks_;
};

// The process's one install lock: package-file installs, market installs,
// updates and uninstalls, and the storing of an accepted catalog hold it.
// Taken after a catalog refresh's own lock and before the catalog check lock.
boost::asio::awaitable<IdLocks::Guard> lock_installs();

}  // namespace mirbex::assistant::detail
