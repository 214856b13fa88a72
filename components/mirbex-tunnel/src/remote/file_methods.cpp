#include "mirbex/tunnel/remote/file_methods.hpp"

#include <compare>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/confined_fs/order.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "remote/job_method.hpp"

namespace mirbex::tunnel::remote {

namespace file_jobs_impl {
using namespace method_kit;
namespace {

namespace cfs = confined_fs;

// A listing page is a list answer like any other.
static_assert(kFilePageBytes == kListBudget);

template <class T>
using Answer = std::expected<T, RpcError>;

struct Deps {
  std::shared_ptr<FilePort> files;
  std::shared_ptr<rpc::DeviceAllowances> allowances;
};

// The path asked for: its text as given and, unless it is hidden, its parse.
struct AskedPath {
  std::string text;
  std::optional<cfs::RequestPath> parsed;  // none: hidden
};

std::expected<AskedPath, RpcError> asked_path(Params& p, bool allow_empty) {
  auto v = allow_empty ? p.opt_text("path", kMaxFilePath) : p.opt_string("path", kMaxFilePath);
  if (!v) return std::unexpected(v.error());
  if (!*v && !allow_empty) return p.refused_at("path");
  AskedPath out{v->value_or(std::string()), std::nullopt};
  if (out.text.size() > kMaxFilePath) return p.refused_at("path");
  auto parsed = cfs::RequestPath::parse(out.text, allow_empty);
  if (!parsed) {
    if (parsed.error() == cfs::PathRefusal::Malformed) return p.refused_at("path");
  } else {
    out.parsed = std::move(*parsed);
  }
  return out;
}

RpcError refusal(cfs::FsRefusal refused) {
  switch (refused) {
    case cfs::FsRefusal::NotFound:
      return RpcError(ErrorCode::NotFound);
    case cfs::FsRefusal::Unavailable:
      return RpcError(ErrorCode::Unavailable);
    case cfs::FsRefusal::TooLarge:
      break;
  }
  return RpcError(ErrorCode::NotAllowed);
}

// Runs `work` (given the opened root) on the blocking pool once the device
// and the process have a place for it; both places go with the blocking
// task and come back when its work is done, however the call ends.
template <class T, class Work>
boost::asio::awaitable<Answer<T>> file_job(std::shared_ptr<rpc::DeviceAllowances> allowances, DeviceId device,
                                           std::string root_path, Work work) {
  Permit device_place;
  device_place = co_await allowances->wait_file_job_place(device);
  std::optional<Permit> shared_place;
  shared_place = co_await file_jobs()->acquire(1);
  auto job = [device_place = std::move(device_place), shared_place = std::move(shared_place),
              root_path = std::move(root_path),
              work = std::move(work)]() mutable -> std::expected<T, cfs::FsRefusal> {
    std::expected<T, cfs::FsRefusal> out = std::unexpected(cfs::FsRefusal::Unavailable);
    {
      auto root = cfs::Root::open_verified(root_path);
      if (!root) {
        out = std::unexpected(root.error());
      } else {
        out = work(*root);
      }
    }
    shared_place.reset();
    device_place.release();
    return out;
  };
  std::optional<std::expected<T, cfs::FsRefusal>> done;
  try {
    done.emplace(co_await common::async::run_blocking(job));
  } catch (...) {
    done.reset();
  }
  if (!done) co_return std::unexpected(RpcError::internal("a file job did not finish"));
  if (!*done) co_return std::unexpected(refusal(done->error()));
  co_return std::move(**done);
}

catalog::FileEntry entry_of(const cfs::RawEntry& raw) {
  catalog::FileEntry e;
  e.name = raw.name;
  switch (raw.kind) {
    case cfs::EntryKind::File:
      e.kind = catalog::FileKind::File;
      e.size = raw.size.value_or(0);
      e.modified_at = raw.modified_ms;
      break;
    case cfs::EntryKind::Dir:
      e.kind = catalog::FileKind::Dir;
      e.modified_at = raw.modified_ms;
      break;
    case cfs::EntryKind::Other:
      e.kind = catalog::FileKind::Other;
      break;
  }
  return e;
}

// ---- file.list ----

struct ListAsk {
  std::string session_id;
  AskedPath path;
  std::optional<cfs::ListCursor> cursor;
  std::uint64_t scope = 0;
  std::uint64_t limit = kDefaultListLimit;
};

Step list_job(std::shared_ptr<const Deps> deps, ListAsk ask, Call call) {
  call.audit_object(rpc::AuditObject::at_path(ask.session_id, ask.path.text));
  if (!ask.path.parsed) co_return std::unexpected(RpcError(ErrorCode::NotFound));
  PortResult<std::string> root;
  root = co_await deps->files->root_of(ask.session_id);
  if (!root) co_return std::unexpected(port_failure(root.error()));
  auto work = [path = *ask.path.parsed](const cfs::Root& opened) { return opened.list(path); };
  // The job's awaitable is made before it is awaited, so that the work's
  // lambda is no temporary of the co_await.
  auto job = file_job<std::vector<cfs::RawEntry>>(deps->allowances, call.device(), std::move(*root),
                                                  std::move(work));
  Answer<std::vector<cfs::RawEntry>> listed;
  listed = co_await std::move(job);
  if (!listed) co_return std::unexpected(listed.error());

  std::size_t from = 0;
  if (ask.cursor) {
    const bool cursor_non_dir = ask.cursor->non_dir != 0;
    while (from < listed->size()) {
      const auto& e = (*listed)[from];
      const bool non_dir = e.kind != cfs::EntryKind::Dir;
      if (cfs::entry_order(non_dir, e.name, cursor_non_dir, ask.cursor->name) ==
          std::strong_ordering::greater)
        break;
      ++from;
    }
  }
  const std::size_t remaining = listed->size() - from;
  const bool more = remaining > ask.limit;
  const std::size_t take = more ? static_cast<std::size_t>(ask.limit) : remaining;
  std::vector<PageItem> items;
  items.reserve(take);
  for (std::size_t i = from; i < from + take; ++i) {
    const auto& e = (*listed)[i];
    const cfs::ListCursor at{e.name, ask.scope,
                             static_cast<std::uint8_t>(e.kind == cfs::EntryKind::Dir ? 0 : 1)};
    items.push_back(PageItem{entry_of(e).to_json(), cfs::ListCursor::encode(at)});
  }
  std::optional<std::string> next;
  if (!items.empty()) next = items.back().cursor;
  co_return page_json(std::move(items), more, std::move(next), false);
}

std::expected<ListAsk, RpcError> list_ask_of(Params& p) {
  ListAsk ask;
  auto session = id(p, "session_id");
  if (!session) return std::unexpected(session.error());
  ask.session_id = std::move(*session);
  auto path = asked_path(p, true);
  if (!path) return std::unexpected(path.error());
  ask.path = std::move(*path);
  auto cursor = p.opt_string("cursor", kMaxFileCursor);
  if (!cursor) return std::unexpected(cursor.error());
  auto limit = opt_count(p, "limit", 1, kMaxListLimit, kDefaultListLimit);
  if (!limit) return std::unexpected(limit.error());
  ask.limit = *limit;
  if (ask.path.parsed) {
    ask.scope = cfs::ListCursor::scope_of(ask.session_id, *ask.path.parsed);
    if (*cursor) {
      ask.cursor = cfs::ListCursor::decode(**cursor, ask.scope);
      if (!ask.cursor) return p.refused_at("cursor");
    }
  }
  return ask;
}

// ---- file.read ----

struct ReadAsk {
  std::string session_id;
  AskedPath path;
  std::uint64_t offset = 0;
  std::uint32_t max_bytes = kMaxReadBytes;
};

Step read_job(std::shared_ptr<const Deps> deps, ReadAsk ask, Call call) {
  call.audit_object(rpc::AuditObject::at_path(ask.session_id, ask.path.text));
  if (auto paid = deps->allowances->take_read_bytes(call.device(), ask.max_bytes); !paid)
    co_return std::unexpected(paid.error());
  if (!ask.path.parsed) co_return std::unexpected(RpcError(ErrorCode::NotFound));
  PortResult<std::string> root;
  root = co_await deps->files->root_of(ask.session_id);
  if (!root) co_return std::unexpected(port_failure(root.error()));
  auto work = [path = *ask.path.parsed, offset = ask.offset, max = ask.max_bytes](const cfs::Root& opened) {
    return opened.read(path, offset, max);
  };
  auto job = file_job<cfs::Slice>(deps->allowances, call.device(), std::move(*root), std::move(work));
  Answer<cfs::Slice> slice;
  slice = co_await std::move(job);
  if (!slice) co_return std::unexpected(slice.error());
  Json answer = Json::object({{"data", common::base64::encode_url_unpadded(slice->bytes)},
                              {"eof", slice->eof},
                              {"offset", slice->offset},
                              {"size", slice->size}});
  if (slice->modified_ms) answer["modified_at"] = *slice->modified_ms;
  co_return answer;
}

std::expected<ReadAsk, RpcError> read_ask_of(Params& p) {
  ReadAsk ask;
  auto session = id(p, "session_id");
  if (!session) return std::unexpected(session.error());
  ask.session_id = std::move(*session);
  auto path = asked_path(p, false);
  if (!path) return std::unexpected(path.error());
  ask.path = std::move(*path);
  auto offset = opt_count(p, "offset", 0, std::numeric_limits<std::uint64_t>::max(), 0);
  if (!offset) return std::unexpected(offset.error());
  ask.offset = *offset;
  auto max = opt_count(p, "max_bytes", 1, kMaxReadBytes, kMaxReadBytes);
  if (!max) return std::unexpected(max.error());
  ask.max_bytes = static_cast<std::uint32_t>(*max);
  return ask;
}

}  // namespace
}  // namespace file_jobs_impl

const std::shared_ptr<Budget>& file_jobs() {
  static const std::shared_ptr<Budget> places = Budget::make(kFileJobs);
  return places;
}

std::vector<std::shared_ptr<const rpc::Method>> file_methods(
    std::shared_ptr<FilePort> files, std::shared_ptr<rpc::DeviceAllowances> allowances) {
  auto deps = std::make_shared<const file_jobs_impl::Deps>(
      file_jobs_impl::Deps{std::move(files), std::move(allowances)});
  return {method_kit::job_method(rpc::MethodSpec{"file.list", 1, false, false, false}, deps,
                                 file_jobs_impl::list_ask_of, file_jobs_impl::list_job),
          method_kit::job_method(rpc::MethodSpec{"file.read", 1, false, false, false}, deps,
                                 file_jobs_impl::read_ask_of, file_jobs_impl::read_job)};
}

}  // namespace mirbex::tunnel::remote
