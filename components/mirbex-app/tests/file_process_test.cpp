// The file routes of the real server process, over loopback HTTP and /ws, as
// a client uses them: the sandbox of the temporary, home and work folders,
// reads, writes, metadata, trees, removal and renaming, the change events of
// writes and removals, and workspace snapshots.

#include "file_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/invalid_body.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace file_process_test {

// Drives the real server executable over loopback HTTP and /ws, checking both its replies and what
// is left on disk. Most tests use a fixture that starts a server with the temporary, home and work
// folders as its roots and keeps a further folder, outside, beyond them. A test lays out files,
// posts requests, compares the replies, often in full, and reads the files back. The event socket
// is opened before the change whose event is awaited. Refusals are kept in tables with
// placeholders for the folders, and some tests set a thread or a held connection against the
// server.
TEST_F(FileProcess, WriteReadListRenameRemoveWithTheirEvents) {
  // Opened and registered before the first write, so that the write's event is waiting on the
  // socket when next_change reads it.
  auto ws = events();
  const auto dir = work / "proj";
  fs::create_directories(dir / "sub");
  const auto file = (dir / "notes.txt").string();

  auto written = post("/api/fs/write", R"({"path":)" + quoted(file) + R"(,"data":"hello"})");
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, R"({"success":true,"data":true})");
  // Without a workspace the event names the file's folder.
  EXPECT_EQ(next_change(*ws).dump(), Json({{"content", "hello"},
                                           {"file_path", file},
                                           {"operation", "write"},
                                           {"relative_path", "notes.txt"},
                                           {"workspace", dir.string()}})
                                         .dump());

  EXPECT_EQ(post("/api/fs/read", R"({"path":)" + quoted(file) + "}").body,
            R"({"success":true,"data":"hello"})");
  // The buffer route answers in base64: the five bytes of hello become aGVsbG8=.
  EXPECT_EQ(post("/api/fs/read-buffer", R"({"path":)" + quoted(file) + "}").body,
            R"({"success":true,"data":"aGVsbG8="})");
  // A missing file inside the roots is a success with null data, not a 404, so a client tells it
  // from an empty file by the null.
  EXPECT_EQ(post("/api/fs/read", R"({"path":)" + quoted((dir / "missing.txt").string()) + "}").body,
            R"({"success":true,"data":null})");

  const auto meta =
      mirbex::common::json::parse(post("/api/fs/metadata", R"({"path":)" + quoted(file) + "}").body);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["data"]["name"], "notes.txt");
  EXPECT_EQ((*meta)["data"]["size"], 5);
  EXPECT_EQ((*meta)["data"]["type"], "text/plain");
  // The key is left out for a file and not sent as false; the folder's reply below carries it as
  // true, as the last key of its data.
  EXPECT_FALSE((*meta)["data"].contains("is_directory"));
  const auto folder = post("/api/fs/metadata", R"({"path":)" + quoted(dir.string()) + "}").body;
  EXPECT_NE(folder.find(R"("type":"inode/directory")"), std::string::npos) << folder;
  EXPECT_NE(folder.find(R"("is_directory":true})"), std::string::npos) << folder;

  const auto tree =
      post("/api/fs/dir", R"({"dir":)" + quoted(dir.string()) + R"(,"root":)" + quoted(dir.string()) + "}");
  // The full comparison pins the order and the shape: the folder sub comes before notes.txt
  // although it sorts after it by name, an empty folder has an empty children list, and a file has
  // no children key.
  EXPECT_EQ(
      tree.body,
      R"({"success":true,"data":[{"name":"sub","full_path":)" + quoted((dir / "sub").string()) +
          R"(,"relative_path":"sub","is_dir":true,"is_file":false,"children":[]},{"name":"notes.txt","full_path":)" +
          quoted(file) + R"(,"relative_path":"notes.txt","is_dir":false,"is_file":true}]})");

  const auto renamed = post("/api/fs/rename", R"({"path":)" + quoted(file) + R"(,"new_name":"n2.txt"})");
  EXPECT_EQ(renamed.body,
            R"({"success":true,"data":{"new_path":)" + quoted((dir / "n2.txt").string()) + "}}");
  // The new name belongs to the folder sub, which must be refused and not replaced.
  const auto taken =
      post("/api/fs/rename", R"({"path":)" + quoted((dir / "n2.txt").string()) + R"(,"new_name":"sub"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_NE(taken.body.find("already exists"), std::string::npos);

  const auto removed = post("/api/fs/remove", R"({"path":)" + quoted(dir.string()) + R"(,"workspace":)" +
                                                  quoted(work.string()) + "}");
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(dir));
  // next_change returns the next content event, so this also shows that the renames in between
  // published none. The workspace was given this time, and relative_path is the removed folder's
  // path below it.
  EXPECT_EQ(next_change(*ws).dump(), Json({{"file_path", dir.string()},
                                           {"operation", "delete"},
                                           {"relative_path", "proj"},
                                           {"workspace", work.string()}})
                                         .dump());
}

// The rows go through expect_replies, which fills the placeholders into the request and the
// expected reply alike, so messages that repeat a path are compared in full.
TEST_F(FileProcess, RefusalsTable) {
  std::ofstream(outside / "secret.txt") << "s";
  std::ofstream(work / "w.txt") << "w";
  fs::create_symlink(outside / "secret.txt", work / "out-link");
  fs::create_symlink(outside, work / "out-dir");
  // The two expected refusals differ in their operation alone: access for a read, write for a
  // write.
  const std::string sandbox_access =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  const std::string sandbox_write =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"write"}})";
  // Reading a link or writing below a link folder is a sandbox refusal, while writing onto a link
  // itself is a plain FORBIDDEN. The dotdot row would lead to the existing w.txt inside the roots,
  // so its 400 comes from the spelling of the path. A workspace named in the request widens
  // nothing by itself, not even when it is the file-system root.
  const Refusal cases[] = {
      {"read outside", "/api/fs/read", R"({"path":"{o}/secret.txt"})", 403, sandbox_access},
      {"read through a link leaving the roots", "/api/fs/read", R"({"path":"{w}/out-link"})", 403,
       sandbox_access},
      {"unknown workspace adds nothing", "/api/fs/read", R"({"path":"{o}/secret.txt","workspace":"{o}"})",
       403, sandbox_access},
      {"the file-system root adds nothing", "/api/fs/read", R"({"path":"{o}/secret.txt","workspace":"/"})",
       403, sandbox_access},
      {"write outside", "/api/fs/write", R"({"path":"{o}/new.txt","data":"x"})", 403, sandbox_write},
      {"write through a link folder", "/api/fs/write", R"({"path":"{w}/out-dir/new.txt","data":"x"})", 403,
       sandbox_write},
      {"write onto a link", "/api/fs/write", R"({"path":"{w}/out-link","data":"x"})", 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {"dotdot", "/api/fs/read", R"({"path":"{w}/a/../w.txt"})", 400,
       R"({"success":false,"error":"path '{w}/a/../w.txt' contains invalid traversal patterns","code":"BAD_REQUEST"})"},
      {"missing folder", "/api/fs/write", R"({"path":"{w}/no/f.txt","data":"x"})", 400,
       R"j({"success":false,"error":"cannot resolve parent of '{w}/no/f.txt': No such file or directory (os error 2)","code":"BAD_REQUEST"})j"},
      {"read a folder", "/api/fs/read", R"({"path":"{w}"})", 400,
       R"({"success":false,"error":"path '{w}' is a directory; expected a file","code":"BAD_REQUEST"})"},
      {"separator in a new name", "/api/fs/rename", R"({"path":"{w}/w.txt","new_name":"a/b"})", 400,
       R"({"success":false,"error":"new name 'a/b' must not contain path separators","code":"BAD_REQUEST"})"},
      {"missing key", "/api/fs/read", R"({"workspace":"{w}"})", 400,
       mirbex::http::testing::invalid_body_reply("path", mirbex::http::testing::kRequired)},
      {"wrong type", "/api/fs/write", R"({"path":"{w}/w.txt","data":5})", 400,
       mirbex::http::testing::invalid_body_reply("data", "a string")},
  };
  expect_replies(cases, poster(), [&](const std::string& t) { return fill(t, outside, work); });
  // Nothing was written, and the link and its target are as they were.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // The refused writes went through links to this file and its folder, so its text has to be
  // checked as well as the replies.
  EXPECT_EQ(file_text(outside / "secret.txt"), "s");
  EXPECT_TRUE(fs::is_symlink(work / "out-link"));

  // The content type is refused with 415 even though the body is valid JSON with the required key.
  EXPECT_EQ(post("/api/fs/read", R"({"path":"x"})", "text/plain").status, 415);
  // The read route takes POST only, so a GET is a wrong method and not an unknown route.
  EXPECT_EQ(get("/api/fs/read").status, 405);
}

// A path outside the sandbox is refused naming the field that held it, as
// the request spells it; metadata takes a ".." that stays inside.
TEST_F(FileProcess, RefusalsNameTheFieldThatHeldThePath) {
  std::ofstream(outside / "secret.txt") << "s";
  std::ofstream(work / "w.txt") << "w";
  fs::create_directories(work / "sub");
  // Builds the expected refusal around the field's name. Entries of a list carry their index from
  // zero, so the second file of an archive is files[1].file_path.
  const auto outside_in = [](const char* field, const char* operation = "access") {
    return std::string(
               R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX",)"
               R"("details":{"field":")") +
           field + R"(","operation":")" + operation + R"("}})";
  };
  // The folder tree checks dir and root separately, so each gets a row with the other one valid.
  // The archive's first entry is allowed and its second is not, which must refuse the whole
  // request.
  const Refusal cases[] = {
      {"a folder tree outside", "/api/fs/dir", R"({"dir":"{o}","root":"{w}"})", 403, outside_in("dir")},
      {"its root outside", "/api/fs/dir", R"({"dir":"{w}","root":"{o}"})", 403, outside_in("root")},
      {"a listing outside", "/api/fs/list", R"({"root":"{o}"})", 403, outside_in("root")},
      {"a watch outside", "/api/fs/watch/start", R"({"file_path":"{o}/secret.txt"})", 403,
       outside_in("file_path")},
      {"a conversion outside", "/api/document/convert", R"({"file_path":"{o}/secret.txt","to":"markdown"})",
       403, outside_in("file_path")},
      {"a zip entry outside", "/api/fs/zip",
       R"({"path":"{w}/a.zip","files":[{"name":"w.txt","file_path":"{w}/w.txt"},)"
       R"({"name":"s.txt","file_path":"{o}/secret.txt"}]})",
       403, outside_in("files[1].file_path")},
      {"metadata through .. leaving the roots", "/api/fs/metadata", R"({"path":"{w}/../outside/secret.txt"})",
       403, outside_in("path")},
  };
  expect_replies(cases, poster(), [&](const std::string& t) { return fill(t, outside, work); });
  // The allowed first entry must not leave a partial archive behind.
  EXPECT_FALSE(fs::exists(work / "a.zip"));
  // A ".." that stays inside the roots is the file it leads to.
  for (const char* path : {"{w}/sub/../w.txt", "{w}/no-such/../w.txt", "{w}/./sub/../../work/w.txt"}) {
    // The three spellings end at the same file. The second passes through a folder that does not
    // exist, and the third climbs to the folder above the roots before it comes back into work, so
    // what counts is where the path ends.
    const auto reply =
        post("/api/fs/metadata", fill(R"({"path":")" + std::string(path) + R"("})", outside, work));
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    const auto meta = Json::parse(reply.body)["data"];
    EXPECT_EQ(meta["name"], "w.txt") << path;
    EXPECT_EQ(meta["size"], 1) << path;
  }
}

