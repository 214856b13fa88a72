// The task board over a real database file: creating tasks with their
// dependency links on both sides, updating them, and releasing the waiting
// tasks when a task completes.

#include "mirbex/team/task_board.hpp"

#include <gtest/gtest.h>

#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using testing::run_to_end;

// Changes go through the board while checks read the stored rows from the same database, so a test
// sees what was written and not just what the board returned.
class TaskBoardTest : public ::testing::Test {
 protected:
  TeamTask create(std::string subject, std::vector<std::string> blocked_by = {}) {
    auto task = run_to_end(
        board.create_task("t1", std::move(subject), std::nullopt, std::nullopt, std::move(blocked_by)));
    EXPECT_TRUE(task) << task.error().to_string();
    // A failed create is recorded above and gives an empty task, so the test goes on to its other
    // checks.
    return task.value_or(TeamTask{});
  }
  // The first value() unwraps the query and the second the row, so the id must exist in t1. List
  // columns come back as their JSON text.
  db::TeamTaskRow row(const std::string& id) {
    return run_to_end(db.repository->find_task_by_id("t1", id)).value().value();
  }
  // Counts the tasks of every team, so a stray row under another team would show as well.
  std::int64_t task_count() {
    return db.database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM team_tasks")->value();
  }

  testing::TeamDatabase db;
  TaskBoard board{db.repository};
};

TEST_F(TaskBoardTest, CreateKeepsBothSidesOfTheLinks) {
  auto plain = create("plain");
  EXPECT_EQ(plain.status, TaskStatus::Pending);
  // An empty list is stored as the text [], whereas absent metadata is stored as no value.
  EXPECT_EQ(row(plain.id).blocked_by, "[]");
  EXPECT_EQ(row(plain.id).blocks, "[]");
  EXPECT_EQ(row(plain.id).metadata, std::nullopt);
  EXPECT_EQ(plain.created_at, plain.updated_at);

  auto other = create("other");
  auto waiting = create("waiting", {plain.id, other.id, plain.id});
  // The waiting side keeps the list as given, with its order and the repeated id; only the links
  // on the blockers are made unique.
  EXPECT_EQ(waiting.blocked_by, (std::vector<std::string>{plain.id, other.id, plain.id}));
  EXPECT_EQ(row(plain.id).blocks, "[\"" + waiting.id + "\"]");  // once, however often it is named
  EXPECT_EQ(row(other.id).blocks, "[\"" + waiting.id + "\"]");
}

TEST_F(TaskBoardTest, CreateWithAMissingBlockerWritesNothing) {
  auto known = create("known");
  const auto before = task_count();
  // The known blocker comes first, so linking while still checking would leave a link on it. Only
  // the first missing id is named in the error.
  auto created =
      run_to_end(board.create_task("t1", "x", std::nullopt, std::nullopt, {known.id, "gone-1", "gone-2"}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "Blocked task not found: gone-1");
  EXPECT_EQ(task_count(), before);
  EXPECT_EQ(row(known.id).blocks, "[]");
}

TEST_F(TaskBoardTest, CompletingReleasesEveryWaitingTask) {
  auto blocker = create("blocker");
  // Names the blocker twice: the release must take out both entries, or this task would stay
  // blocked by a finished one.
  auto a = create("a", {blocker.id, blocker.id});
  auto b = create("b", {blocker.id});
  TaskUpdate done;
  done.status = TaskStatus::Completed;
  auto updated = run_to_end(board.update_task("t1", blocker.id, done));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->status, TaskStatus::Completed);
  EXPECT_EQ(row(a.id).blocked_by, "[]");
  EXPECT_EQ(row(b.id).blocked_by, "[]");
  // Its own list of waiting tasks stays.
  EXPECT_EQ(updated->blocks, (std::vector<std::string>{a.id, b.id}));
}

TEST_F(TaskBoardTest, UpdatesByField) {
  auto task = create("t");
  auto other = create("o");
  TaskUpdate nothing;
  auto same = run_to_end(board.update_task("t1", task.id, nothing));
  ASSERT_TRUE(same);
  // An update with no field set does not count as a change, so the time stays as it was.
  EXPECT_EQ(same->updated_at, task.updated_at);

  TaskUpdate change;
  change.status = TaskStatus::InProgress;
  // An empty text is a value to store, unlike a field left unset.
  change.description = "";
  change.owner = "s2";
  change.blocked_by = std::vector<std::string>{other.id};
  change.metadata = Json{{"z", 1}, {"a", true}};
  auto changed = run_to_end(board.update_task("t1", task.id, change));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, TaskStatus::InProgress);
  EXPECT_EQ(changed->description, "");
  EXPECT_EQ(changed->owner, "s2");
  // The keys were given as z, a and are stored in sorted order.
  EXPECT_EQ(row(task.id).metadata, R"({"a":true,"z":1})");
  // A replaced list is not looked up and links nothing back.
  EXPECT_EQ(row(other.id).blocks, "[]");
}

TEST_F(TaskBoardTest, ErrorsNameWhatIsMissing) {
  auto task = create("mine");
  // Moves the row to another team directly in the database. The id still exists, so the error
  // shows that tasks are looked up by team and id together.
  ASSERT_TRUE(db.database->execute("UPDATE team_tasks SET team_id = 't2' WHERE id = ?", task.id));
  auto of_other_team = run_to_end(board.update_task("t1", task.id, TaskUpdate{}));
  ASSERT_FALSE(of_other_team);
  EXPECT_EQ(of_other_team.error().to_string(), "Task not found: " + task.id);

  // A waiting task whose row is gone: the status change stays, the release fails.
  auto blocker = create("blocker");
  // Written by SQL because the board refuses to create a task with an unknown blocker.
  ASSERT_TRUE(
      db.database->execute("UPDATE team_tasks SET blocks = '[\"vanished\"]' WHERE id = ?", blocker.id));
  TaskUpdate done;
  done.status = TaskStatus::Completed;
  auto released = run_to_end(board.update_task("t1", blocker.id, done));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().to_string(), "Record not found: task vanished");
  // The error does not undo the status, so a caller that receives it must not take the task as
  // unchanged.
  EXPECT_EQ(row(blocker.id).status, "completed");

  ASSERT_TRUE(db.database->execute("UPDATE team_tasks SET blocks = 'oops' WHERE id = ?", blocker.id));
  // The task is already completed, yet sending the same update again still reads its blocks and
  // reports that they cannot be parsed.
  auto unreadable = run_to_end(board.update_task("t1", blocker.id, done));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("JSON error: task " + blocker.id + " blocks: "))
      << unreadable.error().to_string();
}

}  // namespace
}  // namespace mirbex::team
