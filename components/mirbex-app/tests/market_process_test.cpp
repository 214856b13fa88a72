// The real executable stopped while a marketplace install or update is under
// way. Killed (SIGKILL) the moment the update's staging folder appears, or
// in the middle of its moves (the process held with SIGSTOP first), the next
// start puts the old content back from the update's journal, whole, and the
// record asks for nothing; killed while a fresh install writes a file, the
// next start removes the temporary files left behind; stopped (SIGTERM)
// while a package is still downloading, the download ends at once and the
// install is answered that the server is stopping.
//
// The marketplace's stand-in host binds 127.0.0.1:443, so the test runs
// itself again in a user and network namespace of its own, where the server
// it starts runs too.
//
// The install of a package file over an assistant ("overwrite") goes through
// the same staging folder: killed while it sets the old assistant's files
// aside, or once the old rows are gone and the new files are being written,
// the server's next start puts the old assistant back whole from the
// install's journal.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/assistant/testing/market_host.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/package/assistant.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::app::testing::Child;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

constexpr const char* kSecret = "market-process-test-secret";
constexpr const char* kInterrupted =
    "a marketplace install or update was interrupted; the assistant needs a reinstall";

// mirbex-core over one data and work folder, started and stopped at will.
class Server {
 public:
  Server(fs::path data, fs::path work, std::vector<std::string> env)
      : data_(std::move(data)), work_(std::move(work)), env_(std::move(env)) {}

  void start() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"--port", "0", "--data-dir", data_.string(), "--work-dir", work_.string()},
        env_);
    const auto line = child_->read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line.has_value());
    port_ = mirbex::app::testing::port_of(*line);
    ASSERT_NE(port_, 0) << *line;
    ASSERT_TRUE(mirbex::app::testing::wait_healthy(port_));
  }
  void stop() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait_exit(), 0);
  }
  void restart() {
    stop();
    start();
  }
  pid_t pid() const { return child_->pid(); }
  Child& child() { return *child_; }

  // As a browser session sends it: the session token, and the CSRF cookie
  // with its header.
  Reply send(RequestBuilder request) const {
    return request.bearer(token_)
        .header("Cookie", "mirbex-csrf-token=t")
        .header("x-csrf-token", "t")
        .send(port_);
  }
  Reply install(const std::string& id, const std::string& version, const std::string& bytes) const {
    return send(RequestBuilder::post("/api/market/installs/assistant/" + id)
                    .json(R"({"expected_version":")" + version + R"(","expected_sha256":")" +
                          mirbex::package::sha256_hex(bytes) + R"("})"));
  }

 private:
  fs::path data_;
  fs::path work_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
  unsigned short port_ = 0;
  std::string token_ = *mirbex::auth::JwtService(kSecret).sign("system_default_user", "admin");
};

mirbex::Json body_of(const Reply& reply) {
  return mirbex::common::json::parse(reply.body).value_or(mirbex::Json());
}

// Sixteen locales (the most a package may carry), en-US and zh-CN first:
// every one is a staged file written and synced before anything moves.
std::vector<std::string> many_locales() {
  std::vector<std::string> out = {"en-US", "zh-CN"};
  for (char c = 'a'; out.size() < 16; ++c) out.push_back(std::string("x") + c);
  return out;
}

// Waits for an event of the folder that `watch` watches whose name `wanted`
// takes.
bool wait_named(int watch, const std::function<bool(std::string_view)>& wanted,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && wanted(event->name)) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Outside its private run a test runs itself again in one, where the
// stand-in host may bind its port, and its verdict is that run's.
#define RUN_IN_PRIVATE_NETWORK()                                                                             \
  if (!mirbex::common::testing::in_private_network()) {                                                      \
    if (!mirbex::common::testing::private_network_available())                                               \
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";                     \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                              \
    ASSERT_EQ(mirbex::common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." + \
                                                                info->name()),                               \
              0)                                                                                             \
        << "the private run";                                                                                \
    return;                                                                                                  \
  }

