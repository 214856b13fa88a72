#pragma once
// The registry of connected WebSocket clients, each with an outbound queue.
// Every delivery is a try that never waits, and no publisher is ever held
// back by a slow client. A client that reads its socket gets every event:
// its queue is bounded by bytes, not by a count of events. A client that
// falls too far behind (see OutboundLimits) is closed as a whole, never fed
// a stream with holes; a client whose send task has ended is removed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/websocket.hpp"

namespace mirbex::realtime {

// One WebSocket connection for the life of the process; shown as "conn-<n>".
struct ConnectionId {
  std::uint64_t value = 0;
  bool operator==(const ConnectionId&) const = default;
  std::string to_string() const { return "conn-" + std::to_string(value); }
};

// One item of a client's outbound queue. The text of a broadcast is shared by
// every client's item: it is serialised and held once.
struct WsOutbound {
  enum class Kind { Text, Close, TextThenClose };
  Kind kind = Kind::Text;
  std::shared_ptr<const std::string> frame;  // Text, TextThenClose
  std::uint16_t code = 1000;
  std::string reason;
  // Written at once, never held for a pause of the send task (see
  // SendPacing): a frame a client waits for, the end of a turn.
  bool urgent = false;

  const std::string& text() const;

  static WsOutbound Text(std::string text);
  static WsOutbound Text(std::shared_ptr<const std::string> text) {
    return {Kind::Text, std::move(text), 1000, {}, false};
  }
  static WsOutbound Close(std::uint16_t code, std::string reason) {
    return {Kind::Close, {}, code, std::move(reason), false};
  }
  static WsOutbound TextThenClose(std::string text, std::string reason, std::uint16_t code);
};

// How far one client may fall behind before it is closed with 1013 "client
// fell behind", so that it reconnects and reads the state over HTTP:
// - its queue holds more than kOutboundByteCap bytes (each item counts its
//   frame's length and kOutboundItemOverhead), or
// - one write to its socket has not finished for kOutboundStallLimit: the
//   client stopped reading (writes are at most kOutboundWriteBytes each).
inline constexpr std::size_t kOutboundByteCap = 16 * 1024 * 1024;
inline constexpr std::size_t kOutboundItemOverhead = 64;
inline constexpr std::chrono::seconds kOutboundStallLimit{30};
// From the moment a client is dropped for falling behind, how long its close
// frame may take: nothing more is queued for it, the write in progress ends
// (a client that still reads takes what its socket already holds), the
// close frame 1013 follows, and the connection is cut at this limit if the
// closing handshake has not ended by then.
inline constexpr std::chrono::seconds kOutboundCloseLimit{30};
inline constexpr std::size_t kOutboundWriteBytes = 512 * 1024;
// A send task that pauses to gather a batch goes on once this many items
// are queued (see OutboundReceiver::gather).
inline constexpr std::size_t kOutboundGatherItems = 32;

// When a client's send task may write next. An item that comes to an empty
// queue kSendGather or longer after the last write opens a burst: the next
// kSendBurst writes go at once, so the few events of a turn after a quiet
// spell never wait behind the one written just before them. Otherwise a write
// waits until kSendGather after the one before and carries what the queue
// gathered meanwhile: a busy bus costs a client one write per pause instead
// of one per event, and one that fell behind catches up in large writes. An
// urgent item (WsOutbound::urgent) ends the pause: it goes out at once, with
// what was gathered before it.
inline constexpr std::chrono::milliseconds kSendGather{1};
inline constexpr int kSendBurst = 8;

class SendPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // An item came to a queue that had run empty.
  void woke(Clock::time_point now) {
    if (now - last_write_ >= kSendGather) burst_ = kSendBurst;
  }
  // The earliest time of the next write (in the past: at once).
  Clock::time_point next_write() const {
    return burst_ > 0 ? Clock::time_point{} : last_write_ + kSendGather;
  }
  // Records a write that ended at `now`.
  void wrote(Clock::time_point now) {
    last_write_ = now;
    if (burst_ > 0) --burst_;
  }

