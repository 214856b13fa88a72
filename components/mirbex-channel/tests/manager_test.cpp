// The plugin registry: stored rows in, restore outcome, stored status and
// events out (on a real database file); and the races of enabling,
// disabling and sending, held open by scripted plugins on one thread.

#include "mirbex/channel/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "channel_fixture.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/gate_clock.hpp"

namespace mirbex::channel {
namespace {

using namespace std::chrono_literals;
using testing::ChannelDb;
using testing::MemoryPluginRepository;
using testing::RecordingBus;
using testing::run_to_end;
using testing::Script;
using testing::ScriptedFactory;

common::DataKey key_of(std::uint8_t fill) {
  common::DataKey k{};
  k.fill(fill);
  return k;
}

std::string sealed_with(std::string_view text, const common::DataKey& key) {
  return common::encrypt_string(text, key).value();
}

struct Queues {
  common::async::Channel<UnifiedIncomingMessage>::Sender message_tx;
  common::async::Channel<UnifiedIncomingMessage>::Receiver message_rx;
  common::async::Channel<ConfirmPair>::Sender confirm_tx;
  common::async::Channel<ConfirmPair>::Receiver confirm_rx;
};

Queues make_queues() {
  auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
  return {std::move(mtx), std::move(mrx), std::move(ctx), std::move(crx)};
}

// A manager over a real database file, as the server builds it.
struct ManagerOnDb {
  explicit ManagerOnDb(const common::DataKey& key)
      : manager(io.get_executor(), db.repo(), bus, key, queues.message_tx, queues.confirm_tx) {}

  ChannelDb db;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  Queues queues = make_queues();
  boost::asio::io_context io;
  ChannelManager manager;
};

// ---- restore over stored rows ----

enum class Plugin { None, Works, FailsInit };

struct RestoreCase {
  const char* name;
  const char* type;
  bool enabled;
  // "" = empty column; "other-key" = sealed with another key; else the text sealed.
  const char* config;
  Plugin plugin;
  // Outcome: the stored status after restore, whether an instance runs, how
  // many events, and the error text part logged for the row (not checked).
  const char* stored_status;
  bool runs;
  int events;
  bool credential_unreadable = false;
};

class RestoreTable : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreTable, RowInOutcomeOut) {
  const auto& c = GetParam();
  const auto key = key_of(7);
  ManagerOnDb on(key);
  auto& db = on.db;
  auto& bus = on.bus;
  auto& manager = on.manager;

  std::string config;
  if (std::string(c.config) == "other-key") {
    config = sealed_with(R"({"credentials":{"token":"t"}})", key_of(9));
  } else if (!std::string(c.config).empty()) {
    config = sealed_with(c.config, key);
  }
  db::ChannelPluginRow row{"p1", c.type, "Bot", c.enabled, config, "running", 5, 10, 10};
  ASSERT_TRUE(run_to_end(db.repo()->upsert_plugin(row)));

  ScriptedFactory scripts;
  std::shared_ptr<Script> script;
  if (c.plugin != Plugin::None) script = scripts.add("A");
  if (c.plugin == Plugin::FailsInit) script->initialize_error = ChannelError::invalid_config("Missing token");

  auto restored = run_to_end(manager.restore_plugins(scripts.factory()));
  ASSERT_TRUE(restored);

  auto stored = run_to_end(db.repo()->get_plugin("p1")).value().value();
  EXPECT_EQ(stored.status, c.stored_status);
  EXPECT_EQ(stored.enabled, c.enabled);  // a failed restore leaves the row enabled
  EXPECT_EQ(manager.is_registered("p1"), c.runs);
  if (script) {
    EXPECT_EQ(script->started, c.runs ? 1 : 0);
  }

