#pragma once
// Where a slot's turn outside any team run (the mail a session start finds
// unread: a welcome, a notice) and the user's messages on their way to the
// team meet, so that a message and the mail left before it are answered by
// one turn, whichever wake comes first:
//
//   auto on_its_way = free_turns->deliver();       // the send's first step
//   co_await free_turns->wait_for(slot_id);        // before it is written
//   ...accept, write, wake...                      // on_its_way goes at the end
//
//   auto held = co_await free_turns->begin(slot_id);  // the loop, for a turn
//   if (!held) ...leave the mail to the message's run...  // outside a run
//   ...read the mail again...                      // held released after it
//   ...run the turn on the mail read...
//
// - A message counts as on its way from the first step of its send (a send
//   may start the session itself, and the start's look at the mailbox comes
//   before the message is written) until it is delivered.
// - A loop takes a turn outside a run only while no message is on its way to
//   the team, and holds its slot while it reads the mail the turn answers: a
//   message for that slot that set off after the turn was taken waits for
//   that read (never for the turn itself, a model's whole answer), then is
//   written and answered by a turn of its own.
//
// Thread-safe; a Delivery or a Held may be dropped on any thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/async/keyed_mutex.hpp"

namespace mirbex::team {

class FreeTurns {
 public:
  // A message on its way; counted until dropped.
  class Delivery {
   public:
    Delivery() = default;
    explicit Delivery(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
      if (count_) count_->fetch_add(1);
    }
    Delivery(Delivery&& other) noexcept = default;
    Delivery& operator=(Delivery&&) = delete;
    Delivery(const Delivery&) = delete;
    ~Delivery() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  using Held = common::async::KeyedMutex<std::string>::Guard;

  Delivery deliver() { return Delivery(under_way_); }
  std::size_t under_way() const { return under_way_->load(); }
  // How many turns outside a run were left to a message on its way.
  std::size_t left_to_messages() const { return left_->load(); }

  // The slot held for a turn outside a run; none while a message is on its
  // way to the team.
  boost::asio::awaitable<std::optional<Held>> begin(std::string slot_id) {
    Held held = co_await slots_.lock(slot_id);
    if (under_way_->load() != 0) {
      left_->fetch_add(1);
      co_return std::nullopt;
    }
    co_return std::optional<Held>(std::move(held));
  }
  // Returns once no turn outside a run that was taken before holds the slot.
  boost::asio::awaitable<void> wait_for(std::string slot_id) {
    Held held = co_await slots_.lock(std::move(slot_id));
    (void)held;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> under_way_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> left_ = std::make_shared<std::atomic<std::size_t>>(0);
  common::async::KeyedMutex<std::string> slots_;
};

}  // namespace mirbex::team
