#include "mirbex/extension/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::extension {

namespace {

struct PersistedExtensionState {
  bool enabled = true;
  std::optional<bool> installed;
  std::optional<std::string> last_version;  // key "lastVersion"
};
MIRBEX_RECORD_DECL(PersistedExtensionState);
MIRBEX_RECORD(PersistedExtensionState, MIRBEX_FIELD(enabled), MIRBEX_FIELD(installed).default_none(),
              field("lastVersion", &Self::last_version).default_none());

struct PersistedStates {
  std::uint32_t version = 1;
  std::map<std::string, PersistedExtensionState> extensions;
};
MIRBEX_RECORD_DECL(PersistedStates);
MIRBEX_RECORD(PersistedStates, MIRBEX_FIELD(version), MIRBEX_FIELD(extensions).default_value());

// The states file may hold many extensions, but not more than this.
constexpr std::size_t kMaxStatesFileBytes = 16 * 1024 * 1024;

ExtensionError file_error(const common::PrivateFileError& error) {
  return ExtensionError::io(std::error_code(error.error != 0 ? error.error : EIO, std::system_category()));
}

}  // namespace

struct ExtensionStateStore::Inner {
  fs::path path;
  asio::any_io_executor executor;
  std::chrono::milliseconds delay;

  mutable std::mutex mutex;  // states, changes, written, writer_started
  StateMap states;
  std::uint64_t changes = 0;  // bumped by every set and set_all
  std::uint64_t written = 0;  // the change count that the file holds
  bool writer_started = false;
  bool stopped = false;
  common::async::TaskHandle writer;

  std::mutex file_mutex;  // one write of the file at a time
  std::atomic<std::uint64_t> write_count{0};
  common::async::WaitSet wake;

  bool pending() const {
    std::lock_guard lock(mutex);
    return changes != written;
  }

  // Writes the current records when the file lags behind them.
  bool write_now() {
    std::lock_guard file_lock(file_mutex);
    std::uint64_t generation = 0;
    StateMap copy;
    {
      std::lock_guard lock(mutex);
      if (changes == written) return true;
      generation = changes;
      copy = states;
    }
    auto saved = save_states_to_file(path, copy);
    if (!saved) {
      state_logger()->error("failed to persist extension states error={}", saved.error().display());
      return false;
    }
    write_count.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex);
      if (generation > written) written = generation;
    }
    state_logger()->debug("extension states persisted path={}", path.string());
    return true;
  }
};

namespace {

asio::awaitable<void> state_writer(std::shared_ptr<ExtensionStateStore::Inner> inner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto seen = inner->wake.epoch();
    if (!inner->pending()) {
      co_await inner->wake.wait(seen);
      continue;
    }
    // Changes that come within the delay share this write.
    timer.expires_after(inner->delay);
    co_await timer.async_wait(asio::use_awaitable);
    // A failed write stays pending and is tried again after the delay.
    auto write = [inner] { return inner->write_now(); };
    bool written = false;
    written = co_await common::async::run_blocking(write);
    (void)written;
  }
}

}  // namespace

