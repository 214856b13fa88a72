#include "services/data_key.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/text.hpp"

namespace fs = std::filesystem;
using mirbex::app::choose_data_key;
using mirbex::app::DataKey;
using mirbex::app::derive_encryption_key;
using mirbex::app::load_data_key;
using mirbex::app::read_data_key;
using mirbex::app::write_key_beside_fresh_image;
using mirbex::common::testing::LogCapture;
using mirbex::common::testing::TempDir;
using mirbex::common::text::hex_encode;

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DataKeyTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  const TempDir tmp_{"mirbex-datakey"};
  const fs::path& dir_ = tmp_.path;
  // The lines of the config logger.
  LogCapture log_{"mirbex_app::config", spdlog::level::info, "%v"};
};

TEST(DataKeyDerivation, FixedLabelThenSecret) {
  // SHA-256("mirbex-core/data-key/1" || "jwt-secret-1"): existing data folders
  // depend on this value never changing.
  EXPECT_EQ(hex_encode(derive_encryption_key("jwt-secret-1")),
            "fa552c192d65c12593a1eec3371edca66e4794ab8270830c1fdbdc7c0e06b9e1");
  EXPECT_NE(derive_encryption_key("a"), derive_encryption_key("b"));
}

TEST_F(DataKeyTest, MissingFileIsDerivedFromTheSecretAndWrittenPrivately) {
  const auto key = load_data_key(dir_, false, "jwt-secret-1");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, derive_encryption_key("jwt-secret-1"));

  const fs::path key_path = dir_ / "data-key";
  EXPECT_EQ(entries(), std::vector<std::string>{"data-key"}) << "no temporary file is left";
  const std::string bytes = file_bytes(key_path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key->begin(),
                         [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_.text(),
            "data key file written (random in a new installation, else from the current JWT secret) path=" +
                key_path.string() + " random=false\n");

  // The next start reads the file, even under another secret, and logs nothing.
  log_.clear();
  EXPECT_EQ(load_data_key(dir_, false, "rotated-secret").value(), *key);
  EXPECT_EQ(load_data_key(dir_, true, "").value(), *key);
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(read_data_key(dir_), *key);

  // A file moved away is derived again, giving the same key for the same secret.
  fs::remove(key_path);
  EXPECT_EQ(load_data_key(dir_, false, "jwt-secret-1").value(), *key);
}

TEST_F(DataKeyTest, NewInstallationWritesARandomKey) {
  const auto a = load_data_key(dir_, true, "generated-secret");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_NE(*a, derive_encryption_key("generated-secret"));
  EXPECT_NE(log_.text().find("random=true"), std::string::npos) << log_.text();
  EXPECT_EQ(read_data_key(dir_), *a);

  fs::remove(dir_ / "data-key");
  const auto b = load_data_key(dir_, true, "generated-secret");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
}

TEST_F(DataKeyTest, MissingFolderIsCreatedWithItsParents) {
  const fs::path nested = dir_ / "a" / "b";
  const auto key = load_data_key(nested, false, "s");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(read_data_key(nested), *key);
}

TEST_F(DataKeyTest, WrongLengthIsRefusedAndKept) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{5000}}) {
    const fs::path key_path = dir_ / "data-key";
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << std::string(n, 'k');
    const auto r = load_data_key(dir_, false, "s");
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().message.starts_with("the data key file " + key_path.string() + " is " +
                                              std::to_string(n) +
                                              " bytes long, not 32; the backend does not "
                                              "start, because replacing it would make"))
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("(its key was random), they must be entered again"));
    EXPECT_EQ(file_bytes(key_path).size(), n) << "the file is never replaced";
    EXPECT_FALSE(read_data_key(dir_));
  }
  EXPECT_EQ(log_.text(), "");
}

