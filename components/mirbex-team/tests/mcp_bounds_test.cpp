// What one agent of a running team may put on the others, through the team
// MCP endpoint over real TCP: each bound at and past its limit, with the
// answer the agent reads; the wake prompt that the mail and the board make.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/team/limits.hpp"
#include "mirbex/team/mcp/frame.hpp"
#include "running_team_harness.hpp"

namespace mirbex::team {
namespace {

using common::testing::wait_until;
using testing::McpTestClient;

// Starts a session for team t1, connects one MCP client as the lead and one as the teammate, and
// opens a run. The tests send tool calls through these clients and compare the answer text and
// error flag, then read mail, tasks, members or the wake prompt back through the session. Cases in
// a test share that live state, so their order matters: earlier calls fill the mailbox or board
// that later ones find full. Bulk mail is written straight to the mailbox.
class TeamBoundsTest : public testing::RunningTeamHarness {
 protected:
  // The session comes first because the port and the slot tokens are taken from it. A failed
  // ASSERT here ends SetUp, and the test body is then not run, so no test meets a null session.
  void SetUp() override {
    create_team(testing::crew_row());
    session = start("t1");
    ASSERT_NE(session, nullptr);
    port = session->mcp()->port();
    lead = client_for(port, "lead", session->slot_tokens()->issue("lead"));
    mate = client_for(port, "mate", session->slot_tokens()->issue("mate"));
    open_run(session);
  }

  // A failed count is recorded as a failure and returned as 0, so the caller's own comparison
  // still runs.
  std::size_t unread_count(const std::string& slot) {
    auto count = runtime.block_on(session->mailbox()->count_unread("t1", slot));
    EXPECT_TRUE(count);
    return count ? *count : 0;
  }
  // The sender is always "mate"; the wake test finds these messages in the prompt by that name.
  void write_mail(const std::string& to, std::size_t count, const std::string& content) {
    for (std::size_t i = 0; i < count; ++i) {
      auto written = runtime.block_on(
          session->mailbox()->write("t1", to, "mate", MailboxMessageType::Message, content, std::nullopt));
      ASSERT_TRUE(written);
    }
  }

  struct Case {
    // Not owned: it points at a client held by the fixture, which outlives the list of cases.
    McpTestClient* as;
    std::string tool;
    Json arguments;
    std::string text;  // a prefix of the answer when it ends in '*'
    bool is_error;
  };
  // Cases run in the given order against the same team, so one case may depend on what an earlier
  // one left behind. A mismatch is recorded and the next case still runs. Request ids start at 101
  // in each call.
  void run_cases(const std::vector<Case>& cases) {
    std::uint64_t id = 100;
    for (const auto& c : cases) {
      auto [text, is_error] = c.as->tool(++id, c.tool, c.arguments);
      // Answers can repeat very long arguments, so failure output shows at most 300 bytes.
      const std::string shown = text.substr(0, 300);
      // The star is dropped before comparing: "Task 'sss*" accepts an answer that starts with
      // "Task 'sss". An expected text that really ends in a star therefore can't be matched
      // exactly.
      if (c.text.ends_with('*')) {
        EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << c.tool << ": " << shown;
      } else {
        EXPECT_EQ(text, c.text) << c.tool;
      }
      EXPECT_EQ(is_error, c.is_error) << c.tool << ": " << shown;
    }
  }

