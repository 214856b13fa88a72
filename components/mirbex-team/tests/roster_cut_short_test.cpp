// A teammate's conversation is in its team or gone, wherever a stop or a
// removal of the team lands: a spawn held while its conversation is made,
// then cut by its caller's cancel, the team stopped or removed after; a
// stop that waits behind no conversation being made; a team's creation cut
// while its slots are made; rounds of spawns through the team's endpoint with
// the stop or the removal landing at moments picked from the spawn's own
// events; and a start's sweep of the conversations an older version left
// naming a team that does not hold them.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <future>
#include <random>
#include <set>

#include "mirbex/common/testing/temp_dir.hpp"
#include "running_team_harness.hpp"

namespace mirbex::team {
namespace {

namespace asio = boost::asio;
using common::testing::wait_until;

asio::awaitable<TeamResult<TeamAgent>> spawn_call(std::shared_ptr<TeamSessionService> service,
                                                  std::string team_id, std::string name) {
  SpawnAgentRequest request;
  request.name = std::move(name);
  co_return co_await service->spawn_agent_in_session(std::move(team_id), "lead", std::move(request));
}

class RosterCutShortTest : public testing::RunningTeamHarness {
 protected:
  // The conversations kept that name `team_id`.
  std::set<std::string> naming(const std::string& team_id) const {
    std::set<std::string> out;
    for (const auto& [id, extra] : provisioning->kept()) {
      if (extra.contains("teamId") && extra["teamId"] == team_id) out.insert(id);
    }
    return out;
  }
  // The conversations the team's stored list holds (none for a team gone).
  std::set<std::string> held_by(const std::string& team_id) {
    std::set<std::string> out;
    auto row = runtime.block_on(db.repository->get_team(team_id));
    if (!row || !*row) return out;
    auto team = Team::from_row(**row);
    if (!team) return out;
    for (const auto& agent : team->agents) out.insert(agent.conversation_id);
    return out;
  }
  // Every conversation that names the team is in its list.
  void expect_in_team_or_gone(const std::string& team_id) {
    for (const auto& id : naming(team_id)) EXPECT_TRUE(held_by(team_id).contains(id)) << id;
  }
  void keep_slot_conversations() {
    provisioning->keep("c-lead", "u1", Json{{"teamId", "t1"}, {"slot_id", "lead"}, {"role", "lead"}});
    provisioning->keep("c-mate", "u1", Json{{"teamId", "t1"}, {"slot_id", "mate"}, {"role", "teammate"}});
  }
};

enum class Then { Stop, Remove };

// The spawn is held while its conversation is being made, before its place
// is stored; its caller is cancelled there (as the team's endpoint cancels a
// call when the team stops). The creation is cut, its conversation taken
// back before the cut answers (found by the new slot's id), and the team's
// roster is free at once: a stop or a removal then finds nothing of the
// spawn, and a second spawn of the same name is stored.
TEST_F(RosterCutShortTest, ASpawnCutWhileItsConversationIsMadeLeavesNothingOutsideTheTeam) {
  for (const Then then : {Then::Stop, Then::Remove}) {
    SCOPED_TRACE(then == Then::Stop ? "stop" : "remove");
    const std::string team_id = then == Then::Stop ? "t-stop" : "t-remove";
    create_team(testing::crew_row(team_id));
    auto session = start(team_id);
    ASSERT_NE(session, nullptr);
    open_run(session);
    provisioning->hold_creations();
    const std::size_t held_before = provisioning->held_creations();

    auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal cancel;
    auto calling = spawn_call(service, team_id, "Scout");
    auto spawned = asio::co_spawn(strand, std::move(calling),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(wait_until([&] { return provisioning->held_creations() == held_before + 1; }));
    ASSERT_EQ(naming(team_id).size(), 1U);                                // made, and not in the team yet
    EXPECT_FALSE(service->roster_lock(team_id)->try_lock().has_value());  // held by the spawn
    // The cancel is emitted on the call's strand.
    asio::post(strand, asio::use_future([&cancel] { cancel.emit(asio::cancellation_type::terminal); }))
        .wait();
    try {
      (void)spawned.get();
      ADD_FAILURE() << "the cut spawn answered";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(naming(team_id).empty());
    EXPECT_EQ(held_by(team_id).size(), 2U);
    EXPECT_TRUE(service->roster_lock(team_id)->try_lock().has_value());
    provisioning->release_creations();
    if (then == Then::Stop) {
      // The same name again: nothing of the cut spawn is in its way.
      auto again = runtime.block_on(spawn_call(service, team_id, "Scout"));
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(held_by(team_id).size(), 3U);
      EXPECT_EQ(naming(team_id).size(), 1U);
      expect_in_team_or_gone(team_id);
      stop(team_id);
    } else {
      auto removed = runtime.block_on(service->remove_team("u1", team_id));
      ASSERT_TRUE(removed) << removed.error().to_string();
      EXPECT_TRUE(naming(team_id).empty());
      EXPECT_FALSE(runtime.block_on(db.repository->get_team(team_id)).value());
    }
  }
}

// A team's stop waits behind no conversation being made: the lead's spawn
// through the team's endpoint is held while its conversation is made, and
// the stop ends while it is still held (the spawn cut, its conversation
// taken back).
TEST_F(RosterCutShortTest, AStopDoesNotWaitForASpawnsConversationToBeMade) {
  create_team(testing::crew_row());
  auto session = start("t1");
  ASSERT_NE(session, nullptr);
  open_run(session);
  auto lead = client_for(session->mcp()->port(), "lead", session->slot_tokens()->issue("lead"));
  provisioning->hold_creations();
  const std::size_t held_before = provisioning->held_creations();
  lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  ASSERT_TRUE(wait_until([&] { return provisioning->held_creations() == held_before + 1; }));
  auto stopping = service->stop_session_unchecked("t1");
  auto ended = asio::co_spawn(runtime.executor(), std::move(stopping), asio::use_future);
  // A deadline for a stop that hangs, never reached by one that ends.
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(naming("t1").empty());
  EXPECT_EQ(held_by("t1").size(), 2U);
  provisioning->release_creations();
  (void)lead->read_body();  // the stop's close
  drain(session);
  expect_in_team_or_gone("t1");
}

// A team's creation cut while its second slot's conversation is made: the
// user's conversation the first slot adopted leaves the team with its own
// settings, the one being made is found by its slot's id and deleted, and
// no row is stored.
TEST_F(RosterCutShortTest, ATeamCreationCutWhileItsSlotsAreMadeTakesThemBack) {
  provisioning->keep("own", "u1", Json{{"workspace", "/w"}});
  provisioning->hold_creations();
  api_types::team::CreateTeamRequest request{
      "Crew",
      {{"A", "lead", "claude", "", {}, std::string("own")}, {"B", "teammate", "codex", "", {}, {}}},
      {}};
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  auto creating = service->create_team("u1", std::move(request));
  auto created = asio::co_spawn(strand, std::move(creating),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(wait_until([&] { return provisioning->held_creations() == 1; }));
  ASSERT_EQ(provisioning->kept().size(), 2U);
  asio::post(strand, asio::use_future([&cancel] { cancel.emit(asio::cancellation_type::terminal); })).wait();
  try {
    (void)created.get();
    ADD_FAILURE() << "the cut creation answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  provisioning->release_creations();
  const auto kept = provisioning->kept();
  ASSERT_EQ(kept.size(), 1U);
  ASSERT_TRUE(kept.contains("own"));
  EXPECT_TRUE(kept.at("own")["teamId"].is_null());
  EXPECT_EQ(kept.at("own")["workspace"], "/w");
  auto teams = runtime.block_on(db.repository->list_teams_by_user("u1"));
  ASSERT_TRUE(teams);
  EXPECT_TRUE(teams->empty());
}

// A store of the team's list that fails takes the new conversation back.
TEST_F(RosterCutShortTest, AListThatCannotBeWrittenTakesTheNewConversationBack) {
  create_team(testing::crew_row());
  auto session = start("t1");
  ASSERT_NE(session, nullptr);
  open_run(session);
  // A trigger stands in for a store that refuses the write (a full disk).
  auto refusing = db.database->execute(
      "CREATE TRIGGER refuse_agents BEFORE UPDATE OF agents ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  ASSERT_TRUE(refusing) << refusing.error().to_string();
  auto calling = spawn_call(service, "t1", "Scout");
  auto spawned = runtime.block_on(std::move(calling));
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().to_string().find("disk full"), std::string::npos) << spawned.error().to_string();
  EXPECT_TRUE(naming("t1").empty());
  EXPECT_EQ(held_by("t1").size(), 2U);
}

// A creation whose team row cannot be stored takes back what it made: the
// conversation it created is deleted, the user's own it adopted as the lead
// only leaves the team, keeping its settings.
TEST_F(RosterCutShortTest, ACreationThatCannotStoreItsTeamTakesBackItsConversations) {
  provisioning->keep("own", "u1", Json{{"workspace", "/w"}});
  auto refusing = db.database->execute(
      "CREATE TRIGGER refuse_teams BEFORE INSERT ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_TRUE(refusing) << refusing.error().to_string();
  api_types::team::CreateTeamRequest request{
      "Crew",
      {{"A", "lead", "claude", "", {}, std::string("own")}, {"B", "teammate", "codex", "", {}, {}}},
      {}};
  auto created = runtime.block_on(service->create_team("u1", std::move(request)));
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("disk full"), std::string::npos) << created.error().to_string();
  const auto kept = provisioning->kept();
  ASSERT_EQ(kept.size(), 1U);
  ASSERT_TRUE(kept.contains("own"));
  EXPECT_TRUE(kept.at("own")["teamId"].is_null());
  EXPECT_EQ(kept.at("own")["workspace"], "/w");
}

// How a change that made its conversation whole comes to keep nothing.
enum class Failure { ListRefused, StopAfterCreation };
enum class Road { Spawn, Add, Creation };

const char* road_name(Road road) {
  switch (road) {
    case Road::Spawn:
      return "spawn";
    case Road::Add:
      return "add";
    case Road::Creation:
      break;
  }
  return "creation";
}

// The folders below `root`.
std::set<std::string> folders_in(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) out.insert(entry.path().filename());
  return out;
}

// A spawn, an add or a team's creation made its new conversation whole, then
// kept nothing: its list (or the team's row) refused by the store, or a stop
// landing as the creation's last write ended (the creation answers, the next
// wait is cut). The new conversation is given back whole with the folder
// its creation made; the lead's folder and the team's shared folder stay, and
// a team with a shared folder has no folder made to take back.
TEST_F(RosterCutShortTest, AWholeConversationTheTeamCouldNotKeepGoesWithTheFolderItsCreationMade) {
  common::testing::TempDir dir;
  int round = 0;
  for (const Road road : {Road::Spawn, Road::Add, Road::Creation}) {
    for (const Failure failure : {Failure::ListRefused, Failure::StopAfterCreation}) {
      for (const bool shared_folder : {false, true}) {
        const std::string name = std::string(road_name(road)) +
                                 (failure == Failure::ListRefused ? "-refused" : "-stopped") +
                                 (shared_folder ? "-shared" : "-own");
        SCOPED_TRACE(name);
        const std::string team_id = "take-" + std::to_string(++round);
        const auto root = dir.path / name;
        const auto temporary = root / "conversations";
        const auto team_folder = root / "team";
        const auto lead_folder = temporary / "temp-lead";
        std::filesystem::create_directories(team_folder);
        std::filesystem::create_directories(lead_folder);
        provisioning->make_workspaces_in(temporary);
        const std::string own = "own-" + team_id;  // the user's conversation a new team's lead adopts
        if (road == Road::Creation) provisioning->keep(own, "u1", Json{{"workspace", lead_folder.string()}});
        std::shared_ptr<TeamSession> session;
        if (road != Road::Creation) {
          auto row = testing::crew_row(team_id);
          if (shared_folder) row.workspace = team_folder.string();
          create_team(std::move(row));
        }
        if (road == Road::Spawn) {
          session = start(team_id);
          ASSERT_NE(session, nullptr);
          open_run(session);
        }
        const auto kept_before = provisioning->kept();
        const std::size_t taken_before = provisioning->count("take back ");
        const std::size_t deleted_before = provisioning->count("delete ");
        if (failure == Failure::ListRefused) {
          const char* trigger =
              road == Road::Creation
                  ? "CREATE TRIGGER refuse BEFORE INSERT ON teams BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                  : "CREATE TRIGGER refuse BEFORE UPDATE OF agents ON teams BEGIN SELECT RAISE(ABORT, 'disk "
                    "full'); END";
          const auto refusing = db.database->execute(trigger);
          ASSERT_TRUE(refusing) << refusing.error().to_string();
        } else {
          provisioning->hold_creations();
          provisioning->answer_held_creations_when_cut();
        }
        const std::size_t held_before = provisioning->held_creations();

        auto strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal cancel;
        std::future<TeamResult<TeamAgent>> changed;
        std::future<TeamResult<api_types::team::TeamResponse>> created;
        std::unique_ptr<testing::McpTestClient> lead;
        if (road == Road::Spawn && failure == Failure::StopAfterCreation) {
          // The stop the team's endpoint hands its calls.
          lead = client_for(session->mcp()->port(), "lead", session->slot_tokens()->issue("lead"));
          lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
        } else if (road == Road::Spawn) {
          changed = asio::co_spawn(strand, spawn_call(service, team_id, "Scout"), asio::use_future);
        } else if (road == Road::Add) {
          auto adding = service->add_agent(
              team_id, "u1", api_types::team::AddAgentRequest{"Scout", "teammate", "codex", "m", {}});
          changed = asio::co_spawn(strand, std::move(adding),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        } else {
          api_types::team::CreateTeamRequest request{
              "Crew",
              {{"A", "lead", "claude", "", {}, own}, {"B", "teammate", "codex", "", {}, {}}},
              shared_folder ? std::optional<std::string>(team_folder.string()) : std::nullopt};
          auto creating = service->create_team("u1", std::move(request));
          created = asio::co_spawn(strand, std::move(creating),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        }
        if (failure == Failure::StopAfterCreation) {
          ASSERT_TRUE(wait_until([&] { return provisioning->held_creations() == held_before + 1; }));
          EXPECT_EQ(folders_in(temporary).size(), shared_folder ? 1U : 2U);  // made, not yet in the team
          if (road == Road::Spawn) {
            stop(team_id);
            (void)lead->read_body();  // the stop's close
            drain(session);
          } else {
            asio::post(strand,
                       asio::use_future([&cancel] { cancel.emit(asio::cancellation_type::terminal); }))
                .wait();
          }
        }
        // Cut, or the store's refusal.
        const auto expect_failed = [failure](auto& answer) {
          if (!answer.valid()) return;  // the endpoint's call, ended by the stop
          try {
            auto answered = answer.get();
            EXPECT_EQ(failure, Failure::ListRefused);
            ASSERT_FALSE(answered);
            EXPECT_NE(answered.error().to_string().find("disk full"), std::string::npos);
          } catch (const boost::system::system_error& e) {
            EXPECT_EQ(failure, Failure::StopAfterCreation);
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
          }
        };
        expect_failed(created);
        expect_failed(changed);
        provisioning->release_creations();
        const auto dropped = db.database->execute("DROP TRIGGER IF EXISTS refuse");
        ASSERT_TRUE(dropped) << dropped.error().to_string();

        // Given back through the take-back, never the ordinary delete.
        EXPECT_EQ(provisioning->count("take back "), taken_before + 1);
        EXPECT_EQ(provisioning->count("delete "), deleted_before);
        EXPECT_EQ(folders_in(temporary), std::set<std::string>{"temp-lead"});
        EXPECT_TRUE(std::filesystem::is_directory(team_folder));
        auto kept = provisioning->kept();
        if (road == Road::Creation) {
          // The adopted lead is only released from the team.
          ASSERT_TRUE(kept.contains(own));
          EXPECT_TRUE(kept.at(own)["teamId"].is_null());
          kept[own] = kept_before.at(own);
        } else {
          EXPECT_EQ(held_by(team_id).size(), 2U);
        }
        EXPECT_EQ(kept, kept_before);
      }
    }
  }
}

// Rounds of spawns through the team's endpoint; in each, the team is
// stopped or removed at a moment picked from the spawn's own events: before
// it reaches the roster, while its conversation is being made, or once it
// has answered. Whatever the spawn answered, every conversation that names
// the team is in it, and a removed team leaves none.
TEST_F(RosterCutShortTest, RoundsOfSpawnsStoppedOrRemovedAtPickedMomentsLeaveNoConversationOutside) {
  enum class Moment { AtTheRoster, WhileMade, Answered };
  std::mt19937 pick(20260101);
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const auto moment = static_cast<Moment>(pick() % 3);
    const bool remove = pick() % 2 == 0;
    const std::string team_id = "r" + std::to_string(round);
    SCOPED_TRACE(team_id + (remove ? " remove" : " stop") + " moment " +
                 std::to_string(static_cast<int>(moment)));
    create_team(testing::crew_row(team_id));
    auto session = start(team_id);
    ASSERT_NE(session, nullptr);
    open_run(session);
    auto lead = client_for(session->mcp()->port(), "lead", session->slot_tokens()->issue("lead"));
    std::optional<common::async::Mutex::Guard> roster;
    if (moment == Moment::AtTheRoster) roster = service->roster_lock(team_id)->try_lock();
    if (moment == Moment::WhileMade) provisioning->hold_creations();
    const std::size_t held_before = provisioning->held_creations();
    lead->send_tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
    if (moment == Moment::AtTheRoster) {
      ASSERT_TRUE(wait_until([&] { return service->roster_lock(team_id)->waiting() == 1; }));
    } else if (moment == Moment::WhileMade) {
      ASSERT_TRUE(wait_until([&] { return provisioning->held_creations() == held_before + 1; }));
    } else {
      ASSERT_TRUE(lead->read_body());
    }
    std::future<void> ended;
    std::future<TeamResult<void>> removed;
    if (remove) {
      auto removing = service->remove_team("u1", team_id);
      removed = asio::co_spawn(runtime.executor(), std::move(removing), asio::use_future);
    } else {
      auto stopping = service->stop_session_unchecked(team_id);
      ended = asio::co_spawn(runtime.executor(), std::move(stopping), asio::use_future);
    }
    // The stop has begun once the team is out of the running sessions.
    ASSERT_TRUE(wait_until([&] { return service->find_session(team_id) == nullptr; }));
    if (roster) roster->release();
    provisioning->release_creations();
    if (moment != Moment::Answered) (void)lead->read_body();  // an answer, or the stop's close
    if (remove) {
      auto done = removed.get();
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_TRUE(naming(team_id).empty());
    } else {
      ended.get();
    }
    drain(session);
    expect_in_team_or_gone(team_id);
  }
}

// A start after an older version left conversations naming teams that do
// not hold them: a teammate's outside its team's list and one of a team
// gone are deleted, a lead's (it may be the user's own conversation, adopted)
// only leaves the team; the team's own slots stay.
TEST_F(RosterCutShortTest, AStartRemovesTheConversationsATeamDoesNotHold) {
  create_team(testing::crew_row());
  keep_slot_conversations();
  provisioning->keep("stray-mate", "u1", Json{{"teamId", "t1"}, {"slot_id", "s9"}, {"role", "teammate"}});
  provisioning->keep("gone-mate", "u1", Json{{"teamId", "t-gone"}, {"slot_id", "s1"}, {"role", "teammate"}});
  provisioning->keep("gone-lead", "u1",
                     Json{{"teamId", "t-gone"}, {"slot_id", "s0"}, {"role", "lead"}, {"workspace", "/w"}});
  provisioning->keep("plain", "u1", Json{{"workspace", "/w"}});

  auto swept = runtime.block_on(service->remove_stray_conversations());
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, 3U);
  const auto kept = provisioning->kept();
  EXPECT_FALSE(kept.contains("stray-mate"));
  EXPECT_FALSE(kept.contains("gone-mate"));
  ASSERT_TRUE(kept.contains("gone-lead"));
  EXPECT_TRUE(kept.at("gone-lead")["teamId"].is_null());
  EXPECT_TRUE(kept.at("gone-lead")["role"].is_null());
  EXPECT_EQ(kept.at("gone-lead")["workspace"], "/w");
  EXPECT_TRUE(kept.contains("c-lead"));
  EXPECT_TRUE(kept.contains("c-mate"));
  EXPECT_TRUE(kept.contains("plain"));
  // A second start finds nothing more.
  EXPECT_EQ(runtime.block_on(service->remove_stray_conversations()).value(), 0U);
}

// What a start does with each conversation naming a team: only a stray
// teammate's that holds nothing written is deleted; a stray that holds
// messages (a client may tag any conversation with a team) and a lead's are
// released with their messages; one the team holds is untouched.
TEST_F(RosterCutShortTest, AStartDeletesOnlyAStrayThatHoldsNothingWritten) {
  enum class Left { Deleted, Released, Untouched };
  struct Case {
    std::string id;
    std::string team_id;
    std::string role;
    bool written;
    Left left;
  };
  const std::vector<Case> cases = {
      {"empty-mate", "t1", "teammate", false, Left::Deleted},
      {"empty-gone", "t-gone", "teammate", false, Left::Deleted},
      {"written-mate", "t1", "teammate", true, Left::Released},
      {"written-gone", "t-gone", "reviewer", true, Left::Released},
      {"empty-lead", "t-gone", "lead", false, Left::Released},
      {"written-lead", "t1", "lead", true, Left::Released},
      {"c-mate", "t1", "teammate", false, Left::Untouched},
      {"c-lead", "t1", "lead", true, Left::Untouched},
  };
  create_team(testing::crew_row());
  for (const auto& c : cases) {
    provisioning->keep(
        c.id, "u1", Json{{"teamId", c.team_id}, {"slot_id", "s-" + c.id}, {"role", c.role}, {"keep", c.id}});
    if (c.written) provisioning->write_in(c.id);
  }

  auto swept = runtime.block_on(service->remove_stray_conversations());
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, 6U);
  const auto kept = provisioning->kept();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.left == Left::Deleted) {
      EXPECT_FALSE(kept.contains(c.id));
      continue;
    }
    ASSERT_TRUE(kept.contains(c.id));
    const Json& extra = kept.at(c.id);
    EXPECT_EQ(extra["keep"], c.id);
    if (c.left == Left::Untouched) {
      EXPECT_EQ(extra["teamId"], c.team_id);
      EXPECT_EQ(extra["role"], c.role);
    } else {
      EXPECT_TRUE(extra["teamId"].is_null()) << extra.dump();
      EXPECT_TRUE(extra["slot_id"].is_null()) << extra.dump();
      EXPECT_TRUE(extra["role"].is_null()) << extra.dump();
    }
  }
  EXPECT_EQ(runtime.block_on(service->remove_stray_conversations()).value(), 0U);
}

// A team whose stored list cannot be read keeps every conversation that
// names it: nothing is taken for a stray on a guess.
TEST_F(RosterCutShortTest, AnUnreadableListTakesNothingForAStray) {
  create_team(testing::crew_row("t1", "not json"));
  provisioning->keep("c-mate", "u1", Json{{"teamId", "t1"}, {"slot_id", "mate"}, {"role", "teammate"}});
  auto swept = runtime.block_on(service->remove_stray_conversations());
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, 0U);
  EXPECT_TRUE(provisioning->kept().contains("c-mate"));
}

// Removing a team removes every conversation that names it, also one its
// list never held; one its list never held that holds messages only leaves
// the team.
TEST_F(RosterCutShortTest, RemovingATeamRemovesEveryConversationThatNamesIt) {
  create_team(testing::crew_row());
  keep_slot_conversations();
  provisioning->keep("stray-mate", "u1", Json{{"teamId", "t1"}, {"slot_id", "s9"}, {"role", "teammate"}});
  provisioning->keep("written-mate", "u1", Json{{"teamId", "t1"}, {"slot_id", "s8"}, {"role", "teammate"}});
  provisioning->write_in("written-mate");
  provisioning->keep("other-team", "u1", Json{{"teamId", "t2"}, {"slot_id", "s1"}, {"role", "teammate"}});
  auto removed = runtime.block_on(service->remove_team("u1", "t1"));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_TRUE(naming("t1").empty());
  const auto kept = provisioning->kept();
  EXPECT_FALSE(kept.contains("stray-mate"));
  EXPECT_FALSE(kept.contains("c-mate"));
  ASSERT_TRUE(kept.contains("written-mate"));
  EXPECT_TRUE(kept.at("written-mate")["teamId"].is_null());
  EXPECT_TRUE(kept.contains("other-team"));
}

}  // namespace
}  // namespace mirbex::team
