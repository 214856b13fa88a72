#include "mirbex/channel/plugins/connected_plugin.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace mirbex::channel::plugins {

namespace asio = boost::asio;

ConnectedPlugin::~ConnectedPlugin() {
  loop_.request_stop();
  if (tasks_) tasks_->cancel_all();
}

std::vector<std::string> ConnectedPlugin::running_task_names() const {
  return tasks_ ? tasks_->running_names() : std::vector<std::string>();
}

std::optional<std::string> ConnectedPlugin::last_error() const {
  if (auto fatal = shared_->fatal_error()) return std::string(*fatal);
  if (auto failing = shared_->failing_reason()) return failing;
  return last_error_;
}

asio::awaitable<ChannelResult<void>> ConnectedPlugin::initialize(PluginConfig config,
                                                                 PluginCallbacks callbacks) {
  shared_->set_status(PluginStatus::Initializing);
  ChannelResult<void> out;
  CheckResult checked;
  checked = co_await check(std::move(config));
  if (!checked) {
    shared_->set_status(PluginStatus::Error);
    last_error_ = std::move(checked.error().last_error);
    out = std::unexpected(std::move(checked.error().error));
    co_return out;
  }
  // The loops of an earlier initialisation end before the new one's check
  // takes their place.
  co_await stop_loops();
  callbacks_ = std::move(callbacks);
  shared_->set_status(PluginStatus::Ready);
  co_return out;
}

asio::awaitable<ChannelResult<void>> ConnectedPlugin::start() {
  shared_->set_status(PluginStatus::Starting);
  ChannelResult<void> out;
  if (loop_.valid() && !loop_.task().done()) {
    // One loop per plugin: a second start changes nothing.
    shared_->set_status(PluginStatus::Running);
    co_return out;
  }
  if (!callbacks_) {
    if (spec_.not_initialized_is_error) shared_->set_status(PluginStatus::Error);
    out = std::unexpected(spec_.not_initialized);
    co_return out;
  }
  if (!tasks_) {
    asio::any_io_executor executor;
    executor = co_await asio::this_coro::executor;
    tasks_ = std::make_unique<common::async::TaskGroup>(executor, std::string(spec_.tasks_name));
  }
  // What is left of a loop that ended on its own is asked to stop.
  loop_.request_stop();
  for (const auto& companion : companions_) companion.first.request_stop();
  companions_.clear();
  // A loop that gave up before left its fatal text in the old state.
  if (spec_.fresh_state_after_fatal && shared_->fatal_error()) shared_ = std::make_shared<SharedState>();
  // Running before the loop runs: a loop that gives up at once is shown
  // failed, never running. (Failures of an earlier run are its own.)
  shared_->set_working();
  shared_->set_status(PluginStatus::Running);
  auto stop = std::make_shared<common::async::Event>();
  PluginCallbacks callbacks = std::move(*callbacks_);
  callbacks_.reset();
  // The loop's first success after failures tells the manager.
  shared_->set_on_working(callbacks.working_again);
  loop_ = common::async::StopHandle(
      tasks_->spawn(loop(std::move(callbacks), stop), std::string(spec_.loop_name)), stop);
  for (auto& companion : companions(stop)) {
    companions_.emplace_back(
        common::async::StopHandle(tasks_->spawn(std::move(companion.task), std::move(companion.name)), stop),
        companion.stop_limit);
  }
  if (spec_.logger != nullptr) (*spec_.logger)()->info("{} plugin started", spec_.display_name);
  co_return out;
}

asio::awaitable<void> ConnectedPlugin::stop_loops() {
  if (loop_.valid()) {
    auto loop = std::move(loop_);
    loop_ = {};
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await loop.stop_within(spec_.stop_limit);
    (void)ended;
  }
  // (The loop's stop signal is theirs too: they are ending already.)
  auto companions = std::move(companions_);
  companions_.clear();
  for (auto& companion : companions) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await companion.first.stop_within(companion.second);
    (void)ended;
  }
}

asio::awaitable<ChannelResult<void>> ConnectedPlugin::stop() {
  shared_->set_status(PluginStatus::Stopping);
  co_await stop_loops();
  callbacks_.reset();
  shared_->set_on_working(nullptr);
  release();
  shared_->set_status(PluginStatus::Stopped);
  if (spec_.logger != nullptr) (*spec_.logger)()->info("{} plugin stopped", spec_.display_name);
  co_return ChannelResult<void>{};
}

}  // namespace mirbex::channel::plugins
