/*
 * Supplies an after-deletion coroutine that finishes without doing anything.
 */
#include "mirbex/common/hooks.hpp"

namespace mirbex::common {

boost::asio::awaitable<void> OnConversationDelete::after_conversation_deleted(
    std::string /*conversation_id*/) {
  co_return;
}

}  // namespace mirbex::common
