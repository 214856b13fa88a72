#pragma once
// Push notices to paired phones that are away, asked of the relay over the
// link's control channel ("push.send"): the desktop names the device, the
// relay uses the push registration declared with the roster. RelayPush
// checks that the device has a registration and that the link is up right
// now, paces the desktop's own notices (a burst of 10, then one every 3
// seconds over all devices), and handles the relay's refusals: a rejected
// token clears the device's registration. Nothing is queued or retried.
//
//   auto push = std::make_shared<RelayPush>(registry, link);
//   Notice notice(device, NoticeKind::TaskDone);
//   notice.collapse(task_id).lang(stored_lang);
//   PushOutcome outcome = co_await push->notify(std::move(notice));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

class Notice {
 public:
  Notice(DeviceId device, NoticeKind kind) : device_(device), kind_(kind) {}

  // The phone's language tag: 1 to 35 ASCII letters, digits and "-"; any
  // other text leaves none. The notice is sent either way.
  Notice& lang(std::string_view text);
  // A collapse key for the relay: 1 to 32 characters of valid UTF-8; any
  // other text leaves none.
  Notice& collapse(std::string_view text);

  const DeviceId& device() const { return device_; }
  NoticeKind kind() const { return kind_; }
  const std::optional<std::string>& lang() const { return lang_; }
  const std::optional<std::string>& collapse() const { return collapse_; }

 private:
  DeviceId device_;
  NoticeKind kind_;
  std::optional<std::string> lang_;
  std::optional<std::string> collapse_;
};

struct PushOutcome {
  enum class Kind { Sent, NoToken, Unavailable, NoAnswer, Paced, Refused };
  Kind kind = Kind::Sent;
  ErrCode code = ErrCode::Unknown;        // Refused
  std::optional<std::uint64_t> retry_ms;  // Refused

  bool operator==(const PushOutcome&) const = default;
};

// Where notices are given. Several may be on their way at once.
class PushSink {
 public:
  virtual ~PushSink() = default;
  virtual boost::asio::awaitable<PushOutcome> notify(Notice notice) = 0;
};

// The relay link as notices reach it: its handle when it is online at this
// moment, nothing otherwise (never waits for it).
class OnlineLink {
 public:
  virtual ~OnlineLink() = default;
  virtual std::optional<RelayHandle> online_now() const = 0;
};

class RelayPush final : public PushSink {
 public:
  static constexpr double kPaceRate = 1.0 / 3.0;
  static constexpr double kPaceBurst = 10.0;
  static constexpr std::chrono::seconds kRequestLimit{45};
  static constexpr std::chrono::seconds kWarnEvery{60};

  // `clock` (the steady clock when empty) times the pace and its warnings.
  RelayPush(std::shared_ptr<DeviceRegistry> devices, std::shared_ptr<const OnlineLink> link,
            std::shared_ptr<common::async::Clock> clock = nullptr);

  boost::asio::awaitable<PushOutcome> notify(Notice notice) override;

 private:
  // Takes a pace token; false when the notice is to be dropped (logged).
  bool take_pace();

  std::shared_ptr<DeviceRegistry> devices_;
  std::shared_ptr<const OnlineLink> link_;
  std::shared_ptr<common::async::Clock> clock_;

  struct Pace {
    std::optional<std::chrono::steady_clock::time_point> last_warned;
    TokenBucket bucket;
    std::uint32_t dropped = 0;
  };
  std::mutex pace_mutex_;
  Pace pace_;  // guarded by pace_mutex_
};

}  // namespace mirbex::tunnel
