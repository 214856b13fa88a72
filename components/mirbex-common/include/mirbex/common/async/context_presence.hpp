#pragma once

// Whether an execution context is still there. Its services are shut down
// when it is destroyed (a runtime that a fixture or a benchmark drops while
// work of its runs on another thread). Work that ends after that must
// neither resume its caller nor destroy what refers to the context (the
// caller's handler, its executors, a work guard): each would reach freed
// memory. Such work takes the state before it leaves the caller's context
// and, under the state's lock, looks at `gone` before it posts back:
//
//   auto presence = async::presence_of(caller);
//   ... on another thread, once the work is done:
//   std::lock_guard lock(presence->mutex);
//   if (presence->gone) { release what refers to the caller, leak nothing else; return; }
//   asio::post(caller, ...);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>

namespace mirbex::common::async {

class ContextPresence final : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool gone = false;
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

// The presence of the context `executor` runs on.
inline std::shared_ptr<ContextPresence::State> presence_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<ContextPresence>(
             boost::asio::query(executor, boost::asio::execution::context))
      .state();
}

}  // namespace mirbex::common::async
