#include "mirbex/tunnel/relay/link.hpp"

#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <map>

#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/tunnel/noise.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kFrameAuth = 1;
constexpr std::uint8_t kFrameCtl = 2;
constexpr std::uint8_t kFrameData = 3;
constexpr std::size_t kMaxCtlText = 65'520;  // a text this long does not fit one frame
constexpr std::size_t kMaxDataPayload = 65'536;
constexpr std::uint64_t kMaxRetryMs = 86'400'000;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string frame(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::string out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<char>(type));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// The pings and pongs of the relay, which the WebSocket client takes on the
// way: when the last one came (on the link's clock), and a wake for the loop.
struct Heard {
  std::atomic<Clock::rep> at{std::numeric_limits<Clock::rep>::min()};
  common::async::Notify wake;
};

// What reading a frame of the attempt gave: the frame, or how the link ended.
std::expected<std::string, LinkEnd> frame_or_end(
    const std::expected<http::WebSocketMessage, http::WebSocketError>& m) {
  using K = LinkEnd::Kind;
  if (!m) {
    if (m.error().kind == http::WebSocketError::Kind::Closed)
      return std::unexpected(classify_close(CloseFrame{m.error().close_code, m.error().close_reason}));
    if (m.error().kind == http::WebSocketError::Kind::TooBig)
      return std::unexpected(LinkEnd{K::ProtocolError});
    return std::unexpected(LinkEnd{K::Dropped});
  }
  if (!m->binary || m->data.empty() || m->data.size() > kMaxLinkFrame)
    return std::unexpected(LinkEnd{K::ProtocolError});
  return m->data;
}

UpgradeStatus upgrade_status(int status) {
  if (status == 429) return UpgradeStatus::TooManyRequests;
  if (status == 503) return UpgradeStatus::Unavailable;
  if (status >= 400 && status < 500) return UpgradeStatus::ClientError;
  if (status >= 500 && status < 600) return UpgradeStatus::ServerError;
  return UpgradeStatus::Other;
}

}  // namespace

std::string_view link_end_name(const LinkEnd& end) {
  using K = LinkEnd::Kind;
  switch (end.kind) {
    case K::Dropped:
      return "dropped";
    case K::UnsupportedVersion:
      return "unsupported_version";
    case K::AuthTimeout:
      return "auth_timeout";
    case K::AuthFailed:
      return "auth_failed";
    case K::ProtocolError:
      return "protocol_error";
    case K::Replaced:
      return "replaced";
    case K::SessionExpired:
      return "session_expired";
    case K::RateLimited:
      return "rate_limited";
    case K::RelayShutdown:
      return "relay_shutdown";
    case K::FrameTooLarge:
      return "frame_too_large";
    case K::IdleTimeout:
      return "idle_timeout";
    case K::SlowConsumer:
      return "slow_consumer";
    case K::Other:
      return "other";
    case K::Local:
      return "local";
  }
  return "other";
}

