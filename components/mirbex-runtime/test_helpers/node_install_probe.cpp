// A separate process that asks for the managed Node.js runtime, as a second
// server or the preparation subcommand would: it prints every progress record
// and the outcome, one line each, for the tests to read.
//
//   node_install_probe <data dir> [--digest HEX] [--official BASE] [--bundled]
//                      [--read-limit-ms N] [--silence-limit-ms N] [--lock-poll-ms N]
//                      [--command NAME] [--calls N]
//
// Lines: "progress <phase> <kind or -> <status or -> <message>", then
// "ok <source> <version> <root>" or "command <program> <args...>" or
// "error <message>" (one outcome line per call: --calls N asks N times at
// once). Exit status 0 when every call succeeded, 1 otherwise.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/node/test_seams.hpp"

namespace nr = mirbex::runtime::node_runtime;

namespace {

const char* phase_name(nr::RuntimeStatusPhase phase) {
  static const char* names[] = {"waiting_for_lock", "downloading", "extracting",
                                "validating",       "ready",       "failed"};
  return names[static_cast<int>(phase)];
}

const char* kind_name(nr::RuntimeFailureKind kind) {
  static const char* names[] = {"timeout",
                                "download_failed",
                                "http_status",
                                "checksum_mismatch",
                                "validation_failed",
                                "unsupported_platform",
                                "bundled_resource_missing",
                                "bundled_resource_invalid",
                                "unknown"};
  return names[static_cast<int>(kind)];
}

void line(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard hold(mutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<int> run(std::string command) {
  const nr::NodeRuntimeProgressReporter reporter = [](nr::NodeRuntimeProgress p) {
    line(std::string("progress ") + phase_name(p.phase) + " " +
         (p.failure_kind ? kind_name(*p.failure_kind) : "-") + " " +
         (p.status_code ? std::to_string(*p.status_code) : "-") + " " + p.message.value_or(""));
  };
  if (!command.empty()) {
    auto resolved = co_await nr::ensure_runtime_command_with_reporter(command, &reporter);
    if (!resolved) {
      line("error " + resolved.error().message);
      co_return 1;
    }
    std::string text = "command " + resolved->program;
    for (const auto& a : resolved->args) text += " " + a;
    line(text);
    co_return 0;
  }
  auto runtime = co_await nr::ensure_node_runtime_with_reporter(&reporter);
  if (!runtime) {
    line("error " + runtime.error().message);
    co_return 1;
  }
  line(std::string("ok ") + nr::source_text(runtime->source) + " " + runtime->version.to_string() + " " +
       runtime->root.string());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  mirbex::runtime::cache::init(argv[1]);
  std::string command;
  int calls = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--digest") nr::test_seams::set_pinned_digest(next());
    if (arg == "--official") nr::test_seams::set_official_base(next());
    if (arg == "--read-limit-ms")
      nr::test_seams::set_read_limit(std::chrono::milliseconds(std::stoi(next())));
    if (arg == "--silence-limit-ms")
      mirbex::runtime::http_client::set_silence_limit_for_tests(std::chrono::milliseconds(std::stoi(next())));
    if (arg == "--lock-poll-ms")
      nr::test_seams::set_lock_poll_interval(std::chrono::milliseconds(std::stoi(next())));
    if (arg == "--command") command = next();
    if (arg == "--calls") calls = std::stoi(next());
    if (arg == "--bundled")
      mirbex::runtime::managed_resources::set_managed_resources_mode(
          mirbex::runtime::managed_resources::ManagedResourcesMode::Bundled);
  }
  boost::asio::io_context io;
  std::vector<std::future<int>> done;
  for (int i = 0; i < calls; ++i)
    done.push_back(boost::asio::co_spawn(io, run(command), boost::asio::use_future));
  io.run();
  int status = 0;
  for (auto& call : done) status = std::max(status, call.get());
  return status;
}
