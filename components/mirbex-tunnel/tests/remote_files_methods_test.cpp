// "file.list" and "file.read" over real folders through a small file port:
// answers byte for byte, paging with cursors, hidden and malformed paths,
// links out of the root, a file one byte over the read limit, reads past
// the end, folders renamed or swapped for links while a request runs, the
// read allowance, the places of file jobs and port failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/tunnel/remote/file_methods.hpp"
#include "remote_call_rig.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"
#include "workspace_paths.hpp"

namespace mirbex::tunnel::remote {
namespace files_methods_test {
namespace {

namespace fs = std::filesystem;
using call_rig::CallRig;
using call_rig::text_of;
using common::testing::wait_until;

// Runs the listing and reading methods against a real temporary tree; the fake port supplies
// nothing but the session's folder, so path checks, link handling, paging and byte ranges are
// those of the methods themselves. Rig puts the session's folder "ws" beside a folder "outside"
// whose content must not appear in an answer. Answers are compared as text, errors as "error:"
// with the code and sometimes a wait in milliseconds. A hook in the port runs between the
// acceptance of a request and its file work, which lets a test change the tree at that moment.
// Reads draw on an allowance whose clock moves when a test moves it.
class FakeFiles final : public FilePort {
 public:
  // Gives the same root for each session id, so a difference between two sessions cannot come from
  // the folder. The question is counted first, then a scripted failure ends the call, then the
  // hook runs, and `root` is read last, after the hook.
  PortTask<std::string> root_of(std::string session_id) override {
    {
      // The lock is given back before the hook runs, so a hook may call asked() without blocking
      // itself.
      std::lock_guard hold(mutex_);
      asked_.push_back(session_id);
    }
    if (failure) co_return std::unexpected(*failure);
    if (while_asked) while_asked();
    co_return root;
  }
  std::size_t asked() const {
    std::lock_guard hold(mutex_);
    return asked_.size();
  }

