// The scheduled jobs of the real server process, over loopback HTTP and /ws
// in normal mode, as a new user meets them: jobs of each kind created,
// listed, read, changed and deleted, saved skills, the refusals with their
// texts, the owner's sockets alone hearing of a job, and a restart that arms
// every enabled job and deletes the orphans.

#include <gtest/gtest.h>

#include <string>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"

namespace cron_process_test {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::testing::wait_until;

// Runs the real server process on a temporary data directory and checks its scheduled-job routes
// and socket events for two users. Jobs belong by default to one conversation of the first user,
// whose token the helpers use unless given another. Sockets are opened before the events they are
// to hear, and what arrives later is polled for with a time limit. Tests that need stored states
// the routes would not produce stop the server, edit its database file and start it again on the
// same directory.
class CronProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(tmp.path);
    server->start();
    other_user = server->add_user("second");
    conversation =
        server->create_conversation(R"({"type":"acp","name":"jobs","extra":{"backend":"claude"}})");
    ASSERT_FALSE(conversation.empty());
  }
  void TearDown() override {
    // A test may have stopped and reset the server itself, and then there is nothing left to stop.
    if (server) server->stop();
  }

  Reply send(RequestBuilder request, const std::string& token = CoreServer::token_of()) {
    return server->send(std::move(request), token);
  }
  // The schedule is pasted in as raw JSON and the name goes between quotes unescaped, so pass a
  // whole JSON object and a plain name. The conversation is read from the member at each call. A
  // refusal is recorded as a failure but does not end the test.
  Json create_job(const std::string& schedule, const std::string& name = "job") {
    const auto reply = send(RequestBuilder::post("/api/cron/jobs")
                                .json(R"({"name":")" + name + R"(","schedule":)" + schedule +
                                      R"(,"message":"hello","conversation_id":")" + conversation +
                                      R"(","agent_type":"acp","created_by":"user"})"));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json_of(reply.body)["data"];
  }
  // Counts what the token's user can see, so the same call shows that one user's jobs are hidden
  // from another.
  std::size_t job_count(const std::string& token = CoreServer::token_of()) {
    return json_of(send(RequestBuilder::get("/api/cron/jobs"), token).body)["data"].size();
  }
  // The messages of a socket named `name` whose data names `job_id`.
  static std::vector<Json> job_events(const EventSocket& socket, const std::string& name,
                                      const std::string& job_id) {
    std::vector<Json> out;
    for (const auto& m : socket.messages()) {
      // Messages whose data is not an object are passed over, because value() throws on anything
      // else.
      if (m.value("name", "") != name || !m["data"].is_object()) continue;
      const auto& data = m["data"];
      // Some events carry the job itself, with `id`, and others only refer to it, with `job_id`;
      // either one counts.
      if (data.value("id", "") == job_id || data.value("job_id", "") == job_id) out.push_back(data);
    }
    return out;
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order, and the
  // directory must outlast the process that uses it.
  mirbex::common::testing::TempDir tmp{"mirbex-cron-process"};
  std::optional<CoreServer> server;
  std::string other_user;
  std::string conversation;
};