 private:
  Clock::time_point last_write_{};
  int burst_ = 0;
};

namespace detail {
struct OutboundQueue;
class WakeBatch;
}  // namespace detail

// Full: the client fell too far behind; its queue was emptied and takes
// nothing more (the send task closes the connection).
enum class PushResult { Queued, Full, Closed };

// What a client that fell too far behind lost.
struct OutboundOverflow {
  std::size_t dropped_items = 0;  // emptied from the queue or refused since
  std::size_t queued_bytes = 0;   // the queue's size when it overflowed
  // Dropped because a write to it stalled (OutboundProbe::drop), not by its
  // queue's byte cap.
  bool stalled = false;
  std::chrono::steady_clock::time_point at{};  // when it was dropped
};

// The sending end of a client's queue; the registry entry holds the only one.
// When it is dropped, the receiver gets what is still queued and then ends.
class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<detail::OutboundQueue> queue);
  OutboundSender(OutboundSender&&) noexcept = default;
  OutboundSender& operator=(OutboundSender&&) noexcept;
  ~OutboundSender();
  // Never waits. With `wakes`, a parked receiver is woken when the batch is
  // posted rather than at once. An item that would take the queue past its
  // byte cap empties the queue instead and makes it refuse all further
  // items (Full).
  PushResult try_push(WsOutbound item, detail::WakeBatch* wakes = nullptr) const;
  // Queues past the byte cap (the one closing item of a connection), unless
  // the queue has overflowed.
  PushResult push_final(WsOutbound item) const;

 private:
  void release();
  std::shared_ptr<detail::OutboundQueue> queue_;
};

// Tells whether a queue has overflowed, from outside its send task.
class OutboundProbe {
 public:
  explicit OutboundProbe(std::shared_ptr<detail::OutboundQueue> queue) : queue_(std::move(queue)) {}
  std::optional<OutboundOverflow> overflow() const;
  // Drops the client as an overflow does (its queue is emptied and refuses
  // every further item; a parked receiver is woken), marked `stalled`.
  // Returns how it was dropped: by this call, or by an overflow before it.
  OutboundOverflow drop() const;

 private:
  std::shared_ptr<detail::OutboundQueue> queue_;
};

// The receiving end, used by the connection's send task alone.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueue> queue);
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  ~OutboundReceiver();
  // The next item; nothing once every sender is gone and the queue is empty,
  // or once the queue has overflowed.
  // Must be awaited on one executor that runs one handler at a time (the
  // connection's strand).
  boost::asio::awaitable<std::optional<WsOutbound>> recv();
  // The next item if one is queued (no waiting).
  std::optional<WsOutbound> try_recv();
  // Moves every queued item to the end of `out` (no waiting).
  void take_queued(std::vector<WsOutbound>& out);
  // Waits until `until`, or until kOutboundGatherItems (at most the queue's
  // gather size) or an urgent item are queued, every sender is gone or the
  // queue overflowed, whichever comes first, taking nothing. False when the awaiting operation
  // was cancelled. Same executor rule as recv.
  boost::asio::awaitable<bool> gather(std::chrono::steady_clock::time_point until);
  // Set once the queue has overflowed (see OutboundSender::try_push).
  std::optional<OutboundOverflow> overflow() const;
  OutboundProbe probe() const { return OutboundProbe(queue_); }

 private:
  std::shared_ptr<detail::OutboundQueue> queue_;
};

struct OutboundQueuePair {
  OutboundSender sender;
  OutboundReceiver receiver;
};
// `byte_cap`: see kOutboundByteCap; `gather_items`: see kOutboundGatherItems.
OutboundQueuePair make_outbound_queue(std::size_t byte_cap = kOutboundByteCap,
                                      std::size_t gather_items = kOutboundGatherItems);