  std::string root;
  std::optional<PortError> failure;
  // Runs as the port answers, before the file work starts.
  std::function<void()> while_asked;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A file's modification time set to `sec` seconds and `nsec` nanoseconds.
void set_time(const fs::path& path, std::int64_t sec, long nsec = 0) {
  // The two entries are the access and the modification time. The flag used below makes the call
  // set a link's own time instead of that of the file it leads to.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write(const fs::path& path, std::string_view content) {
  // Parent folders are made as needed, so tests can name deep paths at once. The unnamed stream
  // closes at the end of its statement, so the content is in the file when the helper returns.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Rig {
  Rig() {
    // The temporary folder may itself lie behind a link, and a root that is not given by its real
    // path is refused. Resolving it here keeps that refusal out of the other tests.
    base = fs::path(confined_fs::real_path_of_dir(temp.path.string()).value());
    ws = base / "ws";
    outside = base / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    // Lies beside the root, so a link that climbs two levels from a folder inside "ws" can reach
    // it.
    write(outside / "secret.txt", "outside secret");
    port->root = ws.string();
    auto methods = file_methods(port, allowances);
    EXPECT_EQ(methods.size(), 2u);
    // The methods are told apart by position: the listing comes first, the reading second.
    list = methods.at(0);
    read = methods.at(1);
  }

  std::string listing(std::string_view params) { return calls.answer(*list, params); }
  std::string reading(std::string_view params) { return calls.answer(*read, params); }
  // Returns the parsed answer. On an error it records the failure and returns an empty object, so
  // the test goes on instead of reading a missing value.
  Json page(std::string_view params) {
    auto got = calls.run(*list, params);
    EXPECT_TRUE(got) << params << " " << text_of(got);
    return got ? *got : Json::object();
  }

  common::testing::TempDir temp{"mirbex-remote-files"};
  fs::path base;
  fs::path ws;
  fs::path outside;
  CallRig calls;
  std::shared_ptr<tunnel::testing::StepClock> clock = std::make_shared<tunnel::testing::StepClock>();
  std::shared_ptr<FakeFiles> port = std::make_shared<FakeFiles>();
  std::shared_ptr<rpc::DeviceAllowances> allowances = std::make_shared<rpc::DeviceAllowances>(clock);
  std::shared_ptr<const rpc::Method> list;
  std::shared_ptr<const rpc::Method> read;
};

TEST(RemoteFilesMethods, Specs) {
  Rig rig;
  // Neither text says "idempotent" or "writes", unlike that of the creation method, so the tests
  // here run both methods without a claim on a key.
  EXPECT_EQ(call_rig::spec_text(*rig.list), "file.list since=1");
  EXPECT_EQ(call_rig::spec_text(*rig.read), "file.read since=1");
}

TEST(RemoteFilesMethods, ListsTheWorkspaceFolderByteForByte) {
  Rig rig;
  write(rig.ws / "b.txt", "abc");
  write(rig.ws / "Apple.md", "");
  fs::create_directory(rig.ws / "docs");
  fs::create_directory(rig.ws / ".git");
  write(rig.ws / ".env", "hidden");
  // A pipe is neither file nor folder, so it is listed as "other", without size or time.
  ASSERT_EQ(::mkfifo((rig.ws / "pipe").c_str(), 0600), 0);
  // Leads out of the root and is therefore listed as "other": neither the size nor the time of its
  // target shows. The link made next stays inside and is shown with its target's size and time.
  fs::create_symlink(rig.outside / "secret.txt", rig.ws / "out-link");
  fs::create_symlink("b.txt", rig.ws / "in-link");
  write(rig.ws / std::string("bad\xff name"), "x");  // not UTF-8: never listed
  // The nanoseconds are cut down to whole milliseconds: 1700000000 seconds and 123456789
  // nanoseconds become 1700000000123.
  set_time(rig.ws / "b.txt", 1700000000, 123456789);
  set_time(rig.ws / "Apple.md", 1600000000);
  set_time(rig.ws / "docs", 1500000000);
  // Folders come first, then everything else by the bytes of its name, so "Apple.md" stands before
  // "b.txt" and links and pipes mix with files. The names that begin with a dot are left out.
  const std::string expected = R"({"has_more":false,"items":[)"
                               R"({"kind":"dir","modified_at":1500000000000,"name":"docs"},)"
                               R"({"kind":"file","modified_at":1600000000000,"name":"Apple.md","size":0},)"
                               R"({"kind":"file","modified_at":1700000000123,"name":"b.txt","size":3},)"
                               R"({"kind":"file","modified_at":1700000000123,"name":"in-link","size":3},)"
                               R"({"kind":"other","name":"out-link"},)"
                               R"({"kind":"other","name":"pipe"}]})";
  EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), expected);
  // An empty path means the same as no path: the session's folder itself.
  EXPECT_EQ(rig.listing(R"({"path":"","session_id":"s1"})"), expected);
  EXPECT_EQ(rig.listing(R"({"path":"docs","session_id":"s1"})"), R"({"has_more":false,"items":[]})");
}

TEST(RemoteFilesMethods, PagesThroughAFolderWithCursors) {
  Rig rig;
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Three digits with leading zeros make the order by name equal to the order by number, which
    // the checks on names below rely on.
    std::snprintf(name, sizeof name, "f%03d", i);
    write(rig.ws / "many" / name, "");
  }
  fs::create_directory(rig.ws / "many" / "zdir");
  std::vector<std::string> names;
  std::string params = R"({"path":"many","session_id":"s1"})";
  std::vector<std::size_t> sizes;
  // Three rounds are enough; the bound of ten ends the loop if a cursor should fail to move on.
  for (int round = 0; round < 10; ++round) {
    const Json page = rig.page(params);
    sizes.push_back(page["items"].size());
    for (const auto& item : page["items"]) names.push_back(item["name"]);
    // has_more and next go together: the last page has no cursor, and each page before it must
    // have one.
    if (!page["has_more"].get<bool>()) {
      EXPECT_FALSE(page.contains("next"));
      break;
    }
    ASSERT_TRUE(page.contains("next"));
    // Path and session are sent again with the cursor, because a cursor is refused for another
    // folder or session.
    params = R"({"cursor":")" + page["next"].get<std::string>() + R"(","path":"many","session_id":"s1"})";
  }
  // 250 files and one folder are 251 entries, and a page holds 100 when no limit is given: 100,
  // 100, 51.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 51}));
  ASSERT_EQ(names.size(), 251u);
  EXPECT_EQ(names.front(), "zdir");  // folders first
  EXPECT_EQ(names[1], "f000");
  EXPECT_EQ(names.back(), "f249");