TEST_F(CronProcess, JobsOfEachKindThroughTheirLife) {
  // Both sockets are open before the first job is made, so no event can be missed. The second one
  // is there to hear nothing.
  EventSocket mine(server->port(), CoreServer::token_of());
  EventSocket theirs(server->port(), CoreServer::token_of(other_user));
  ASSERT_TRUE(mine.upgraded());
  ASSERT_TRUE(theirs.upgraded());

  // An hour ahead, so the job cannot fire during the test and its run count is still 0 below.
  const auto at =
      create_job(R"({"kind":"at","at_ms":)" + std::to_string(mirbex::common::now_ms() + 3'600'000) + "}");
  const auto every = create_job(R"({"kind":"every","every_ms":60000,"description":"each minute"})");
  const auto cron = create_job(R"({"kind":"cron","expr":"0 9 * * 1-5","tz":"Europe/Berlin"})");
  EXPECT_EQ(at["enabled"], true);
  EXPECT_EQ(at["state"]["max_retries"], 3);
  EXPECT_EQ(at["state"]["run_count"], 0);
  EXPECT_FALSE(at.contains("description"));
  // Comparing the whole text also shows that no other field was added. The keys come out in
  // alphabetical order, not in the order sent.
  EXPECT_EQ(every["schedule"].dump(), R"({"description":"each minute","every_ms":60000,"kind":"every"})");
  EXPECT_TRUE(cron["state"].contains("next_run_at_ms"));
  const std::string id = cron["id"];

  // The other user's socket is checked only after the owner's has received the event; checked
  // earlier, it could be empty merely because nothing had been sent yet.
  ASSERT_TRUE(wait_until([&] { return job_events(mine, "cron.job-created", id).size() == 1; }));
  EXPECT_TRUE(job_events(theirs, "cron.job-created", id).empty());

  auto listed = json_of(send(RequestBuilder::get("/api/cron/jobs")).body)["data"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], at["id"]);
  // Filtering by an unknown conversation gives an empty list, not an error.
  EXPECT_EQ(json_of(send(RequestBuilder::get("/api/cron/jobs?conversation_id=nope")).body)["data"].size(),
            0u);
  EXPECT_EQ(json_of(send(RequestBuilder::get("/api/cron/jobs/" + id)).body)["data"]["name"], "job");

  // A new expression without a zone keeps the job's zone.
  auto changed = send(RequestBuilder::put("/api/cron/jobs/" + id)
                          .json(R"({"schedule":{"kind":"cron","expr":"30 8 * * *"}})"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json_of(changed.body)["data"]["schedule"]["tz"], "Europe/Berlin");
  // Disabled, then given a schedule: back on.
  changed = send(RequestBuilder::put("/api/cron/jobs/" + id).json(R"({"enabled":false})"));
  EXPECT_EQ(json_of(changed.body)["data"]["enabled"], false);
  changed = send(
      RequestBuilder::put("/api/cron/jobs/" + id).json(R"({"schedule":{"kind":"every","every_ms":5000}})"));
  EXPECT_EQ(json_of(changed.body)["data"]["enabled"], true);
  // The zone is kept from one cron expression to the next, but a change to another kind of
  // schedule drops it.
  EXPECT_FALSE(json_of(changed.body)["data"]["schedule"].contains("tz"));
  // One event for each of the three changes above: the expression, the switching off and the new
  // schedule.
  ASSERT_TRUE(wait_until([&] { return job_events(mine, "cron.job-updated", id).size() == 3; }));

  // A saved skill, then none.
  auto saved = send(
      RequestBuilder::post("/api/cron/jobs/" + id + "/skill").json(R"({"content":"Summarise the inbox."})"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"success":true})");
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id + "/skill")).body,
            R"({"success":true,"data":{"has_skill":true}})");
  // The skill is a file in the data directory, in a folder named "cron-" followed by the job's id.
  EXPECT_TRUE(std::filesystem::exists(server->data() / "cron" / "skills" / ("cron-" + id) / "SKILL.md"));
  EXPECT_EQ(send(RequestBuilder::del("/api/cron/jobs/" + id + "/skill")).status, 200);
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id + "/skill")).body,
            R"({"success":true,"data":{"has_skill":false}})");

  // The conversation carries the job; the other user sees none of it.
  auto tagged = json_of(send(RequestBuilder::get("/api/cron/jobs/" + id + "/conversations")).body)["data"];
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0]["id"], conversation);
  const auto other_token = CoreServer::token_of(other_user);
  EXPECT_EQ(job_count(other_token), 0u);
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id), other_token).status, 404);
  EXPECT_EQ(send(RequestBuilder::put("/api/cron/jobs/" + id).json(R"({"name":"x"})"), other_token).status,
            404);
  EXPECT_EQ(send(RequestBuilder::del("/api/cron/jobs/" + id), other_token).status, 404);
  // Here another user gets an empty list, where reading, changing and deleting the job answer 404.
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id + "/conversations"), other_token).body,
            R"({"success":true,"data":[]})");
  // The other user cannot attach a job to this conversation either, although the rest of the
  // request is valid.
  const auto foreign =
      send(RequestBuilder::post("/api/cron/jobs")
               .json(R"({"name":"x","schedule":{"kind":"every","every_ms":1000},"conversation_id":")" +
                     conversation + R"(","agent_type":"acp","created_by":"user"})"),
           other_token);
  EXPECT_EQ(foreign.status, 404) << foreign.body;

  auto removed = send(RequestBuilder::del("/api/cron/jobs/" + id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"success":true})");
  ASSERT_TRUE(wait_until([&] { return job_events(mine, "cron.job-removed", id).size() == 1; }));
  // Deleting twice is not silently accepted: the second call finds no job, and its error text is
  // just the job's label.
  auto again = send(RequestBuilder::del("/api/cron/jobs/" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json_of(again.body)["error"], "cron job '" + id + "'");
  EXPECT_EQ(job_count(), 2u);
  // Read after the owner's removal event has arrived, for the same reason as with the created
  // event.
  EXPECT_TRUE(job_events(theirs, "cron.job-removed", id).empty());
}