  std::shared_ptr<TeamSession> session;
  std::uint16_t port = 0;
  std::unique_ptr<McpTestClient> lead;
  std::unique_ptr<McpTestClient> mate;
};

// A `to` of "*" addresses everyone instead of one slot.
Json message_to(std::string to, std::string message) {
  Json arguments = Json::object();
  arguments["to"] = std::move(to);
  arguments["message"] = std::move(message);
  return arguments;
}

TEST_F(TeamBoundsTest, MessagesAndUnreadMailAtAndPastTheirLimits) {
  const std::size_t max = limits::kMaxMessageBytes;
  run_cases({
      {mate.get(), "team_send_message", message_to("lead", std::string(max, 'm')), "Message sent to lead", false},
      {mate.get(), "team_send_message", message_to("lead", std::string(max + 1, 'm')),
       fmt::format("Message not sent: it is {} bytes and a team message holds at most {} bytes. Send a shorter "
                   "message, or write the details to a file in the workspace and send its path.",
                   max + 1, max),
       true},
  });
  // Only the message of exactly the maximum size was stored; the one a byte longer left nothing
  // behind.
  ASSERT_EQ(unread_count("lead"), 1U);
  // With the one message already there this makes the limit minus one, so exactly one more fits.
  write_mail("lead", limits::kMaxUnreadPerRecipient - 2, "filler");
  const std::string full = fmt::format(
      "Message not sent: agent 'lead' has {} unread messages, the most a mailbox holds. It reads them in its next "
      "turn; send again after that.",
      limits::kMaxUnreadPerRecipient);
  // The first case takes the last free place, and the next two find the mailbox full. One full
  // recipient is enough to refuse the message to everyone. The limit is counted per recipient, so
  // mail to mate still goes through.
  run_cases({
      {mate.get(), "team_send_message", message_to("lead", "at the limit"), "Message sent to lead", false},
      {mate.get(), "team_send_message", message_to("lead", "past the limit"), full, true},
      {mate.get(), "team_send_message", message_to("*", "to everyone"), full, true},
      {lead.get(), "team_send_message", message_to("mate", "others are not held up"), "Message sent to mate",
       false},
  });
  EXPECT_EQ(unread_count("lead"), limits::kMaxUnreadPerRecipient);
  const auto mail = unread(session, "lead");
  ASSERT_FALSE(mail.empty());
  // The newest message is the last accepted one, so neither refused text was stored.
  EXPECT_EQ(mail.back().content, "at the limit");
  EXPECT_EQ(unread_count("mate"), 1U);
}

// The mail that does not fit one turn's prompt stays unread and is the next
// turn's, in order; nothing is dropped and the run stays open for it.
TEST_F(TeamBoundsTest, MailPastTheWakeBudgetComesInTheNextTurns) {
  // Four messages of 30 KiB, 120 KiB together, fit the mail budget of one wake and a fifth does
  // not. Ten messages therefore take three turns: 4, 4 and 2.
  write_mail("lead", 10, std::string(30 * 1024, 'w'));
  auto woken = runtime.block_on(session->wake_agent_for_team_work("lead", TeamWakeSource::McpSendMessage));
  ASSERT_TRUE(woken);
  // The turn request arrives asynchronously, so the test waits for it before reading it.
  ASSERT_TRUE(wait_until([&] { return turns->requests_for("lead").size() == 1; }));
  const auto first = turns->requests_for("lead").front();
  EXPECT_EQ(first.source.mailbox_message_ids.size(), 4U);
  EXPECT_NE(first.prompt.find("> 6 more unread messages wait in your mailbox; they come in your next turn.\n"),
            std::string::npos);
  EXPECT_EQ(unread_count("lead"), 10U);  // read only when the turn has run

  // Lets the held turn finish. No further wake is sent by the test: the remaining mail alone has
  // to bring on turns two and three.
  turns->release();
  // Both conditions are needed, because the third request arrives before its mail is marked read.
  ASSERT_TRUE(wait_until([&] { return turns->requests_for("lead").size() == 3 && unread_count("lead") == 0; }));
  const auto requests = turns->requests_for("lead");
  std::vector<std::size_t> taken;
  // The three turns carry 4 + 4 + 2 = 10 ids. Ten distinct ones mean that no message was given
  // twice and none was left out.
  std::set<std::string> ids;
  for (const auto& request : requests) {
    taken.push_back(request.source.mailbox_message_ids.size());
    ids.insert(request.source.mailbox_message_ids.begin(), request.source.mailbox_message_ids.end());
    std::size_t mail_bytes = 0;
    // Each sender heading found stands for one message of 30 KiB. Only message content is counted,
    // so the headings and the rest of the prompt do not weigh on the budget checked below.
    for (std::size_t at = request.prompt.find("- From `mate`"); at != std::string::npos;
         at = request.prompt.find("- From `mate`", at + 1))
      mail_bytes += 30 * 1024;
    EXPECT_LE(mail_bytes, limits::kWakeMailBudget);
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(ids.size(), 10U);
  // The last turn takes all that is left, so its prompt has no notice of waiting mail.
  EXPECT_EQ(requests.back().prompt.find("more unread message"), std::string::npos);
}

TEST_F(TeamBoundsTest, AMessageLargerThanTheBudgetStillGoesInWhole) {
  // Only a user's message can be this large; it is never cut or held back.
  const std::string huge(limits::kWakeMailBudget * 2, 'u');
  auto written =
      runtime.block_on(session->mailbox()->write("t1", "mate", "user", MailboxMessageType::Message, huge, {}));
  ASSERT_TRUE(written);
  write_mail("mate", 1, "after it");
  // Computes the input directly, without starting a turn, so the messages taken can be inspected
  // by themselves.
  auto input = runtime.block_on(session->compute_wake_input("mate"));
  ASSERT_TRUE(input);
  // The first message is taken although it alone is twice the budget; otherwise it could never be
  // delivered. It leaves no room, so the small one behind it waits.
  ASSERT_EQ(input->messages.size(), 1U);
  EXPECT_EQ(input->messages.front().content, huge);
  EXPECT_EQ(input->unread_left, 1U);
  // With one message left the notice is in the singular; the test with six left has the plural
  // form.
  EXPECT_NE(input->prompt.find("> 1 more unread message waits in your mailbox; it comes in your next turn.\n"), std::string::npos);
}

// An absent description or owner leaves its key out of the arguments; it is not sent as null.
Json task(std::string subject, std::optional<std::string> description = std::nullopt,
          std::optional<std::string> owner = std::nullopt) {
  Json arguments = Json::object();
  arguments["subject"] = std::move(subject);
  if (description) arguments["description"] = std::move(*description);
  if (owner) arguments["owner"] = std::move(*owner);
  return arguments;
}

TEST_F(TeamBoundsTest, TaskFieldsAndTheTaskCountAtAndPastTheirLimits) {
  const std::size_t subject = limits::kMaxTaskSubjectBytes;
  const std::size_t description = limits::kMaxTaskDescriptionBytes;
  const std::size_t owner = limits::kMaxTaskOwnerBytes;
  // No task is called "nope", yet the expected answer is about the number of blockers, so that
  // bound is checked before the task is looked up.
  Json blockers = Json::object();
  blockers["task_id"] = "nope";
  blockers["blocked_by"] = std::vector<std::string>(limits::kMaxTaskDependencies + 1, "x");
  // Of the six creations three succeed, one at the limit of each field; the refused ones add no
  // task.
  run_cases({
      {lead.get(), "team_task_create", task(std::string(subject, 's')), "Task 'sss*", false},
      {lead.get(), "team_task_create", task(std::string(subject + 1, 's')),
       fmt::format("Invalid request: the task subject is {} bytes; the limit is {} bytes", subject + 1, subject),
       true},
      {mate.get(), "team_task_create", task("d", std::string(description, 'd')), "Task 'd' created", false},
      {mate.get(), "team_task_create", task("d", std::string(description + 1, 'd')),
       fmt::format("Invalid request: the task description is {} bytes; the limit is {} bytes", description + 1,
                   description),
       true},
      {lead.get(), "team_task_create", task("o", std::nullopt, std::string(owner, 'o')), "Task 'o' created",
       false},
      {lead.get(), "team_task_create", task("o", std::nullopt, std::string(owner + 1, 'o')),
       fmt::format("Invalid request: the task owner is {} bytes; the limit is {} bytes", owner + 1, owner), true},
      {lead.get(), "team_task_update", blockers,
       fmt::format("Invalid request: the task lists {} blockers; the limit is {}",
                   limits::kMaxTaskDependencies + 1, limits::kMaxTaskDependencies),
       true},
  });
  // Starts at 3 because the cases above created three tasks. The loop brings the board exactly to
  // its limit, so the next creation is the first one too many.
  for (std::size_t i = 3; i < limits::kMaxTasksPerTeam; ++i) {
    auto [text, is_error] = lead->tool(1000 + i, "team_task_create", task("t" + std::to_string(i)));
    ASSERT_FALSE(is_error) << text;
  }
  run_cases({
      {mate.get(), "team_task_create", task("one too many"),
       fmt::format("Invalid request: the task board is full ({} tasks, the limit of a team); update the existing "
                   "tasks with team_task_update instead of creating new ones",
                   limits::kMaxTasksPerTeam),
       true},
  });
  auto listed = runtime.block_on(session->scheduler()->list_tasks());
  ASSERT_TRUE(listed);
  // The refused creation left the board at its limit.
  EXPECT_EQ(listed->size(), limits::kMaxTasksPerTeam);
}

// A full board of tasks whose every character needs escaping: the list is
// one frame the relay takes, and the board in the lead's prompt is cut at its
// budget with a pointer to the list.
TEST_F(TeamBoundsTest, AFullBoardOfTheWorstTasksFitsOneFrameAndTheWakeBudget) {
  const std::string nasty(1, '\x01');
  auto repeated = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += nasty;
    return out;
  };
  Json update = Json::object();
  // The longest allowed list of the longest allowed ids. They name no existing task, and the
  // update is still expected to accept them.
  update["blocked_by"] = std::vector<std::string>(limits::kMaxTaskDependencies, repeated(limits::kMaxTaskIdBytes));
  for (std::size_t i = 0; i < limits::kMaxTasksPerTeam; ++i) {
    // Four bytes are kept for the number: task 7 ends in "0007". Each subject is then exactly at
    // its limit and still different from the others.
    std::string subject = repeated(limits::kMaxTaskSubjectBytes - 4) + fmt::format("{:04}", i);
    auto [created, create_failed] =
        lead->tool(10 + i * 2, "team_task_create",
                   task(subject, repeated(limits::kMaxTaskDescriptionBytes), repeated(limits::kMaxTaskOwnerBytes)));
    ASSERT_FALSE(create_failed) << created.substr(0, 200);
  }
  auto listed = runtime.block_on(session->scheduler()->list_tasks());
  ASSERT_TRUE(listed);
  // The blockers are added in a second pass, since the creation arguments carry none and the
  // update needs the id given to each task. One `update` object is reused, with only its task_id
  // replaced.
  for (const auto& t : *listed) {
    update["task_id"] = t.id;
    auto [updated, update_failed] = lead->tool(5000, "team_task_update", update);
    ASSERT_FALSE(update_failed) << updated.substr(0, 200);
  }

  Json params = Json::object();
  params["name"] = "team_task_list";
  params["arguments"] = Json::object();
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 7;
  request["method"] = "tools/call";
  request["params"] = params;
  // The request is built and sent by hand because the size of the whole reply body is wanted,
  // while `tool` returns just the text and the error flag.
  mate->send(common::json::to_text(request));
  auto body = mate->read_body();
  ASSERT_TRUE(body);
  EXPECT_LT(body->size(), mcp::kMaxFrameBody);
  // Puts the measured size in the test report, so it can be read there even when the test passes.
  RecordProperty("frame_bytes", std::to_string(body->size()));
  auto reply = common::json::parse(*body);
  ASSERT_TRUE(reply);
  ASSERT_FALSE((*reply)["result"].value("isError", false));
  // A second parse is needed because the text of the reply is itself a JSON document. It also
  // shows that the list arrived complete and not cut in the middle.
  auto tasks = common::json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), limits::kMaxTasksPerTeam);

