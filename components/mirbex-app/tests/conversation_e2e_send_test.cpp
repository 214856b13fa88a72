// The send's answer and what follows it, against the real server with an ACP
// agent of our own: the 202 goes out as soon as the user row is stored, and
// the announcement and the turn start follow it. What a client sees must not
// change with that: the user message announced before any event of its turn,
// one "turn.completed" per turn, and a cancel, a delete or a client that
// leaves right after the answer ending as they would once the turn runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <set>
#include <thread>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace conversation_e2e_send_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;

// Writes a whole send request on a socket of its own and closes it at once,
// without reading the answer: a client that leaves.
bool send_and_leave(unsigned short port, const std::string& id, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool written = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = "POST /api/conversations/" + id +
                              "/messages HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\nAuthorization: Bearer " +
                              CoreServer::token_of() +
                              "\r\nCookie: mirbex-csrf-token=t\r\nx-csrf-token: t\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t done = 0; written && done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) written = false;
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  ::close(fd);
  return written;
}

class SendAnswerFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());
  }

  // A conversation whose agent answers every prompt with kUpdates chunks;
  // with `gate` (a named pipe), each turn stays open until a line is
  // written to it.
  std::string conversation(const std::string& name = "send", const std::string& gate = {}) {
    std::string& agent_id = gate.empty() ? free_agent_id : held_agent_id;
    if (agent_id.empty()) {
      Json args = Json::array({MIRBEX_E2E_FIXTURES "/burst_acp_agent.py", std::to_string(kUpdates)});
      if (!gate.empty()) {
        args.push_back("hold");
        args.push_back(gate);
      }
      const Json agent = {{"name", gate.empty() ? "Send agent" : "Held send agent"},
                          {"command", "/usr/bin/python3"},
                          {"args", std::move(args)},
                          {"env", Json::array()}};
      const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
      EXPECT_EQ(made.status, 200) << made.body;
      agent_id = json_of(made.body)["data"].value("id", "");
    }
    return server.create_conversation(
        Json{{"type", "acp"}, {"name", name}, {"extra", {{"agent_id", agent_id}}}}.dump());
  }

  // The names of the conversation's "/ws" events, in arrival order.
  std::vector<std::string> names_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& m : events->messages()) {
      if (m["data"].is_object() && m["data"].value("conversation_id", "") == id)
        out.push_back(m.value("name", ""));
    }
    return out;
  }

  // The user rows stored in the conversation, by their text.
  std::multiset<std::string> user_texts(const std::string& id) const {
    std::multiset<std::string> out;
    for (const auto& item : server.messages(id)) {
      if (item.value("position", "") != "right") continue;
      const auto content = item["content"];
      out.insert(content.is_object() ? content.value("content", "") : "");
    }
    return out;
  }

  static constexpr int kUpdates = 50;
  mirbex::common::testing::TempDir tmp{"mirbex-e2e-send"};
  CoreServer server{tmp.path};
  std::unique_ptr<EventSocket> events;
  std::string free_agent_id;
  std::string held_agent_id;
};

