#pragma once
// The channel manager on a runtime thread of its own, with a real device
// registry on a database file, a clock that moves only when the test says,
// and a relay handle whose commands the test reads: data frames are
// recorded and reported written, channel closes recorded. A phone stand-in
// (the reference Noise initiator) makes the handshake frames and records.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "reference_noise.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::testing {

inline common::DataKey channel_rig_key() {
  common::DataKey key{};
  key.fill(7);
  return key;
}

// A conversation that keeps what it is told and echoes each message.
class EchoHandler final : public SessionHandler {
 public:
  class Echo final : public Conversation {
   public:
    Echo(EchoHandler& owner, Outbox outbox) : owner_(owner), outbox_(std::move(outbox)) {}
    std::optional<std::string> on_message(std::vector<std::uint8_t> message) override {
      {
        std::lock_guard hold(owner_.mutex_);
        owner_.messages_.push_back(message);
      }
      (void)outbox_.try_send(std::move(message));
      return std::nullopt;
    }
    void on_end() override {
      std::lock_guard hold(owner_.mutex_);
      ++owner_.ends_;
    }
    void on_revoked() override {}

   private:
    EchoHandler& owner_;
    Outbox outbox_;
  };

  std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device&, Outbox outbox) override {
    std::lock_guard hold(mutex_);
    peers_.push_back(peer);
    return std::make_unique<Echo>(*this, std::move(outbox));
  }
  void device_revoked(const DeviceId& device) override {
    std::lock_guard hold(mutex_);
    revoked_.push_back(device);
  }

  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard hold(mutex_);
    return messages_;
  }
  std::vector<SessionPeer> peers() const {
    std::lock_guard hold(mutex_);
    return peers_;
  }
  std::vector<DeviceId> revoked() const {
    std::lock_guard hold(mutex_);
    return revoked_;
  }
  std::size_t ends() const {
    std::lock_guard hold(mutex_);
    return ends_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::vector<SessionPeer> peers_;
  std::vector<DeviceId> revoked_;
  std::size_t ends_ = 0;
};

class CountingObserver final : public NoticeObserver {
 public:
  void close_sent(const DeviceId&) override { ++sent; }
  void acknowledged(const DeviceId& device) override {
    std::lock_guard hold(mutex);
    acks.push_back(device);
  }
  std::size_t ack_count() {
    std::lock_guard hold(mutex);
    return acks.size();
  }
  std::atomic<int> sent{0};
  std::mutex mutex;
  std::vector<DeviceId> acks;
};

// A phone: its static key, and its initiator for one channel.
struct PhoneStandIn {
  StaticKey key = *StaticKey::generate();
  Bytes32 pub = key.public_key();
  const Bytes32& public_key() const { return pub; }
  DeviceId id() const { return device_id_of(pub); }

  // The first handshake frame of a session channel offering [lowest, highest].
  reference::Buf hs1(const Bytes32& desktop, std::uint16_t lowest = 1, std::uint16_t highest = 1,
                     std::uint8_t kind = 1) {
    reference::Buf prologue = reference::bytes_of(labels::kChannelPrologue);
    prologue.push_back(kind);
    const auto ephemeral = *StaticKey::generate();
    initiator.emplace(kind == 2, prologue, reference::Buf(key.bytes().begin(), key.bytes().end()),
                      reference::Buf(ephemeral.bytes().begin(), ephemeral.bytes().end()),
                      reference::Buf(desktop.begin(), desktop.end()));
    reference::Buf payload{static_cast<std::uint8_t>(lowest >> 8), static_cast<std::uint8_t>(lowest),
                           static_cast<std::uint8_t>(highest >> 8), static_cast<std::uint8_t>(highest)};
    reference::Buf frame{1, 0, kind};
    return reference::cat(frame, initiator->write1(payload));
  }
  // Reads the second handshake frame: the 7-byte payload, and the transport.
  std::optional<reference::Buf> hs2(const std::vector<std::uint8_t>& frame) {
    if (frame.size() != 56 || frame[0] != 2 || !initiator) return std::nullopt;
    auto read = initiator->read2(reference::Buf(frame.begin() + 1, frame.end()));
    if (!read) return std::nullopt;
    transport = read->second;
    return read->first;
  }
  // A record frame holding `plaintext` (a flag byte and a piece).
  reference::Buf record(const reference::Buf& plaintext) {
    return reference::cat(reference::Buf{3}, transport->seal(plaintext));
  }
  // The plaintext of a record frame from the desktop.
  std::optional<reference::Buf> open(const std::vector<std::uint8_t>& frame) {
    if (frame.empty() || frame[0] != 3 || !transport) return std::nullopt;
    return transport->open(reference::Buf(frame.begin() + 1, frame.end()));
  }

  std::optional<reference::IkInitiator> initiator;
  std::optional<reference::RefTransport> transport;
};

