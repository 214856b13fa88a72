#pragma once
// One lock per conversation for rewrites of its `extra` text. A rewrite
// reads the row, changes one member and writes the whole text back; two of
// them running side by side would each write over the other's change. Every
// read-modify-write of a conversation's extra holds this lock from the read
// to the write, so they run one after another. The lock is awaited, never
// blocking a thread, and is process-wide: every service instance of the
// process shares it.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "mirbex/common/async/keyed_mutex.hpp"

namespace mirbex::conversation {

using ExtraRewriteGuard = common::async::KeyedMutex<std::string>::Guard;

// Waits until no other rewrite of the conversation's extra runs, then holds
// the conversation's lock until the guard is dropped.
boost::asio::awaitable<ExtraRewriteGuard> lock_conversation_extra(std::string conversation_id);

}  // namespace mirbex::conversation