// A data and work folder, the stand-in host and its signed catalogs, and the
// server over them.
class MarketProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mirbex::common::testing::in_private_network()) return;
    tmp_.emplace("mirbex-market-process");
    data = tmp_->path / "data";
    work = tmp_->path / "work";
    staging = work / "market-staging";
    rules = work / "assistant-rules";
    host_.emplace(tmp_->path / "ca");
    const auto config = tmp_->path / "market.json";
    std::ofstream(config) << market_testing::config_text(signer_.trust_root());
    server.emplace(
        data, work,
        std::vector<std::string>{"MIRBEX_MARKET_CONFIG=" + config.string(), "MIRBEX_MARKET_BRAND=mirbex",
                                 "SSL_CERT_FILE=" + host_->ca().ca_file().string(),
                                 std::string("JWT_SECRET=") + kSecret, "https_proxy", "HTTPS_PROXY",
                                 "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }

  // Publishes `items` as catalog `sequence` and has the server take it (a
  // fresh process each time, so that the refresh by hand is never too soon).
  void publish(std::int64_t sequence, const std::vector<market_testing::Listed>& items) {
    market_testing::publish(*host_, signer_, sequence, items);
    const auto refreshed = server->send(RequestBuilder::post("/api/market/catalog/refresh"));
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  }

  std::string log_text() const { return mirbex::app::testing::backend_log_text(data / "logs"); }
  std::string rule(const std::string& locale) const {
    return mirbex::app::testing::file_text(rules / ("store-writer." + locale + ".md"));
  }
  mirbex::Json installs() const {
    return body_of(server->send(RequestBuilder::get("/api/market/installs")))["data"];
  }

  // The version installed and its rule text.
  std::string old_version = "1.0.0";
  std::string old_rule = "first";
  // The update killed, once one was.
  std::string version;
  std::string bytes;

  // Updates store-writer to 1.<n>.0 for n from 1 to `tries`, each in a fresh
  // process, stopped (SIGSTOP) at the first event `events` of `folder` whose
  // name `wanted` takes; killed (SIGKILL) when `landed` holds then, else let
  // through (the next try then starts from that version). Whether one was
  // killed.
  bool kill_an_update(int tries, const fs::path& folder, std::uint32_t events,
                      const std::function<bool(std::string_view)>& wanted,
                      const std::function<bool()>& landed);

  std::optional<mirbex::common::testing::TempDir> tmp_;
  fs::path data, work, staging, rules;
  std::optional<market_testing::MarketHost> host_;
  market_testing::Signer signer_;
  std::optional<Server> server;
};

// Watches `folder` for `events` while it lives.
struct FolderWatch {
  int fd = ::inotify_init1(IN_CLOEXEC);
  FolderWatch(const fs::path& folder, std::uint32_t events) {
    ::inotify_add_watch(fd, folder.c_str(), events);
  }
  ~FolderWatch() { ::close(fd); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
};

// The install's request on a thread of its own: the server may go away under it.
std::future<Reply> install_async(const Server& server, std::string id, std::string version,
                                 std::string bytes) {
  return std::async(std::launch::async,
                    [&server, id = std::move(id), version = std::move(version), bytes = std::move(bytes)] {
                      try {
                        return server.install(id, version, bytes);
                      } catch (const std::exception&) {
                        return Reply{};  // the server went away under the request
                      }
                    });
}

bool MarketProcess::kill_an_update(int tries, const fs::path& folder, std::uint32_t events,
                                   const std::function<bool(std::string_view)>& wanted,
                                   const std::function<bool()>& landed) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    version = "1." + std::to_string(attempt) + ".0";
    bytes = market_testing::assistant_package("writer", version, "rule " + version, many_locales());
    server->restart();
    publish(40 + attempt, {{"writer", version, bytes}});
    std::optional<FolderWatch> watch(std::in_place, folder, events);
    auto update = install_async(*server, "writer", version, bytes);
    const bool seen = wait_named(watch->fd, wanted, std::chrono::seconds(60));
    if (seen) server->child().signal(SIGSTOP);
    watch.reset();
    if (!seen) {
      ADD_FAILURE() << "the update never reached its step";
      return false;
    }
    if (landed()) {
      server->child().signal(SIGKILL);
      EXPECT_EQ(server->child().wait_exit(), -1);
      EXPECT_EQ(update.get().status, 0);
      RecordProperty("killed_during_update_to", version);
      return true;
    }
    server->child().signal(SIGCONT);
    const auto reply = update.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    old_version = version;
    old_rule = "rule " + version;
  }
  return false;
}