  auto events = bus->take();
  ASSERT_EQ(static_cast<int>(events.size()), c.events);
  if (c.events > 0) {
    EXPECT_EQ(events[0].name, "channel.plugin-status-changed");
    EXPECT_EQ(events[0].data["plugin_id"], "p1");
    EXPECT_EQ(events[0].data["status"]["connected"], c.runs);
    EXPECT_EQ(events[0].data["status"]["status"], c.runs ? "running" : c.stored_status);
  }
  auto statuses = run_to_end(manager.get_plugin_status());
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].credential_unreadable, c.credential_unreadable);
  EXPECT_EQ((*statuses)[0].has_token, !config.empty());
  EXPECT_EQ((*statuses)[0].active_users, 0);
  run_to_end(manager.stop_all());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreTable,
    ::testing::Values(RestoreCase{"Disabled", "telegram", false, R"({"credentials":{"token":"t"}})",
                                  Plugin::Works, "running", false, 0},
                      RestoreCase{"Extension", "my-extension-chat", true, R"({"credentials":{}})",
                                  Plugin::Works, "running", false, 1},
                      RestoreCase{"EmptyConfig", "telegram", true, "", Plugin::Works, "error", false, 1},
                      RestoreCase{"OtherDataKey", "telegram", true, "other-key", Plugin::Works, "error",
                                  false, 1, true},
                      RestoreCase{"NotJson", "telegram", true, "not json", Plugin::Works, "error", false, 1},
                      RestoreCase{"NoImplementation", "telegram", true, R"({"credentials":{"token":"t"}})",
                                  Plugin::None, "error", false, 1},
                      RestoreCase{"InitialiseFails", "telegram", true, R"({"credentials":{}})",
                                  Plugin::FailsInit, "error", false, 1},
                      RestoreCase{"Works", "telegram", true, R"({"credentials":{"token":"t"}})",
                                  Plugin::Works, "running", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTable, NoStoredPluginsPublishNothing) {
  ManagerOnDb on(key_of(1));
  auto& bus = on.bus;
  auto& manager = on.manager;
  ScriptedFactory scripts;
  EXPECT_TRUE(run_to_end(manager.restore_plugins(scripts.factory())));
  EXPECT_TRUE(bus->take().empty());
}

TEST(ManagerErrors, DisableOfAnUnknownRowAndSendsToAnUnregisteredId) {
  ManagerOnDb on(key_of(1));
  auto& bus = on.bus;
  auto& manager = on.manager;
  auto disabled = run_to_end(manager.disable_plugin("ghost"));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().display(), "Record not found: Plugin 'ghost' not found");
  auto sent = run_to_end(manager.send_message("ghost", "c", UnifiedOutgoingMessage{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "Plugin not found: ghost");
  EXPECT_TRUE(bus->take().empty());
}

// ---- races, on one thread ----

class ManagerRace : public ::testing::Test {
 protected:
  ManagerRace()
      : repo_(std::make_shared<MemoryPluginRepository>()),
        bus_(std::make_shared<RecordingBus>()),
        queues_(make_queues()),
        manager_(io_.get_executor(), repo_, bus_, key_of(3), queues_.message_tx, queues_.confirm_tx,
                 ChannelManager::kPluginStepLimit,
                 ManagerRetry{.clock = clock_, .jitter = [] { return 0.0; }}) {}

  // Runs every handler that is ready, until none is: each task has gone as
  // far as it can without the test.
  void settle() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> work) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(work), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *out = std::move(value);
    });
    return out;
  }

  auto enable() {
    auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
    return spawn(manager_.enable_plugin("telegram", std::move(config), scripts_.factory()));
  }

  std::string last_event_status() {
    auto events = bus_->take();
    if (events.empty()) return "(none)";
    last_event_error_ = events.back().data["status"].value("last_error", "(absent)");
    return events.back().data["status"].value("status", "(absent)");
  }
  // The last_error of the event last_event_status() read.
  std::string last_event_error_;

  boost::asio::io_context io_;
  // The manager's retry waits, each held until the test lets it go.
  std::shared_ptr<common::testing::GateClock> clock_ = std::make_shared<common::testing::GateClock>();
  std::shared_ptr<MemoryPluginRepository> repo_;
  std::shared_ptr<RecordingBus> bus_;
  Queues queues_;
  ScriptedFactory scripts_;
  ChannelManager manager_;
};