namespace {

FailedAttempt failed(AttemptFailure::Kind kind, LinkEnd end = {}) { return {AttemptFailure{kind}, end}; }

struct Authenticated {
  Transport transport;
  HelloOk hello;
};

asio::awaitable<std::expected<Authenticated, LinkEnd>> authenticate(http::WebSocketConnection& ws,
                                                                    const DesktopIdentity& identity,
                                                                    const LinkConfig& config) {
  using K = LinkEnd::Kind;
  auto started = AuthInitiator::start(identity.key);
  if (!started) co_return std::unexpected(LinkEnd{K::ProtocolError});
  std::string message1 = frame(kFrameAuth, started->second);
  std::expected<void, http::WebSocketError> wrote;
  wrote = co_await ws.write_binary(std::move(message1));
  if (!wrote) co_return std::unexpected(LinkEnd{K::Dropped});
  std::expected<http::WebSocketMessage, http::WebSocketError> read;
  read = co_await ws.read();
  auto first = frame_or_end(read);
  if (!first) co_return std::unexpected(first.error());
  if (static_cast<std::uint8_t>((*first)[0]) != kFrameAuth)
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto transport = std::move(started->first).finish(bytes_of(*first).subspan(1));
  if (!transport) co_return std::unexpected(LinkEnd{K::ProtocolError});

  const std::string hello = ctl::hello(1, config.version, config.platform);
  auto sealed = transport->seal(bytes_of(hello));
  if (!sealed) co_return std::unexpected(LinkEnd{K::Dropped});
  std::string hello_frame = frame(kFrameCtl, *sealed);
  wrote = co_await ws.write_binary(std::move(hello_frame));
  if (!wrote) co_return std::unexpected(LinkEnd{K::Dropped});
  read = co_await ws.read();
  auto second = frame_or_end(read);
  if (!second) co_return std::unexpected(second.error());
  if (static_cast<std::uint8_t>((*second)[0]) != kFrameCtl)
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto opened = transport->open(bytes_of(*second).subspan(1));
  if (!opened) co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto inbound = ctl::parse_inbound(*opened);
  const auto* ok = inbound ? std::get_if<inbound::Ok>(&*inbound) : nullptr;
  if (ok == nullptr || ok->rid != 1) co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto hello_ok = ctl::parse_hello_ok(ok->rest);
  if (!hello_ok) co_return std::unexpected(LinkEnd{K::ProtocolError});
  if (hello_ok->id != identity.id) {
    const std::string ours = identity.id.log();
    const std::string theirs = hello_ok->id.log();
    common::log_event(*logger(), spdlog::level::err,
                      "the relay computed another identifier for this desktop; not using the connection",
                      {{"ours", ours}, {"theirs", theirs}});
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  }
  co_return Authenticated{std::move(*transport), std::move(*hello_ok)};
}

// What the reader hands the loop: one message, or the read's failure.
using ReadItem = std::expected<http::WebSocketMessage, http::WebSocketError>;

struct PendingRequest {
  common::async::Oneshot<RequestOutcome>::Sender reply;
  Clock::time_point deadline;
};

class Running {
 public:
  Running(std::unique_ptr<http::WebSocketConnection> ws, Transport transport, LinkTimings timings,
          std::shared_ptr<Heard> heard, common::async::Channel<Command>::Receiver commands,
          common::async::Channel<LinkEvent>::Sender events, common::async::Oneshot<LinkClosed>::Sender report,
          std::shared_ptr<common::async::Event> ended)
      : ended_(std::move(ended)),
        ws_(std::move(ws)),
        transport_(std::move(transport)),
        timings_(timings),
        clock_(timings_.clock),
        heard_(std::move(heard)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        report_(std::move(report)) {}

  // A link task that was aborted ends here too.
  ~Running() { ended_->set(); }

  static asio::awaitable<void> run(std::shared_ptr<Running> self) {
    auto [inbox_tx, inbox_rx] = common::async::Channel<ReadItem>::make(1);
    self->inbox_ = std::move(inbox_rx);
    auto reading = read_loop(self, std::move(inbox_tx));
    auto serving = self->serve();
    co_await common::async::alongside(std::move(serving), std::move(reading));
  }

 private:
  // Reads one message at a time into the loop's inbox (which holds one), so
  // that a loop that stops taking them stops the reading too.
  static asio::awaitable<void> read_loop(std::shared_ptr<Running> self,
                                         common::async::Channel<ReadItem>::Sender inbox) {
    ReadItem item;
    bool queued = true;
    for (;;) {
      item = co_await self->ws_->read();
      const bool ended = !item.has_value();
      queued = co_await inbox.send(std::move(item));
      if (!queued || ended) break;
    }
    // The loop decides the end: it reads what was queued before it sees
    // the inbox's end.
  }

  // A ping or pong from the relay counts as hearing from it.
  void note_heard() {
    const auto at = heard_->at.load();
    if (at == std::numeric_limits<Clock::rep>::min()) return;
    const Clock::time_point when{Clock::duration(at)};
    if (when > last_received_) last_received_ = when;
  }

  // The next value of `rx` into `out`, or an empty one once its senders
  // are gone (every handle: the link closes; the reader: it dropped). False
  // when there is none yet.
  template <class T>
  static bool take_or_end(typename common::async::Channel<T>::Receiver& rx, std::optional<T>& out) {
    if (auto value = rx.try_recv()) {
      out = std::move(value);
      return true;
    }
    if (!rx.ended()) return false;
    out.reset();
    return true;
  }

  // One pass looks at every source without waiting (the epochs first, so
  // that what comes after a look wakes the wait) and handles what is
  // there; a pass that found nothing waits for any source to move on.
  asio::awaitable<void> serve() {
    using TrySend = common::async::Channel<LinkEvent>::Sender::TrySend;
    started_ = clock_->now();
    last_sent_ = last_received_ = started_;
    common::async::Alarm due(clock_);
    std::optional<LinkEnd> end;
    bool commands_first = false;
    while (!end) {
      const auto commands_seen = commands_.waits().epoch();
      const auto inbox_seen = inbox_.waits().epoch();
      const auto room_seen = events_.waits().epoch();
      const auto heard_seen = heard_->wake.waits().epoch();
      note_heard();
      // A ping or pong only moves the silence limit on (at the next pass).
      bool handled = heard_->wake.try_take();
      if (parked_) {
        LinkEvent copy = *parked_;
        if (events_.try_send(std::move(copy)) != TrySend::Full) {
          parked_.reset();  // sent, or the queue is closed and drops it
          handled = true;
        }
      }
      // Alternate which source is looked at first, so that neither starves;
      // the reader's messages wait while an event is parked.
      commands_first = !commands_first;
      for (int turn = 0; turn < 2 && !end; ++turn) {
        if ((turn == 0) == commands_first) {
          std::optional<Command> cmd;
          if (!take_or_end<Command>(commands_, cmd)) continue;
          end = on_command(std::move(cmd));
          if (!end) end = co_await flush_writes();
        } else {
          if (parked_) continue;
          std::optional<ReadItem> item;
          if (!take_or_end<ReadItem>(inbox_, item)) continue;
          if (!item) {
            end = LinkEnd{LinkEnd::Kind::Dropped};
          } else {
            end = on_message(std::move(*item));
            if (!end) end = co_await flush_writes();
          }
        }
        handled = true;
      }
      if (!handled && !end && (due.rang() || clock_->now() >= next_due())) {
        end = co_await on_timer();
        due.clear();
        handled = true;
      }
      if (closing_ && !end) {
        co_await close_locally();
        end = LinkEnd{LinkEnd::Kind::Local};
      }
      if (handled || end) continue;
      due.set(co_await asio::this_coro::executor, next_due());
      // The room for the parked event, or the next message of the reader.
      auto& second = parked_ ? events_.waits() : inbox_.waits();
      (void)co_await common::async::wait_any(commands_.waits(), commands_seen, second,
                                             parked_ ? room_seen : inbox_seen, heard_->wake.waits(),
                                             heard_seen, due.waits(), due.seen());
    }
    finish(*end);
  }

  Clock::time_point next_due() const {
    auto due = std::min(last_sent_ + timings_.ping_after, last_received_ + timings_.silence);
    for (const auto& [rid, p] : pending_) due = std::min(due, p.deadline);
    return due;
  }

  std::optional<LinkEnd> on_message(ReadItem item) {
    using K = LinkEnd::Kind;
    if (!item) {
      if (item.error().kind == http::WebSocketError::Kind::Closed)
        return classify_close(CloseFrame{item.error().close_code, item.error().close_reason});
      if (item.error().kind == http::WebSocketError::Kind::TooBig) return LinkEnd{K::ProtocolError};
      return LinkEnd{K::Dropped};
    }
    last_received_ = clock_->now();
    const auto& m = *item;
    if (!m.binary) return LinkEnd{K::ProtocolError};
    if (m.data.empty() || m.data.size() > kMaxLinkFrame) return LinkEnd{K::ProtocolError};
    const auto body = bytes_of(m.data).subspan(1);
    switch (static_cast<std::uint8_t>(m.data[0])) {
      case kFrameCtl:
        return on_control(body);
      case kFrameData: {
        if (body.size() < 4) return LinkEnd{K::ProtocolError};
        const std::uint32_t channel = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                                      (std::uint32_t{body[2]} << 8) | body[3];
        if (channel == 0) return std::nullopt;
        deliver(link_event::Data{channel, std::vector<std::uint8_t>(body.begin() + 4, body.end())});
        return std::nullopt;
      }
      default:
        return LinkEnd{K::ProtocolError};
    }
  }

  std::optional<LinkEnd> on_control(std::span<const std::uint8_t> sealed) {
    using K = LinkEnd::Kind;
    auto opened = transport_.open(sealed);
    if (!opened) return LinkEnd{K::ProtocolError};
    auto inbound = ctl::parse_inbound(*opened);
    if (!inbound) return LinkEnd{K::ProtocolError};
    if (auto* ok = std::get_if<inbound::Ok>(&*inbound)) {
      answer(ok->rid, RequestOutcome(std::move(ok->rest)));
    } else if (auto* err = std::get_if<inbound::Err>(&*inbound)) {
      RequestError refused{RequestError::Kind::Refused, parse_err_code(err->code), std::nullopt};
      if (err->retry_ms) refused.retry_ms = std::min(*err->retry_ms, kMaxRetryMs);
      answer(err->rid, std::unexpected(refused));
    } else if (auto* opened_channel = std::get_if<inbound::ChannelOpened>(&*inbound)) {
      deliver(
          link_event::ChannelOpened{opened_channel->channel, opened_channel->device, opened_channel->mode});
    } else if (auto* closed = std::get_if<inbound::ChannelClosed>(&*inbound)) {
      deliver(link_event::ChannelClosed{closed->channel, parse_closed_reason(closed->reason)});
    } else if (auto* invalid = std::get_if<inbound::PushTokenInvalid>(&*inbound)) {
      deliver(link_event::PushTokenInvalid{invalid->device});
    } else if (auto* bye = std::get_if<inbound::Bye>(&*inbound)) {
      if (bye->retry_ms) retry_ms_ = bye->retry_ms;
    }
    return std::nullopt;
  }

  void answer(std::uint32_t rid, RequestOutcome outcome) {
    auto it = pending_.find(rid);
    if (it == pending_.end()) return;
    it->second.reply.send(std::move(outcome));
    pending_.erase(it);
  }

  void deliver(LinkEvent event) {
    using TrySend = common::async::Channel<LinkEvent>::Sender::TrySend;
    if (events_.try_send(event) == TrySend::Full) parked_ = std::move(event);
  }

  // Commands queue their writes; they are made after the step.
  std::optional<LinkEnd> on_command(std::optional<Command> cmd) {
    if (!cmd) {
      closing_ = true;
      return std::nullopt;
    }
    if (auto* request = std::get_if<command::Request>(&*cmd)) {
      if (pending_.size() >= kMaxPending) {
        request->reply.send(std::unexpected(RequestError{RequestError::Kind::Busy}));
        return std::nullopt;
      }
      std::uint32_t rid = next_rid_;
      do {
        rid = rid == std::numeric_limits<std::uint32_t>::max() ? 0 : rid + 1;
      } while (pending_.contains(rid));
      next_rid_ = rid;
      std::string text = request->build(rid);
      if (text.size() >= kMaxCtlText) {
        common::log_event(*logger(), spdlog::level::err, "a control message does not fit one frame; not sent",
                          {{"bytes", text.size()}});
        request->reply.send(std::unexpected(RequestError{RequestError::Kind::TooLarge}));
        return std::nullopt;
      }
      pending_.emplace(rid, PendingRequest{std::move(request->reply), clock_->now() + request->limit});
      writes_.push_back(Write{Write::Kind::Ctl, std::move(text), {}});
    } else if (auto* data = std::get_if<command::SendData>(&*cmd)) {
      if (data->payload.size() > kMaxDataPayload) {
        common::log_event(*logger(), spdlog::level::err, "a frame is too long; not sent",
                          {{"channel", data->channel}, {"bytes", data->payload.size()}});
        data->reply.send(std::unexpected(RequestError{RequestError::Kind::TooLarge}));
        return std::nullopt;
      }
      std::string f;
      f.reserve(5 + data->payload.size());
      f.push_back(static_cast<char>(kFrameData));
      for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(data->channel >> shift));
      f.append(reinterpret_cast<const char*>(data->payload.data()), data->payload.size());
      writes_.push_back(Write{Write::Kind::Frame, std::move(f), std::move(data->reply)});
    } else if (auto* close_channel = std::get_if<command::CloseChannel>(&*cmd)) {
      writes_.push_back(
          Write{Write::Kind::Ctl, ctl::channel_close(close_channel->channel, close_channel->reason), {}});
    } else {
      closing_ = true;
    }
    return std::nullopt;
  }