// Both links lead to a folder with a file in it. Had either route followed its link, that file or
// its folder would be gone or renamed.
TEST_F(FileProcess, RemovingOrRenamingALinkActsOnTheLinkItself) {
  fs::create_directories(outside / "shared");
  std::ofstream(outside / "shared" / "keep.txt") << "k";
  fs::create_symlink(outside / "shared", work / "to-shared");
  fs::create_symlink(outside / "shared", work / "to-rename");

  EXPECT_EQ(post("/api/fs/remove", R"({"path":)" + quoted((work / "to-shared").string()) + "}").body,
            R"({"success":true})");
  // symlink_status looks at the link itself. A plain exists would follow it and so could not tell
  // a removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "to-shared")));
  EXPECT_TRUE(fs::exists(outside / "shared" / "keep.txt"));

  const auto renamed = post(
      "/api/fs/rename", R"({"path":)" + quoted((work / "to-rename").string()) + R"(,"new_name":"renamed"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // The renamed entry must still be a link, not a copy or the moved target.
  EXPECT_TRUE(fs::is_symlink(work / "renamed"));
  EXPECT_TRUE(fs::exists(outside / "shared" / "keep.txt"));
}

// A multipart/form-data body of (name, file name or "", content) parts.
std::string form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, file_name, content] : parts) {
    body += "--XyZb0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // Without a file name the parameter is left out altogether, which makes the part a plain form
    // field.
    if (!file_name.empty()) body += "; filename=\"" + file_name + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  // The closing delimiter ends in two more dashes; without them the body would count as
  // unfinished.
  return body + "--XyZb0undary--\r\n";
}
// The boundary must match the text that form() writes, where each delimiter line is two dashes
// followed by this value.
constexpr const char* kFormType = "multipart/form-data; boundary=XyZb0undary";

TEST_F(FileProcess, UploadsTakeFreeNamesInTheConversationsFolder) {
  const auto folder = temp / "mirbex" / "c1";
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    // The file_name field wins over the part's own orig.bin, and its folder is dropped:
    // docs/report.pdf is stored as report.pdf. The conversation id is trimmed, so " c1 " leads to
    // the folder c1.
    const auto reply = post("/api/fs/upload",
                            form({{"file", "orig.bin", "pdf" + std::to_string(i)},
                                  {"file_name", "", "docs/report.pdf"},
                                  {"conversation_id", "", " c1 "}}),
                            kFormType);
    ASSERT_EQ(reply.status, 200) << reply.body;
    paths.push_back(mirbex::common::json::parse(reply.body).value()["data"]);
  }
  // A taken name is counted up from 2, so three uploads give report.pdf, report(2).pdf and
  // report(3).pdf.
  EXPECT_EQ(paths,
            (std::vector<std::string>{(folder / "report.pdf").string(), (folder / "report(2).pdf").string(),
                                      (folder / "report(3).pdf").string()}));
  // The loop sent pdf0, pdf1 and pdf2, so the third name must hold the third content, with no
  // earlier file overwritten.
  EXPECT_EQ(file_text(folder / "report(3).pdf"), "pdf2");
  // The program's folder is the owner's alone.
  EXPECT_EQ(fs::status(temp / "mirbex").permissions() & fs::perms::all, fs::perms::owner_all);

  // Without a name of its own the part's file name counts; with neither: 400.
  const auto general = post("/api/fs/upload", form({{"file", "a.tar.gz", "x"}}), kFormType);
  // With no conversation id the upload goes to the folder general.
  EXPECT_NE(general.body.find((temp / "mirbex" / "general" / "a.tar.gz").string()), std::string::npos);
  const auto second = post("/api/fs/upload", form({{"file", "a.tar.gz", "x"}}), kFormType);
  // The number goes before the last extension only, so a.tar.gz becomes a.tar(2).gz.
  EXPECT_NE(second.body.find("a.tar(2).gz"), std::string::npos) << second.body;
  EXPECT_EQ(
      post("/api/fs/upload", form({{"file", "", "x"}}), kFormType).body,
      R"({"success":false,"error":"missing file name: provide 'file_name' or a multipart filename","code":"BAD_REQUEST"})");
}

