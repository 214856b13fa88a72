// The whole system from a phone: remote control switched on against the
// relay, the project allowed as a workspace of the phones, a phone paired;
// the phone starts a conversation with the built-in engine on the provider
// the user added, with its first message, and follows the answer as it
// streams. The desktop finds the conversation and the answer on its own
// API, and after a restart the phone is back on its own.

#include <future>

#include "whole_system.hpp"

namespace whole_system_remote_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;
namespace remote = mirbex::app::testing::remote;

using WholeSystemRemote = WholeSystem;

TEST_P(WholeSystemRemote, APairedPhoneHoldsAConversationTheDesktopFinds) {
  const auto provider = add_provider();
  ASSERT_FALSE(provider.empty());
  ASSERT_NO_FATAL_FAILURE(remote::enable_remote(*server));
  const fs::path project = root / "project";
  fs::create_directories(project);
  const std::string workspace = remote::allow_workspace(*server, project);
  ASSERT_FALSE(workspace.empty());
  const std::string device = remote::pair_phone(*server, phone);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(remote::device_item(*server, device)["connected"], true);

  // What the phone chooses from: the engine's assistant and the model of
  // the provider.
  const Json assistants = remote::result_of(phone.call("assistant.list"));
  ASSERT_TRUE(assistants["items"].is_array() && !assistants["items"].empty()) << assistants.dump();
  const std::string assistant = assistants["items"][0].value("id", "");
  const Json models = remote::result_of(phone.call("model.list", {{"assistant_id", assistant}}));
  std::string model;
  for (const auto& m : models.value("items", Json::array()))
    if (m.value("name", "") == "stand-in-model") model = m.value("id", "");
  ASSERT_FALSE(model.empty()) << models.dump();

  // A session with a first message; the model service holds its answer
  // back until the phone follows the session.
  std::promise<void> go;
  ScriptedReply answer;
  answer.text = {"Water them ", "every Sunday."};
  answer.release = go.get_future().share();
  llm.push(answer);
  const Json created = remote::result_of(phone.call("session.create",
                                                    {{"assistant_id", assistant},
                                                     {"workspace_id", workspace},
                                                     {"model_id", model},
                                                     {"text", "When do I water the plants?"}},
                                                    true));
  const std::string id = created["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  const std::string turn = created.value("turn_id", "");
  EXPECT_FALSE(turn.empty()) << created.dump();
  const std::size_t from = phone.event_count();
  ASSERT_TRUE(
      remote::result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}})).contains("sub"));
  go.set_value();
  const Json delta = phone.wait_event("message.delta", id, from);
  ASSERT_TRUE(delta.is_object()) << "no message.delta; " << Json(phone.events_from(from)).dump();
  const Json ended = phone.wait_event("turn.end", id, from);
  ASSERT_TRUE(ended.is_object()) << "no turn.end; " << Json(phone.events_from(from)).dump();
  EXPECT_EQ(ended["d"]["outcome"], "ok") << ended.dump();
  EXPECT_EQ(ended["d"]["turn_id"], turn) << ended.dump();
  EXPECT_EQ(remote::delta_text(phone, id, from), "Water them every Sunday.");

  // The desktop heard the turn, and its API has the conversation, in the
  // project, with the question and the answer.
  const Json completed = events->wait_for("turn.completed", id);
  ASSERT_TRUE(completed.is_object()) << "the desktop heard no turn.completed";
  EXPECT_EQ(completed["data"]["turn_id"], turn) << completed.dump();
  const auto listed = send(RequestBuilder::get("/api/conversations"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json items = json_of(listed.body)["data"]["items"];
  ASSERT_EQ(items.size(), 1u) << listed.body;
  EXPECT_EQ(items[0]["id"], id) << listed.body;
  EXPECT_EQ(workspace_of(id), project);
  const Json question = stored_with(messages(id), "When do I water the plants?");
  ASSERT_TRUE(question.is_object()) << messages(id).dump();
  EXPECT_EQ(question["position"], "right") << question.dump();
  EXPECT_NE(stored_reply_text(*server, id, session).find("Water them every Sunday."), std::string::npos)
      << stored_reply_text(*server, id, session);
  EXPECT_EQ(llm.request_count(), 1u);

  // Restarted, the server links again and the phone, still paired, opens a
  // new session by itself and finds its conversation.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(phone.wait_session(2)) << remote::remote_state(*server).dump();
  const Json after = remote::result_of(phone.call("session.list", {{"limit", 20}}));
  ASSERT_EQ(after["items"].size(), 1u) << after.dump();
  EXPECT_EQ(after["items"][0]["id"], id) << after.dump();
  EXPECT_EQ(remote::device_item(*server, device)["connected"], true);
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemRemote, kModes, mode_name);

}  // namespace whole_system_remote_tests
