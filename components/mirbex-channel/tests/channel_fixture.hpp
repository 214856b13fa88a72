#pragma once
// What the channel tests share: a real database file with the channel
// repository, an event bus that keeps what was published, and a scripted
// plugin whose operations can be held open until the test releases them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::channel::testing {

using common::testing::run_to_end;

class RecordingBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    std::lock_guard hold(mutex_);
    events_.push_back(std::move(message));
  }
  std::vector<api_types::WebSocketMessage> take() {
    std::lock_guard hold(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<api_types::WebSocketMessage> events_;
};

// A database file under a temporary folder, migrated as the server does.
// A text message from user "u-1" (Ann) into a chat of a platform.
inline UnifiedIncomingMessage chat_message(PluginType platform, std::string chat, std::string id,
                                           std::string text) {
  UnifiedIncomingMessage m;
  m.id = std::move(id);
  m.chat_id = std::move(chat);
  m.user = UnifiedUser{"u-1", "Ann", std::string("ann")};
  m.content.text = std::move(text);
  m.platform = platform;
  m.timestamp = 1'767'000'000;
  return m;
}

// Another connection holding the database's write lock (BEGIN IMMEDIATE)
// until release(): the server's writes wait their busy timeout and fail.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &other_) != SQLITE_OK ||
        sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("the write lock could not be taken");
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void release() {
    if (other_ == nullptr) return;
    sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other_);
    other_ = nullptr;
  }

 private:
  sqlite3* other_ = nullptr;
};

class ChannelDb {
 public:
  ChannelDb() : ChannelDb(std::filesystem::path(), db::PoolOptions{}) {}
  // In `folder` (empty: a folder of its own) with the pool's `options`.
  ChannelDb(const std::filesystem::path& folder, db::PoolOptions options) {
    db::StartupOptions startup;
    startup.pool = options;
    file_ = (folder.empty() ? dir_.path : folder) / "mirbex-backend.db";
    auto db = db::init_database_staged(file_, startup);
    if (!db) throw std::runtime_error("database: " + db.error().to_string());
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<db::SqliteChannelRepository>(*db_);
  }
  const std::shared_ptr<db::SqliteChannelRepository>& repo() const { return repo_; }
  db::Database& database() { return *db_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  common::testing::TempDir dir_{"mirbex-channel"};
  std::filesystem::path file_;
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteChannelRepository> repo_;
};

// A journal over a database of its own whose write lock another connection
// holds (the pool's busy timeout 20 ms), the waits between its tries on a
// clock the test lets go; `unlock` frees the store.
struct LockedStore {
  explicit LockedStore(boost::asio::any_io_executor executor)
      : db({}, pool()),
        journal(std::make_shared<IntakeJournal>(db.repo(), std::move(executor),
                                                std::function<std::int64_t()>{}, retry)) {
    lock.emplace(db.file());
  }
  static db::PoolOptions pool() {
    db::PoolOptions options;
    options.busy_timeout = std::chrono::milliseconds(20);
    return options;
  }
  // Until the keep failed, was tried again and failed again.
  bool failed_twice() {
    if (!common::testing::wait_until([&] { return retry->waiting() == 1; })) return false;
    retry->open();
    return common::testing::wait_until([&] { return retry->sleeps().size() == 2 && retry->waiting() == 1; });
  }
  void unlock() {
    lock.reset();
    retry->open();
  }

  ChannelDb db;
  std::shared_ptr<common::testing::GateClock> retry = std::make_shared<common::testing::GateClock>();
  std::shared_ptr<IntakeJournal> journal;
  std::optional<HeldWriteLock> lock;
};

// A point in a scripted operation where the plugin waits until the test
// releases it; `reached` tells that the operation got there. Used on one
// io_context thread.
struct Hold {
  bool armed = false;
  bool reached = false;
  common::async::Notify release;

