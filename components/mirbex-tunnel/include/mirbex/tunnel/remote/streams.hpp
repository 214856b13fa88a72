#pragma once
// One ordered event stream per paired device. Every event a device's
// subscriptions collect gets a sequence number, unique and rising within
// the stream's epoch; a device that lost its channel comes back naming the
// epoch and the last number it saw, and what it missed is replayed from a
// bounded buffer (2000 events, 4 MiB), or it is told of one gap and reloads.
//
//   auto streams = DeviceStreams::make({executor, tasks, clock, [&] { state.now(); }});
//   // tunnel.hello
//   Greeting g = streams->greet(device, key, resume, call.sink(), candidate_epoch);
//   call.hooks()->add([=](bool delivered) {
//     delivered ? streams->release(device, g.attach_id) : streams->detach(device, g.attach_id);
//   });
//   // a writing call: its answer goes out before the events it caused
//   streams->hold_for(call);
//   streams->turn_started_by(session_id, turn_id, call);
//
//   streams->publish(event);          // through RemoteFeed (feed.hpp)
//   streams->sweep(clock->now());     // every 30 seconds
//
// Each device has a send loop (a task of the group given to make) that
// offers buffered events to the device's event sink one at a time, paced by
// a byte budget of 262144 per second. Nothing is offered between a greeting
// and the delivery of its answer, nor while a writing call's answer is
// pending (a hold). A device that falls behind (512 events or 1 MiB pending,
// or an outbox that is full) gives up its backlog and gets one "tunnel.gap".
//
// One lock guards every entry and stream; the push slot has a lock of its
// own and the push policy another. None is held while another is taken: the
// entries lock is always released before the push driver is reached.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/always_grants.hpp"
#include "mirbex/tunnel/remote/event_out.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/rpc/initiators.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "mirbex/tunnel/rpc/sightings.hpp"

namespace mirbex::tunnel::remote {

class PushDriver;

namespace streams {
inline constexpr std::size_t kReplayEvents = 2000;
inline constexpr std::uint64_t kReplayBytes = 4'194'304;
inline constexpr std::int64_t kRetentionS = 600;
inline constexpr std::size_t kMaxSubs = 8;
inline constexpr std::size_t kPendingEvents = 512;
inline constexpr std::uint64_t kPendingBytes = 1'048'576;
inline constexpr double kBudget = 262'144.0;  // tokens, and tokens per second
inline constexpr std::uint64_t kMaxCost = 262'144;
inline constexpr std::chrono::milliseconds kShortestWait{1};
inline constexpr std::chrono::milliseconds kGapRetry{100};
inline constexpr std::chrono::milliseconds kStagedAge{100};
inline constexpr std::size_t kStagedText = 16'384;
inline constexpr std::uint64_t kEventOverhead = 64;
inline constexpr std::uint64_t kDetached = ~std::uint64_t{0};
}  // namespace streams

// One event of a stream, shared by the buffer and the send step.
struct Numbered {
  std::uint64_t seq = 0;
  Json data = Json::object();
  std::uint64_t size = 0;  // compact text length + 64 (64 when not writable)
  std::uint32_t sub = 0;   // 0 for a gap notice
  rpc::EventKind kind = rpc::EventKind::TunnelGap;
};

// The numbered events of one device and what of them was given up.
// Not locked itself: DeviceStreams calls it under its entries lock.
class DeviceStream {
 public:
  explicit DeviceStream(std::string epoch) : epoch_(std::move(epoch)) {}

  // Appends and applies the retention limits; true when an event not yet
  // offered was dropped and was not inside a gap already.
  // `text_size`: the data's compact length when the caller measured it.
  bool keep(std::uint32_t sub, rpc::EventKind kind, Json data, std::optional<std::uint64_t> text_size = {});
  // keep, then the pending check; true when the stream overflowed (its
  // backlog was given up and a gap notice appended).
  bool push(std::uint32_t sub, rpc::EventKind kind, Json data, std::optional<std::uint64_t> text_size = {});
  // Gives up everything not offered yet and appends a gap notice.
  void overflowed();
  // The event that would be offered next.
  std::shared_ptr<const Numbered> next() const;
  // Marks that event as offered.
  void mark_sent();

