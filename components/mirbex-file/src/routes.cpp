/*
 * Serves the /api/fs routes: handlers take the decoded body, call the file, watch or snapshot
 * service held in the router state, and turn the result into a reply, with failures passing
 * through api_error(). Handlers that accept an optional workspace for reading first put it through
 * known_workspace(). Replies that carry a file are built whole when its bytes are at hand, or
 * streamed piece by piece by FileBody from an open descriptor. Work that touches the disk or
 * encodes much data goes to the blocking pool, so that the connection's worker stays free. The
 * snapshot routes share one template, snapshot_call().
 */
#include "mirbex/file/routes.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "blocking.hpp"
#include "log.hpp"
#include "mirbex/api_types/file.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/file/multipart.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"
#include "os_error.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace routes {

namespace fs = std::filesystem;
namespace api = api_types::file;
using http::Result;
using http::RouteContext;
using State = const FileRouterState&;

// Only these three kinds are logged, as failures on the server's side; other errors go to the
// client without a log line. The log takes the error's own text, the reply whatever to_api_error()
// makes of it.
common::ApiError api_error(const RouteContext& ctx, const FileError& error) {
  if (error.kind == FileError::Kind::Internal || error.kind == FileError::Kind::StorageFull ||
      error.kind == FileError::Kind::Unavailable)
    routes_logger()->error("file route failed route={} error={}", ctx.route_template(), error.text());
  return error.to_api_error();
}

// The user a watch or a change event belongs to: the caller (none only on a
// route mounted without the authentication layer).
std::string owner_of(const RouteContext& ctx) {
  const auto* user = auth::current_user(ctx.request());
  // Without a user the owner is the empty string, so callers on such a route would share one
  // owner.
  return user == nullptr ? std::string() : user->user_id;
}

// A watch's answer: {"success":true}, or its error; one this machine
// cannot serve now (no inotify instance left) is 503 SERVICE_UNAVAILABLE
// naming the reason, as the log does.
Result<http::Response> watch_reply(const RouteContext& ctx, FileResult<void> started) {
  if (started) return http::ok_json(R"({"success":true})");
  if (started.error().kind != FileError::Kind::Unavailable)
    return std::unexpected(api_error(ctx, started.error()));
  // Not sent through api_error(), which would log it at error level; here it is a warning and the
  // 503 body is built by hand.
  routes_logger()->warn("file route cannot be served route={} reason={}", ctx.route_template(),
                        started.error().text());
  const common::ErrorBody body{started.error().text(), "SERVICE_UNAVAILABLE", std::nullopt};
  return http::json_reply(503, body.to_text());
}