  boost::asio::awaitable<void> pass() {
    if (!armed) co_return;
    reached = true;
    co_await release.notified();
  }
};

// What a scripted plugin did, shared with the test after the manager took
// the plugin.
struct Script {
  std::string name;
  std::optional<ChannelError> initialize_error;
  std::optional<ChannelError> start_error;
  Hold start_hold;
  Hold send_hold;
  // The sends' refusals, one per send in turn (none left: sent).
  std::deque<ChannelError> send_errors;
  int initialized = 0;
  int started = 0;
  int stopped = 0;
  int sends = 0;
  int sends_done = 0;
  std::optional<PluginCallbacks> callbacks;
  std::optional<PluginConfig> config;
  PluginStatus status = PluginStatus::Created;
};

class ScriptedPlugin final : public ChannelPlugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig config,
                                                         PluginCallbacks callbacks) override {
    ++script_->initialized;
    script_->config = std::move(config);
    script_->callbacks = std::move(callbacks);
    if (script_->initialize_error) {
      script_->status = PluginStatus::Error;
      co_return std::unexpected(*script_->initialize_error);
    }
    script_->status = PluginStatus::Ready;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> start() override {
    co_await script_->start_hold.pass();
    ++script_->started;
    if (script_->start_error) co_return std::unexpected(*script_->start_error);
    script_->status = PluginStatus::Running;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> stop() override {
    ++script_->stopped;
    script_->status = PluginStatus::Stopped;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage) override {
    ++script_->sends;
    co_await script_->send_hold.pass();
    ++script_->sends_done;
    if (!script_->send_errors.empty()) {
      ChannelError refused = std::move(script_->send_errors.front());
      script_->send_errors.pop_front();
      co_return std::unexpected(std::move(refused));
    }
    co_return script_->name + ":" + chat_id;
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    co_return ChannelResult<void>{};
  }
  std::optional<BotInfo> bot_info() const override { return std::nullopt; }
  PluginType plugin_type() const override { return PluginType::Telegram; }
  PluginStatus status() const override { return script_->status; }
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::shared_ptr<Script> script_;
};

// A factory that hands out the scripts in order, one plugin each (none once
// they are used up).
class ScriptedFactory {
 public:
  std::shared_ptr<Script> add(std::string name) {
    auto s = std::make_shared<Script>();
    s->name = std::move(name);
    std::lock_guard hold(mutex_);
    scripts_.push_back(s);
    return s;
  }
  PluginFactory factory() {
    return [this](PluginType) -> std::unique_ptr<ChannelPlugin> {
      std::lock_guard hold(mutex_);
      if (scripts_.empty()) return nullptr;
      auto s = scripts_.front();
      scripts_.pop_front();
      return std::make_unique<ScriptedPlugin>(std::move(s));
    };
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Script>> scripts_;
};

// The plugin rows in memory, answered at once on the caller's thread: the
// race tests run everything on one thread and poll it until nothing is
// ready, which a database worker thread would spoil. `fail_status_writes`
// makes status updates fail. A test may answer one call its own way in a
// class of its own.
class MemoryPluginRepository : public db::IChannelRepository {
 public:
  template <class T>
  using R = db::DbAwaitable<T>;
  bool fail_status_writes = false;
  // Every read fails as a full disk's would.
  bool fail_reads = false;
  std::map<std::string, db::ChannelPluginRow> rows;

  R<std::vector<db::ChannelPluginRow>> get_all_plugins() const override {
    if (fail_reads) co_return std::unexpected(db::DbError::query("disk I/O error"));
    std::vector<db::ChannelPluginRow> out;
    for (const auto& [id, row] : rows) out.push_back(row);
    co_return out;
  }
  R<std::optional<db::ChannelPluginRow>> get_plugin(std::string id) const override {
    if (fail_reads) co_return std::unexpected(db::DbError::query("disk I/O error"));
    auto it = rows.find(id);
    if (it == rows.end()) co_return std::optional<db::ChannelPluginRow>{};
    co_return std::optional<db::ChannelPluginRow>{it->second};
  }
  R<void> upsert_plugin(db::ChannelPluginRow plugin) const override {
    auto& slot = const_cast<MemoryPluginRepository*>(this)->rows[plugin.id];
    if (slot.created_at != 0) plugin.created_at = slot.created_at;
    slot = std::move(plugin);
    co_return std::expected<void, db::DbError>{};
  }
  R<void> update_plugin_status(std::string id, db::PluginStatusUpdate update) const override {
    auto* self = const_cast<MemoryPluginRepository*>(this);
    auto it = self->rows.find(id);
    if (fail_status_writes) co_return std::unexpected(db::DbError::query("disk I/O error"));
    if (it == self->rows.end())
      co_return std::unexpected(db::DbError::not_found("Plugin '" + id + "' not found"));
    if (update.status) it->second.status = update.status;
    if (update.last_connected) it->second.last_connected = update.last_connected;
    if (update.enabled) it->second.enabled = *update.enabled;
    co_return std::expected<void, db::DbError>{};
  }
  // By plugin id and account ("<plugin>/<account>").
  std::map<std::string, std::string> cursors;
  R<std::optional<std::string>> get_platform_cursor(std::string id, std::string account) const override {
    if (fail_reads) co_return std::unexpected(db::DbError::query("disk I/O error"));
    auto it = cursors.find(id + "/" + account);
    if (it == cursors.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{it->second};
  }
  R<void> set_platform_cursor(std::string id, std::string account, std::string cursor,
                              std::int64_t) const override {
    const_cast<MemoryPluginRepository*>(this)->cursors[id + "/" + account] = std::move(cursor);
    co_return std::expected<void, db::DbError>{};
  }
  R<void> set_aside_platform_cursor(std::string id, std::string account, std::string aside) const override {
    auto& kept = const_cast<MemoryPluginRepository*>(this)->cursors;
    if (auto it = kept.find(id + "/" + account); it != kept.end()) {
      kept[aside + "/" + account] = it->second;
      kept.erase(it);
    }
    co_return std::expected<void, db::DbError>{};
  }
#define MIRBEX_UNUSED_REPO_CALL(T, NAME, ...) \
  R<T> NAME(__VA_ARGS__) const override { co_return std::unexpected(db::DbError::query("not in this test")); }
  MIRBEX_UNUSED_REPO_CALL(void, delete_plugin, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::AssistantUserRow>, get_all_users)
  MIRBEX_UNUSED_REPO_CALL(std::optional<db::AssistantUserRow>, get_user, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::optional<db::AssistantUserRow>, get_user_by_platform, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, create_user, db::AssistantUserRow)
  MIRBEX_UNUSED_REPO_CALL(void, update_user_last_active, std::string, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(void, delete_user, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::AssistantSessionRow>, get_all_sessions)
  MIRBEX_UNUSED_REPO_CALL(std::optional<db::AssistantSessionRow>, get_session, std::string)
  MIRBEX_UNUSED_REPO_CALL(db::AssistantSessionRow, get_or_create_session, std::string, std::string,
                          db::AssistantSessionRow)
  MIRBEX_UNUSED_REPO_CALL(void, update_session_activity, std::string, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(void, update_session_conversation, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, update_session_agent_type, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, delete_sessions_by_user, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, delete_session_by_user_chat, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, create_pairing, db::PairingCodeRow)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::PairingCodeRow>, get_pending_pairings)
  MIRBEX_UNUSED_REPO_CALL(std::optional<db::PairingCodeRow>, get_pairing_by_code, std::string)
  MIRBEX_UNUSED_REPO_CALL(void, update_pairing_status, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::uint64_t, cleanup_expired_pairings, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(std::uint64_t, delete_pairings_expired_before, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(std::optional<db::AssistantSessionRow>, touch_session_of_chat, std::string,
                          std::string)
  MIRBEX_UNUSED_REPO_CALL(db::ChatOfUser, touch_chat_of_platform_user, std::string, std::string, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::vector<std::optional<std::int64_t>>, keep_intake, std::vector<db::IntakeKeep>,
                          std::int64_t, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::IntakeEntry>, waiting_intake, std::int64_t, std::uint32_t)
  MIRBEX_UNUSED_REPO_CALL(std::vector<std::int64_t>, intake_carried_by, std::string)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::IntakeChatKey>, waiting_intake_chats, std::int64_t, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(std::vector<db::IntakeEntry>, waiting_intake_rows, std::vector<std::int64_t>)
  MIRBEX_UNUSED_REPO_CALL(std::int64_t, last_intake_seq)
  MIRBEX_UNUSED_REPO_CALL(void, cross_off_intake, std::vector<std::int64_t>, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(std::uint64_t, prune_intake, std::int64_t)
  MIRBEX_UNUSED_REPO_CALL(void, mark_intake_sending, std::vector<std::int64_t>, std::string, std::string,
                          std::int64_t)
#undef MIRBEX_UNUSED_REPO_CALL
};

}  // namespace mirbex::channel::testing
