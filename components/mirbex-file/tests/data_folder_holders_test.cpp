// The data folder kept whole by every operation that reaches it: a removal,
// rename, copy or archive of a folder that holds it (or of a second path
// that shows such a folder) is refused naming it as the reason, and the
// folder is known by what it is after it is moved, by the service or from
// outside, so that it and its files are refused under their new paths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/file/service.hpp"

namespace data_folder_holders_test {

namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::file::FileError;
using mirbex::file::lies_under;

class DataFolderHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(tmp.path) / "home";
    project = home / "proj";
    data = project / "my-data";
    fs::create_directories(data / "logs");
    fs::create_directories(home / "ws");
    put(data / "data-key", "the key");
    put(data / "logs" / "mirbex-core.log", "log");
    put(project / "readme.md", "readme");
    put(home / "ws" / "a.txt", "a");
    mirbex::file::Roots roots{home.parent_path()};
    roots.excluded = {data};
    service = std::make_unique<mirbex::file::FileService>(nullptr, roots);
  }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The data folder as it was: its key and log in place.
  void expect_whole(const fs::path& at) const {
    EXPECT_TRUE(fs::exists(at / "data-key")) << at;
    EXPECT_TRUE(fs::exists(at / "logs" / "mirbex-core.log")) << at;
  }
  FileError::Kind removal(const fs::path& path) {
    const auto removed = run_to_end(service->remove_entry(path.string(), home.string(), ""));
    return removed ? FileError::Kind::Internal : removed.error().kind;
  }

  mirbex::common::testing::TempDir tmp{"mirbex-data-holders"};
  fs::path home, project, data;
  std::unique_ptr<mirbex::file::FileService> service;
};

TEST_F(DataFolderHolders, EveryOperationOnAFolderThatHoldsItIsRefused) {
  const std::string reason = "it holds the server's data folder";
  for (const auto& holder : {project, home}) {
    SCOPED_TRACE(holder.string());
    const auto removed = run_to_end(service->remove_entry(holder.string(), home.string(), ""));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, FileError::Kind::Forbidden);
    EXPECT_EQ(removed.error().text(), "cannot remove '" + holder.string() + "': " + reason);
    const auto renamed = run_to_end(service->rename_entry(holder.string(), "elsewhere"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().text(), "cannot rename '" + holder.string() + "': " + reason);
    const auto copied = run_to_end(service->copy_files_to_workspace(
        {(home / "ws" / "a.txt").string(), holder.string()}, (home / "ws").string(), std::nullopt));
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().text(), "cannot copy '" + holder.string() + "': " + reason);
    const auto zipped = run_to_end(service->create_zip((home / "ws" / "p.zip").string(),
                                                       {{"p", std::nullopt, holder.string()}}, std::nullopt));
    ASSERT_FALSE(zipped.has_value());
    EXPECT_EQ(zipped.error().kind, FileError::Kind::Forbidden);
    EXPECT_EQ(zipped.error().text(), "cannot archive '" + holder.string() + "': " + reason);
    // The message never names the data folder's own path.
    EXPECT_EQ(removed.error().text().find("my-data"), std::string::npos);
  }
  expect_whole(data);
  EXPECT_TRUE(fs::exists(project / "readme.md"));
  EXPECT_FALSE(fs::exists(home / "ws" / "p.zip"));
  // The data folder itself, removed or renamed, answers the same cause;
  // what lies in it is outside the sandbox.
  const auto removed = run_to_end(service->remove_entry(data.string(), home.string(), ""));
  const auto renamed = run_to_end(service->rename_entry(data.string(), "elsewhere"));
  ASSERT_FALSE(removed.has_value());
  ASSERT_FALSE(renamed.has_value());
  for (const auto& refused : {removed.error(), renamed.error()}) {
    EXPECT_EQ(refused.kind, FileError::Kind::Forbidden);
    EXPECT_EQ(refused.cause, mirbex::file::kHoldsDataFolder);
  }
  EXPECT_EQ(removal(data / "logs"), FileError::Kind::PathOutsideSandbox);
  // A folder beside it is anyone's: archived as what it is (a named 400),
  // and removed.
  fs::create_directories(project / "other");
  const auto zipped = run_to_end(service->create_zip(
      (home / "ws" / "o.zip").string(), {{"o", std::nullopt, (project / "other").string()}}, std::nullopt));
  ASSERT_FALSE(zipped.has_value());
  EXPECT_EQ(zipped.error().kind, FileError::Kind::BadRequest);
  EXPECT_EQ(run_to_end(service->remove_entry((project / "other").string(), home.string(), "")).has_value(),
            true);
}

