#pragma once
// Admission of chat users: six-digit pairing codes that live ten minutes,
// approved or rejected by the desktop user; an approved code makes an
// authorised user.
//
// - A drawn code that is already stored (in any status) is drawn again, up
//   to kPairingCodeAttempts times.
// - Codes that were decided, superseded or expired are deleted
//   kPairingRetention after they expired; the sweep runs from
//   request_pairing at most once per kPairingSweepInterval.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/error.hpp"
#include "mirbex/db/models/channel.hpp"

namespace mirbex::db {
class IChannelRepository;
}
namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::channel {

inline constexpr std::int64_t kPairingCodeLifetimeMs = 600'000;
inline constexpr int kPairingCodeAttempts = 5;
inline constexpr std::int64_t kPairingRetentionMs = 24LL * 60 * 60 * 1000;
inline constexpr std::int64_t kPairingSweepIntervalMs = 60LL * 60 * 1000;

inline constexpr std::string_view kPairingRequestedEvent = "channel.pairing-requested";
inline constexpr std::string_view kUserAuthorizedEvent = "channel.user-authorized";

// Six decimal digits from four bytes of the system's random source, reduced
// modulo 1000000 and padded with zeros. A failing source is InvalidConfig
// "RNG failure: ...".
ChannelResult<std::string> generate_pairing_code();
// The code of a drawn 32-bit value.
std::string pairing_code_of(std::uint32_t value);

class PairingService {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
  using CodeSource = std::function<ChannelResult<std::string>()>;

  PairingService(std::shared_ptr<const db::IChannelRepository> repo,
                 std::shared_ptr<realtime::EventBroadcaster> event_bus, Clock clock = {},
                 CodeSource codes = {});

  boost::asio::awaitable<ChannelResult<std::string>> request_pairing(std::string platform_user_id,
                                                                     std::string platform_type,
                                                                     std::optional<std::string> display_name);
  // The `id` of the authorised user with exactly these two values.
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> is_user_authorized(
      std::string platform_user_id, std::string platform_type);
  boost::asio::awaitable<ChannelResult<db::PairingCodeRow>> get_valid_pending_pairing(std::string code);
  boost::asio::awaitable<ChannelResult<db::AssistantUserRow>> approve_pairing(std::string code);
  boost::asio::awaitable<ChannelResult<void>> reject_pairing(std::string code);
  // Deletes the codes that are done with for longer than the retention; the
  // number deleted.
  boost::asio::awaitable<ChannelResult<std::uint64_t>> sweep_old_codes();

 private:
  std::int64_t now() const;

  std::shared_ptr<const db::IChannelRepository> repo_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  Clock clock_;
  CodeSource codes_;
  std::atomic<std::int64_t> last_sweep_{0};
};

}  // namespace mirbex::channel