  // A cursor whose entry was deleted meanwhile goes on after that name.
  const Json first = rig.page(R"({"limit":3,"path":"many","session_id":"s1"})");
  // With a limit of 3 the page holds zdir, f000 and f001, so the file deleted next is the very one
  // the cursor points at.
  EXPECT_EQ(first["items"].back()["name"], "f001");
  fs::remove(rig.ws / "many" / "f001");
  const Json next = rig.page(R"({"cursor":")" + first["next"].get<std::string>() +
                             R"(","limit":2,"path":"many","session_id":"s1"})");
  EXPECT_EQ(next["items"][0]["name"], "f002");
  EXPECT_EQ(next["items"][1]["name"], "f003");

  // Limits at their bounds.
  EXPECT_EQ(rig.page(R"({"limit":200,"path":"many","session_id":"s1"})")["items"].size(), 200u);
  // The accepted limits run from 1 to 200; 0 and 201 are among the refused parameters of a later
  // test.
  EXPECT_EQ(rig.page(R"({"limit":1,"path":"many","session_id":"s1"})")["items"].size(), 1u);
}

TEST(RemoteFilesMethods, CursorsBelongToOneFolderOfOneSession) {
  Rig rig;
  write(rig.ws / "a" / "1", "");
  write(rig.ws / "a" / "2", "");
  write(rig.ws / "b" / "1", "");
  const Json page = rig.page(R"({"limit":1,"path":"a","session_id":"s1"})");
  const std::string cursor = page["next"];
  // The unchanged cursor works with its own folder and session, so the refusals below come from
  // what each case changes.
  EXPECT_TRUE(rig.calls.run(*rig.list, R"({"cursor":")" + cursor + R"(","path":"a","session_id":"s1"})"));
  // The first three cases keep the real cursor and change the path, the session, or leave the path
  // out. The others spoil the cursor: empty, not a cursor, 2049 characters, a number. The plain
  // literals are wrapped in std::string because the elements of such a list must share one type.
  for (const std::string& params : {
           R"({"cursor":")" + cursor + R"(","path":"b","session_id":"s1"})",
           R"({"cursor":")" + cursor + R"(","path":"a","session_id":"s2"})",
           R"({"cursor":")" + cursor + R"(","session_id":"s1"})",
           std::string(R"({"cursor":"","path":"a","session_id":"s1"})"),
           std::string(R"({"cursor":"not a cursor","path":"a","session_id":"s1"})"),
           R"({"cursor":")" + std::string(2049, 'A') + R"(","path":"a","session_id":"s1"})",
           std::string(R"({"cursor":5,"path":"a","session_id":"s1"})"),
       }) {
    const auto refused = rig.calls.refusal(*rig.list, params);
    ASSERT_TRUE(refused) << params.substr(0, 100);
    EXPECT_EQ(refused->code, rpc::ErrorCode::BadRequest);
    EXPECT_TRUE(refused->field.has_value());  // the parameter at fault
  }
}