// Bridges a service result to a route result. The value is moved out, so `result` is spent
// afterwards; a void result has nothing to move and needs its own branch.
template <class T>
Result<T> result_of(const RouteContext& ctx, FileResult<T> result) {
  if (!result) return std::unexpected(api_error(ctx, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The workspace that may widen the sandbox of this call (see routes.hpp).
asio::awaitable<std::optional<std::string>> known_workspace(State state, const RouteContext& ctx,
                                                            std::optional<std::string> workspace) {
  // The qualifier is needed: inside `routes` the plain name means this wrapper, which hides the
  // function of the outer namespace.
  return file::known_workspace(state.allowed_roots, state.known_workspaces, ctx, std::move(workspace));
}

// The workspace of a write or removal without one: the path's folder as
// written (empty when it has none).
std::string default_workspace(const std::optional<std::string>& workspace, const std::string& path) {
  // A workspace that was given is used as it stands, even when empty. Otherwise
  // "/home/a/notes.txt" gives "/home/a". Callers must ask before they move the path into the
  // service.
  if (workspace) return *workspace;
  return lexical_parent(path).value_or(std::string());
}

// Converts a node and, by recursion, what is below it. `children` is set for each folder, even an
// empty one, and left unset for a file, so the two can be told apart by it.
api::DirOrFileResponse to_dir_or_file_response(const DirOrFile& node) {
  api::DirOrFileResponse out{node.name, node.full_path, node.relative_path, node.is_dir, !node.is_dir, {}};
  if (node.is_dir) {
    out.children.emplace();
    out.children->reserve(node.children.size());
    for (const auto& child : node.children) out.children->push_back(to_dir_or_file_response(child));
  }
  return out;
}

asio::awaitable<Result<std::vector<api::DirOrFileResponse>>> get_files_by_dir(
    State state, RouteContext& ctx, api::GetFilesByDirRequest body) {
  auto tree = co_await state.file_service->get_files_by_dir(std::move(body.dir), std::move(body.root));
  if (!tree) co_return std::unexpected(api_error(ctx, tree.error()));
  std::vector<api::DirOrFileResponse> out;
  out.reserve(tree->size());
  for (const auto& node : *tree) out.push_back(to_dir_or_file_response(node));
  co_return out;
}

asio::awaitable<Result<std::vector<api::WorkspaceFlatFileResponse>>> list_workspace_files(
    State state, RouteContext& ctx, api::ListWorkspaceFilesRequest body) {
  auto listed = co_await state.file_service->list_workspace_files(std::move(body.root));
  if (!listed) co_return std::unexpected(api_error(ctx, listed.error()));
  std::vector<api::WorkspaceFlatFileResponse> out;
  out.reserve(listed->size());
  // The listing is dropped after this loop, so its strings are moved. get_files_by_dir() copies
  // instead, because its converter takes the node as const.
  for (auto& file : *listed)
    out.push_back({std::move(file.name), std::move(file.full_path), std::move(file.relative_path)});
  co_return out;
}

asio::awaitable<Result<api::FileMetadataResponse>> get_file_metadata(State state, RouteContext& ctx,
                                                                     api::GetFileMetadataRequest body) {
  // An unknown workspace comes back as none and is passed on as none; this handler does not refuse
  // it, the service judges the path without it.
  auto workspace = co_await known_workspace(state, ctx, std::move(body.workspace));
  auto meta = co_await state.file_service->get_file_metadata(std::move(body.path), std::move(workspace));
  if (!meta) co_return std::unexpected(api_error(ctx, meta.error()));
  // is_directory is either true or left out; false is never sent.
  co_return api::FileMetadataResponse{std::move(meta->name),
                                      std::move(meta->path),
                                      meta->size,
                                      std::move(meta->mime_type),
                                      meta->last_modified,
                                      meta->is_directory ? std::optional<bool>(true) : std::nullopt};
}

// Replies whose data is a whole file: past this size the envelope (and the
// Base64 of read-buffer) is written on the blocking pool, so that encoding
// and escaping hundreds of MiB never holds up the other connections of the
// worker.
constexpr std::size_t kInlineReplyBytes = 64 * 1024;

// `make` is taken by reference and may run on another thread, so the caller has to keep it and
// what it captures alive until this is awaited. A size of 65536 bytes is still made inline, 65537
// goes to the pool.
template <class Make>
asio::awaitable<http::Response> file_reply(std::size_t size, Make& make) {
  if (size <= kInlineReplyBytes) co_return make();
  co_return co_await common::async::run_blocking(make);
}

// None is a success without data, which differs from an empty text, the content of an empty file.
http::Response text_reply(std::optional<std::string> data) {
  return http::api_reply(api_types::ApiResponse<std::optional<std::string>>::ok(std::move(data)));
}

// How a piece of a streamed file is written into its reply: as Base64 (a
// piece a multiple of 3 bytes, so that only the last is padded), or as the
// inside of a JSON string, escaped as the whole text would be (a character
// split between pieces kept back for the next; a piece that is no UTF-8
// any more, the file changed since it was judged, cuts the reply off).
struct Base64Pieces {
  // 49152 raw bytes, which become 65536 Base64 characters without padding. A size not divisible by
  // 3 would put '=' in the middle of the joined text.
  static constexpr std::size_t kPieceBytes = 3 * 16 * 1024;
  std::expected<std::string, std::string> encode(std::string_view raw) { return common::base64::encode(raw); }
  std::optional<std::string> end() const { return std::nullopt; }
};

struct JsonTextPieces {
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  std::expected<std::string, std::string> encode(std::string_view raw) {
    // Starts with the bytes kept from the piece before. If a piece ends in E2 82, the first two
    // bytes of a three-byte character, they are held back, and the next piece, starting with AC,
    // completes E2 82 AC.
    std::string text = std::exchange(kept, std::string());
    text.append(raw);
    const std::size_t tail = common::text::utf8_unfinished_tail(text);
    // The tail is copied out before the text is cut; the other way round it would be lost.
    kept.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    // With the unfinished end taken off, anything still invalid is a real fault in the bytes, not
    // an effect of where the piece was cut.
    if (!common::text::is_valid_utf8(text)) return std::unexpected(std::string(kNoLongerText));
    std::string out;
    common::json::write_string(out, text);
    // write_string() puts quotes around the text, but the envelope's head and tail already hold
    // them, so the first and last characters go: a"b is written as "a\"b" and leaves a\"b.
    return out.substr(1, out.size() - 2);
  }
  // Bytes still kept at the end of the file are a character that was never completed, so the text
  // is not whole and the reply must not be closed as if it were.
  std::optional<std::string> end() const {
    if (kept.empty()) return std::nullopt;
    return std::string(kNoLongerText);
  }
  static constexpr std::string_view kNoLongerText = "the file changed into no UTF-8 text while it was read";
  std::string kept;
};

// The reply of a file past kStreamedReplyBytes: its envelope with the
// file's data (Pieces) as the data text, read and encoded a piece at a
// time on the blocking pool as the client takes the reply, so that a
// connection holds one piece, whatever the file's size and however slowly
// it is read. A read that fails, or a file grown past the read limit, cuts
// the reply off.
template <class Pieces>
class FileBody final : public http::StreamBody {
 public:
  FileBody(std::string head, common::UniqueFd fd, std::string tail)
      : head_(std::move(head)), fd_(std::move(fd)), tail_(std::move(tail)) {}

  // Gives the head first, then the encoded pieces, then the tail, then none for the end. The
  // fields themselves hold the stage: an emptied head_, a closed fd_ and an emptied tail_ each let
  // the next call fall through to the following step.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!head_.empty()) co_return std::exchange(head_, std::string());
    if (!fd_) co_return std::exchange(tail_, std::nullopt);
    // read_piece() changes the fields from a pool thread. That works without a lock because next()
    // waits for it and touches nothing meanwhile; calls of next() must therefore not overlap.
    auto read = [this] { return read_piece(); };
    std::optional<std::string> piece;
    piece = co_await common::async::run_blocking(read);
    // At the normal end this sends the tail. After fail() the tail has been dropped, so the same
    // line ends the stream without it.
    if (!piece) co_return std::exchange(tail_, std::nullopt);
    co_return piece;
  }
  // Tells a reply that was cut off from a finished one, as next() returns none in both cases. It
  // has its final value only once next() has returned none.
  bool ended_whole() const override { return !failed_; }

 private:
  // The next piece encoded (empty when it holds only a character's start);
  // none at the end (the file closed), or when the read failed (`failed_`
  // set, and no tail).
  std::optional<std::string> read_piece() {
    std::string raw(Pieces::kPieceBytes, '\0');
    std::size_t got = 0;
    // read() may return less than asked for, so the buffer is filled over several calls: 32768
    // bytes and then 16384 make one piece of 49152. Base64Pieces depends on it, since a short
    // piece in the middle would be padded there.
    while (got < raw.size()) {
      const auto n = ::read(fd_.get(), raw.data() + got, raw.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot read file: " + os_error_text(detail::last_error()));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Counts the bytes really read over all pieces, as the size seen when the file was opened no
    // longer holds if it grows.
    read_ += got;
    if (read_ > kMaxReadBytes) return fail("file grew past the 256 MB limit while it was read");
    // Only a read of nothing is the end. The short last piece is sent first, and the call after it
    // comes here, asks the encoder for leftovers and closes the file.
    if (got == 0) {
      if (auto why = pieces_.end()) return fail(*why);
      fd_.reset();
      return std::nullopt;
    }
    // The buffer was made full-size with zero bytes; without the cut a short last piece would send
    // them along.
    raw.resize(got);
    auto encoded = pieces_.encode(raw);
    if (!encoded) return fail(encoded.error());
    return std::move(*encoded);
  }
  // Ends the stream early: with the tail gone the client never gets the closing quote and brace,
  // so the JSON cannot pass for complete, and the closed descriptor stops further reads. It
  // returns none so that read_piece() can return it directly.
  std::optional<std::string> fail(const std::string& why) {
    routes_logger()->warn("file reply cut off error={}", why);
    failed_ = true;
    tail_.reset();
    fd_.reset();
    return std::nullopt;
  }

  std::string head_;
  common::UniqueFd fd_;
  // None once it was sent or the reply failed, unlike head_, where an empty string marks that.
  std::optional<std::string> tail_;
  std::uint64_t read_ = 0;
  bool failed_ = false;
  Pieces pieces_;
};

// A file a reply carries after `head` (and `tail` after it): its bytes
// made into the reply whole (`whole`), or the open file streamed as Pieces
// encode it.
template <class Pieces, class Whole>
asio::awaitable<http::Response> streamed_file_reply(ReplyFile file, std::string head, std::string tail,
                                                    Whole whole) {
  // Bytes already in memory decide the path; otherwise file.fd must be the open file, and `whole`
  // is not used.
  if (file.bytes) {
    // Taken before `make` runs, which moves the bytes away. `make` can run once only for the same
    // reason.
    const std::size_t size = file.bytes->size();
    auto make = [&] { return whole(std::move(*file.bytes)); };
    co_return co_await file_reply(size, make);
  }
  // The status goes out before the file has been read, so a later read error cannot turn into an
  // error reply; it can only cut this one off.
  co_return http::Response::streamed(
      200, "application/json",
      std::make_shared<FileBody<Pieces>>(std::move(head), std::move(file.fd), std::move(tail)));
}

asio::awaitable<Result<http::Response>> read_file(State state, RouteContext& ctx, api::ReadFileRequest body) {
  auto workspace = co_await known_workspace(state, ctx, std::move(body.workspace));
  FileResult<std::optional<ReplyFile>> opened;
  opened = co_await state.file_service->open_file_text(std::move(body.path), std::move(workspace));
  if (!opened) co_return std::unexpected(api_error(ctx, opened.error()));
  // No file to show is answered as a success with no data, not as an error.
  if (!*opened) co_return text_reply(std::nullopt);
  const auto whole = [](std::string text) { return text_reply(std::move(text)); };
  // Head and tail must spell the same envelope as text_reply() writes, so that a client sees one
  // format whichever way the reply is made.
  std::string head = R"({"success":true,"data":")";
  std::string tail = R"("})";
  co_return co_await streamed_file_reply<JsonTextPieces>(std::move(**opened), std::move(head),
                                                         std::move(tail), whole);
}

asio::awaitable<Result<http::Response>> read_file_buffer(State state, RouteContext& ctx,
                                                         api::ReadFileBufferRequest body) {
  auto workspace = co_await known_workspace(state, ctx, std::move(body.workspace));
  FileResult<std::optional<ReplyFile>> opened;
  opened = co_await state.file_service->open_file_buffer(std::move(body.path), std::move(workspace));
  if (!opened) co_return std::unexpected(api_error(ctx, opened.error()));
  if (!*opened) co_return text_reply(std::nullopt);
  // The encoding is inside the callable so that, for larger files, it runs on the pool together
  // with the envelope.
  const auto whole = [](std::string bytes) { return text_reply(common::base64::encode(bytes)); };
  std::string head = R"({"success":true,"data":")";
  std::string tail = R"("})";
  co_return co_await streamed_file_reply<Base64Pieces>(std::move(**opened), std::move(head), std::move(tail),
                                                       whole);
}

