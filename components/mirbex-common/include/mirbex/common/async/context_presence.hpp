#pragma once

// Whether an execution context is still there. Its services are shut down
// when it is destroyed (a runtime that a fixture or a benchmark drops while
// work of its runs on another thread). Work that ends after that must
// neither resume its caller nor destroy what refers to the context (the
// caller's handler, its executors, a work guard): each would reach freed
// memory. Such work takes the state before it leaves the caller's context
// and, under the state's lock, asks whether the context is gone for it
// before it posts back:
//
//   auto presence = async::presence_of(caller);
//   ... on another thread, once the work is done:
//   std::lock_guard lock(presence->mutex);
//   if (presence->gone_here()) { release what refers to the caller, leak nothing else; return; }
//   asio::post(caller, ...);
//
// A context's services shut down newest first, and its presence is seldom
// the newest: a strand's service or the reactor made after it shut down
// while it still says the context is there. A strand that has shut down
// destroys what is handed to it on the thread that hands it over, so a
// waker on another thread would end the caller's frame there (and the
// descriptors in it, whose state the context's own thread frees in the
// same moment). The owner of a context therefore says so before it
// destroys it (end_presence): from then on the context is gone for every
// thread but the one that destroys it, which still hands over and drops
// what its own end lets go of.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <thread>

namespace mirbex::common::async {

class ContextPresence final : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool gone = false;  // shut down (under `mutex`)
    // The thread that destroys the context, once its owner said so (under
    // `mutex`).
    std::thread::id ending_on{};

    // Under `mutex`: whether the calling thread must leave the context
    // alone (gone, or being destroyed by another thread).
    bool gone_here() const {
      return gone || (ending_on != std::thread::id{} && ending_on != std::this_thread::get_id());
    }
  };

  static inline boost::asio::execution_context::id id;

  explicit ContextPresence(boost::asio::execution_context& context) : service(context) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->gone = true;
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Says that the calling thread is about to destroy `context`, whose own
// threads have ended: from now on it is gone for every other thread. It
// returns once what another thread was handing over under the presence's
// lock is in the context's hands.
inline void end_presence(boost::asio::execution_context& context) {
  const auto state = boost::asio::use_service<ContextPresence>(context).state();
  std::lock_guard lock(state->mutex);
  state->ending_on = std::this_thread::get_id();
}

// The presence of the context `executor` runs on.
inline std::shared_ptr<ContextPresence::State> presence_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<ContextPresence>(
             boost::asio::query(executor, boost::asio::execution::context))
      .state();
}

}  // namespace mirbex::common::async