TEST(RemoteFilesMethods, BadInputIsRefusedBeforeAnythingIsAsked) {
  Rig rig;
  const std::string long_name(255, 'n');
  std::string path4096;  // sixteen names of 255 characters and separators: 4095 bytes, then one more
  // Sixteen names of 255 bytes and fifteen separators make 16 * 255 + 15 = 4095 bytes. The "/x"
  // added after the loop brings it to 4097, one over the limit.
  for (int i = 0; i < 16; ++i) path4096 += (i ? "/" : "") + long_name;
  path4096 += "/x";
  ASSERT_EQ(path4096.size(), 4097u);
  std::string wide_path;  // 1366 characters, more than 4096 bytes
  for (int i = 0; i < 1366; ++i) wide_path += "é";
  // A path that is hidden and also malformed, such as ".git/a:b", is refused as bad input, though
  // a merely hidden one ends as not found: the form is judged first. A limit must be written as an
  // integer, so 20.0 is refused like 1.5.
  const std::vector<std::string> list_bad = {
      R"({})",
      R"({"session_id":""})",
      R"({"session_id":"a b"})",
      R"({"session_id":")" + std::string(121, 's') + R"("})",
      R"({"session_id":1})",
      R"({"path":"a//b","session_id":"s1"})",
      R"({"path":"docs/","session_id":"s1"})",
      R"({"path":"/docs","session_id":"s1"})",
      R"({"path":"a:b","session_id":"s1"})",
      R"({"path":".git/a:b","session_id":"s1"})",
      R"({"path":"..","session_id":"s1"})",
      R"({"path":null,"session_id":"s1"})",
      R"({"path":")" + path4096 + R"(","session_id":"s1"})",
      R"({"path":")" + wide_path + R"(","session_id":"s1"})",
      R"({"limit":0,"session_id":"s1"})",
      R"({"limit":201,"session_id":"s1"})",
      R"({"limit":-1,"session_id":"s1"})",
      R"({"limit":1.5,"session_id":"s1"})",
      R"({"limit":20.0,"session_id":"s1"})",
      R"({"limit":"10","session_id":"s1"})",
      R"({"limit":null,"session_id":"s1"})",
      R"({"session_id":"s1","sort":"name"})",
  };
  for (const auto& p : list_bad) {
    const auto refused = rig.calls.refusal(*rig.list, p);
    ASSERT_TRUE(refused) << p.substr(0, 100);
    EXPECT_EQ(refused->code, rpc::ErrorCode::BadRequest) << p.substr(0, 100);
    EXPECT_TRUE(refused->field.has_value()) << p.substr(0, 100);  // the parameter at fault
  }
  // Unlike a listing, a read needs a path, and an empty one will not do. 262145 is one over the
  // largest max_bytes, and 18446744073709551616 is one more than an unsigned 64-bit offset can
  // hold.
  const std::vector<std::string> read_bad = {
      R"({"session_id":"s1"})",
      R"({"path":"","session_id":"s1"})",
      R"({"path":"a.txt"})",
      R"({"max_bytes":0,"path":"a.txt","session_id":"s1"})",
      R"({"max_bytes":262145,"path":"a.txt","session_id":"s1"})",
      R"({"max_bytes":1.5,"path":"a.txt","session_id":"s1"})",
      R"({"offset":-1,"path":"a.txt","session_id":"s1"})",
      R"({"offset":1.5,"path":"a.txt","session_id":"s1"})",
      R"({"offset":"0","path":"a.txt","session_id":"s1"})",
      R"({"offset":18446744073709551616,"path":"a.txt","session_id":"s1"})",
      R"({"path":"a.txt","session_id":"s1","whence":0})",
      R"({"path":"a//b","session_id":"s1"})",
  };
  for (const auto& p : read_bad) {
    const auto refused = rig.calls.refusal(*rig.read, p);
    ASSERT_TRUE(refused) << p.substr(0, 100);
    EXPECT_EQ(refused->code, rpc::ErrorCode::BadRequest) << p.substr(0, 100);
    EXPECT_TRUE(refused->field.has_value()) << p.substr(0, 100);  // the parameter at fault
  }
  // None of the refused parameters led to a question, so they are judged before the port is
  // involved.
  EXPECT_EQ(rig.port->asked(), 0u);
  // At their bounds, accepted: a path of 4096 bytes, limits, offsets, ids of 120 characters.
  const std::string path_at = path4096.substr(0, 4096 - 2) + "/y";
  // path_at keeps 4094 bytes of the long path, which cuts its sixteenth name to 254 characters,
  // and adds "/y": exactly 4096 bytes.
  EXPECT_EQ(
      rig.calls.refusal(*rig.list, R"({"path":")" + path_at.substr(0, 4096) + R"(","session_id":"s1"})"),
      std::nullopt);
  // The offset is the largest unsigned 64-bit value, accepted here and answered as past the end
  // when a read is run with it.
  EXPECT_EQ(rig.calls.refusal(
                *rig.read, R"({"max_bytes":262144,"offset":18446744073709551615,"path":"a","session_id":")" +
                               std::string(120, 's') + R"("})"),
            std::nullopt);
  EXPECT_EQ(rig.calls.refusal(*rig.read, R"({"max_bytes":1,"path":"a","session_id":"s1"})"), std::nullopt);
}