// Named through a link (`--data-dir <h>/lnk/my-data`, `lnk` a link to a
// project elsewhere): the link, and the folder that holds it, are guarded
// like the folders the link reaches, so that the next start finds the same
// folder; another link to the project is the user's. Moved away, the folder
// leaves the link the user's again.
TEST(DataFolderThroughALink, TheLinksOfItsPathAreGuardedWhileTheyLeadToIt) {
  const mirbex::common::testing::TempDir tmp{"mirbex-data-link"};
  const auto home = fs::canonical(tmp.path) / "home";
  const auto real = home / "mnt" / "proj" / "my-data";
  fs::create_directories(real);
  fs::create_directories(home / "links");
  std::ofstream(real / "data-key") << "the key";
  fs::create_directory_symlink(home / "mnt" / "proj", home / "links" / "lnk");
  fs::create_directory_symlink(home / "mnt" / "proj", home / "other");
  const auto written = home / "links" / "lnk" / "my-data";
  mirbex::file::Roots roots{home};
  roots.excluded = {written};
  mirbex::file::FileService service(nullptr, roots);
  const auto refusal = [&](const fs::path& path, bool rename) -> std::optional<FileError> {
    if (rename) {
      const auto renamed = run_to_end(service.rename_entry(path.string(), "moved"));
      return renamed ? std::nullopt : std::optional(renamed.error());
    }
    const auto removed = run_to_end(service.remove_entry(path.string(), home.string(), ""));
    return removed ? std::nullopt : std::optional(removed.error());
  };
  for (const auto& path : {home / "links" / "lnk", home / "links", written, real}) {
    for (const bool rename : {false, true}) {
      SCOPED_TRACE(path.string() + (rename ? " renamed" : " removed"));
      const auto refused = refusal(path, rename);
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->kind, FileError::Kind::Forbidden);
      EXPECT_EQ(refused->cause, mirbex::file::kHoldsDataFolder);
    }
  }
  EXPECT_TRUE(fs::is_symlink(home / "links" / "lnk"));
  EXPECT_TRUE(fs::exists(written / "data-key"));
  EXPECT_FALSE(refusal(home / "other", false).has_value());
  EXPECT_FALSE(fs::exists(home / "other"));
  // Moved away (by a job outside the service): the link leads to a folder
  // that holds nothing of the server's any more.
  fs::rename(real, home / "moved");
  EXPECT_FALSE(refusal(home / "links" / "lnk", true).has_value());
  EXPECT_TRUE(fs::is_symlink(home / "links" / "moved"));
}

// Moved from outside the service (as a job's `mv` moves it), or into a
// workspace: under its new path the folder, its files, and the folders that
// hold it now are refused as they were in place, and a hard link of its
// key made before the move is never served.
TEST_F(DataFolderHolders, AMovedDataFolderIsRefusedByWhatItIs) {
  fs::create_hard_link(data / "data-key", home / "ws" / "early-link");
  const auto moved = home / "ws" / "inner" / "moved";
  fs::create_directories(moved.parent_path());
  fs::rename(data, moved);
  const auto read = [&](const fs::path& path) {
    return run_to_end(service->read_file_buffer(path.string(), std::nullopt));
  };
  for (const auto& path :
       {moved / "data-key", moved / "logs" / "mirbex-core.log", home / "ws" / "early-link"}) {
    SCOPED_TRACE(path.string());
    const auto got = read(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, FileError::Kind::PathOutsideSandbox);
  }
  EXPECT_EQ(removal(moved), FileError::Kind::Forbidden);
  EXPECT_EQ(removal(moved / "data-key"), FileError::Kind::PathOutsideSandbox);
  EXPECT_EQ(removal(moved.parent_path()), FileError::Kind::Forbidden);
  EXPECT_EQ(removal(home / "ws"), FileError::Kind::Forbidden);
  // A copy whose target would lie in it (its folder's name in the
  // workspace it now lies in) copies nothing there and makes nothing there.
  put(home / "ws" / "src" / "moved" / "sub" / "x.txt", "x");
  const auto copied = run_to_end(
      service->copy_files_to_workspace({(home / "ws" / "src" / "moved" / "sub" / "x.txt").string()},
                                       moved.parent_path().string(), (home / "ws" / "src").string()));
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(copied->copied_files.empty());
  EXPECT_FALSE(fs::exists(moved / "sub"));
  // Its old holder holds it no more.
  EXPECT_TRUE(run_to_end(service->rename_entry(project.string(), "proj2")).has_value());
  expect_whole(moved);
  // Listings leave it out where it is now.
  const auto listed = run_to_end(service->list_workspace_files((home / "ws").string()));
  ASSERT_TRUE(listed.has_value());
  for (const auto& file : *listed) {
    EXPECT_FALSE(lies_under(fs::path(file.full_path), moved)) << file.full_path;
    EXPECT_NE(file.name, "data-key");
  }
}