TEST_F(SendAnswerFirst, ABurstOfSendsAnnouncesEachUserMessageBeforeItsTurnAndEndsEveryTurnOnce) {
  constexpr int kConversations = 8;
  constexpr int kTurns = 3;
  std::vector<std::string> ids;
  for (int i = 0; i < kConversations; ++i) ids.push_back(conversation("burst " + std::to_string(i)));
  for (const auto& id : ids) ASSERT_FALSE(id.empty());

  for (int turn = 1; turn <= kTurns; ++turn) {
    // Every conversation's send at once, from threads of their own.
    std::vector<std::string> msg_ids(kConversations);
    std::vector<std::thread> senders;
    for (int i = 0; i < kConversations; ++i) {
      senders.emplace_back([&, i] {
        const auto sent =
            server.send_message(ids[i], Json{{"content", "turn " + std::to_string(turn)}}.dump());
        EXPECT_EQ(sent.status, 202) << sent.body;
        msg_ids[i] = json_of(sent.body)["data"].value("msg_id", "");
      });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < kConversations; ++i) {
      const auto done = events->wait_for("turn.completed", ids[i], 60s, turn);
      ASSERT_TRUE(done.is_object()) << "no turn.completed " << turn << " of " << ids[i];
      EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
    }
    for (int i = 0; i < kConversations; ++i) {
      // The user message of this turn came before anything of its turn.
      int completed = 0;
      bool announced = false;
      for (const auto& m : events->messages()) {
        if (!m["data"].is_object() || m["data"].value("conversation_id", "") != ids[i]) continue;
        const std::string name = m.value("name", "");
        const bool this_turn = completed == turn - 1;
        if (name == "turn.completed") ++completed;
        if (!this_turn) continue;
        if (name == "message.userCreated" && m["data"].value("msg_id", "") == msg_ids[i]) announced = true;
        if (name == "message.stream" || name == "turn.completed") {
          EXPECT_TRUE(announced) << ids[i] << " turn " << turn << ": " << name << " before the user message";
        }
      }
      EXPECT_EQ(completed, turn) << ids[i];
    }
  }
  for (const auto& id : ids) {
    std::multiset<std::string> expected;
    for (int turn = 1; turn <= kTurns; ++turn) expected.insert("turn " + std::to_string(turn));
    EXPECT_EQ(user_texts(id), expected) << id;
  }
}

TEST_F(SendAnswerFirst, ACancelRightAfterTheAnswerEndsTheTurnOnceAndFreesTheConversation) {
  const auto id = conversation();
  ASSERT_FALSE(id.empty());
  constexpr int kRounds = 10;
  for (int round = 1; round <= kRounds; ++round) {
    const auto sent = server.send_message(id, Json{{"content", "round " + std::to_string(round)}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    const std::string turn_id = json_of(sent.body)["data"].value("turn_id", "");
    const auto cancelled = server.cancel(id, turn_id);
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    const auto done = events->wait_for("turn.completed", id, 60s, round);
    ASSERT_TRUE(done.is_object()) << "round " << round;
    EXPECT_EQ(done["data"].value("turn_id", ""), turn_id);
    // Cancelled when the stop came before the agent's answer; ok when the
    // agent had answered already. Never an error, never left running.
    const std::string outcome = done["data"].value("outcome", "");
    EXPECT_TRUE(outcome == "cancelled" || outcome == "ok") << done.dump();
  }
  // One end per turn, and the conversation takes the next send.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return server.send_message(id, R"({"content":"after"})").status == 202; }, 60s));
  ASSERT_TRUE(events->wait_for("turn.completed", id, 60s, kRounds + 1).is_object());
  int ends = 0;
  for (const auto& name : names_of(id)) ends += name == "turn.completed" ? 1 : 0;
  EXPECT_EQ(ends, kRounds + 1);
  EXPECT_EQ(user_texts(id).size(), static_cast<std::size_t>(kRounds + 1));
}

TEST_F(SendAnswerFirst, AClientThatLeavesBeforeTheAnswerStillHasItsMessageStoredAndAnswered) {
  const auto id = conversation();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(send_and_leave(server.port(), id, R"({"content":"left at once"})"));
  const auto announced = events->wait_for("message.userCreated", id, 60s);
  ASSERT_TRUE(announced.is_object());
  EXPECT_EQ(announced["data"]["content"], "left at once");
  const auto done = events->wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_EQ(user_texts(id), std::multiset<std::string>{"left at once"});
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return server.send_message(id, R"({"content":"next"})").status == 202; }, 60s));
  EXPECT_TRUE(events->wait_for("turn.completed", id, 60s, 2).is_object());
}