TEST(RemoteFilesMethods, HiddenPathsLeadToNothing) {
  Rig rig;
  write(rig.ws / ".git" / "config", "secret");
  write(rig.ws / "docs" / ".env", "secret");
  // One hidden name anywhere in the path is enough, be it the first folder or the file at its end.
  // The answer is the one a missing path gets, so a caller cannot tell that something is there.
  EXPECT_EQ(rig.listing(R"({"path":".git","session_id":"s1"})"), "error:not_found");
  EXPECT_EQ(rig.reading(R"({"path":".git/config","session_id":"s1"})"), "error:not_found");
  EXPECT_EQ(rig.reading(R"({"path":"docs/.env","session_id":"s1"})"), "error:not_found");
  // A hidden path does not even ask the port.
  EXPECT_EQ(rig.port->asked(), 0u);
  // The audit object names the path as given.
  rpc::Call call = rig.calls.call();
  auto cell = call.audit_cell();
  EXPECT_FALSE(rig.calls.run(*rig.read, R"({"path":".git/config","session_id":"s1"})", std::move(call)));
  EXPECT_EQ(cell->get(), rpc::AuditObject::at_path("s1", ".git/config"));
}

TEST(RemoteFilesMethods, ReadsByteRanges) {
  Rig rig;
  write(rig.ws / "docs" / "a.txt", "hello world");
  set_time(rig.ws / "docs" / "a.txt", 1700000000);
  EXPECT_EQ(rig.reading(R"({"path":"docs/a.txt","session_id":"s1"})"),
            R"({"data":")" + common::base64::encode_url_unpadded("hello world") +
                R"(","eof":true,"modified_at":1700000000000,"offset":0,"size":11})");
  // Starting at byte 6, five bytes reach 11, the size of the file, so eof is true.
  EXPECT_EQ(rig.reading(R"({"max_bytes":5,"offset":6,"path":"docs/a.txt","session_id":"s1"})"),
            R"({"data":"d29ybGQ","eof":true,"modified_at":1700000000000,"offset":6,"size":11})");
  // Five bytes from the start leave six unread, so eof is false.
  EXPECT_EQ(rig.reading(R"({"max_bytes":5,"path":"docs/a.txt","session_id":"s1"})"),
            R"({"data":"aGVsbG8","eof":false,"modified_at":1700000000000,"offset":0,"size":11})");
  // At and past the end: nothing, at the size.
  for (const char* offset : {"11", "12", "18446744073709551615"}) {
    // The offset in the answer is drawn back to the size, 11. For the largest offset a plain sum
    // with max_bytes would wrap around 64 bits, so this case also guards the range arithmetic.
    EXPECT_EQ(
        rig.reading(std::string(R"({"offset":)") + offset + R"(,"path":"docs/a.txt","session_id":"s1"})"),
        R"({"data":"","eof":true,"modified_at":1700000000000,"offset":11,"size":11})")
        << offset;
  }
  // Bytes that are not text travel as they are.
  write(rig.ws / "bin", std::string("\x00\xff\xfe", 3));
  // The content was written with an explicit length of 3, because its first byte is zero and would
  // otherwise end the string at once.
  auto bin = rig.calls.run(*rig.read, R"({"path":"bin","session_id":"s1"})");
  ASSERT_TRUE(bin);
  EXPECT_EQ(common::base64::decode_url_unpadded((*bin)["data"].get<std::string>()).value(),
            std::string("\x00\xff\xfe", 3));
  // A folder is not read; a missing file is not found.
  EXPECT_EQ(rig.reading(R"({"path":"docs","session_id":"s1"})"), "error:not_found");
  EXPECT_EQ(rig.reading(R"({"path":"docs/none","session_id":"s1"})"), "error:not_found");
  // Listing a file gets the same answer as reading a folder: a path of the wrong kind counts as
  // not found.
  EXPECT_EQ(rig.listing(R"({"path":"docs/a.txt","session_id":"s1"})"), "error:not_found");
}