TEST_F(MarketProcess, AServerKilledWhileAnUpdateIsStagedStartsAgainWithTheOldContent) {
  RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(server->start());

  // Version 1.0.0 installed.
  const auto v1 = market_testing::assistant_package("writer", old_version, old_rule);
  ASSERT_NO_FATAL_FAILURE(publish(40, {{"writer", old_version, v1}}));
  auto installed = server->install("writer", old_version, v1);
  ASSERT_EQ(installed.status, 201) << installed.body;

  // An update, stopped when its staging folder appears. Should the stop land
  // after the first file moved (a slow wake-up), the next version is tried.
  const bool killed = kill_an_update(
      3, work, IN_CREATE, [](std::string_view name) { return name == "market-staging"; },
      [&] { return rule("en-US") == old_rule + " (en-US)\n" && !fs::exists(rules / "store-writer.xa.md"); });
  ASSERT_TRUE(killed) << "the stop never landed before the update moved its files";

  ASSERT_NO_FATAL_FAILURE(server->start());
  EXPECT_FALSE(fs::exists(staging));
  // The old content serves: its rule files, its row, its record, which asks
  // for nothing (the update had changed nothing, or is undone).
  EXPECT_EQ(rule("en-US"), old_rule + " (en-US)\n");
  EXPECT_FALSE(fs::exists(rules / "store-writer.xa.md"));
  const auto assistant = server->send(RequestBuilder::get("/api/assistants/store-writer"));
  ASSERT_EQ(assistant.status, 200) << assistant.body;
  const auto served = body_of(assistant)["data"];
  EXPECT_EQ(served["profile"]["name"], "Writer " + old_version) << assistant.body;
  EXPECT_TRUE(served["rules"]["content"].get<std::string>().starts_with(old_rule + " (")) << assistant.body;
  auto listed = installs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], old_version);
  EXPECT_FALSE(listed[0]["needs_reinstall"].get<bool>());
  EXPECT_EQ(log_text().find(kInterrupted), std::string::npos);

  // The update goes through now.
  const auto updated = server->install("writer", version, bytes);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_of(updated)["data"]["outcome"], "updated");
  EXPECT_EQ(rule("xa"), "rule " + version + " (xa)\n");
  EXPECT_FALSE(installs()[0]["needs_reinstall"].get<bool>());
  EXPECT_FALSE(fs::exists(staging));
  server->stop();
}

