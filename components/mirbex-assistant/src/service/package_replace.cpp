// The install of a package file over an assistant of the same id
// ("overwrite"). Before it changes anything it writes a journal in a folder
// of the staging folder: the old assistant's rows as they are stored and the
// names of its files, which it then moves into that folder. The journal goes
// once the new assistant is complete, its definition written last; a failed
// install puts the old one back from it, and so does the next start after
// the end of the process cut the install short. A start that finds the new
// definition written keeps the new assistant and drops what was set aside.

#include <algorithm>
#include <array>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/package/assistant.hpp"
#include "service/journal.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace fs = std::filesystem;

namespace detail {

// A package replace as its journal keeps it.
struct ReplaceJournal {
  fs::path folder;
  std::string id;
  // The old assistant's rows, as read before the replace changed anything.
  db::StoredAssistantRows rows;
  // The names of the old assistant's files in each of its folders (in the
  // order of replaced_folders), each set aside under that folder's name.
  std::array<std::vector<std::string>, 3> files;
  // Once the replace is being undone, it is undone whatever the next start
  // finds.
  bool putting_back = false;
};

}  // namespace detail

namespace {

using detail::ReplaceJournal;

std::string shown_path(const fs::path& path) { return common::text::utf8_lossy(path.string()); }

// The folders whose files of the old assistant are set aside, by the name of
// the folder they wait in.
std::array<std::pair<const char*, fs::path>, 3> replaced_folders(const AssistantService& service) {
  return {{{"rules", service.user_rules_dir()},
           {"skills", service.user_skills_dir()},
           {"avatars", service.user_avatars_dir()}}};
}

AssistantResult<> write_replace_journal(const ReplaceJournal& journal,
                                        const std::array<std::pair<const char*, fs::path>, 3>& folders) {
  Json files = Json::object();
  for (std::size_t i = 0; i < folders.size(); ++i) files[folders[i].first] = journal.files[i];
  const Json text = {
      {detail::kReplacedKey, journal.id},
      {"rows", common::record::write_json(journal.rows)},
      {"files", std::move(files)},
      {"putting_back", journal.putting_back},
  };
  return detail::write_journal(journal.folder, text, "write the journal of a package install");
}

// The journal in `folder` when it is a package replace's; none when it is
// another's (an update's), an error when it cannot be read.
std::optional<AssistantResult<ReplaceJournal>> read_replace_journal(
    const fs::path& folder, const std::array<std::pair<const char*, fs::path>, 3>& folders) {
  const auto failed = [](std::string error) {
    return std::optional<AssistantResult<ReplaceJournal>>(
        std::unexpected(AssistantError::internal(std::move(error))));
  };
  auto text = common::read_private_file(folder / detail::kJournal, detail::kJournalLimit);
  if (!text) return failed(text.error().to_string());
  const auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->is_object() || !parsed->contains(detail::kReplacedKey)) return std::nullopt;
  const auto id = detail::journal_text_of(*parsed, detail::kReplacedKey);
  if (!id || id->empty()) return failed("the journal names no assistant");
  ReplaceJournal journal{folder, *id, {}, {}, parsed->value("putting_back", false)};
  auto rows = common::record::read_json<db::StoredAssistantRows>(parsed->value("rows", Json::object()));
  if (!rows) return failed("the rows of the journal: " + rows.error().message);
  journal.rows = std::move(*rows);
  const Json files = parsed->value("files", Json::object());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (const auto& name : files.value(folders[i].first, Json::array())) {
      if (!name.is_string() || !detail::is_own_file_name(name.get<std::string>(), *id))
        return failed("the journal names a file that is not the assistant's");
      journal.files[i].push_back(name.get<std::string>());
    }
  }
  return journal;
}

}  // namespace

AssistantAwaitable<> AssistantService::replace_with_package(
    std::string target, std::shared_ptr<const package::AssistantPackage> pkg,
    std::optional<std::string> preferred_locale) {
  const auto folders = replaced_folders(*this);
  ReplaceJournal journal{
      market_staging_dir() / common::generate_prefixed_id("replaced"), target, {}, {}, false};
  // The old rows as they are stored, read before anything changes.
  auto rows = co_await db::read_assistant_rows(pool_, target);
  if (!rows) co_return std::unexpected(AssistantError::from_db(rows.error()));
  journal.rows = std::move(*rows);
  // The old files: its rule and skill files, and its avatars.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& folder = folders[i].second;
    if (folder == user_avatars_dir()) {
      for (const auto extension : kAvatarExtensions) {
        auto path = assistant_avatar_path(folder, target, extension);
        std::error_code ec;
        if (path && fs::is_regular_file(fs::symlink_status(*path, ec)))
          journal.files[i].push_back(path->filename().string());
      }
      continue;
    }
    for (const auto& path : co_await own_md_files(folder, target))
      journal.files[i].push_back(path.filename().string());
  }

  // The journal goes first: whatever ends the process from here on, the
  // next start finds what to put back (undo_interrupted_replaces).
  if (auto kept = write_replace_journal(journal, folders); !kept) {
    detail::remove_staging(journal.folder);
    co_return std::unexpected(std::move(kept.error()));
  }
  std::string failure;
  for (std::size_t i = 0; i < folders.size() && failure.empty(); ++i) {
    const auto aside = journal.folder / folders[i].first;
    for (const auto& name : journal.files[i]) {
      if (auto made = common::create_private_directories(aside); !made) {
        failure = made.error().reason();
        break;
      }
      std::error_code ec;
      fs::rename(folders[i].second / name, aside / name, ec);
      if (ec) {
        failure = ec.message();
        break;
      }
    }
  }
  if (!failure.empty()) {
    co_await put_back_replaced(std::move(journal));
    co_return std::unexpected(
        AssistantError::internal("set aside a file of the replaced assistant: " + failure));
  }
  // The moves are on disk before the rows change.
  (void)common::sync_directory(journal.folder);
  for (const auto& [name, folder] : folders) {
    if (!fs::exists(journal.folder / name)) continue;
    (void)common::sync_directory(journal.folder / name);
    (void)common::sync_directory(folder);
  }

  auto deleted = co_await delete_now(target);
  if (!deleted && deleted.error().kind() == AssistantError::Kind::NotFound)
    deleted = co_await drop_definition_rows(target);
  if (!deleted) {
    co_await put_back_replaced(std::move(journal));
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_await cleanup_user_assets(target);
  auto attempt = std::make_shared<InstallAttempt>();
  auto written = co_await write_package(target, std::move(pkg), std::move(preferred_locale), attempt);
  if (!written) {
    co_await put_back_replaced(std::move(journal));
    co_return std::unexpected(std::move(written.error()));
  }
  // The new assistant is whole: the old one goes for good.
  if (const auto ec = detail::remove_staging(journal.folder)) {
    common::log_event(
        *logger(), spdlog::level::warn, "could not remove the files of a replaced assistant",
        {{"assistant_id", target}, {"path", shown_path(journal.folder)}, {"error", ec.message()}});
  }
  co_return AssistantResult<>();
}

