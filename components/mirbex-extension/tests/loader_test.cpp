/*
 * Checks the way from search settings to an ordered list of extensions: resolving scan paths,
 * loading manifests, dropping those with unfit versions, ordering by dependencies and merging
 * saved states. Loading tests write manifests to disk with make_extension, while dependency tests
 * build their values in memory through with_dependencies. The last test runs load_and_validate
 * over real folders, where filtering comes before ordering and so changes what counts as missing.
 */
#include "mirbex/extension/loader.hpp"

#include <gtest/gtest.h>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/dependency.hpp"
#include "mirbex/extension/registry_helpers.hpp"

namespace mirbex::extension {
namespace {

using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::TempDir;

// The extra text follows the version unescaped and has to bring its own leading comma. It comes
// before the version in the parameters because few calls need another version.
void make_extension(const std::filesystem::path& folder, std::string_view name, std::string_view extra = "",
                    std::string_view version = "1.0.0") {
  testing::write_text_file(folder / "mirbex-extension.json",
                           fmt::format(R"({{"name":"{}","version":"{}"{}}})", name, version, extra));
}

std::vector<std::string> names_of(const std::vector<LoadedExtension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.manifest.name);
  return out;
}

TEST(ScanPaths, PriorityAndSources) {
  using S = ExtensionSource;
  // The empty part between the two colons is dropped, and /x/a/ counts as a repeat of /x/a despite
  // its slash. Listed folders come before the one under the data folder.
  const std::vector<ScanPath> with_list = resolve_scan_paths_inner("/x/a::/x/b:/x/a/", false, "/d");
  EXPECT_EQ(with_list,
            (std::vector<ScanPath>{{"/x/a", S::Env}, {"/x/b", S::Env}, {"/d/extensions", S::Local}}));
  EXPECT_EQ(resolve_scan_paths_inner("", false, "/d"), (std::vector<ScanPath>{{"/d/extensions", S::Local}}));
  // With the test flag set and no list given, the default folder is left out as well.
  EXPECT_TRUE(resolve_scan_paths_inner(std::nullopt, true, "/d").empty());
  // The listed path is the default folder with a slash added. It appears once, in the spelling and
  // with the source of the list.
  EXPECT_EQ(resolve_scan_paths_inner("/d/extensions/", false, "/d"),
            (std::vector<ScanPath>{{"/d/extensions/", S::Env}}));

  TempDir tmp;
  // Only the two exact lower-case names add a sibling folder: for tmp/mirbex that is
  // tmp/extensions, after tmp/mirbex/extensions. Another case or a longer name does not match.
  for (const char* name : {"zaredo", "mirbex", "Zaredo", "zaredo2"}) {
    std::filesystem::create_directories(tmp.path / name);
    const auto paths = resolve_scan_paths_inner(std::nullopt, false, tmp.path / name);
    const bool sibling = std::string_view(name) == "zaredo" || std::string_view(name) == "mirbex";
    ASSERT_EQ(paths.size(), sibling ? 2u : 1u) << name;
    if (sibling) { EXPECT_EQ(paths[1], (ScanPath{(tmp.path / "extensions").string(), S::AppData})); }
  }

  ScopedEnv env;
  env.set("MIRBEX_EXTENSIONS_PATH", "/x/a:/x/b");
  env.set("MIRBEX_E2E_TEST", "true");  // only "1" is the test flag
  EXPECT_EQ(resolve_install_target_dir_for_data_dir("/d"), "/x/a");
  // Three paths: the two listed ones and /d/extensions, as the value "true" does not switch the
  // defaults off.
  EXPECT_EQ(resolve_scan_paths_for_data_dir(std::filesystem::path("/d")).size(), 3u);
  env.set("MIRBEX_E2E_TEST", "1");
  env.set("MIRBEX_EXTENSIONS_PATH", std::nullopt);
  EXPECT_TRUE(resolve_scan_paths_for_data_dir(std::filesystem::path("/d")).empty());
  // Without a list the install target falls back to the data folder, even though the test flag has
  // just left no folder to scan.
  EXPECT_EQ(resolve_install_target_dir_for_data_dir("/d"), "/d/extensions");
}

TEST(LoadAll, FirstCopyOfANameWinsAndBadFoldersAreSkipped) {
  TempDir tmp;
  LogCapture log("mirbex_extension::loader", spdlog::level::debug);
  const auto high = tmp.path / "high";
  const auto low = tmp.path / "low";
  // The descriptions differ so that the test can tell which of the two copies of notes was kept.
  make_extension(high / "notes", "notes", R"(,"description":"high")");
  make_extension(low / "notes-copy", "notes", R"(,"description":"low")");
  // This name differs from notes only in case and counts as another extension, so it is not a
  // duplicate.
  make_extension(low / "Notes", "Notes");
  testing::write_text_file(low / "plain-file", "x");
  std::filesystem::create_directories(low / "no-manifest");
  testing::write_text_file(low / "legacy/tolv-extension.json", R"({"name":"legacy","version":"2.0.0"})");
  testing::write_text_file(low / "broken/mirbex-extension.json", R"({"name":"tolv-bad","version":"1.0.0"})");
  testing::write_text_file(tmp.path / "a-file", "x");

  const auto loaded = load_all({{high.string(), ExtensionSource::Env},
                                {(tmp.path / "missing").string(), ExtensionSource::Local},
                                {(tmp.path / "a-file").string(), ExtensionSource::Local},
                                {low.string(), ExtensionSource::Local}});
  auto names = names_of(loaded);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "notes");
  EXPECT_EQ(loaded[0].manifest.description, "high");
  EXPECT_EQ(loaded[0].source, ExtensionSource::Env);
  EXPECT_EQ(loaded[0].directory, (high / "notes").string());
  EXPECT_EQ(loaded[0].state, (ExtensionState{"notes", true, std::nullopt, std::nullopt, "1.0.0"}));
  // The order inside one scan folder is not relied on, so the names from low are sorted first. The
  // entry from high stays at 0 because its folder is scanned earlier.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names[1], "Notes");
  EXPECT_EQ(names[2], "legacy");
  EXPECT_EQ(
      log.count(
          "skipping duplicate extension (higher-priority copy already loaded) name=notes skipped_path=" +
          low.string()),
      1);
  EXPECT_EQ(log.count("failed to read extensions directory"), 1);  // the file, not the missing folder
  // These are no-manifest and broken. The plain file is not a folder and is passed over without
  // this warning.
  EXPECT_EQ(log.count("skipping extension with invalid manifest"), 2);
  EXPECT_TRUE(log.contains("uses reserved prefix 'tolv-'"));
}