TEST_F(FileProcess, BadUploadsAndNamesWriteNothing) {
  // The rows borrow the Refusal struct for another purpose: route holds the conversation id and
  // body the file name. They are posted by the loop below and not by expect_replies.
  const Refusal cases[] = {
      {"no boundary", "", "", 400,
       R"({"success":false,"error":"Invalid `boundary` for `multipart/form-data` request","code":"BAD_REQUEST"})"},
      {"dotdot name", "", "..", 400,
       R"({"success":false,"error":"file name '..' contains invalid traversal patterns","code":"BAD_REQUEST"})"},
      {"conversation with a slash", "a/b", "n.txt", 400,
       R"({"success":false,"error":"conversation id 'a/b' contains invalid characters","code":"BAD_REQUEST"})"},
      {"a 10,000-character name", "", std::string(10000, 'n'), 400,
       R"j({"success":false,"error":"file name is too long (10000 bytes; at most 255)","code":"BAD_REQUEST"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, std::string, std::string>> parts{{"file", "", "x"},
                                                                         {"file_name", "", c.body}};
    // An empty route means that the form has no conversation field at all, which is not the same
    // as sending an empty one.
    if (!c.route.empty()) parts.emplace_back("conversation_id", "", c.route);
    // The first row sends the same well-formed body but a content type without its boundary, so
    // the header alone causes the refusal.
    const auto reply = post("/api/fs/upload", form(parts),
                            std::string(c.name) == "no boundary" ? "multipart/form-data" : kFormType);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // Over 30 MiB: refused, nothing stored.
  const auto big =
      post("/api/fs/upload", form({{"file", "big.bin", std::string(31'457'281, 'b')}}), kFormType);
  // The content is 30 × 1024 × 1024 + 1 = 31,457,281 bytes, one byte past the limit before the
  // form's own lines are counted.
  EXPECT_EQ(big.status, 400);
  EXPECT_FALSE(fs::exists(temp / "mirbex" / "general" / "big.bin"));

  // In JSON a\\b is the three characters a\b, so a backslash counts as a separator here just as a
  // slash does.
  EXPECT_EQ(
      post("/api/fs/temp", R"({"file_name":"a\\b"})").body,
      R"({"success":false,"error":"file name 'a\\b' must not contain path separators","code":"BAD_REQUEST"})");
  // The over-long name sits inside an allowed folder, so the answer is a bad request and not a
  // sandbox refusal or a server error.
  EXPECT_EQ(post("/api/fs/write",
                 R"({"path":)" + quoted((work / std::string(10000, 'n')).string()) + R"(,"data":"x"})")
                .status,
            400);
  EXPECT_EQ(post("/api/fs/temp", R"({"file_name":5})").status, 400);
}

TEST_F(FileProcess, TemporaryFolderOwnedByAnotherUserIsRefused) {
  // Giving a folder to another user needs root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  fs::create_directories(temp / "mirbex");
  // Any id other than the server's own would do; the folder exists with the right name but belongs
  // to somebody else.
  ASSERT_EQ(::chown((temp / "mirbex").c_str(), 4242, 4242), 0);
  const auto reply = post("/api/fs/temp", R"({"file_name":"t.txt"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(fs::exists(temp / "mirbex" / "t.txt"));
  // This remove works on an empty folder only, so it would throw if the refused call had left a
  // file in it.
  fs::remove(temp / "mirbex");
  // The second case puts a link in the place of the program's folder. Were it followed, t.txt
  // would appear in the outside folder.
  fs::create_symlink(outside, temp / "mirbex");
  EXPECT_EQ(post("/api/fs/temp", R"({"file_name":"t.txt"})").status, 500);
  EXPECT_FALSE(fs::exists(outside / "t.txt"));
}

TEST_F(FileProcess, TempFilesAndCopies) {
  const auto first = post("/api/fs/temp", R"({"file_name":"t.txt"})");
  EXPECT_EQ(first.body, R"({"success":true,"data":)" + quoted((temp / "mirbex" / "t.txt").string()) + "}");
  // The file is given some text so that the second call has something to empty.
  std::ofstream(temp / "mirbex" / "t.txt") << "something";
  // Unlike an upload, a repeated temporary name is not counted up: the same path comes back and
  // the file is emptied.
  EXPECT_EQ(post("/api/fs/temp", R"({"file_name":"t.txt"})").body, first.body);
  EXPECT_EQ(file_text(temp / "mirbex" / "t.txt"), "");

  put_file(home / "a" / "b" / "c.txt", "c");
  fs::create_directories(work / "ws");
  // Three sources, three outcomes: the file is copied, the folder a is listed as failed because it
  // is no file, and the path outside the roots is listed as failed too. One bad entry does not
  // fail the request.
  const auto copied =
      post("/api/fs/copy", R"({"file_paths":[)" + quoted((home / "a" / "b" / "c.txt").string()) + "," +
                               quoted((home / "a").string()) + "," + quoted((outside / "x").string()) +
                               R"(],"workspace":)" + quoted((work / "ws").string()) + R"(,"source_root":)" +
                               quoted((home / "a").string()) + "}");
  EXPECT_EQ(copied.body, R"({"success":true,"data":{"copied_files":[)" +
                             quoted((home / "a" / "b" / "c.txt").string()) + R"(],"failed_files":[)" +
                             quoted((home / "a").string()) + "," + quoted((outside / "x").string()) + "]}}");
  // The path below source_root is kept: a/b/c.txt relative to a is b/c.txt, which is created under
  // the workspace together with its folder.
  EXPECT_EQ(file_text(work / "ws" / "b" / "c.txt"), "c");
  // A refused folder is named by the field that held it.
  const auto outside_workspace =
      post("/api/fs/copy", R"({"file_paths":[],"workspace":)" + quoted(outside.string()) + "}");
  // The list of files is empty, so the refusal can come from the workspace alone.
  EXPECT_EQ(outside_workspace.status, 403);
  EXPECT_EQ(mirbex::common::json::parse(outside_workspace.body).value()["details"]["field"], "workspace")
      << outside_workspace.body;
  const auto outside_source =
      post("/api/fs/copy", R"({"file_paths":[],"workspace":)" + quoted((work / "ws").string()) +
                               R"(,"source_root":)" + quoted(outside.string()) + "}");
  // Here the workspace is allowed, which leaves source_root as the one field to refuse.
  EXPECT_EQ(outside_source.status, 403);
  EXPECT_EQ(mirbex::common::json::parse(outside_source.body).value()["details"]["field"], "source_root")
      << outside_source.body;
}

// The next event named `name`.
Json next_named(mirbex::http::testing::WsClient& ws, std::string_view name) {
  // Events with other names are dropped on the way. When no further message comes, a null value is
  // returned, which fails the caller's comparison instead of hanging it.
  for (;;) {
    auto message = ws.receive();
    if (!message) return Json();
    auto parsed = mirbex::common::json::parse(*message);
    if (parsed && (*parsed)["name"] == name) return (*parsed)["data"];
  }
}

TEST_F(FileProcess, WatchesPublishOneEventPerBurst) {
  auto ws = events();
  const auto a = work / "a.txt";
  const auto b = work / "b.txt";
  put_file(a, "0");
  put_file(b, "0");
  for (const auto& p : {a, b}) {
    EXPECT_EQ(post("/api/fs/watch/start", R"({"file_path":)" + quoted(p.string()) + "}").body,
              R"({"success":true})");
  }
  // Starting a watch a second time for the same file is accepted and must not double its events.
  EXPECT_EQ(post("/api/fs/watch/start", R"({"file_path":)" + quoted(a.string()) + "}").body,
            R"({"success":true})");
  // Each put_file truncates the file and then writes it, so the five rounds can raise more than
  // five changes on disk. One event is expected for the lot.
  for (int i = 0; i < 5; ++i) put_file(a, std::to_string(i));  // one burst
  EXPECT_EQ(next_named(*ws, "fileWatch.fileChanged"),
            Json({{"event_type", "change"}, {"file_path", a.string()}}));
  // A second event for a.txt would be read here in place of b's and fail the check, so no waiting
  // time is needed to show that there was none.
  put_file(b, "1");  // the next event is b's: the rest of a's burst was held back
  EXPECT_EQ(next_named(*ws, "fileWatch.fileChanged")["file_path"], b.string());

  // A missing file inside the roots is a 404, while the path outside below is a 403.
  const auto missing =
      post("/api/fs/watch/start", R"({"file_path":)" + quoted((work / "none").string()) + "}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(post("/api/fs/watch/start", R"({"file_path":)" + quoted(outside.string()) + "}").status, 403);

  // Office documents created anywhere below a watched workspace.
  const auto ws_dir = work / "office";
  fs::create_directories(ws_dir / "sub");
  EXPECT_EQ(post("/api/fs/office-watch/start", R"({"workspace":)" + quoted(ws_dir.string()) + "}").body,
            R"({"success":true})");
  // Created first and expected to be ignored: an event for the text file would arrive before the
  // document's and be returned by next_named.
  put_file(ws_dir / "sub" / "notes.txt", "n");
  // The upper-case extension shows that the match ignores case, and the event must keep the name
  // as it was spelled.
  put_file(ws_dir / "sub" / "Report.DOCX", "d");
  EXPECT_EQ(next_named(*ws, "workspaceOfficeWatch.fileAdded"),
            Json({{"file_path", (ws_dir / "sub" / "Report.DOCX").string()}, {"workspace", ws_dir.string()}}));
  // Both folders are made after the watch began and a file follows at once. The event must arrive
  // even though the file may exist before the new folder is being watched.
  fs::create_directories(ws_dir / "new" / "deeper");
  put_file(ws_dir / "new" / "deeper" / "t.xlsx", "x");
  EXPECT_EQ(next_named(*ws, "workspaceOfficeWatch.fileAdded")["file_path"],
            (ws_dir / "new" / "deeper" / "t.xlsx").string());
  // An unknown folder outside the roots is no workspace to watch.
  EXPECT_EQ(post("/api/fs/office-watch/start", R"({"workspace":)" + quoted(outside.string()) + "}").status,
            403);
  EXPECT_EQ(post("/api/fs/watch/stop-all", "").body, R"({"success":true})");
  // Stopping names the workspace by the same text that started the watch.
  EXPECT_EQ(post("/api/fs/office-watch/stop", R"({"workspace":)" + quoted(ws_dir.string()) + "}").body,
            R"({"success":true})");
}

TEST_F(FileProcess, BrowsingFolders) {
  const auto pick = home / "pick";
  // 600 folders, d000 to d599, against the 500 entries that a listing returns at most.
  for (int i = 0; i < 600; ++i) fs::create_directories(pick / fmt_index(i));
  fs::create_directories(pick / ".hidden");
  put_file(pick / "file.txt", "f");
  auto listing =
      mirbex::common::json::parse(get("/api/fs/browse?path=" + pick.string()).body).value()["data"];
  // 500 of the 600 folders are returned, and truncated tells the client that more exist.
  EXPECT_EQ(listing["items"].size(), 500u);
  EXPECT_EQ(listing["truncated"], true);
  EXPECT_EQ(listing["items"][0]["name"], "d000");
  EXPECT_EQ(listing["currentPath"], pick.string());
  EXPECT_EQ(listing["parentPath"], home.string());
  EXPECT_EQ(listing["canGoUp"], true);
  // A leading dot sorts before the letter d, so a listed .hidden would fall within the first 500
  // entries and could not be lost to the limit.
  for (const auto& item : listing["items"]) EXPECT_NE(item["name"], ".hidden");
  // Upper-case TRUE lists folders only; "true" lists the file after them.
  auto upper =
      mirbex::common::json::parse(get("/api/fs/browse?path=" + pick.string() + "&show_files=TRUE").body)
          .value();
  EXPECT_EQ(upper["data"]["items"].size(), 500u);
  auto lower =
      mirbex::common::json::parse(get("/api/fs/browse?path=" + home.string() + "&show_files=true").body)
          .value();
  put_file(home / "z.txt", "z");
  // Fetched again because z.txt was created after the listing above.
  lower = mirbex::common::json::parse(get("/api/fs/browse?path=" + home.string() + "&show_files=true").body)
              .value();
  // Files follow the folders, so z.txt is the last entry.
  EXPECT_EQ(lower["data"]["items"].back()["name"], "z.txt");
  EXPECT_EQ(lower["data"]["items"].back()["isFile"], true);
  EXPECT_EQ(upper["data"]["truncated"], true);

  auto root = mirbex::common::json::parse(get("/api/fs/browse?path=/").body).value()["data"];
  // At the file-system root the key is left out and not sent as null, and canGoUp is false to
  // match.
  EXPECT_FALSE(root.contains("parentPath"));
  EXPECT_EQ(root["canGoUp"], false);
  const auto missing = get("/api/fs/browse?path=" + (home / "nope").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"path not found: )" + (home / "nope").string() +
                              R"(","code":"NOT_FOUND"})");
  // An existing file is a bad request, whereas the missing path above is not found.
  EXPECT_EQ(get("/api/fs/browse?path=" + (pick / "file.txt").string()).status, 400);
  EXPECT_EQ(post("/api/fs/browse", "{}").status, 405);
}

TEST_F(FileProcess, AStoredConversationsWorkspaceWidensReads) {
  const auto project = outside / "project";
  put_file(project / "readme.md", "hi");
  // The same request is posted before and after the conversation exists, so that a different
  // answer can come from the stored conversation alone.
  const auto read = [&] {
    return post("/api/fs/read", R"({"path":)" + quoted((project / "readme.md").string()) +
                                    R"(,"workspace":)" + quoted(project.string()) + "}");
  };
  // The request names the folder as its workspace here too; naming it is not enough.
  EXPECT_EQ(read().status, 403);  // not known yet
  EXPECT_EQ(post("/api/fs/snapshot/init", R"({"workspace":)" + quoted(project.string()) + "}").status, 403);
  // Storing a conversation with this workspace is what makes the folder known to the server.
  const auto created =
      post("/api/conversations", R"({"type":"acp","name":"w","extra":{"backend":"claude","workspace":)" +
                                     quoted(project.string()) + "}}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(read().body, R"({"success":true,"data":"hi"})");
  // Writes stay inside the roots whatever the workspace.
  EXPECT_EQ(post("/api/fs/write", R"({"path":)" + quoted((project / "x").string()) +
                                      R"(,"data":"x","workspace":)" + quoted(project.string()) + "}")
                .status,
            403);
  // An office watch of that folder is allowed now, and so is a snapshot.
  EXPECT_EQ(post("/api/fs/office-watch/start", R"({"workspace":)" + quoted(project.string()) + "}").body,
            R"({"success":true})");
  // The same init was refused with 403 above. The folder has no repository of its own, hence the
  // snapshot mode and the null branch.
  EXPECT_EQ(post("/api/fs/snapshot/init", R"({"workspace":)" + quoted(project.string()) + "}").body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
}

// The desktop is the test's own: its launchers record the name they were
// handed (gtk-launch the file's, xdg-open the folder's).
class FileProcessOpener : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const mirbex::app::testing::DesktopStandIns desktop(base / "desktop", base / "record");
    const std::string opened = (base / "opened").string();
    // gtk-launch is handed an application first and the file second, while xdg-open gets its
    // target first. Both append to one file, so neither opener wipes the other's line.
    desktop.put("gtk-launch", "printf '%s\\n' \"$2\" >> '" + opened + "'\n");
    desktop.put("xdg-open", "printf '%s\\n' \"$1\" >> '" + opened + "'\n");
    return desktop.env();
  }
  std::vector<std::string> opened() const {
    // Until the first opener has run the file does not exist. The stream then fails at once and
    // the list is empty, which suits a caller that polls.
    std::ifstream in(base / "opened");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// A workspace of the owner's conversations outside the allowed folders opens
// as a folder, as its files do; before it is known, neither opens.
TEST_F(FileProcessOpener, AStoredConversationsWorkspaceOpensItselfAndItsFiles) {
  const auto project = outside / "project";
  put_file(project / "readme.md", "hi");
  const auto open_folder = [&] {
    return post("/api/shell/open-folder-with",
                R"({"tool":"explorer","folder_path":)" + quoted(project.string()) + "}");
  };
  const auto open_file = [&] {
    return post("/api/shell/open-file", R"({"file_path":)" + quoted((project / "readme.md").string()) + "}");
  };
  // Both openers are refused while the folder is unknown. The exact list compared at the end also
  // shows that these two calls launched nothing.
  EXPECT_EQ(open_folder().status, 403);
  EXPECT_EQ(open_file().status, 403);
  const auto created =
      post("/api/conversations", R"({"type":"acp","name":"w","extra":{"backend":"claude","workspace":)" +
                                     quoted(project.string()) + "}}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(open_file().body, R"({"success":true})");
  EXPECT_EQ(open_folder().body, R"({"success":true})");
  // (The two openers run on their own, in either order.) Each is handed
  // the user's own name.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return opened().size() == 2; }));
  auto seen = opened();
  // Sorting removes the openers' order: the folder's path is the beginning of the file's path and
  // so comes first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{project.string(), (project / "readme.md").string()}));
  // The folder above the workspace is no workspace.
  EXPECT_EQ(post("/api/shell/open-folder-with",
                 R"({"tool":"explorer","folder_path":)" + quoted(outside.string()) + "}")
                .status,
            403);
}

// A terminal stand-in of the test's desktop that records its arguments, its folder and its pid, then
// stays in its foreground until the test lets it go (through a FIFO), as a
// terminal stays for as long as its user keeps it.
class FileProcessTerminal : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const mirbex::app::testing::DesktopStandIns desktop(base / "desktop", base / "record");
    EXPECT_EQ(::mkfifo(hold().c_str(), 0600), 0);
    // The script records its argument count, folder and arguments first, and its pid afterwards.
    // The pid is written to pid.new and then moved into place, so a reader finds either no pid or
    // a whole one, and once it is there args is complete. The script then waits on the FIFO, and
    // it creates released as its last step.
    desktop.put("gnome-terminal", "{ echo $#; pwd -P; printf '%s\\n' \"$@\"; } > '" +
                                      (base / "args").string() + "'\necho $$ > '" +
                                      (base / "pid.new").string() + "'\nmv '" + (base / "pid.new").string() +
                                      "' '" + (base / "pid").string() + "'\nread line < '" + hold().string() +
                                      "'\n: > '" + (base / "released").string() + "'\n");
    return desktop.env();
  }
  // Letting go comes before the base class stops the server; otherwise a failed test would leave
  // the script waiting on the FIFO.
  void TearDown() override {
    // A terminal still held (a failed check) is let go.
    (void)release();
    FileProcess::TearDown();
  }
  // Lets the held terminal go; false when none waits (it is gone already).
  bool release() const {
    // A write-only open of a FIFO that nobody reads fails at once with O_NONBLOCK. Without the
    // flag it would block, and TearDown would hang after the terminal has ended.
    const int fd = ::open(hold().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    // The line end completes the script's read, which lets it go on to its last command.
    const bool written = ::write(fd, "done\n", 5) == 5;
    ::close(fd);
    return written;
  }
  fs::path hold() const { return base / "hold"; }
  pid_t terminal_pid() const {
    // While the file is missing or unreadable the result is 0, which the test's wait takes as not
    // started yet.
    std::ifstream in(base / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

// "Open folder in terminal" starts the terminal as the user's application:
// the request is answered while the terminal still runs (waited for, it
// would hang until the launcher limit and then be killed), the terminal runs
// in a session of its own outside the server's process group, the launch
// leaves no zombie, and the terminal outlives the server's stop; let go by
// its user, it ends.
TEST_F(FileProcessTerminal, ATerminalIsAnsweredWhileItRunsAndOutlivesTheServer) {
  // Posted while nothing has released the FIFO, so a reply that waited for the terminal's end
  // could not come in the normal way.
  const auto reply = post("/api/shell/open-folder-with",
                          R"({"tool":"terminal","folder_path":)" + quoted(work.string()) + "}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true})");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return terminal_pid() > 0; }));
  const pid_t terminal = terminal_pid();
  {
    std::ifstream in(base / "args");
    std::vector<std::string> args;
    // The lines are the argument count, the folder and the arguments. With no arguments printf
    // still prints one empty line, hence the empty third entry.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // No name of the folder: the terminal starts in it.
    EXPECT_EQ(args, (std::vector<std::string>{"0", work.string(), ""}));
  }
  // The pid is taken while the child object still exists, as it is reset further down.
  const pid_t server = child->pid();
  EXPECT_FALSE(fs::exists(base / "released"));
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(::getsid(terminal), terminal);
  // Signals sent to the server's process group therefore do not reach the terminal.
  EXPECT_NE(::getpgid(terminal), ::getpgid(server));
  EXPECT_EQ(mirbex::common::testing::zombies_of(server), std::vector<pid_t>{});

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
  // Cleared so that TearDown does not signal and wait for a server that has already ended.
  child.reset();
  EXPECT_FALSE(mirbex::common::testing::process_gone(terminal));
  EXPECT_FALSE(fs::exists(base / "released"));

  // A successful release also proves that the script was still waiting on the FIFO after the
  // server's exit.
  EXPECT_TRUE(release());
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(terminal));
  EXPECT_TRUE(fs::exists(base / "released"));
}

TEST_F(FileProcess, ImagesAndArchives) {
  put_file(work / "pic.png", "PNG");
  // The media type follows the file's extension, since the content here is just the three letters
  // PNG, UE5H in base64.
  EXPECT_EQ(post("/api/fs/image-base64", R"({"path":)" + quoted((work / "pic.png").string()) + "}").body,
            R"({"success":true,"data":"data:image/png;base64,UE5H"})");
  put_file(work / "noext", "");
  // Without an extension the type falls back to application/octet-stream, and an empty file gives
  // an empty payload, not an error.
  EXPECT_EQ(post("/api/fs/image-base64", R"({"path":)" + quoted((work / "noext").string()) + "}").body,
            R"({"success":true,"data":"data:application/octet-stream;base64,"})");
  // This route answers 404 for a folder, where the plain read answers 400.
  EXPECT_EQ(post("/api/fs/image-base64", R"({"path":)" + quoted(work.string()) + "}").status, 404);
  EXPECT_EQ(
      post("/api/fs/image-base64", R"({"path":)" + quoted((work / "a" / ".." / "pic.png").string()) + "}")
          .status,
      400);

  const auto zip = work / "out.zip";
  // The archive mixes the kinds of entry: text given inline, a file read from the work folder, and
  // a name with neither.
  const auto made =
      post("/api/fs/zip",
           R"({"path":)" + quoted(zip.string()) +
               R"(,"request_id":"r1","files":[{"name":"a.txt","content":"A"},{"name":"p.png","file_path":)" +
               quoted((work / "pic.png").string()) + R"(},{"name":"e"}]})");
  EXPECT_EQ(made.body, R"({"success":true,"data":true})");
  EXPECT_TRUE(fs::exists(zip));
  const auto twice =
      post("/api/fs/zip", R"({"path":)" + quoted((work / "dup.zip").string()) +
                              R"(,"files":[{"name":"a","content":"1"},{"name":"a","content":"2"}]})");
  // Two entries share a name. The failure must also leave no archive under the requested path.
  EXPECT_EQ(twice.status, 500);
  EXPECT_FALSE(fs::exists(work / "dup.zip"));
  // The archive r1 has already finished, so there is nothing to cancel: still a success, with data
  // false.
  EXPECT_EQ(post("/api/fs/zip/cancel", R"({"request_id":"r1"})").body, R"({"success":true,"data":false})");
  EXPECT_EQ(
      post("/api/fs/zip", R"({"path":)" + quoted((outside / "o.zip").string()) + R"(,"files":[]})").status,
      403);
}

// The remote image hosts are a setting: here a loopback stand-in.
TEST(FileProcessRemote, RemoteImagesFromAllowedHostsElseThePlaceholder) {
  mirbex::http::testing::ScriptedServer images([](const mirbex::http::testing::RecordedRequest& req,
                                                  mirbex::http::testing::ScriptedConnection& conn) {
    if (req.target == "/ok.png") {
      // The type carries a parameter, which the resulting data URL drops: it says image/png alone.
      conn.send("HTTP/1.1 200 OK\r\ncontent-type: image/png; charset=binary\r\ncontent-length: 3\r\n\r\nPNG");
    } else if (req.target == "/moved") {
      // A relative location, so the redirect has to be resolved against the first URL.
      conn.send("HTTP/1.1 302 Found\r\nlocation: /ok.png\r\ncontent-length: 0\r\n\r\n");
    } else if (req.target == "/big") {
      // Announces 5 × 1024 × 1024 + 1 = 5,242,881 bytes, one more than 5 MiB, and sends no body.
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 5242881\r\n\r\n");
    } else {
      conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
    }
  });
  const mirbex::common::testing::TempDir tmp("mirbex-file-remote");
  Child child(
      {"--local", "--port", "0", "--data-dir", (tmp.path / "data").string()},
      {"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken), "MIRBEX_REMOTE_IMAGE_HOSTS=localhost,127.0.0.1"});
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  const auto port = port_of(*ready);
  const auto fetch = [&](const std::string& url) {
    const auto reply = mirbex::http::testing::send_request(port, "POST", "/api/fs/fetch-remote-image",
                                                           R"({"url":)" + quoted(url) + "}",
                                                           {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                            {"x-mirbex-local-token", std::string(kToken)},
                                                            {"Content-Type", "application/json"}});
    // Failures are answered with 200 too, so the callers tell an image from the placeholder by the
    // data URL alone.
    EXPECT_EQ(reply.status, 200);
    return mirbex::common::json::parse(reply.body).value()["data"].get<std::string>();
  };
  // This test has no fixture to wait for it, so it polls the health route itself. A request that
  // throws counts as not ready yet and is tried again.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    try {
      return mirbex::http::testing::send_request(port, "GET", "/health", {},
                                                 {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                  {"x-mirbex-local-token", std::string(kToken)}})
                 .status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  const std::string placeholder_prefix = "data:image/svg+xml;base64,";
  EXPECT_EQ(fetch(images.url("/ok.png")), "data:image/png;base64,UE5H");
  EXPECT_EQ(fetch(images.url("/moved")), "data:image/png;base64,UE5H");
  EXPECT_TRUE(fetch(images.url("/missing")).starts_with(placeholder_prefix));
  EXPECT_TRUE(fetch(images.url("/big")).starts_with(placeholder_prefix));
  EXPECT_TRUE(fetch("ftp://127.0.0.1/x.png").starts_with(placeholder_prefix));
  EXPECT_TRUE(fetch("http://other.invalid/x.png").starts_with(placeholder_prefix));
  // One request for /ok.png, two for /moved because of its redirect, and one each for /missing and
  // /big make five. A retry or an unexpected fetch would change the number.
  EXPECT_EQ(images.request_count(), 5u);  // the refused ones never went out
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// Whole files past the size whose reply is written off the worker come back
// complete and exactly as small ones do.
TEST_F(FileProcess, LargeFilesAnswerInFull) {
  std::string text;
  // Every line holds quotes and a line end, so the reply needs escapes throughout and is longer
  // than the file.
  for (int i = 0; text.size() < 300 * 1024; ++i) text += "line " + std::to_string(i) + " \"quoted\"\n";
  put_file(work / "big.txt", text);
  put_file(work / "big.png", text);
  const auto body = [&](const char* name) { return R"({"path":)" + quoted((work / name).string()) + "}"; };
  EXPECT_EQ(post("/api/fs/read", body("big.txt")).body,
            R"({"success":true,"data":)" + file_process_test::quoted(text) + "}");
  EXPECT_EQ(post("/api/fs/read-buffer", body("big.txt")).body,
            R"({"success":true,"data":")" + mirbex::common::base64::encode(text) + R"("})");
  // The file holds text under a .png name, so the type comes from the name and the bytes pass
  // through unchanged.
  EXPECT_EQ(
      post("/api/fs/image-base64", body("big.png")).body,
      R"({"success":true,"data":"data:image/png;base64,)" + mirbex::common::base64::encode(text) + R"("})");
  // Streamed from the file past its size (a piece at a time, the last one
  // padded): every byte value, one byte past the size and at it.
  for (const std::size_t size : {std::size_t{256 * 1024 + 1}, std::size_t{256 * 1024}}) {
    SCOPED_TRACE(size);
    // 262,145 bytes leave a remainder of 2 when divided by 3 and end in one padding sign; 262,144
    // leave 1 and end in two. Both ends of the base64 text are thus covered.
    std::string bytes(size, '\0');
    // 7 and 256 share no factor, so any 256 neighbouring positions hold each byte value once.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    put_file(work / "bytes.bin", bytes);
    put_file(work / "bytes.jpg", bytes);
    EXPECT_EQ(post("/api/fs/read-buffer", body("bytes.bin")).body,
              R"({"success":true,"data":")" + mirbex::common::base64::encode(bytes) + R"("})");
    EXPECT_EQ(post("/api/fs/image-base64", body("bytes.jpg")).body,
              R"({"success":true,"data":"data:image/jpeg;base64,)" + mirbex::common::base64::encode(bytes) +
                  R"("})");
  }
}

// Texts past 256 KiB stream from the file, escaped a piece at a time as the
// whole text is: every escape, characters of two, three and four bytes
// split between pieces, and a file that is no UTF-8 refused as a small one
// is (before any byte of the reply).
TEST_F(FileProcess, LargeTextsStreamExactlyAsTheWholeTextIsWritten) {
  std::string text;
  // The control characters 0x00 to 0x1f, the zero byte included, need escapes in JSON.
  for (int c = 0; c < 0x20; ++c) text.push_back(static_cast<char>(c));
  // Quote, backslash, slash and 0x7f complete a prefix of 36 bytes. The unit repeated after it is
  // 14 bytes long: characters of one, two, three and four bytes and then four that need escapes.
  // As 14 does not divide a power of two, cuts at such a size fall at changing places within the
  // unit.
  text += "\"\\/\x7f";
  while (text.size() < 700 * 1024) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\\\n\t";
  put_file(work / "escapes.txt", text);
  const auto body = [&](const char* name) { return R"({"path":)" + quoted((work / name).string()) + "}"; };
  std::string expected = R"({"success":true,"data":)";
  // The expected reply is written by the project's own JSON writer in one go, which the streamed
  // pieces must match byte for byte.
  mirbex::common::json::write_string(expected, text);
  expected += "}";
  const auto reply = post("/api/fs/read", body("escapes.txt"));
  EXPECT_EQ(reply.status, 200);
  // Compared through a bool with the two sizes as the message, so a mismatch does not print both
  // texts in full.
  EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes against " << expected.size();
  // No UTF-8: the small file's answer, whether the fault is at the start,
  // at the end, or a character cut off by the end.
  put_file(work / "small.txt", "\xff");
  const auto small = post("/api/fs/read", body("small.txt"));
  EXPECT_EQ(small.status, 500);
  for (const char* end : {"\xff", "\xe2\x82"}) {
    // The fault sits behind 300 KiB of plain letters. \xff is not valid at any place in UTF-8, and
    // \xe2\x82 is the first two bytes of a character of three.
    put_file(work / "large.txt", std::string(300 * 1024, 'a') + end);
    const auto large = post("/api/fs/read", body("large.txt"));
    // A status cannot be changed once the head is sent, so an error here means that the text was
    // checked to its end before the reply began.
    EXPECT_EQ(large.status, small.status);
    EXPECT_EQ(large.body, small.body);
  }
}

// The server's resident memory in MB (VmRSS).
double resident_mb(pid_t pid) {
  // The kernel gives the value in kB, so 20480 kB becomes 20.0. The number parser skips the blanks
  // before it and stops at the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  // Reached when the process is gone or the line is missing.
  return 0;
}

// A reader of one reply that holds it: it sends the request and reads the
// head and the envelope's start (the reply is under way), then reads
// nothing until it is told to read the rest.
struct HeldReader {
  HeldReader(unsigned short port, const std::string& request) : connection(port) {
    connection.write_raw(request);
    char buffer[4096];
    // Reads in small steps until the reply's data has begun. What was read stays in seen, where
    // rest() continues from it.
    while (seen.find(R"({"success":true,"data":")") == std::string::npos) {
      boost::system::error_code ec;
      const auto n = connection.socket().read_some(boost::asio::buffer(buffer), ec);
      // Leaving early keeps under_way false, which the tests check before they go on.
      if (ec) return;
      seen.append(buffer, n);
      // A complete head with another status will not be followed by the envelope, so waiting for
      // more could hang.
      if (seen.find("\r\n\r\n") != std::string::npos && !seen.starts_with("HTTP/1.1 200")) return;
    }
    under_way = true;
  }
  // The rest to the connection's end, or to the chunked body's end: the
  // body's data when it ended whole (its last chunk), none when it was cut.
  std::optional<std::string> rest() {
    char buffer[65536];
    for (;;) {
      boost::system::error_code ec;
      const auto n = connection.socket().read_some(boost::asio::buffer(buffer), ec);
      seen.append(buffer, n);
      // The zero-sized chunk ends the body, and the connection may stay open after it. Line ends
      // of the text are escaped in the JSON, so this byte sequence cannot occur inside the data.
      if (ec || seen.ends_with("\r\n0\r\n\r\n")) break;
    }
    std::string data;
    // Decoding starts behind the head and covers the bytes that the constructor already read.
    for (std::size_t at = seen.find("\r\n\r\n") + 4;;) {
      const auto line = seen.find("\r\n", at);
      // No further size line means that the connection ended between chunks or within such a line,
      // so the body was cut off.
      if (line == std::string::npos) return std::nullopt;
      const auto size = std::stoul(seen.substr(at, line - at), nullptr, 16);
      if (size == 0) return data;
      // Behind the size line come its line end, the data and another line end. With the line's end
      // at 100 and a size of 26, the data starts at 102 and the next size line at 130; fewer bytes
      // than that are a cut.
      if (seen.size() < line + 2 + size + 2) return std::nullopt;
      data.append(seen, line + 2, size);
      at = line + 2 + size + 2;
    }
  }

  mirbex::http::testing::Connection connection;
  std::string seen;
  bool under_way = false;
};

// A large text, its reply as the whole text would be written, and the raw
// request of it.
struct LargeText {
  std::string text, expected, request;
};
LargeText large_text(const fs::path& file, unsigned short port) {
  LargeText out;
  // At least 24,000,000 bytes, far more than the socket buffers usually take, so a reader that
  // stops reading really holds the reply up.
  for (int i = 0; out.text.size() < 24 * 1000 * 1000; ++i)
    out.text += "line " + std::to_string(i) + " \"q\"\n";
  put_file(file, out.text);
  out.expected = R"({"success":true,"data":)";
  mirbex::common::json::write_string(out.expected, out.text);
  out.expected += "}";
  const std::string body = R"({"path":)" + quoted(file.string()) + "}";
  // Written out by hand because HeldReader sends raw bytes. Content-Length must match the body
  // exactly, and no header asks for the connection to close, so the end of the reply is known by
  // its last chunk.
  out.request = "POST /api/fs/read HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nx-mirbex-local-token: " +
                std::string(file_process_test::kToken) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// Slow readers of a large text: each asks for it and reads only the head
// of its reply, then holds; while they all hold, the server keeps a bounded
// buffer for each (its memory within a few tens of MB of what it had before,
// where whole replies would take 8 × 2 × 24 MB), and answers other
// requests. Released, each reader gets its reply whole.
TEST_F(FileProcess, SlowReadersOfALargeTextHoldOnlyABoundedBufferEach) {
  const auto large = large_text(work / "large.txt", port);
  // Measured after the file was written and before the first reader connects, so the difference
  // below belongs to the replies.
  const double idle = resident_mb(child->pid());
  constexpr int kReaders = 8;
  std::vector<std::unique_ptr<HeldReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<HeldReader>(port, large.request));
    // A reader whose reply never began would hold nothing and make the memory check meaningless,
    // so this is fatal.
    ASSERT_TRUE(readers.back()->under_way) << readers.back()->seen.substr(0, 300);
  }
  const double held = resident_mb(child->pid());
  // 64 MB over eight readers leaves 8 MB for each, well below the 24 MB of a single copy of the
  // text.
  EXPECT_LT(held - idle, 64.0) << "idle " << idle << " MB, with " << kReaders << " readers held " << held
                               << " MB";
  // Another request is answered while they hold.
  put_file(work / "small.txt", "small");
  EXPECT_EQ(post("/api/fs/read", R"({"path":)" + quoted((work / "small.txt").string()) + "}").body,
            R"({"success":true,"data":"small"})");
  // Released: each reply to its end, the chunked body whole.
  for (int i = 0; i < kReaders; ++i) {
    // The readers are released one after another, so the later ones go on holding while the
    // earlier ones read to the end.
    const auto data = readers[i]->rest();
    ASSERT_TRUE(data.has_value()) << "reader " << i << " was cut off";
    EXPECT_TRUE(*data == large.expected)
        << "reader " << i << ": " << data->size() << " bytes against " << large.expected.size();
  }
}

// A text that stops being UTF-8 under its reply (its end overwritten while
// the reader holds, long before the server reads there): the reply is cut
// off, never ended as if whole.
TEST_F(FileProcess, ATextThatChangesIntoNoTextUnderItsReplyCutsItOff) {
  const auto file = work / "large.txt";
  const auto large = large_text(file, port);
  // The reply must be under way before the file changes: a fault present from the start would be
  // refused with an error status instead.
  HeldReader reader(port, large.request);
  ASSERT_TRUE(reader.under_way) << reader.seen.substr(0, 300);
  {
    // Opened for reading and writing, since output mode alone would empty the file first.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    // The text ends in a quote and a line end. Two bytes before the end is that quote, so one byte
    // changes and the length stays as it was.
    out.seekp(static_cast<std::streamoff>(large.text.size() - 2));
    out.write("\xff", 1);
  }
  // The 200 has already been sent, so the missing last chunk is the one sign by which a client
  // learns that the reply is incomplete.
  EXPECT_FALSE(reader.rest().has_value());
}

// A plain folder as a user snapshots it: the baseline, the changes, staging,
// baseline text, discard and reset, and dispose removing the snapshot folder.
TEST_F(FileProcess, SnapshotOfAPlainFolder) {
  using namespace snapshots;
  const auto ws = work / "proj";
  put_file(ws / "a.txt", "alpha");
  put_file(ws / "b.txt", "beta");
  // Part of the workspace from the start and changed later, to show that this folder stays out of
  // the comparison.
  put_file(ws / "node_modules" / "dep" / "index.js", "dep");
  const std::string ok = R"({"success":true})";

  EXPECT_EQ(post("/api/fs/snapshot/init", workspace_body(ws)).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  std::vector<fs::path> folders;
  // The server's TMPDIR is the temp folder, so the snapshot's repository is found there by its
  // prefix.
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with("mirbex-snapshot-")) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  // The prefix has 16 characters, which leaves 16 for the part that tells one snapshot from
  // another.
  EXPECT_EQ(folders[0].filename().string().size(), 32u);
  // The workspace itself must not gain a repository.
  EXPECT_FALSE(fs::exists(ws / ".git"));
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(ws)).body,
            R"({"success":true,"data":{"staged":[],"unstaged":[]}})");

  put_file(ws / "a.txt", "alpha 2");
  put_file(ws / "c.txt", "gamma");
  fs::remove(ws / "b.txt");
  // No entry for this change appears in the comparison below.
  put_file(ws / "node_modules" / "dep" / "index.js", "dep 2");
  EXPECT_EQ(post("/api/fs/snapshot/stage", file_body(ws, "c.txt")).body, ok);
  // One change of each kind: the staged c.txt is a create, the edited a.txt a modify and the
  // removed b.txt a delete, listed by name within their group.
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(ws)).body,
            R"({"success":true,"data":{"staged":[)" + change(ws, "c.txt", "create") + R"(],"unstaged":[)" +
                change(ws, "a.txt", "modify") + "," + change(ws, "b.txt", "delete") + "]}}");
  EXPECT_EQ(post("/api/fs/snapshot/baseline", file_body(ws, "a.txt")).body,
            R"({"success":true,"data":"alpha"})");
  // c.txt is staged but was not there at the init, so it has no baseline and the answer is null.
  EXPECT_EQ(post("/api/fs/snapshot/baseline", file_body(ws, "c.txt")).body,
            R"({"success":true,"data":null})");
  const auto branches =
      mirbex::common::json::parse(post("/api/fs/snapshot/branches", workspace_body(ws)).body);
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ((*branches)["data"].size(), 1u);

  EXPECT_EQ(post("/api/fs/snapshot/discard", file_body(ws, "a.txt", "modify")).body, ok);
  EXPECT_EQ(post("/api/fs/snapshot/discard", file_body(ws, "b.txt", "delete")).body, ok);
  // Resetting a staged create takes it out of the index and removes the file as well, which the
  // check of c.txt below confirms.
  EXPECT_EQ(post("/api/fs/snapshot/reset", file_body(ws, "c.txt", "create")).body, ok);
  EXPECT_EQ(file_text(ws / "a.txt"), "alpha");
  EXPECT_EQ(file_text(ws / "b.txt"), "beta");
  EXPECT_FALSE(fs::exists(ws / "c.txt"));
  // An empty comparison shows that the files and the index are both back at the baseline.
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(ws)).body,
            R"({"success":true,"data":{"staged":[],"unstaged":[]}})");

  put_file(ws / "d.txt", "delta");
  EXPECT_EQ(post("/api/fs/snapshot/stage-all", workspace_body(ws)).body, ok);
  EXPECT_EQ(post("/api/fs/snapshot/unstage", file_body(ws, "d.txt")).body, ok);
  EXPECT_EQ(post("/api/fs/snapshot/stage-all", workspace_body(ws)).body, ok);
  EXPECT_EQ(post("/api/fs/snapshot/unstage-all", workspace_body(ws)).body, ok);
  EXPECT_EQ(post("/api/fs/snapshot/info", workspace_body(ws)).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  // Unstaging touches the index alone: d.txt is still on disk and appears as an unstaged create.
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(ws)).body,
            R"({"success":true,"data":{"staged":[],"unstaged":[)" + change(ws, "d.txt", "create") + "]}}");

  EXPECT_EQ(post("/api/fs/snapshot/dispose", workspace_body(ws)).body, ok);
  EXPECT_FALSE(fs::exists(folders[0]));
  // Dispose removes the snapshot's repository but leaves the workspace files as they are.
  EXPECT_EQ(file_text(ws / "d.txt"), "delta");
}