asio::awaitable<Result<bool>> write_file(State state, RouteContext& ctx, api::WriteFileRequest body) {
  // Worked out before the call below moves body.path away; when no workspace was sent, the path is
  // its source.
  auto workspace = default_workspace(body.workspace, body.path);
  std::string owner = owner_of(ctx);
  co_return result_of(ctx, co_await state.file_service->write_file(std::move(body.path), std::move(body.data),
                                                                   std::move(workspace), std::move(owner)));
}

asio::awaitable<Result<>> remove_entry(State state, RouteContext& ctx, api::RemoveEntryRequest body) {
  // As in write_file(), this has to come before body.path is moved.
  auto workspace = default_workspace(body.workspace, body.path);
  std::string owner = owner_of(ctx);
  co_return result_of(ctx, co_await state.file_service->remove_entry(std::move(body.path),
                                                                     std::move(workspace), std::move(owner)));
}

asio::awaitable<Result<api::RenameResponse>> rename_entry(State state, RouteContext& ctx,
                                                          api::RenameRequest body) {
  auto renamed = co_await state.file_service->rename_entry(std::move(body.path), std::move(body.new_name));
  if (!renamed) co_return std::unexpected(api_error(ctx, renamed.error()));
  co_return api::RenameResponse{std::move(*renamed)};
}

