// The watch manager over a spawner of the test's own (a listener on the
// chosen port stands for the tool), and the real spawner's install from a
// loopback mirror and its process handles.

#include "mirbex/office/watch_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <mutex>

#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/quarnix_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace office_watch_test {

using namespace mirbex::office;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;

// A "process" that listens on its port until killed.
class ListenerHandle final : public ProcessHandle {
 public:
  // Listening is enough for a connection to succeed, since the system completes it without an
  // accept; io_ is never run. These overloads throw when the port is already taken.
  explicit ListenerHandle(std::uint16_t port) : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), port});
    acceptor_.listen();
  }
  // Closing frees the port and also turns is_alive and owns_listener false, as both read the
  // acceptor's state. Closing it twice does no harm.
  void kill() override { acceptor_.close(); }
  bool is_alive() override { return acceptor_.is_open(); }
  bool owns_listener(std::uint16_t) override { return acceptor_.is_open(); }

 private:
  // Declared before acceptor_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// Stands for an installed tool whose spawns and checks succeed, and counts both, so tests can tell
// a new process from a reused one.
class FakeSpawner final : public ProcessSpawner {
 public:
  asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_quarnix(
      std::string, std::uint16_t port, DocType) override {
    ++spawns;
    // The explicit type turns the ListenerHandle pointer into the ProcessHandle pointer the
    // interface returns.
    std::expected<std::unique_ptr<ProcessHandle>, OfficeError> out = std::make_unique<ListenerHandle>(port);
    co_return out;
  }
  asio::awaitable<std::expected<void, OfficeError>> install_quarnix() override {
    co_return std::expected<void, OfficeError>();
  }
  asio::awaitable<bool> is_quarnix_installed() override { co_return true; }
  asio::awaitable<std::expected<void, OfficeError>> check_update(DocType) override {
    ++checks;
    co_return std::expected<void, OfficeError>();
  }
  int spawns = 0;
  int checks = 0;
};

class Events final : public mirbex::realtime::EventBroadcaster {
 public:
  // Name and data are joined into one string, so that a single comparison covers the order, kind
  // and content of the events.
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex);
    seen.push_back(message.name + " " + message.data.dump());
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(WatchManager, PortsByKindEventsAndOneToolCheck) {
  auto spawner = std::make_shared<FakeSpawner>();
  auto events = std::make_shared<Events>();
  asio::io_context io;
  // Background tasks go to the same io_context as the starts. io.run() therefore returns after the
  // tool check has finished too, and the counters can be read without waiting.
  auto spawn = [&io](asio::awaitable<void> task, std::string) {
    asio::co_spawn(io, std::move(task), asio::detached);
  };
  auto manager = std::make_shared<QuarnixWatchManager>(spawner, events, spawn, ReadinessWait{},
                                                       std::chrono::milliseconds(0));
  std::expected<std::uint16_t, OfficeError> word, ppt, ppt_again;
  // The coroutine uses the lambda's captures after each suspension, so the lambda has to be a
  // named object that lives until io.run() returns. Awaiting the starts one by one fixes the order
  // of the events.
  auto work = [&]() -> asio::awaitable<void> {
    word = co_await manager->start("/nowhere/a.docx", DocType::Word);
    // The same path under another kind is a preview of its own, with its own port.
    ppt = co_await manager->start("/nowhere/a.docx", DocType::Ppt);
    ppt_again = co_await manager->start("/nowhere/b.pptx", DocType::Ppt);
  };
  asio::co_spawn(io, work(), asio::detached);
  io.run();
  ASSERT_TRUE(word && ppt && ppt_again);
  EXPECT_NE(*word, *ppt);
  // is_active_watch_port accepts the Word port and refuses the Ppt one, while is_active_port asks
  // for a port and its kind together, so a live port under the wrong kind is refused.
  EXPECT_TRUE(manager->is_active_watch_port(*word));
  EXPECT_FALSE(manager->is_active_port(*word, DocType::Ppt));
  EXPECT_TRUE(manager->is_active_port(*ppt, DocType::Ppt));
  EXPECT_FALSE(manager->is_active_watch_port(*ppt));
  EXPECT_FALSE(manager->is_active_port(1, DocType::Word));
  EXPECT_EQ(spawner->checks, 1);  // two ppt starts, one check a day
  // Three starts give "starting" and "ready" each, six events in all; the tool check adds none.
  EXPECT_EQ(events->seen,
            (std::vector<std::string>{
                R"(word-preview.status {"status":"starting"})", R"(word-preview.status {"status":"ready"})",
                R"(ppt-preview.status {"status":"starting"})", R"(ppt-preview.status {"status":"ready"})",
                R"(ppt-preview.status {"status":"starting"})", R"(ppt-preview.status {"status":"ready"})"}));

  // A reused start sends nothing; a stop ends the preview.
  auto reuse = run_to_end(manager->start("/nowhere/a.docx", DocType::Word));
  EXPECT_EQ(reuse, word);
  EXPECT_EQ(events->seen.size(), 6u);
  run_to_end(manager->stop("/nowhere/a.docx", DocType::Word));
  EXPECT_FALSE(manager->is_active_watch_port(*word));
  manager->shutdown();
  EXPECT_FALSE(manager->is_active_port(*ppt, DocType::Ppt));
  EXPECT_EQ(QuarnixWatchManager::session_key("/tmp/report.docx", DocType::Word), "word:/tmp/report.docx");
  // A path that does not exist comes back unchanged, which lets these tests use documents that are
  // not on disk.
  EXPECT_EQ(QuarnixWatchManager::resolve_path("/no/such/file"), "/no/such/file");
}

