// The real server started where no inotify instance is left for its user
// (a user namespace of its own whose inotify instance limit is 0, so that
// nothing else on the machine runs short): it starts, the data folder's
// guard judges by listing, files are read and written as usual, a watch
// asked for is refused, and the warnings name what ran out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_process.hpp"

namespace inotify_shortage_process_test {

using namespace file_process_test;

class NoInotifyInstance : public FileProcess {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat("/usr/bin/unshare", &st) != 0) GTEST_SKIP() << "no unshare on this machine";
    // Where user namespaces are not allowed (a container that forbids
    // them), there is no such namespace to start the server in.
    if (std::system("/usr/bin/unshare -U -r /bin/sh -c 'echo 0 > /proc/sys/user/max_inotify_instances' "
                    ">/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no user namespace of its own can be made here";
    FileProcess::SetUp();
  }
  std::vector<std::string> launcher() const override {
    return {"/usr/bin/unshare",
            "-U",
            "-r",
            "/bin/sh",
            "-c",
            "echo 0 > /proc/sys/user/max_inotify_instances || exit 97\nexec \"$0\" \"$@\""};
  }
};

TEST_F(NoInotifyInstance, TheServerStartsAndSaysWhatRanOut) {
  const auto file = (work / "notes.txt").string();
  EXPECT_EQ(post("/api/fs/write", R"({"path":)" + quoted(file) + R"(,"data":"hello"})").status, 200);
  EXPECT_EQ(post("/api/fs/read-buffer", R"({"path":)" + quoted(file) + "}").body,
            R"({"success":true,"data":"aGVsbG8="})");
  const auto watch = post("/api/fs/watch/start", R"({"file_path":)" + quoted(file) + "}");
  EXPECT_NE(watch.status, 200) << watch.body;
  EXPECT_EQ(post("/api/fs/watch/stop", R"({"file_path":)" + quoted(file) + "}").status, 200);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
  const auto output = child->unread_output();
  child.reset();
  EXPECT_NE(output.find("file changes cannot be watched reason=no inotify instance is left for the "
                        "server's user"),
            std::string::npos)
      << output;
  // The guard's fallback, said once.
  const std::string listing =
      "the data folder's guarded files are looked for by listing its top at every check";
  const auto at = output.find(listing);
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.find(listing, at + 1), std::string::npos) << output;
  EXPECT_NE(output.find("reason=no inotify instance is left for the server's user", at), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
}

}  // namespace inotify_shortage_process_test