  struct Write {
    enum class Kind { Ctl, Frame, Ping };
    Kind kind;
    std::string bytes;
    common::async::Oneshot<std::expected<void, RequestError>>::Sender reply;
  };

  asio::awaitable<std::optional<LinkEnd>> flush_writes() {
    while (!writes_.empty()) {
      Write w = std::move(writes_.front());
      writes_.erase(writes_.begin());
      std::expected<void, http::WebSocketError> wrote;
      if (w.kind == Write::Kind::Ping) {
        std::string empty;
        wrote = co_await ws_->ping(std::move(empty));
      } else if (w.kind == Write::Kind::Ctl) {
        auto sealed = transport_.seal(bytes_of(w.bytes));
        if (!sealed) {
          failed_write_ = true;
          break;
        }
        std::string sealed_frame = frame(kFrameCtl, *sealed);
        wrote = co_await ws_->write_binary(std::move(sealed_frame));
      } else {
        wrote = co_await ws_->write_binary(std::move(w.bytes));
      }
      if (!wrote) {
        failed_write_ = true;
        break;
      }
      last_sent_ = clock_->now();
      if (w.kind == Write::Kind::Frame) w.reply.send(std::expected<void, RequestError>{});
    }
    std::optional<LinkEnd> end;
    if (failed_write_) end = LinkEnd{LinkEnd::Kind::Dropped};
    co_return end;
  }