  auto input = runtime.block_on(session->compute_wake_input("lead"));
  ASSERT_TRUE(input);
  const auto board = input->prompt.find("## Current Task Board");
  // The search begins at the board heading, so an earlier use of the same words can't be taken for
  // the end of the board. If the heading is missing, this search finds nothing either, and the
  // assertions below stop the test before the subtraction.
  const auto closing = input->prompt.find("You are **Lead**", board);
  ASSERT_NE(board, std::string::npos);
  ASSERT_NE(closing, std::string::npos);
  // The measured span starts at the heading, so it is more than the task lines alone; up to 200
  // bytes over the budget are accepted.
  EXPECT_LE(closing - board, limits::kWakeBoardBudget + 200);
  EXPECT_NE(input->prompt.find("more tasks are not shown here; `team_task_list` shows the whole board."),
            std::string::npos);
}

Json spawn(std::string name) {
  Json arguments = Json::object();
  arguments["name"] = std::move(name);
  arguments["agent_type"] = "codex";
  return arguments;
}

// The names an agent gives: at the limit taken, past it or with a NUL
// character an error the agent reads, naming the argument and the limit;
// nothing is made for a refused one.
TEST_F(TeamBoundsTest, NamesAnAgentGivesAreBounded) {
  const std::size_t max = common::bounds::kMaxNameChars;
  std::string at_limit;
  // "é" is two bytes in UTF-8, so the name has `max` characters but twice as many bytes. It is
  // accepted only if the limit counts characters.
  for (std::size_t i = 0; i < max; ++i) at_limit += "é";
  Json rename = Json::object();
  rename["slot_id"] = "mate";
  // Each call copies `rename`, so the slot id stays and no new_name is carried over from an
  // earlier case.
  auto renamed_to = [&](std::string name) {
    Json arguments = rename;
    arguments["new_name"] = std::move(name);
    return arguments;
  };
  const std::string over =
      fmt::format("Invalid request: name is {} characters; the limit is {} characters", max + 1, max);
  // The names with a NUL are built with an explicit length, since a plain literal would end at
  // that character: "a\0b" would become just "a" and pass. The error names the argument as the
  // tool calls it, `name` for a spawn and `new_name` for a rename.
  run_cases({
      {lead.get(), "team_spawn_agent", spawn(at_limit), "Agent '" + at_limit + "' spawned*", false},
      {lead.get(), "team_spawn_agent", spawn(at_limit + "x"), over, true},
      {lead.get(), "team_spawn_agent", spawn(std::string("a\0b", 3)),
       "Invalid request: name must not contain a NUL character", true},
      {lead.get(), "team_rename_agent", renamed_to(std::string(max, 'r')),
       "Agent 'mate' renamed to '" + std::string(max, 'r') + "'", false},
      {lead.get(), "team_rename_agent", renamed_to(std::string(max + 1, 'r')),
       fmt::format("Invalid request: new_name is {} characters; the limit is {} characters", max + 1, max),
       true},
      {lead.get(), "team_rename_agent", renamed_to(std::string("\0", 1)),
       "Invalid request: new_name must not contain a NUL character", true},
  });
  auto members = runtime.block_on(session->scheduler()->list_agents());
  // The lead, the mate and the one agent spawned; the two refused spawns added nobody.
  ASSERT_EQ(members.size(), 3U);
  // A multiset keeps equal names apart, so a count of one also rules out a second member with that
  // name.
  std::multiset<std::string> names;
  for (const auto& member : members) names.insert(member.name);
  EXPECT_EQ(names.count(at_limit), 1U);
  EXPECT_EQ(names.count(std::string(max, 'r')), 1U);
}

TEST_F(TeamBoundsTest, TeammatesPerTeamAtAndPastTheLimit) {
  // The crew has one teammate already.
  for (std::size_t i = 2; i <= limits::kMaxTeammates; ++i) {
    auto [text, is_error] = lead->tool(10 + i, "team_spawn_agent", spawn(fmt::format("Helper {}", i)));
    ASSERT_FALSE(is_error) << "teammate " << i << ": " << text;
  }
  run_cases({
      {lead.get(), "team_spawn_agent", spawn("One too many"),
       fmt::format("Invalid request: the team already has {} teammates, the most a team holds; shut one down with "
                   "team_shutdown_agent before adding another",
                   limits::kMaxTeammates),
       true},
  });
  auto members = runtime.block_on(session->scheduler()->list_agents());
  // The extra one is the lead, who does not count as a teammate.
  EXPECT_EQ(members.size(), limits::kMaxTeammates + 1);
}

}  // namespace
}  // namespace mirbex::team
