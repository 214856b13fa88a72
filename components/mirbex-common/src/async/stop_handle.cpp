#include "mirbex/common/async/stop_handle.hpp"

namespace mirbex::common::async {

boost::asio::awaitable<std::optional<TaskOutcome>> StopHandle::stop_within(
    std::chrono::steady_clock::duration limit) const {
  // Copies: the handle may go while this waits.
  const TaskHandle task = task_;
  request_stop();
  std::optional<TaskOutcome> ended;
  if (!task.valid()) co_return ended;
  ended = co_await task.join_for(limit);
  if (!ended) task.cancel();
  co_return ended;
}

}  // namespace mirbex::common::async