asio::awaitable<Result<api::CopyFilesResponse>> copy_files(State state, RouteContext& ctx,
                                                           api::CopyFilesRequest body) {
  auto copied = co_await state.file_service->copy_files_to_workspace(
      std::move(body.file_paths), std::move(body.workspace), std::move(body.source_root));
  if (!copied) co_return std::unexpected(api_error(ctx, copied.error()));
  // A successful call may still name files under failed_files, so the client has to look at both
  // lists.
  co_return api::CopyFilesResponse{std::move(copied->copied_files), std::move(copied->failed_files)};
}

asio::awaitable<Result<std::string>> create_temp_file(State state, RouteContext& ctx,
                                                      api::CreateTempFileRequest body) {
  co_return result_of(ctx, co_await state.file_service->create_temp_file(std::move(body.file_name)));
}

// The fields of an upload form: the last of each name counts, an empty
// conversation id or a file name that reduces to nothing leaves the earlier.
struct UploadForm {
  std::optional<std::string> data;
  std::optional<std::string> part_name;  // from the file part's own file name
  std::optional<std::string> file_name;
  std::optional<std::string> conversation_id;
};

std::expected<UploadForm, std::string> read_upload_form(const std::vector<multipart::Part>& parts) {
  UploadForm form;
  // Parts with other names are passed over. The file's bytes are taken as they are, while a text
  // field that is not valid UTF-8 fails the whole form.
  for (const auto& part : parts) {
    if (part.name == "file") {
      form.data = std::string(part.data);
      if (part.file_name) form.part_name = sanitize_upload_filename(*part.file_name);
    } else if (part.name == "file_name") {
      if (!common::text::is_valid_utf8(part.data))
        return std::unexpected("failed to read file_name: stream did not contain valid UTF-8");
      if (auto name = sanitize_upload_filename(part.data)) form.file_name = std::move(name);
    } else if (part.name == "conversation_id") {
      if (!common::text::is_valid_utf8(part.data))
        return std::unexpected("failed to read conversation_id: stream did not contain valid UTF-8");
      // Surrounding white space is no part of the id: " 42 " is kept as "42", and a value of
      // spaces alone counts as absent.
      auto id = common::trim_white_space(part.data);
      if (!id.empty()) form.conversation_id = std::string(id);
    }
  }
  return form;
}

