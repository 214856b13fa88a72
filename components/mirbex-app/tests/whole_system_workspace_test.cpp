// The whole system's workspace roads: a project folder browsed, written and
// snapshotted; a slide deck previewed live through the fake office tool and
// converted; a dictation through the speech services' stand-ins, one-shot
// and live.

#include "mirbex/http/testing/client.hpp"
#include "whole_system.hpp"

namespace whole_system_workspace_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;

using WholeSystemWorkspace = WholeSystem;

// Puts the path under the given key next to any further fields. The object is taken by value, so
// the caller's own stays as it was.
std::string path_body(const char* key, const fs::path& path, Json more = Json::object()) {
  more[key] = path.string();
  return more.dump();
}

// Walks one folder through the snapshot routes in a fixed order: init records the baseline, the
// edits follow, then compare, baseline, discard and dispose. With init after the write, the fern
// line would belong to the baseline and readme.md would no longer show as modified.
TEST_P(WholeSystemWorkspace, AProjectFolderIsBrowsedWrittenAndItsChangesSnapshotted) {
  const auto project = server->work() / "project";
  office::put_file(project / "readme.md", "# Plants\n");
  office::put_file(project / "src" / "main.txt", "water");

  const auto listed = send(RequestBuilder::post("/api/fs/dir")
                               .json(Json{{"dir", project.string()}, {"root", project.string()}}.dump()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("readme.md"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("src"), std::string::npos) << listed.body;
  EXPECT_EQ(send(RequestBuilder::post("/api/fs/read").json(path_body("path", project / "readme.md"))).body,
            R"({"success":true,"data":"# Plants\n"})");

  const std::string workspace = path_body("workspace", project);
  EXPECT_EQ(send(RequestBuilder::post("/api/fs/snapshot/init").json(workspace)).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  const auto written =
      send(RequestBuilder::post("/api/fs/write")
               .json(path_body("path", project / "readme.md", {{"data", "# Plants\nfern\n"}})));
  EXPECT_EQ(written.status, 200) << written.body;
  // Written straight to the disk, past the API, so compare has to find it by looking at the
  // folder.
  office::put_file(project / "notes.txt", "new");
  const auto compared = json_of(send(RequestBuilder::post("/api/fs/snapshot/compare").json(workspace)).body);
  ASSERT_TRUE(compared.value("success", false)) << compared.dump();
  std::vector<std::string> changes;
  for (const auto& change : compared["data"]["unstaged"])
    changes.push_back(change.value("relative_path", "") + " " + change.value("operation", ""));
  // Sorted so that the check does not depend on the order in which compare reports the files.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"notes.txt create", "readme.md modify"})) << compared.dump();
  // The file on the disk has the fern line by now, so this answer must come from the snapshot.
  EXPECT_EQ(send(RequestBuilder::post("/api/fs/snapshot/baseline")
                     .json(path_body("workspace", project, {{"file_path", "readme.md"}})))
                .body,
            R"({"success":true,"data":"# Plants\n"})");
  // Discarded, the file is as it was; disposed, the folder keeps its files.
  EXPECT_EQ(
      send(RequestBuilder::post("/api/fs/snapshot/discard")
               .json(path_body("workspace", project, {{"file_path", "readme.md"}, {"operation", "modify"}})))
          .body,
      R"({"success":true})");
  EXPECT_EQ(office::read_file(project / "readme.md"), "# Plants\n");
  EXPECT_EQ(send(RequestBuilder::post("/api/fs/snapshot/dispose").json(workspace)).body,
            R"({"success":true})");
  // notes.txt was created after init and never discarded, so dispose must leave it alone; nor may
  // a .git folder stay in the project.
  EXPECT_EQ(office::read_file(project / "notes.txt"), "new");
  EXPECT_FALSE(fs::exists(project / ".git"));
}

// The deck holds only the four bytes "pptx", so the slide page and the title "One" checked below
// come from the tool, not from the file. Start goes first because its answer carries the proxy URL
// the page is fetched from.
TEST_P(WholeSystemWorkspace, ASlideDeckIsPreviewedThroughTheOfficeToolAndConverted) {
  const auto deck = server->work() / "deck.pptx";
  office::put_file(deck, "pptx");
  const auto started =
      json_of(send(RequestBuilder::post("/api/ppt-preview/start").json(path_body("file_path", deck))).body);
  ASSERT_EQ(started.value("success", false), true) << started.dump();
  const std::string url = started["data"].value("url", "");
  ASSERT_TRUE(url.starts_with("/api/ppt-proxy/")) << url;
  // The client hears it start and get ready, and the page comes through.
  EXPECT_TRUE(wait_until([&] {
    // The status is read only once the event's name has matched, as other events need not carry
    // one.
    for (const auto& m : events->messages())
      if (m.value("name", "") == "ppt-preview.status" && m["data"].value("status", "") == "ready")
        return true;
    return false;
  })) << "no ready status on /ws";
  const auto page = send(RequestBuilder::get(url));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("slide"), std::string::npos) << page.body;

  const auto converted = send(
      RequestBuilder::post("/api/document/convert").json(path_body("file_path", deck, {{"to", "ppt-json"}})));
  EXPECT_EQ(
      converted.body,
      R"({"success":true,"data":{"to":"ppt-json","result":{"success":true,"data":{"slides":[{"title":"One"}]}}}})");

  // Stopped, the tool's process is gone.
  const auto pids = office::read_file(office_logs / "pids.log");
  ASSERT_FALSE(pids.empty());
  const pid_t pid = std::stoi(pids);
  EXPECT_EQ(send(RequestBuilder::post("/api/ppt-preview/stop").json(path_body("file_path", deck))).body,
            R"({"success":true})");
  EXPECT_TRUE(wait_until([&] { return !running_below(*server, "serve.py"); }))
      << "the preview outlived its stop";
  // (Its reaper, which names it, is reaped off the loop a moment later.)
  EXPECT_TRUE(wait_until([&] { return !running_below(*server, std::to_string(pid)); }));
}

// Goes through three settings in turn: none stored, the one-shot provider, then the streaming one.
// The first upload relies on speech still being off, so it must stay ahead of the first PUT.
TEST_P(WholeSystemWorkspace, ADictationIsTranscribedInOneGoAndLive) {
  const auto off =
      send(RequestBuilder::post("/api/stt")
               .header("content-type", "multipart/form-data; boundary=b")
               .body("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\nx\r\n--b--\r\n"));
  EXPECT_EQ(off.body, R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})");
  const auto stored = send(RequestBuilder::put("/api/settings/client")
                               .json(R"({"tools.speechToText":{"enabled":true,"provider":"openai",)"
                                     R"("openai":{"api_key":"sk-speech-12345678","model":"whisper-1"}}})"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The explicit length 8 keeps the NUL inside the literal; without it the string would end after
  // RIFF. With the 2000 letters the upload is 2008 bytes, and 0xFF makes it invalid UTF-8, so a
  // text conversion on the way would show.
  const std::string audio = std::string("RIFF\0\x01\x02\xff", 8) + std::string(2000, 'a');
  const auto heard =
      send(RequestBuilder::post("/api/stt")
               .header("content-type", "multipart/form-data; boundary=b")
               .body("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n" +
                     audio + "\r\n--b--\r\n"));
  EXPECT_EQ(heard.status, 200) << heard.body;
  EXPECT_NE(heard.body.find(kDictated), std::string::npos) << heard.body;
  const auto asked = speech.requests();
  // Exactly one: the upload refused above must not have reached the speech service. The assertion
  // also guards the indexing below.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(asked[0].headers.get("authorization").value_or(""), "Bearer sk-speech-12345678");
  EXPECT_NE(asked[0].body.find(audio), std::string::npos);

  // Dictated live: the audio streams to Deepgram, the partial and the final
  // transcript stream back.
  const auto live = send(RequestBuilder::put("/api/settings/client")
                             .json(R"({"tools.speechToText":{"enabled":true,"provider":"deepgram",)"
                                   R"("deepgram":{"api_key":"dg-speech-5678","model":"nova-3"}}})"));
  ASSERT_EQ(live.status, 200) << live.body;
  auto headers = server->local_headers();
  // Outside local mode the session token goes along as a bearer header; in local mode the server's
  // local headers are enough.
  if (!local()) headers.emplace_back("Authorization", "Bearer " + session);
  mirbex::http::testing::WsClient ws(server->port(), "/api/stt/stream", headers);
  ws.send(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})");
  EXPECT_EQ(ws.receive(), R"({"type":"ready"})");
  // Three bytes are one and a half 16-bit samples, so the check on heard_live.audio also shows
  // that an odd tail is passed on unchanged.
  ws.send_binary(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(ws.receive(), R"({"type":"partial","text":"remind me"})");
  ws.send(R"({"type":"stop"})");
  EXPECT_EQ(ws.receive(), std::string(R"({"type":"final","text":")") + kDictated + "\"}");
  EXPECT_EQ(ws.receive(), R"({"type":"done"})");
  const auto heard_live = speech.live();
  EXPECT_TRUE(heard_live.target.starts_with("/v1/listen?")) << heard_live.target;
  EXPECT_EQ(heard_live.authorization, "Token dg-speech-5678");
  EXPECT_EQ(heard_live.audio, std::string("\x01\x02\x03", 3));
  // The client's stop reaches the provider as CloseStream, the one text message sent there; the
  // client's start message is not forwarded.
  EXPECT_EQ(heard_live.texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemWorkspace, kModes, mode_name);

}  // namespace whole_system_workspace_tests
