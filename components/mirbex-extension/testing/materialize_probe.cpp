// A process that writes the built-in skills into one data folder and logs
// what it did on standard output, so that tests can start several at once
// on one folder: materialize_probe <data folder> <version>.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "mirbex/common/log.hpp"
#include "mirbex/extension/skills/startup_materialize.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto guard = mirbex::common::start_stdout_log();
  boost::asio::io_context io;
  int rc = 1;
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto done = co_await mirbex::extension::skills::materialize_if_needed(
        argv[1], mirbex::extension::skills::builtin_skills_tree(), argv[2]);
    if (done) {
      rc = 0;
    } else {
      mirbex::common::write_stdout_line("failed: " + done.error().display());
    }
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  return rc;
}