// A name of a workspace switched, for as long as the server takes snapshots
// of it, between a plain file, a hard link of the server's data key and a
// link to it: no object of the snapshot repository ever holds the key, and
// no baseline or refusal shows it.
TEST_F(FileProcess, SnapshotsOfANameSwitchedToTheDataKeyNeverHoldIt) {
  using namespace snapshots;
  const std::string key = file_text(data / "data-key");
  ASSERT_FALSE(key.empty());
  const auto ws = work / "switched";
  put_file(ws / "kept.txt", "kept");
  put_file(ws / "x", "plain");
  // Declared before the thread that counts in it, so it is still there while the thread's
  // destructor joins.
  std::atomic<long> flips{0};
  // Stopped and joined however the test ends.
  const std::jthread flipper([&](const std::stop_token& stop) {
    // Each new kind is prepared under a second name and then renamed over x, so x changes in one
    // step and is not missing in between.
    const auto next = ws / ".x.next";
    for (long round = 0; !stop.stop_requested(); ++round) {
      // Errors are ignored: the server works on the same folder meanwhile, and a failed round
      // simply leaves the previous kind in place.
      std::error_code ec;
      // Creating a link fails if the name exists, so a leftover of an unfinished round is cleared
      // first.
      fs::remove(next, ec);
      // The rounds cycle through hard link, plain file and symbolic link, so neighbouring rounds
      // differ in kind.
      switch (round % 3) {
        case 0:
          fs::create_hard_link(data / "data-key", next, ec);
          break;
        case 1:
          put_file(next, "plain");
          break;
        default:
          fs::create_symlink(data / "data-key", next, ec);
          break;
      }
      fs::rename(next, ws / "x", ec);
      flips.fetch_add(1);
      // Wakes the test's wait on the counter; without it that wait could sleep on although the
      // value has changed.
      flips.notify_all();
    }
  });
  // Each call starts after a few more switches: the switching runs through.
  const auto switching = [&] {
    const long seen = flips.load();
    // Returns once the counter has moved on by six, for example from 10 to 16, which is two full
    // cycles of the three kinds.
    for (long now = seen; now < seen + 6; now = flips.load()) flips.wait(now);
  };
  const auto snapshot_folder = [&] {
    for (const auto& entry : fs::directory_iterator(temp))
      if (entry.path().filename().string().starts_with("mirbex-snapshot-")) return entry.path();
    // An empty path stands for no snapshot folder, which the callers test for.
    return fs::path();
  };
  const auto never_the_key = [&](const char* when) {
    const auto folder = snapshot_folder();
    ASSERT_FALSE(folder.empty()) << when;
    // This git command prints the content of every object in the repository, including those that
    // no commit or index entry refers to, so a key stored for a moment and dropped again would
    // still be found.
    EXPECT_EQ(git(folder, "cat-file --batch-all-objects --batch").find(key), std::string::npos) << when;
  };
  const auto answered = [&](const mirbex::http::testing::Reply& reply, const char* when) {
    // The switching can make a call fail at any point, so success, a refusal and a server error
    // are all accepted. What no reply may contain is the key.
    EXPECT_TRUE(reply.status == 200 || reply.status == 400 || reply.status == 500)
        << when << ": " << reply.body;
    EXPECT_EQ(reply.body.find(key), std::string::npos) << when;
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    switching();
    // The init's listing may meet the name between two kinds and fail like
    // a staging (never with the key); the round then starts again.
    const auto init = post("/api/fs/snapshot/init", workspace_body(ws));
    answered(init, "init");
    if (init.status == 200) {
      EXPECT_EQ(init.body, R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
      never_the_key("init");
      switching();
      answered(post("/api/fs/snapshot/stage-all", workspace_body(ws)), "stage-all");
      switching();
      answered(post("/api/fs/snapshot/stage", file_body(ws, "x")), "stage");
      never_the_key("staging");
      answered(post("/api/fs/snapshot/baseline", file_body(ws, "x")), "baseline");
    } else if (!snapshot_folder().empty()) {
      // A failed init can leave its folder behind, and the objects written up to the failure are
      // checked as well.
      never_the_key("init");
    }
    // Dispose closes the round, so the next init builds a fresh repository.
    const auto disposed = post("/api/fs/snapshot/dispose", workspace_body(ws));
    if (init.status == 200) {
      EXPECT_EQ(disposed.body, R"({"success":true})");
    } else {
      // After a failed init there may be nothing to dispose of, so a refusal is acceptable here.
      answered(disposed, "dispose");
    }
  }
}

// A folder with its own repository (made with Debian's git) is used in
// place: HEAD's branch, the user's index, nothing made or removed.
TEST_F(FileProcess, SnapshotOfARealRepository) {
  using namespace snapshots;
  const auto repo = work / "repo";
  fs::create_directories(repo);
  git(repo, "init -q -b main");
  put_file(repo / "f.txt", "one");
  git(repo, "add f.txt");
  git(repo, "commit -q -m one");
  // A second branch, so that the list has something besides HEAD's own.
  git(repo, "branch feature");

  EXPECT_EQ(post("/api/fs/snapshot/init", workspace_body(repo)).body,
            R"({"success":true,"data":{"mode":"git-repo","branch":"main"}})");
  // The names come sorted, with feature before main, and not with the current branch first.
  EXPECT_EQ(post("/api/fs/snapshot/branches", workspace_body(repo)).body,
            R"({"success":true,"data":["feature","main"]})");
  put_file(repo / "f.txt", "two");
  put_file(repo / "g.txt", "new");
  EXPECT_EQ(post("/api/fs/snapshot/stage-all", workspace_body(repo)).body, R"({"success":true})");
  // The first status column is the index and the second the work tree: f.txt is a staged change
  // and g.txt a staged new file.
  EXPECT_EQ(git(repo, "status --porcelain"), "M  f.txt\nA  g.txt");
  EXPECT_EQ(post("/api/fs/snapshot/unstage-all", workspace_body(repo)).body, R"({"success":true})");
  // The columns have moved: f.txt is changed in the work tree only and g.txt is untracked again.
  // The leading blank matters here, and the git helper trims line ends alone.
  EXPECT_EQ(git(repo, "status --porcelain"), " M f.txt\n?? g.txt");
  // The baseline is the committed text, not the edited one on disk.
  EXPECT_EQ(post("/api/fs/snapshot/baseline", file_body(repo, "f.txt")).body,
            R"({"success":true,"data":"one"})");
  EXPECT_EQ(post("/api/fs/snapshot/dispose", workspace_body(repo)).body, R"({"success":true})");
  // One commit in the log shows that the snapshot calls added none to the user's history.
  EXPECT_EQ(git(repo, "log --format=%s"), "one");
  // No snapshot folder was made in the temporary folder for a workspace with a repository of its
  // own.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(FileProcess, SnapshotRefusals) {
  using namespace snapshots;
  put_file(work / "proj" / "a.txt", "a");
  put_file(outside / "keep.txt", "keep");
  // The rows about file paths and operations need an initialised workspace; without it they would
  // stop at the not-initialised answer.
  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(work / "proj")).status, 200);
  const std::string sandbox =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"workspace","operation":"access"}})";
  // The sandbox is checked before the state: an unknown folder gives 403 even on compare, while
  // the allowed but uninitialised work folder gives 400. A workspace is found by its exact text,
  // so a trailing slash makes it another one.
  const Refusal cases[] = {
      {"unknown folder", "/api/fs/snapshot/init", R"({"workspace":"{o}"})", 403, sandbox},
      {"unknown folder, any call", "/api/fs/snapshot/compare", R"({"workspace":"{o}"})", 403, sandbox},
      {"the file-system root", "/api/fs/snapshot/init", R"({"workspace":"/"})", 403, sandbox},
      {"missing folder", "/api/fs/snapshot/init", R"({"workspace":"{w}/missing"})", 404,
       R"({"success":false,"error":"Workspace not found: {w}/missing","code":"NOT_FOUND"})"},
      {"not initialised", "/api/fs/snapshot/info", R"({"workspace":"{w}"})", 400,
       R"({"success":false,"error":"Workspace not initialized: {w}","code":"BAD_REQUEST"})"},
      {"another spelling is another text", "/api/fs/snapshot/compare", R"({"workspace":"{w}/proj/"})", 400,
       R"({"success":false,"error":"Workspace not initialized: {w}/proj/","code":"BAD_REQUEST"})"},
      {"climbing path", "/api/fs/snapshot/discard",
       R"({"workspace":"{w}/proj","file_path":"../../outside/keep.txt","operation":"create"})", 400,
       R"({"success":false,"error":"file path '../../outside/keep.txt' must be relative to the workspace and stay inside it","code":"BAD_REQUEST"})"},
      {"absolute path", "/api/fs/snapshot/reset",
       R"({"workspace":"{w}/proj","file_path":"{o}/keep.txt","operation":"create"})", 400,
       R"({"success":false,"error":"file path '{o}/keep.txt' must be relative to the workspace and stay inside it","code":"BAD_REQUEST"})"},
      {"an empty file path has no baseline", "/api/fs/snapshot/baseline",
       R"({"workspace":"{w}/proj","file_path":""})", 200, R"({"success":true,"data":null})"},
      {"missing file path", "/api/fs/snapshot/stage", R"({"workspace":"{w}/proj"})", 400,
       mirbex::http::testing::invalid_body_reply("file_path", mirbex::http::testing::kRequired)},
      {"unknown operation", "/api/fs/snapshot/discard",
       R"({"workspace":"{w}/proj","file_path":"a.txt","operation":"rename"})", 400,
       mirbex::http::testing::invalid_body_reply("operation", "one of `create`, `modify`, `delete`")},
      {"wrong type", "/api/fs/snapshot/init", R"({"workspace":5})", 400,
       mirbex::http::testing::invalid_body_reply("workspace", "a string")},
  };
  expect_replies(cases, poster(), [&](const std::string& t) { return fill(t, outside, work); });
  // The climbing and the absolute path both name this file with the operation create, whose
  // undoing removes a file, so its survival matters as much as the refusals.
  EXPECT_EQ(file_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(file_text(work / "proj" / "a.txt"), "a");
  EXPECT_EQ(get("/api/fs/snapshot/init").status, 405);
}

