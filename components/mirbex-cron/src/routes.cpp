// The job and skill routes of /api/cron.

#include "mirbex/cron/routes.hpp"

#include <fmt/core.h>

#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/response.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::cron {

namespace {

namespace asio = boost::asio;
namespace acron = api_types::cron;
using http::Result;
using http::RouteContext;
using State = CronRouterState;

// The job when the caller may see it; a job of somebody else is missing,
// also one that cannot be read (only its owner learns that).
asio::awaitable<std::expected<CronJob, CronError>> caller_job(const State& state,
                                                              const auth::CurrentUser& user, std::string id) {
  std::expected<CronJob, CronError> job;
  job = co_await state.cron_service->get_job(id);
  bool visible = false;
  if (!job) {
    // Only an unreadable job goes on to the ownership question; other errors, such as a database
    // failure, return as they are.
    if (job.error().kind() != CronError::Kind::JobUnreadable) co_return job;
    std::optional<std::string> conversation;
    // The job could not be loaded, so the id of its conversation is fetched on its own. Without
    // one, ownership cannot be shown and the job counts as not visible.
    conversation = co_await state.cron_service->stored_conversation_of(id);
    if (conversation) visible = co_await state.cron_service->owns_conversation(*conversation, user.user_id);
    if (!visible) co_return std::unexpected(CronError::job_not_found(std::move(id)));
    // The owner gets the JobUnreadable error itself, which delete_job relies on to let the job be
    // removed.
    co_return job;
  }
  visible = co_await state.cron_service->visible_to(*job, user.user_id);
  if (!visible) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  co_return job;
}

// Lists the jobs whose conversation belongs to the caller; the others are left out without an
// error. The handlers take `state` by value, so the coroutine keeps its own copy while suspended,
// but `ctx` is a reference and must outlive the whole call.
asio::awaitable<Result<std::vector<acron::CronJobResponse>>> list_jobs(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto query = common::record::read_query<acron::ListCronJobsQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  std::expected<std::vector<CronJob>, CronError> jobs;
  jobs = co_await state.cron_service->list_jobs(std::move(query->conversation_id));
  if (!jobs) co_return std::unexpected(jobs.error().to_api_error());
  std::vector<acron::CronJobResponse> out;
  out.reserve(jobs->size());
  // One ownership look-up per conversation, however many jobs it has.
  std::map<std::string, bool, std::less<>> owned;
  for (const auto& job : *jobs) {
    auto it = owned.find(job.conversation_id);
    // A negative answer is remembered as well, so 40 jobs spread over 3 conversations cost 3
    // look-ups, whoever owns them.
    if (it == owned.end()) {
      bool mine = false;
      mine = co_await state.cron_service->owns_conversation(job.conversation_id, user.user_id);
      it = owned.emplace(job.conversation_id, mine).first;
    }
    if (it->second) out.push_back(cron_job_to_response(job));
  }
  co_return out;
}

asio::awaitable<Result<http::Created<acron::CronJobResponse>>> create_job(State state, RouteContext& ctx,
                                                                          acron::CreateCronJobRequest body) {
  const auto& user = auth::require_user(ctx);
  // Outside local mode a new job must name a conversation the caller owns. In local mode both
  // checks are skipped and the body goes straight to the service.
  if (!state.cron_service->local_mode()) {
    if (common::is_blank(body.conversation_id))
      co_return std::unexpected(common::ApiError::BadRequest("conversation_id is required"));
    bool mine = false;
    mine = co_await state.cron_service->owns_conversation(body.conversation_id, user.user_id);
    // Answers "not found" rather than "forbidden", so the reply does not confirm that a
    // conversation with this id exists.
    if (!mine)
      co_return std::unexpected(
          conversation::ConversationError::not_found(body.conversation_id).to_api_error());
  }
  std::expected<CronJob, CronError> job;
  // The body is moved away here, so the checks that read its conversation_id have to come first.
  job = co_await state.cron_service->add_job(std::move(body));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  co_return http::Created<acron::CronJobResponse>{cron_job_to_response(*job)};
}

// A caller who owns an unreadable job gets that error here; anyone else is told the job is
// missing.
asio::awaitable<Result<acron::CronJobResponse>> get_job(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  co_return cron_job_to_response(*job);
}

// Checks visibility, then updates by id. An unreadable job stops at the first step, so even its
// owner cannot repair it through this route, only delete it.
asio::awaitable<Result<acron::CronJobResponse>> update_job(State state, RouteContext& ctx,
                                                           acron::UpdateCronJobRequest body) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  // The job loaded for the check is overwritten; the response shows what the service returned
  // after the update.
  job = co_await state.cron_service->update_job(ctx.param("id"), std::move(body));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  co_return cron_job_to_response(*job);
}

// Unlike the other job handlers, this one does not stop at every error of caller_job.
// JobUnreadable reaches it only for the owner, and it goes on to the removal, so that a damaged
// job can still be got rid of.
asio::awaitable<Result<>> delete_job(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  const std::string& id = ctx.param("id");
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, id);
  // Another user's job answers as a missing one does.
  if (!job && job.error().kind() == CronError::Kind::JobNotFound)
    co_return std::unexpected(common::ApiError::NotFound(fmt::format("cron job '{}'", id)));
  // After a database failure nothing is known about the owner, so the removal must not be tried.
  if (!job && job.error().kind() == CronError::Kind::Database)
    co_return std::unexpected(job.error().to_api_error());
  std::expected<void, CronError> removed;
  removed = co_await state.cron_service->remove_job(id);
  if (!removed) co_return std::unexpected(removed.error().to_api_error());
  co_return Result<>{};
}

