// The managed-resources mode, the bundle folders it lets the server use, and
// materialize_directory's copy of a runtime tree.

#include "mirbex/runtime/managed_resources.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/runtime/python_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace mr = mirbex::runtime::managed_resources;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct ModeReset {
  ~ModeReset() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download); }
};

TEST(ManagedResources, OnlyTheBundledModeUsesAnExistingBundleFolder) {
  TempDir dir("mirbex-bundle");
  fs::create_directories(dir.path / "bundle/node/node-v24.11.0-linux-x64");
  fs::create_directories(dir.path / "bundle/python/bin");
  std::ofstream(dir.path / "bundle/python/bin/python3") << "#!/bin/sh\n";
  std::ofstream(dir.path / "a-file") << "x";
  ScopedEnv env;
  ModeReset reset;
  struct Case {
    const char* name;
    mr::ManagedResourcesMode mode;
    std::optional<std::string> root;
    bool usable;
  };
  const Case cases[] = {
      {"download mode", mr::ManagedResourcesMode::Download, (dir.path / "bundle").string(), false},
      {"bundled mode", mr::ManagedResourcesMode::Bundled, (dir.path / "bundle").string(), true},
      {"a file, not a folder", mr::ManagedResourcesMode::Bundled, (dir.path / "a-file").string(), false},
      {"nothing there", mr::ManagedResourcesMode::Bundled, (dir.path / "missing").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", c.root);
    mr::set_managed_resources_mode(c.mode);
    EXPECT_EQ(mr::requires_bundled_resources(), c.mode == mr::ManagedResourcesMode::Bundled);
    EXPECT_EQ(mr::bundled_root(), fs::path(*c.root));
    EXPECT_EQ(mr::resource_roots().size(), c.usable ? 1u : 0u);
    EXPECT_EQ(mr::node_sources("node-v24.11.0-linux-x64").size(), c.usable ? 1u : 0u);
    EXPECT_TRUE(mr::node_sources("node-v20.0.0-linux-x64").empty());
    EXPECT_EQ(mirbex::runtime::python_runtime::bundled_bin_dir(),
              c.usable ? std::optional<fs::path>(dir.path / "bundle/python/bin") : std::nullopt);
  }
  // Set but empty: the folder beside the executable.
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", "");
  EXPECT_EQ(mr::bundled_root(), fs::canonical("/proc/self/exe").parent_path() / "managed-resources");
  EXPECT_EQ(mr::parse_mode("bundled"), mr::ManagedResourcesMode::Bundled);
  EXPECT_EQ(mr::parse_mode("Bundled"), std::nullopt);
}

TEST(MaterializeDirectory, CopiesTheTreeWithLinksAndModesAndReplacesTheTarget) {
  TempDir dir("mirbex-copy");
  const auto src = dir.path / "src";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "lib/deep");
  std::ofstream(src / "bin/tool") << "#!/bin/sh\necho hi\n";
  fs::permissions(src / "bin/tool", fs::perms(0755));
  std::ofstream(src / "lib/deep/data.txt") << "data";
  fs::permissions(src / "lib/deep/data.txt", fs::perms(0640));
  fs::permissions(src / "lib", fs::perms(0750));
  fs::create_symlink("../lib/deep/data.txt", src / "bin/link");
  fs::create_symlink("nothing-of-that-name", src / "dangling");
  const auto dst = dir.path / "dst";
  fs::create_directories(dst / "stale");
  std::ofstream(dst / "stale/old") << "old";

  ASSERT_TRUE(mr::materialize_directory(src, dst).has_value());
  EXPECT_FALSE(fs::exists(dst / "stale"));
  EXPECT_EQ(read_all(dst / "lib/deep/data.txt"), "data");
  // The owner's bits alone: the copy lies in the data folder.
  EXPECT_EQ(mode_of(dst / "bin/tool"), 0700u);
  EXPECT_EQ(mode_of(dst / "lib/deep/data.txt"), 0600u);
  EXPECT_EQ(mode_of(dst / "lib"), 0700u);
  EXPECT_EQ(mode_of(dst), 0700u);
  EXPECT_TRUE(fs::is_symlink(dst / "bin/link"));
  EXPECT_EQ(fs::read_symlink(dst / "bin/link"), "../lib/deep/data.txt");
  EXPECT_EQ(read_all(dst / "bin/link"), "data");
  EXPECT_EQ(fs::read_symlink(dst / "dangling"), "nothing-of-that-name");

  // The same folder, by name or through a link: untouched.
  fs::create_symlink(src, dir.path / "alias");
  for (const auto& same : {src, dir.path / "alias"}) {
    ASSERT_TRUE(mr::materialize_directory(src, same).has_value());
    EXPECT_EQ(read_all(src / "lib/deep/data.txt"), "data");
  }

  const auto missing = mr::materialize_directory(dir.path / "none", dst);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message(), "managed resource source missing: " + (dir.path / "none").string());

  // The exports lay the bundle out.
  EXPECT_EQ(mr::export_python_runtime_to_root(dir.path / "bundle", src), dir.path / "bundle/python");
  EXPECT_EQ(mr::export_node_runtime_to_root(dir.path / "bundle", src, "node-v24.11.0-linux-x64"),
            dir.path / "bundle/node/node-v24.11.0-linux-x64");
  EXPECT_EQ(read_all(dir.path / "bundle/node/node-v24.11.0-linux-x64/bin/tool"), "#!/bin/sh\necho hi\n");
}

// A tree holding a FIFO or a socket (no writer ever comes: a copy that
// opened the FIFO to read it would wait for ever) fails the copy by that
// entry's name, and nothing of the half copy stays at the target.
TEST(MaterializeDirectory, AnEntryThatIsNoFileFolderOrLinkFailsTheCopyAtOnce) {
  TempDir dir("mirbex-copy");
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof(addr.sun_path));
         std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = dir.path / c.name / "s";
    fs::create_directories(src / "lib");
    std::ofstream(src / "lib/a.txt") << "a";
    c.make(src / "lib/z-special");
    const auto dst = dir.path / c.name / "d";
    const auto copied = mr::materialize_directory(src, dst);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(),
              "managed resource entry of a kind not allowed: " + (src / "lib/z-special").string());
    EXPECT_FALSE(fs::exists(dst));
  }
}

}  // namespace
