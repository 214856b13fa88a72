// A first remote conversation with the built-in engine, as a new user has
// it on the real server: remote control turned on against a relay of our
// own, a workspace allowed, a phone paired; the phone lists its sessions,
// the assistants and the models, creates a session with a first message and
// follows the reply on its subscription. The model service is the engine's
// loopback stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <vector>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "remote_e2e.hpp"

namespace remote_e2e_engine_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
namespace fs = std::filesystem;
namespace e2e = mirbex::app::testing::e2e;

class RemoteEngine : public RemoteServerTest {
 protected:
  RemoteEngine() : RemoteServerTest("mirbex-remote-e2e-engine") {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_paired()); }

  StandInLlm llm;
};

TEST_F(RemoteEngine, APairedPhoneIsGreetedAndListsNoSessions) {
  const Json hello = phone.read([](PhoneRoad& r) { return r.hello_answer; });
  EXPECT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["r"]["desktop_name"], "Desk") << hello.dump();
  const Json listed = result_of(phone.call("session.list", {{"limit", 20}}));
  EXPECT_EQ(listed["items"], Json::array()) << listed.dump();
  EXPECT_EQ(listed["has_more"], false) << listed.dump();
  EXPECT_EQ(device_item(server, device)["connected"], true);
}

// The whole road: the catalog, a session created with a first message and
// its reply followed, a second send, a stop of a turn the model service
// holds open, a restart and the phone's new session, and the desktop's own
// API showing all of it.
TEST_F(RemoteEngine, TheFirstRemoteConversationFromCreateToRestart) {
  const fs::path project = tmp.path / "project";
  fs::create_directories(project);
  const std::string workspace = allow_workspace(server, project);
  ASSERT_FALSE(workspace.empty());
  ASSERT_FALSE(add_provider_as_user(server, llm.base_url()).empty());
  // The desktop client's event socket, open all along.
  e2e::EventSocket desktop(server.port(), CoreServer::token_of());
  ASSERT_TRUE(desktop.upgraded());

  // What the phone may choose from.
  const Json workspaces = result_of(phone.call("workspace.list"));
  ASSERT_EQ(workspaces["items"].size(), 1u) << workspaces.dump();
  EXPECT_EQ(workspaces["items"][0]["id"], workspace) << workspaces.dump();
  const Json assistants = result_of(phone.call("assistant.list"));
  ASSERT_TRUE(assistants["items"].is_array() && !assistants["items"].empty()) << assistants.dump();
  const std::string assistant = assistants["items"][0].value("id", "");
  const Json models = result_of(phone.call("model.list", {{"assistant_id", assistant}}));
  ASSERT_TRUE(models["items"].is_array()) << models.dump();
  std::string model;
  for (const auto& m : models["items"])
    if (m.value("name", "") == "stand-in-model") model = m.value("id", "");
  ASSERT_FALSE(model.empty()) << models.dump();
  // The ids are opaque: neither the provider's address nor its id shows.
  EXPECT_EQ(models.dump().find(llm.base_url()), std::string::npos) << models.dump();

  // The phone creates a session with a first message, whose reply the
  // model service holds back until the phone has subscribed to it.
  std::promise<void> go;
  ScriptedReply first;
  first.text = {"hello ", "from the ", "stand-in"};
  first.release = go.get_future().share();
  llm.push(first);
  const Json created = result_of(phone.call(
      "session.create",
      {{"assistant_id", assistant}, {"workspace_id", workspace}, {"model_id", model}, {"text", "say hello"}},
      true));
  const std::string id = created["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  const std::string first_turn = created.value("turn_id", "");
  EXPECT_FALSE(first_turn.empty()) << created.dump();
  const std::size_t before_create = phone.event_count();
  const Json sub = result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}}));
  ASSERT_TRUE(sub.contains("sub")) << sub.dump();
  go.set_value();
  const Json ended = phone.wait_event("turn.end", id, before_create);
  ASSERT_TRUE(ended.is_object()) << "no turn.end; " << Json(phone.events_from(before_create)).dump();
  EXPECT_EQ(ended["d"]["outcome"], "ok") << ended.dump();
  EXPECT_EQ(ended["d"]["turn_id"], first_turn) << ended.dump();
  EXPECT_EQ(delta_text(phone, id, before_create), "hello from the stand-in");
  // Every delta came before the turn's end.
  const auto seen = phone.events_from(before_create);
  const auto end_at =
      std::find_if(seen.begin(), seen.end(), [](const Json& e) { return e["k"] == "turn.end"; });
  EXPECT_EQ(std::find_if(end_at, seen.end(), [](const Json& e) { return e["k"] == "message.delta"; }),
            seen.end());
  const Json listed = result_of(phone.call("session.list", {{"limit", 20}}));
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0]["id"], id);
  // The desktop saw the same turn stream and end.
  const Json desk_end = desktop.wait_for("turn.completed", id);
  ASSERT_TRUE(desk_end.is_object()) << "the desktop heard no turn.completed";
  EXPECT_EQ(desk_end["data"]["turn_id"], first_turn) << desk_end.dump();
  EXPECT_EQ(desk_end["data"]["outcome"], "ok") << desk_end.dump();
  EXPECT_EQ(e2e::streamed_text(desktop, id), "hello from the stand-in");

  // A second message from the phone.
  llm.push(ScriptedReply::text_reply("second answer"));
  const std::size_t before_send = phone.event_count();
  const Json sent = result_of(phone.call("session.send", {{"session_id", id}, {"text", "once more"}}, true));
  ASSERT_TRUE(sent.contains("turn_id")) << sent.dump();
  const Json second_end = phone.wait_event("turn.end", id, before_send);
  ASSERT_TRUE(second_end.is_object()) << Json(phone.events_from(before_send)).dump();
  EXPECT_EQ(second_end["d"]["outcome"], "ok") << second_end.dump();
  EXPECT_EQ(second_end["d"]["turn_id"], sent["turn_id"]);
  EXPECT_EQ(delta_text(phone, id, before_send), "second answer");

  // A turn the model service holds open, stopped from the phone.
  ScriptedReply held;
  held.text = {"thinking it over"};
  held.hold_open = true;
  llm.push(held);
  const std::size_t before_held = phone.event_count();
  const Json running =
      result_of(phone.call("session.send", {{"session_id", id}, {"text", "take your time"}}, true));
  const std::string held_turn = running.value("turn_id", "");
  ASSERT_FALSE(held_turn.empty()) << running.dump();
  ASSERT_TRUE(phone.wait_event("message.delta", id, before_held).is_object());
  // Meanwhile a send is busy.
  const Json busy = phone.call("session.send", {{"session_id", id}, {"text", "me too"}}, true);
  EXPECT_EQ(error_of(busy), "busy") << busy.dump();
  const Json stopped = result_of(phone.call("session.stop", {{"session_id", id}, {"turn_id", held_turn}}));
  EXPECT_EQ(stopped["stopping"], true) << stopped.dump();
  const Json held_end = phone.wait_event("turn.end", id, before_held);
  ASSERT_TRUE(held_end.is_object()) << Json(phone.events_from(before_held)).dump();
  EXPECT_EQ(held_end["d"]["turn_id"], held_turn);
  EXPECT_EQ(held_end["d"]["outcome"], "cancelled") << held_end.dump();
  EXPECT_TRUE(wait_until([&] { return llm.hung_up_streams() == 1; }));

  // A restart: the server links again and the phone opens a new session,
  // asking to go on from its last event; a new server has no stream to go
  // on with, which the hello says once.
  server.stop();
  const std::size_t before_restart = phone.event_count();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(phone.wait_session(2));
  const Json again = phone.read([](PhoneRoad& r) { return r.hello_answer; });
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["r"]["resumed"], false) << again.dump();
  EXPECT_EQ(again["r"]["gap_reason"], "no_state") << again.dump();
  const Json after = result_of(phone.call("session.list", {{"limit", 20}}));
  ASSERT_EQ(after["items"].size(), 1u) << after.dump();
  EXPECT_EQ(after["items"][0]["id"], id);
  EXPECT_EQ(after["items"][0]["status"], "idle") << after.dump();
  const Json history = result_of(phone.call("session.messages", {{"session_id", id}, {"limit", 50}}));
  EXPECT_NE(history.dump().find("second answer"), std::string::npos) << history.dump();
  // Subscribed again, the phone goes on; the hello was the one word of the
  // lost stream: no gap event follows it.
  ASSERT_TRUE(result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}})).contains("sub"));
  llm.push(ScriptedReply::text_reply("after the restart"));
  const Json resent =
      result_of(phone.call("session.send", {{"session_id", id}, {"text", "still there?"}}, true));
  const Json resent_end = phone.wait_event("turn.end", id, before_restart);
  ASSERT_TRUE(resent_end.is_object()) << Json(phone.events_from(before_restart)).dump();
  EXPECT_EQ(resent_end["d"]["outcome"], "ok") << resent_end.dump();
  EXPECT_EQ(resent_end["d"]["turn_id"], resent["turn_id"]);
  EXPECT_EQ(delta_text(phone, id, before_restart), "after the restart");
  for (const auto& e : phone.events_from(before_restart)) EXPECT_NE(e["k"], "tunnel.gap") << e.dump();

  // The desktop's own API has the conversation and every message.
  const auto items = server.messages(id);
  for (const char* text : {"say hello", "once more", "take your time", "still there?"}) {
    const Json user = e2e::stored_with(items, text);
    ASSERT_TRUE(user.is_object()) << text << " " << items.dump();
    EXPECT_EQ(user["position"], "right") << user.dump();
  }
  EXPECT_FALSE(e2e::stored_with(items, "me too").is_object()) << items.dump();
  EXPECT_NE(e2e::stored_reply_text(server, id).find("hello from the stand-in"), std::string::npos);
  EXPECT_NE(e2e::stored_reply_text(server, id).find("second answer"), std::string::npos);
  const auto conversation = server.send(RequestBuilder::get("/api/conversations/" + id));
  ASSERT_EQ(conversation.status, 200) << conversation.body;
  const Json made = json_of(conversation.body)["data"];
  EXPECT_EQ(made["extra"]["workspace"], project.string()) << conversation.body;
  EXPECT_EQ(made["extra"]["created_by"], "remote") << conversation.body;
  EXPECT_EQ(made["extra"]["created_by_device"], device.substr(0, 8)) << conversation.body;
  const auto all = server.send(RequestBuilder::get("/api/conversations"));
  ASSERT_EQ(all.status, 200) << all.body;
  const Json listed_here = json_of(all.body)["data"]["items"];
  ASSERT_EQ(listed_here.size(), 1u) << all.body;
  EXPECT_EQ(listed_here[0]["id"], id);
}