// What stands under the name and cannot be read stops the start with the
// unreadable text and its reason, and stays as it is. A link is never
// followed: not to a good key, and not when it dangles (which once made the
// load call itself without end).
TEST_F(DataKeyTest, UnreadableFileIsRefused) {
  const std::string link_reason =
      "it is a symbolic link; the backend never opens a file of its data folder through a link";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& key_path, const fs::path& dir);
    std::string reason;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& key, const fs::path&) { fs::create_directory(key); },
       "it is not a regular file"},
      {"dangling link",
       [](const fs::path& key, const fs::path& dir) { fs::create_symlink(dir / "nowhere", key); },
       link_reason},
      {"link to a good key",
       [](const fs::path& key, const fs::path& dir) {
         std::ofstream(dir / "elsewhere", std::ios::binary) << std::string(32, 'k');
         fs::create_symlink(dir / "elsewhere", key);
       },
       link_reason},
  };
  for (const auto& c : cases) {
    const fs::path key_path = dir_ / "data-key";
    fs::remove_all(key_path);
    c.plant(key_path, dir_);
    const auto before = fs::symlink_status(key_path).type();
    const auto r = load_data_key(dir_, false, "s");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "the data key file " + key_path.string() + " cannot be read: " + c.reason +
                                     "; the backend does not start, because replacing it would make every "
                                     "stored credential unreadable")
        << c.name;
    EXPECT_EQ(fs::symlink_status(key_path).type(), before) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nowhere"))) << c.name;
    EXPECT_FALSE(read_data_key(dir_)) << c.name;
    for (const auto& name : entries()) EXPECT_FALSE(name.ends_with(".tmp")) << c.name << ": " << name;
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(DataKeyTest, WriteFailureIsReported) {
  // Nothing can be created below /proc, not even by root.
  const fs::path nowhere = "/proc/mirbex-no-such-folder";
  const auto r = load_data_key(nowhere, false, "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to write the data key file " +
                                            (nowhere / "data-key").string() + ": "))
      << r.error().message;
  EXPECT_EQ(log_.text(), "");
}

TEST_F(DataKeyTest, ReadNeverCreates) {
  EXPECT_FALSE(read_data_key(dir_));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(read_data_key(dir_ / "missing"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace

// A key file that appears between the look-up and the move into place (a
// second writer) is never replaced: it stays, and no temporary is left.
TEST_F(DataKeyTest, AnExistingKeyFileIsNeverReplaced) {
  const std::string kept(32, 'k');
  std::ofstream(dir_ / "data-key", std::ios::binary) << kept;
  DataKey other{};
  other.fill(0x42);
  const auto written = mirbex::app::write_key_file_once(dir_, other);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_FALSE(*written);
  EXPECT_EQ(file_bytes(dir_ / "data-key"), kept);
  EXPECT_EQ(entries(), std::vector<std::string>{"data-key"});

  fs::remove(dir_ / "data-key");
  const auto fresh = mirbex::app::write_key_file_once(dir_, other);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(file_bytes(dir_ / "data-key"), std::string(32, '\x42'));
}

// A new installation's key, written beside the start's serving, is logged
// with the one line of every key file written, saying it is random.
TEST_F(DataKeyTest, ANewInstallationsKeyIsLoggedAsRandom) {
  mirbex::common::async::Runtime rt{1};
  auto saved = std::make_shared<mirbex::common::async::DurableWrite>();
  DataKey key{};
  key.fill(0x5a);
  rt.block_on(mirbex::app::save_data_key(dir_, key, saved));
  ASSERT_FALSE(saved->pending());
  EXPECT_EQ(log_.text(),
            "data key file written (random in a new installation, else from the current JWT secret) path=" +
                (dir_ / "data-key").string() + " random=true\n");
  EXPECT_EQ(read_data_key(dir_), key);
}

// The key a new installation's database is written with: the one the start
// would choose (derived from a configured secret, else random), private, no
// temporary file left; a key file that is there already is kept.
TEST_F(DataKeyTest, TheKeyBesideAFreshImageIsTheOneTheStartWouldChoose) {
  const struct {
    const char* name;
    std::optional<std::string> configured;
    bool derived;
  } cases[] = {
      {"no secret configured", std::nullopt, false},
      {"an empty secret", std::string(), false},
      {"a configured secret", std::string("jwt-secret-1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    log_.clear();
    ASSERT_TRUE(write_key_beside_fresh_image(dir_, c.configured).has_value());
    const auto key = read_data_key(dir_);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key == derive_encryption_key("jwt-secret-1"), c.derived);
    EXPECT_EQ(entries(), std::vector<std::string>{"data-key"}) << "no temporary file is left";
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "data-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log_.text().find(c.derived ? "random=false" : "random=true"), std::string::npos) << log_.text();
    // The start then finds the file: nothing is left to write.
    const auto chosen = choose_data_key(dir_, !c.derived, c.configured.value_or(""));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_FALSE(chosen->to_write);
    EXPECT_EQ(chosen->key, *key);
    // A key that is there is never replaced.
    ASSERT_TRUE(write_key_beside_fresh_image(dir_, std::string("another-secret")).has_value());
    EXPECT_EQ(read_data_key(dir_), *key);
  }
}