  asio::awaitable<std::optional<LinkEnd>> on_timer() {
    note_heard();
    const auto now = clock_->now();
    if (now >= last_received_ + timings_.silence) {
      std::optional<LinkEnd> silent = LinkEnd{LinkEnd::Kind::Dropped};
      co_return silent;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        it->second.reply.send(std::unexpected(RequestError{RequestError::Kind::Timeout}));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (now >= last_sent_ + timings_.ping_after) writes_.push_back(Write{Write::Kind::Ping, {}, {}});
    std::optional<LinkEnd> end;
    end = co_await flush_writes();
    co_return end;
  }

  asio::awaitable<void> close_locally() {
    std::string no_reason;
    (void)co_await ws_->close(1000, std::move(no_reason));
  }

  void finish(const LinkEnd& end) {
    const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_);
    const std::string shown(link_end_name(end));
    common::log_event(
        *logger(), end.kind == LinkEnd::Kind::ProtocolError ? spdlog::level::warn : spdlog::level::info,
        "the connection to the relay ended", {{"end", shown}, {"lifetime_ms", lifetime.count()}});
    report_.send(LinkClosed{retry_ms_, end, lifetime});
    for (auto& [rid, p] : pending_) p.reply.send(std::unexpected(RequestError{RequestError::Kind::Offline}));
    pending_.clear();
    parked_.reset();
    // Later commands fail at the handle; closed() completes.
    commands_.close();
    ended_->set();
  }

