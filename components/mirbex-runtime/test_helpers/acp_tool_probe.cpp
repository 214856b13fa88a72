// A separate process that ensures a managed ACP tool, as a second server
// sharing the runtime folder would: it prints every progress record and the
// outcome, one line each, for the tests to read.
//
//   acp_tool_probe <data dir> <tool id> [--bundled] [--lock-poll-ms N]
//                  [--locks DIR]
//
// Lines: "progress <phase> <kind or -> <message>", then "ok <entrypoint>" or
// "error <message>". Exit status 0 on success, 1 on failure.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <mutex>
#include <string>

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace acp = mirbex::runtime::acp_tool_runtime;

namespace {

void line(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard hold(mutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<int> run(acp::ManagedAcpTool tool) {
  const acp::ManagedAcpToolProgressReporter reporter = [](acp::ManagedAcpToolProgress p) {
    line("progress " + std::string(mirbex::common::record::to_string(p.phase)) + " " +
         (p.failure_kind ? std::string(mirbex::common::record::to_string(*p.failure_kind)) : "-") + " " +
         p.message);
  };
  auto resolved = co_await acp::ensure_managed_acp_tool_with_reporter(tool, &reporter);
  if (!resolved) {
    line("error " + resolved.error().message);
    co_return 1;
  }
  line("ok " + resolved->entrypoint.string());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  mirbex::runtime::cache::init(argv[1]);
  const auto tool = acp::tool_from_id(argv[2]);
  if (!tool) return 2;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--lock-poll-ms")
      acp::test_seams::set_lock_poll_interval(std::chrono::milliseconds(std::stoi(next())));
    if (arg == "--locks") acp::test_seams::set_locked_project_dir(std::filesystem::path(next()));
    if (arg == "--npm-cache") acp::test_seams::set_npm_cache_dir(std::filesystem::path(next()));
    if (arg == "--bundled")
      mirbex::runtime::managed_resources::set_managed_resources_mode(
          mirbex::runtime::managed_resources::ManagedResourcesMode::Bundled);
  }
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run(*tool), boost::asio::use_future);
  io.run();
  return done.get();
}