TEST(CompatibilityFilters, EngineAndApiVersions) {
  TempDir tmp;
  LogCapture log("mirbex_extension::loader", spdlog::level::warn);
  // An apiVersion has to be a full semver version, so 1.0 is refused as invalid. A pre-release of
  // the matching version passes, while a higher minor or another major does not. A null message
  // means that only the kept count is checked.
  const struct {
    const char* name;
    const char* extra;
    bool kept;
    const char* message;
  } rows[] = {
      {"plain", "", true, nullptr},
      {"engine-none", R"(,"engine":{})", true, nullptr},
      {"engine-caret", R"(,"engine":{"mirbex":"0.1.2"})", true, nullptr},
      {"engine-old", R"(,"engine":{"zaredo":">=9.0.0"})", false,
       "extension filtered out: engine version incompatible"},
      {"engine-bad", R"(,"engine":{"mirbex":"not a range"})", false,
       "extension filtered out: invalid engine version requirement"},
      {"api-same", R"(,"apiVersion":"1.0.0")", true, nullptr},
      {"api-rc", R"(,"apiVersion":"1.0.0-rc.1")", true, nullptr},
      {"api-short", R"(,"apiVersion":"1.0")", false, "extension filtered out: invalid apiVersion"},
      {"api-newer", R"(,"apiVersion":"1.1.0")", false, "extension filtered out: apiVersion incompatible"},
      {"api-older-major", R"(,"apiVersion":"0.9.0")", false,
       "extension filtered out: apiVersion incompatible"},
  };
  for (const auto& row : rows) {
    log.clear();
    make_extension(tmp.path / row.name, row.name, row.extra);
    auto loaded = load_all({{(tmp.path / row.name).parent_path().string(), ExtensionSource::Local}});
    // The scanned folder still holds the manifests of earlier rows, so the others are removed
    // before the count.
    std::erase_if(loaded, [&](const LoadedExtension& e) { return e.manifest.name != row.name; });
    ASSERT_EQ(loaded.size(), 1u) << row.name;
    // engine-caret passes because a bare 0.1.2 is read as a caret range here, at least 0.1.2 and
    // below 0.2.0, which includes 0.1.49. Bare dependency requirements are exact instead.
    const auto kept = filter_by_engine_compatibility(loaded, "0.1.49");
    EXPECT_EQ(kept.size(), row.kept ? 1u : 0u) << row.name;
    if (row.message != nullptr) { EXPECT_TRUE(log.contains(row.message)) << row.name << "\n" << log.text(); }
  }
  // An application version that does not parse keeps everything, with one warning.
  log.clear();
  make_extension(tmp.path / "api-two", "api-two", R"(,"apiVersion":"2.0.0")");
  auto all = load_all({{tmp.path.string(), ExtensionSource::Local}});
  // Taken before the list is moved into the filter. It also counts engine-old and the other
  // folders that a version that parses would have dropped.
  const auto size = all.size();
  EXPECT_EQ(filter_by_engine_compatibility(std::move(all), "dev").size(), size);
  EXPECT_EQ(log.count("invalid app version \u2014 skipping engine compatibility filter"), 1);
}