// Returns a plain response instead of a Result, so each failure is wrapped in error_reply() here.
// The checks run from the header to the size, the parts, and then the fields, and nothing is
// stored until all have passed.
asio::awaitable<http::Response> upload_file(State state, http::Request& request, RouteContext& ctx) {
  const auto content_type = request.headers.get("content-type");
  const auto boundary = content_type ? multipart::boundary_of(*content_type) : std::nullopt;
  if (!boundary)
    co_return http::error_reply(
        common::ApiError::BadRequest("Invalid `boundary` for `multipart/form-data` request"));
  // The flag is looked at before parsing, so that the client is told about the size rather than
  // about a malformed form.
  if (request.body_too_large)
    co_return http::error_reply(common::ApiError::BadRequest("multipart error: request body is too large"));
  auto parts = multipart::parse(request.body, *boundary);
  if (!parts) co_return http::error_reply(common::ApiError::BadRequest("multipart error: " + parts.error()));
  auto form = read_upload_form(*parts);
  if (!form) co_return http::error_reply(common::ApiError::BadRequest(form.error()));
  if (!form->data) co_return http::error_reply(common::ApiError::BadRequest("missing 'file' field"));
  // An explicit 'file_name' field wins over the name in the file part: with "report.pdf" in the
  // field and "blob" in the part, the upload is stored under "report.pdf".
  auto name = form->file_name ? form->file_name : form->part_name;
  if (!name)
    co_return http::error_reply(
        common::ApiError::BadRequest("missing file name: provide 'file_name' or a multipart filename"));
  auto stored = co_await state.file_service->create_upload_file(std::move(*name), std::move(*form->data),
                                                                std::move(form->conversation_id));
  if (!stored) co_return http::error_reply(api_error(ctx, stored.error()));
  co_return http::api_reply(api_types::ApiResponse<std::string>::ok(std::move(*stored)));
}

asio::awaitable<Result<http::Response>> start_watch(State state, RouteContext& ctx,
                                                    api::FileWatchRequest body) {
  // Refers to body.file_path without copying it, so the check must be awaited before the path is
  // moved into start_watch().
  auto check = [&] { return validate_path(body.file_path, state.allowed_roots); };
  auto checked = co_await common::async::run_blocking(check);
  // A path that does not resolve is the service's to refuse (404).
  if (!checked && checked.error().kind == FileError::Kind::PathOutsideSandbox)
    co_return std::unexpected(api_error(ctx, std::move(checked.error()).in_field("file_path")));
  FileResult<void> started;
  started = co_await state.watch_service->start_watch(owner_of(ctx), std::move(body.file_path));
  co_return watch_reply(ctx, std::move(started));
}