// Killed between the moves of an update's sixteen rule files (its first file
// new, the others old), the server's next start puts every old file, the
// avatar-less row and the record back whole from the update's journal.
TEST_F(MarketProcess, AServerKilledInTheMiddleOfAnUpdatesMovesStartsAgainWithTheOldContentWhole) {
  RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(server->start());
  const auto v1 = market_testing::assistant_package("writer", old_version, old_rule, many_locales());
  ASSERT_NO_FATAL_FAILURE(publish(40, {{"writer", old_version, v1}}));
  ASSERT_EQ(server->install("writer", old_version, v1).status, 201);

  // Stopped as the first new file is moved into place; should the stop land
  // only after the last one moved, the next version is tried.
  const bool killed = kill_an_update(
      5, rules, IN_MOVED_TO, [](std::string_view name) { return name == "store-writer.en-US.md"; },
      [&] {
        return rule("en-US") == "rule " + version + " (en-US)\n" && rule("xn") == old_rule + " (xn)\n";
      });
  ASSERT_TRUE(killed) << "the stop never landed between the update's moves";
  ASSERT_TRUE(fs::is_directory(staging));

  ASSERT_NO_FATAL_FAILURE(server->start());
  EXPECT_FALSE(fs::exists(staging));
  for (const auto& locale : many_locales())
    EXPECT_EQ(rule(locale), old_rule + " (" + locale + ")\n") << locale;
  const auto assistant = server->send(RequestBuilder::get("/api/assistants/store-writer"));
  ASSERT_EQ(assistant.status, 200) << assistant.body;
  EXPECT_EQ(body_of(assistant)["data"]["profile"]["name"], "Writer " + old_version) << assistant.body;
  auto listed = installs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], old_version);
  EXPECT_FALSE(listed[0]["needs_reinstall"].get<bool>());
  const auto log = log_text();
  EXPECT_NE(log.find("a marketplace update cut short by the end of the process was undone"),
            std::string::npos);
  EXPECT_EQ(log.find(kInterrupted), std::string::npos);

  // The update goes through now, whole.
  const auto updated = server->install("writer", version, bytes);
  ASSERT_EQ(updated.status, 200) << updated.body;
  for (const auto& locale : many_locales())
    EXPECT_EQ(rule(locale), "rule " + version + " (" + locale + ")\n") << locale;
  server->stop();
}

// Killed while a fresh install writes one of its files, the server leaves
// that file's temporary file in the rules folder; the next start removes it
// (and drops the install that never got its assistant), and the install
// goes through again.
TEST_F(MarketProcess, AStartRemovesTheTemporaryFilesOfAnInstallCutShort) {
  RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(server->start());
  const auto bytes = market_testing::assistant_package("writer", "1.0.0", "first", many_locales());
  ASSERT_NO_FATAL_FAILURE(publish(40, {{"writer", "1.0.0", bytes}}));
  // The rules folder is there before the install.
  fs::create_directories(rules);
  const auto temporary = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rules))
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
  };
  bool killed = false;
  for (int attempt = 1; attempt <= 5 && !killed; ++attempt) {
    std::optional<FolderWatch> watch(std::in_place, rules, IN_CREATE);
    auto install = install_async(*server, "writer", "1.0.0", bytes);
    const bool writing = wait_named(
        watch->fd, [](std::string_view name) { return name.ends_with(".tmp"); }, std::chrono::seconds(60));
    if (writing) server->child().signal(SIGSTOP);
    watch.reset();
    ASSERT_TRUE(writing);
    if (!temporary().empty()) {
      server->child().signal(SIGKILL);
      EXPECT_EQ(server->child().wait_exit(), -1);
      EXPECT_EQ(install.get().status, 0);
      killed = true;
    } else {
      // Renamed already: the install ends; it is removed and tried again.
      server->child().signal(SIGCONT);
      ASSERT_EQ(install.get().status, 201);
      ASSERT_EQ(server->send(RequestBuilder::del("/api/market/installs/assistant/writer")).status, 200);
      ASSERT_NO_FATAL_FAILURE(server->restart());
    }
  }
  ASSERT_TRUE(killed) << "the stop never landed while a temporary file was there";
  RecordProperty("temporary_files_left", static_cast<int>(temporary().size()));

  ASSERT_NO_FATAL_FAILURE(server->start());
  EXPECT_TRUE(temporary().empty());
  EXPECT_NE(log_text().find("removed the temporary files of writes cut short by the end of the process"),
            std::string::npos);
  const auto again = server->install("writer", "1.0.0", bytes);
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(rule("xa"), "first (xa)\n");
  EXPECT_TRUE(temporary().empty());
  server->stop();
}