// Links and second names in the way of each route: what the route answers,
// and that nothing outside the roots was read or changed.
TEST_F(FileProcess, LinksAndSecondNamesTable) {
  put_file(outside / "secret.txt", "OUTSIDE");
  put_file(outside / "dir" / "in.txt", "OUTSIDE");
  put_file(outside / "hard.txt", "OUTSIDE");
  put_file(work / "w.txt", "w");
  fs::create_symlink(outside / "secret.txt", work / "file-link");
  fs::create_symlink(outside / "dir", work / "dir-link");
  fs::create_symlink(work / "w.txt", work / "inner-link");  // a link even when it stays inside
  // A hard link has no target to follow: it is a second name of the same file, with equal standing
  // inside the roots.
  fs::create_hard_link(outside / "hard.txt", work / "hard.txt");
  ::chmod((work / "w.txt").c_str(), 0640);
  const std::string access =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  const std::string write =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"write"}})";
  const std::string onto_link = R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})";
  // The rows run in order against the same files, and the hard link is read before the row that
  // replaces it. Writing onto a link is FORBIDDEN, while a path through a link folder is refused
  // as outside the sandbox.
  const Refusal cases[] = {
      {"read, link in place of the file", "/api/fs/read", R"({"path":"{w}/file-link"})", 403, access},
      {"read, link in place of a folder", "/api/fs/read", R"({"path":"{w}/dir-link/in.txt"})", 403, access},
      {"read, a link inside the roots", "/api/fs/read", R"({"path":"{w}/inner-link"})", 403, access},
      {"read-buffer, link file", "/api/fs/read-buffer", R"({"path":"{w}/file-link"})", 403, access},
      {"read-buffer, link folder", "/api/fs/read-buffer", R"({"path":"{w}/dir-link/in.txt"})", 403, access},
      {"image, link file", "/api/fs/image-base64", R"({"path":"{w}/file-link"})", 403, access},
      {"image, link folder", "/api/fs/image-base64", R"({"path":"{w}/dir-link/in.txt"})", 403, access},
      {"metadata, link file", "/api/fs/metadata", R"({"path":"{w}/file-link"})", 403, access},
      {"metadata, link folder", "/api/fs/metadata", R"({"path":"{w}/dir-link/in.txt"})", 403, access},
      {"write onto a link", "/api/fs/write", R"({"path":"{w}/file-link","data":"x"})", 403, onto_link},
      {"write through a link folder", "/api/fs/write", R"({"path":"{w}/dir-link/in.txt","data":"x"})", 403,
       write},
      {"write a new file through a link folder", "/api/fs/write",
       R"({"path":"{w}/dir-link/new.txt","data":"x"})", 403, write},
      {"remove through a link folder", "/api/fs/remove", R"({"path":"{w}/dir-link/in.txt"})", 403, access},
      {"rename through a link folder", "/api/fs/rename", R"({"path":"{w}/dir-link/in.txt","new_name":"n"})",
       403, access},
      {"archive into a link folder", "/api/fs/zip",
       R"({"path":"{w}/dir-link/a.zip","files":[{"name":"a","content":"x"}]})", 403, write},
      // A second name inside the roots is the file's own name: served.
      {"read a hard link", "/api/fs/read", R"({"path":"{w}/hard.txt"})", 200,
       R"({"success":true,"data":"OUTSIDE"})"},
      // Written by replacing the name: the outside name keeps its text.
      {"write a hard link", "/api/fs/write", R"({"path":"{w}/hard.txt","data":"new"})", 200,
       R"({"success":true,"data":true})"},
      {"write keeps the mode", "/api/fs/write", R"({"path":"{w}/w.txt","data":"w2"})", 200,
       R"({"success":true,"data":true})"},
  };
  expect_replies(cases, poster(), [&](const std::string& t) { return fill(t, outside, work); });
  // Nothing outside changed or appeared.
  EXPECT_EQ(file_text(outside / "secret.txt"), "OUTSIDE");
  EXPECT_EQ(file_text(outside / "dir" / "in.txt"), "OUTSIDE");
  EXPECT_EQ(file_text(outside / "hard.txt"), "OUTSIDE");
  // The files that the refused write, archive and rename would have made behind the link folder.
  EXPECT_FALSE(fs::exists(outside / "dir" / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "dir" / "a.zip"));
  EXPECT_FALSE(fs::exists(outside / "dir" / "n"));
  EXPECT_TRUE(fs::is_symlink(work / "file-link"));
  // The name inside is a file of its own now; the other file kept its mode.
  EXPECT_EQ(file_text(work / "hard.txt"), "new");
  // Both names counted 2 before the write. The count of 1 on each side shows that the write put a
  // new file in place of the name and did not write into the shared one.
  EXPECT_EQ(fs::hard_link_count(work / "hard.txt"), 1u);
  EXPECT_EQ(fs::hard_link_count(outside / "hard.txt"), 1u);
  EXPECT_EQ(file_text(work / "w.txt"), "w2");
  // The mode 0640 that was set before the write must survive the replacement by a new file.
  EXPECT_EQ(fs::status(work / "w.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file was left beside the written ones.
  for (const auto& entry : fs::directory_iterator(work))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// A name flipped between a file inside and a link to a file outside while the
// server reads it: every read answers the inside text or a refusal.
TEST_F(FileProcess, ReadsOfANameFlippedToALinkNeverReachOutside) {
  // This text occurs nowhere else in the test, so finding it in a reply means that the outside
  // file was read.
  put_file(outside / "secret.txt", "far-away-text");
  put_file(work / "flip", "inside");
  std::atomic<bool> done{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    const auto link = work / ".flip-link";
    const auto file = work / ".flip-file";
    while (!done.load()) {
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_symlink(outside / "secret.txt", link, ec);
      // The rename replaces flip in one step, so the name exists throughout and changes between
      // link and plain file.
      fs::rename(link, work / "flip", ec);
      put_file(file, "inside");
      fs::rename(file, work / "flip", ec);
      flips.fetch_add(1);
    }
  });
  const std::string body = R"({"path":)" + quoted((work / "flip").string()) + "}";
  // Between 1,000 and 5,000 reads are made. Past the first 1,000 the loop stops once both outcomes
  // have been seen 50 times, so a slow machine gets more chances to meet both.
  int inside = 0, refused = 0, outside_reads = 0;
  // Reads go on until both outcomes were seen a few times (or the bound).
  for (int i = 0; i < 5000 && (i < 1000 || inside < 50 || refused < 50); ++i) {
    const auto reply = post("/api/fs/read", body);
    if (reply.body.find("far-away-text") != std::string::npos) {
      // Only the first such read is reported with its body; the rest are counted for the check
      // below.
      if (outside_reads++ == 0) ADD_FAILURE() << "read outside: " << reply.body;
    } else if (reply.status == 200)
      ++inside;
    else
      ++refused;
  }
  // The thread must be joined before the test ends, since destroying a joinable std::thread ends
  // the process. For that reason the loop above uses no fatal check.
  done = true;
  flipper.join();
  EXPECT_EQ(outside_reads, 0);
  // Both outcomes are required: a run that met just one kind of name would not have tested the
  // change between them.
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
  RecordProperty("inside", inside);
  RecordProperty("refused", refused);
  RecordProperty("flips", static_cast<int>(flips.load()));
}

// The data folder under each allowed root: never read, written or listed
// through a file route, with the reply of a path outside the roots.
class DataFolderUnderARoot : public FileProcess, public ::testing::WithParamInterface<std::string> {
 protected:
  // SetUp calls this after the roots are set, which the paths below rely on. A parameter other
  // than work or home selects the temporary folder.
  fs::path data_folder() const override {
    const auto& where = GetParam();
    const auto root = where == "work" ? work : where == "home" ? home : temp;
    // The test of the snapshot baseline spells this folder name out, so the two must change
    // together.
    return root / "server-data";
  }
};

TEST_P(DataFolderUnderARoot, IsNeverServed) {
  ASSERT_TRUE(fs::exists(data / "data-key"));
  std::string database;
  // The database is found by its extension, so the test does not depend on its name.
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().extension() == ".db") database = entry.path().string();
  ASSERT_FALSE(database.empty());
  const std::string key_before = file_text(data / "data-key");
  // A second name for the key, outside the data folder but inside an allowed root, so that its
  // path alone gives nothing away.
  fs::create_hard_link(data / "data-key", work / "second-key");
  const auto d = [&](const std::string& text) {
    // Fills in the data folder and the database and then leaves the roots to fill(). The
    // placeholder {d} is not part of {db}, so the order of the two loops does not matter.
    std::string out = text;
    for (auto at = out.find("{d}"); at != std::string::npos; at = out.find("{d}"))
      out.replace(at, 3, data.string());
    for (auto at = out.find("{db}"); at != std::string::npos; at = out.find("{db}"))
      out.replace(at, 4, database);
    return fill(out, outside, work);
  };
  const std::string access =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  const std::string write =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"write"}})";
  const std::string workspace =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"workspace","operation":"access"}})";
  // The refusal naming the field that held the path.
  const auto access_in = [&](const std::string& field) {
    std::string reply = access;
    // The replaced text \"field\":\"path\" without its backslashes is 14 characters long: seven
    // for the quoted field, one colon and six for the quoted path.
    reply.replace(reply.find(R"("field":"path")"), 14, R"("field":")" + field + "\"");
    return reply;
  };
  // The missing file is refused like an existing one, where elsewhere in the roots a missing file
  // reads as null; the reply therefore does not tell what the folder holds. The archive rows name
  // the key once by its path and once by its second name, and both are refused.
  const Refusal cases[] = {
      {"read", "/api/fs/read", R"({"path":"{d}/data-key"})", 403, access},
      {"read-buffer", "/api/fs/read-buffer", R"({"path":"{d}/data-key"})", 403, access},
      {"read-buffer of the database", "/api/fs/read-buffer", R"({"path":"{db}"})", 403, access},
      {"image of the database", "/api/fs/image-base64", R"({"path":"{db}"})", 403, access},
      {"metadata", "/api/fs/metadata", R"({"path":"{d}/data-key"})", 403, access},
      {"a missing file in it", "/api/fs/read", R"({"path":"{d}/missing.txt"})", 403, access},
      {"write", "/api/fs/write", R"({"path":"{d}/data-key","data":"x"})", 403, write},
      {"write a new file", "/api/fs/write", R"({"path":"{d}/new.txt","data":"x"})", 403, write},
      {"remove", "/api/fs/remove", R"({"path":"{d}/data-key"})", 403, access},
      {"rename", "/api/fs/rename", R"({"path":"{d}/data-key","new_name":"k"})", 403, access},
      {"list", "/api/fs/list", R"({"root":"{d}"})", 403, access_in("root")},
      {"archive", "/api/fs/zip", R"({"path":"{w}/k.zip","files":[{"name":"k","file_path":"{d}/data-key"}]})",
       403, access_in("files[0].file_path")},
      {"archive a second name of it", "/api/fs/zip",
       R"({"path":"{w}/k.zip","files":[{"name":"k","file_path":"{w}/second-key"}]})", 403,
       access_in("files[0].file_path")},
      {"snapshot", "/api/fs/snapshot/init", R"({"workspace":"{d}"})", 403, workspace},
  };
  expect_replies(cases, poster(), d);
  // The refused write, remove and rename were all aimed at the key, so its text must be as it was
  // at the start.
  EXPECT_EQ(file_text(data / "data-key"), key_before);
  EXPECT_FALSE(fs::exists(data / "new.txt"));
  EXPECT_FALSE(fs::exists(work / "k.zip"));
  // A snapshot of a folder that holds the data folder neither lists nor
  // serves it.
  const auto parent = data.parent_path();
  // The parent is an allowed root, so the init itself succeeds and the data folder has to be left
  // out within the snapshot.
  ASSERT_EQ(post("/api/fs/snapshot/init", R"({"workspace":)" + quoted(parent.string()) + "}").status, 200);
  const auto compare = post("/api/fs/snapshot/compare", R"({"workspace":)" + quoted(parent.string()) + "}");
  EXPECT_EQ(compare.status, 200);
  EXPECT_EQ(compare.body.find("data-key"), std::string::npos) << compare.body;
  const auto baseline = post("/api/fs/snapshot/baseline", R"({"workspace":)" + quoted(parent.string()) +
                                                              R"(,"file_path":"server-data/data-key"})");
  // Asked for by name, the key is refused with 400 and not answered with null as a file without a
  // baseline would be.
  EXPECT_EQ(baseline.status, 400) << baseline.body;
  EXPECT_EQ(post("/api/fs/snapshot/dispose", R"({"workspace":)" + quoted(parent.string()) + "}").status, 200);
}

