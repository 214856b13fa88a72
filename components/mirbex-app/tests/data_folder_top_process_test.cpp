// The real server with its data folder's top filled as a job can fill it:
// 300,000 entries. Reads and a zip of 300 files are answered without the
// server listing the top again for the files it judges, and hard links of
// its guarded files made meanwhile are still refused. (How long each takes
// is the file service benchmark's figure; here the work is counted.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "file_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/testing/folder_listings.hpp"

namespace file_process_test {

TEST_F(FileProcess, AFullDataFolderTopIsNeverListedForTheFilesItJudges) {
  constexpr int kEntries = 300'000;
  constexpr int kFiles = 300;
  const std::string bytes(2048, 'r');
  std::string files = "[";
  for (int i = 0; i < kFiles; ++i) {
    const auto file = work / ("f" + std::to_string(i) + ".txt");
    put_file(file, bytes);
    if (i > 0) files += ",";
    files +=
        R"({"name":)" + quoted(file.filename().string()) + R"(,"file_path":)" + quoted(file.string()) + "}";
  }
  files += "]";
  const auto read = [&](const fs::path& file) {
    return post("/api/fs/read", R"({"path":)" + quoted(file.string()) + "}");
  };
  const std::string content = R"({"success":true,"data":")" + bytes + R"("})";
  ASSERT_EQ(read(work / "f0.txt").body, content);
  // The top filled as a job fills it, after the server's first judgment.
  for (int i = 0; i < kEntries; ++i) {
    const mirbex::common::UniqueFd made(
        ::open((data / ("job-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made) << i;
  }
  // The first judgment after the fill may list the top once (notices the
  // kernel could not hold); none after it does.
  ASSERT_EQ(read(work / "f1.txt").body, content);
  mirbex::common::testing::FolderListings seen(data);
  ASSERT_TRUE(seen.watching());

  for (int i = 0; i < 20; ++i) EXPECT_EQ(read(work / ("f" + std::to_string(i) + ".txt")).body, content) << i;
  const auto zipped =
      post("/api/fs/zip", R"({"path":)" + quoted((work / "all.zip").string()) + R"(,"files":)" + files + "}");
  EXPECT_EQ(zipped.status, 200) << zipped.body;
  EXPECT_GT(fs::file_size(work / "all.zip"), static_cast<std::uintmax_t>(kFiles) * 100);
  // Guarded files linked meanwhile: the data key, and a writer's temporary
  // file made at the top among the 300,000.
  const std::string refused =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  fs::create_hard_link(data / "data-key", work / "second-key");
  EXPECT_EQ(read(work / "second-key").body, refused);
  put_file(data / "channel-open-replies.json.0123abcd.tmp", "replies");
  fs::create_hard_link(data / "channel-open-replies.json.0123abcd.tmp", work / "replies");
  EXPECT_EQ(read(work / "replies").body, refused);
  const auto zipped_key = post("/api/fs/zip", R"({"path":)" + quoted((work / "key.zip").string()) +
                                                  R"(,"files":[{"name":"k","file_path":)" +
                                                  quoted((work / "second-key").string()) + "}]}");
  EXPECT_EQ(zipped_key.status, 403) << zipped_key.body;
  EXPECT_FALSE(fs::exists(work / "key.zip"));

  EXPECT_EQ(seen.take(), 0) << "the data folder's top was listed while files were judged";
}

}  // namespace file_process_test