// What a phone is told when it asks for what is not there, on the road a
// new user takes: nothing is stored for any of it.
TEST_F(RemoteEngine, RefusalsOnTheRoadStoreNothing) {
  ASSERT_FALSE(add_provider_as_user(server, llm.base_url()).empty());
  const Json assistants = result_of(phone.call("assistant.list"));
  ASSERT_FALSE(assistants["items"].empty()) << assistants.dump();
  const std::string assistant = assistants["items"][0].value("id", "");
  const Json models = result_of(phone.call("model.list", {{"assistant_id", assistant}}));
  ASSERT_FALSE(models["items"].empty()) << models.dump();
  const std::string model = models["items"][0].value("id", "");
  // No workspace allowed yet: the phone has none to offer.
  EXPECT_EQ(result_of(phone.call("workspace.list"))["items"], Json::array());
  const fs::path project = tmp.path / "project";
  fs::create_directories(project);
  const Json create_params = {{"assistant_id", assistant}, {"model_id", model}, {"text", "hi"}};

  struct Case {
    const char* name;
    std::string method;
    Json params;
    bool write;
    std::string code;
  };
  std::vector<Case> cases = {
      {"a create before any workspace is allowed", "session.create",
       Json{{"assistant_id", assistant}, {"model_id", model}, {"workspace_id", "w-none"}}, true, "not_found"},
      {"a send to a session that does not exist", "session.send",
       Json{{"session_id", "nosuchid"}, {"text", "hi"}}, true, "not_found"},
      {"a stop of a session that does not exist", "session.stop",
       Json{{"session_id", "nosuchid"}, {"turn_id", "turn_x"}}, false, "not_found"},
      {"models of an assistant that does not exist", "model.list", Json{{"assistant_id", "nobody"}}, false,
       "not_found"},
      {"a subscription to a session that does not exist", "sub.open",
       Json{{"topic", "session"}, {"session_id", "nosuchid"}}, false, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(phone.call(c.method, c.params, c.write)), c.code);
  }

  const std::string workspace = allow_workspace(server, project);
  ASSERT_FALSE(workspace.empty());
  Json unknown_model = create_params;
  unknown_model["workspace_id"] = workspace;
  unknown_model["model_id"] = "m-not-listed";
  Json unknown_assistant = create_params;
  unknown_assistant["workspace_id"] = workspace;
  unknown_assistant["assistant_id"] = "nobody";
  Json blank = create_params;
  blank["workspace_id"] = workspace;
  blank["text"] = "   ";
  const std::vector<Case> creates = {
      {"a model that is not listed", "session.create", unknown_model, true, "not_found"},
      {"an assistant that is not offered", "session.create", unknown_assistant, true, "not_found"},
      {"a blank first message", "session.create", blank, true, "bad_request"},
      {"a create without its key", "session.create", unknown_model, false, "bad_request"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(phone.call(c.method, c.params, c.write)), c.code);
  }
  EXPECT_EQ(result_of(phone.call("session.list", {{"limit", 20}}))["items"], Json::array());
  const auto all = server.send(RequestBuilder::get("/api/conversations"));
  EXPECT_EQ(json_of(all.body)["data"]["items"], Json::array()) << all.body;

  // A session of its own: a blank message and a stop of a turn that is not
  // running are refused or do nothing, and store nothing.
  Json good = create_params;
  good["workspace_id"] = workspace;
  good.erase("text");
  const Json created = result_of(phone.call("session.create", good, true));
  const std::string id = created["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  EXPECT_FALSE(created.contains("turn_id")) << created.dump();
  EXPECT_EQ(error_of(phone.call("session.send", {{"session_id", id}, {"text", " \n\t "}}, true)),
            "bad_request");
  const Json stopped = result_of(phone.call("session.stop", {{"session_id", id}, {"turn_id", "turn_gone"}}));
  EXPECT_EQ(stopped["stopping"], false) << stopped.dump();
  EXPECT_EQ(stopped["status"], "idle") << stopped.dump();
  EXPECT_EQ(server.messages(id), Json::array());
  EXPECT_EQ(llm.request_count(), 0u);
}

}  // namespace remote_e2e_engine_tests
