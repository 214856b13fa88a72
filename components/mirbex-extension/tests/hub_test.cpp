// The hub: the index with install states, and install, update and uninstall
// over loopback HTTP with their events, hostile names and linked folders.

#include "mirbex/extension/hub.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "serve_fixture.hpp"

namespace mirbex::extension {
namespace {

using testing::ServedExtensions;
using testing::write_text_file;

// Writes the manifest of one extension folder. The extra text is pasted in raw after the version,
// so it must be empty or start with a comma. The doubled braces are fmt escapes for single ones.
void make_hub_folder(const std::filesystem::path& folder, std::string_view name, std::string_view version,
                     std::string_view extra = "") {
  write_text_file(folder / "mirbex-extension.json",
                  fmt::format(R"({{"name":"{}","version":"{}"{}}})", name, version, extra));
}

TEST(HubIndex, StatusOfEachEntry) {
  struct Case {
    const char* hub;
    std::optional<std::string> loaded;
    bool bundled;
    HubExtensionStatus status;
  };
  using S = HubExtensionStatus;
  // A release outranks its own pre-release, and build metadata counts too: 1.2.0+2 is newer than
  // 1.2.0+1, while plain 1.2.0 is not. Hub versions that are not semver, such as latest or v1.2.0,
  // offer no update. A bundled entry is expected to be installed with nothing loaded, and even
  // when 9.0.0 stands against a loaded 1.0.0.
  const Case cases[] = {
      {"1.2.0", "1.1.9", false, S::UpdateAvailable},
      {"1.2.0", "1.2.0", false, S::Installed},
      {"1.2.0", "1.3.0", false, S::Installed},
      {"1.2.0", "1.2.0-beta.1", false, S::UpdateAvailable},
      {"1.2.0+2", "1.2.0+1", false, S::UpdateAvailable},
      {"1.2.0", "1.2.0+1", false, S::Installed},
      {"latest", "1.0.0", false, S::Installed},
      {"v1.2.0", "1.0.0", false, S::Installed},
      {"1.2.0", std::nullopt, false, S::NotInstalled},
      {"1.2.0", std::nullopt, true, S::Installed},
      {"9.0.0", "1.0.0", true, S::Installed},
  };
  for (const auto& c : cases) {
    HubIndexEntry entry;
    entry.name = "demo";
    entry.version = c.hub;
    entry.bundled = c.bundled;
    // The key that differs only in case is there in each row. A lookup that ignored case would
    // find 0.0.1 and turn the not-installed row into an update offer.
    std::map<std::string, std::string> installed{{"Demo", "0.0.1"}};
    if (c.loaded) installed["demo"] = *c.loaded;
    EXPECT_EQ(resolve_status(entry, installed), c.status) << c.hub << " " << c.loaded.value_or("-");
  }
}

TEST(HubIndex, FileShapes) {
  struct Case {
    const char* text;  // nullptr: no file
    std::vector<std::string> names;
    bool schema_warning;
  };
  // One bad entry empties the whole list: b without a version also loses the valid a. Null passes
  // for author but not for tags. A key repeated inside an entry and text after the closing brace
  // are refused, while two entries of the same name are both kept, in file order. The other schema
  // version only warns, and its entries still load.
  const Case cases[] = {
      {nullptr, {}, false},
      {"{}", {}, false},
      {R"({"schema_version":2,"extensions":[{"name":"a","version":"1.0.0"}]})", {"a"}, true},
      {R"({"extensions":[{"name":"a","version":"1.0.0"},{"name":"b"}]})", {}, false},
      {R"({"extensions":[{"name":"a","version":"1.0.0","tags":null}]})", {}, false},
      {R"({"extensions":[{"name":"a","version":"1.0.0","author":null}]})", {"a"}, false},
      {R"({"extensions":[{"name":"a","version":"1.0.0","name":"b"}]})", {}, false},
      {R"({"extensions":[{"name":"a","version":"1.0.0"},{"name":"a","version":"2.0.0"}]} x)", {}, false},
      {R"({"extensions":[{"name":"a","version":"1.0.0"},{"name":"a","version":"2.0.0"}]})",
       {"a", "a"},
       false},
  };
  for (const auto& c : cases) {
    ServedExtensions f;
    // The folder exists in each row, so the null row stands for a missing index and not for a
    // missing folder.
    std::filesystem::create_directories(f.scan);
    if (c.text) write_text_file(f.scan / "index.json", c.text);
    f.serve();
    common::testing::LogCapture logs("mirbex_extension::hub");
    HubIndexManager index(f.scan, *f.registry);
    std::vector<std::string> names;
    for (const auto& e : index.load_index_entries()) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << (c.text ? c.text : "(none)");
    EXPECT_EQ(logs.contains("hub index schema version mismatch"), c.schema_warning) << logs.text();
  }
}

// Serves a hub with eight index entries, of which only beta and future have a folder with a
// manifest at the start. The tests add the folders or links they need.
class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the entries matters: the listing test reads alpha at 0, beta at 1 and core at
    // 7.
    write_text_file(f.scan / "index.json", R"({"extensions":[
      {"name":"alpha","version":"1.0.0","display_name":"Alpha","tags":["x"],"download_url":"https://x.example/a.zip"},
      {"name":"beta","version":"2.0.0"},
      {"name":"nofolder","version":"1.0.0"},
      {"name":"nomanifest","version":"1.0.0"},
      {"name":"future","version":"1.0.0"},
      {"name":"linked","version":"1.0.0"},
      {"name":"..","version":"1.0.0"},
      {"name":"core","version":"3.0.0","bundled":true}]})");
    // The folder is at 1.0.0 and the index at 2.0.0, which makes beta the one entry with an update
    // to offer.
    make_hub_folder(f.scan / "beta", "beta", "1.0.0");
    std::filesystem::create_directories(f.scan / "nomanifest");
    make_hub_folder(f.scan / "future", "future", "1.0.0", R"(,"engine":{"mirbex":">=9.0.0"})");
    make_hub_folder(f.tmp.path / "elsewhere" / "linked", "linked", "1.0.0");
    // The folders are written before serving starts, because the tests expect beta to be loaded
    // already on their first request.
    f.serve();
    // Reading the events also empties them. This call drops what the start published, so a test
    // sees only the events of its own requests.
    f.events();
  }
  // Sends one name to a hub route and returns the data of the answer. Building the body through
  // Json escapes names such as a\b correctly.
  Json operation(const std::string& route, const std::string& name) {
    return f.data_of(f.post("/api/hub/" + route, Json({{"name", name}}).dump()));
  }
  ServedExtensions f;
};

