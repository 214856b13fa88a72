// The in-process server that tests of routes and events start.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "commands/cmd_server.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/http/testing/client.hpp"

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::send_request;

namespace {

// A refusal may show as a status of 0 or as an exception from the client, so both count.
bool refuses_connections(std::uint16_t port) {
  try {
    return send_request(port, "GET", "/health").status == 0;
  } catch (const std::exception&) {
    return true;
  }
}

// Both servers live at once, so a shared port or folder would show.
TEST(InProcessServer, ServersRunSideBySideOnTheirOwnPortsAndFoldersAndStopCleanly) {
  std::filesystem::path first_folder;
  {
    InProcessServer first;
    InProcessServer second;
    EXPECT_NE(first.port(), 0);
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.data_dir(), second.data_dir());
    EXPECT_TRUE(std::filesystem::exists(first.data_dir() / "mirbex-backend.db"));
    EXPECT_EQ(send_request(first.port(), "GET", "/health").status, 200);
    EXPECT_EQ(send_request(second.port(), "GET", "/health").status, 200);

    // Copied now, since the server is gone by the time the folder is looked for.
    first_folder = first.data_dir();
    first.stop();
    // A repeated stop must do no harm, and the port stays readable afterwards.
    first.stop();
    EXPECT_TRUE(refuses_connections(first.port()));
    // Stopping one server leaves the other answering.
    EXPECT_EQ(send_request(second.port(), "GET", "/health").status, 200);
  }
  // Checked after the block, once the destructors have run.
  EXPECT_FALSE(std::filesystem::exists(first_folder));
}

TEST(InProcessServer, AStartFailureThrowsWithItsLine) {
  try {
    InProcessServer refused([](AppConfig& config) { config.port = 6000; });  // on the Fetch bad-port list
    ADD_FAILURE() << "started on a refused port";
  } catch (const std::runtime_error& e) {
    // Only the prefix is looked for, so the rest of the message may change freely.
    EXPECT_NE(std::string(e.what()).find("BOOTSTRAP_"), std::string::npos) << e.what();
  }
}

}  // namespace