// SIGTERM while the package of an install is still downloading (the host
// sends its head and then nothing): the download ends with the stop, the
// install is answered that the server is stopping, and the server exits
// cleanly while the host still holds the download open.
TEST_F(MarketProcess, AStopWhileAPackageDownloadsAnswersTheInstallAndEndsTheDownload) {
  RUN_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(server->start());
  const auto bytes = market_testing::assistant_package("writer", "1.0.0", "first");
  ASSERT_NO_FATAL_FAILURE(publish(40, {{"writer", "1.0.0", bytes}}));
  auto started = std::make_shared<std::promise<void>>();
  auto closed = std::make_shared<std::promise<bool>>();
  host_->set("/p/writer-1.0.0.zip",
             [started, closed, size = bytes.size()](mirbex::http::testing::ScriptedConnection& conn) {
               conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                         std::to_string(size) + "\r\n\r\n");
               started->set_value();
               // Held until the server lets go of it (a minute bounds a failure).
               closed->set_value(conn.wait_peer_closed(std::chrono::seconds(60)));
             });
  auto install = install_async(*server, "writer", "1.0.0", bytes);
  ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  server->child().signal(SIGTERM);
  const auto reply = install.get();
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(body_of(reply)["code"], "MARKET_REFUSED") << reply.body;
  EXPECT_EQ(body_of(reply)["details"]["reason"], "server_stopping") << reply.body;
  EXPECT_EQ(server->child().wait_exit(), 0);
  auto let_go = closed->get_future();
  ASSERT_EQ(let_go.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(let_go.get()) << "the server let go of the download";
  const auto log = log_text();
  EXPECT_EQ(log.find(R"("level":"ERROR")"), std::string::npos) << log;
  EXPECT_EQ(log.find("still under way"), std::string::npos) << log;
  EXPECT_NE(log.find("Server shut down gracefully"), std::string::npos);
}

