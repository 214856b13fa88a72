#pragma once
// Serving one relay link while it is up: its channel table, the roster
// declarations made on it, the re-readings of the settings and the orderly
// close. Runs on the supervisor's task only; never waits for another task
// except on_desired's bounded wait for the channels to shut down, and every
// send into another queue is a try-send.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/relay/roster.hpp"
#include "supervisor_shared.hpp"

namespace mirbex::tunnel {

inline constexpr std::size_t kMaxLinkChannels = 32;

class Serving {
 public:
  Serving(std::shared_ptr<Supervisor::Shared> shared, RelayHandle relay, SharedIdentity identity,
          RelayLimits limits);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  void on_event(LinkEvent event);
  void on_declared(Declared result);
  void evaluate();
  boost::asio::awaitable<void> on_desired(Desired reading);
  void close(LinkStatus publish);
  void close_channel(std::uint32_t channel);
  // A sync_roster caller: answered by the next declaration that starts.
  void queue_sync(SyncReply reply);

  // The loop's turn: results that came in, timers that came, a declaration
  // that is wanted.
  boost::asio::awaitable<void> step();
  // The earliest instant at which step() has something to do.
  std::optional<Instant> next_due() const;
  std::optional<Instant> closing_at() const { return closing_at_; }
  std::size_t open_channels() const { return channels_.size(); }

 private:
  Instant now() const { return shared_->clock->now(); }
  void start_declaration();
  void start_reading();

  std::shared_ptr<Supervisor::Shared> shared_;
  RelayHandle relay_;
  SharedIdentity identity_;
  RelayLimits limits_;
  std::optional<std::size_t> accepted_count_;
  std::optional<std::int64_t> since_ms_;
  std::optional<std::size_t> sent_count_;
  RosterState saved_roster_;
  std::vector<SyncReply> waiters_;
  std::vector<SyncReply> queued_;
  std::optional<Instant> next_reading_at_;
  std::optional<Instant> closing_at_;
  std::optional<Instant> last_start_;
  std::optional<Instant> declare_at_;
  std::optional<Instant> retry_at_;
  std::map<std::uint32_t, ChannelInputSender> channels_;
  std::shared_ptr<Slot<Declared>> declaration_;
  common::async::TaskHandle declaration_task_;
  std::shared_ptr<Slot<Desired>> reading_;
  common::async::TaskHandle reading_task_;
  std::uint32_t failures_ = 0;
  bool declaration_wanted_ = true;
  bool evaluate_again_ = false;
  bool idle_confirmed_ = false;
  bool idle_pending_ = false;
  bool reported_ = false;
  bool keep_failures_ = false;
};

std::string request_error_text(const RequestError& error);

}  // namespace mirbex::tunnel