TEST_F(Hub, ListingInstallUpdateAndUninstallWithTheirEvents) {
  const Json listed = f.data_of(f.get("/api/hub/extensions"));
  ASSERT_EQ(listed.size(), 8u);
  // The index entry of alpha has a download_url but the expected object has none, so the listing
  // must leave it out.
  EXPECT_EQ(listed[0], Json::parse(R"({"name":"alpha","version":"1.0.0","display_name":"Alpha","tags":["x"],
                                       "bundled":false,"status":"not_installed"})"));
  EXPECT_EQ(listed[1]["status"], "update_available");
  // No folder exists for core; being bundled is enough to count as installed.
  EXPECT_EQ(listed[7]["status"], "installed");
  EXPECT_EQ(f.post("/api/hub/extensions", "{}").status, 405);

  // The body is not JSON and is sent as plain text, yet the call answers. The uninstall route
  // refuses that content type with 415.
  EXPECT_EQ(f.data_of(f.post("/api/hub/check-updates", "not even json", "text/plain")),
            Json::parse(R"([{"name":"beta","current_version":"1.0.0","latest_version":"2.0.0"}])"));

  // The folder appears (copied in from outside the system), then is installed.
  make_hub_folder(f.scan / "alpha", "alpha", "1.0.0");
  EXPECT_EQ(operation("install", "alpha"), Json::parse(R"({"success":true})"));
  EXPECT_EQ(
      f.events("hub.state-changed"),
      (std::vector<std::string>{R"(hub.state-changed {"error":null,"name":"alpha","status":"installing"})",
                                R"(hub.state-changed {"error":null,"name":"alpha","status":"installed"})"}));
  EXPECT_EQ(f.data_of(f.get("/api/hub/extensions"))[0]["status"], "installed");
  // At the start only beta was loaded: future asks for an engine of at least 9.0.0 and nomanifest
  // has no manifest. With alpha that makes two.
  EXPECT_EQ(f.data_of(f.get("/api/extensions")).size(), 2u);

  // The new version lands in the folder; the update makes the registry load it.
  make_hub_folder(f.scan / "beta", "beta", "2.0.0");
  EXPECT_EQ(operation("update", "beta"), Json::parse(R"({"success":true})"));
  EXPECT_EQ(
      f.events("hub.state-changed"),
      (std::vector<std::string>{R"(hub.state-changed {"error":null,"name":"beta","status":"updating"})",
                                R"(hub.state-changed {"error":null,"name":"beta","status":"installed"})"}));
  EXPECT_EQ(f.data_of(f.get("/api/hub/extensions"))[1]["status"], "installed");
  EXPECT_EQ(f.data_of(f.post("/api/hub/check-updates", "")), Json::array());

  // Uninstalling publishes a single event, without the starting state that install and update
  // announce first.
  EXPECT_EQ(operation("uninstall", "alpha"), Json::parse(R"({"success":true})"));
  EXPECT_EQ(
      f.events("hub.state-changed"),
      std::vector<std::string>{R"(hub.state-changed {"error":null,"name":"alpha","status":"uninstalled"})"});
  EXPECT_FALSE(std::filesystem::exists(f.scan / "alpha"));
  EXPECT_TRUE(std::filesystem::exists(f.scan / "index.json"));
  // The entry stays in the index when its folder is deleted, so alpha goes back to not_installed
  // and keeps its place at 0.
  EXPECT_EQ(f.data_of(f.get("/api/hub/extensions"))[0]["status"], "not_installed");
}