TEST_F(ManagerRace, TwoEnablesOfOneIdRunOneAfterTheOtherAndTheFirstIsStopped) {
  auto a = scripts_.add("A");
  auto b = scripts_.add("B");
  a->start_hold.armed = true;
  auto first = enable();
  settle();
  ASSERT_TRUE(a->start_hold.reached);
  auto second = enable();
  settle();
  // The second waits for the first: it has not even made its instance.
  EXPECT_EQ(b->initialized, 0);
  EXPECT_FALSE(*second);

  a->start_hold.release.notify_one();
  settle();
  ASSERT_TRUE(*first && **first) << (*first)->error().display();
  ASSERT_TRUE(*second && **second) << (*second)->error().display();
  EXPECT_EQ(a->stopped, 1);  // taken out of service, so stopped
  EXPECT_EQ(b->started, 1);
  EXPECT_EQ(b->stopped, 0);
  EXPECT_EQ(repo_->rows.at("telegram").status, "running");

  auto sent = spawn(manager_.send_message("telegram", "c1", UnifiedOutgoingMessage{}));
  settle();
  ASSERT_TRUE(*sent && **sent);
  EXPECT_EQ(***sent, "B:c1");
}

TEST_F(ManagerRace, ADisableDuringAnEnableWaitsAndLeavesNothingRunning) {
  auto a = scripts_.add("A");
  a->start_hold.armed = true;
  auto enabled = enable();
  settle();
  ASSERT_TRUE(a->start_hold.reached);
  auto disabled = spawn(manager_.disable_plugin("telegram"));
  settle();
  EXPECT_FALSE(*disabled);

  a->start_hold.release.notify_one();
  settle();
  ASSERT_TRUE(*enabled && **enabled);
  ASSERT_TRUE(*disabled && **disabled);
  EXPECT_FALSE(manager_.is_registered("telegram"));
  EXPECT_EQ(a->stopped, 1);
  const auto& row = repo_->rows.at("telegram");
  EXPECT_EQ(row.status, "stopped");
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(last_event_status(), "stopped");
}

TEST_F(ManagerRace, SendsInFlightEndBeforeTheDisabledPluginIsStopped) {
  auto a = scripts_.add("A");
  auto enabled = enable();
  settle();
  ASSERT_TRUE(*enabled && **enabled);

  a->send_hold.armed = true;
  auto in_flight = spawn(manager_.send_message("telegram", "c1", UnifiedOutgoingMessage{}));
  settle();
  ASSERT_TRUE(a->send_hold.reached);
  auto disabled = spawn(manager_.disable_plugin("telegram"));
  settle();
  // Out of the registry at once, but not stopped under the send.
  EXPECT_FALSE(*disabled);
  EXPECT_EQ(a->stopped, 0);
  auto late = spawn(manager_.send_message("telegram", "c2", UnifiedOutgoingMessage{}));
  settle();
  ASSERT_TRUE(*late);
  ASSERT_FALSE(**late);
  EXPECT_EQ((*late)->error().display(), "Plugin not found: telegram");
  EXPECT_EQ(a->sends, 1);

  a->send_hold.release.notify_one();
  settle();
  ASSERT_TRUE(*in_flight && **in_flight);
  EXPECT_EQ(***in_flight, "A:c1");
  ASSERT_TRUE(*disabled && **disabled);
  EXPECT_EQ(a->stopped, 1);
}

// The restore at start reads the stored rows while the desktop enables the
// plugin: the instance the enable started keeps running (a second one would
// take its connection over, and what the platform had just handed to it).
TEST_F(ManagerRace, ARestoreThatReadTheRowsDuringAnEnableLeavesTheEnabledInstanceRunning) {
  auto a = scripts_.add("A");
  auto b = scripts_.add("B");
  a->start_hold.armed = true;
  auto enabled = enable();
  settle();
  ASSERT_TRUE(a->start_hold.reached);  // its row is stored enabled
  auto restored = spawn(manager_.restore_plugins(scripts_.factory()));
  settle();
  EXPECT_FALSE(*restored);  // it read the row and waits for the enable

  a->start_hold.release.notify_one();
  settle();
  ASSERT_TRUE(*enabled && **enabled) << (*enabled)->error().display();
  ASSERT_TRUE(*restored && **restored) << (*restored)->error().display();
  EXPECT_EQ(b->initialized, 0);
  EXPECT_EQ(a->stopped, 0);
  EXPECT_EQ(repo_->rows.at("telegram").status, "running");
  auto sent = spawn(manager_.send_message("telegram", "c1", UnifiedOutgoingMessage{}));
  settle();
  ASSERT_TRUE(*sent && **sent);
  EXPECT_EQ(***sent, "A:c1");
}

