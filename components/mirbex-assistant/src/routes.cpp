/*
 * Serves the assistant HTTP API: a handler takes the id, query or body from the request, asks the
 * shared service and turns its result into a reply. Most handlers return a typed result, with
 * service errors changed to API errors on the way. The two package handlers that receive an
 * archive build the whole response themselves, because they read the raw request body. The
 * functions at the end bind paths to handlers, in two groups so that the archive routes can have
 * their own body limit.
 */
#include "mirbex/assistant/routes.hpp"

#include <algorithm>

#include "mirbex/assistant/avatar.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"
#include "route_result.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

MIRBEX_RECORD(GetAssistantDetailQuery, MIRBEX_FIELD(locale).default_none());

namespace routes {

using api_types::assistant::AssistantDetailResponse;
using api_types::assistant::AssistantResponse;
using api_types::assistant::CreateAssistantRequest;
using api_types::assistant::ImportAssistantsRequest;
using api_types::assistant::ImportAssistantsResult;
using api_types::assistant::SetAssistantStateRequest;
using api_types::assistant::UpdateAssistantRequest;
using http::Created;
using http::Result;
using http::RouteContext;
using State = AssistantRouterState;

using detail::to_result;

asio::awaitable<Result<std::vector<AssistantResponse>>> list(State state, RouteContext&) {
  co_return to_result(co_await state.service->list());
}

asio::awaitable<Result<Created<AssistantResponse>>> create(State state, RouteContext&,
                                                           CreateAssistantRequest body) {
  auto created = co_await state.service->create(std::move(body));
  // Unwrapped by hand rather than with to_result, because the value still has to be wrapped in
  // Created.
  if (!created) co_return std::unexpected(created.error().to_api_error());
  co_return Created<AssistantResponse>{std::move(*created)};
}

asio::awaitable<Result<AssistantDetailResponse>> get_one(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  auto query = common::record::read_query<GetAssistantDetailQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Bad request."));
  // "?locale=" means the same as no locale, so the service never gets an empty one from here.
  if (query->locale && query->locale->empty()) query->locale.reset();
  co_return to_result(co_await state.service->get_detail(std::move(id), std::move(query->locale)));
}

asio::awaitable<Result<AssistantResponse>> update(State state, RouteContext& ctx,
                                                  UpdateAssistantRequest body) {
  std::string id = ctx.param("id");
  co_return to_result(co_await state.service->update(std::move(id), std::move(body)));
}

asio::awaitable<Result<>> delete_one(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  // Goes through to_the_end, as an install does, so that a deletion once begun is not cut short
  // when its client goes away.
  co_return to_result(co_await state.service->to_the_end(&AssistantService::delete_assistant, std::move(id)));
}

asio::awaitable<Result<AssistantResponse>> set_state(State state, RouteContext& ctx,
                                                     SetAssistantStateRequest body) {
  std::string id = ctx.param("id");
  co_return to_result(co_await state.service->set_state(std::move(id), std::move(body)));
}

// The bytes of the id's avatar: the built-in's image, else the file in the
// avatar folder, whatever the stored avatar says.
asio::awaitable<Result<http::Response>> get_avatar(State state, RouteContext& ctx) {
  // A reference is enough here: nothing below awaits, and the id is still needed for the not-found
  // message.
  const std::string& id = ctx.param("id");
  const auto& service = *state.service;
  std::optional<std::string> bytes;
  std::optional<std::string> extension;
  // For a built-in id the avatar folder is not asked: a built-in without an image ends as not
  // found, even if a file for that id lies there.
  if (service.is_builtin(id)) {
    if (auto asset = service.builtin().avatar_asset(id)) {
      bytes = std::move(asset->bytes);
      extension = std::move(asset->extension);
    }
  } else if (auto avatar = service.read_user_avatar(id)) {
    bytes = std::move(avatar->bytes);
    extension = std::move(avatar->extension);
  }
  // Tests whether there is an avatar, not whether it has bytes: an empty file is still answered
  // with 200.
  if (!bytes) co_return std::unexpected(common::ApiError::NotFound("avatar '" + id + "' not found"));
  http::Response response;
  response.status = 200;
  // Views the string in extension, which must stay unchanged until the content type is chosen.
  std::optional<std::string_view> ext_view;
  if (extension) ext_view = *extension;
  const auto content_type = content_type_for_extension(ext_view);
  response.headers.set("content-type", std::string(content_type));
  // Keeps browsers to the declared type, which matters when an unknown extension is sent as
  // application/octet-stream.
  response.headers.set("x-content-type-options", "nosniff");
  // An SVG image may carry scripts: none runs when it is opened on its own.
  if (content_type == "image/svg+xml")
    response.headers.add("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  response.body = std::move(*bytes);
  co_return response;
}

asio::awaitable<Result<ImportAssistantsResult>> import(State state, RouteContext&,
                                                       ImportAssistantsRequest body) {
  co_return to_result(co_await state.service->import(std::move(body)));
}

using api_types::assistant_package::ExportAssistantPackageRequest;
using api_types::assistant_package::ExportAssistantPackageResponse;
using api_types::assistant_package::InspectAssistantPackageQuery;
using api_types::assistant_package::InstallAssistantPackageQuery;

// The counterpart of to_result for handlers that return a whole response. It moves a value out of
// the result, so T cannot be void.
template <class T>
http::Response reply_of(AssistantResult<T> result) {
  if (!result) return http::error_reply(result.error().to_api_error());
  return http::api_reply(api_types::ApiResponse<T>::ok(std::move(*result)));
}

asio::awaitable<http::Response> inspect_package(State state, http::Request& request, RouteContext&) {
  auto query = common::record::read_query<InspectAssistantPackageQuery>(request.query);
  // The query is checked before the body, so a request wrong in both gets the bad-request error.
  if (!query) co_return http::error_reply(common::ApiError::BadRequest("Bad request."));
  auto body = package_body(request);
  if (!body) co_return http::error_reply(body.error());
  // The body is copied because package_body returns only a view into the request.
  co_return reply_of(co_await state.service->inspect_package(std::string(*body), std::move(query->locale)));
}

// Runs to its end: an install that has begun writing ends, or is taken back,
// even when its client goes away.
asio::awaitable<http::Response> install_package(State state, http::Request& request, RouteContext&) {
  auto query = common::record::read_query<InstallAssistantPackageQuery>(request.query);
  if (!query) co_return http::error_reply(common::ApiError::BadRequest("Bad request."));
  auto body = package_body(request);
  if (!body) co_return http::error_reply(body.error());
  // Stays none when the query has no on_conflict, leaving the choice of policy to
  // parse_conflict_policy. A bad policy is refused here, before the install starts.
  std::optional<std::string_view> on_conflict;
  if (query->on_conflict) on_conflict = *query->on_conflict;
  auto policy = parse_conflict_policy(on_conflict);
  if (!policy) co_return http::error_reply(policy.error().to_api_error());
  // Filled by position: the order must match the fields of InstallPackageOptions.
  InstallPackageOptions options{std::move(query->expected_sha256), std::move(query->locale), *policy};
  // The install gets its own copy of the archive, since it may outlast the request that the view
  // points into.
  co_return reply_of(co_await state.service->to_the_end(&AssistantService::install_package,
                                                        std::string(*body), std::move(options)));
}

asio::awaitable<Result<ExportAssistantPackageResponse>> export_package(State state, RouteContext& ctx,
                                                                       ExportAssistantPackageRequest body) {
  std::string id = ctx.param("id");
  auto exported = co_await state.service->export_package(std::move(id), std::move(body));
  if (!exported) co_return std::unexpected(exported.error().to_api_error());
  // The archive is binary and travels as base64 text, a third larger: 300 bytes become 400
  // characters. The fields are filled by position.
  co_return ExportAssistantPackageResponse{
      std::move(exported->file_name), common::base64::encode(exported->bytes), std::move(exported->omitted)};
}

}  // namespace routes

// A request flagged as too large is refused whatever size its body has here; a body exactly at the
// limit passes. The view returned is valid only while the request's body lives unchanged.
std::expected<std::string_view, common::ApiError> package_body(const http::Request& request) {
  if (request.body_too_large || request.body.size() > kPackageBodyLimit)
    return std::unexpected(common::ApiError::PackageRejected("archive_too_large"));
  return std::string_view(request.body);
}

std::string_view content_type_for_extension(std::optional<std::string_view> extension) {
  // The avatar kinds; their types come from the common table.
  constexpr std::string_view kAvatarExtensions[] = {"png", "jpg", "jpeg", "webp", "gif", "svg"};
  constexpr std::string_view kOctetStream = "application/octet-stream";
  // The match is exact, so "png" gets its image type but "PNG" gets application/octet-stream. The
  // test for a missing extension must come first, as the search reads the value.
  if (!extension || std::find(std::begin(kAvatarExtensions), std::end(kAvatarExtensions), *extension) ==
                        std::end(kAvatarExtensions))
    return kOctetStream;
  // A listed extension that the common table does not know falls back as well.
  return common::media_type_for_extension(*extension).value_or(kOctetStream);
}

void assistant_routes(http::StateGroup<AssistantRouterState> group) {
  // The path ending in "import" also fits the {id} pattern, but the two do not clash: import is a
  // POST, and the bare {id} path has only GET, PUT and DELETE.
  group.get("/api/assistants", routes::list)
      .post("/api/assistants", routes::create)
      .get("/api/assistants/{id}", routes::get_one)
      .put("/api/assistants/{id}", routes::update)
      .del("/api/assistants/{id}", routes::delete_one)
      .patch("/api/assistants/{id}/state", routes::set_state)
      .get("/api/assistants/{id}/avatar", routes::get_avatar)
      .post("/api/assistants/import", routes::import)
      .post("/api/assistants/{id}/export-package", routes::export_package);
}

void assistant_package_routes(http::StateGroup<AssistantRouterState> group) {
  // The same constant is tested again in package_body, so changing it moves both limits together.
  group.body_limit(kPackageBodyLimit)
      .post("/api/assistant-packages/inspect", routes::inspect_package)
      .post("/api/assistant-packages/install", routes::install_package);
}

}  // namespace mirbex::assistant