// Listings of the root that holds the data folder leave it out, whichever
// way they list; browsing into it is refused like a folder outside.
TEST_P(DataFolderUnderARoot, IsNeverListed) {
  const auto root = data.parent_path();
  // A file that must be listed, so that the missing data folder cannot be explained by an empty
  // listing.
  put_file(root / "visible.txt", "v");
  const std::string name = data.filename().string();
  // A listing must succeed, show the visible file and contain neither the data folder's name nor
  // that of the key.
  const auto expect_left_out = [&](const std::string& what, const mirbex::http::testing::Reply& reply) {
    SCOPED_TRACE(what);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("visible.txt"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(name), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("data-key"), std::string::npos) << reply.body;
  };
  expect_left_out("list", post("/api/fs/list", R"({"root":)" + quoted(root.string()) + "}"));
  expect_left_out("dir", post("/api/fs/dir", R"({"dir":)" + quoted(root.string()) + R"(,"root":)" +
                                                 quoted(root.string()) + "}"));
  expect_left_out("browse", get("/api/fs/browse?show_files=true&path=" + root.string()));
  // The folder above lists the root's folder with the second level of the
  // tree: still without the data folder.
  const auto above = post("/api/fs/dir", R"({"dir":)" + quoted(root.parent_path().string()) + R"(,"root":)" +
                                             quoted(root.parent_path().string()) + "}");
  EXPECT_EQ(above.body.find(name), std::string::npos) << above.body;
  // Browsing straight into the folder must be refused, as leaving its name out of the listings
  // does not close the path itself.
  const auto into = get("/api/fs/browse?show_files=true&path=" + data.string());
  EXPECT_EQ(into.status, 403) << into.body;
  EXPECT_EQ(into.body.find("data-key"), std::string::npos) << into.body;
}