// A store that refuses the status write after the start (a full disk)
// keeps the plugin in service: it takes the platform's messages, its status
// shows it running, and the write is tried again until it passes.
TEST_F(ManagerRace, AFailedStatusWriteAfterTheStartKeepsThePluginAndIsTriedAgain) {
  auto a = scripts_.add("A");
  repo_->fail_status_writes = true;
  auto enabled = enable();
  settle();
  ASSERT_TRUE(*enabled);
  ASSERT_TRUE(**enabled) << (*enabled)->error().display();
  EXPECT_EQ(a->started, 1);
  EXPECT_EQ(a->stopped, 0);
  EXPECT_TRUE(manager_.is_registered("telegram"));
  EXPECT_EQ(repo_->rows.at("telegram").status, "created");
  EXPECT_EQ(last_event_status(), "running");

  // Tried again on the store's waits while the store fails.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(clock_->waiting(), 1u) << i;
    clock_->open();
    settle();
  }
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1s, 2s}));
  EXPECT_EQ(repo_->rows.at("telegram").status, "created");
  repo_->fail_status_writes = false;
  clock_->open();
  settle();
  EXPECT_EQ(repo_->rows.at("telegram").status, "running");
  EXPECT_TRUE(repo_->rows.at("telegram").last_connected.has_value());
  EXPECT_EQ(clock_->waiting(), 0u);
  EXPECT_EQ(a->stopped, 0);
}

// The write tried again never overwrites what a later disable stored.
TEST_F(ManagerRace, AStatusWriteTriedAgainLeavesADisabledPluginStopped) {
  scripts_.add("A");
  repo_->fail_status_writes = true;
  auto enabled = enable();
  settle();
  ASSERT_TRUE(**enabled);
  repo_->fail_status_writes = false;
  auto disabled = spawn(manager_.disable_plugin("telegram"));
  settle();
  ASSERT_TRUE(*disabled && **disabled);
  ASSERT_EQ(clock_->waiting(), 1u);
  clock_->open();
  settle();
  EXPECT_EQ(repo_->rows.at("telegram").status, "stopped");
  EXPECT_EQ(clock_->waiting(), 0u);
}

// A start on a store that cannot be read (a full disk): the restore fails as
// before, and is tried again until the rows can be read; a plugin that
// could not come up for a passing cause is tried again too, one whose
// credentials are refused is not.
TEST_F(ManagerRace, AStartOnAFailingStoreBringsThePluginsUpOnceItWorks) {
  db::ChannelPluginRow row{"telegram",
                           "telegram",
                           "Bot",
                           true,
                           common::encrypt_string(R"({"credentials":{"token":"t"}})", key_of(3)).value(),
                           "running",
                           5,
                           10,
                           10};
  repo_->rows["telegram"] = row;
  repo_->fail_reads = true;
  auto a = scripts_.add("A");
  a->start_error = ChannelError::connection_failed("start did not finish within 60 s");
  auto restored = spawn(manager_.restore_plugins(scripts_.factory()));
  settle();
  ASSERT_TRUE(*restored);
  ASSERT_FALSE(**restored);
  EXPECT_EQ((*restored)->error().kind(), ChannelError::Kind::Database);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(clock_->waiting(), 1u) << i;
    clock_->open();
    settle();
  }
  EXPECT_EQ(a->initialized, 0);
  repo_->fail_reads = false;
  clock_->open();
  settle();
  // The rows are read; the plugin's start ran over its limit: tried again.
  EXPECT_EQ(a->initialized, 1);
  EXPECT_FALSE(manager_.is_registered("telegram"));
  EXPECT_EQ(repo_->rows.at("telegram").status, "error");
  auto b = scripts_.add("B");
  ASSERT_EQ(clock_->waiting(), 1u);
  clock_->open();
  settle();
  EXPECT_EQ(b->started, 1);
  EXPECT_TRUE(manager_.is_registered("telegram"));
  EXPECT_EQ(repo_->rows.at("telegram").status, "running");
  EXPECT_EQ(last_event_status(), "running");
  EXPECT_EQ(clock_->waiting(), 0u);
  // The store's waits for the rows, then a platform loop's for the start.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1s, 2s}));

  // Credentials refused: marked failed once, not tried again.
  ASSERT_TRUE(spawn(manager_.disable_plugin("telegram")));
  settle();
  repo_->rows["telegram"] = row;
  auto c = scripts_.add("C");
  c->initialize_error = ChannelError::invalid_config("Telegram bot token rejected (401)");
  auto again = spawn(manager_.restore_plugins(scripts_.factory()));
  settle();
  ASSERT_TRUE(*again && **again);
  EXPECT_EQ(repo_->rows.at("telegram").status, "error");
  EXPECT_EQ(clock_->waiting(), 0u);
}