  std::shared_ptr<common::async::Event> ended_;
  std::unique_ptr<http::WebSocketConnection> ws_;
  Transport transport_;
  LinkTimings timings_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<Heard> heard_;
  common::async::Channel<Command>::Receiver commands_;
  common::async::Channel<LinkEvent>::Sender events_;
  common::async::Oneshot<LinkClosed>::Sender report_;
  common::async::Channel<ReadItem>::Receiver inbox_;
  std::map<std::uint32_t, PendingRequest> pending_;
  std::vector<Write> writes_;
  std::optional<LinkEvent> parked_;
  std::optional<std::uint64_t> retry_ms_;
  std::uint32_t next_rid_ = 1;
  bool closing_ = false;
  bool failed_write_ = false;
  Clock::time_point started_{};
  Clock::time_point last_sent_{};
  Clock::time_point last_received_{};
};

}  // namespace

std::string attempt_failure_text(const AttemptFailure& failure) {
  using K = AttemptFailure::Kind;
  switch (failure.kind) {
    case K::Dial:
      return "dial:" + std::string(dial_failure_text(failure.dial));
    case K::DialTimeout:
      return "dial_timeout";
    case K::UpgradeRefused: {
      static constexpr std::string_view kStatus[] = {"too_many_requests", "unavailable", "client_error",
                                                     "server_error", "other"};
      return "upgrade_refused:" + std::string(kStatus[static_cast<int>(failure.status)]);
    }
    case K::UpgradeTimeout:
      return "upgrade_timeout";
    case K::Subprotocol:
      return "subprotocol";
    case K::Upgrade:
      return "upgrade";
    case K::Version:
      return "version";
    case K::AuthTimeout:
      return "auth_timeout";
    case K::Auth:
      return "auth";
  }
  return "auth";
}

