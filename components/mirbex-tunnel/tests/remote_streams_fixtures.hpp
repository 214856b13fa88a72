#pragma once
// The device streams under test: an outbox that keeps the event frames and
// answers it is given and answers each offer as the test says, a sink on it
// for one device session, and the frames read back as JSON.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/outbox_port.hpp"
#include "step_clock.hpp"

namespace mirbex::tunnel::remote::testing {

class EventBox final : public rpc::SessionOutbox {
 public:
  class Slot final : public rpc::OutboxSlot {
   public:
    explicit Slot(EventBox* box) : box_(box) {}
    void send(std::string bytes, std::optional<tunnel::Permit>) override { box_->answer(std::move(bytes)); }

   private:
    EventBox* box_;
  };

  bool try_send(std::string m) override { return answer(std::move(m)), true; }
  bool try_send_small(std::string m) override { return answer(std::move(m)), true; }
  boost::asio::awaitable<std::unique_ptr<rpc::OutboxSlot>> reserve(std::size_t) override {
    co_return std::make_unique<Slot>(this);
  }
  boost::asio::awaitable<std::unique_ptr<rpc::OutboxSlot>> reserve_small() override {
    co_return std::make_unique<Slot>(this);
  }
  Offer offer_event(std::string frame, EventClass klass) override {
    std::lock_guard lock(mutex_);
    Offer out = Offer::Queued;
    if (!script_.empty()) {
      out = script_.front();
      script_.pop_front();
    } else {
      out = then;
    }
    offered_.push_back(klass);
    if (out == Offer::Queued) frames_.push_back(std::move(frame));
    return out;
  }
  void close_revoked() override {}

  // The next offers' answers, in order; `then` after them.
  void script(std::vector<Offer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& f : frames_) out.push_back(Json::parse(f));
    return out;
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::size_t offers() const {
    std::lock_guard lock(mutex_);
    return offered_.size();
  }
  std::vector<EventClass> classes() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  std::atomic<Offer> then{Offer::Queued};

 private:
  void answer(std::string m) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(m));
  }
  mutable std::mutex mutex_;
  std::deque<Offer> script_;
  std::vector<std::string> frames_;
  std::vector<std::string> answers_;
  std::vector<EventClass> offered_;
};

// One RPC session of a device as the streams see it.
struct FakeSession {
  FakeSession() = default;
  explicit FakeSession(std::shared_ptr<rpc::Standing> s) : standing(std::move(s)) {}
  std::shared_ptr<EventBox> box = std::make_shared<EventBox>();
  std::shared_ptr<rpc::Standing> standing = std::make_shared<rpc::Standing>();
  rpc::SessionKey key = rpc::SessionKey::fresh();
  rpc::EventSink sink() const { return rpc::EventSink(box, standing); }
  // A call of this session by `device`.
  rpc::Call call(const DeviceId& device, std::uint32_t id = 1) const {
    return rpc::Call(rpc::ChannelInfo{device, 1, 1, 0}, key, id, device, std::nullopt, standing, sink(),
                     nullptr, nullptr);
  }
};

// Streams without send loops: the test takes each send step itself.
struct ManualStreams {
  std::shared_ptr<tunnel::testing::StepClock> clock = std::make_shared<tunnel::testing::StepClock>();
  std::shared_ptr<DeviceStreams> streams = DeviceStreams::make({{}, nullptr, clock});

  // Send steps until the device has nothing to offer now; the waits seen.
  std::vector<std::chrono::nanoseconds> drain(const DeviceId& device, std::size_t max_steps = 100'000) {
    std::vector<std::chrono::nanoseconds> waits;
    for (std::size_t i = 0; i < max_steps; ++i) {
      auto w = streams->send_one(device);
      if (!w || w->count() != 0) {
        if (w) waits.push_back(*w);
        break;
      }
    }
    return waits;
  }
  Greeting hello(const DeviceId& device, const FakeSession& s, std::optional<Resume> resume = std::nullopt,
                 std::string epoch = "epochAAAAAA") {
    Greeting g = streams->greet(device, s.key, std::move(resume), s.sink(), std::move(epoch));
    streams->release(device, g.attach_id);
    return g;
  }
  // Opens and arms a subscription.
  std::uint32_t subscribe(const DeviceId& device, const FakeSession& s, std::optional<std::string> topic) {
    auto opened = streams->open(device, s.key, std::move(topic));
    EXPECT_TRUE(opened.has_value());
    if (!opened) return 0;
    streams->arm_during(device, *opened, std::nullopt);
    return opened->sub;
  }
};

// A "turn.end" event of `session`.
inline RemoteEvent turn_end(std::string session, std::string turn, TurnOutcome outcome = TurnOutcome::Ok) {
  return TurnEnded{std::move(session), std::move(turn), outcome, std::nullopt};
}
inline RemoteEvent delta(std::string session, std::string message, std::string text, std::uint64_t offset) {
  return TextDelta{std::move(session), std::move(message), std::move(text), offset};
}

}  // namespace mirbex::tunnel::remote::testing