// What a plugin keeps of its platform's position goes to the store under
// its own id and the account it names, and comes back from it: another
// account's is apart.
TEST_F(ManagerRace, APluginsCursorIsKeptUnderItsIdAndAccount) {
  auto a = scripts_.add("A");
  auto enabled = enable();
  settle();
  ASSERT_TRUE(**enabled);
  auto none = spawn(a->callbacks->cursor.load("acc-1"));
  settle();
  ASSERT_TRUE(*none && **none);
  EXPECT_EQ(***none, std::nullopt);
  auto saved = spawn(a->callbacks->cursor.save("acc-1", "buf-7"));
  settle();
  ASSERT_TRUE(*saved && **saved);
  EXPECT_EQ(repo_->cursors.at("telegram/acc-1"), "buf-7");
  auto loaded = spawn(a->callbacks->cursor.load("acc-1"));
  settle();
  ASSERT_TRUE(*loaded && **loaded);
  EXPECT_EQ(***loaded, std::optional<std::string>("buf-7"));
  auto other = spawn(a->callbacks->cursor.load("acc-2"));
  settle();
  ASSERT_TRUE(*other && **other);
  EXPECT_EQ(***other, std::nullopt);
}

// A send-only outage: the plugin's own connection works, but the platform
// refuses its replies. The status shows it failing with the platform's
// reason while they fail, and running again at the first reply delivered,
// which also lets the replies held for it go at once. Refusals that say
// nothing of the platform change nothing.
TEST_F(ManagerRace, RefusedRepliesShowThePluginFailingUntilOneIsDelivered) {
  auto a = scripts_.add("A");
  auto enabled = enable();
  settle();
  ASSERT_TRUE(**enabled);
  bus_->take();
  auto status = [&] {
    auto listed = spawn(manager_.get_plugin_status());
    settle();
    return (**listed)->front();
  };
  auto send = [&] {
    auto sent = spawn(manager_.send_message("telegram", "c1", UnifiedOutgoingMessage{}));
    settle();
    return **sent;
  };

  a->send_errors.push_back(ChannelError::platform_api("message is too long"));
  EXPECT_FALSE(send());
  EXPECT_EQ(status().status, "running");
  EXPECT_TRUE(bus_->take().empty());
  // Nor does a send that never reached the platform (no connection to it
  // came free in time), though it is tried again.
  a->send_errors.push_back(
      ChannelError::send_failed("sendmessage failed: no connection to https://h:443 free within 60000 ms")
          .with_retry_after(kServerFaultWait)
          .with_unreached());
  EXPECT_FALSE(send());
  EXPECT_EQ(status().status, "running");
  EXPECT_TRUE(bus_->take().empty());

  const auto outage = ChannelError::platform_api("Telegram sendMessage error (502 Bad Gateway)")
                          .with_retry_after(std::chrono::seconds(5));
  a->send_errors.push_back(outage);
  a->send_errors.push_back(outage);
  EXPECT_FALSE(send());
  EXPECT_EQ(last_event_status(), "error");
  EXPECT_EQ(last_event_error_, outage.display());
  EXPECT_FALSE(send());
  EXPECT_TRUE(bus_->take().empty());  // announced once
  auto listed = status();
  EXPECT_EQ(listed.status, "error");
  EXPECT_FALSE(listed.connected);
  EXPECT_EQ(listed.last_error, outage.display());

  auto held = manager_.next_return("telegram");
  ASSERT_TRUE(send());
  EXPECT_TRUE(held->is_set());
  EXPECT_EQ(last_event_status(), "running");
  listed = status();
  EXPECT_EQ(listed.status, "running");
  EXPECT_TRUE(listed.connected);
  EXPECT_EQ(listed.last_error, std::nullopt);

  // A login the platform refuses (Weixin's -14) shows as failing too.
  a->send_errors.push_back(
      ChannelError::send_failed("sendmessage error ret=-14 errcode=-14").with_credential_refused());
  EXPECT_FALSE(send());
  EXPECT_EQ(status().status, "error");
}