std::vector<std::uint8_t> encode_ctl(std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + sealed.size());
  out.push_back(kFrameCtl);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

asio::awaitable<RequestOutcome> RelayHandle::request(std::function<std::string(std::uint32_t)> build,
                                                     std::chrono::milliseconds limit) const {
  auto [tx, rx] = common::async::Oneshot<RequestOutcome>::make();
  Command cmd = command::Request{std::move(build), limit, std::move(tx)};
  bool queued = false;
  queued = co_await commands_.send(std::move(cmd));
  std::optional<RequestOutcome> answer;
  if (queued) answer = co_await rx.recv();
  RequestOutcome out = std::unexpected(RequestError{RequestError::Kind::Offline});
  if (answer) out = std::move(*answer);
  co_return out;
}

asio::awaitable<RequestOutcome> RelayHandle::request(std::function<std::string(std::uint32_t)> build) const {
  const std::chrono::milliseconds limit(10'000);
  RequestOutcome out;
  out = co_await request(std::move(build), limit);
  co_return out;
}

bool RelayHandle::post(std::function<std::string(std::uint32_t)> build) const {
  // Nobody waits for the answer: the link answers into a dropped slot.
  auto [tx, rx] = common::async::Oneshot<RequestOutcome>::make();
  Command cmd = command::Request{std::move(build), std::chrono::milliseconds(10'000), std::move(tx)};
  return commands_.try_send(std::move(cmd)) == common::async::Channel<Command>::Sender::TrySend::Sent;
}

asio::awaitable<void> RelayHandle::close_channel(std::uint32_t channel, std::string reason) const {
  Command cmd = command::CloseChannel{channel, std::move(reason)};
  (void)co_await commands_.send(std::move(cmd));
}

asio::awaitable<std::expected<void, RequestError>> RelayHandle::send_data(
    std::uint32_t channel, std::vector<std::uint8_t> payload) const {
  auto [tx, rx] = common::async::Oneshot<std::expected<void, RequestError>>::make();
  Command cmd = command::SendData{channel, std::move(payload), std::move(tx)};
  bool queued = false;
  queued = co_await commands_.send(std::move(cmd));
  std::optional<std::expected<void, RequestError>> answer;
  if (queued) answer = co_await rx.recv();
  std::expected<void, RequestError> out = std::unexpected(RequestError{RequestError::Kind::Offline});
  if (answer) out = std::move(*answer);
  co_return out;
}

common::async::Channel<Command>::Sender::TrySend RelayHandle::try_close_channel(std::uint32_t channel,
                                                                                std::string reason) const {
  return commands_.try_send(command::CloseChannel{channel, std::move(reason)});
}

common::async::Channel<Command>::Sender::TrySend RelayHandle::try_close() const {
  return commands_.try_send(command::Close{});
}

asio::awaitable<void> RelayHandle::closed() const {
  if (ended_) co_await ended_->wait();
}

namespace {

// The steps of an attempt, each keeping its result for the race with its
// time limit (GCC 12 rule 5, task.hpp).
using Dialed = std::expected<http::DialedTls, DialFailure>;
using Upgraded = std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError>;

// Whether the awaiting coroutine was told to stop: a step that lost the race
// with its time limit.
asio::awaitable<bool> cut_short() {
  asio::cancellation_state state;
  state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A step stopped by its limit leaves `out` empty, whatever the stop made it
// give: a read or a dial that was cancelled fails, and that is no failure of
// the relay's.
asio::awaitable<void> dial_into(const RelayDialer* dialer, std::shared_ptr<std::optional<Dialed>> out) {
  Dialed dialed;
  dialed = co_await dialer->dial();
  bool stopped = false;
  stopped = co_await cut_short();
  if (!stopped) *out = std::move(dialed);
}

asio::awaitable<void> authenticate_into(
    http::WebSocketConnection* ws, SharedIdentity identity, LinkConfig config,
    std::shared_ptr<std::optional<std::expected<Authenticated, LinkEnd>>> out) {
  std::expected<Authenticated, LinkEnd> authenticated = std::unexpected(LinkEnd{});
  authenticated = co_await authenticate(*ws, *identity, config);
  bool stopped = false;
  stopped = co_await cut_short();
  if (!stopped) *out = std::move(authenticated);
}

// Reads until the relay's close; its classification.
asio::awaitable<void> version_close_into(http::WebSocketConnection* ws, std::shared_ptr<LinkEnd> out) {
  std::expected<http::WebSocketMessage, http::WebSocketError> m;
  for (;;) {
    m = co_await ws->read();
    if (m) continue;
    if (m.error().kind == http::WebSocketError::Kind::Closed)
      *out = classify_close(CloseFrame{m.error().close_code, m.error().close_reason});
    break;
  }
}

}  // namespace

asio::awaitable<std::expected<Linked, FailedAttempt>> connect_link(const RelayDialer& dialer,
                                                                   LinkConfig config, SharedIdentity identity,
                                                                   common::async::TaskGroup& tasks,
                                                                   LinkTimings timings) {
  using AK = AttemptFailure::Kind;
  if (!timings.clock) timings.clock = common::async::steady_clock_source();
  auto clock = timings.clock;
  std::optional<FailedAttempt> failure;
  std::optional<Linked> linked;
  std::unique_ptr<http::WebSocketConnection> ws;
  do {
    auto dialed = std::make_shared<std::optional<Dialed>>();
    auto dialing = dial_into(&dialer, dialed);
    (void)co_await common::async::within(clock, timings.dial, std::move(dialing));
    if (!dialed->has_value()) {
      failure = failed(AK::DialTimeout);
      break;
    }
    if (!**dialed) {
      failure = failed(AK::Dial);
      failure->failure.dial = (*dialed)->error();
      break;
    }

    auto options = relay_websocket_options(timings.upgrade);
    auto heard = std::make_shared<Heard>();
    options.on_control = [heard, clock] {
      heard->at.store(clock->now().time_since_epoch().count());
      heard->wake.notify_one();
    };
    std::string authority = config.relay.authority();
    std::string path(kTunnelPath);
    Upgraded upgraded;
    upgraded = co_await http::websocket_upgrade(std::move(***dialed), std::move(authority), std::move(path),
                                                std::move(options));
    if (!upgraded) {
      const auto& e = upgraded.error();
      using WK = http::WebSocketError::Kind;
      if (e.kind == WK::Refused) {
        failure = failed(AK::UpgradeRefused);
        failure->failure.status = upgrade_status(e.status);
      } else if (e.kind == WK::Timeout) {
        failure = failed(AK::UpgradeTimeout);
      } else if (e.kind == WK::BadUpgrade && e.message.find("subprotocol") != std::string::npos) {
        failure = failed(AK::Subprotocol);
      } else {
        failure = failed(AK::Upgrade);
      }
      break;
    }
    ws = std::move(*upgraded);

    if (ws->subprotocol() == kSubprotocolErr) {
      // The relay does not speak this version; it says why in its close.
      auto end = std::make_shared<LinkEnd>();
      auto waiting = version_close_into(ws.get(), end);
      (void)co_await common::async::within(clock, timings.version_close, std::move(waiting));
      failure = failed(AK::Version, *end);
      break;
    }
    if (ws->subprotocol() != kSubprotocolV0) {
      failure = failed(AK::Subprotocol);
      break;
    }

    auto auth = std::make_shared<std::optional<std::expected<Authenticated, LinkEnd>>>();
    auto authenticating = authenticate_into(ws.get(), identity, config, auth);
    (void)co_await common::async::within(clock, timings.auth, std::move(authenticating));
    if (!auth->has_value()) {
      failure = failed(AK::AuthTimeout);
      break;
    }
    if (!**auth) {
      // A relay that closes because the authentication took too long (4001)
      // reports a timeout as much as our own limit does.
      const LinkEnd end = (*auth)->error();
      failure = failed(end.kind == LinkEnd::Kind::AuthTimeout ? AK::AuthTimeout : AK::Auth, end);
      break;
    }
    auto& authenticated = **auth;

    const std::string desktop = identity->id.log();
    common::log_event(*logger(), spdlog::level::info, "connected to the relay",
                      {{"desktop", desktop},
                       {"session_ttl_s", authenticated->hello.session_ttl_s},
                       {"knows_max_devices", authenticated->hello.limits.max_devices.has_value()},
                       {"knows_max_channels", authenticated->hello.limits.max_channels.has_value()}});

    auto [commands_tx, commands_rx] = common::async::Channel<Command>::make(kCommandQueue);
    auto [events_tx, events_rx] = common::async::Channel<LinkEvent>::make(kEventQueue);
    auto [report_tx, report_rx] = common::async::Oneshot<LinkClosed>::make();
    auto ended = std::make_shared<common::async::Event>();
    auto running =
        std::make_shared<Running>(std::move(ws), std::move(authenticated->transport), timings, heard,
                                  std::move(commands_rx), std::move(events_tx), std::move(report_tx), ended);
    tasks.spawn(Running::run(std::move(running)), "relay-link");
    linked.emplace(Linked{RelayHandle(std::move(commands_tx), std::move(ended)), std::move(events_rx),
                          std::move(authenticated->hello), std::move(report_rx)});
  } while (false);
  std::expected<Linked, FailedAttempt> out = std::unexpected(failure.value_or(FailedAttempt{}));
  if (linked) out = std::move(*linked);
  co_return out;
}

}  // namespace mirbex::tunnel