TEST_F(Hub, FailuresAreResultsWithTheirReasonAndChangeNothing) {
  const auto folder = [&](const char* name) { return (f.scan / name).string(); };
  struct Case {
    std::string route;
    std::string name;
    std::string msg;
    std::string first_event;  // empty: only "failed"
  };
  // The rows show the order of the checks: index entry, then folder, then manifest, then engine
  // range. For a missing folder, update says not installed where install speaks of the download.
  // The name '..' is listed in the index and still refused by install. There the starting event
  // comes first, while a refused uninstall publishes only the failure.
  const Case cases[] = {
      {"install", "missing", "Extension 'missing' not found in hub index", "installing"},
      {"retry-install", "missing", "Extension 'missing' not found in hub index", "installing"},
      {"update", "missing", "Extension 'missing' not found in hub index", "updating"},
      {"install", "nofolder",
       "Extension directory not found: " + folder("nofolder") + ". Remote download not yet implemented.",
       "installing"},
      {"update", "nofolder", "Extension not installed: " + folder("nofolder"), "updating"},
      {"install", "nomanifest",
       "Installation verification failed: Manifest validation failed: Manifest not found: " +
           folder("nomanifest") + "/mirbex-extension.json",
       "installing"},
      {"install", "future",
       "Installation verification failed: Engine incompatible: extension 'future' requires zaredo >=9.0.0, "
       "got "
       "0.1.0",
       "installing"},
      {"install", "..", "Invalid extension name: '..'", "installing"},
      {"uninstall", "..", "Invalid extension name: '..'", ""},
      {"uninstall", ".", "Invalid extension name: '.'", ""},
      {"uninstall", "", "Invalid extension name: ''", ""},
      {"uninstall", "a/b", "Invalid extension name: 'a/b'", ""},
      {"uninstall", "a\\b", "Invalid extension name: 'a\\b'", ""},
      {"uninstall", "a..b", "Invalid extension name: 'a..b'", ""},
      {"uninstall", "ghost", "Extension 'ghost' is not installed", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation(c.route, c.name), Json({{"success", false}, {"msg", c.msg}}))
        << c.route << " " << c.name;
    std::vector<std::string> expected;
    if (!c.first_event.empty()) {
      // The order of the pairs does not matter here, since dump sorts the keys: error, name,
      // status.
      expected.push_back("hub.state-changed " +
                         Json({{"name", c.name}, {"status", c.first_event}, {"error", nullptr}}).dump());
    }
    expected.push_back("hub.state-changed " +
                       Json({{"name", c.name}, {"status", "failed"}, {"error", c.msg}}).dump());
    EXPECT_EQ(f.events("hub.state-changed"), expected) << c.route << " " << c.name;
  }
  // The rows share one served hub, so these checks cover them together. The uninstall rows with
  // '.' or an empty name would otherwise point at the scan folder itself.
  EXPECT_TRUE(std::filesystem::exists(f.scan / "index.json"));
  EXPECT_TRUE(std::filesystem::exists(f.scan / "beta" / "mirbex-extension.json"));
  EXPECT_EQ(f.data_of(f.get("/api/extensions")).size(), 1u);
}

// The link sits in the scan folder and its target holds a valid manifest, yet install must refuse
// it because the target lies outside. Uninstall succeeds, but removes the link alone.
TEST_F(Hub, LinkedFoldersAreNeitherInstalledNorFollowedOnUninstall) {
  std::filesystem::create_symlink(f.tmp.path / "elsewhere" / "linked", f.scan / "linked");
  EXPECT_EQ(operation("install", "linked"),
            Json({{"success", false},
                  {"msg", "Installation verification failed: Path traversal detected: " +
                              (f.scan / "linked").string()}}));
  EXPECT_EQ(operation("uninstall", "linked"), Json::parse(R"({"success":true})"));
  // symlink_status looks at the link itself. A plain exists would follow it, and would also say
  // false for a link left behind with its target gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.scan / "linked")));
  EXPECT_TRUE(std::filesystem::exists(f.tmp.path / "elsewhere" / "linked" / "mirbex-extension.json"));
}

// A missing or non-text name gives 400, a wrong content type 415 and a wrong method 405. These
// requests end before an operation starts, so not even a starting or failed event may appear.
TEST_F(Hub, RefusedBodiesSendNoEvent) {
  EXPECT_EQ(f.post("/api/hub/install", "{}").status, 400);
  EXPECT_EQ(f.body_of(f.post("/api/hub/install", "{}"))["error"], "Invalid JSON request body.");
  EXPECT_EQ(f.post("/api/hub/uninstall", R"({"name":"beta"})", "text/plain").status, 415);
  EXPECT_EQ(f.post("/api/hub/update", R"({"name":1})").status, 400);
  EXPECT_EQ(f.get("/api/hub/install").status, 405);
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(std::filesystem::exists(f.scan / "beta"));
}

}  // namespace
}  // namespace mirbex::extension