// A store whose every keep fails as a full disk's.
class FullPluginRepository final : public MemoryPluginRepository {
 public:
  R<std::vector<std::optional<std::int64_t>>> keep_intake(std::vector<db::IntakeKeep>, std::int64_t,
                                                          std::int64_t) const override {
    co_return std::unexpected(
        db::DbError(db::SqlError{.code = 13, .extended_code = 13, .message = "database or disk is full"}));
  }
};

// The chat of a message that waits to be kept (a platform that cannot
// deliver it again) is told so even when the platform refuses the notice
// for a while: it is tried again as a reply is.
TEST_F(ManagerRace, ANoticeRefusedForAWhileIsTriedAgain) {
  auto repo = std::make_shared<FullPluginRepository>();
  auto keep_clock = std::make_shared<common::testing::GateClock>();  // the keep's own retries, held
  auto journal = std::make_shared<IntakeJournal>(repo, io_.get_executor(), nullptr, keep_clock);
  ChannelManager manager(io_.get_executor(), repo, bus_, key_of(3),
                         IncomingSender(queues_.message_tx, journal), queues_.confirm_tx,
                         ChannelManager::kPluginStepLimit,
                         ManagerRetry{.clock = clock_, .jitter = [] { return 0.0; }});
  auto a = scripts_.add("A");
  a->send_errors.push_back(
      ChannelError::send_failed("sendmessage error ret=-14 errcode=-14").with_credential_refused());
  a->send_errors.push_back(ChannelError::platform_api("502").with_retry_after(std::chrono::seconds(1)));
  auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
  auto enabled = spawn(manager.enable_plugin("telegram", std::move(config), scripts_.factory()));
  settle();
  ASSERT_TRUE(*enabled && **enabled) << (*enabled)->error().display();

  UnifiedIncomingMessage message;
  message.platform = PluginType::Weixin;
  message.id = "m1";
  message.chat_id = "c9";
  auto ticket = a->callbacks->message_tx.hand_over(std::move(message));
  settle();
  EXPECT_EQ(a->sends, 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(clock_->waiting(), 1u) << i;
    clock_->open();
    settle();
  }
  EXPECT_EQ(a->sends, 3);
  EXPECT_TRUE(a->send_errors.empty());
  EXPECT_EQ(clock_->waiting(), 0u);
  auto stopped =
      spawn([](ChannelManager& m, std::shared_ptr<IntakeJournal> j) -> boost::asio::awaitable<bool> {
        co_await m.stop_all();
        co_await j->stop(std::chrono::seconds(5));
        co_return true;
      }(manager, journal));
  settle();
  EXPECT_TRUE(*stopped);
}

TEST_F(ManagerRace, AStartFailureIsStoredAsErrorAndAnnounced) {
  auto a = scripts_.add("A");
  a->start_error = ChannelError::platform_api("Unauthorized");
  auto enabled = enable();
  settle();
  ASSERT_TRUE(*enabled);
  ASSERT_FALSE(**enabled);
  EXPECT_EQ((*enabled)->error().display(), "Platform API error: Unauthorized");
  EXPECT_EQ(a->stopped, 1);
  EXPECT_FALSE(manager_.is_registered("telegram"));
  EXPECT_EQ(repo_->rows.at("telegram").status, "error");
  EXPECT_TRUE(repo_->rows.at("telegram").enabled);
  EXPECT_EQ(last_event_status(), "error");
  // The status says why, in the list as in the event, until it comes up.
  EXPECT_EQ(last_event_error_, "Platform API error: Unauthorized");
  auto listed = spawn(manager_.get_plugin_status());
  settle();
  ASSERT_TRUE(*listed && **listed);
  ASSERT_EQ((**listed)->size(), 1u);
  EXPECT_EQ((**listed)->front().last_error, "Platform API error: Unauthorized");
  scripts_.add("B");
  auto again = enable();
  settle();
  ASSERT_TRUE(*again && **again);
  EXPECT_EQ(last_event_status(), "running");
  EXPECT_EQ(last_event_error_, "(absent)");
}

