#pragma once
// The inside of the device streams, shared by their source files.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/remote/push_policy.hpp"
#include "mirbex/tunnel/remote/streams.hpp"

namespace mirbex::tunnel::remote {

inline const common::ComponentLogger streams_logger{"mirbex_tunnel::remote::streams"};
inline const common::ComponentLogger push_logger{"mirbex_tunnel::remote::push_policy"};

namespace streams {

using Instant = std::chrono::steady_clock::time_point;

struct Subscription {
  std::optional<std::string> topic;  // none: the list of sessions
  bool armed = false;
  bool reopened = false;
};

// Coalesced text deltas of one subscription.
struct Staged {
  std::string session_id;
  std::string message_id;
  std::string text;
  Instant staged_at;
  std::uint64_t offset = 0;
};

struct Attached {
  rpc::Sightings sightings;
  rpc::EventSink sink;
  std::uint64_t attach_id = 0;
  rpc::SessionKey key;
};

struct LeftSightings {
  rpc::SessionKey key;
  std::optional<rpc::Sightings> sightings;
};

// The send loop of one entry; stopping it when the entry goes.
class Sender {
 public:
  Sender(std::shared_ptr<common::async::Notify> wake, common::async::TaskHandle task)
      : wake_(std::move(wake)), task_(std::move(task)) {}
  Sender(Sender&& other) noexcept : wake_(std::move(other.wake_)), task_(std::move(other.task_)) {
    other.task_ = {};
  }
  Sender& operator=(Sender&&) = delete;
  Sender(const Sender&) = delete;
  ~Sender() {
    if (task_.valid() && !task_.done()) task_.cancel();
  }
  void wake() const {
    if (wake_) wake_->notify_one();
  }

 private:
  std::shared_ptr<common::async::Notify> wake_;
  common::async::TaskHandle task_;
};

struct Entry {
  Entry(DeviceStream s, TokenBucket b, Sender snd, std::uint64_t inc)
      : stream(std::move(s)), budget(b), sender(std::move(snd)), incarnation(inc) {}

  std::optional<Attached> attachment;
  std::optional<LeftSightings> left;
  DeviceStream stream;
  TokenBucket budget;
  std::optional<Instant> detached_at;
  std::map<std::uint32_t, Subscription> subs;
  std::map<std::uint32_t, Staged> staging;
  Sender sender;
  std::uint64_t incarnation = 0;
  std::uint32_t next_sub = 1;
  std::uint32_t holds = 0;
  bool held = false;

  bool attached_to(rpc::SessionKey key) const { return attachment && attachment->key == key; }
  bool attached_as(std::uint64_t attach_id) const { return attachment && attachment->attach_id == attach_id; }
  // Lets the attachment go, keeping what it saw.
  void let_go();
  // let_go, then the entry counts as detached since `now`.
  void detach(Instant now);

  // Staging (under the entries lock): true when the stream overflowed.
  void stage(std::uint32_t sub, const TextDelta& delta, Instant now);
  bool flush(std::uint32_t sub);
  void flush_all();
  bool push_delta(std::uint32_t sub, const std::string& session_id, const std::string& message_id,
                  std::uint64_t offset, std::string_view text);
};

}  // namespace streams

struct DeviceStreams::State {
  using Instant = streams::Instant;

  explicit State(Options o) : options(std::move(o)) {}

  Instant now() const { return clock->now(); }
  std::shared_ptr<PushDriver> driver() const { return options.push ? options.push->get() : nullptr; }
  streams::Entry* find(const DeviceId& device) {
    auto it = entries.find(device);
    return it == entries.end() ? nullptr : &it->second;
  }
  // A new entry for `device` with its own send loop.
  streams::Entry fresh_entry(const DeviceId& device, std::string epoch, std::optional<TokenBucket> budget);

  Options options;
  std::shared_ptr<common::async::Clock> clock;
  std::weak_ptr<DeviceStreams> self;

  mutable std::mutex mutex;  // the entries lock
  std::map<DeviceId, streams::Entry> entries;
  std::atomic<std::uint64_t> greetings{0};
  std::uint64_t incarnations = 0;
};

}  // namespace mirbex::tunnel::remote