// One POST that must be refused. `what` labels a failure, `type` is the Content-Type sent, and
// `target` may hold "{id}", which the loop replaces with a real job's id.
struct BadRequest {
  const char* what;
  const char* target;
  const char* type;
  std::string body;
  int status;
  const char* error;
  // The field the reply names in its details, where it names one.
  const char* field = nullptr;
};

TEST_F(CronProcess, RefusalsWithTheirTextsStoreNothing) {
  // This valid job gives the skill cases a real target, and makes the count at the end 1 if no
  // refused request stored anything.
  const auto job = create_job(R"({"kind":"every","every_ms":60000})");
  const std::string id = job["id"];
  // The members that a valid create request shares, without the outer braces. A case puts its one
  // wrong part in front, so that nothing else can cause the refusal.
  const std::string base =
      R"("conversation_id":")" + conversation + R"(","agent_type":"acp","created_by":"user")";
  // Several cases sit right at a rule's edge. A name of 121 characters is one over the limit, "0 9
  // * *" is one field short, and "Europe/berlin" differs from a real zone only in case. The
  // encoded slashes in the last target are decoded to "a/../b", which is then looked up as a job
  // id and not found.
  const BadRequest cases[] = {
      {"text/plain", "/api/cron/jobs", "text/plain", "{}", 415, "Unsupported media type."},
      {"duplicate key", "/api/cron/jobs", "application/json",
       R"({"name":"a","name":"b","schedule":{"kind":"every","every_ms":1000},)" + base + "}", 400,
       "Invalid JSON request body."},
      {"no created_by", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"every","every_ms":1000},"conversation_id":"x","agent_type":"acp"})",
       400, "Invalid JSON request body."},
      {"every 0", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"every","every_ms":0},)" + base + "}", 400,
       "every_ms must be positive", "schedule.every_ms"},
      {"broken expression", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"cron","expr":"0 9 * *"},)" + base + "}", 400,
       "0 9 * *: expected 5, 6 or 7 fields, found 4", "schedule.expr"},
      {"long name", "/api/cron/jobs", "application/json",
       R"({"name":")" + std::string(121, 'n') + R"(","schedule":{"kind":"every","every_ms":1000},)" + base +
           "}",
       400, "name is 121 characters; the limit is 120 characters", "name"},
      {"unknown zone", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"cron","expr":"0 9 * * *","tz":"Europe/berlin"},)" + base + "}", 400,
       "unknown time zone 'Europe/berlin'", "schedule.tz"},
      {"no such zone", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"cron","expr":"0 9 * * *","tz":"Mars/Olympus"},)" + base + "}", 400,
       "unknown time zone 'Mars/Olympus'", "schedule.tz"},
      {"workspace", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"every","every_ms":1000},"agent_config":{"backend":"claude","name":"c","workspace":"/no/such/dir"},)" +
           base + "}",
       400, "Workspace path is unavailable."},
      {"creator", "/api/cron/jobs", "application/json",
       R"({"name":"a","schedule":{"kind":"every","every_ms":1000},"conversation_id":")" + conversation +
           R"(","agent_type":"acp","created_by":"admin"})",
       400, "admin"},
      {"placeholder skill", "/api/cron/jobs/{id}/skill", "application/json", R"({"content":"  TODO: later"})",
       400, "content appears to be placeholder text"},
      {"empty skill", "/api/cron/jobs/{id}/skill", "application/json", R"({"content":"   "})", 400,
       "content must not be empty"},
      {"skill without content", "/api/cron/jobs/{id}/skill", "application/json", R"({"text":"x"})", 400,
       "Invalid JSON request body."},
      {"path characters", "/api/cron/jobs/a%2F..%2Fb/skill", "application/json", R"({"content":"Do it."})",
       404, "a/../b"},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    // Replaces the 4 characters of "{id}"; a target without them is sent as it stands.
    if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
    // The type is set apart from the body, so that the first case can send JSON text as
    // text/plain.
    const auto reply = send(RequestBuilder::post(target).header("Content-Type", c.type).body(c.body));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // The whole text is compared, not a part of it, so a change of wording in the server shows up
    // here.
    EXPECT_EQ(json_of(reply.body)["error"], c.error) << c.what;
    // A null field means that the case does not check the code and the details.
    if (c.field != nullptr) {
      EXPECT_EQ(json_of(reply.body)["code"], "BAD_REQUEST") << c.what;
      EXPECT_EQ(json_of(reply.body)["details"]["field"], c.field) << c.what << ": " << reply.body;
    }
  }
  EXPECT_EQ(job_count(), 1u);
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id + "/skill")).body,
            R"({"success":true,"data":{"has_skill":false}})");
  // Not even the parent directory may be left behind by the refused skills.
  EXPECT_FALSE(std::filesystem::exists(server->data() / "cron" / "skills"));
}

