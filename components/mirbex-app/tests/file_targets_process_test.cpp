// What the real server creates (copies, archives) while a name on the way
// is swapped atomically between a real folder and a link out of the roots:
// nothing is ever written outside, and an archive's sources are read from
// inside or refused as a path outside.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "file_process.hpp"
#include "mirbex/package/zip.hpp"

namespace file_process_test {

namespace {

// How many calls each race makes: a bound on the count, never on time
// (MIRBEX_RACE_CALLS raises it for longer runs).
int race_calls() {
  const char* given = std::getenv("MIRBEX_RACE_CALLS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 300;
}

// Exchanges two names (renameat2 with RENAME_EXCHANGE) over and over until
// it goes.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
          swaps_.fetch_add(1);
      }
    });
  }
  ~Swapper() { stop(); }
  // Stops swapping; the names are left as the last swap left them.
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  fs::path a_, b_;
  std::atomic<bool> done_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Every entry below `dir`, links not followed.
std::vector<std::string> entries_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path().string());
  return out;
}

}  // namespace

// Which folder on the way to the target swaps with a link out.
struct SwappedFolder {
  const char* name;
  const char* folder;  // below the work folder
  const char* target;  // the target folder of the call, below the work folder
};

const SwappedFolder kSwappedFolders[] = {
    {"the target's own folder", "ws/sub", "ws/sub"},
    {"a folder above the target", "ws/sub", "ws/sub/deeper"},
    {"the workspace", "ws", "ws/sub"},
};

class CreatedUnderSwaps : public FileProcess {
 protected:
  // The real folder `folder` (and the target folder below it), a link beside
  // it to the same layout outside, and the swapper between them.
  std::unique_ptr<Swapper> swap_out(const SwappedFolder& c) {
    const auto real = work / c.folder;
    const auto far = outside / c.folder;
    fs::create_directories(work / c.target);
    const auto below = fs::path(c.target).lexically_relative(c.folder);
    fs::create_directories(far / below);
    const auto link = real.parent_path() / (real.filename().string() + "-link");
    fs::create_symlink(far, link);
    outside_before = entries_below(outside);
    return std::make_unique<Swapper>(real, link);
  }

  // Stops the swapper: nothing appeared or went outside; the layout goes.
  void expect_nothing_outside(Swapper& swapper, const SwappedFolder& c, int done, int refused) {
    const auto swaps = swapper.stop();
    EXPECT_EQ(entries_below(outside), outside_before)
        << "done " << done << ", refused " << refused << ", swaps " << swaps;
    RecordProperty(std::string(c.name) + " done", done);
    RecordProperty(std::string(c.name) + " refused", refused);
    fs::remove_all(work / "ws");
    fs::remove_all(work / "ws-link");
    fs::remove_all(outside / "ws");
  }

  std::vector<std::string> outside_before;
};

TEST_F(CreatedUnderSwaps, CopiesNeverWriteOutside) {
  put_file(home / "src" / "sub" / "deeper" / "f.txt", "payload");
  put_file(home / "src" / "sub" / "f.txt", "payload");
  for (const auto& c : kSwappedFolders) {
    SCOPED_TRACE(c.name);
    // The target's folder below the source root names where it lands.
    const auto relative = fs::path(c.target).lexically_relative("ws");
    const std::string body = R"({"file_paths":[)" + quoted((home / "src" / relative / "f.txt").string()) +
                             R"(],"workspace":)" + quoted((work / "ws").string()) + R"(,"source_root":)" +
                             quoted((home / "src").string()) + "}";
    auto swapper = swap_out(c);
    int copied = 0, refused = 0;
    for (int i = 0; i < race_calls(); ++i) {
      const auto reply = post("/api/fs/copy", body);
      if (reply.body.find(R"("copied_files":[")") != std::string::npos) {
        ++copied;
      } else {
        ++refused;
        EXPECT_TRUE(reply.status == 200 || reply.status == 403) << reply.body;
      }
    }
    expect_nothing_outside(*swapper, c, copied, refused);
  }
}

TEST_F(CreatedUnderSwaps, ArchivesNeverWriteOutside) {
  for (const auto& c : kSwappedFolders) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"path":)" + quoted((work / c.target / "a.zip").string()) +
                             R"(,"files":[{"name":"a.txt","content":"A"}]})";
    auto swapper = swap_out(c);
    int written = 0, refused = 0;
    for (int i = 0; i < race_calls(); ++i) {
      const auto reply = post("/api/fs/zip", body);
      if (reply.status == 200) {
        ++written;
      } else {
        ++refused;
        EXPECT_EQ(reply.status, 403) << reply.body;
      }
    }
    expect_nothing_outside(*swapper, c, written, refused);
  }
}

// The folder of an archive's source swapped with a link to a folder whose
// file of the same name holds other text: every archive holds the inside
// text, every refusal is the one of a path outside the roots.
TEST_F(CreatedUnderSwaps, ArchiveSourcesAreReadInsideOrRefused) {
  const SwappedFolder c{"the source's folder", "ws/src", "ws/src"};
  put_file(work / "ws" / "src" / "s.txt", "inside");
  put_file(outside / "ws" / "src" / "s.txt", "OUTSIDE-SECRET");
  const auto archive = work / "out.zip";
  const std::string body = R"({"path":)" + quoted(archive.string()) +
                           R"(,"files":[{"name":"s","file_path":)" +
                           quoted((work / "ws" / "src" / "s.txt").string()) + "}]}";
  // The refusal names the entry's field, as the request spells it.
  const std::string refusal =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"files[0].file_path","operation":"access"}})";
  auto swapper = swap_out(c);
  int written = 0, refused = 0;
  for (int i = 0; i < race_calls(); ++i) {
    const auto reply = post("/api/fs/zip", body);
    if (reply.status != 200) {
      ++refused;
      EXPECT_EQ(reply.body, refusal);
      continue;
    }
    ++written;
    const auto bytes = file_text(archive);
    auto dir = mirbex::package::read_directory(bytes, {1024 * 1024, 10});
    ASSERT_TRUE(dir.has_value());
    ASSERT_EQ(dir->entries().size(), 1u);
    EXPECT_EQ(dir->read_entry(dir->entries()[0], 1000).value(), "inside");
  }
  expect_nothing_outside(*swapper, c, written, refused);
}

}  // namespace file_process_test