TEST_F(ManagerRace, AConnectionThatGivesUpIsStoredAsErrorOnlyForTheRegisteredInstance) {
  auto a = scripts_.add("A");
  auto b = scripts_.add("B");
  auto first = enable();
  settle();
  auto second = enable();
  settle();
  ASSERT_TRUE(**first && **second);
  bus_->take();

  // The replaced instance no longer speaks for the plugin.
  a->callbacks->connection_lost("Connection lost: maximum reconnect attempts reached");
  settle();
  EXPECT_EQ(repo_->rows.at("telegram").status, "running");
  EXPECT_TRUE(bus_->take().empty());

  b->status = PluginStatus::Error;
  b->callbacks->connection_lost("Connection lost: maximum reconnect attempts reached");
  settle();
  EXPECT_EQ(repo_->rows.at("telegram").status, "error");
  EXPECT_EQ(last_event_status(), "error");
  EXPECT_EQ(last_event_error_, "Connection lost: maximum reconnect attempts reached");
}

// The signal the outbox waits on: set when an instance comes up (a new
// login is one) and when the registered instance's platform answers again,
// never by a replaced instance; each return sets the signal handed out
// before it once, and a fresh one waits for the next.
TEST_F(ManagerRace, APluginsReturnIsSignalledByItsNewInstanceAndByItsPlatformAnsweringAgain) {
  auto a = scripts_.add("A");
  auto b = scripts_.add("B");
  auto before_any = manager_.next_return("telegram");
  auto first = enable();
  settle();
  ASSERT_TRUE(*first && **first);
  EXPECT_TRUE(before_any->is_set());

  auto waiting = manager_.next_return("telegram");
  EXPECT_FALSE(waiting->is_set());
  EXPECT_EQ(manager_.next_return("telegram"), waiting);  // one signal for every waiter
  a->callbacks->working_again();
  EXPECT_TRUE(waiting->is_set());

  auto second_wait = manager_.next_return("telegram");
  auto second = enable();  // new credentials
  settle();
  ASSERT_TRUE(*second && **second);
  EXPECT_TRUE(second_wait->is_set());

  auto third_wait = manager_.next_return("telegram");
  a->callbacks->working_again();  // replaced: it speaks for nothing
  EXPECT_FALSE(third_wait->is_set());
  EXPECT_FALSE(manager_.next_return("other")->is_set());
  b->callbacks->working_again();
  EXPECT_TRUE(third_wait->is_set());
}

// A factory that makes a plugin of another platform than the row's: the
// plugin is refused before it is initialised, and nothing is registered.
TEST_F(ManagerRace, APluginOfAnotherTypeThanItsRowIsRefused) {
  auto a = scripts_.add("A");  // a Telegram plugin
  auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
  auto enabled = spawn(manager_.enable_plugin("slack", std::move(config), scripts_.factory()));
  settle();
  ASSERT_TRUE(*enabled);
  ASSERT_FALSE(**enabled);
  EXPECT_EQ((*enabled)->error().display(),
            "Invalid plugin type: The implementation for slack is a telegram plugin");
  EXPECT_EQ(a->initialized, 0);
  EXPECT_FALSE(manager_.is_registered("slack"));
}