TEST_F(CronProcess, DeletingAConversationDeletesItsJobs) {
  EventSocket mine(server->port(), CoreServer::token_of());
  ASSERT_TRUE(mine.upgraded());
  // Hourly, so the job does not run while the test is under way.
  const std::string id = create_job(R"({"kind":"every","every_ms":3600000})")["id"];
  const auto deleted = send(RequestBuilder::del("/api/conversations/" + conversation));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + id)).status, 404);
  EXPECT_EQ(job_count(), 0u);
  // Clients hear the same removal event as for a direct delete, even though the request named only
  // the conversation.
  ASSERT_TRUE(wait_until([&] { return job_events(mine, "cron.job-removed", id).size() == 1; }));
}

TEST_F(CronProcess, RestartArmsEnabledJobsAndDeletesOrphans) {
  // Four seconds ahead: time enough to finish the steps up to the stop, yet soon enough that the
  // test need not wait long after the restart.
  const auto due =
      create_job(R"({"kind":"at","at_ms":)" + std::to_string(mirbex::common::now_ms() + 4000) + "}", "due");
  const std::string due_id = due["id"];
  const auto gone_conversation = server->create_conversation(R"({"type":"acp","name":"gone","extra":{}})");
  const auto saved_conversation = conversation;
  // create_job() takes its conversation from the member, so the member is swapped for this one
  // call and then put back.
  conversation = gone_conversation;
  const auto orphan = create_job(R"({"kind":"every","every_ms":3600000})", "orphan");
  conversation = saved_conversation;
  const std::string orphan_id = orphan["id"];
  // Stopped before the one-off time: only a timer armed by the next start can run it.
  ASSERT_EQ(json_of(send(RequestBuilder::get("/api/cron/jobs/" + due_id)).body)["data"]["state"]["run_count"],
            0);
  server->stop();
  {
    // The orphan's conversation goes while the server is down, as an older
    // version could leave it.
    auto db = mirbex::db::Database::open(server->data() / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    // A delete over HTTP would take the job along with the conversation, so the row is removed in
    // the database to leave the job behind.
    ASSERT_TRUE(db->execute("DELETE FROM conversations WHERE id = ?", gone_conversation));
  }
  // The block above has closed its database handle by now, so the server starts with the file to
  // itself.
  server->start();
  // Opened only now because the event comes from the new process; the port is read after the start
  // as well.
  EventSocket mine(server->port(), CoreServer::token_of());
  ASSERT_TRUE(mine.upgraded());
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + orphan_id)).status, 404);
  // The one-off job was armed again at start-up: it fires, is recorded and
  // switched off (runs proper are not wired in this build, so it fails).
  ASSERT_TRUE(wait_until([&] { return !job_events(mine, "cron.job-executed", due_id).empty(); },
                         std::chrono::milliseconds(20000)));
  const auto after = json_of(send(RequestBuilder::get("/api/cron/jobs/" + due_id)).body)["data"];
  // A one-off job is switched off after its single run, even when that run failed.
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["state"]["run_count"], 1);
  EXPECT_EQ(after["state"]["last_status"], "error");
}