  // The oldest held seq (next_seq when empty).
  std::uint64_t oldest() const;
  const std::string& epoch() const { return epoch_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t live_from() const { return live_from_; }
  std::size_t size() const { return events_.size(); }
  const std::deque<std::pair<std::uint64_t, std::uint64_t>>& gaps() const { return gaps_; }

  // A resume after `last_seq`.
  void resume_after(std::uint64_t last_seq);
  // Detached: nothing counts as pending any more.
  void detached() { live_from_ = streams::kDetached; }

 private:
  std::uint64_t skip_gaps(std::uint64_t s) const;

  std::string epoch_;
  std::deque<std::shared_ptr<const Numbered>> events_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> gaps_;  // [from, to), ascending
  std::uint64_t next_seq_ = 1;
  std::uint64_t bytes_ = 0;
  std::uint64_t sent_ = 1;
  std::uint64_t live_from_ = 1;
};

struct Resume {
  std::string epoch;
  std::uint64_t last_seq = 0;
};

enum class GapReason : std::uint8_t { NoState, EpochMismatch, OutOfBuffer };
// "no_state", "epoch_mismatch", "out_of_buffer".
std::string_view gap_reason_word(GapReason reason);

// What a greeting tells the device ("epoch", "next_seq", "resumed",
// "gap_reason") and the ticket its release or detach names.
struct Greeting {
  std::string epoch;
  std::uint64_t next_seq = 1;
  bool resumed = false;
  std::optional<GapReason> gap_reason;
  std::uint64_t attach_id = 0;
};

// A subscription opened by sub.open, until its answer arms it.
struct Opened {
  std::uint64_t as_of_seq = 0;
  std::uint64_t incarnation = 0;
  std::uint32_t sub = 0;
  bool is_new = false;
};
enum class OpenRefused : std::uint8_t { NoStream, TooMany };

class DeviceStreams final : public rpc::SessionWatch, public std::enable_shared_from_this<DeviceStreams> {
 public:
  struct Options {
    // Where the send loops run; they are tasks of `tasks`.
    boost::asio::any_io_executor executor;
    std::shared_ptr<common::async::TaskGroup> tasks;
    // Budget waits, staged-delta ages and detach times (the steady clock
    // when null).
    std::shared_ptr<common::async::Clock> clock;
    // Hears of every change to the always grants (may be empty).
    AlwaysGrants::OnChange grants_changed;
    // The push driver, kept once the link to the relay is set up (empty
    // until then, and for good without a relay or a cell): the streams feed
    // it from then on. Make it over initiators() (PushDriver::Options).
    std::shared_ptr<const common::Late<PushDriver>> push;
  };

  static std::shared_ptr<DeviceStreams> make(Options options);
  ~DeviceStreams() override;
  DeviceStreams(const DeviceStreams&) = delete;
  DeviceStreams& operator=(const DeviceStreams&) = delete;

  const rpc::TurnInitiators& initiators() const { return initiators_; }
  const std::shared_ptr<AlwaysGrants>& always_grants() const { return always_; }

  // ---- greeting ----
  Greeting greet(const DeviceId& device, rpc::SessionKey key, std::optional<Resume> resume,
                 rpc::EventSink sink, std::string epoch);
  // The hello answer was delivered: sending starts.
  void release(const DeviceId& device, std::uint64_t attach_id);
  // It was not: the attachment is let go.
  void detach(const DeviceId& device, std::uint64_t attach_id);

  // ---- holds while a writing call's answer is pending ----
  // Holds the calling device's stream (when it is attached to the call's
  // session) until the call's answer has gone out or failed to.
  void hold_for(const rpc::Call& call);
  void unhold(const DeviceId& device, std::uint64_t attach_id);
  // A device started a turn through this call (session.send, session.create).
  void turn_started_by(const std::string& session_id, const std::string& turn_id, const rpc::Call& call);
  void turn_started_by(const std::string& session_id, const std::string& turn_id, const DeviceId& device);

  // ---- sending ----
  // One step of the device's send loop: none to wait for a wake-up, zero to
  // go on at once, else how long to wait.
  std::optional<std::chrono::nanoseconds> send_one(const DeviceId& device);
  // Removes entries detached for 600 seconds or more.
  void sweep(std::chrono::steady_clock::time_point now);
  // The streams' monotonic clock.
  std::chrono::steady_clock::time_point now() const;
  void drop_device(const DeviceId& device);
  // Attached and not held.
  bool is_attached(const DeviceId& device) const;

  // ---- push ----
  // The driver of Options::push once it is kept; none before.
  std::shared_ptr<PushDriver> push() const;
  bool push_wants(const std::string& session_id, std::uint8_t kind) const;

  // ---- SessionWatch ----
  void session_ended(DeviceId device, rpc::SessionKey key, std::uint32_t channel,
                     rpc::Sightings sightings) override;
  void device_revoked(DeviceId device) override;

  // ---- subscriptions ----
  // `topic`: a session id, or none for the list of sessions.
  std::expected<Opened, OpenRefused> open(const DeviceId& device, rpc::SessionKey key,
                                          std::optional<std::string> topic);
  // The sub.open answer was delivered; `turn_id` is the session's running turn.
  void arm_during(const DeviceId& device, const Opened& opened, std::optional<std::string> turn_id);
  // It was not: a subscription this open made goes again.
  void give_up(const DeviceId& device, const Opened& opened);
  bool close(const DeviceId& device, rpc::SessionKey key, std::uint32_t sub);
  bool wants(const std::string& session_id) const;
  void publish(const RemoteEvent& event);
  void lost_all();

  // ---- for tests and diagnostics ----
  struct Snapshot {
    std::string epoch;
    std::uint64_t next_seq = 1;
    std::uint64_t sent = 1;
    std::size_t events = 0;
    std::size_t subscriptions = 0;
    std::size_t staged = 0;
    std::uint32_t holds = 0;
    bool attached = false;
    bool held = false;
  };
  std::optional<Snapshot> snapshot(const DeviceId& device) const;

  struct State;

 private:
  explicit DeviceStreams(Options options);

  rpc::TurnInitiators initiators_;
  std::shared_ptr<AlwaysGrants> always_;
  std::unique_ptr<State> state_;
};

// Sweeps `streams` at once and then every 30 seconds with their clock's
// instant, as a task of `tasks` that holds them only weakly; it ends when
// they are gone, when `stop` is set or when the group shuts down.
inline constexpr std::chrono::seconds kSweepEvery{30};
common::async::TaskHandle start_sweeping(const std::shared_ptr<DeviceStreams>& streams,
                                         common::async::TaskGroup& tasks,
                                         std::shared_ptr<common::async::Event> stop = nullptr);

}  // namespace mirbex::tunnel::remote
