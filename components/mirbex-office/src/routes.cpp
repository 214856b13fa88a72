#include "mirbex/office/routes.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "log.hpp"
#include "mirbex/api_types/office.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/file/user_file.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/office/preview_document.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace {

namespace api = api_types::office;
using http::Result;
using http::RouteContext;
using State = const OfficeRouterState&;

// The document of a live preview, opened once: its canonical path (links
// followed, as the request names the file), then what is there opened for
// reading through the one confinement road (no link followed from the root
// on, the data folder's files refused by identity), a regular file; and
// what the tool is given to read of it, which follows the name, each new
// file under it opened and judged the same way (PreviewDocument).
struct PreviewOpened {
  std::string path;  // the kernel's path of what was opened, as text
  std::shared_ptr<PreviewDocument> document;
};

asio::awaitable<std::expected<PreviewOpened, common::ApiError>> open_preview_document(
    State state, const RouteContext& ctx, std::string file_path, std::optional<std::string> workspace) {
  std::optional<std::string> known;
  known =
      co_await file::known_workspace(state.allowed_roots, state.known_workspaces, ctx, std::move(workspace));
  const auto executor = co_await asio::this_coro::executor;
  auto open = [&]() -> std::expected<PreviewOpened, common::ApiError> {
    const auto refused = [&](file::FileError error) {
      if (error.kind == file::FileError::Kind::PathOutsideSandbox)
        return file::FileError::outside_sandbox(
                   fmt::format("path '{}' is outside the allowed sandbox", file_path), "path", "access")
            .to_api_error();
      return error.to_api_error();
    };
    auto canonical = file::validate_path_with_extra_root(file_path, state.allowed_roots, known);
    if (!canonical) return std::unexpected(refused(std::move(canonical.error())));
    const auto roots = state.allowed_roots;
    const auto where = *canonical;
    // The opener's road (file::open_user_file), now and at every change of
    // the name.
    auto reopen = [roots, known, where]() -> std::expected<common::UniqueFd, std::string> {
      auto again = file::open_user_file(where, roots, known);
      if (again) return std::move(again->fd);
      switch (again.error().kind) {
        case file::UserFileError::Kind::NotRegular:
          return std::unexpected(std::string("not a regular file"));
        case file::UserFileError::Kind::Missing:
          return std::unexpected(std::string("not found"));
        case file::UserFileError::Kind::Refused:
          break;
      }
      return std::unexpected(std::move(again.error().error.message));
    };
    auto entry = file::open_user_file(where, roots, known);
    if (!entry) {
      switch (entry.error().kind) {
        case file::UserFileError::Kind::NotRegular:
          return std::unexpected(common::ApiError::BadRequest(
              fmt::format("cannot preview '{}': it is not a regular file", file_path)));
        case file::UserFileError::Kind::Missing:
        case file::UserFileError::Kind::Refused:
          break;
      }
      return std::unexpected(refused(std::move(entry.error().error)));
    }
    auto document =
        PreviewDocument::make(executor, *entry, file::handed_over_folder(roots), std::move(reopen));
    if (!document) {
      if (document.error().changed)
        return std::unexpected(common::ApiError::Forbidden("the file changed while it was being opened"));
      watch_logger()->warn("preview document could not be handed over path={} error={}",
                           file::path_text(entry->path), document.error().text);
      return std::unexpected(
          common::ApiError::Internal("cannot hand the document over: " + document.error().text));
    }
    return PreviewOpened{file::path_text(entry->path), std::move(*document)};
  };
  std::expected<PreviewOpened, common::ApiError> opened;
  opened = co_await common::async::run_blocking(open);
  co_return opened;
}

template <DocType Kind>
asio::awaitable<Result<api::PreviewUrlResponse>> start_preview(State state, RouteContext& ctx,
                                                               api::StartPreviewRequest body) {
  std::string owner = auth::require_user(ctx).user_id;
  Result<api::PreviewUrlResponse> result;
  std::expected<PreviewOpened, common::ApiError> opened;
  opened = co_await open_preview_document(state, ctx, std::move(body.file_path), std::move(body.workspace));
  if (!opened) {
    result = std::unexpected(std::move(opened.error()));
    co_return result;
  }
  const std::string* path = &opened->path;
  std::expected<std::uint16_t, OfficeError> started;
  started = co_await state.watch_manager->start(*path, Kind, owner, std::move(opened->document));
  if (started) {
    result =
        api::PreviewUrlResponse{fmt::format("/api/{}/{}", proxy_route_kind(Kind), *started), std::nullopt};
  } else {
    result = api::PreviewUrlResponse{std::string(), std::string(started.error().preview_error_code())};
  }
  co_return result;
}

