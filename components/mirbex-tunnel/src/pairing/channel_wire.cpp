// A pair channel's wire: its inputs with their deadlines, the records in and
// out once the channel is established, the answers and the close.

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "../log.hpp"
#include "channel_parts.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel::pair_channel {

void debug(std::string_view message, std::uint32_t channel, const DeviceId& device) {
  common::log_event(*logger(), spdlog::level::debug, message,
                    {{"channel", std::to_string(channel)}, {"device", device.log()}});
}

// Reads the three fields in turn and stops at the first one that is missing or malformed, so the
// caller gets that field's error. A method other than pair.request is turned down before any
// parameter is looked at.
std::expected<Asked, rpc::RpcError> Asked::read(std::string_view method, rpc::Params params, bool idem) {
  if (method != "pair.request") return std::unexpected(rpc::RpcError(rpc::ErrorCode::NotAllowed));
  Asked asked;
  auto name = params.opt_string("device_name", 64);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(rpc::RpcError::bad_request());
  asked.device_name = std::move(**name);
  auto platform = params.opt_one_of("platform", {"macos", "windows", "linux", "ios", "android", "ohos"});
  if (!platform) return std::unexpected(platform.error());
  if (!*platform) return std::unexpected(rpc::RpcError::bad_request());
  asked.platform = std::move(**platform);
  auto version = params.opt_string("app_version", 32);
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected(rpc::RpcError::bad_request());
  // Each byte must be printable ASCII and not a space: "1.2.3" passes, while "1.2 beta" fails on
  // its 0x20 and a UTF-8 letter fails on its first byte above 0x7E.
  for (const char c : **version) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return std::unexpected(rpc::RpcError::bad_request());
  }
  asked.app_version = std::move(**version);
  if (idem) return std::unexpected(rpc::RpcError::bad_request());
  // This has to follow the three reads, because it counts whatever they did not take as an unknown
  // parameter and refuses the request for it.
  if (!params.empty() || params.shared()->leftover.load())
    return std::unexpected(rpc::RpcError::bad_request());
  return asked;
}

// Must run before read() or send(), which use transport_ without checking it. Until then end()
// closes the channel without a notice, since there is nothing to seal one with.
void Wire::establish(Transport transport) {
  transport_.emplace(std::move(transport));
  limiter_ = TokenBucket(kRecordRate, kRecordBurst, clock_->now());
  last_record_ = clock_->now();
}

asio::awaitable<void> Wire::close(std::string reason) {
  co_await relay_.close_channel(channel_, std::move(reason));
}

asio::awaitable<bool> Wire::send_frame(Bytes frame) {
  auto sent = co_await relay_.send_data(channel_, std::move(frame));
  co_return sent.has_value();
}

// Gives out a queued input before it looks at the end or the deadline, so data that is already
// here is returned even when `until` has passed.
asio::awaitable<Next> Wire::next(Instant until) {
  Next out;
  for (;;) {
    // The epoch is read before the queue is tried. An input that arrives between the try and the
    // wait then counts as a change since `seen`, and the wait does not sleep through it.
    const auto seen = input_.waits().epoch();
    if (auto got = input_.try_recv()) {
      take(std::move(*got), out);
      break;
    }
    if (input_.ended()) break;
    const auto at = now();
    if (at >= until) {
      out.kind = Next::Kind::Timeout;
      break;
    }
    co_await wait_for(&input_.waits(), seen, until);
  }
  co_return out;
}

// Returns on a change or at the deadline without saying which, so the caller must look at its
// state and the time again, as the loop in next() does.
asio::awaitable<void> Wire::wait_for(common::async::WaitSet* waits, std::uint64_t seen, Instant until) {
  const auto at = now();
  if (at >= until) co_return;
  common::async::Alarm limit(clock_);
  limit.set(co_await asio::this_coro::executor, until);
  (void)co_await common::async::wait_either(*waits, seen, limit.waits(), limit.seen());
}

// The same wait over two sets. Both epochs must be taken before the caller checks the state they
// guard, or a change in between goes unnoticed until the deadline.
asio::awaitable<void> Wire::wait_for(common::async::WaitSet* first, std::uint64_t first_seen,
                                     common::async::WaitSet* second, std::uint64_t second_seen,
                                     Instant until) {
  const auto at = now();
  if (at >= until) co_return;
  common::async::Alarm limit(clock_);
  limit.set(co_await asio::this_coro::executor, until);
  (void)co_await common::async::wait_any(*first, first_seen, *second, second_seen, limit.waits(),
                                         limit.seen());
}

