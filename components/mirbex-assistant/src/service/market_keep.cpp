// The user's answers to the marketplace: uninstalling a market assistant,
// keeping a revoked one, acknowledging a held conversation.

#include "log.hpp"
#include "mirbex/assistant/service.hpp"
#include "service/id_locks.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

// Turns three user decisions into changes of the stored install and hold records, passing database
// errors on as service errors. Uninstalling runs under the install lock and deletes the assistant
// before its install record, so a failure midway leaves a record from which the uninstall can be
// repeated. Keeping and acknowledging change stored state without taking that lock.
AssistantAwaitable<> AssistantService::uninstall_market_assistant(std::string item_id) {
  auto installing = co_await detail::lock_installs();
  auto record = co_await market_installs_->get_install("assistant", item_id);
  if (!record) co_return std::unexpected(AssistantError::from_db(record.error()));
  if (!*record) co_return std::unexpected(AssistantError::not_found("marketplace install not found"));
  const auto key = (*record)->assistant_key;
  if (key) {
    auto deleted = co_await delete_assistant(*key);
    // NotFound is no obstacle: an earlier attempt may have deleted the assistant and then failed
    // on the record. The leftover rows and assets are cleared here instead; another error stops
    // before the record is touched.
    if (!deleted) {
      if (deleted.error().kind() != AssistantError::Kind::NotFound)
        co_return std::unexpected(std::move(deleted.error()));
      if (auto dropped = co_await drop_definition_rows(*key); !dropped)
        co_return std::unexpected(std::move(dropped.error()));
      co_await cleanup_user_assets(*key);
    }
  }
  auto removed = co_await market_installs_->delete_install("assistant", (*record)->item_id);
  if (!removed) co_return std::unexpected(AssistantError::from_db(removed.error()));
  // Holds are closed only once the record is gone, so a failed uninstall leaves them standing.
  if (key) co_await close_market_holds_of(*key);
  common::log_event(*market_logger(), spdlog::level::info, "marketplace assistant uninstalled",
                    {{"item_id", (*record)->item_id}});
  co_return AssistantResult<>();
}

AssistantAwaitable<api_types::market::MarketInstallRecord> AssistantService::keep_revoked_market_assistant(
    std::string item_id) {
  auto record = co_await market_installs_->get_install("assistant", item_id);
  if (!record) co_return std::unexpected(AssistantError::from_db(record.error()));
  if (!*record) co_return std::unexpected(AssistantError::not_found("marketplace install not found"));
  // "revoked_kept" falls through both branches, so repeating the request succeeds without a second
  // write. The switch-off matches "revoked" exactly and therefore passes over a kept assistant.
  if ((*record)->status == "revoked") {
    auto kept = co_await market_installs_->mark_kept("assistant", item_id);
    if (!kept) co_return std::unexpected(AssistantError::from_db(kept.error()));
    common::log_event(*market_logger(), spdlog::level::info,
                      "a revoked marketplace assistant was kept on request", {{"item_id", item_id}});
  } else if ((*record)->status != "revoked_kept") {
    co_return std::unexpected(AssistantError::market_refused("not_revoked"));
  }
  // Read again so that the answer shows the status just written. The record can be missing now,
  // because an uninstall may run between the two reads.
  auto again = co_await market_installs_->get_install("assistant", item_id);
  if (!again) co_return std::unexpected(AssistantError::from_db(again.error()));
  if (!*again) co_return std::unexpected(AssistantError::not_found("marketplace install not found"));
  co_return install_record(**again);
}

AssistantAwaitable<> AssistantService::acknowledge_market_hold(std::string conversation_id) {
  auto changed = co_await market_installs_->acknowledge_hold(conversation_id);
  if (!changed) co_return std::unexpected(AssistantError::from_db(changed.error()));
  // A false result means that no hold was changed, which the caller gets as not found rather than
  // as success.
  if (!*changed) co_return std::unexpected(AssistantError::not_found("conversation is not held"));
  common::log_event(*market_logger(), spdlog::level::info,
                    "a conversation held after a revocation was acknowledged",
                    {{"conversation_id", conversation_id}});
  co_return AssistantResult<>();
}

}  // namespace mirbex::assistant
