#pragma once
// The set-up the phone's approval roads with the built-in engine share: the
// remote roads' fixture (the real server linked to the relay stand-in,
// remote control on, the phone paired) and an "anthropic" provider on the
// engine's stand-in model service;
// what the agent is told to do, what the phone sees of it and how it
// answers.
//
//   const auto id = create("Writes");
//   follow(id);                        // the phone subscribes to it
//   send_writes(id, {"a.txt"});        // the model writes a.txt, then "done"
//   const Json asked = added(id);      // the approval of the first event
//   decide(id, asked["id"], "allow");
//   ended(id);                         // "ok"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "remote_e2e.hpp"

namespace mirbex::app::testing::remote {

inline engine_agent::testing::ScriptedToolCall write_call(const std::string& id, const std::string& file) {
  return engine_agent::testing::ScriptedToolCall{id, "Write", {{"file_path", file}, {"content", "x"}}};
}

class RemoteEngineRoad : public RemoteServerTest {
 protected:
  explicit RemoteEngineRoad(std::string_view folder) : RemoteServerTest(folder) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_paired());
    provider = server.add_provider("anthropic", llm.base_url());
    ASSERT_FALSE(provider.empty());
    llm.set_fallback(engine_agent::testing::ScriptedReply::text_reply("done"));
  }

  // A conversation of the desktop user with the engine; its id.
  std::string create(const std::string& name) const {
    return server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", name},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
  }
  // The phone follows the conversation's events.
  void follow(const std::string& conversation) {
    const Json opened = phone.call("sub.open", {{"topic", "session"}, {"session_id", conversation}});
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  }
  // The model's next answers: a write of each file, one call an answer,
  // then "done" (unless `then_done` is false: a turn that will wait for
  // its approval leaves no answer queued for the next turn; later requests
  // get the fallback "done").
  void script_writes(const std::vector<std::string>& files, bool then_done = true) {
    for (const auto& file : files)
      llm.push(engine_agent::testing::ScriptedReply::tools({write_call("call-" + file, file)}));
    if (then_done) llm.push(engine_agent::testing::ScriptedReply::text_reply("done"));
  }
  // A desktop send whose model writes each file.
  void send_writes(const std::string& conversation, const std::vector<std::string>& files,
                   const std::string& text = "write them", bool then_done = true) {
    script_writes(files, then_done);
    const auto sent = server.send_message(conversation, Json{{"content", text}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
  }
  // A desktop send whose reply schedules the job `name`; the turn ends
  // with the agent told that nothing is scheduled yet.
  void send_card(const std::string& conversation, const std::string& name) {
    llm.push(engine_agent::testing::ScriptedReply::text_reply(
        "I will set it up. [CRON_CREATE]\nname: " + name +
        "\nschedule: 0 8 * * *\nschedule_description: every morning\nmessage: Summarise my "
        "inbox\n[/CRON_CREATE]"));
    const auto sent = server.send_message(conversation, R"({"content":"schedule it"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
  }

  // The `n`-th phone event of `kind` of the conversation (from 1), null
  // when it did not come.
  Json nth_event(const std::string& kind, const std::string& conversation, int n = 1) {
    Json got;
    common::testing::wait_until([&] {
      int seen = 0;
      for (auto& e : phone.events_from(0))
        if (e.value("k", "") == kind && PhoneRoad::session_of(e) == conversation && ++seen == n) {
          got = std::move(e);
          return true;
        }
      return false;
    });
    return got;
  }
  int events_of(const std::string& kind, const std::string& conversation) {
    int seen = 0;
    for (const auto& e : phone.events_from(0))
      if (e.value("k", "") == kind && PhoneRoad::session_of(e) == conversation) ++seen;
    return seen;
  }
  // The approval of the `n`-th "approval.added" of the conversation.
  Json added(const std::string& conversation, int n = 1) {
    const Json event = nth_event("approval.added", conversation, n);
    return event.is_object() ? event["d"]["approval"] : Json();
  }
  // The outcome of the `n`-th "turn.end" of the conversation ("" when it
  // did not come).
  std::string ended(const std::string& conversation, int n = 1) {
    const Json event = nth_event("turn.end", conversation, n);
    return event.is_object() ? event["d"].value("outcome", "") : std::string();
  }

  // The phone's answer to "approval.decide".
  Json decide(const std::string& conversation, const std::string& approval, const std::string& decision) {
    return phone.call("approval.decide",
                      {{"session_id", conversation}, {"approval_id", approval}, {"decision", decision}},
                      true);
  }
  // The phone's "approval.list", of one conversation or of all.
  Json listed(const std::string& conversation = "") {
    Json params = Json::object();
    if (!conversation.empty()) params["session_id"] = conversation;
    return result_of(phone.call("approval.list", params));
  }

  // The phone goes away: the relay tells the desktop that the phone closed
  // its session channel (false when no session was up).
  bool leave() {
    {
      std::lock_guard hold(phone.write_mutex);
      if (phone.link == nullptr) return false;
      phone.link->send_ctl(R"({"t":"channel.closed","channel":9,"reason":"peer_closed"})");
      phone.link = nullptr;
      phone.transport.reset();
    }
    std::lock_guard hold(phone.mutex);
    phone.can_send = false;
    phone.session_up = false;
    return true;
  }

  // Whether the agent wrote `file` somewhere under the work folder.
  bool written(const std::string& file) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.work(), ec))
      if (entry.path().filename() == file) return true;
    return false;
  }
  // The desktop's always-rule list.
  Json rules() const { return data_of(manage(server, RequestBuilder::get("/api/tunnel/always-rules"))); }
  // The desktop's scheduled jobs.
  Json jobs() const { return json_of(server.send(RequestBuilder::get("/api/cron/jobs")).body)["data"]; }
  // What the phone left behind, as the desktop lists it.
  Reply leftovers() const {
    return manage(server, RequestBuilder::get("/api/tunnel/devices/" + device + "/leftovers"));
  }
  // The conversation's artifact `artifact_id` (null when it has none).
  Json artifact(const std::string& conversation, const std::string& artifact_id) const {
    const Json all =
        json_of(server.send(RequestBuilder::get("/api/conversations/" + conversation + "/artifacts")).body);
    for (const auto& a : all["data"])
      if (a.value("id", "") == artifact_id) return a;
    return Json();
  }
  // The stored approving device of job `job_id` ("" for none).
  std::string approving_device(const std::string& job_id) const {
    auto got = server.database().query_scalar<std::optional<std::string>>(
        "SELECT approved_by_device FROM cron_jobs WHERE id = ?", job_id);
    if (!got || !*got || !**got) return "";
    return ***got;
  }

  engine_agent::testing::StandInLlm llm;
  std::string provider;
};

}  // namespace mirbex::app::testing::remote