asio::awaitable<ReadResult> Wire::read(Bytes frame) {
  // Ended is the result on each path that closes the channel. Only a partial message, a parsed
  // request and a bad request with an id replace it, and those leave the channel open.
  ReadResult out = read_result::Ended{};
  auto sealed = proto::frame::read_record_frame(frame);
  if (!sealed) {
    debug("a frame that is not a record on a pair channel", channel_, device_);
    co_await end("protocol_error", "protocol_error");
    co_return out;
  }
  auto opened = transport_->open(*sealed);
  if (!opened) {
    debug("a record on a pair channel could not be opened", channel_, device_);
    // No notice is sent here, unlike the other failures, which go through end() and seal one for
    // the peer.
    co_await close("decrypt_failed");
    co_return out;
  }
  // Counts a record once it has opened, even if the limiter then refuses it. Frames that are
  // malformed or do not open leave the time as it was.
  last_record_ = now();
  if (!limiter_.try_take(now())) {
    debug("too many records on a pair channel", channel_, device_);
    co_await end("protocol_error", "protocol_error");
    co_return out;
  }
  auto pushed = reassembler_.push(*opened);
  if (std::holds_alternative<proto::record::pushed::Partial>(pushed)) {
    out = read_result::NothingYet{};
  } else if (auto* message = std::get_if<proto::record::pushed::Message>(&pushed)) {
    // The limit applies to the whole reassembled message, not to one record; a message of exactly
    // kMaxRequest bytes still passes.
    if (message->bytes.size() > kMaxRequest) {
      co_await end("message_too_large", "protocol_error");
      co_return out;
    }
    const std::string_view text(reinterpret_cast<const char*>(message->bytes.data()), message->bytes.size());
    auto request = rpc::parse_envelope(text);
    if (request) {
      out = std::move(*request);
    } else if (!request.error().not_request()) {
      // The request was faulty but its id could be read, so the channel stays open and the caller
      // can answer under that id.
      out = read_result::BadRequest{*request.error().id};
    } else {
      co_await end("protocol_error", "protocol_error");
    }
  } else if (std::holds_alternative<proto::record::pushed::Notice>(pushed)) {
    co_await close("done");
  } else {
    const auto cause = std::get<proto::record::pushed::Broken>(pushed).cause;
    if (cause == proto::record::BrokenCause::MessageTooLarge) {
      co_await end("message_too_large", "protocol_error");
    } else {
      co_await end("protocol_error", "protocol_error");
    }
  }
  co_return out;
}

// Seals and sends the records one after another and stops at the first failure. A false result can
// therefore mean that the peer already has the first part of the message.
asio::awaitable<bool> Wire::send(std::string message) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  auto records = proto::record::split_message(bytes);
  if (!records) co_return false;
  for (auto& record : *records) {
    auto sealed = transport_->seal(record);
    if (!sealed) co_return false;
    const bool sent = co_await send_frame(proto::frame::record_frame(*sealed));
    if (!sent) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Wire::answer(std::uint32_t id, std::expected<Json, rpc::RpcError> result) {
  std::string message = result ? rpc::response_ok(id, *result) : rpc::response_err(id, result.error());
  co_return co_await send(std::move(message));
}

asio::awaitable<bool> Wire::answer_error(std::uint32_t id, rpc::RpcError error) {
  std::expected<Json, rpc::RpcError> result = std::unexpected(std::move(error));
  co_return co_await answer(id, std::move(result));
}

// The code travels sealed to the peer and the reason goes to the relay, so the two may differ: an
// oversized request gives "message_too_large" and "protocol_error". A notice that cannot be built,
// sealed or sent does not hold up the close.
asio::awaitable<void> Wire::end(std::string code, std::string reason) {
  if (transport_) {
    auto record = proto::record::notice_record(code);
    if (record) {
      auto sealed = transport_->seal(*record);
      if (sealed) co_await send_frame(proto::frame::record_frame(*sealed));
    }
  }
  co_await close(std::move(reason));
}

asio::awaitable<bool> Wire::closed_within(std::chrono::steady_clock::duration limit) {
  // The deadline is fixed once, before the loop. Data that keeps arriving is thrown away and
  // cannot extend the wait.
  const auto until = now() + limit;
  bool closed = false;
  for (;;) {
    auto next_input = co_await next(until);
    if (next_input.kind == Next::Kind::Data) continue;
    closed = next_input.kind == Next::Kind::Ended;
    break;
  }
  co_return closed;
}

void Wire::take(ChannelInput got, Next& out) {
  if (auto* data = std::get_if<channel_input::Data>(&got)) {
    out.kind = Next::Kind::Data;
    out.bytes = std::move(data->bytes);
  } else {
    out.kind = Next::Kind::Ended;
  }
}

}  // namespace mirbex::tunnel::pair_channel
