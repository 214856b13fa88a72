// The real executable killed while a marketplace update is under way: the
// update is held with the whole process stopped (SIGSTOP) the moment its
// staging folder appears, then killed (SIGKILL). The next start empties the
// staging folder, warns that the install was interrupted, and the assistant's
// old content still serves; the update then goes through.
//
// The marketplace's stand-in host binds 127.0.0.1:443, so the test runs
// itself again in a user and network namespace of its own, where the server
// it starts runs too.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Waits for `name` to be made in the folder that `watch` watches.
bool wait_created(int watch, const std::string& name, std::chrono::milliseconds limit) {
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
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST(MarketProcess, AServerKilledWhileAnUpdateIsStagedStartsAgainWithTheOldContent) {
  if (!mirbex::common::testing::in_private_network()) {
    if (!mirbex::common::testing::private_network_available())
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";
    ASSERT_EQ(mirbex::common::testing::rerun_in_private_network(
                  "MarketProcess.AServerKilledWhileAnUpdateIsStagedStartsAgainWithTheOldContent"),
              0)
        << "the private run";
    return;
  }
  mirbex::common::testing::TempDir tmp("mirbex-market-process");
  const auto data = tmp.path / "data";
  const auto work = tmp.path / "work";
  const auto staging = work / "market-staging";
  const auto rules = work / "assistant-rules";
  market_testing::MarketHost host(tmp.path / "ca");
  market_testing::Signer signer;
  const auto config = tmp.path / "market.json";
  std::ofstream(config) << market_testing::config_text(signer.trust_root());
  Server server(data, work,
                {"MIRBEX_MARKET_CONFIG=" + config.string(), "MIRBEX_MARKET_BRAND=mirbex",
                 "SSL_CERT_FILE=" + host.ca().ca_file().string(), std::string("JWT_SECRET=") + kSecret,
                 "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  ASSERT_NO_FATAL_FAILURE(server.start());

  // Version 1.0.0 installed.
  std::string old_version = "1.0.0";
  std::string old_rule = "first";
  const auto v1 = market_testing::assistant_package("writer", old_version, old_rule);
  market_testing::publish(host, signer, 40, {{"writer", old_version, v1}});
  auto refreshed = server.send(RequestBuilder::post("/api/market/catalog/refresh"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto installed = server.install("writer", old_version, v1);
  ASSERT_EQ(installed.status, 201) << installed.body;

  // An update, stopped when its staging folder appears. Should the stop land
  // after the first file moved (a slow wake-up), the update is let through
  // and the next version tried.
  bool killed = false;
  std::string version;
  std::string bytes;
  for (int attempt = 1; attempt <= 3 && !killed; ++attempt) {
    version = "1." + std::to_string(attempt) + ".0";
    bytes = market_testing::assistant_package("writer", version, "rule " + version, many_locales());
    // A new process, so that the refresh by hand is not refused as too soon.
    ASSERT_NO_FATAL_FAILURE(server.restart());
    ASSERT_FALSE(fs::exists(staging));
    market_testing::publish(host, signer, 40 + attempt, {{"writer", version, bytes}});
    refreshed = server.send(RequestBuilder::post("/api/market/catalog/refresh"));
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work.c_str(), IN_CREATE), 0);
    auto update = std::async(std::launch::async, [&server, version, bytes] {
      try {
        return server.install("writer", version, bytes);
      } catch (const std::exception&) {
        return Reply{};  // the server went away under the request
      }
    });
    const bool staged = wait_created(watch, "market-staging", std::chrono::seconds(60));
    if (staged) ::kill(server.pid(), SIGSTOP);
    ::close(watch);
    ASSERT_TRUE(staged);
    if (mirbex::app::testing::file_text(rules / "store-writer.en-US.md") == old_rule + " (en-US)\n" &&
        !fs::exists(rules / "store-writer.xa.md")) {
      server.child().signal(SIGKILL);
      EXPECT_EQ(server.child().wait_exit(), -1);
      EXPECT_EQ(update.get().status, 0);
      killed = true;
    } else {
      ::kill(server.pid(), SIGCONT);
      const auto reply = update.get();
      ASSERT_EQ(reply.status, 200) << reply.body;
      old_version = version;
      old_rule = "rule " + version;
    }
  }
  ASSERT_TRUE(killed) << "the stop never landed before the update moved its files";
  RecordProperty("killed_during_update_to", version);
  ASSERT_TRUE(fs::is_directory(staging));

  ASSERT_NO_FATAL_FAILURE(server.start());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] {
    return mirbex::app::testing::backend_log_text(data / "logs").find(kInterrupted) != std::string::npos;
  }));
  // The old content serves: its rule files, its row, its record (which asks
  // for a reinstall).
  EXPECT_EQ(mirbex::app::testing::file_text(rules / "store-writer.en-US.md"), old_rule + " (en-US)\n");
  EXPECT_FALSE(fs::exists(rules / "store-writer.xa.md"));
  const auto assistant = server.send(RequestBuilder::get("/api/assistants/store-writer"));
  ASSERT_EQ(assistant.status, 200) << assistant.body;
  const auto served = body_of(assistant)["data"];
  EXPECT_EQ(served["profile"]["name"], "Writer " + old_version) << assistant.body;
  EXPECT_TRUE(served["rules"]["content"].get<std::string>().starts_with(old_rule + " (")) << assistant.body;
  const auto installs = body_of(server.send(RequestBuilder::get("/api/market/installs")))["data"];
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["version"], old_version);
  EXPECT_TRUE(installs[0]["needs_reinstall"].get<bool>());

  // The update goes through now.
  const auto updated = server.install("writer", version, bytes);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_of(updated)["data"]["outcome"], "updated");
  EXPECT_EQ(mirbex::app::testing::file_text(rules / "store-writer.xa.md"), "rule " + version + " (xa)\n");
  EXPECT_FALSE(body_of(server.send(RequestBuilder::get("/api/market/installs")))["data"][0]["needs_reinstall"]
                   .get<bool>());
  server.stop();
}

}  // namespace
