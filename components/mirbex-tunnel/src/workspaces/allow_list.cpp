/*
 * Keeps the list of directories offered as workspaces: it resolves a directory to its real path,
 * decides whether that path may be recorded, stores it and builds the items shown to clients. An
 * added path is opened, resolved and checked before a row is written, and a listing resolves the
 * stored paths again, so an item's valid flag tells the state of the disk at that moment. Paths
 * are compared and shortened by components rather than as raw text. The list itself holds no rows;
 * they are read from the repository for each operation, and WorkspaceCell hands the one list to
 * its users.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "noise/primitives.hpp"
#include "workspaces/form.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::tunnel {

namespace path_form {

// Splits on '/', dropping empty and "." parts but keeping "..". An absolute path starts with an
// empty component, which sets it apart from a relative one: "/a//b/./c/" gives "", "a", "b", "c",
// while "a/b" gives "a", "b". The views point into the text passed in, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  if (text.starts_with('/')) parts.emplace_back();
  while (at < text.size()) {
    // Without a further slash, find returns npos and min brings it down to the text's size, so the
    // last part is taken whole and the loop ends.
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// Compares whole components, so "/home/ann" leads "/home/ann/src" but not "/home/anna". A path
// also leads itself. The size check must come first, as equal would otherwise read past the end of
// the shorter list.
bool leads(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

constexpr std::string_view kVerbatim = "\\\\?\\";
constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";

bool is_verbatim_unc(std::string_view text) { return text.starts_with(kVerbatimUnc); }

// The UNC form is tested first because the plain prefix is also the start of it. \\?\UNC\srv\share
// becomes \\srv\share, and \\?\C:\x becomes C:\x; other text is returned unchanged.
std::string without_verbatim(std::string_view text) {
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + std::string(text.substr(kVerbatimUnc.size()));
  if (text.starts_with(kVerbatim)) return std::string(text.substr(kVerbatim.size()));
  return std::string(text);
}

}  // namespace path_form

namespace {

constexpr std::size_t kMaxWorkspaceNameChars = 80;
constexpr std::size_t kMaxDisplayChars = 1024;
// The number of times add tries to insert its row when the entry it collided with is gone by the
// time it is looked up.
constexpr int kAddAttempts = 2;

// The text without NUL characters, cut at its start to `limit` characters
// ("…" and the last limit - 1 of them) when longer.
std::string truncate_chars_start(std::string_view text, std::size_t limit) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\0') clean.push_back(c);
  }
  if (common::text::utf8_length(clean) <= limit) return clean;
  // The cut is made at the start because the end of a path tells more about which directory is
  // meant. With a limit of 1024, a text of 1500 characters keeps its last 1023 after the ellipsis.
  // Characters are counted, not bytes, so none is split.
  return "…" + std::string(common::text::utf8_last_chars(clean, limit - 1));
}

// "w_" and 12 bytes from the system random source in base64url.
std::optional<std::string> new_workspace_id() {
  std::array<std::uint8_t, 12> bytes{};
  if (!noise::primitive::random_bytes(bytes)) return std::nullopt;
  return "w_" + b64u::encode(bytes);
}

TunnelError storage_failed(db::DbError error) { return TunnelError::storage(std::move(error)); }

}  // namespace

// Opens the directory and asks the system for the path of the open descriptor, so symbolic links
// and ".." are already resolved in the result and the path belongs to the very directory that was
// opened. Failures come back as error codes; nothing is thrown for a missing directory.
std::expected<fs::path, std::error_code> resolve_dir(const fs::path& path) {
  const auto& text = path.native();
  // A NUL would end the name early: the directory named would not be the one offered.
  if (text.empty() || text.find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // O_DIRECTORY makes the open fail for anything but a directory, and O_CLOEXEC keeps the
  // descriptor from programs started meanwhile. errno is read right after the call, before
  // something else can overwrite it.
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const common::UniqueFd dir(fd);
  auto real = common::descriptor_path(dir.get());
  // The name was short enough to open; the directory's own path is not.
  if (!real && real.error() == ENAMETOOLONG)
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  if (!real) return std::unexpected(std::error_code(real.error(), std::generic_category()));
  struct stat info {};
  // A directory removed while open has no path of its own any more.
  if (!real->native().starts_with('/') || ::fstat(dir.get(), &info) != 0 || info.st_nlink == 0)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::move(*real);
}

// A stored path is valid while it still resolves to exactly itself. If /srv/app is replaced by a
// link to /srv/new, it resolves to /srv/new and the answer is false, as it is for a directory that
// is gone or cannot be opened.
bool still_itself(const fs::path& path) {
  const auto real = resolve_dir(path);
  return real && real->native() == path.native();
}

std::string_view workspace_refusal_code(WorkspaceRefusal refusal) {
  switch (refusal) {
    case WorkspaceRefusal::NotDirectory:
      return "workspace_not_directory";
    case WorkspaceRefusal::PathTooLong:
      return "workspace_path_too_long";
    case WorkspaceRefusal::Unselectable:
      return "workspace_unselectable";
    case WorkspaceRefusal::Unavailable:
      // Shares the return after the switch, which also gives a value outside the enumeration a
      // code.
      break;
  }
  return "unavailable";
}

// Refuses rather than repairs: a changed path would name another directory. The limit is in bytes,
// unlike the display limits above, and a path of exactly kMaxWorkspacePath bytes is accepted.
std::expected<std::string, WorkspaceRefusal> recordable(const fs::path& path) {
  const auto& text = path.native();
  if (!common::text::is_valid_utf8(text)) return std::unexpected(WorkspaceRefusal::NotDirectory);
  if (text.size() > kMaxWorkspacePath) return std::unexpected(WorkspaceRefusal::PathTooLong);
  return text;
}

// Equality of spelling only; the disk is not consulted, so a link and its target differ here.
// "/a/b/" and "/a//b" are alike, "/a/../b" and "/b" are not. Text that is not valid UTF-8 is alike
// to nothing, not even to itself.
bool spelled_alike(std::string_view a, std::string_view b) {
  if (!common::text::is_valid_utf8(a) || !common::text::is_valid_utf8(b)) return false;
  const std::string left = path_form::without_verbatim(a);
  const std::string right = path_form::without_verbatim(b);
  return path_form::components(left) == path_form::components(right);
}

// The pointers refer to elements of rows, so the vector must stay alive and unchanged while they
// are used.
std::vector<const db::TunnelWorkspaceRow*> spelled_as(const std::vector<db::TunnelWorkspaceRow>& rows,
                                                      std::string_view path) {
  std::vector<const db::TunnelWorkspaceRow*> found;
  for (const auto& row : rows) {
    if (spelled_alike(row.real_path, path)) found.push_back(&row);
  }
  return found;
}

WorkspaceAllowList::WorkspaceAllowList(std::shared_ptr<const db::ITunnelRepository> repo,
                                       WorkspaceGuards guards)
    : repo_(std::move(repo)), guards_(std::move(guards)), display_home_(guards_.home_real) {}

WorkspaceAllowList::Result<std::vector<db::TunnelWorkspaceRow>> WorkspaceAllowList::sorted_rows() const {
  std::expected<std::vector<db::TunnelWorkspaceRow>, db::DbError> rows;
  rows = co_await repo_->workspace_list();
  if (!rows) co_return std::unexpected(storage_failed(std::move(rows.error())));
  // Equal positions are possible, as add shows at the upper end of the range, so the id decides
  // between them and the order stays the same from one listing to the next.
  std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });
  co_return std::move(*rows);
}

// Checks the paths in one blocking job and pairs the answers with the rows by index, so check_all
// must return one answer per path in the same order. The job gets its own copy of the paths and
// needs neither the rows nor this object.
WorkspaceAllowList::Result<std::vector<WorkspaceItem>> WorkspaceAllowList::checked(
    std::vector<db::TunnelWorkspaceRow> rows) const {
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const auto& row : rows) paths.push_back(row.real_path);
  auto check_all = [paths = std::move(paths)] {
    std::vector<bool> found;
    found.reserve(paths.size());
    for (const auto& path : paths) found.push_back(still_itself(path));
    return found;
  };
  std::expected<std::vector<bool>, TunnelError> checks;
  checks = co_await blocking(std::move(check_all));
  if (!checks) co_return std::unexpected(std::move(checks.error()));
  std::vector<WorkspaceItem> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) items.push_back(item(rows[i], (*checks)[i]));
  co_return items;
}

WorkspaceAllowList::Result<std::vector<WorkspaceItem>> WorkspaceAllowList::listing() const {
  std::expected<std::vector<db::TunnelWorkspaceRow>, TunnelError> rows;
  rows = co_await sorted_rows();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::expected<std::vector<WorkspaceItem>, TunnelError> items;
  items = co_await checked(std::move(*rows));
  co_return items;
}

WorkspaceAllowList::Result<std::vector<WorkspaceItem>> WorkspaceAllowList::valid() const {
  std::expected<std::vector<WorkspaceItem>, TunnelError> items;
  items = co_await listing();
  if (!items) co_return items;
  std::erase_if(*items, [](const WorkspaceItem& entry) { return !entry.valid; });
  co_return items;
}

// The comparison of spellings comes first, so the disk is touched only for rows that match. The
// matching rows are copied because spelled_as returns pointers into a vector local to this call.
WorkspaceAllowList::Result<std::vector<WorkspaceItem>> WorkspaceAllowList::valid_spelled_as(
    std::string path) const {
  std::expected<std::vector<db::TunnelWorkspaceRow>, TunnelError> rows;
  rows = co_await sorted_rows();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<db::TunnelWorkspaceRow> matching;
  for (const auto* row : spelled_as(*rows, path)) matching.push_back(*row);
  std::expected<std::vector<WorkspaceItem>, TunnelError> items;
  items = co_await checked(std::move(matching));
  if (!items) co_return items;
  std::erase_if(*items, [](const WorkspaceItem& entry) { return !entry.valid; });
  co_return items;
}

// Goes from cheap refusals to storage: resolve, check that the path can be recorded, check that it
// may be selected, then insert. The stored path is the resolved one, so adding a link records its
// target. Adding a directory that is already listed is no error; the stored entry is returned,
// marked as existing.
asio::awaitable<WorkspaceAllowList::AddResult> WorkspaceAllowList::add(std::string path) const {
  using Failure = std::variant<WorkspaceRefusal, TunnelError>;
  auto resolve = [path = std::move(path)] { return resolve_dir(path); };
  std::expected<std::expected<fs::path, std::error_code>, TunnelError> resolved;
  resolved = co_await blocking(std::move(resolve));
  if (!resolved) co_return std::unexpected(Failure(std::move(resolved.error())));
  // Two layers of error: the outer one, handled above, means the job itself failed; this one means
  // that the directory could not be resolved and becomes a refusal.
  if (!*resolved) {
    // A real path the system cannot report is longer than any that is kept.
    const bool too_long = resolved->error() == std::errc::value_too_large;
    co_return std::unexpected(
        Failure(too_long ? WorkspaceRefusal::PathTooLong : WorkspaceRefusal::NotDirectory));
  }
  const fs::path real = std::move(**resolved);
  auto text = recordable(real);
  if (!text) co_return std::unexpected(Failure(text.error()));
  // Judged on the resolved path, so a link cannot be used to reach a directory that the guards
  // exclude.
  if (path_form::is_verbatim_unc(*text) || guards_.unselectable(real))
    co_return std::unexpected(Failure(WorkspaceRefusal::Unselectable));

  auto id = new_workspace_id();
  if (!id) co_return std::unexpected(Failure(TunnelError::random_unavailable()));
  std::expected<std::vector<db::TunnelWorkspaceRow>, db::DbError> rows;
  rows = co_await repo_->workspace_list();
  if (!rows) co_return std::unexpected(Failure(storage_failed(std::move(rows.error()))));
  db::TunnelWorkspaceRow row;
  row.id = std::move(*id);
  row.real_path = std::move(*text);
  row.position = 0;
  if (!rows->empty()) {
    // New entries go to the end: positions 0, 1 and 4 give 5, and an empty list gives 0. At the
    // largest value the position is repeated, because adding one would overflow; the id then
    // settles the order.
    const auto largest = std::ranges::max_element(*rows, {}, &db::TunnelWorkspaceRow::position)->position;
    row.position = largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
  }
  row.created_at = common::now_ms();

  std::optional<Added> added;
  // An empty optional from workspace_add means the row was inserted; an id names the entry already
  // there. That entry is read back so its own name and position are returned. If it was removed in
  // between, nothing is found and the insert is tried again; after the second miss the answer is
  // Unavailable.
  for (int attempt = 0; attempt < kAddAttempts && !added; ++attempt) {
    std::expected<std::optional<std::string>, db::DbError> existing;
    existing = co_await repo_->workspace_add(row);
    if (!existing) co_return std::unexpected(Failure(storage_failed(std::move(existing.error()))));
    if (!existing->has_value()) {
      added = Added{item(row, true), false};
      break;
    }
    const std::string existing_id = std::move(**existing);
    rows = co_await repo_->workspace_list();
    if (!rows) co_return std::unexpected(Failure(storage_failed(std::move(rows.error()))));
    for (const auto& stored : *rows) {
      if (stored.id == existing_id) {
        added = Added{item(stored, true), true};
        break;
      }
    }
  }
  if (!added) co_return std::unexpected(Failure(WorkspaceRefusal::Unavailable));
  co_return std::move(*added);
}

// Returns the repository's answer: false is a normal result and not an error, so the caller
// decides what it means.
WorkspaceAllowList::Result<bool> WorkspaceAllowList::remove(std::string id) const {
  std::expected<bool, db::DbError> removed;
  removed = co_await repo_->workspace_remove(std::move(id));
  if (!removed) co_return std::unexpected(storage_failed(std::move(removed.error())));
  co_return *removed;
}

// Builds the item from the row alone, without touching the disk; the caller supplies valid.
WorkspaceItem WorkspaceAllowList::item(const db::TunnelWorkspaceRow& row, bool valid) const {
  WorkspaceItem out;
  out.id = row.id;
  out.real_path = row.real_path;
  out.valid = valid;

  const auto form = path_form::components(row.real_path);
  std::string_view last;
  // The root has a single empty component and a path ending in ".." has no name of its own, so
  // both fall back to the whole path as the name: "/" is shown as "/".
  const bool has_last = !form.empty() && !form.back().empty() && form.back() != "..";
  if (has_last) last = form.back();
  std::string name = has_last && common::text::is_valid_utf8(last) ? std::string(last) : row.real_path;
  name = common::text::utf8_lossy(name);
  // A name of 100 characters becomes its first 79 and an ellipsis, 80 in all. Here the end is cut,
  // as the start of a name identifies it better.
  if (common::text::utf8_length(name) > kMaxWorkspaceNameChars)
    name = std::string(common::text::utf8_first_chars(name, kMaxWorkspaceNameChars - 1)) + "…";
  out.name = std::move(name);

  const std::string shown = path_form::without_verbatim(row.real_path);
  std::string display = shown;
  if (display_home_ && common::text::is_valid_utf8(display_home_->native())) {
    const std::string home = path_form::without_verbatim(display_home_->native());
    const auto home_form = path_form::components(home);
    const auto path_form_parts = path_form::components(shown);
    // With the home /home/ann, the path /home/ann/src/x is shown as "~/src/x" and the home itself
    // as "~". The remaining parts are joined again from the components, so repeated slashes do not
    // appear. real_path in the item keeps the full path.
    if (path_form::leads(home_form, path_form_parts)) {
      display = "~";
      for (std::size_t i = home_form.size(); i < path_form_parts.size(); ++i) {
        display.push_back('/');
        display.append(path_form_parts[i]);
      }
    }
  }
  out.path_display = truncate_chars_start(common::text::utf8_lossy(display), kMaxDisplayChars);
  return out;
}

// The first list stays for good: a later call returns false and leaves it in place, so users that
// already hold it and those that ask later work with the same one.
bool WorkspaceCell::set(std::shared_ptr<const WorkspaceAllowList> list) {
  const std::lock_guard lock(mutex_);
  if (list_) return false;
  list_ = std::move(list);
  return true;
}

// Null until set has succeeded. The pointer is copied under the lock, and the caller's copy keeps
// the list alive after the lock is released.
std::shared_ptr<const WorkspaceAllowList> WorkspaceCell::get() const {
  const std::lock_guard lock(mutex_);
  return list_;
}

}  // namespace mirbex::tunnel