TEST(RemoteFilesMethods, AFileOneByteOverTheReadLimitIsNotRead) {
  Rig rig;
  // 4194304 bytes are 4 MiB, the largest file that is read at all; the other file has one byte
  // more.
  write(rig.ws / "at-limit", std::string(4194304, 'a'));
  write(rig.ws / "over-limit", std::string(4194305, 'a'));
  auto at = rig.calls.run(*rig.read, R"({"offset":4194300,"path":"at-limit","session_id":"s1"})");
  ASSERT_TRUE(at);
  // Four bytes are left after offset 4194300, and "aaaa" is "YWFhYQ" in unpadded base64.
  EXPECT_EQ((*at)["data"], "YWFhYQ");
  EXPECT_EQ((*at)["size"], 4194304);
  // Fills the allowance up again, so that the refusal below can come from the file's size alone.
  rig.clock->advance(std::chrono::seconds(10));
  // One byte is asked for and still refused: the limit concerns the size of the whole file, not
  // the part that is read.
  EXPECT_EQ(rig.reading(R"({"max_bytes":1,"path":"over-limit","session_id":"s1"})"), "error:not_allowed");
}

TEST(RemoteFilesMethods, NothingFromOutsideTheRoot) {
  Rig rig;
  write(rig.ws / "docs" / "release" / "notes.txt", "inside");
  fs::create_symlink(rig.outside / "secret.txt", rig.ws / "secret-link");
  fs::create_symlink(rig.outside, rig.ws / "outside-link");
  // From "ws/docs" two steps up lead to the folder above the root, and from there into "outside".
  fs::create_symlink("../../outside/secret.txt", rig.ws / "docs" / "climb");
  // This link and the next stay inside the root, one by a relative and one by an absolute target.
  // Both must be followed, so links as such are not forbidden.
  fs::create_symlink("release", rig.ws / "docs" / "latest");
  fs::create_symlink(rig.ws / "docs" / "release" / "notes.txt", rig.ws / "absolute-inside");
  // Two links that point at each other have no end. Reading one must come back as not found
  // instead of running on.
  fs::create_symlink("loop-b", rig.ws / "loop-a");
  fs::create_symlink("loop-a", rig.ws / "loop-b");
  for (const char* path : {"secret-link", "outside-link/secret.txt", "docs/climb", "loop-a"}) {
    EXPECT_EQ(rig.reading(std::string(R"({"path":")") + path + R"(","session_id":"s1"})"), "error:not_found")
        << path;
  }
  EXPECT_EQ(rig.listing(R"({"path":"outside-link","session_id":"s1"})"), "error:not_found");
  EXPECT_EQ((*rig.calls.run(*rig.read, R"({"path":"docs/latest/notes.txt","session_id":"s1"})"))["data"],
            common::base64::encode_url_unpadded("inside"));
  EXPECT_EQ((*rig.calls.run(*rig.read, R"({"path":"absolute-inside","session_id":"s1"})"))["data"],
            common::base64::encode_url_unpadded("inside"));
  // A root that is not given by its real path is refused.
  rig.port->root = rig.ws.string() + "/";
  // The slash at the end names the same folder, but it is not the spelling its real path has.
  EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), "error:not_found");
  // Leads to the very folder that works elsewhere in this test, so the refusal is about how the
  // root is named, not about what it holds.
  fs::create_directory_symlink(rig.ws, rig.base / "ws-link");
  rig.port->root = (rig.base / "ws-link").string();
  EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), "error:not_found");
}

TEST(RemoteFilesMethods, AnAllowListedFolderIsBrowsedByItsRealPath) {
  Rig rig;
  tunnel::testing::WorkspaceTree tree;
  tunnel::testing::TunnelDb db;
  auto allow_list = std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards());
  write(tree.home / "code" / "app" / "main.c", "int main;");
  // Offered through a link, so that the path handed to add() and the real path kept for it differ.
  // Without that difference the two halves of the test would check the same thing.
  const auto offered = tree.link("app-link", tree.home / "code" / "app");
  const auto added = rig.calls.block_on(allow_list->add(offered.native()));
  ASSERT_TRUE(added);
  // The port names the folder by the real path the allow list keeps.
  rig.port->root = added->item.real_path;
  EXPECT_EQ((*rig.calls.run(*rig.list, R"({"session_id":"s1"})"))["items"][0]["name"], "main.c");
  EXPECT_EQ((*rig.calls.run(*rig.read, R"({"path":"main.c","session_id":"s1"})"))["data"],
            common::base64::encode_url_unpadded("int main;"));
  // By the link it was offered through, it is not opened.
  rig.port->root = offered.native();
  EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), "error:not_found");
}