template <DocType Kind>
asio::awaitable<Result<>> stop_preview(State state, RouteContext& ctx, api::StopPreviewRequest body) {
  std::string owner = auth::require_user(ctx).user_id;
  co_await state.watch_manager->stop(std::move(body.file_path), Kind, std::move(owner));
  co_return Result<>();
}

asio::awaitable<Result<std::vector<api::PreviewSnapshotInfoDto>>> list_snapshots(
    State state, RouteContext& ctx, api::ListSnapshotsRequest body) {
  auth::require_user(ctx);
  std::expected<std::vector<api::PreviewSnapshotInfoDto>, OfficeError> listed;
  listed = co_await state.snapshots->list(std::move(body.target));
  Result<std::vector<api::PreviewSnapshotInfoDto>> result;
  if (listed) {
    result = std::move(*listed);
  } else {
    result = std::unexpected(listed.error().to_api_error());
  }
  co_return result;
}

asio::awaitable<Result<api::PreviewSnapshotInfoDto>> save_snapshot(State state, RouteContext& ctx,
                                                                   api::SaveSnapshotRequest body) {
  auth::require_user(ctx);
  std::expected<api::PreviewSnapshotInfoDto, OfficeError> saved;
  saved = co_await state.snapshots->save(std::move(body.target), std::move(body.content));
  Result<api::PreviewSnapshotInfoDto> result;
  if (saved) {
    result = std::move(*saved);
  } else {
    result = std::unexpected(saved.error().to_api_error());
  }
  co_return result;
}

asio::awaitable<Result<std::optional<api::SnapshotContentResponse>>> get_snapshot_content(
    State state, RouteContext& ctx, api::GetSnapshotContentRequest body) {
  auth::require_user(ctx);
  std::expected<std::optional<std::pair<api::PreviewSnapshotInfoDto, std::string>>, OfficeError> found;
  found = co_await state.snapshots->get_content(std::move(body.target), std::move(body.snapshot_id));
  Result<std::optional<api::SnapshotContentResponse>> result;
  if (!found) {
    result = std::unexpected(found.error().to_api_error());
  } else if (!*found) {
    result = std::optional<api::SnapshotContentResponse>();
  } else {
    result = std::optional<api::SnapshotContentResponse>(
        api::SnapshotContentResponse{std::move((*found)->first), std::move((*found)->second)});
  }
  co_return result;
}

asio::awaitable<Result<api::VellOfficeDetectResponse>> detect_vell_office(State state, RouteContext& ctx,
                                                                          api::DetectVellOfficeRequest body) {
  auth::require_user(ctx);
  const auto limit = body.timeout_ms ? std::chrono::milliseconds(static_cast<std::int64_t>(
                                           std::min<std::uint64_t>(*body.timeout_ms, 86'400'000)))
                                     : kDefaultProbeLimit;
  std::optional<std::string> url;
  url = co_await state.vell_office->detect_inner(std::move(body.preferred_url), body.force.value_or(false),
                                                 limit);
  co_return api::VellOfficeDetectResponse{std::move(url)};
}

// The document to convert, opened beneath its root through the one
// confinement road (no link followed): the converters are handed what was
// opened, never the path.
asio::awaitable<std::expected<file::ConfinedEntry, common::ApiError>> open_document(
    State state, const RouteContext& ctx, std::string file_path, std::optional<std::string> workspace) {
  std::optional<std::string> known;
  known =
      co_await file::known_workspace(state.allowed_roots, state.known_workspaces, ctx, std::move(workspace));
  auto open = [&]() -> std::expected<file::ConfinedEntry, common::ApiError> {
    auto entry = file::open_confined(file_path, state.allowed_roots, known, O_RDONLY | O_NONBLOCK, "access");
    if (!entry) return std::unexpected(std::move(entry.error().error).in_field("file_path").to_api_error());
    return std::move(*entry);
  };
  std::expected<file::ConfinedEntry, common::ApiError> opened;
  opened = co_await common::async::run_blocking(open);
  co_return opened;
}

