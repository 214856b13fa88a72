#include "mirbex/ai_agent/token_usage.hpp"

#include <limits>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::ai_agent {

namespace {

std::int64_t clamp_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

boost::asio::awaitable<void> insert_usage(std::shared_ptr<const db::ITokenUsageRepository> repo,
                                          db::InsertTokenUsageParams record) {
  const std::string conversation_id = record.conversation_id;
  const std::string model = record.model;
  std::expected<void, db::DbError> done;
  done = co_await repo->insert(std::move(record));
  if (!done) {
    common::log_event(
        *logger(), spdlog::level::warn, "Failed to record token usage",
        {{"conversation_id", conversation_id}, {"model", model}, {"error", done.error().to_string()}});
  }
}

}  // namespace

TokenUsageRecorder::TokenUsageRecorder(boost::asio::any_io_executor executor,
                                       std::shared_ptr<const db::ITokenUsageRepository> repo,
                                       std::string conversation_id, std::string provider_id,
                                       std::string provider_name, std::string model)
    : writes_(std::make_shared<common::async::TaskGroup>(std::move(executor), "token-usage")),
      repo_(std::move(repo)),
      conversation_id_(std::move(conversation_id)),
      provider_id_(std::move(provider_id)),
      provider_name_(std::move(provider_name)),
      model_(std::move(model)) {}

void TokenUsageRecorder::spawn_record(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                      std::uint64_t cache_creation_tokens,
                                      std::uint64_t cache_read_tokens) const {
  db::InsertTokenUsageParams record{conversation_id_,
                                    provider_id_,
                                    provider_name_,
                                    model_,
                                    clamp_count(input_tokens),
                                    clamp_count(output_tokens),
                                    clamp_count(cache_creation_tokens),
                                    clamp_count(cache_read_tokens)};
  writes_->spawn(insert_usage(repo_, std::move(record)), "token-usage-record");
}

}  // namespace mirbex::ai_agent