// A plugin whose connection gave up (its credentials refused) stays
// registered, but neither its event nor the list shows it connected.
TEST_F(ManagerRace, APluginThatGaveUpIsNotConnected) {
  auto a = scripts_.add("A");
  auto enabled = enable();
  settle();
  ASSERT_TRUE(**enabled);
  auto before = spawn(manager_.get_plugin_status());
  settle();
  ASSERT_TRUE(*before && **before);
  EXPECT_TRUE((**before)->front().connected);
  bus_->take();

  a->status = PluginStatus::Error;
  a->callbacks->connection_lost("Telegram bot token refused: getUpdates failed: Unauthorized");
  settle();
  auto events = bus_->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data["status"]["status"], "error");
  EXPECT_EQ(events.back().data["status"]["connected"], false);
  EXPECT_EQ(events.back().data["status"]["last_error"],
            "Telegram bot token refused: getUpdates failed: Unauthorized");
  auto after = spawn(manager_.get_plugin_status());
  settle();
  ASSERT_TRUE(*after && **after);
  EXPECT_FALSE((**after)->front().connected);
  EXPECT_TRUE(manager_.is_registered("telegram"));
}

TEST_F(ManagerRace, EnablingWithoutConfigurationReusesTheSealedOne) {
  auto a = scripts_.add("A");
  auto b = scripts_.add("B");
  auto first = enable();
  settle();
  ASSERT_TRUE(**first);
  const std::string sealed = repo_->rows.at("telegram").config;
  EXPECT_EQ(sealed.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(common::decrypt_string(sealed, key_of(3)).value(),
            R"({"credentials":{"token":"t"},"config":null})");

  auto again = spawn(manager_.enable_plugin("telegram", Json(nullptr), scripts_.factory()));
  settle();
  ASSERT_TRUE(*again && **again) << (*again)->error().display();
  EXPECT_EQ(repo_->rows.at("telegram").config, sealed);
  EXPECT_EQ(b->config->credentials.token, "t");
  EXPECT_EQ(a->stopped, 1);

  auto bad = spawn(manager_.enable_plugin("telegram", Json("text"), scripts_.factory()));
  auto unknown = spawn(manager_.enable_plugin("Telegram", Json(nullptr), scripts_.factory()));
  settle();
  ASSERT_FALSE(**bad);
  EXPECT_EQ((*bad)->error().kind(), ChannelError::Kind::InvalidConfig);
  EXPECT_TRUE((*bad)->error().text().starts_with("Invalid config: ")) << (*bad)->error().text();
  ASSERT_FALSE(**unknown);
  EXPECT_EQ((*unknown)->error().display(), "Invalid plugin type: Telegram");
  // The refused requests stopped nothing.
  EXPECT_EQ(b->stopped, 0);
}

TEST_F(ManagerRace, StopAllStopsEveryPlugin) {
  auto a = scripts_.add("A");
  auto first = enable();
  settle();
  ASSERT_TRUE(**first);
  auto stopped = spawn([](ChannelManager& m) -> boost::asio::awaitable<bool> {
    co_await m.stop_all();
    co_return true;
  }(manager_));
  settle();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(a->stopped, 1);
  EXPECT_FALSE(manager_.is_registered("telegram"));
}

}  // namespace
}  // namespace mirbex::channel

namespace mirbex::channel {
namespace {

TEST(RestoreErrors, TextsOfTheFailuresOfOneRow) {
  const auto key = key_of(7);
  ManagerOnDb on(key);
  auto& manager = on.manager;
  ScriptedFactory none;
  auto restore = [&](std::string type, std::string config) {
    db::ChannelPluginRow row{"p",          std::move(type), "Bot", true, std::move(config),
                             std::nullopt, std::nullopt,    1,     1};
    auto done = run_to_end(manager.restore_single_plugin(row, none.factory()));
    return done ? std::string("ok") : done.error().display();
  };
  const std::string readable = sealed_with(R"({"credentials":{}})", key);
  EXPECT_EQ(restore("telegram", ""), "Credential decryption failed: Ciphertext too short");
  EXPECT_EQ(restore("telegram", sealed_with(R"({"credentials":{}})", key_of(8))),
            "Credential decryption failed: Decryption failed: invalid key or corrupted data");
  EXPECT_EQ(restore("telegram", readable), "Invalid plugin type: No implementation for telegram");
  EXPECT_EQ(restore("Telegram", readable), "Invalid plugin type: Telegram");
  EXPECT_TRUE(restore("telegram", sealed_with("[]", key)).starts_with("JSON error: invalid length 0"));
}

}  // namespace
}  // namespace mirbex::channel
