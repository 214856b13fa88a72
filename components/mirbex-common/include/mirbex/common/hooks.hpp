#pragma once
// How components that keep state tied to a conversation learn that it was
// deleted. Implementations are held as shared handles and called from any
// thread.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace mirbex::common {

class OnConversationDelete {
 public:
  virtual ~OnConversationDelete() = default;

  // Clean-up before the conversation's row is removed. Failures are logged by
  // the implementation and never reach the caller.
  virtual boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) = 0;

  // Work that must follow the removal of the row; does nothing by default.
  virtual boost::asio::awaitable<void> after_conversation_deleted(std::string conversation_id);
};

}  // namespace mirbex::common