class ChannelRig {
 public:
  explicit ChannelRig(bool with_observer = true)
      : registry_(std::make_shared<DeviceRegistry>(db_.repo(), channel_rig_key())),
        identity_(std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(*StaticKey::generate()))),
        observer_(with_observer ? std::make_shared<CountingObserver>() : nullptr) {
    auto [tx, rx] = common::async::Channel<Command>::make(1 << 16);
    commands_tx_.emplace(std::move(tx));
    commands_ = std::move(rx);
    ChannelHooks hooks;
    hooks.on_change = [changes = changes_] { changes->fetch_add(1); };
    hooks.pairs = pairs_;
    manager_ = ChannelManager::create(registry_, handler_, observer_, tasks_, clock_, std::move(hooks));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ChannelRig() {
    run(tasks_.shutdown(std::chrono::seconds(60)));
    manager_.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return mirbex::common::async::wait_on(io_, std::move(work));
  }

  // The same without waiting for it.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }

  // The same while the relay's commands are answered (a session that ends
  // sends its close notice first).
  void run_pumping(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    EXPECT_TRUE(wait([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    done.get();
  }

  // The link stays up while the rig lives.
  RelayHandle relay() { return RelayHandle(*commands_tx_, link_ended_); }
  // Opens a channel as the serving loop does; the sender of its inputs.
  ChannelInputSender open(std::uint32_t channel, const DeviceId& device, bool pair = false) {
    return manager_->opened(relay(), channel, device, pair, identity_);
  }
  static void send(ChannelInputSender& tx, const reference::Buf& frame) {
    EXPECT_EQ(tx.try_send(channel_input::Data{std::vector<std::uint8_t>(frame.begin(), frame.end())}),
              ChannelInputSender::TrySend::Sent);
  }
  static void peer_closed(ChannelInputSender& tx, ClosedReason reason = ClosedReason::PeerClosed) {
    (void)tx.try_send(channel_input::Closed{reason});
  }

  // A stored device of the phone's key in `status`.
  void add_device(const PhoneStandIn& phone, std::string_view status = "active") {
    ASSERT_TRUE(run(registry_->add_pending(phone.public_key(), "Phone", "Phone", "ios", "1.0")));
    if (status != "pending") {
      ASSERT_TRUE(db_.database().execute("UPDATE tunnel_devices SET status = ? WHERE device_id = ?",
                                         std::string(status), phone.id().text()));
    }
  }

  // Reads the relay commands that came so far: data frames are reported
  // written.
  void pump() {
    std::lock_guard hold(mutex_);
    while (auto command = commands_.try_recv()) {
      if (auto* data = std::get_if<command::SendData>(&*command)) {
        data_[data->channel].push_back(data->payload);
        data->reply.send(std::expected<void, RequestError>{});
      } else if (auto* close = std::get_if<command::CloseChannel>(&*command)) {
        closes_[close->channel].push_back(close->reason);
      } else if (auto* request = std::get_if<command::Request>(&*command)) {
        requests_.push_back(request->build(7));
        request->reply.send(Json::object());
      }
    }
  }
  // The next data frame to `channel` (60 s at most).
  std::optional<std::vector<std::uint8_t>> next_data(std::uint32_t channel) {
    std::optional<std::vector<std::uint8_t>> out;
    common::testing::wait_until([&] {
      pump();
      std::lock_guard hold(mutex_);
      auto& q = data_[channel];
      if (q.empty()) return false;
      out = q.front();
      q.erase(q.begin());
      return true;
    });
    return out;
  }
  // The close of `channel` at the relay (60 s at most).
  std::optional<std::string> close_of(std::uint32_t channel) {
    std::optional<std::string> out;
    common::testing::wait_until([&] {
      pump();
      std::lock_guard hold(mutex_);
      auto& q = closes_[channel];
      if (q.empty()) return false;
      out = q.front();
      return true;
    });
    return out;
  }
  std::vector<std::string> closes(std::uint32_t channel) {
    pump();
    std::lock_guard hold(mutex_);
    return closes_[channel];
  }
  // Control requests answered so far ("ok"), as the desktop wrote them.
  std::vector<std::string> requests() {
    pump();
    std::lock_guard hold(mutex_);
    return requests_;
  }
  std::size_t data_count(std::uint32_t channel) {
    pump();
    std::lock_guard hold(mutex_);
    return data_[channel].size();
  }
  bool wait(const std::function<bool()>& done) {
    return common::testing::wait_until([&] {
      pump();
      return done();
    });
  }

  ChannelManager& manager() { return *manager_; }
  const std::shared_ptr<ChannelManager>& manager_ptr() { return manager_; }
  // The manager's promised pair handler: pair channels are closed until a
  // test keeps it.
  common::Late<PairHandler>& pairs() { return *pairs_; }
  // How often the manager told of a change.
  int changes() const { return changes_->load(); }
  EchoHandler& handler() { return *handler_; }
  CountingObserver& observer() { return *observer_; }
  StepClock& clock() { return *clock_; }
  common::async::TaskGroup& tasks() { return tasks_; }
  const Bytes32& desktop_key() const { return identity_->public_key; }
  TunnelDb& db() { return db_; }

 private:
  TunnelDb db_;
  std::shared_ptr<DeviceRegistry> registry_;
  SharedIdentity identity_;
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::shared_ptr<CountingObserver> observer_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  common::async::TaskGroup tasks_{io_.get_executor(), "channel-test"};
  std::optional<common::async::Channel<Command>::Sender> commands_tx_;
  std::shared_ptr<common::async::Event> link_ended_ = std::make_shared<common::async::Event>();
  common::async::Channel<Command>::Receiver commands_;
  std::shared_ptr<common::Late<PairHandler>> pairs_ = std::make_shared<common::Late<PairHandler>>();
  std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ChannelManager> manager_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> data_;
  std::map<std::uint32_t, std::vector<std::string>> closes_;
  std::vector<std::string> requests_;
};

}  // namespace mirbex::tunnel::testing