// The name is copied into the manifest first and moved into the state last; the other order would
// leave the manifest name empty. The version goes only into the manifest, so the state version
// stays empty.
LoadedExtension with_dependencies(std::string name, std::map<std::string, std::string> dependencies,
                                  std::string version = "1.0.0") {
  LoadedExtension e;
  e.manifest.name = name;
  e.manifest.version = std::move(version);
  e.manifest.dependencies = std::move(dependencies);
  e.state.name = std::move(name);
  return e;
}

TEST(Dependencies, LoadOrderFromNameSortedBatches) {
  using Deps = std::map<std::string, std::string>;
  struct Row {
    std::vector<LoadedExtension> list;
    std::vector<std::string> order;
    std::vector<DependencyIssue> issues;
  };
  // Extensions with nothing left to wait for leave together, sorted by name: in the second row a
  // and c go first, then b. A missing dependency is reported but does not hold x back. Cycle
  // members and those depending on them come last by name, as in z, a, b, c. The reported cycle
  // names only a and b, and repeats the first name to close the ring.
  const std::vector<Row> rows = {
      {{with_dependencies("c", {}), with_dependencies("b", {}), with_dependencies("a", {})},
       {"a", "b", "c"},
       {}},
      {{with_dependencies("c", {}), with_dependencies("a", {}), with_dependencies("b", Deps{{"a", "^1"}})},
       {"a", "c", "b"},
       {}},
      {{with_dependencies("x", Deps{{"m", "1.0.0"}}), with_dependencies("a", {})},
       {"a", "x"},
       {MissingDependency{"x", "m", "1.0.0"}}},
      {{with_dependencies("a", Deps{{"b", "*"}}), with_dependencies("b", Deps{{"a", "*"}}),
        with_dependencies("c", Deps{{"a", "*"}}), with_dependencies("z", {})},
       {"z", "a", "b", "c"},
       {Cycle{{"a", "b", "a"}}}},
      {{with_dependencies("self", Deps{{"self", "*"}}), with_dependencies("b", {})},
       {"b", "self"},
       {Cycle{{"self", "self"}}}},
  };
  for (const auto& row : rows) {
    const auto result = validate_dependencies(row.list);
    EXPECT_EQ(result.load_order, row.order);
    EXPECT_EQ(result.issues, row.issues);
  }
}