asio::awaitable<Result<>> stop_watch(State state, RouteContext& ctx, api::FileWatchRequest body) {
  co_return result_of(ctx,
                      co_await state.watch_service->stop_watch(owner_of(ctx), std::move(body.file_path)));
}

asio::awaitable<Result<>> stop_all_watches(State state, RouteContext& ctx) {
  co_return result_of(ctx, co_await state.watch_service->stop_all_watches(owner_of(ctx)));
}

asio::awaitable<Result<http::Response>> start_office_watch(State state, RouteContext& ctx,
                                                           api::WorkspaceOfficeWatchRequest body) {
  // The workspace is passed as its own extra root, so this step does not settle whether it may be
  // used; known_workspace() below does.
  auto check = [&] {
    return validate_path_with_extra_root(body.workspace, state.allowed_roots, body.workspace);
  };
  auto checked = co_await common::async::run_blocking(check);
  if (!checked) co_return std::unexpected(api_error(ctx, checked.error()));
  // Given a copy, because the refusal text and start_office_watch() still need body.workspace.
  const std::optional<std::string> known = co_await known_workspace(state, ctx, body.workspace);
  // Unlike the reading routes, which go on without an unknown workspace, this one refuses: the
  // workspace itself is what would be watched.
  if (!known)
    co_return std::unexpected(api_error(
        ctx,
        FileError::outside_sandbox(fmt::format("path '{}' is outside the allowed sandbox", body.workspace),
                                   "workspace", "access")));
  FileResult<void> started;
  started = co_await state.watch_service->start_office_watch(owner_of(ctx), std::move(body.workspace));
  co_return watch_reply(ctx, std::move(started));
}

asio::awaitable<Result<>> stop_office_watch(State state, RouteContext& ctx,
                                            api::WorkspaceOfficeWatchRequest body) {
  co_return result_of(
      ctx, co_await state.watch_service->stop_office_watch(owner_of(ctx), std::move(body.workspace)));
}

asio::awaitable<Result<api::BrowseDirectoryResponse>> browse_directory(State state, RouteContext& ctx) {
  auto query = common::record::read_query<api::BrowseDirectoryQuery>(ctx.request().query);
  // Read by hand from the query string, since this handler takes no body. The parser's message is
  // shortened to 200 so that a long query does not swell the reply.
  if (!query)
    co_return std::unexpected(common::ApiError::BadRequest(
        "Failed to deserialize query string: " + common::text::truncate_utf8(query.error().message, 200)));
  // Just these two spellings switch it on; "TRUE", "yes" or a missing value leave files out.
  const bool show_files = query->show_files == "1" || query->show_files == "true";
  // Captures by reference the query and the state, which both outlive the call because it is
  // awaited below.
  auto body = [&]() -> FileResult<api::BrowseDirectoryResponse> {
    return browse(query->path, show_files, state.browse_roots.get(), state.allowed_roots.excluded);
  };
  co_return result_of(ctx, co_await detail::on_blocking_pool(body, "browse"));
}

asio::awaitable<Result<http::Response>> get_image_base64(State state, RouteContext& ctx,
                                                         api::GetImageBase64Request body) {
  auto workspace = co_await known_workspace(state, ctx, std::move(body.workspace));
  FileResult<ReplyFile> opened;
  opened = co_await state.file_service->open_image(std::move(body.path), std::move(workspace));
  if (!opened) co_return std::unexpected(api_error(ctx, opened.error()));
  // Adds neither prefix nor Base64: bytes delivered in memory must already be the finished data
  // URL. On the streamed path the file is raw, the head brings the prefix and Base64Pieces does
  // the encoding.
  const auto whole = [](std::string url) {
    return http::api_reply(api_types::ApiResponse<std::string>::ok(std::move(url)));
  };
  // The type as a JSON string's text (without its quotes).
  const std::string type = Json(opened->media_type).dump();
  std::string head = R"({"success":true,"data":"data:)" + type.substr(1, type.size() - 2) + ";base64,";
  std::string tail = R"("})";
  co_return co_await streamed_file_reply<Base64Pieces>(std::move(*opened), std::move(head), std::move(tail),
                                                       whole);
}