// Many files copied at once, kept in the order given, each whole, with the
// files that cannot be copied listed: a folder, a missing file, a file of
// the data folder.
TEST_F(DataFolderHolders, ACopyOfManyFilesNamesEachOutcomeInOrder) {
  std::vector<std::string> sources;
  for (int i = 0; i < 300; ++i) {
    const auto file = home / "ws" / "src" / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    put(file, std::string(2048, static_cast<char>('a' + i % 26)));
    sources.push_back(file.string());
    if (i == 10) sources.push_back((home / "ws" / "src").string());
    if (i == 20) sources.push_back((home / "ws" / "missing.txt").string());
    if (i == 30) sources.push_back((data / "data-key").string());
  }
  const auto into = home / "ws" / "into";
  fs::create_directories(into);
  const auto copied =
      run_to_end(service->copy_files_to_workspace(sources, into.string(), (home / "ws").string()));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->failed_files,
            (std::vector<std::string>{(home / "ws" / "src").string(), (home / "ws" / "missing.txt").string(),
                                      (data / "data-key").string()}));
  ASSERT_EQ(copied->copied_files.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const auto target = into / "src" / ("f" + std::to_string(i) + ".txt");
    std::ifstream in(target);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string(2048, static_cast<char>('a' + i % 26))) << target;
  }
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(into / "src"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirbex-")) << entry.path();
}

}  // namespace data_folder_holders_test

namespace data_folder_holders_test {

// An upload whose conversation folder is a link into the data folder is
// refused with the cause, and nothing is written there.
TEST(DataFolderUploads, AConversationFolderThatLeadsIntoTheDataFolderIsRefused) {
  const mirbex::common::testing::TempDir tmp{"mirbex-data-upload"};
  const auto base = fs::canonical(tmp.path);
  const auto data = base / "data";
  fs::create_directories(data / "conversations");
  fs::create_directories(base / "tmp" / "mirbex");
  fs::permissions(base / "tmp" / "mirbex", fs::perms::owner_all);
  fs::create_directory_symlink(data / "conversations", base / "tmp" / "mirbex" / "c1");
  mirbex::common::testing::ScopedEnv env;
  env.set("TMPDIR", (base / "tmp").string());
  mirbex::file::Roots roots{base};
  roots.excluded = {data};
  mirbex::file::FileService service(nullptr, roots);
  const auto stored = run_to_end(service.create_upload_file("a.txt", "x", "c1"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, FileError::Kind::Forbidden);
  EXPECT_EQ(stored.error().cause, mirbex::file::kHoldsDataFolder);
  EXPECT_FALSE(fs::exists(data / "conversations" / "a.txt"));
  EXPECT_TRUE(run_to_end(service.create_upload_file("a.txt", "x", "c2")).has_value());
}

}  // namespace data_folder_holders_test

namespace data_folder_holders_test {

// In a request's scope the folders found clean are not walked again, and a
// folder below one of them that is the data folder (here reached through a
// link) is still found: what is below a clean folder is always judged.
TEST(JudgedFolders, AFolderBelowACleanOneIsStillJudged) {
  const mirbex::common::testing::TempDir tmp{"mirbex-judged-folders"};
  const auto base = fs::canonical(tmp.path);
  const auto data = base / "data";
  fs::create_directories(data);
  fs::create_directories(base / "ws" / "clean");
  std::ofstream(base / "ws" / "clean" / "a.txt") << "a";
  fs::create_directory_symlink(data, base / "ws" / "clean" / "in-data");
  const std::vector<fs::path> folders{data};
  const mirbex::file::JudgedFoldersScope scope;
  EXPECT_FALSE(mirbex::file::within_folders(base / "ws" / "clean" / "a.txt", folders));
  EXPECT_TRUE(mirbex::file::within_folders(base / "ws" / "clean" / "in-data" / "x", folders));
  EXPECT_FALSE(mirbex::file::within_folders(base / "ws" / "clean" / "a.txt", folders));
}

}  // namespace data_folder_holders_test
