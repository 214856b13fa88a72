#pragma once
// What the team tests share: an event bus that keeps what it is given, a
// way to run one coroutine to its end, and providers stored for a test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::team::testing {

using common::testing::run_to_end;

class RecordingEvents final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<api_types::WebSocketMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  // The names of what was published since the last take().
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    for (auto& m : take()) names.push_back(m.name);
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<api_types::WebSocketMessage> messages_;
};

// Stores a provider of `models` (a JSON text) in `database`.
inline bool add_provider(db::Database& database, const std::string& id, const std::string& models,
                         bool enabled) {
  db::CreateProviderParams params;
  params.id = id;
  params.platform = "openai";
  params.name = id;
  params.base_url = "http://127.0.0.1:1";
  params.models = models;
  params.enabled = enabled;
  db::SqliteProviderRepository providers(database, db::OptionalDataKey{});
  return run_to_end(providers.create(params)).has_value();
}

}  // namespace mirbex::team::testing

#include <optional>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::team::testing {

// A real database file in a temporary folder, started as the server starts
// it, with the team repository over it.
struct TeamDatabase {
  TeamDatabase() {
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    repository = std::make_shared<db::SqliteTeamRepository>(*database);
  }

  common::testing::TempDir dir;
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteTeamRepository> repository;
};

}  // namespace mirbex::team::testing