TEST(RemoteFilesMethods, FoldersChangedWhileARequestRuns) {
  Rig rig;
  write(rig.ws / "docs" / "a.txt", "inside");
  write(rig.outside / "a.txt", "outside");
  // The workspace folder is renamed after the port named it.
  rig.port->while_asked = [&] { fs::rename(rig.ws, rig.base / "ws-moved"); };
  // The path the port returned no longer exists when the folder is to be opened.
  EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), "error:not_found");
  // The hook runs each time the port is asked, so it is taken off before the tree is put back;
  // otherwise the next request would rename the folder again.
  rig.port->while_asked = {};
  fs::rename(rig.base / "ws-moved", rig.ws);
  // ... and replaced by a link to a folder outside.
  rig.port->while_asked = [&] {
    fs::rename(rig.ws, rig.base / "ws-moved");
    fs::create_directory_symlink(rig.outside, rig.ws);
  };
  // The folder outside holds an "a.txt" of its own, so following the new link would give its
  // content. Only a root that is not followed through a link gives not found.
  EXPECT_EQ(rig.reading(R"({"path":"a.txt","session_id":"s1"})"), "error:not_found");
  rig.port->while_asked = {};
  // Removes the link itself and leaves the folder it leads to untouched.
  fs::remove(rig.ws);
  fs::rename(rig.base / "ws-moved", rig.ws);
  // A folder below the root swapped for a link to the outside.
  const auto swap = [&] {
    // The real folder is kept under another name, so that restore can bring it back once the link
    // is gone.
    fs::rename(rig.ws / "docs", rig.ws / "docs-old");
    fs::create_directory_symlink(rig.outside, rig.ws / "docs");
  };
  const auto restore = [&] {
    fs::remove(rig.ws / "docs");
    fs::rename(rig.ws / "docs-old", rig.ws / "docs");
  };
  // Stays in place for both requests. The restore between them is needed, because the second swap
  // must find "docs" as a real folder again.
  rig.port->while_asked = swap;
  EXPECT_EQ(rig.reading(R"({"path":"docs/a.txt","session_id":"s1"})"), "error:not_found");
  restore();
  EXPECT_EQ(rig.listing(R"({"path":"docs","session_id":"s1"})"), "error:not_found");
  restore();
  rig.port->while_asked = {};
  // With the hook off and the tree restored the same path reads again, so the refusals above came
  // from the swaps.
  EXPECT_EQ((*rig.calls.run(*rig.read, R"({"path":"docs/a.txt","session_id":"s1"})"))["data"],
            common::base64::encode_url_unpadded("inside"));
}

TEST(RemoteFilesMethods, ReadsArePaidFromTheDevicesAllowance) {
  Rig rig;
  write(rig.ws / "a.txt", "small");
  // Sixteen reads of 256 KiB take the 4 MiB, whatever they find.
  for (int i = 0; i < 15; ++i)
    EXPECT_TRUE(rig.calls.run(*rig.read, R"({"path":"a.txt","session_id":"s1"})")) << i;
  // The sixteenth read. It finds nothing and is paid for all the same, which uses up the last 256
  // KiB.
  EXPECT_EQ(rig.reading(R"({"path":".hidden","session_id":"s1"})"), "error:not_found");
  // A read pays for the bytes it may return, 262144 when max_bytes is not given, and not for the
  // five the file holds. The allowance gains 1 MiB a second, so a quarter of that takes 250
  // milliseconds.
  EXPECT_EQ(rig.reading(R"({"path":"a.txt","session_id":"s1"})"), "error:too_many_requests/250");
  // One byte comes back in about a microsecond, and the wait is rounded up to 1 millisecond rather
  // than down to none.
  EXPECT_EQ(rig.reading(R"({"max_bytes":1,"path":"a.txt","session_id":"s1"})"), "error:too_many_requests/1");
  // Listings cost nothing.
  EXPECT_TRUE(rig.calls.run(*rig.list, R"({"session_id":"s1"})"));
  // Gives back exactly the 262144 bytes that one more read costs.
  rig.clock->advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(rig.calls.run(*rig.read, R"({"path":"a.txt","session_id":"s1"})"));
  // Another device has its own allowance.
  CallRig other(rpc::testing::device_n(9));
  EXPECT_TRUE(other.run(*rig.read, R"({"path":"a.txt","session_id":"s1"})"));
}

