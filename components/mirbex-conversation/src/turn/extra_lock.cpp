// The process-wide per-conversation extra locks: an entry lives while a
// rewrite holds or waits for it.

#include "mirbex/conversation/turn/extra_lock.hpp"

namespace mirbex::conversation {

boost::asio::awaitable<ExtraRewriteGuard> lock_conversation_extra(std::string conversation_id) {
  static common::async::KeyedMutex<std::string> locks;
  co_return co_await locks.lock(std::move(conversation_id));
}

}  // namespace mirbex::conversation