asio::awaitable<bool> AssistantService::put_back_replaced(ReplaceJournal journal) {
  const auto folders = replaced_folders(*this);
  bool complete = true;
  const auto failed = [&](std::string_view step, const std::string& error) {
    common::log_event(*logger(), spdlog::level::err, "could not put back a replaced assistant",
                      {{"assistant_id", journal.id}, {"step", std::string(step)}, {"error", error}});
    complete = false;
  };
  // Marked first: from here on no start takes what is left of the new
  // assistant for a complete one.
  if (!journal.putting_back) {
    journal.putting_back = true;
    if (auto kept = write_replace_journal(journal, folders); !kept)
      failed("mark the journal", kept.error().to_string());
  }
  // Whatever the install wrote for the id goes with it.
  auto rows = journal.rows;
  if (auto restored = co_await db::restore_assistant_rows(pool_, journal.id, std::move(rows)); !restored)
    failed("write the rows back", restored.error().to_string());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [name, folder] = folders[i];
    const auto& old = journal.files[i];
    // A file not found aside was never moved there, or is back already.
    for (const auto& file : old) {
      const auto aside = journal.folder / name / file;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(aside, ec))) continue;
      if (auto made = common::create_private_directories(folder); !made) {
        failed("move a file back", made.error().to_string());
        continue;
      }
      fs::rename(aside, folder / file, ec);
      if (ec) failed("move a file back", shown_path(folder / file) + ": " + ec.message());
    }
    // The new assistant's files go.
    std::vector<fs::path> own;
    if (folder == user_avatars_dir()) {
      for (const auto extension : kAvatarExtensions) {
        if (auto path = assistant_avatar_path(folder, journal.id, extension)) own.push_back(std::move(*path));
      }
    } else {
      own = co_await own_md_files(folder, journal.id);
    }
    for (const auto& path : own) {
      if (std::find(old.begin(), old.end(), path.filename().string()) != old.end()) continue;
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) failed("remove a file of the new assistant", shown_path(path) + ": " + ec.message());
    }
  }
  if (complete) detail::remove_staging(journal.folder);
  co_return complete;
}

asio::awaitable<void> AssistantService::undo_interrupted_replaces() {
  const auto folders = replaced_folders(*this);
  for (const auto& folder : detail::journal_folders(market_staging_dir())) {
    auto read = read_replace_journal(folder, folders);
    if (!read) continue;  // an update's: its own pass deals with it
    if (!*read) {
      common::log_event(*logger(), spdlog::level::err,
                        "could not read the journal of a package install cut short; it is kept",
                        {{"path", shown_path(folder)}, {"error", read->error().to_string()}});
      continue;
    }
    ReplaceJournal journal = std::move(**read);
    const std::string id = journal.id;
    if (!journal.putting_back) {
      // The new definition is written last: once it is there, the new
      // assistant is whole.
      auto live = co_await definitions_->get_by_key(id);
      if (!live) {
        common::log_event(
            *logger(), spdlog::level::err,
            "could not look at a package install cut short; will retry on the next start",
            {{"assistant_id", id}, {"error", AssistantError::from_db(live.error()).to_string()}});
        continue;
      }
      const auto& old = journal.rows.definition;
      if (*live && (!old || (*live)->definition_id != old->definition_id)) {
        detail::remove_staging(folder);
        common::log_event(*logger(), spdlog::level::info,
                          "a package install that replaced an assistant had completed before the end of the "
                          "process; the replaced assistant's files are removed",
                          {{"assistant_id", id}});
        continue;
      }
    }
    const bool complete = co_await put_back_replaced(std::move(journal));
    if (complete) {
      common::log_event(*logger(), spdlog::level::info,
                        "a package install cut short by the end of the process was undone; the assistant it "
                        "replaced is back",
                        {{"assistant_id", id}});
    } else {
      common::log_event(*logger(), spdlog::level::err,
                        "a package install cut short could not be undone; will retry on the next start",
                        {{"assistant_id", id}});
    }
  }
}

}  // namespace mirbex::assistant