asio::awaitable<Result<bool>> create_zip(State state, RouteContext& ctx, api::ZipRequest body) {
  std::vector<ZipEntry> entries;
  entries.reserve(body.files.size());
  for (auto& file : body.files) {
    ZipEntry entry{std::move(file.name), std::move(file.content), {}};
    // Content sent with the entry wins, and a file_path beside it is then ignored.
    if (!entry.content) {
      if (file.file_path) {
        entry.file_path = std::move(*file.file_path);
      } else {
        entry.content.emplace();  // neither: an empty file
      }
    }
    entries.push_back(std::move(entry));
  }
  // The request id is what cancel_zip() takes to name this job while it is running.
  co_return result_of(ctx, co_await state.file_service->create_zip(std::move(body.path), std::move(entries),
                                                                   std::move(body.request_id)));
}

asio::awaitable<Result<bool>> cancel_zip(State state, RouteContext&, api::CancelZipRequest body) {
  // Answers at once with the service's yes or no as data; a false is not an error reply.
  co_return state.file_service->cancel_zip(body.request_id);
}

asio::awaitable<Result<std::string>> fetch_remote_image(State state, RouteContext&,
                                                        api::FetchRemoteImageRequest body) {
  // The result is a success in any case: a refused or failed download arrives as the placeholder
  // image, with its reason in the log only.
  co_return co_await state.file_service->fetch_remote_image(std::move(body.url));
}

// A snapshot call's workspace must be one the server knows; one that does not
// resolve goes on to the service (which says "Workspace not found" or "not
// initialized").
asio::awaitable<std::optional<common::ApiError>> unknown_workspace(State state, const RouteContext& ctx,
                                                                   std::string workspace) {
  // Resolving a path asks the file system and may block, so it runs on the pool; `workspace` is
  // this coroutine's own copy and lives until it is done.
  auto resolves = [&] { return try_canonical(fs::path(workspace)).has_value(); };
  bool exists = false;
  exists = co_await common::async::run_blocking(resolves);
  // None means "not refused" here, so a path that does not resolve and a known workspace both
  // return it; only an existing but unknown one gives an error.
  if (!exists) co_return std::nullopt;
  std::optional<std::string> known;
  known = co_await known_workspace(state, ctx, workspace);
  if (known) co_return std::nullopt;
  co_return api_error(ctx, FileError::outside_sandbox(fmt::format("path '{}' is outside the allowed sandbox",
                                                                  common::text::quoted_start(workspace)),
                                                      "workspace", "access"));
}

api::SnapshotInfoResponse reply_of(SnapshotInfo info) { return {info.mode, std::move(info.branch)}; }

std::vector<api::FileChangeInfoResponse> change_replies(std::vector<FileChangeInfo> changes) {
  std::vector<api::FileChangeInfoResponse> out;
  out.reserve(changes.size());
  for (auto& change : changes)
    out.push_back({std::move(change.file_path), std::move(change.relative_path), change.operation});
  return out;
}

api::SnapshotCompareResponse reply_of(CompareResult result) {
  return {change_replies(std::move(result.staged)), change_replies(std::move(result.unstaged))};
}

// Passes on results that are already fit for a reply. For SnapshotInfo and CompareResult the plain
// functions above win over this template. A further overload has to stand above SnapshotReply, or
// the templates below will not find it.
template <class T>
T reply_of(T value) {
  return value;
}

template <class T>
struct SnapshotReply {
  using type = decltype(reply_of(std::declval<T>()));
};
// void needs its own case because reply_of() cannot be called with a void argument.
template <>
struct SnapshotReply<void> {
  using type = void;
};

// The service's operation on the fields of the route's body.
template <class Operation, class Body>
auto start_snapshot_call(ISnapshotService& service, Operation operation, Body& body) {
  // This case must come first: the discard body also has a file_path, so the next branch would
  // match it and leave out the operation argument. The body's fields are moved, so it is spent
  // after this call.
  if constexpr (std::is_same_v<Body, api::SnapshotDiscardRequest>) {
    return (service.*operation)(std::move(body.workspace), std::move(body.file_path), body.operation);
  } else if constexpr (requires { body.file_path; }) {
    return (service.*operation)(std::move(body.workspace), std::move(body.file_path));
  } else {
    return (service.*operation)(std::move(body.workspace));
  }
}

// FileResult<T> of an operation.
template <auto Operation, class Body>
using SnapshotOutcome = typename decltype(start_snapshot_call(std::declval<ISnapshotService&>(), Operation,
                                                              std::declval<Body&>()))::value_type;