// A stored job whose row cannot be read is left out of the list; read by
// its id it answers what the list logs of it (unreadable, its id), not a
// server fault. Only its owner learns that much: to another user it is
// missing, and only its owner can delete it.
TEST_F(CronProcess, AnUnreadableJobIsNamedAsSuchToItsOwnerAlone) {
  // A readable job beside the broken one, to show that one bad row affects neither the rest of the
  // list nor its neighbour.
  const std::string kept = create_job(R"({"kind":"every","every_ms":3600000})", "kept")["id"];
  const std::string broken = create_job(R"({"kind":"every","every_ms":3600000})", "broken")["id"];
  server->stop();
  {
    auto db = mirbex::db::Database::open(server->data() / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    // Only the stored agent_config is damaged; the row still has its id and its owner, which the
    // answers below depend on.
    ASSERT_TRUE(db->execute("UPDATE cron_jobs SET agent_config = '{not json' WHERE id = ?", broken));
  }
  server->start();
  const auto listed = json_of(send(RequestBuilder::get("/api/cron/jobs")).body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], kept);

  const auto read = send(RequestBuilder::get("/api/cron/jobs/" + broken));
  // The owner gets 422 rather than 404, which says that the job is there but cannot be read.
  EXPECT_EQ(read.status, 422);
  EXPECT_EQ(read.body, R"({"success":false,"error":"cron job ')" + broken +
                           R"(' is unreadable","code":"UNPROCESSABLE_ENTITY"})");
  // A change is refused in the same way; of the owner's calls on this job, only the delete gets
  // through.
  const auto changed = send(RequestBuilder::put("/api/cron/jobs/" + broken).json(R"({"name":"x"})"));
  EXPECT_EQ(changed.status, 422) << changed.body;

  const std::string theirs = CoreServer::token_of(other_user);
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + broken), theirs).status, 404);
  EXPECT_EQ(send(RequestBuilder::del("/api/cron/jobs/" + broken), theirs).status, 404);
  // Still 422, so the other user's delete, answered with 404, really left the row in place.
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + broken)).status, 422);
  // A delete must work without a readable row, or the owner could never get rid of the job.
  const auto deleted = send(RequestBuilder::del("/api/cron/jobs/" + broken));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + broken)).status, 404);
  EXPECT_EQ(send(RequestBuilder::get("/api/cron/jobs/" + kept)).status, 200);
}

