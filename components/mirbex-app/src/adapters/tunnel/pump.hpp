#pragma once
// The pump of conversation events to paired phones: one task of the process
// receives every item of the conversation event bus, asks the device streams
// whether anyone follows the conversation (before any database read), checks
// that phones may see it, turns the item into a device event and publishes
// it through EventOut, strictly in the order of the bus.
//
//   auto subscribed = subscribe_conversation_events(adapters);   // before the tunnel starts
//   ... when the tunnel service runs:
//   tasks.spawn(run_pump(std::move(subscribed), std::make_shared<RemoteFeed>(streams)), "tunnel-pump");
//
// A lag of the bus (the pump fell more than its capacity behind) forgets which
// conversations were found visible and keeps the live-text positions. Phones
// get one gap (`lost`) for one lag episode: the lags from the first one until
// the pump has taken everything the bus held (a bus held full lags again
// after a few items) are told once, when the pump has caught up, so that the
// phones' re-read comes after all that was missed; a pump that stays behind
// tells them a second after the first lag it has not told yet, and so on.
// Nothing ends the task but the end of the bus.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "mirbex/conversation/events.hpp"
#include "mirbex/tunnel/remote/event_out.hpp"

namespace mirbex::app::tunnel_adapters {

class TunnelAdapters;

// The adapters and a receiver of their conversation event bus, made before
// the tunnel starts so that nothing published afterwards is missed.
struct Subscribed {
  std::shared_ptr<TunnelAdapters> adapters;
  conversation::ConversationEvents::Receiver receiver;
};

Subscribed subscribe_conversation_events(std::shared_ptr<TunnelAdapters> adapters);

// The pump's memory and its handling of one item; owned by the pump task.
class Pump {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A conversation found visible less than this long ago is not checked again.
  static constexpr std::chrono::seconds kShownFor{5};
  // A lag is told to phones at the latest this long after it, also while
  // the pump stays behind.
  static constexpr std::chrono::seconds kGapWithin{1};

  // `clock`: the monotonic clock of the visibility cache (steady when empty).
  Pump(std::shared_ptr<TunnelAdapters> adapters, std::shared_ptr<mirbex::tunnel::remote::EventOut> out,
       Clock clock = {});

  // One item of the bus, then the end of its turn for the streams.
  boost::asio::awaitable<void> handle(conversation::Published item);
  // The bus lost items.
  void lagged();
  // The pump took everything the bus held: the lags of the episode are told.
  void caught_up();
  // Whether a lag has not been told yet.
  bool owes_gap() const { return owed_; }

  // The live-text delta with its NUL characters removed and its offset in the
  // cleaned text; none when it cannot be placed or nothing is left of it.
  std::optional<std::pair<std::uint64_t, std::string>> cleaned_delta(const std::string& conversation_id,
                                                                     const std::string& message_id,
                                                                     std::uint64_t offset,
                                                                     const std::string& text);

 private:
  struct Delta {
    std::string message_id;
    std::uint64_t next = 0;     // raw byte offset just after the last delta
    std::uint64_t removed = 0;  // bytes cleaning dropped before `next`
  };

  boost::asio::awaitable<void> forward_shown(const conversation::Published& item);
  boost::asio::awaitable<void> forward_approval(const std::string& conversation_id, const std::string& key);
  // Devices that were told of the conversation learn that it is gone.
  void not_shown(const std::string& conversation_id);
  // Every stream is told of a gap; it covers every lag before it.
  void tell_lost();

  std::shared_ptr<TunnelAdapters> adapters_;
  std::shared_ptr<mirbex::tunnel::remote::EventOut> out_;
  Clock clock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> shown_;
  std::unordered_map<std::string, Delta> deltas_;
  bool owed_ = false;                                   // a lag since the last gap told
  std::chrono::steady_clock::time_point owed_since_{};  // the first of them
};

// The pump task: runs until the bus closes. `clock` as for Pump.
boost::asio::awaitable<void> run_pump(Subscribed subscribed,
                                      std::shared_ptr<mirbex::tunnel::remote::EventOut> out,
                                      Pump::Clock clock = {});

}  // namespace mirbex::app::tunnel_adapters
