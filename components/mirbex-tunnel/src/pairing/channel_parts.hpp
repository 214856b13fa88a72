#pragma once
// What the files of a pair channel's task share: its limits, the phone's
// request, and the wire (the relay's side of the channel, its input queue
// and, once established, its records). One file per concern:
//
//   channel_wire.cpp    the wire: inputs with their deadlines, records in and
//                       out, answers and the close
//   channel_prompt.cpp  the prompt: the desktop's side while the user decides
//                       and types the check code, and the pairing's commit
//   channel.cpp         the channel: the pairing handshake, the phone's
//                       request, then the prompt

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "state.hpp"

namespace mirbex::tunnel::pair_channel {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;
using Input = common::async::Channel<ChannelInput>::Receiver;
using PhaseKind = PairingPhase::Kind;

inline constexpr auto kFirstFrameWithin = std::chrono::seconds(5);
inline constexpr auto kRequestWithin = std::chrono::seconds(5);
inline constexpr auto kCloseWithin = std::chrono::seconds(5);
inline constexpr auto kPromptFor = std::chrono::seconds(120);
inline constexpr auto kIdleFor = std::chrono::seconds(90);
inline constexpr auto kDeclareWithin = std::chrono::seconds(10);
inline constexpr std::size_t kMaxRequest = 4096;
inline constexpr double kRecordBurst = 40.0;
inline constexpr double kRecordRate = 20.0;
inline constexpr std::uint8_t kAttempts = 3;

void debug(std::string_view message, std::uint32_t channel, const DeviceId& device);

// The next input, the end of the queue or the deadline.
struct Next {
  enum class Kind { Data, Ended, Timeout } kind = Kind::Ended;
  Bytes bytes;
};

// What a read frame gave.
namespace read_result {
struct NothingYet {};
struct Ended {};
struct BadRequest {
  std::uint32_t id = 0;
};
}  // namespace read_result
using ReadResult =
    std::variant<read_result::NothingYet, rpc::Request, read_result::BadRequest, read_result::Ended>;

// The phone's pairing request.
struct Asked {
  std::string device_name;
  std::string platform;
  std::string app_version;

  static std::expected<Asked, rpc::RpcError> read(std::string_view method, rpc::Params params, bool idem);
};

// The channel before and after its handshake: the relay's side of it, its
// input queue and, once established, its records.
class Wire {
 public:
  Wire(RelayHandle relay, std::uint32_t channel, DeviceId device, Input input,
       std::shared_ptr<common::async::Clock> clock)
      : relay_(std::move(relay)),
        channel_(channel),
        device_(device),
        input_(std::move(input)),
        clock_(std::move(clock)),
        limiter_(kRecordRate, kRecordBurst, clock_->now()),
        last_record_(clock_->now()) {}

  void establish(Transport transport);

  Instant now() const { return clock_->now(); }
  Instant last_record() const { return last_record_; }
  std::uint32_t channel() const { return channel_; }
  const DeviceId& device() const { return device_; }
  Input& input() { return input_; }

  asio::awaitable<void> close(std::string reason);

  asio::awaitable<bool> send_frame(Bytes frame);

  // The next input until `until`.
  asio::awaitable<Next> next(Instant until);

  // Until `waits` may have moved on past `seen`, or `until` passes. Nothing
  // is taken here: what came is read by the caller's next look, so a value
  // that arrives while the limit wins stays queued.
  asio::awaitable<void> wait_for(common::async::WaitSet* waits, std::uint64_t seen, Instant until);
  // The same for two sets.
  asio::awaitable<void> wait_for(common::async::WaitSet* first, std::uint64_t first_seen,
                                 common::async::WaitSet* second, std::uint64_t second_seen, Instant until);

  asio::awaitable<ReadResult> read(Bytes frame);

  asio::awaitable<bool> send(std::string message);

  asio::awaitable<bool> answer(std::uint32_t id, std::expected<Json, rpc::RpcError> result);

  asio::awaitable<bool> answer_error(std::uint32_t id, rpc::RpcError error);

  asio::awaitable<void> end(std::string code, std::string reason);

  // Whether the phone or the relay closed the channel within `limit`.
  asio::awaitable<bool> closed_within(std::chrono::steady_clock::duration limit);

 private:
  static void take(ChannelInput got, Next& out);

  RelayHandle relay_;
  std::uint32_t channel_;
  DeviceId device_;
  Input input_;
  std::shared_ptr<common::async::Clock> clock_;
  std::optional<Transport> transport_;
  proto::record::Reassembler reassembler_;
  TokenBucket limiter_;
  Instant last_record_;
};

// The prompt on an answered request, until the user's decision, the code's
// check or the deadline (channel_prompt.cpp).
asio::awaitable<void> prompt(std::shared_ptr<Pairing> pairing, Wire& wire, Asked asked, LinkHold hold,
                             std::uint64_t window, Bytes32 key, Sas code, Instant deadline,
                             common::async::Channel<Decision>::Receiver decisions);

}  // namespace mirbex::tunnel::pair_channel
