#pragma once
// A migrated database file under a temporary folder with the tunnel
// repository, as the server opens it.

#include <memory>
#include <optional>
#include <stdexcept>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::tunnel::testing {

using common::testing::run_to_end;

class TunnelDb {
 public:
  TunnelDb() {
    auto db = db::init_database_staged(dir_.path / "mirbex-backend.db");
    if (!db) throw std::runtime_error("database: " + db.error().to_string());
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<db::SqliteTunnelRepository>(*db_);
  }
  const std::shared_ptr<db::SqliteTunnelRepository>& repo() const { return repo_; }
  db::Database& database() { return *db_; }

 private:
  common::testing::TempDir dir_{"mirbex-tunnel"};
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteTunnelRepository> repo_;
};

}  // namespace mirbex::tunnel::testing
