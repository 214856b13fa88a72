/*
 * Pins the JSON contract of the file records from both ends. Requests go through tables of cases
 * pairing an input with either the record written back or an "error: " message, so reading and
 * writing are checked in one pass. Replies are mostly built in memory and compared with their
 * exact text, which makes key order, key spelling and the choice between null and an absent key
 * part of the contract. The replies are built by position, so the order in which their fields are
 * declared matters to these tests too.
 */
#include "mirbex/api_types/file.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::file {
namespace {

using namespace testing;

// Requests write an unset optional field as null, so leaving out `workspace` and sending it as
// null end in the same text. A record also reads from an array in field order: `["/w/a"]` gives a
// RemoveEntryRequest whose trailing optional `workspace` falls to null. That works only while the
// fields left off the end are optional. ZipRequest ends in the required `files`, so `["/o.zip"]`
// is refused with a length error.
TEST(FileRequests, Read) {
  // The columns in the errors show where reading stopped, so editing an input means counting
  // again. A missing field is noticed at the closing brace of its own object: the zip entry
  // without `name` fails at column 41, the inner brace, though the text runs to 43. A wrong value
  // is reported where that value ends: `rename` closes its quote at column 53. Variant names are
  // case-sensitive, hence the refusal of `Modify`, while `{"create":null}` is a second accepted
  // spelling of `"create"`. The query cases show percent-decoding, and that `show_files` stays the
  // text `TRUE` and is not turned into a boolean.
  const ReadCase cases[] = {
      text_case<ReadFileRequest>(R"({"path":"package.json"})", R"({"path":"package.json","workspace":null})"),
      text_case<ReadFileRequest>(R"({"path":"package.json","workspace":null})",
                                 R"({"path":"package.json","workspace":null})"),
      text_case<ReadFileRequest>(R"({"workspace":"w"})", "error: missing field `path` at line 1 column 17"),
      text_case<GetFileMetadataRequest>("1",
                                        "error: invalid type: integer `1`, expected struct "
                                        "GetFileMetadataRequest at line 1 column 1"),
      text_case<RemoveEntryRequest>(R"(["/w/a"])", R"({"path":"/w/a","workspace":null})"),
      text_case<WriteFileRequest>(R"(["/w/a",""])", R"({"path":"/w/a","data":"","workspace":null})"),
      text_case<WriteFileRequest>(R"({"path":"/w/a"})", "error: missing field `data` at line 1 column 15"),
      text_case<CopyFilesRequest>(R"({"file_paths":["a"],"source_root":"/s"})",
                                  "error: missing field `workspace` at line 1 column 39"),
      text_case<CopyFilesRequest>(R"([["a","b"],"/w"])",
                                  R"({"file_paths":["a","b"],"workspace":"/w","source_root":null})"),
      text_case<CopyFilesRequest>(R"({"file_paths":["a",1],"workspace":"/w"})",
                                  "error: invalid type: integer `1`, expected a string at line 1 column 20"),
      text_case<GetFilesByDirRequest>(R"(["/w/src","/w"])", R"({"dir":"/w/src","root":"/w"})"),
      text_case<ZipRequest>(R"({"path":"/o.zip","files":[{"name":"a.txt"},{"name":"b","content":"x"},)"
                            R"({"name":"c","file_path":"/w/c"}]})",
                            R"({"path":"/o.zip","request_id":null,"files":[{"name":"a.txt","content":null,)"
                            R"("file_path":null},{"name":"b","content":"x","file_path":null},{"name":"c",)"
                            R"("content":null,"file_path":"/w/c"}]})"),
      text_case<ZipRequest>(R"({"path":"/o.zip","files":[{"content":"x"}]})",
                            "error: missing field `name` at line 1 column 41"),
      text_case<ZipRequest>(
          R"(["/o.zip"])",
          "error: invalid length 1, expected struct ZipRequest with 3 elements at line 1 column "
          "10"),
      text_case<SnapshotDiscardRequest>(R"({"workspace":"w","file_path":"f","operation":"delete"})",
                                        R"({"workspace":"w","file_path":"f","operation":"delete"})"),
      text_case<SnapshotDiscardRequest>(
          R"({"workspace":"w","file_path":"f","operation":"rename"})",
          "error: unknown variant `rename`, expected one of `create`, `modify`, "
          "`delete` at line 1 column 53"),
      text_case<SnapshotDiscardRequest>(
          R"({"workspace":"w","file_path":"f","operation":"Modify"})",
          "error: unknown variant `Modify`, expected one of `create`, `modify`, "
          "`delete` at line 1 column 53"),
      text_case<SnapshotDiscardRequest>(R"(["w","f",{"create":null}])",
                                        R"({"workspace":"w","file_path":"f","operation":"create"})"),
      text_case<SnapshotStageRequest>(R"(["w"])",
                                      "error: invalid length 1, expected struct SnapshotStageRequest "
                                      "with 2 elements at line 1 column 5"),
      text_case<SnapshotBaselineRequest>(R"({"workspace":"w","file_path":"f"})",
                                         R"({"workspace":"w","file_path":"f"})"),
      text_case<SnapshotWorkspaceRequest>("{}", "error: missing field `workspace` at line 1 column 2"),
      text_case<WorkspaceOfficeWatchRequest>(R"({"workspace":"w"})", R"({"workspace":"w"})"),
      text_case<FileWatchRequest>(R"({"file_path":null})",
                                  "error: invalid type: null, expected a string at line 1 column 17"),
      text_case<CancelZipRequest>(R"(["r1"])", R"({"request_id":"r1"})"),
      text_case<CreateTempFileRequest>(R"({"file_name":"a.png"})", R"({"file_name":"a.png"})"),
      text_case<FetchRemoteImageRequest>(R"({"url":"https://h/i.png"})", R"({"url":"https://h/i.png"})"),
      text_case<RenameRequest>(R"({"path":"/w/a"})", "error: missing field `new_name` at line 1 column 15"),
      text_case<ListWorkspaceFilesRequest>(R"(["/w"])", R"({"root":"/w"})"),
      query_case<BrowseDirectoryQuery>("", R"({"path":null,"show_files":null})"),
      query_case<BrowseDirectoryQuery>("path=%2Fhome%2Fa%20b&show_files=TRUE",
                                       R"({"path":"/home/a b","show_files":"TRUE"})"),
  };
  // The request types differ, yet they fit one array because text_case and query_case both yield a
  // ReadCase, so a single call checks the lot.
  check_reads(cases);
}

// Replies treat empty optionals in two ways: most drop the key, but `branch` in
// SnapshotInfoResponse is written as null. A change to either habit alters what a client receives,
// so both are pinned here.
TEST(FileReplies, Written) {
  // Filled by position: the two plain booleans are canGoUp and truncated, in that order. They have
  // the same type, so swapping the fields in the struct would still compile; the differing values
  // true and false make the text comparison catch it.
  BrowseDirectoryResponse browse{"/home", std::nullopt, {}, true, false, std::nullopt};
  // `parentPath` and `isRoot` vanish because they are nullopt, while the empty `items` list is
  // still written as `[]`.
  EXPECT_EQ(as_text(browse), R"({"currentPath":"/home","items":[],"canGoUp":true,"truncated":false})");
  browse.parent_path = "/";
  // An optional holding false is not an empty optional: `isRoot` now has to appear as false, where
  // the first text had no such key.
  browse.is_root = false;
  // One entry without size and time and one with both, so the omission is checked per entry. The
  // time 1700000000000 is beyond 32 bits, so a narrower field would not reproduce it.
  browse.items = {{"a", "/home/a", true, false, std::nullopt, std::nullopt},
                  {"b.txt", "/home/b.txt", false, true, 12, 1700000000000}};
  // Keys follow the record's own order, not the order of the assignments above: `parentPath` lands
  // between `currentPath` and `items`, and `isRoot` comes last.
  EXPECT_EQ(
      as_text(browse),
      R"({"currentPath":"/home","parentPath":"/","items":[{"name":"a","path":"/home/a","isDirectory":true,)"
      R"("isFile":false},{"name":"b.txt","path":"/home/b.txt","isDirectory":false,"isFile":true,"size":12,)"
      R"("modified":1700000000000}],"canGoUp":true,"truncated":false,"isRoot":false})");
  // camelCase keys read back too.
  const ReadCase cases[] = {
      text_case<BrowseEntry>(R"({"name":"a","path":"/a","isDirectory":true,"isFile":false})",
                             R"({"name":"a","path":"/a","isDirectory":true,"isFile":false})"),
      text_case<BrowseEntry>(R"({"name":"a","path":"/a","is_directory":true,"isFile":false})",
                             "error: missing field `isDirectory` at line 1 column 59"),
  };
  // The second case proves that `is_directory` is no alias. The unknown key is passed over, and
  // the refusal comes only at the closing brace in column 59, for the missing `isDirectory`.
  check_reads(cases);

  // `children` is an optional list and starts here as a present but empty one. The next statement
  // reaches through the optional with `->`, which is undefined behaviour on a nullopt, so the list
  // has to exist first.
  DirOrFileResponse tree{"src", "/w/src", "src", true, false, std::vector<DirOrFileResponse>{}};
  // A file carries nullopt for its children, and its text therefore ends at `is_file` with no
  // `children` key, which sets it apart from a directory with an empty list.
  tree.children->push_back({"main.cpp", "/w/src/main.cpp", "src/main.cpp", false, true, std::nullopt});
  EXPECT_EQ(as_text(tree),
            R"({"name":"src","full_path":"/w/src","relative_path":"src","is_dir":true,"is_file":false,)"
            R"("children":[{"name":"main.cpp","full_path":"/w/src/main.cpp","relative_path":"src/main.cpp",)"
            R"("is_dir":false,"is_file":true}]})");
  // A list of records is written as a bare array with no wrapping object around it.
  EXPECT_EQ(as_text(std::vector<WorkspaceFlatFileResponse>{{"a", "/w/a", "a"}}),
            R"([{"name":"a","full_path":"/w/a","relative_path":"a"}])");
  // Both lists are written even when nothing failed, so a reader finds `"failed_files":[]` and
  // need not handle a missing key.
  EXPECT_EQ(as_text(CopyFilesResponse{{"a"}, {}}), R"({"copied_files":["a"],"failed_files":[]})");
  EXPECT_EQ(as_text(RenameResponse{"/w/b"}), R"({"new_path":"/w/b"})");
  // Zero is a value, not an absence: size 0 and last_modified 0 stay in the text. Only the last
  // field is optional, and it is written here because it is set.
  EXPECT_EQ(
      as_text(FileMetadataResponse{"w", "/w", 0, "inode/directory", 0, true}),
      R"({"name":"w","path":"/w","size":0,"type":"inode/directory","last_modified":0,"is_directory":true})");
  // The same record with nullopt at the end: `is_directory` disappears altogether and does not
  // turn into false or null.
  EXPECT_EQ(
      as_text(FileMetadataResponse{"a.bin", "/a.bin", 3, "application/octet-stream", 5, std::nullopt}),
      R"({"name":"a.bin","path":"/a.bin","size":3,"type":"application/octet-stream","last_modified":5})");
  // Unlike the optionals above, an empty `branch` keeps its key and is written as null.
  EXPECT_EQ(as_text(SnapshotInfoResponse{SnapshotMode::Snapshot, std::nullopt}),
            R"({"mode":"snapshot","branch":null})");
  // The written name is hyphenated, `git-repo`, so it cannot be had by merely lowercasing the
  // enumerator GitRepo.
  EXPECT_EQ(as_text(SnapshotInfoResponse{SnapshotMode::GitRepo, "main"}),
            R"({"mode":"git-repo","branch":"main"})");
  // The braces nest as reply, list, entry. The two lists have the same type, so each gets a
  // different entry; if they were swapped, `/w/a` would show up under `unstaged` and the
  // comparison would fail.
  EXPECT_EQ(as_text(SnapshotCompareResponse{{{"/w/a", "a", FileChangeOperation::Create}},
                                            {{"/w/b", "b", FileChangeOperation::Modify}}}),
            R"({"staged":[{"file_path":"/w/a","relative_path":"a","operation":"create"}],)"
            R"("unstaged":[{"file_path":"/w/b","relative_path":"b","operation":"modify"}]})");
}

}  // namespace
}  // namespace mirbex::api_types::file