TEST(RemoteFilesMethods, PortFailures) {
  struct Case {
    PortError kind;
    std::string answer;
  };
  // Each kind keeps a code of its own here, and BusyRetry also carries a wait of 2000
  // milliseconds. The creation method turns most of these kinds into "internal".
  const std::vector<Case> cases = {
      {PortError::NotFound, "error:not_found"},
      {PortError::BusyRetry, "error:busy/2000"},
      {PortError::Busy, "error:busy"},
      {PortError::NotAllowed, "error:not_allowed"},
      {PortError::AlreadyHandled, "error:already_handled"},
      {PortError::Expired, "error:expired"},
      {PortError::Unavailable, "error:unavailable"},
      {PortError::BadRequest, "error:bad_request"},
      {PortError::Internal, "error:internal"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.port->failure = c.kind;
    EXPECT_EQ(rig.listing(R"({"session_id":"s1"})"), c.answer) << static_cast<int>(c.kind);
    // The file does not exist, but the port's failure comes first, so its answer is the one that
    // is seen.
    EXPECT_EQ(rig.reading(R"({"path":"a","session_id":"s1"})"), c.answer) << static_cast<int>(c.kind);
  }
}

TEST(RemoteFilesMethods, FileJobsWaitForTheDevicesPlaceThenASharedOne) {
  Rig rig;
  write(rig.ws / "a.txt", "abc");
  auto& ctx = rig.calls.runtime().context();
  // The device's two places and the four shared places are taken.
  Permit first = rig.calls.block_on(rig.allowances->wait_file_job_place(rig.calls.device()));
  Permit second = rig.calls.block_on(rig.allowances->wait_file_job_place(rig.calls.device()));
  // Takes the shared places in one go, so no file job can start until they are given back.
  auto shared = file_jobs()->try_acquire(kFileJobs);
  ASSERT_TRUE(shared);
  // The call is accepted and started by hand, because the rig's own run waits for the answer, and
  // this call cannot finish while the places are held.
  auto accepted = rpc::accepted(*rig.read, call_rig::params_of(R"({"path":"a.txt","session_id":"s1"})"));
  ASSERT_TRUE(accepted);
  auto step = (*accepted)(rig.calls.call());
  auto done = boost::asio::co_spawn(ctx, std::move(step), boost::asio::use_future);
  // The port is asked before a place is waited for, so this count tells that the call has got as
  // far as the wait.
  ASSERT_TRUE(wait_until([&] { return rig.port->asked() == 1; }));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Nobody waits for a shared place, so the call is held back by its device's places. A device
  // that is full thus takes no position in the shared queue.
  EXPECT_EQ(file_jobs()->waiting(), 0u);
  // One of the device's places comes back: the call goes on to wait for a shared one.
  first.release();
  // Polled, as the call moves on in its own time after the release.
  ASSERT_TRUE(wait_until([&] { return file_jobs()->waiting() == 1; }));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  shared.reset();
  const auto out = done.get();
  // The first 14 characters end right after the data: "abc" is "YWJj" in base64.
  EXPECT_EQ(text_of(out).substr(0, 14), R"({"data":"YWJj")");
  // Both places came back with the job.
  EXPECT_EQ(file_jobs()->available(), kFileJobs);
  // Taking the full number again shows that the job kept none. The places are given back below,
  // since jobs outside this test draw on the same ones.
  auto again = file_jobs()->try_acquire(kFileJobs);
  EXPECT_TRUE(again);
  again.reset();
  // `second` is still held, so the device has one free place at most. Had the job kept the other,
  // this wait would not end.
  Permit third = rig.calls.block_on(rig.allowances->wait_file_job_place(rig.calls.device()));
  EXPECT_TRUE(third.held());
}

}  // namespace
}  // namespace files_methods_test
}  // namespace mirbex::tunnel::remote