TEST(WatchManager, APreviewIsItsOwnersToReuseAndStop) {
  auto spawner = std::make_shared<FakeSpawner>();
  // No function for background tasks is given here; starting, reusing and stopping Word previews
  // works without one.
  auto manager = std::make_shared<QuarnixWatchManager>(spawner, std::make_shared<Events>(), nullptr,
                                                       ReadinessWait{}, std::chrono::milliseconds(0));
  const auto alices = run_to_end(manager->start("/nowhere/a.docx", DocType::Word, "alice"));
  ASSERT_TRUE(alices);
  // Another user's start of the same document gets a preview of its own.
  const auto bobs = run_to_end(manager->start("/nowhere/a.docx", DocType::Word, "bob"));
  ASSERT_TRUE(bobs);
  EXPECT_NE(*alices, *bobs);
  EXPECT_EQ(spawner->spawns, 2);
  // The same port as before means that her preview was found again, although Bob has started the
  // same document since.
  EXPECT_EQ(run_to_end(manager->start("/nowhere/a.docx", DocType::Word, "alice")), alices);
  // Bob's stop ends his preview, never Alice's.
  run_to_end(manager->stop("/nowhere/a.docx", DocType::Word, "bob"));
  EXPECT_FALSE(manager->is_active_watch_port(*bobs));
  EXPECT_TRUE(manager->is_active_watch_port(*alices));
  // Carol has no preview of this document, so her stop changes nothing for Alice.
  run_to_end(manager->stop("/nowhere/a.docx", DocType::Word, "carol"));
  EXPECT_TRUE(manager->is_active_watch_port(*alices));
  run_to_end(manager->stop("/nowhere/a.docx", DocType::Word, "alice"));
  EXPECT_FALSE(manager->is_active_watch_port(*alices));
}

TEST(WatchManager, ToolCheckRunsAgainOnceItsIntervalPassed) {
  auto spawner = std::make_shared<FakeSpawner>();
  asio::io_context io;
  auto spawn = [&io](asio::awaitable<void> task, std::string) {
    asio::co_spawn(io, std::move(task), asio::detached);
  };
  // An interval that has always passed by the next start.
  QuarnixWatchManager manager(spawner, nullptr, spawn, ReadinessWait{}, std::chrono::milliseconds(0),
                              std::chrono::milliseconds(0));
  auto work = [&]() -> asio::awaitable<void> {
    co_await manager.start("/nowhere/a.pptx", DocType::Ppt);
    co_await manager.start("/nowhere/b.pptx", DocType::Ppt);
    co_await manager.start("/nowhere/c.xlsx", DocType::Excel);
  };
  asio::co_spawn(io, work(), asio::detached);
  io.run();
  EXPECT_EQ(spawner->spawns, 3);
  // The interval of zero lets the second Ppt start check again. The Excel start spawns a process
  // but adds no check: 3 spawns, 2 checks.
  EXPECT_EQ(spawner->checks, 2);
}

