#include "mirbex/system/sysinfo.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/quarnix_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

// The variable's value when set, valid UTF-8 and not empty.
std::optional<std::string> folder_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || !common::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// `base` joined with `tail` as text (bytes that are not UTF-8 replaced), or "".
std::string folder_text(const std::optional<std::filesystem::path>& base, std::string_view tail) {
  if (!base) return {};
  return common::text::utf8_lossy((*base / tail).string());
}

std::string_view arch_name() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace

namespace sysinfo {

SystemInfoResponse get_system_info_with(std::optional<std::string> quarnix_version) {
  SystemInfoResponse info;
  const auto data_home = common::user_dirs::data_home();
  info.cache_dir =
      folder_variable("MIRBEX_CACHE_DIR").value_or(folder_text(common::user_dirs::cache_home(), "mirbex"));
  info.work_dir = folder_variable("MIRBEX_WORK_DIR").value_or(folder_text(data_home, "mirbex"));
  info.log_dir = folder_variable("MIRBEX_LOG_DIR").value_or(folder_text(data_home, "mirbex/logs"));
  info.platform = "linux";
  info.arch = arch_name();
  info.backend_version = kBackendVersion;
  info.quarnix_version = std::move(quarnix_version);
  return info;
}

asio::awaitable<std::optional<std::string>> probe_quarnix_version() {
  // The lookup may wait (bounded) for the login shell's search path.
  auto find_quarnix = [] { return runtime::quarnix_runtime::resolve_path(); };
  const auto path = co_await common::async::run_blocking(find_quarnix);
  if (!path) co_return std::nullopt;
  auto out = co_await runtime::spawn::query_version(runtime::spawn::Builder::clean_cli(path->string()));
  if (!out) {
    sysinfo_logger()->debug("quarnix version probe failed error={}", out.error().message);
    co_return std::nullopt;
  }
  if (!out->success()) co_return std::nullopt;
  const std::string text = common::text::utf8_lossy(out->stdout_bytes);
  const std::string_view version = common::trim_white_space(text);
  if (version.empty()) co_return std::nullopt;
  co_return std::string(version);
}

}  // namespace sysinfo

struct VersionCache::State {
  Probe probe;
  std::atomic_flag started;
  std::atomic<bool> ready{false};
  std::optional<std::string> value;  // written once, before `ready`
  common::async::WaitSet waits;
  // The probe's task, on the executor of the caller that starts it; the
  // cache's end cancels a probe still running.
  std::mutex probes_mutex;
  std::unique_ptr<common::async::TaskGroup> probes;

  common::async::TaskGroup& probe_tasks(const asio::any_io_executor& executor) {
    std::lock_guard lock(probes_mutex);
    if (!probes) probes = std::make_unique<common::async::TaskGroup>(executor, "version-probe");
    return *probes;
  }
};

namespace {

// Fills the cache; a probe whose task is destroyed or cancelled before it
// ends (its executor stopped, the cache's stop) lets the next caller start it
// again.
asio::awaitable<void> fill_version_cache(std::shared_ptr<VersionCache::State> state) {
  struct Unfinished {
    VersionCache::State* state;
    ~Unfinished() {
      if (state == nullptr) return;
      state->started.clear();
      state->waits.notify_all();
    }
  } unfinished{state.get()};
  std::optional<std::string> value;
  std::optional<std::string> failure;
  try {
    value = co_await state->probe();
  } catch (const std::exception& e) {
    failure = fmt::format("version probe failed error={}", e.what());
  } catch (...) {
    failure = "version probe ended abnormally";
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  if (failure) sysinfo_logger()->warn("{}", *failure);
  state->value = std::move(value);
  state->ready.store(true, std::memory_order_release);
  unfinished.state = nullptr;
  state->waits.notify_all();
}

}  // namespace

VersionCache::VersionCache(Probe probe) : state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
}

VersionCache::~VersionCache() {
  // (The probe holds the state, so the group does not end with it.)
  std::lock_guard lock(state_->probes_mutex);
  if (state_->probes) state_->probes->cancel_all();
}

asio::awaitable<std::optional<std::string>> VersionCache::get() {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    const auto seen = state->waits.epoch();
    if (state->ready.load(std::memory_order_acquire)) co_return state->value;
    if (!state->started.test_and_set()) {
      auto executor = co_await asio::this_coro::executor;
      state->probe_tasks(executor).spawn(executor, fill_version_cache(state), "version-probe");
    }
    co_await state->waits.wait(seen);
  }
}

asio::awaitable<void> VersionCache::stop(std::chrono::steady_clock::duration limit) {
  // Taken out first: a get() after the stop makes a group of its own.
  std::unique_ptr<common::async::TaskGroup> probes;
  {
    std::lock_guard lock(state_->probes_mutex);
    probes = std::move(state_->probes);
  }
  if (probes) (void)co_await probes->shutdown(limit);
}

VersionCache& VersionCache::quarnix() {
  static VersionCache cache(&sysinfo::probe_quarnix_version);
  return cache;
}

}  // namespace mirbex::system