fs::path resolve_state_file_path(const fs::path& data_dir) {
  if (const char* raw = std::getenv("MIRBEX_EXTENSION_STATES_FILE"); raw != nullptr) {
    const std::string text = common::text::utf8_lossy(raw);
    const std::string_view trimmed = common::trim_white_space(text);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return data_dir / kStateFileName;
}

std::expected<StateMap, ExtensionError> load_states_from_file(const fs::path& path) {
  bool missing = false;
  auto bytes = detail::read_file_capped(path, kMaxStatesFileBytes, &missing);
  if (!bytes) {
    if (missing) {
      state_logger()->debug("no state file found \u2014 starting fresh path={}", path.string());
      return StateMap{};
    }
    state_logger()->warn("failed to read state file path={} error={}", path.string(),
                         bytes.error().display());
    return std::unexpected(std::move(bytes.error()));
  }
  auto doc = common::record::read_text<PersistedStates>(*bytes);
  if (!doc) return std::unexpected(ExtensionError::json(doc.error().message));
  if (doc->version != 1) {
    return std::unexpected(ExtensionError::state_persistence(
        fmt::format("unsupported extension state file version {} at {}", doc->version, path.string())));
  }
  StateMap out;
  for (auto& [name, entry] : doc->extensions) {
    ExtensionState state;
    state.name = name;
    state.enabled = entry.enabled;
    if (entry.installed == true) state.installed_at = 0;
    state.last_version = entry.last_version.value_or("");
    out.emplace(name, std::move(state));
  }
  return out;
}

std::string states_file_text(const StateMap& states) {
  std::string out = "{\n  \"version\": 1,\n  \"extensions\": ";
  if (states.empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, state] : states) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    common::json::write_string(out, name);
    out += ": {\n      \"enabled\": ";
    out += state.enabled ? "true" : "false";
    out += ",\n      \"installed\": ";
    out += state.installed_at ? "true" : "null";
    out += ",\n      \"lastVersion\": ";
    if (state.last_version.empty()) {
      out += "null";
    } else {
      common::json::write_string(out, state.last_version);
    }
    out += "\n    }";
  }
  out += "\n  }\n}";
  return out;
}

std::expected<void, ExtensionError> save_states_to_file(const fs::path& path, const StateMap& states) {
  // Private, as every file of the data folder: a new file beside the old
  // one, synced, renamed over it.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = common::create_private_directories(parent); !made)
      return std::unexpected(file_error(made.error()));
  }
  if (auto written = common::replace_private_file(path, states_file_text(states)); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

ExtensionStateStore::ExtensionStateStore(fs::path path, asio::any_io_executor executor,
                                         std::chrono::milliseconds write_delay)
    : inner_(std::make_shared<Inner>()) {
  inner_->path = std::move(path);
  inner_->executor = std::move(executor);
  inner_->delay = write_delay;
}

const fs::path& ExtensionStateStore::path() const { return inner_->path; }

std::expected<StateMap, ExtensionError> ExtensionStateStore::load() {
  auto loaded = load_states_from_file(inner_->path);
  if (!loaded) return loaded;
  std::lock_guard lock(inner_->mutex);
  inner_->states = *loaded;
  return loaded;
}

StateMap ExtensionStateStore::get_all() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->states;
}

void ExtensionStateStore::set(ExtensionState state) {
  {
    std::lock_guard lock(inner_->mutex);
    std::string name = state.name;
    inner_->states.insert_or_assign(std::move(name), std::move(state));
    ++inner_->changes;
  }
  schedule_write();
}

void ExtensionStateStore::set_all(StateMap states) {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->states = std::move(states);
    ++inner_->changes;
  }
  schedule_write();
}

void ExtensionStateStore::schedule_write() {
  bool start = false;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->writer_started && !inner_->stopped) {
      inner_->writer_started = true;
      start = true;
    }
  }
  if (start) {
    auto handle = common::async::spawn(inner_->executor, state_writer(inner_), "extension-state-writer");
    std::lock_guard lock(inner_->mutex);
    inner_->writer = std::move(handle);
  }
  inner_->wake.notify_all();
}

bool ExtensionStateStore::flush() { return inner_->write_now(); }

asio::awaitable<void> ExtensionStateStore::shutdown() {
  common::async::TaskHandle writer;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->stopped = true;
    writer = inner_->writer;
  }
  if (writer.valid()) {
    writer.cancel();
    (void)co_await writer.join();
  }
  auto write = [inner = inner_] { return inner->write_now(); };
  (void)co_await common::async::run_blocking(write);
}

std::uint64_t ExtensionStateStore::writes() const {
  return inner_->write_count.load(std::memory_order_relaxed);
}

}  // namespace mirbex::extension