// These names are the ones that data_folder() compares with, and the tests above run once for
// each, on a server of their own.
INSTANTIATE_TEST_SUITE_P(EachRoot, DataFolderUnderARoot, ::testing::Values("work", "home", "temp"));

// A conversation naming the data folder as its workspace opens nothing.
TEST_F(FileProcess, AWorkspaceNamingTheDataFolderOpensNothing) {
  const std::string key_before = file_text(data / "data-key");
  const auto created =
      post("/api/conversations", R"({"type":"acp","name":"w","extra":{"backend":"claude","workspace":)" +
                                     quoted(data.string()) + "}}");
  // The conversation is accepted with this workspace; it is the later use of the folder that must
  // be refused.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string in = quoted(data.string());
  const std::string access =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  for (const char* route :
       {"/api/fs/read", "/api/fs/read-buffer", "/api/fs/image-base64", "/api/fs/metadata"}) {
    SCOPED_TRACE(route);
    // The file and its workspace match, as they would for a workspace that widens reads, so the
    // refusal must come from this being the data folder.
    const auto reply =
        post(route, R"({"path":)" + quoted((data / "data-key").string()) + R"(,"workspace":)" + in + "}");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, access);
  }
  EXPECT_EQ(post("/api/fs/snapshot/init", R"({"workspace":)" + in + "}").status, 403);
  EXPECT_EQ(post("/api/fs/office-watch/start", R"({"workspace":)" + in + "}").status, 403);
  EXPECT_EQ(file_text(data / "data-key"), key_before);
}