TEST_F(CronProcess, AStartWithThousandsOfJobsAlreadyDueRunsEachOnceAndStops) {
  // Hourly jobs stored while the server was down, every one of them due (as
  // an older version, or another process, could leave them: past the cap).
  constexpr int kDue = 2000;
  server->stop();
  {
    auto db = mirbex::db::Database::open(server->data() / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    // The recursive part counts i from 0 to 1999, one row for each, with ids cron_due_0 to
    // cron_due_1999. The due times, 1000 to 2999, are long past. The conversation has to be a real
    // one, since a start deletes jobs whose conversation is gone.
    ASSERT_TRUE(db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kDue - 1) +
            ") INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
            "execution_mode, conversation_id, agent_type, created_by, created_at, updated_at, next_run_at) "
            "SELECT 'cron_due_' || i, 'job ' || i, 1, 'every', '3600000', 'hello', 'existing', ?, 'acp', "
            "'user', "
            "1, 1, 1000 + i FROM n",
        conversation));
  }
  server->start();
  // Each runs (and fails: runs proper are not wired in this build) once,
  // and is armed an hour on.
  const auto ran_once = [&] {
    const auto jobs = json_of(send(RequestBuilder::get("/api/cron/jobs")).body)["data"];
    // Without this check an empty or short list would pass, because the loop below would find
    // nothing wrong in it.
    if (jobs.size() != static_cast<std::size_t>(kDue)) return false;
    // The count must be exactly 1: a job at 0 keeps the wait going, and a job that ran twice keeps
    // it from ever succeeding.
    for (const auto& job : jobs)
      if (job["state"].value("run_count", 0) != 1) return false;
    return true;
  };
  // Four minutes, because all 2000 runs have to be finished and recorded, not just started.
  ASSERT_TRUE(wait_until(ran_once, std::chrono::milliseconds(240'000)));
  const auto jobs = json_of(send(RequestBuilder::get("/api/cron/jobs")).body)["data"];
  for (const auto& job : jobs) {
    EXPECT_EQ(job["state"]["last_status"], "error") << job["id"];
    // Each job is next due 3,600,000 ms after it ran. Asking for 3,000,000 ms from now leaves ten
    // minutes for the time since the earliest run.
    EXPECT_GT(job["state"].value("next_run_at_ms", std::int64_t{0}), mirbex::common::now_ms() + 3'000'000)
        << job["id"];
  }
  // The stop ends it (the fixture's stop expects exit 0).
  server->stop();
  // Leaves the optional empty, so that TearDown does not stop the server a second time.
  server.reset();
}

TEST_F(CronProcess, AUserHasAtMostAThousandJobs) {
  // Hourly, so that no job comes due while the thousand are being created.
  const std::string hourly = R"({"kind":"every","every_ms":3600000})";
  std::string first;
  for (int i = 0; i < 1000; ++i) {
    const auto job = create_job(hourly, "job " + std::to_string(i));
    // create_job() only records a refusal; this ends the test at the first one instead of going on
    // through the rest.
    ASSERT_TRUE(job.is_object()) << i;
    if (i == 0) first = job["id"];
  }
  // Sent directly, because create_job() would count the expected refusal as a failure.
  const auto refused = send(RequestBuilder::post("/api/cron/jobs")
                                .json(R"({"name":"one more","schedule":)" + hourly +
                                      R"(,"message":"hello","conversation_id":")" + conversation +
                                      R"(","agent_type":"acp","created_by":"user"})"));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json_of(refused.body)["error"],
            "a user may have at most 1000 cron jobs. Delete one before creating another.");
  // The refused request left nothing behind, and none of the thousand was dropped to make room.
  EXPECT_EQ(job_count(), 1000u);

  // The other user is not held by the first one's jobs.
  const auto other_token = CoreServer::token_of(other_user);
  // The other user needs a conversation of their own, as a job in someone else's is refused with
  // 404 whatever the count.
  const auto theirs = server->create_conversation(
      R"({"type":"acp","name":"theirs","extra":{"backend":"claude"}})", other_token);
  ASSERT_FALSE(theirs.empty());
  const auto created = send(RequestBuilder::post("/api/cron/jobs")
                                .json(R"({"name":"x","schedule":)" + hourly + R"(,"conversation_id":")" +
                                      theirs + R"(","agent_type":"acp","created_by":"user"})"),
                            other_token);
  EXPECT_EQ(created.status, 201) << created.body;

  // A delete frees its place at once: the count goes to 999, the next create is accepted, and the
  // user is at 1000 again. create_job() itself checks for the 201.
  ASSERT_EQ(send(RequestBuilder::del("/api/cron/jobs/" + first)).status, 200);
  create_job(hourly, "in the freed place");
  EXPECT_EQ(job_count(), 1000u);
}

}  // namespace cron_process_test
