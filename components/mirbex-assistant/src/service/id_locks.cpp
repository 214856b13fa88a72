/*
 * Folds an id into its key before locking or counting, so both agree on spelling, and keeps a
 * separate lock object for installs.
 */
#include "service/id_locks.hpp"

#include "mirbex/assistant/spelling.hpp"

namespace mirbex::assistant::detail {

boost::asio::awaitable<IdLocks::Guard> IdLocks::lock(std::string id) {
  std::string key = folded(id);  // named first: GCC 12 rule 1 (task.hpp)
  co_return co_await locks_.lock(std::move(key));
}

std::size_t IdLocks::users(std::string_view id) const { return locks_.users(folded(id)); }

boost::asio::awaitable<IdLocks::Guard> lock_installs() {
  // Made on the first call and shared by later ones; the constant key makes them all queue
  // together.
  static IdLocks installs;
  std::string key = "install";
  co_return co_await installs.lock(std::move(key));
}

}  // namespace mirbex::assistant::detail