TEST_F(SendAnswerFirst, ADeleteRightAfterTheAnswerRemovesTheConversationAndTheServerGoesOn) {
  for (int round = 0; round < 5; ++round) {
    const auto id = conversation("doomed " + std::to_string(round));
    ASSERT_FALSE(id.empty());
    const auto sent = server.send_message(id, R"({"content":"and gone"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto removed = server.send(RequestBuilder::del("/api/conversations/" + id));
    EXPECT_EQ(removed.status, 200) << removed.body;
    const auto read = server.send(RequestBuilder::get("/api/conversations/" + id));
    EXPECT_EQ(read.status, 404) << read.body;
  }
  // The turns of the deleted conversations have let go: a new conversation's
  // send runs its turn to the end.
  const auto id = conversation("after");
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, R"({"content":"still here"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  const auto done = events->wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
}

// The agent holds each turn open until the test releases it, so that every
// sender of a round finds the conversation running, however late the
// machine lets it start; a latch lets them go together.
TEST_F(SendAnswerFirst, ABurstOfSendsToOneConversationAcceptsOneAndStoresNothingOfTheOthers) {
  const std::string gate = (tmp.path / "turn-gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open by the test throughout: a release written before the agent
  // reads it waits in the pipe.
  struct Pipe {
    int fd;
    ~Pipe() { ::close(fd); }
  } const gate_end{::open(gate.c_str(), O_RDWR | O_CLOEXEC)};
  const int release = gate_end.fd;
  ASSERT_GE(release, 0);
  const auto id = conversation("contended", gate);
  ASSERT_FALSE(id.empty());
  constexpr int kSenders = 8;
  constexpr int kRounds = 3;
  std::multiset<std::string> accepted;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<Reply> replies(kSenders);
    std::vector<std::thread> senders;
    std::latch start(kSenders);
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = server.send_message(
            id, Json{{"content", "round " + std::to_string(round) + " sender " + std::to_string(i)}}.dump());
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(::write(release, "\n", 1), 1);
    int won = -1;
    for (int i = 0; i < kSenders; ++i) {
      if (replies[i].status == 202) {
        EXPECT_EQ(won, -1) << "a second 202 in round " << round;
        won = i;
        continue;
      }
      EXPECT_EQ(replies[i].status, 409) << replies[i].body;
      EXPECT_EQ(replies[i].body, R"({"success":false,"error":"conversation )" + id +
                                     R"( is already running","code":"CONFLICT"})");
    }
    ASSERT_NE(won, -1) << "no send accepted in round " << round;
    accepted.insert("round " + std::to_string(round) + " sender " + std::to_string(won));
    const auto done = events->wait_for("turn.completed", id, 60s, round);
    ASSERT_TRUE(done.is_object()) << "round " << round;
    EXPECT_EQ(done["data"].value("turn_id", ""), json_of(replies[won].body)["data"].value("turn_id", ""));
    // The claim goes with the turn's end: the next round finds it free.
    ASSERT_TRUE(
        mirbex::common::testing::wait_until([&] { return server.turn_record(id).starts_with("|"); }, 60s))
        << server.turn_record(id);
  }
  // Only the accepted sends were stored and announced.
  EXPECT_EQ(user_texts(id), accepted);
  int announced = 0;
  for (const auto& name : names_of(id)) announced += name == "message.userCreated" ? 1 : 0;
  EXPECT_EQ(announced, kRounds);
}

