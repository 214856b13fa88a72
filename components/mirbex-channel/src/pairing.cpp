#include "mirbex/channel/pairing.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "log.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::channel {
namespace {

using common::log_event;

// The event's data, or the JSON error.
template <class Payload>
ChannelResult<Json> pairing_event_data(const Payload& payload) {
  try {
    return common::record::write_json(payload);
  } catch (const std::exception& e) {
    return std::unexpected(ChannelError::json(e.what()));
  }
}

}  // namespace

std::string pairing_code_of(std::uint32_t value) { return fmt::format("{:06}", value % 1'000'000U); }

ChannelResult<std::string> generate_pairing_code() {
  std::uint32_t value = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  while (got < sizeof(value)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(value) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          ChannelError::invalid_config(std::string("RNG failure: ") + std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return pairing_code_of(value);
}

PairingService::PairingService(std::shared_ptr<const db::IChannelRepository> repo,
                               std::shared_ptr<realtime::EventBroadcaster> event_bus, Clock clock,
                               CodeSource codes)
    : repo_(std::move(repo)),
      event_bus_(std::move(event_bus)),
      clock_(clock ? std::move(clock) : Clock(&common::now_ms)),
      codes_(codes ? std::move(codes) : CodeSource(&generate_pairing_code)) {}

std::int64_t PairingService::now() const { return clock_(); }

boost::asio::awaitable<ChannelResult<std::uint64_t>> PairingService::sweep_old_codes() {
  std::expected<std::uint64_t, db::DbError> deleted;
  deleted = co_await repo_->delete_pairings_expired_before(now() - kPairingRetentionMs);
  if (!deleted) co_return std::unexpected(ChannelError(std::move(deleted.error())));
  if (*deleted > 0) {
    log_event(*pairing_logger(), spdlog::level::debug, "removed old pairing codes", {{"count", *deleted}});
  }
  co_return *deleted;
}

boost::asio::awaitable<ChannelResult<std::string>> PairingService::request_pairing(
    std::string platform_user_id, std::string platform_type, std::optional<std::string> display_name) {
  // Old codes go now and then, so that the table (and the chance that a
  // drawn code is taken) stays small.
  const std::int64_t started = now();
  std::int64_t last = last_sweep_.load();
  if (started - last >= kPairingSweepIntervalMs && last_sweep_.compare_exchange_strong(last, started)) {
    ChannelResult<std::uint64_t> swept;
    swept = co_await sweep_old_codes();
    if (!swept) {
      log_event(*pairing_logger(), spdlog::level::warn, "failed to remove old pairing codes",
                {{"error", swept.error().display()}});
    }
  }

  std::expected<std::vector<db::PairingCodeRow>, db::DbError> pending;
  pending = co_await repo_->get_pending_pairings();
  if (!pending) co_return std::unexpected(ChannelError(std::move(pending.error())));
  for (const auto& row : *pending) {
    if (row.platform_user_id != platform_user_id || row.platform_type != platform_type) continue;
    std::expected<void, db::DbError> expired;
    std::string status(to_string(PairingStatus::Expired));
    expired = co_await repo_->update_pairing_status(row.code, std::move(status));
    if (!expired) co_return std::unexpected(ChannelError(std::move(expired.error())));
    log_event(*pairing_logger(), spdlog::level::debug, "expired old pending code for user",
              {{"code", row.code}});
  }

  db::PairingCodeRow row;
  for (int attempt = 1;; ++attempt) {
    auto code = codes_();
    if (!code) co_return std::unexpected(std::move(code.error()));
    const std::int64_t at = now();
    row = db::PairingCodeRow{std::move(*code),
                             platform_user_id,
                             platform_type,
                             display_name,
                             at,
                             at + kPairingCodeLifetimeMs,
                             std::string(to_string(PairingStatus::Pending))};
    std::expected<void, db::DbError> stored;
    db::PairingCodeRow candidate = row;
    stored = co_await repo_->create_pairing(std::move(candidate));
    if (stored) break;
    // A code that is taken is drawn again; anything else ends the request.
    if (!stored.error().is_conflict() || attempt >= kPairingCodeAttempts) {
      co_return std::unexpected(ChannelError(std::move(stored.error())));
    }
  }
  log_event(
      *pairing_logger(), spdlog::level::info, "pairing code created",
      {{"code", row.code}, {"platform_user_id", row.platform_user_id}, {"platform_type", row.platform_type}});

  api_types::channel::PairingRequestedPayload payload{row.code, row.platform_user_id, row.platform_type,
                                                      row.display_name, row.expires_at};
  auto data = pairing_event_data(payload);
  if (!data) co_return std::unexpected(std::move(data.error()));
  event_bus_->broadcast(api_types::WebSocketMessage::make(kPairingRequestedEvent, std::move(*data)));
  co_return row.code;
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> PairingService::is_user_authorized(
    std::string platform_user_id, std::string platform_type) {
  std::expected<std::optional<db::AssistantUserRow>, db::DbError> user;
  user = co_await repo_->get_user_by_platform(std::move(platform_user_id), std::move(platform_type));
  if (!user) co_return std::unexpected(ChannelError(std::move(user.error())));
  std::optional<std::string> id;
  if (*user) id = std::move((*user)->id);
  co_return id;
}

boost::asio::awaitable<ChannelResult<db::PairingCodeRow>> PairingService::get_valid_pending_pairing(
    std::string code) {
  std::expected<std::optional<db::PairingCodeRow>, db::DbError> row;
  row = co_await repo_->get_pairing_by_code(code);
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  if (!row->has_value()) co_return std::unexpected(ChannelError::pairing_code_not_found(code));
  if ((*row)->status != to_string(PairingStatus::Pending)) {
    co_return std::unexpected(ChannelError::pairing_code_processed(code));
  }
  if (now() >= (*row)->expires_at) {
    std::expected<void, db::DbError> ignored;
    std::string status(to_string(PairingStatus::Expired));
    ignored = co_await repo_->update_pairing_status(code, std::move(status));
    co_return std::unexpected(ChannelError::pairing_code_expired(code));
  }
  co_return std::move(**row);
}

boost::asio::awaitable<ChannelResult<db::AssistantUserRow>> PairingService::approve_pairing(
    std::string code) {
  ChannelResult<db::PairingCodeRow> pairing;
  pairing = co_await get_valid_pending_pairing(code);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  db::AssistantUserRow user{common::generate_id(),
                            pairing->platform_user_id,
                            pairing->platform_type,
                            pairing->display_name,
                            now(),
                            std::nullopt,
                            std::nullopt};
  std::expected<void, db::DbError> done;
  db::AssistantUserRow stored = user;
  done = co_await repo_->create_user(std::move(stored));
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  std::string status(to_string(PairingStatus::Approved));
  done = co_await repo_->update_pairing_status(code, std::move(status));
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  log_event(*pairing_logger(), spdlog::level::info, "pairing approved, user created",
            {{"code", code}, {"user_id", user.id}, {"platform_user_id", user.platform_user_id}});
  api_types::channel::UserAuthorizedPayload payload{user.id, user.platform_user_id, user.platform_type,
                                                    user.display_name};
  auto data = pairing_event_data(payload);
  if (!data) co_return std::unexpected(std::move(data.error()));
  event_bus_->broadcast(api_types::WebSocketMessage::make(kUserAuthorizedEvent, std::move(*data)));
  co_return user;
}

boost::asio::awaitable<ChannelResult<void>> PairingService::reject_pairing(std::string code) {
  ChannelResult<db::PairingCodeRow> pairing;
  pairing = co_await get_valid_pending_pairing(code);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  std::expected<void, db::DbError> done;
  std::string status(to_string(PairingStatus::Rejected));
  done = co_await repo_->update_pairing_status(code, std::move(status));
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  log_event(*pairing_logger(), spdlog::level::info, "pairing rejected", {{"code", code}});
  co_return ChannelResult<void>{};
}

}  // namespace mirbex::channel
