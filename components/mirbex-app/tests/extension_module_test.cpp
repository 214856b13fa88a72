// The extension registry in the running server: its start-up load from the
// data folder, a states file that fails to load, and the states written at
// the stop even when the last change is younger than the write delay.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "child_process.hpp"
#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/extension/registry.hpp"
#include "services/app_services.hpp"

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::common::testing::LogCapture;

namespace {

void write_extension_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string extension_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExtensionModule, LoadsTheDataFoldersExtensionsAndWritesTheirStatesAtTheStop) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  write_extension_file(data / "extensions/notes/mirbex-extension.json",
                       R"({"name":"notes","version":"1.2.0"})");
  write_extension_file(data / "extensions/tolv-bad/mirbex-extension.json",
                       R"({"name":"tolv-bad","version":"1.0.0"})");
  InProcessServer server([&](AppConfig& config) { config.data_dir = data; });
  auto registry = server.app().services().extension_registry();
  const auto loaded = registry->get_loaded_extensions();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "notes");
  EXPECT_TRUE(loaded[0].enabled);
  // Stopped at once: the start-up's states are younger than the write delay.
  server.stop();
  EXPECT_EQ(extension_file_bytes(data / "extension-states.json"), R"({
  "version": 1,
  "extensions": {
    "notes": {
      "enabled": true,
      "installed": true,
      "lastVersion": "1.2.0"
    }
  }
})");
}

TEST(ExtensionModule, AStatesFileThatFailsToLoadLeavesTheServerRunningAndTheFileAsItWas) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  write_extension_file(data / "extensions/notes/mirbex-extension.json",
                       R"({"name":"notes","version":"1.2.0"})");
  const std::string corrupt = R"({"version":1,"extensions":{"notes":{"enabled":false,"enabled":true}}})";
  write_extension_file(data / "extension-states.json", corrupt);
  LogCapture log({"mirbex_app::router::state"}, spdlog::level::warn);
  InProcessServer server([&](AppConfig& config) { config.data_dir = data; });
  EXPECT_TRUE(server.app().services().extension_registry()->get_loaded_extensions().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "extension registry initialize failed code=BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY "
      "stage=extension.registry.initialize error=duplicate field `enabled`"))
      << log.lines()[0];
  server.stop();
  EXPECT_EQ(extension_file_bytes(data / "extension-states.json"), corrupt);
}

// The real executable: the activation hook runs in the extension's folder,
// and a SIGTERM right after the ready line still leaves the complete states
// file behind.
TEST(ExtensionModule, StatesOfTheStartSurviveAnImmediateSigterm) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  const auto ext = data / "extensions/notes";
  write_extension_file(ext / "mirbex-extension.json",
                       R"({"name":"notes","version":"1.2.0","lifecycle":{"onActivate":"on.sh"}})");
  write_extension_file(ext / "on.sh", "#!/bin/sh\ntouch activated\n");
  ::chmod((ext / "on.sh").c_str(), 0755);
  mirbex::app::testing::Child child({"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  // The load runs after the ready line; its states are stored right after
  // the hook and written 500 ms later, or at the stop.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return std::filesystem::exists(ext / "activated"); }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::exists(ext / "activated"));
  EXPECT_NE(extension_file_bytes(data / "extension-states.json").find(R"("lastVersion": "1.2.0")"),
            std::string::npos);
}

}  // namespace