TEST_F(SendAnswerFirst, RefusedSendsAnswerAsBeforeStoreNothingAndLeaveTheConversationFree) {
  const std::string other = server.add_user("someone-else");
  ASSERT_FALSE(other.empty());
  const auto gone = conversation("gone");
  const auto team = conversation("team");
  const auto held = conversation("held");
  const auto theirs = conversation("theirs");
  for (const auto& id : {gone, team, held, theirs}) ASSERT_FALSE(id.empty());
  ASSERT_EQ(server.send(RequestBuilder::del("/api/conversations/" + gone)).status, 200);
  auto db = server.database();
  ASSERT_TRUE(
      db.execute("UPDATE conversations SET extra = json_set(extra, '$.teamId', 't-1') WHERE id = ?", team));
  ASSERT_TRUE(
      db.execute("INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, "
                 "reason, held_at) "
                 "VALUES (?, 'key-h', 'item-h', '1.0.0', 'revoked', 1)",
                 held));

  struct Case {
    std::string id;
    std::string token;
    int status;
    std::string code;
    std::string body;  // the whole body, when fixed
  };
  const std::vector<Case> cases = {
      {gone, CoreServer::token_of(), 404, "NOT_FOUND",
       R"({"success":false,"error":"Conversation )" + gone + R"( not found","code":"NOT_FOUND"})"},
      // Another user's conversation reads exactly as a missing one.
      {theirs, CoreServer::token_of(other), 404, "NOT_FOUND",
       R"({"success":false,"error":"Conversation )" + theirs + R"( not found","code":"NOT_FOUND"})"},
      // A team's conversation: the refusal says why and which key makes it so.
      {team, CoreServer::token_of(), 403, "FORBIDDEN",
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN","details":{"cause":"Team-owned conversations must be sent through Team API","field":"extra.teamId"}})"},
      {held, CoreServer::token_of(), 409, "ASSISTANT_REVOKED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.id);
    const auto reply = server.send_message(c.id, R"({"content":"refused"})", c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(json_of(reply.body).value("code", ""), c.code) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    auto stored =
        db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", c.id);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->value_or(-1), 0);
    if (c.id != gone) {
      EXPECT_EQ(server.turn_record(c.id), "||");
    }
  }

  // Nothing was claimed: once the cause is gone, each conversation takes a send.
  ASSERT_TRUE(
      db.execute("UPDATE conversations SET extra = json_remove(extra, '$.teamId') WHERE id = ?", team));
  ASSERT_TRUE(db.execute("DELETE FROM market_conversation_holds WHERE conversation_id = ?", held));
  for (const auto& id : {team, held, theirs}) {
    SCOPED_TRACE(id);
    const auto sent = server.send_message(id, R"({"content":"now it goes"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto done = events->wait_for("turn.completed", id, 60s);
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
    EXPECT_EQ(user_texts(id), std::multiset<std::string>{"now it goes"});
  }
  // Only the sends that went were announced.
  for (const auto& id : {gone, team, held, theirs}) {
    int announced = 0;
    for (const auto& name : names_of(id)) announced += name == "message.userCreated" ? 1 : 0;
    EXPECT_EQ(announced, id == gone ? 0 : 1) << id;
  }
}

TEST_F(SendAnswerFirst, AnAgentThatCannotBeSetUpLeavesTheMessageAndATipAndEndsItsTurnOnce) {
  const auto id = conversation("no agent");
  ASSERT_FALSE(id.empty());
  // A custom agent named by no id: its task options cannot be built.
  ASSERT_TRUE(server.database().execute(
      "UPDATE conversations SET extra = json_remove(extra, '$.agent_id') WHERE id = ?", id));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "round " + std::to_string(round);
    const auto sent = server.send_message(id, Json{{"content", text}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    const Json data = json_of(sent.body)["data"];
    const auto done = events->wait_for("turn.completed", id, 60s, round);
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["data"].value("turn_id", ""), data.value("turn_id", ""));
    EXPECT_EQ(done["data"]["outcome"], "error") << done.dump();
    // The user row, then the tip of the failure.
    const Json rows = server.messages(id);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(2 * round)) << rows.dump();
    EXPECT_EQ(rows[2 * round - 2].value("id", ""), data.value("msg_id", ""));
    EXPECT_EQ(rows[2 * round - 1].value("type", ""), "tips");
    EXPECT_EQ(rows[2 * round - 1]["content"].value("source", ""), "send_failed") << rows.dump();
    ASSERT_TRUE(
        mirbex::common::testing::wait_until([&] { return server.turn_record(id).starts_with("|"); }, 60s))
        << server.turn_record(id);
  }
  int ends = 0;
  for (const auto& name : names_of(id)) ends += name == "turn.completed" ? 1 : 0;
  EXPECT_EQ(ends, 2);
}

}  // namespace conversation_e2e_send_tests
