#pragma once
// What the team roads on the real server share: a task put on a team's board
// (no route writes tasks; an agent would) and a look into what the engine's
// stand-in model service was asked.

#include <string>

#include "conversation_e2e.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace mirbex::app::testing::e2e {

// Writes a pending task `task_id` owned by the slot `owner` into the server's
// database; true when stored.
inline bool put_pending_task(const CoreServer& server, const std::string& team_id, const std::string& task_id,
                             const std::string& subject, const std::string& owner) {
  db::TeamTaskRow task;
  task.id = task_id;
  task.team_id = team_id;
  task.subject = subject;
  task.status = "pending";
  task.owner = owner;
  task.blocked_by = "[]";
  task.blocks = "[]";
  common::async::Runtime rt(1);
  const db::SqliteTeamRepository tasks(server.database());
  return rt.block_on(tasks.create_task(task)).has_value();
}

// Whether a request the engine's stand-in model service received holds `text`.
inline bool engine_asked_with(const engine_agent::testing::StandInLlm& llm, const std::string& text) {
  for (const auto& request : llm.requests())
    if (request.body.dump().find(text) != std::string::npos) return true;
  return false;
}

}  // namespace mirbex::app::testing::e2e