// Discard and reset with modify or delete, against a link planted in place
// of the file or of its folder: the link is never written through.
TEST_F(FileProcess, SnapshotDiscardNeverWritesThroughALink) {
  using namespace snapshots;
  const auto ws = work / "proj";
  put_file(ws / "a.txt", "a");
  put_file(ws / "sub" / "b.txt", "b");
  put_file(outside / "keep.txt", "keep");
  put_file(outside / "sub" / "b.txt", "keep");
  // The init comes before any link is planted, so the baseline holds the plain files.
  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(ws)).status, 200);
  const std::string refused =
      R"({"success":false,"error":"file path 'sub/b.txt' must be relative to the workspace and stay inside it","code":"BAD_REQUEST"})";
  struct Case {
    const char* route;
    const char* operation;
  };
  // The operation comes from the request and need not match what is on disk, so both routes are
  // tried with modify and with delete.
  for (const Case& c :
       {Case{"/api/fs/snapshot/discard", "modify"}, Case{"/api/fs/snapshot/discard", "delete"},
        Case{"/api/fs/snapshot/reset", "modify"}, Case{"/api/fs/snapshot/reset", "delete"}}) {
    SCOPED_TRACE(std::string(c.route) + " " + c.operation);
    // A link in place of the file: replaced by the baseline file itself.
    fs::remove(ws / "a.txt");
    // The link leads to a file with another text. Written through, that file would hold the
    // baseline text and the link would remain.
    fs::create_symlink(outside / "keep.txt", ws / "a.txt");
    EXPECT_EQ(post(c.route, file_body(ws, "a.txt", c.operation)).body, R"({"success":true})");
    EXPECT_FALSE(fs::is_symlink(ws / "a.txt"));
    EXPECT_EQ(file_text(ws / "a.txt"), "a");
    // A link in place of the folder: refused.
    fs::remove_all(ws / "sub");
    // The outside folder has a b.txt as well, so a path followed through this link would find a
    // real file to overwrite.
    fs::create_symlink(outside / "sub", ws / "sub");
    const auto reply = post(c.route, file_body(ws, "sub/b.txt", c.operation));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refused);
    // Staging through the link folder is refused with the same message, so the outside text does
    // not enter the index either.
    EXPECT_EQ(post("/api/fs/snapshot/stage", file_body(ws, "sub/b.txt")).body, refused);
    // Removes the link itself and leaves the folder behind it, so the next case can plant it
    // again.
    fs::remove(ws / "sub");
    EXPECT_EQ(file_text(outside / "keep.txt"), "keep");
    EXPECT_EQ(file_text(outside / "sub" / "b.txt"), "keep");
  }
  // A deleted file and its deleted folder come back.
  fs::remove_all(ws / "sub");
  EXPECT_EQ(post("/api/fs/snapshot/discard", file_body(ws, "sub/b.txt", "delete")).body,
            R"({"success":true})");
  // The folder was gone as well, so the discard must have created it again before the file.
  EXPECT_EQ(file_text(ws / "sub" / "b.txt"), "b");
  const auto compare = post("/api/fs/snapshot/compare", workspace_body(ws));
  EXPECT_EQ(compare.body, R"({"success":true,"data":{"staged":[],"unstaged":[]}})");
}

// A repository whose own settings point elsewhere: core.worktree outside,
// or a .git file naming another repository. The work tree stays the
// workspace, and nothing outside is listed or changed.
TEST_F(FileProcess, RepositorySettingsNeverMoveTheWorkTree) {
  using namespace snapshots;
  const auto repo = work / "repo";
  fs::create_directories(repo);
  git(repo, "init -q -b main");
  put_file(repo / "f.txt", "one");
  git(repo, "add f.txt");
  git(repo, "commit -q -m one");
  // A change in the workspace and a different one outside, so the comparison shows which of the
  // two trees was looked at.
  put_file(repo / "f.txt", "owner's edit");
  put_file(outside / "wt" / "f.txt", "outside edit");
  put_file(outside / "wt" / "stray.txt", "stray");
  // Set after the commit, so that the test's own git commands above still worked on the
  // repository's folder.
  git(repo, "config core.worktree " + (outside / "wt").string());

  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(repo)).body,
            R"({"success":true,"data":{"mode":"git-repo","branch":"main"}})");
  // With the outside tree in use, stray.txt would appear as a new file. The single entry for f.txt
  // shows that the workspace was compared.
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(repo)).body,
            R"({"success":true,"data":{"staged":[],"unstaged":[)" + change(repo, "f.txt", "modify") + "]}}");
  EXPECT_EQ(post("/api/fs/snapshot/discard", file_body(repo, "f.txt", "modify")).body, R"({"success":true})");
  // The discard restored the committed text here, and the outside file of the same name below kept
  // its own.
  EXPECT_EQ(file_text(repo / "f.txt"), "one");
  EXPECT_EQ(file_text(outside / "wt" / "f.txt"), "outside edit");
  EXPECT_EQ(file_text(outside / "wt" / "stray.txt"), "stray");

  // A .git file naming another repository: not opened; the folder gets a
  // snapshot of its own.
  const auto other = outside / "other";
  fs::create_directories(other);
  git(other, "init -q -b other");
  put_file(other / "o.txt", "o");
  git(other, "add o.txt");
  git(other, "commit -q -m o");
  const auto pointed = work / "pointed";
  put_file(pointed / "p.txt", "p");
  // This is the form in which git itself lets a folder point to a repository kept elsewhere.
  put_file(pointed / ".git", "gitdir: " + (other / ".git").string() + "\n");
  // The mode is snapshot and the branch null; had the file been followed, the answer would be
  // git-repo with the branch other.
  EXPECT_EQ(post("/api/fs/snapshot/init", workspace_body(pointed)).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  EXPECT_EQ(post("/api/fs/snapshot/stage-all", workspace_body(pointed)).body, R"({"success":true})");
  // An empty status shows that stage-all did not put p.txt into the other repository's index.
  EXPECT_EQ(git(other, "status --porcelain"), "");
  EXPECT_EQ(git(other, "log --format=%s"), "o");
  EXPECT_EQ(post("/api/fs/snapshot/dispose", workspace_body(pointed)).body, R"({"success":true})");
}

}  // namespace file_process_test