TEST(ProcessHandle, KillEndsTheGroupOnce) {
  asio::io_context io;
  mirbex::runtime::spawn::Builder builder("/bin/sh");
  // The shell puts sleep in the background and waits for it, so the group has two processes.
  // Without the wait the shell would exit at once and the first is_alive could already be false.
  builder.args({"-c", "sleep 600 & wait"});
  auto child = builder.spawn(io.get_executor());
  ASSERT_TRUE(child.has_value());
  ChildProcessHandle handle(std::move(*child));
  EXPECT_TRUE(handle.is_alive());
  handle.kill();
  EXPECT_FALSE(handle.is_alive());
  // A second kill must be harmless, since the process is gone by then.
  handle.kill();
  EXPECT_FALSE(handle.is_alive());
}

// The runtime folder is set once for the process: every run of the test
// below (--gtest_repeat) takes this one, emptied first.
const mirbex::common::testing::TempDir& install_home() {
  // Built on the first call and kept until the program ends, so the folder outlasts a single run
  // of the test.
  static const mirbex::common::testing::TempDir home("office-install");
  return home;
}

// The pinned build from the mirror or, failing that, the release host; a
// wrong digest refused; an existing install kept without a request.
TEST(QuarnixInstall, FromTheSecondSourceWithItsDigest) {
  const auto& tmp = install_home();
  mirbex::runtime::cache::init(tmp.path);
  // An install left by an earlier run would be kept as it is, and the refusal below would not
  // happen.
  fs::remove_all(tmp.path / "runtime");
  const std::string tool = "#!/bin/sh\nexit 0\n";
  mirbex::http::testing::ScriptedServer server([&](const auto& request, auto& conn) {
    // The mirror has nothing, so a finished install proves that the second source was tried.
    if (request.target.starts_with("/mirror/")) {
      conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
    } else {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(tool.size()) + "\r\n\r\n" + tool);
    }
  });
  namespace qx = mirbex::runtime::quarnix_runtime;
  qx::set_quarnix_sources({server.url("/mirror"), server.url("/releases")});
  DefaultProcessSpawner spawner;

  // The right length for a SHA-256 digest but not the tool's, so the download succeeds and the
  // comparison fails.
  qx::test_seams::set_pinned_digest(std::string(64, 'a'));
  auto refused = run_to_end(spawner.install_quarnix());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OfficeError::Kind::InstallFailed);
  EXPECT_NE(refused.error().detail.find("checksum mismatch"), std::string::npos) << refused.error().detail;
  // The cause stays in detail; the text for the API names just the failed install.
  EXPECT_EQ(refused.error().to_api_error().text(), "quarnix install failed");

  // The served bytes are the same as before; with their real digest pinned, the install goes
  // through.
  qx::test_seams::set_pinned_digest(mirbex::common::sha256_hex(tool));
  // Created before the install, so that the line logged during it is captured.
  mirbex::common::testing::LogCapture log("mirbex_office::spawner");
  auto installed = run_to_end(spawner.install_quarnix());
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  const auto path = tmp.path / "runtime" / "quarnix" / "quarnix-v1.0.148" / "quarnix";
  EXPECT_TRUE(fs::exists(path));
  // No partial download may be left beside the finished tool.
  EXPECT_FALSE(fs::exists(path.string() + ".partial"));
  EXPECT_TRUE(log.contains("quarnix restored path=" + path.string()));
  // Counted after the install, so that the next call can be shown to find the tool on disk without
  // a request.
  const auto requests = server.request_count();
  EXPECT_TRUE(run_to_end(spawner.install_quarnix()).has_value());
  EXPECT_EQ(server.request_count(), requests);
  // The pinned digest and the sources are set through free functions, not on the spawner, so they
  // outlive it and are put back here for later tests.
  qx::test_seams::set_pinned_digest(std::nullopt);
  qx::set_quarnix_sources({});
}

}  // namespace office_watch_test
