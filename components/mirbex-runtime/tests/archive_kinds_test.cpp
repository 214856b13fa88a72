// What a runtime archive may hold, on both roads that unpack one (the
// bundle's Python build, from a loopback mirror, and the Node.js archive
// read from its file): regular files, folders and links only, within the
// bounds of entries and unpacked bytes. A FIFO, a device node or a sparse
// file far larger than its archive is refused by name before anything is
// made for it, and the refused unpacking leaves nothing behind.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/python_runtime.hpp"

namespace archive_kinds_tests {

namespace fs = std::filesystem;
namespace py = mirbex::runtime::python_runtime;
namespace managed = mirbex::runtime::node_runtime::managed;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;

enum class Kind { File, Fifo, CharDevice, BlockDevice, Sparse };

struct Entry {
  std::string name;  // below the archive's top folder
  Kind kind = Kind::File;
};

constexpr la_int64_t kSparseSize = la_int64_t{10} << 30;

// A tar.gz whose entries lie below `top`, the first of them an interpreter
// file (so that only the entries under test can fail the unpacking).
std::string make_tar(const std::string& top, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::string out(16 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  std::vector<Entry> all{{"bin/python3"}};
  all.insert(all.end(), entries.begin(), entries.end());
  for (const auto& e : all) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, (top + "/" + e.name).c_str());
    archive_entry_set_perm(entry, 0644);
    std::string data;
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        data = "#!/bin/sh\n";
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Kind::CharDevice:  // the kernel's memory
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 1);
        break;
      case Kind::BlockDevice:  // the first disk
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdevmajor(entry, 8);
        archive_entry_set_rdevminor(entry, 0);
        break;
      case Kind::Sparse:  // 10 GiB of holes, then four bytes
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, kSparseSize);
        archive_entry_sparse_add_entry(entry, kSparseSize - 4, 4);
        data = "tail";
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// `count` entries of one name, each replacing the one before: as many
// entries to unpack as distinct files would be, without the test making and
// removing that many files on a shared disk.
std::vector<Entry> many_entries(int count) {
  return std::vector<Entry>(static_cast<std::size_t>(count), Entry{"many/again"});
}

struct PythonMirror {
  std::map<std::string, std::string> files;
  ScriptedServer server{[this](const RecordedRequest& req, ScriptedConnection& conn) {
    const auto it = files.find(req.target);
    const std::string body = it == files.end() ? "not here" : it->second;
    conn.send(std::string("HTTP/1.1 ") + (it == files.end() ? "404" : "200") + " X\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  }};
};

// The entries each road refuses, and the words it refuses them with.
struct Case {
  const char* name;
  std::vector<Entry> entries;
  std::string refusal;  // after the road's prefix; "<top>" stands for the top folder
};

std::vector<Case> refused_cases() {
  return {
      {"a FIFO",
       {{"lib/notes.txt"}, {"lib/pipe", Kind::Fifo}},
       "archive entry of a kind not allowed: <top>/lib/pipe"},
      {"a character device",
       {{"dev/mem", Kind::CharDevice}},
       "archive entry of a kind not allowed: <top>/dev/mem"},
      {"a block device",
       {{"dev/sda", Kind::BlockDevice}},
       "archive entry of a kind not allowed: <top>/dev/sda"},
      {"a sparse 10 GiB file",
       {{"lib/huge", Kind::Sparse}},
       "archive unpacks to more than 2147483648 bytes: <top>/lib/huge"},
      {"100,000 entries", many_entries(100'000), "archive holds more than 60000 entries: <top>/many/again"},
  };
}

std::string with_top(std::string text, const std::string& top) {
  const auto at = text.find("<top>");
  return at == std::string::npos ? text : text.replace(at, 5, top);
}

std::vector<fs::path> left_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

TEST(ArchiveKinds, ThePythonBuildRefusesSpecialEntriesAndUnboundedArchivesLeavingNothing) {
  PythonMirror mirror;
  ScopedEnv env;
  env.set("MIRBEX_PYTHON_MIRROR_BASE", mirror.server.url("/m"));
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    const std::string archive = make_tar("python", c.entries);
    py::PythonPlatformSpec spec = *py::platform_spec("linux-x64");
    spec.sha256 = mirbex::runtime::sha256_hex(archive);
    mirror.files["/m/releases/download/20260901/" + spec.archive_name()] = archive;
    TempDir work("mirbex-python-kinds");
    const auto got = run_to_end(py::fetch_and_extract_spec(work.path, spec));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "failed to extract Python: " + with_top(c.refusal, "python"));
    // Neither the unpacked half nor the download stays in the work folder.
    EXPECT_EQ(left_in(work.path), std::vector<fs::path>{});
  }
}

TEST(ArchiveKinds, TheNodeArchiveRefusesSpecialEntriesAndUnboundedArchivesLeavingNothing) {
  const std::string top = "node-v24.11.0-linux-x64";
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp("mirbex-node-kinds");
    const fs::path file = tmp.path / "node.tar.gz";
    std::ofstream(file, std::ios::binary) << make_tar(top, c.entries);
    const fs::path root = tmp.path / "runtime";
    fs::create_directories(root);
    const auto got = managed::extract_folder_into(file, false, root, top);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "extract tar.gz failed: " + with_top(c.refusal, top));
    EXPECT_EQ(left_in(root), std::vector<fs::path>{});
  }
}

}  // namespace archive_kinds_tests
