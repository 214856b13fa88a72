// The whole system across a restart and a stop: what a user set up (a
// provider, a conversation and its answer, a scheduled job, a team, a
// Telegram bot, the speech settings, a paired phone) is all found again
// after the server starts anew over the same folders, the session of the
// login still valid, the phone linked again by itself; stopped with a
// preview and a team at work, the server leaves no process behind: none of
// those below it, none of their process groups, and none anywhere that
// carries the environment it gave its children; its link to the relay goes
// with it.

#include "mirbex/common/timestamp.hpp"
#include "whole_system.hpp"

namespace whole_system_lifecycle_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;
using mirbex::common::now_ms;
namespace telegram = mirbex::app::testing::e2e::telegram;
namespace remote = mirbex::app::testing::remote;

using WholeSystemLifecycle = WholeSystem;

// A process, known by its pid and its start time (a pid may be given anew).
struct Known {
  pid_t pid = 0;
  std::string start;
  pid_t group = 0;
  std::string command;
};

// The fields of /proc/<pid>/stat after the command's ")": state first.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat =
      mirbex::common::process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<Known> known(pid_t pid, std::string command) {
  const auto fields = stat_fields(pid);
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime
  if (fields.size() < 20) return std::nullopt;
  return Known{pid, fields[19], static_cast<pid_t>(std::stol(fields[2])), std::move(command)};
}

bool still_alive(const Known& process) {
  const auto fields = stat_fields(process.pid);
  return fields.size() >= 20 && fields[19] == process.start && fields[0] != "Z";
}

// Live processes whose environment holds `entry` (this test's own excepted).
std::vector<std::string> carrying(const std::string& entry) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const auto fields = stat_fields(pid);
    if (fields.empty() || fields[0] == "Z") continue;
    std::string environ = mirbex::common::process_tree::read_proc_file(dir.path() / "environ", 1 << 20);
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if (("\n" + environ).find("\n" + entry + "\n") != std::string::npos)
      found.push_back(name + " " + mirbex::common::process_tree::read_proc_file(dir.path() / "cmdline"));
  }
  return found;
}

TEST_P(WholeSystemLifecycle, EverythingIsFoundAfterARestartAndAStopLeavesNoProcess) {
  // What a user sets up.
  const auto provider = add_provider();
  const auto id = engine_conversation(provider, "kept");
  ASSERT_FALSE(id.empty());
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  llm.push(ScriptedReply::text_reply("The ferns like shade."));
  ASSERT_EQ(send_message(id, "Where do ferns grow?").status, 202);
  ASSERT_TRUE(events->wait_for("turn.completed", id).is_object());
  const Json job = engine_job("weekly", {{"kind", "every"}, {"every_ms", 7LL * 24 * 3600 * 1000}},
                              "Weekly review.", id, provider);
  const auto made_job = send(RequestBuilder::post("/api/cron/jobs").json(job.dump()));
  ASSERT_EQ(made_job.status, 201) << made_job.body;
  const std::string job_id = json_of(made_job.body)["data"].value("id", "");
  const auto made_team =
      send(RequestBuilder::post("/api/teams")
               .json(R"({"name":"Garden","agents":[)"
                     R"({"name":"Lead","role":"lead","backend":"mirbex","model":"stand-in-model"},)"
                     R"({"name":"Mate","role":"teammate","backend":"mirbex","model":"stand-in-model"}]})"));
  ASSERT_EQ(made_team.status, 201) << made_team.body;
  const std::string team_id = json_of(made_team.body)["data"].value("id", "");
  ASSERT_EQ(send(RequestBuilder::put("/api/settings/client")
                     .json(R"({"tools.speechToText":{"enabled":true,"provider":"openai",)"
                           R"("openai":{"api_key":"sk-speech-12345678","model":"whisper-1"}}})"))
                .status,
            200);
  const auto enabled = send(RequestBuilder::post("/api/channel/plugins/enable")
                                .json(Json{{"plugin_id", "telegram"},
                                           {"config", {{"credentials", {{"token", telegram::kBotToken}}}}}}
                                          .dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return bot.count("getUpdates") >= 1; })) << "the bot never polled";
  ASSERT_NO_FATAL_FAILURE(remote::enable_remote(*server));
  const std::string device = remote::pair_phone(*server, phone);
  ASSERT_FALSE(device.empty());

  ASSERT_NO_FATAL_FAILURE(restart());

  // Everything is found again, in the same session.
  EXPECT_NE(send(RequestBuilder::get("/api/providers")).body.find(provider), std::string::npos);
  EXPECT_NE(send(RequestBuilder::get("/api/conversations")).body.find(id), std::string::npos);
  EXPECT_NE(stored_reply_text(*server, id, session).find("The ferns like shade."), std::string::npos);
  EXPECT_EQ(data_of(RequestBuilder::get("/api/cron/jobs/" + job_id)).value("name", ""), "weekly");
  EXPECT_EQ(data_of(RequestBuilder::get("/api/teams/" + team_id)).value("name", ""), "Garden");
  const auto settings = send(RequestBuilder::get("/api/settings/client"));
  EXPECT_NE(settings.body.find("whisper-1"), std::string::npos) << settings.body;
  // (Masked for a browser session; the desktop client sees it.)
  EXPECT_EQ(settings.body.find("sk-speech-12345678") == std::string::npos, !local()) << settings.body;
  // The bot is back on its own: it checks its token and polls again.
  EXPECT_TRUE(wait_until([&] { return bot.count("getMe") >= 2 && bot.polls_open() >= 1; }))
      << telegram::calls_text(bot, 0);
  // The phone is linked again and greeted, and lists the conversation.
  ASSERT_TRUE(phone.wait_session(2)) << remote::remote_state(*server).dump();
  EXPECT_EQ(remote::device_item(*server, device)["connected"], true);
  const Json listed = remote::result_of(phone.call("session.list", {{"limit", 20}}));
  EXPECT_NE(listed.dump().find(id), std::string::npos) << listed.dump();

  // At work when stopped: a preview and the team's agents.
  const auto deck = server->work() / "deck.pptx";
  office::put_file(deck, "pptx");
  const auto preview =
      send(RequestBuilder::post("/api/ppt-preview/start").json(Json{{"file_path", deck.string()}}.dump()));
  ASSERT_EQ(json_of(preview.body).value("success", false), true) << preview.body;
  ASSERT_EQ(
      send(RequestBuilder::post("/api/teams/" + team_id + "/messages").json(R"({"content":"Plan"})")).status,
      200);
  ASSERT_TRUE(wait_until([&] { return running_below(*server, "serve.py"); })) << "no preview running";

  std::vector<Known> below;
  for (const auto& [pid, line] : command_lines_below(server->pid()))
    if (auto process = known(pid, line)) below.push_back(*process);
  ASSERT_FALSE(below.empty());
  for (const auto& process : below) RecordProperty("below_" + std::to_string(process.pid), process.command);
  server->stop();

  for (const auto& process : below) {
    EXPECT_TRUE(wait_until([&] { return !still_alive(process); }))
        << "outlived the server: " << process.pid << " " << process.command;
    if (process.group != ::getpgrp()) {
      EXPECT_TRUE(alive_in_group(process.group).empty()) << "its process group lives on: " << process.command;
    }
  }
  EXPECT_EQ(carrying("HOME=" + home.string()), std::vector<std::string>{})
      << "a process of the server lives on";
  // Its link to the relay went with it.
  EXPECT_TRUE(wait_until([&] { return !phone.read([](remote::PhoneRoad& r) { return r.session_up; }); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemLifecycle, kModes, mode_name);

}  // namespace whole_system_lifecycle_tests
