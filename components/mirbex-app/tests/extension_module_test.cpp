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
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/app_services.hpp"

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::common::testing::LogCapture;

namespace {

// Runs the extension registry and its routes against a server, in process for most tests and as
// the real executable for the signal test. Manifests are laid out under extensions/ in a fresh
// data folder before the server starts, because the start-up load reads them there. Results are
// then taken from the registry object, the HTTP replies, the event socket or the bytes of
// extension-states.json. The states file is read after the server has stopped, as its write is
// delayed.
void write_extension_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps the comparison exact to the byte. A missing file gives an empty string, so an
// unwritten states file shows up as a text mismatch and not as an exception.
std::string extension_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExtensionModule, LoadsTheDataFoldersExtensionsAndWritesTheirStatesAtTheStop) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  write_extension_file(data / "extensions/notes/mirbex-extension.json",
                       R"({"name":"notes","version":"1.2.0"})");
  // A second well-formed manifest that must not load: the list below has one entry, and the states
  // file compared at the end has no entry for this name either.
  write_extension_file(data / "extensions/tolv-bad/mirbex-extension.json",
                       R"({"name":"tolv-bad","version":"1.0.0"})");
  InProcessServer server([&](AppConfig& config) { config.data_dir = data; });
  auto registry = server.app().services().extension_registry();
  const auto loaded = registry->get_loaded_extensions();
  // Fatal, because loaded[0] below would read past the end of an empty list.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "notes");
  EXPECT_TRUE(loaded[0].enabled);
  // Stopped at once: the start-up's states are younger than the write delay.
  server.stop();
  // The whole file is compared, which also pins the key order, the two-space indentation and the
  // absence of a newline at the end.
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
  // The key appears twice with different values. A parser that keeps the last one would read true
  // and drop the stored false without a word, so the load has to fail on the duplicate.
  const std::string corrupt = R"({"version":1,"extensions":{"notes":{"enabled":false,"enabled":true}}})";
  write_extension_file(data / "extension-states.json", corrupt);
  // Set up before the server, since the warning is logged during its start-up.
  LogCapture log({"mirbex_app::router::state"}, spdlog::level::warn);
  InProcessServer server([&](AppConfig& config) { config.data_dir = data; });
  EXPECT_TRUE(server.app().services().extension_registry()->get_loaded_extensions().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "extension registry initialize failed code=BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY "
      "stage=extension.registry.initialize error=duplicate field `enabled`"))
      << log.lines()[0];
  server.stop();
  // A stop that wrote the empty registry out would replace the stored states, so the file must
  // still hold the unreadable text.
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
  // The hook touches a relative name, so the marker lands beside the manifest only when the hook's
  // working folder is the extension's own.
  write_extension_file(ext / "on.sh", "#!/bin/sh\ntouch activated\n");
  ::chmod((ext / "on.sh").c_str(), 0755);
  mirbex::app::testing::Child child({"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  // The load runs after the ready line; its states are stored right after
  // the hook and written 500 ms later, or at the stop.
  ASSERT_TRUE(
      mirbex::common::testing::wait_until([&] { return std::filesystem::exists(ext / "activated"); }));
  // The marker proves that the hook ran, not that the states were written. The signal usually
  // falls inside the write delay, so the file has to come from the stop.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::exists(ext / "activated"));
  EXPECT_NE(extension_file_bytes(data / "extension-states.json").find(R"("lastVersion": "1.2.0")"),
            std::string::npos);
}

// The extension and hub routes in the running server, as the desktop app
// uses them: lists, an asset, a switch with its event on /ws, and a hub
// install with its events in order.
TEST(ExtensionModule, RoutesAndHubOverHttpAndTheEventSocket) {
  const std::string token = "extension-module-token-0123456789-abcdef";
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  write_extension_file(data / "extensions/notes/mirbex-extension.json",
                       R"({"name":"notes","version":"1.2.0","contributes":{
                           "agents":[{"id":"helper","name":"Helper","icon":"icon.svg"}]}})");
  write_extension_file(data / "extensions/notes/icon.svg", "<svg/>");
  write_extension_file(data / "extensions/index.json",
                       R"({"extensions":[{"name":"later","version":"1.0.0"}]})");
  InProcessServer server([&](AppConfig& config) {
    config.data_dir = data;
    config.work_dir = data;
    config.local = true;
    config.local_token = mirbex::app::LocalToken::create(token);
    config.jwt_secret = "extension-module-test-secret";
  });
  // Adds the Host header and the local token to a request, so that the calls below differ in route
  // and body alone.
  const auto send = [&](mirbex::http::testing::RequestBuilder builder) {
    return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
        .header("x-mirbex-local-token", token)
        .send(server.port());
  };
  using mirbex::http::testing::RequestBuilder;
  const auto agents = send(RequestBuilder::get("/api/extensions/agents"));
  ASSERT_EQ(agents.status, 200) << agents.body;
  // The manifest's relative icon.svg comes back as a path of the asset route, which the next
  // request fetches as it stands.
  EXPECT_EQ(mirbex::common::json::parse(agents.body).value()["data"][0]["avatar"],
            "/api/extensions/notes/assets/icon.svg");
  const auto icon = send(RequestBuilder::get("/api/extensions/notes/assets/icon.svg"));
  EXPECT_EQ(icon.body, "<svg/>");
  EXPECT_EQ(icon.header("content-type"), "image/svg+xml");

  // The event socket takes a session token in every mode.
  const auto session =
      *mirbex::auth::JwtService("extension-module-test-secret").sign("system_default_user", "admin");
  mirbex::http::testing::WsClient events(
      server.port(), "/ws",
      {{"Host", "127.0.0.1:" + std::to_string(server.port())}, {"x-mirbex-local-token", token}});
  // The reply to this hello is read before anything changes, so the socket is registered in time
  // for the switch's event and the next message received is that event.
  events.send(R"({"name":"hello","data":{}})");
  ASSERT_TRUE(events.receive().has_value());  // registered
  EXPECT_EQ(send(RequestBuilder::post("/api/extensions/disable").json(R"({"name":"notes"})")).body,
            R"({"success":true})");
  EXPECT_EQ(events.receive().value_or("<none>"),
            R"({"name":"extensions.state-changed","data":{"enabled":false,"name":"notes"}})");

  // The index already names this extension, but its folder appears only now, after the start-up
  // load and before the install is posted.
  write_extension_file(data / "extensions/later/mirbex-extension.json",
                       R"({"name":"later","version":"1.0.0"})");
  EXPECT_EQ(send(RequestBuilder::post("/api/hub/install").json(R"({"name":"later"})")).body,
            R"({"success":true,"data":{"success":true}})");
  std::vector<std::string> hub;
  // Other events may arrive between the two hub events and are skipped. The loop ends after two
  // matches, or fails as soon as no message comes.
  while (hub.size() < 2) {
    auto message = events.receive();
    ASSERT_TRUE(message.has_value());
    if (message->find("hub.state-changed") != std::string::npos) hub.push_back(*message);
  }
  EXPECT_EQ(
      hub, (std::vector<std::string>{
               R"({"name":"hub.state-changed","data":{"error":null,"name":"later","status":"installing"}})",
               R"({"name":"hub.state-changed","data":{"error":null,"name":"later","status":"installed"}})"}));
  const auto listed = send(RequestBuilder::get("/api/hub/extensions"));
  EXPECT_EQ(mirbex::common::json::parse(listed.body).value()["data"][0]["status"], "installed");
  events.close();
}

}  // namespace
