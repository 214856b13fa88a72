#include "mirbex/tunnel/relay/roster.hpp"

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/tunnel/channel/sink.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kAttempts = 3;

using Roster = std::expected<std::vector<RosterEntry>, db::DbError>;
using Evicted = std::expected<bool, db::DbError>;

// Each keeps its result in `out`: the race with its limit (within) runs
// work without a result.
asio::awaitable<void> roster_into(std::shared_ptr<DeviceRegistry> registry,
                                  std::shared_ptr<std::optional<Roster>> out) {
  Roster got;
  got = co_await registry->roster();
  *out = std::move(got);
}

asio::awaitable<void> evict_into(std::shared_ptr<DeviceRegistry> registry,
                                 std::shared_ptr<std::optional<Evicted>> out) {
  Evicted got;
  got = co_await registry->evict_one_retained();
  *out = std::move(got);
}

}  // namespace

asio::awaitable<Declared> declare_roster(std::shared_ptr<DeviceRegistry> registry, RelayHandle relay,
                                         DeclareLimits limits) {
  Declared result;
  std::uint32_t attempt = 1;
  for (;;) {
    result.epoch = registry->roster_epoch();
    auto roster = std::make_shared<std::optional<Roster>>();
    (void)co_await common::async::within(nullptr, limits.read, roster_into(registry, roster));
    if (!roster->has_value()) {
      common::log_event(*logger(), spdlog::level::err,
                        "reading the device roster took too long; nothing was declared", {});
      result.devices.reset();
      result.outcome = std::unexpected(RequestError{RequestError::Kind::Offline});
      break;
    }
    if (!**roster) {
      const std::string error = (*roster)->error().to_string();
      common::log_event(*logger(), spdlog::level::err,
                        "the device roster cannot be read; nothing was declared", {{"error", error}});
      result.devices.reset();
      result.outcome = std::unexpected(RequestError{RequestError::Kind::Offline});
      break;
    }
    auto entries = std::make_shared<const std::vector<RosterEntry>>(std::move(***roster));
    result.devices = entries->size();
    const std::function<std::string(std::uint32_t)> build = [entries](std::uint32_t rid) {
      return ctl::devices_set(rid, *entries);
    };
    RequestOutcome answer;
    answer = co_await relay.request(build, limits.answer);
    if (answer) {
      result.outcome = {};
      break;
    }
    result.outcome = std::unexpected(answer.error());
    const auto& refusal = answer.error();
    if (refusal.kind != RequestError::Kind::Refused || refusal.code != ErrCode::TooManyDevices ||
        attempt >= kAttempts)
      break;
    auto evicted = std::make_shared<std::optional<Evicted>>();
    (void)co_await common::async::within(nullptr, limits.evict, evict_into(registry, evicted));
    if (!evicted->has_value() || !**evicted || !***evicted) break;
    common::log_event(*logger(), spdlog::level::warn,
                      "the roster is full; dropped the longest-retained device from it",
                      {{"devices", entries->size()}});
    ++attempt;
  }
  co_return result;
}

asio::awaitable<bool> sweep_pass(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<ChannelSink> sink,
                                 std::int64_t now_ms) {
  std::function<void(const DeviceId&)> expired = [sink](const DeviceId& id) {
    if (sink) sink->device_expired(id);
  };
  std::expected<bool, db::DbError> swept;
  swept = co_await registry->sweep_telling(now_ms, std::move(expired));
  bool changed = false;
  if (!swept) {
    const std::string error = swept.error().to_string();
    common::log_event(*logger(), spdlog::level::err, "the hourly device sweep failed", {{"error", error}});
  } else {
    changed = *swept;
  }
  co_return changed;
}

}  // namespace mirbex::tunnel