// A snapshot route: the workspace checked, then the operation, its result
// as the reply's data.
template <auto Operation, class Body>
asio::awaitable<Result<typename SnapshotReply<typename SnapshotOutcome<Operation, Body>::value_type>::type>>
snapshot_call(State state, RouteContext& ctx, Body body) {
  std::optional<common::ApiError> refused;
  // Gets a copy of the workspace, because the operation below still takes the original out of the
  // body.
  refused = co_await unknown_workspace(state, ctx, body.workspace);
  if (refused) co_return std::unexpected(std::move(*refused));
  SnapshotOutcome<Operation, Body> outcome;
  outcome = co_await start_snapshot_call(*state.snapshot_service, Operation, body);
  if (!outcome) co_return std::unexpected(api_error(ctx, outcome.error()));
  // Decided at compile time, since a void outcome has no value to hand to reply_of().
  if constexpr (std::is_void_v<typename SnapshotOutcome<Operation, Body>::value_type>) {
    co_return Result<>();
  } else {
    co_return reply_of(std::move(*outcome));
  }
}

}  // namespace routes

void file_upload_routes(http::StateGroup<FileRouterState> group) {
  // A group of its own, so that the larger or smaller body limit of uploads does not touch the
  // routes in file_routes().
  group.body_limit(kUploadBodyLimit).post("/api/fs/upload", routes::upload_file);
}

void file_routes(http::StateGroup<FileRouterState> group) {
  namespace api = api_types::file;
  using routes::snapshot_call;
  // Browsing is the one GET and takes its parameters from the query string; the other routes are
  // POST. For a snapshot route the operation and the body type are fixed at compile time, and the
  // body's fields must fit the operation's parameters as start_snapshot_call() passes them:
  // workspace alone, workspace and file path, or these two and the operation.
  group.get("/api/fs/browse", routes::browse_directory)
      .post("/api/fs/dir", routes::get_files_by_dir)
      .post("/api/fs/list", routes::list_workspace_files)
      .post("/api/fs/metadata", routes::get_file_metadata)
      .post("/api/fs/read", routes::read_file)
      .post("/api/fs/read-buffer", routes::read_file_buffer)
      .post("/api/fs/write", routes::write_file)
      .post("/api/fs/remove", routes::remove_entry)
      .post("/api/fs/rename", routes::rename_entry)
      .post("/api/fs/copy", routes::copy_files)
      .post("/api/fs/temp", routes::create_temp_file)
      .post("/api/fs/image-base64", routes::get_image_base64)
      .post("/api/fs/fetch-remote-image", routes::fetch_remote_image)
      .post("/api/fs/zip", routes::create_zip)
      .post("/api/fs/zip/cancel", routes::cancel_zip)
      .post("/api/fs/watch/start", routes::start_watch)
      .post("/api/fs/watch/stop", routes::stop_watch)
      .post("/api/fs/watch/stop-all", routes::stop_all_watches)
      .post("/api/fs/office-watch/start", routes::start_office_watch)
      .post("/api/fs/office-watch/stop", routes::stop_office_watch)
      .post("/api/fs/snapshot/init", snapshot_call<&ISnapshotService::init, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/info",
            snapshot_call<&ISnapshotService::get_info, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/compare",
            snapshot_call<&ISnapshotService::compare, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/baseline",
            snapshot_call<&ISnapshotService::get_baseline_content, api::SnapshotBaselineRequest>)
      .post("/api/fs/snapshot/stage", snapshot_call<&ISnapshotService::stage_file, api::SnapshotStageRequest>)
      .post("/api/fs/snapshot/stage-all",
            snapshot_call<&ISnapshotService::stage_all, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/unstage",
            snapshot_call<&ISnapshotService::unstage_file, api::SnapshotStageRequest>)
      .post("/api/fs/snapshot/unstage-all",
            snapshot_call<&ISnapshotService::unstage_all, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/discard",
            snapshot_call<&ISnapshotService::discard_file, api::SnapshotDiscardRequest>)
      .post("/api/fs/snapshot/reset",
            snapshot_call<&ISnapshotService::reset_file, api::SnapshotDiscardRequest>)
      .post("/api/fs/snapshot/branches",
            snapshot_call<&ISnapshotService::get_branches, api::SnapshotWorkspaceRequest>)
      .post("/api/fs/snapshot/dispose",
            snapshot_call<&ISnapshotService::dispose, api::SnapshotWorkspaceRequest>);
}

}  // namespace mirbex::file