// A package file's overwrite of local-demo (sixteen rule files and an
// avatar, disabled and seventh in the list), stopped (SIGSTOP) at the first
// event `events` of `folder` whose name `wanted` takes and killed (SIGKILL)
// when its new definition is not written yet (else let through and tried
// again); the next start puts the old assistant back whole.
class PackageReplaceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp_.path / "data";
    work = tmp_.path / "work";
    rules = work / "assistant-rules";
    server.emplace(data, work, std::vector<std::string>{std::string("JWT_SECRET=") + kSecret});
    ASSERT_NO_FATAL_FAILURE(server->start());
  }

  Reply install(const std::string& bytes) const {
    return server->send(
        RequestBuilder::post("/api/assistant-packages/install?on_conflict=overwrite").body(bytes));
  }
  // The old version installed and set as the user had it.
  void install_old() {
    const auto installed = install(old_bytes);
    ASSERT_EQ(installed.status, 200) << installed.body;
    const auto state = server->send(RequestBuilder("PATCH", "/api/assistants/local-demo/state")
                                        .json(R"({"enabled":false,"sort_order":7})"));
    ASSERT_EQ(state.status, 200) << state.body;
  }
  std::string rule(const std::string& locale) const {
    return mirbex::app::testing::file_text(rules / ("local-demo." + locale + ".md"));
  }
  std::string log_text() const { return mirbex::app::testing::backend_log_text(data / "logs"); }
  // Whether the new version's definition is written (read while the server
  // is stopped or gone).
  bool new_definition_written() const {
    auto db = mirbex::db::Database::open(data / "mirbex-backend.db");
    EXPECT_TRUE(db);
    if (!db) return false;
    auto found = db->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND "
        "deleted_at IS NULL AND name = 'Writer 2.0.0'");
    return found && *found && **found > 0;
  }

  void kill_an_overwrite(const std::string& label, const fs::path& folder, std::uint32_t events,
                         const std::function<bool(std::string_view)>& wanted) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(install_old());
      fs::create_directories(folder);
      std::optional<FolderWatch> watch(std::in_place, folder, events);
      auto overwrite = std::async(std::launch::async, [this] {
        try {
          return install(new_bytes);
        } catch (const std::exception&) {
          return Reply{};  // the server went away under the request
        }
      });
      const bool seen = wait_named(watch->fd, wanted, std::chrono::seconds(60));
      if (seen) server->child().signal(SIGSTOP);
      watch.reset();
      ASSERT_TRUE(seen) << "the overwrite never reached its step";
      if (!new_definition_written()) {
        server->child().signal(SIGKILL);
        EXPECT_EQ(server->child().wait_exit(), -1);
        EXPECT_EQ(overwrite.get().status, 0);
        // Where it landed: the files in the rules folder then (sixteen old
        // ones before the first moved, none once all are aside).
        int left = 0;
        for (const auto& entry : fs::directory_iterator(rules)) left += entry.is_regular_file() ? 1 : 0;
        RecordProperty(label + "_attempt", attempt);
        RecordProperty(label + "_rule_files_left", left);
        return;
      }
      server->child().signal(SIGCONT);
      EXPECT_EQ(overwrite.get().status, 200);
    }
    FAIL() << "the stop never landed before the new definition was written";
  }

  // The old assistant as it was, and nothing of the new one.
  void expect_old_whole() {
    for (const auto& locale : many_locales()) EXPECT_EQ(rule(locale), "old (" + locale + ")\n") << locale;
    EXPECT_EQ(mirbex::app::testing::file_text(work / "assistant-avatars" / "local-demo.png"), avatar);
    const auto assistant = server->send(RequestBuilder::get("/api/assistants/local-demo"));
    ASSERT_EQ(assistant.status, 200) << assistant.body;
    const auto served = body_of(assistant)["data"];
    EXPECT_EQ(served["profile"]["name"], "Writer 1.0.0") << assistant.body;
    EXPECT_FALSE(served["state"]["enabled"].get<bool>()) << assistant.body;
    EXPECT_EQ(served["state"]["sort_order"], 7) << assistant.body;
    EXPECT_FALSE(fs::exists(work / "market-staging"));
  }

  mirbex::common::testing::TempDir tmp_{"mirbex-package-replace"};
  fs::path data, work, rules;
  std::optional<Server> server;
  const std::string avatar = market_testing::png_of(256, 256);
  const std::string old_bytes = market_testing::assistant_package("demo", "1.0.0", "old", many_locales(),
                                                                  mirbex::package::Avatar{avatar, false});
  const std::string new_bytes = market_testing::assistant_package("demo", "2.0.0", "new", many_locales());
};

TEST_F(PackageReplaceProcess, AServerKilledMidOverwriteStartsAgainWithTheOldAssistantWhole) {
  const struct {
    const char* what;
    std::string label;
    std::uint32_t events;
    std::string name;
  } cases[] = {
      // The first old file leaves: the journal is written, the old rows are there.
      {"setting the old files aside", "aside", IN_MOVED_FROM, "local-demo.en-US.md"},
      // The first new file comes: the old files are aside, the old rows gone.
      {"writing the new files", "writing", IN_MOVED_TO, "local-demo.en-US.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(
        kill_an_overwrite(c.label, rules, c.events, [&](std::string_view name) { return name == c.name; }));
    ASSERT_NO_FATAL_FAILURE(server->start());
    expect_old_whole();
    EXPECT_NE(log_text().find("a package install cut short by the end of the process was undone"),
              std::string::npos);
    // The overwrite goes through now, whole.
    const auto replaced = install(new_bytes);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    for (const auto& locale : many_locales()) EXPECT_EQ(rule(locale), "new (" + locale + ")\n") << locale;
    EXPECT_FALSE(fs::exists(work / "assistant-avatars" / "local-demo.png"));
    EXPECT_FALSE(fs::exists(work / "market-staging"));
  }
  server->stop();
}

}  // namespace