// Does not go through caller_job: the user id is handed to the repository query together with the
// job id.
asio::awaitable<Result<std::vector<api_types::conversation::ConversationResponse>>>
list_conversations_by_cron_job(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  std::expected<std::vector<db::ConversationRow>, db::DbError> rows;
  rows = co_await state.conversation_repo->list_by_cron_job(user.user_id, ctx.param("id"));
  if (!rows)
    co_return std::unexpected(conversation::ConversationError(std::move(rows.error())).to_api_error());
  // Callers other than local ones get the MCP server settings of each session masked. The kind of
  // caller is the same for all rows, so it is worked out once.
  const bool mask = auth::caller_kind(ctx.request()) != auth::CallerKind::Local;
  std::vector<api_types::conversation::ConversationResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Each row is moved into its response and must not be read afterwards. One row that fails to
    // convert fails the whole request; no partial list is sent.
    auto response = conversation::row_to_response(std::move(row), state.work_dir);
    if (!response) co_return std::unexpected(response.error().to_api_error());
    if (mask) conversation::mask_session_mcp_servers(*response);
    out.push_back(std::move(*response));
  }
  co_return out;
}

// Visibility is settled before the service is asked about the skill, so a job of somebody else
// answers "not found" instead of true or false.
asio::awaitable<Result<acron::HasSkillResponse>> has_skill(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  std::expected<bool, CronError> has;
  has = co_await state.cron_service->has_skill(ctx.param("id"));
  if (!has) co_return std::unexpected(has.error().to_api_error());
  co_return acron::HasSkillResponse{*has};
}

// The job must be visible and readable before anything is written; only then does the content move
// out of the body into the service.
asio::awaitable<Result<>> save_skill(State state, RouteContext& ctx, acron::SaveCronSkillRequest body) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  std::expected<void, CronError> saved;
  saved = co_await state.cron_service->save_skill(ctx.param("id"), std::move(body.content));
  if (!saved) co_return std::unexpected(saved.error().to_api_error());
  co_return Result<>{};
}

// Needs a readable job too: unlike delete_job, it returns on every error of caller_job.
asio::awaitable<Result<>> delete_skill(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  std::expected<void, CronError> removed;
  removed = co_await state.cron_service->delete_skill(ctx.param("id"));
  if (!removed) co_return std::unexpected(removed.error().to_api_error());
  co_return Result<>{};
}

// Runs the job at once; answers with the run's conversation before the run
// ends.
asio::awaitable<Result<acron::RunNowResponse>> run_now(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  std::expected<CronJob, CronError> job;
  job = co_await caller_job(state, user, ctx.param("id"));
  if (!job) co_return std::unexpected(job.error().to_api_error());
  std::expected<std::string, CronError> conversation_id;
  // The job from the check is not passed on; the service gets only the id and returns the id of
  // the conversation used for the run.
  conversation_id = co_await state.cron_service->run_now(ctx.param("id"));
  if (!conversation_id) co_return std::unexpected(conversation_id.error().to_api_error());
  co_return acron::RunNowResponse{std::move(*conversation_id)};
}

// Called by the desktop client when the machine wakes; internal: the marker
// header must be there, exactly.
asio::awaitable<Result<>> system_resume(State state, RouteContext& ctx) {
  const auto marker = ctx.request().headers.get(kInternalCallHeader);
  // A missing header and a wrong value get the same Forbidden answer, before the service is
  // called.
  if (!marker || *marker != kInternalCallMarker)
    co_return std::unexpected(common::ApiError::Forbidden("internal route"));
  // The reply is sent only after the service has finished handling the wake-up.
  co_await state.cron_service->handle_system_resume();
  co_return Result<>{};
}

}  // namespace

// The placeholder must stay named "id", since the handlers read it with ctx.param("id"). Handlers
// with a third parameter receive the request body as a typed value. The resume route lies outside
// /jobs, so "internal" cannot be taken for a job id.
void cron_routes(http::StateGroup<CronRouterState> group) {
  group.get("/api/cron/jobs", list_jobs)
      .post("/api/cron/jobs", create_job)
      .get("/api/cron/jobs/{id}", get_job)
      .put("/api/cron/jobs/{id}", update_job)
      .del("/api/cron/jobs/{id}", delete_job)
      .get("/api/cron/jobs/{id}/conversations", list_conversations_by_cron_job)
      .get("/api/cron/jobs/{id}/skill", has_skill)
      .post("/api/cron/jobs/{id}/skill", save_skill)
      .del("/api/cron/jobs/{id}/skill", delete_skill)
      .post("/api/cron/jobs/{id}/run", run_now)
      .post("/api/cron/internal/system-resume", system_resume);
  cron_confirmation_routes(group);
}

}  // namespace mirbex::cron