// Exact covers the parts that are written: 1.2 accepts 1.2.3, but 1.2.3 refuses 1.3.0, which a
// caret would take. An empty requirement is never met, and a found version that is not semver
// fails even against a star.
TEST(Dependencies, RequirementsStartingWithADigitAreExact) {
  const struct {
    const char* found;
    const char* required;
    bool satisfied;
  } rows[] = {{"1.2.3", "1.2.3", true},  {"1.2.3", "1.2", true},  {"1.2.3", "1.3", false},
              {"1.3.0", "1.2.3", false}, {"1.2.3", "^1.0", true}, {"1.2.3", "", false},
              {"not-semver", "*", false}};
  for (const auto& row : rows) {
    const auto result = validate_dependencies(
        {with_dependencies("dep", {}, row.found), with_dependencies("user", {{"dep", row.required}})});
    EXPECT_EQ(result.issues.empty(), row.satisfied) << row.found << " vs " << row.required;
    // An unmet version is an issue only; the order still puts dep before user.
    EXPECT_EQ(result.load_order, (std::vector<std::string>{"dep", "user"}));
  }
}

TEST(Dependencies, PersistedStatesMergeOntoLoadedExtensions) {
  std::vector<LoadedExtension> list{with_dependencies("a", {}, "2.0.0"), with_dependencies("b", {})};
  StateMap persisted{{"a", {"a", false, 0, 5, "1.0.0"}}, {"gone", {"gone", true, 0, std::nullopt, "1.0.0"}}};
  const auto merged = merge_persisted_states(list, persisted);
  // The empty version is the one with_dependencies left in the state, so the saved 1.0.0 must not
  // replace it. The enabled flag and the numbers come from the saved state.
  EXPECT_EQ(merged[0].state, (ExtensionState{"a", false, 0, 5, ""}));  // name and version stay the loader's
  EXPECT_EQ(merged[1].state, list[1].state);
  const auto map = build_state_map(merged);
  EXPECT_EQ(map.size(), 2u);
  // The map is built from the loaded list alone, so the saved state of an extension no longer
  // loaded drops out.
  EXPECT_FALSE(map.contains("gone"));
}

}  // namespace
}  // namespace mirbex::extension

namespace mirbex::extension {
namespace {

TEST(LoadAndValidate, RealFoldersWithCyclesMissingDependenciesAndFilteredOnes) {
  TempDir tmp;
  make_extension(tmp.path / "c", "c", R"(,"dependencies":{"a":"*"})");
  make_extension(tmp.path / "a", "a", R"(,"dependencies":{"b":"^1"})");
  make_extension(tmp.path / "b", "b", R"(,"dependencies":{"a":"1.0.0"})");
  make_extension(tmp.path / "x", "x", R"(,"dependencies":{"old":"1.0.0","m":"^2"})");
  make_extension(tmp.path / "old", "old", R"(,"engine":{"mirbex":">=9.0.0"})");
  make_extension(tmp.path / "base", "base");
  make_extension(tmp.path / "user", "user", R"(,"dependencies":{"base":"1.0"})");
  auto [ordered, result] = load_and_validate({{tmp.path.string(), ExtensionSource::Local}}, "0.1.49");
  // base and x leave first, as both dependencies of x are missing and there is nothing to wait
  // for. user follows once base is out. a and b wait for each other and c waits for a, so these
  // three are appended by name.
  EXPECT_EQ(names_of(ordered), (std::vector<std::string>{"base", "x", "user", "a", "b", "c"}));
  // c only depends on the cycle without being part of it, so it adds no issue of its own.
  ASSERT_EQ(result.issues.size(), 3u);
  // The filtered-out extension counts as missing; the issues of x come in map order.
  EXPECT_EQ(result.issues[0], DependencyIssue(MissingDependency{"x", "m", "^2"}));
  EXPECT_EQ(result.issues[1], DependencyIssue(MissingDependency{"x", "old", "1.0.0"}));
  EXPECT_EQ(result.issues[2], DependencyIssue(Cycle{{"a", "b", "a"}}));
}

}  // namespace
}  // namespace mirbex::extension
