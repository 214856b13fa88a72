#pragma once
// One lock per conversation for rewrites of its `extra` text. A rewrite
// reads the row, changes one member and writes the whole text back; two of
// them running side by side would each write over the other's change. Every
// read-modify-write of a conversation's extra holds this lock from the read
// to the write, so they run one after another. The lock is awaited, never
// blocking a thread, and is process-wide: every service instance of the
// process shares it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/ai_agent/manager/acp/async_mutex.hpp"

namespace mirbex::conversation {

class ExtraRewriteGuard {
 public:
  struct Entry {
    ai_agent::manager::acp::AsyncMutex mutex;
  };
  ExtraRewriteGuard(std::shared_ptr<Entry> entry, ai_agent::manager::acp::AsyncMutex::Guard guard)
      : entry_(std::move(entry)), guard_(std::move(guard)) {}

 private:
  // Declared first, so the lock is released before the entry may go.
  std::shared_ptr<Entry> entry_;
  ai_agent::manager::acp::AsyncMutex::Guard guard_;
};

// Waits until no other rewrite of the conversation's extra runs, then holds
// the conversation's lock until the guard is dropped.
boost::asio::awaitable<ExtraRewriteGuard> lock_conversation_extra(std::string conversation_id);

}  // namespace mirbex::conversation