asio::awaitable<Result<api::DocumentConversionResponse>> convert_document(
    State state, RouteContext& ctx, api::DocumentConversionRequest body) {
  auth::require_user(ctx);
  Result<api::DocumentConversionResponse> result;
  std::expected<file::ConfinedEntry, common::ApiError> opened;
  opened = co_await open_document(state, ctx, std::move(body.file_path), std::move(body.workspace));
  if (!opened) {
    result = std::unexpected(std::move(opened.error()));
    co_return result;
  }
  std::expected<Json, OfficeError> converted;
  converted = co_await state.conversion->convert_opened(std::move(opened->fd), file::path_text(opened->path),
                                                        body.to);
  api::DocumentConversionResponse out;
  out.to = body.to;
  if (converted) {
    out.result = api::ConversionResultDto{true, std::move(*converted), std::nullopt};
  } else {
    out.result = api::ConversionResultDto{false, std::nullopt, converted.error().text()};
  }
  result = std::move(out);
  co_return result;
}

// The request's headers as pairs, values of visible ASCII and tabs only.
HeaderPairs request_header_pairs(const http::Request& request) {
  HeaderPairs pairs;
  for (const auto& [name, value] : request.headers) {
    const bool visible = std::all_of(value.begin(), value.end(),
                                     [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    if (visible) pairs.emplace_back(name, value);
  }
  return pairs;
}

std::optional<std::uint16_t> port_param(const RouteContext& ctx) {
  const auto& text = ctx.param("port");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

http::Response to_response(ProxiedResponse proxied) {
  http::Response response;
  response.status = proxied.status >= 100 && proxied.status <= 999 ? proxied.status : 500;
  for (auto& [name, value] : proxied.headers) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(proxied.body);
  return response;
}

template <bool Ppt>
asio::awaitable<Result<http::Response>> proxy_forward(State state, RouteContext& ctx) {
  Result<http::Response> result;
  const auto port = port_param(ctx);
  if (!port) {
    result = std::unexpected(
        common::ApiError::BadRequest("Invalid URL: the port is not a number from 0 to 65535"));
    co_return result;
  }
  std::string path = ctx.route_template().ends_with("{*path}") ? ctx.param("path") : std::string("/");
  HeaderPairs headers = request_header_pairs(ctx.request());
  std::expected<ProxiedResponse, ProxyError> forwarded;
  if constexpr (Ppt) {
    forwarded = co_await state.proxy->forward(*port, std::move(path), std::move(headers));
  } else {
    forwarded = co_await state.proxy->forward_watch(*port, std::move(path), std::move(headers));
  }
  if (!forwarded) {
    result = std::unexpected(forwarded.error().to_api_error());
  } else {
    result = to_response(std::move(*forwarded));
  }
  co_return result;
}

}  // namespace

void office_routes(http::StateGroup<OfficeRouterState> group) {
  group.post("/api/word-preview/start", start_preview<DocType::Word>)
      .post("/api/word-preview/stop", stop_preview<DocType::Word>)
      .post("/api/excel-preview/start", start_preview<DocType::Excel>)
      .post("/api/excel-preview/stop", stop_preview<DocType::Excel>)
      .post("/api/ppt-preview/start", start_preview<DocType::Ppt>)
      .post("/api/ppt-preview/stop", stop_preview<DocType::Ppt>)
      .post("/api/preview-history/list", list_snapshots)
      .post("/api/preview-history/save", save_snapshot)
      .post("/api/preview-history/get-content", get_snapshot_content)
      .post("/api/vell-office/detect", detect_vell_office)
      .post("/api/document/convert", convert_document);
}

void office_proxy_routes(http::StateGroup<OfficeRouterState> group) {
  // The base with a trailing slash is a route of its own: a catch-all needs a
  // non-empty rest, and a preview's redirect to "/" comes back as the base plus "/".
  group.get("/api/ppt-proxy/{port}", proxy_forward<true>)
      .get("/api/ppt-proxy/{port}/", proxy_forward<true>)
      .get("/api/ppt-proxy/{port}/{*path}", proxy_forward<true>)
      .get("/api/office-watch-proxy/{port}", proxy_forward<false>)
      .get("/api/office-watch-proxy/{port}/", proxy_forward<false>)
      .get("/api/office-watch-proxy/{port}/{*path}", proxy_forward<false>);
}

}  // namespace mirbex::office
