// The shell module in the server: its routes behind authentication, and the
// speech-to-text settings read from the client preferences the settings
// routes store.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace {

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

// One value serves both sides: the server is configured with it and shell_request sends it, so the
// two cannot drift apart.
const std::string kShellToken = "shell-token-0123456789-abcdefghijklmn";

// The builder arrives by value and gets its headers here, just before sending. The port is read
// from the running server, so the Host header names the port that is really being called.
Reply shell_request(const InProcessServer& server, RequestBuilder builder) {
  return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
      .header("x-mirbex-local-token", kShellToken)
      .send(server.port());
}

TEST(ShellModule, TheRoutesAreBehindAuthentication) {
  // Built without a config callback and called without shell_request, so these requests carry no
  // launch token.
  InProcessServer server;
  // A POST without a session stops at the CSRF check of normal mode, a GET
  // at the authentication layer; neither reaches a handler.
  auto open =
      RequestBuilder::post("/api/shell/open-file").json(R"({"file_path":"/etc/passwd"})").send(server.port());
  EXPECT_EQ(open.status, 403) << open.body;
  EXPECT_EQ(RequestBuilder::post("/api/stt").body("x").send(server.port()).status, 403);
  EXPECT_EQ(RequestBuilder::get("/api/stt/stream").send(server.port()).status, 401);
}

TEST(ShellModule, SpeechSettingsStoredByTheClientDecideTheTranscription) {
  // Declared before the server so that it is destroyed after it: the data folder must outlive the
  // server that uses it.
  mirbex::common::testing::TempDir folder{"mirbex-shell-module"};
  InProcessServer server([&](AppConfig& config) {
    config.data_dir = folder.path;
    config.work_dir = folder.path;
    config.local = true;
    config.local_token = LocalToken::create(kShellToken);
  });
  // The delimiter is "--" plus the boundary, so "--b" opens the part and "--b--" ends the body;
  // both must match "boundary=b" in the header that transcribe sends. One byte of content is
  // enough, since both uploads are expected to be refused over settings.
  const std::string upload =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nx\r\n--b--\r\n";
  auto transcribe = [&] {
    return shell_request(server, RequestBuilder::post("/api/stt")
                                     .header("content-type", "multipart/form-data; boundary=b")
                                     .body(upload));
  };
  // Nothing has been stored yet in this fresh folder, so the answer shows that transcription
  // starts out disabled.
  auto off = transcribe();
  EXPECT_EQ(off.status, 400) << off.body;
  EXPECT_EQ(off.body, R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})");
  auto stored = shell_request(
      server,
      RequestBuilder::put("/api/settings/client")
          .json(
              R"({"tools.speechToText":{"enabled":true,"provider":"deepgram","deepgram":{"api_key":"","model":"m"}}})"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The same upload to the same running server now fails with another code, so the stored
  // preferences took effect without a restart.
  auto unconfigured = transcribe();
  EXPECT_EQ(unconfigured.status, 400) << unconfigured.body;
  EXPECT_EQ(
      unconfigured.body,
      R"({"success":false,"error":"Deepgram STT is not configured: missing API key","code":"STT_DEEPGRAM_NOT_CONFIGURED"})");
  auto tool = shell_request(
      server, RequestBuilder::post("/api/shell/check-tool-installed").json(R"({"tool":"terminal"})"));
  EXPECT_EQ(tool.status, 200) << tool.body;
  EXPECT_EQ(tool.body, R"({"success":true,"data":{"installed":true}})");
}

}  // namespace