// While one lives on a thread, the wakes that the broadcasts made on that
// thread owe to parked send tasks are held, and posted when the outermost one
// ends: the frames of the events one publisher handles in one go (the text
// deltas that were waiting behind each other) reach each client with one wake
// instead of one per frame, and its send task, which may preempt the
// publisher on its CPU, runs once. The frames themselves are queued at once.
// Only in code that never suspends: held wakes are posted by the thread that
// holds them.
class HeldWakes;

class WakeHold {
 public:
  WakeHold();
  ~WakeHold();
  WakeHold(const WakeHold&) = delete;
  WakeHold& operator=(const WakeHold&) = delete;

  // The wakes held so far, taken out of the hold: they are posted when the
  // result goes, or by its post(), from any thread. Only the outermost hold
  // gives them up; an inner one gives nothing, and its wakes stay with the
  // outer hold.
  HeldWakes keep() const;
};

// Wakes owed to parked send tasks, kept past the hold that gathered them
// (WakeHold::keep): frames already queued whose clients are woken later,
// once, together with the frames that follow them. Never lost: a value that
// goes posts what it holds. Clients gone meanwhile are skipped.
class HeldWakes {
 public:
  HeldWakes();
  ~HeldWakes();
  HeldWakes(HeldWakes&& other) noexcept;
  HeldWakes& operator=(HeldWakes&& other) noexcept;
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  // Posts the wakes now; nothing is left to post afterwards.
  void post();
  bool empty() const noexcept;

 private:
  friend class WakeHold;
  std::unique_ptr<detail::WakeBatch> wakes_;
};

class WebSocketManager {
 public:
  WebSocketManager();
  ~WebSocketManager();
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  // `user_id`: the user the connection is authenticated as, in normal mode;
  // such a client receives an event that names an owner only when it is that
  // user's. Without one (local mode: one user) it receives every event.
  ConnectionId add_client(std::string token, OutboundSender sender,
                          std::optional<std::string> user_id = std::nullopt);
  // The same, unless `limit` clients of `token` are registered already (0:
  // no limit): none then, and nothing is added.
  std::optional<ConnectionId> add_client_within(std::size_t limit, std::string token, OutboundSender sender,
                                                std::optional<std::string> user_id = std::nullopt);
  void remove_client(ConnectionId id);
  // The message as one Text item for one client.
  void send_to(ConnectionId id, const api_types::WebSocketMessage& message);
  void send_raw_to(ConnectionId id, WsOutbound item);
  // The message, serialised once, queued to every client allowed to see it
  // (see add_client); `urgent`: see WsOutbound::urgent.
  void broadcast_all(const api_types::WebSocketMessage& message, bool urgent = false);
  // The closing item of a connection, queued even when its queue is full.
  void send_final_to(ConnectionId id, WsOutbound item);
  // Refreshes the client's last-seen time (its "pong").
  void touch(ConnectionId id);

  std::size_t client_count() const;
  // The clients registered with `token`.
  std::size_t clients_of_token(const std::string& token) const;
  std::optional<std::string> token_of(ConnectionId id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The realtime error vocabulary and its "realtime.error" event.
class RealtimeError {
 public:
  enum class Kind {
    AuthMissing,
    AuthExpired,
    InvalidMessage,
    UnsupportedMessage,
    HeartbeatTimeout,
    Backpressure,
    SendFailed,
    InternalError,
  };
  explicit RealtimeError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view code() const;
  std::string_view message() const;
  bool recoverable() const;
  Json details() const;
  api_types::WebSocketMessage into_event() const;

 private:
  Kind kind_;
};

// Inbound client messages other than the endpoint's own control events.
class MessageRouter {
 public:
  virtual ~MessageRouter() = default;
  // True when the message was handled.
  virtual bool route(ConnectionId id, const std::string& name, Json data) = 0;
};

class NoopMessageRouter final : public MessageRouter {
 public:
  bool route(ConnectionId id, const std::string& name, Json data) override;
};

}  // namespace mirbex::realtime
