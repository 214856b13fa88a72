#include "mirbex/extension/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "ext_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::extension {
namespace {

using common::testing::LogCapture;
using common::testing::TempDir;
using common::testing::wait_until;
using namespace std::chrono_literals;

// An extension folder whose hooks append their kind to hooks.log in it.
void make_hooked_extension(const std::filesystem::path& folder, std::string_view name,
                           std::string_view version, bool with_hooks = true) {
  std::string lifecycle;
  if (with_hooks) {
    lifecycle =
        R"(,"lifecycle":{"onInstall":"h/install.sh","onActivate":"h/activate.sh","onDeactivate":"h/deactivate.sh"})";
    for (const char* kind : {"install", "activate", "deactivate"}) {
      testing::write_text_file(folder / "h" / (std::string(kind) + ".sh"),
                               std::string("#!/bin/sh\necho ") + kind + " >> hooks.log\n", true);
    }
  }
  testing::write_text_file(folder / "mirbex-extension.json",
                           fmt::format(R"({{"name":"{}","version":"{}"{}}})", name, version, lifecycle));
}

std::string hooks_of(const std::filesystem::path& folder) {
  std::string text = testing::read_text_file(folder / "hooks.log");
  std::filesystem::remove(folder / "hooks.log");
  return text;
}

struct RegistryFixture {
  TempDir tmp;
  common::async::Runtime runtime{1};
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::filesystem::path scan = tmp.path / "extensions";
  std::filesystem::path states = tmp.path / "extension-states.json";

  ExtensionRegistry make() {
    return ExtensionRegistry(ExtensionStateStore(states, runtime.executor(), 20ms), bus, "0.1.0");
  }
  std::expected<void, ExtensionError> start(ExtensionRegistry& registry) {
    return runtime.block_on(registry.initialize_with_scan_paths({{scan.string(), ExtensionSource::Local}}));
  }
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    for (auto& m : bus->messages()) {
      Json data = m.data;
      if (data.is_object()) data.erase("timestamp");
      out.push_back(m.name + " " + common::json::to_text(data));
    }
    bus->clear();
    return out;
  }
  std::string file() { return testing::read_text_file(states); }
  void settle(ExtensionRegistry& registry) { runtime.block_on(registry_shutdown(registry)); }
  static boost::asio::awaitable<void> registry_shutdown(ExtensionRegistry registry) {
    auto store = registry.state_store();
    co_await store.shutdown();
  }
};

TEST(ExtensionRegistry, StartupLoadEnableAndDisable) {
  RegistryFixture f;
  make_hooked_extension(f.scan / "alpha", "alpha", "1.0.0");
  make_hooked_extension(f.scan / "beta", "beta", "2.0.0");
  make_hooked_extension(f.scan / "gamma", "gamma", "0.3.0", false);
  testing::write_text_file(
      f.states,
      R"({"version":1,"extensions":{"beta":{"enabled":false,"installed":true,"lastVersion":"1.0.0"},)"
      R"("old":{"enabled":true}}})");
  LogCapture log("mirbex_extension::registry", spdlog::level::info);
  auto registry = f.make();
  ASSERT_TRUE(f.start(registry).has_value());

  EXPECT_EQ(hooks_of(f.scan / "alpha"), "install\nactivate\n");
  EXPECT_EQ(hooks_of(f.scan / "beta"), "");  // disabled: no hook
  EXPECT_EQ(f.event_texts(),
            (std::vector<std::string>{
                R"(extensions.lifecycle {"event":"EXTENSION_ACTIVATED","extension_name":"alpha"})",
                R"(extensions.lifecycle {"event":"EXTENSION_ACTIVATED","extension_name":"gamma"})"}));
  const auto summaries = registry.get_loaded_extensions();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[1],
            (ExtensionSummary{"beta", "2.0.0", std::nullopt, std::nullopt, false, ExtensionSource::Local}));
  EXPECT_TRUE(registry.get_extension_by_name("gamma")->state.enabled_at.has_value());
  EXPECT_FALSE(registry.get_extension_by_name("beta")->state.enabled_at.has_value());
  EXPECT_FALSE(registry.get_extension_by_name("Gamma").has_value());
  EXPECT_FALSE(log.contains("dependency validation found issues"));

  ASSERT_TRUE(wait_until([&] { return f.file().find("\"gamma\"") != std::string::npos; }));
  EXPECT_EQ(f.file(), R"({
  "version": 1,
  "extensions": {
    "alpha": {
      "enabled": true,
      "installed": true,
      "lastVersion": "1.0.0"
    },
    "beta": {
      "enabled": false,
      "installed": true,
      "lastVersion": "2.0.0"
    },
    "gamma": {
      "enabled": true,
      "installed": true,
      "lastVersion": "0.3.0"
    }
  }
})");

  ASSERT_TRUE(f.runtime.block_on(registry.enable_extension("beta")).has_value());
  EXPECT_EQ(f.event_texts(),
            std::vector<std::string>{R"(extensions.state-changed {"enabled":true,"name":"beta"})"});
  EXPECT_EQ(hooks_of(f.scan / "beta"), "");  // enabling runs no hook
  ASSERT_TRUE(f.runtime.block_on(registry.enable_extension("beta")).has_value());
  EXPECT_TRUE(f.event_texts().empty());
  ASSERT_TRUE(f.runtime.block_on(registry.disable_extension("alpha", "user asked")).has_value());
  EXPECT_TRUE(log.contains("extension disabled name=alpha reason=user asked"));
  ASSERT_TRUE(f.runtime.block_on(registry.disable_extension("gamma", std::nullopt)).has_value());
  EXPECT_EQ(log.count("extension disabled name=gamma\n"), 1);
  auto missing = f.runtime.block_on(registry.enable_extension("nobody"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Extension not found: nobody");
  EXPECT_EQ(f.event_texts(),
            (std::vector<std::string>{R"(extensions.state-changed {"enabled":false,"name":"alpha"})",
                                      R"(extensions.state-changed {"enabled":false,"name":"gamma"})"}));
  f.settle(registry);
  const std::string file = f.file();
  EXPECT_NE(file.find("\"alpha\": {\n      \"enabled\": false"), std::string::npos);
  EXPECT_NE(file.find("\"beta\": {\n      \"enabled\": true"), std::string::npos);

  // A restart keeps the states; a version already seen runs onActivate only.
  f.bus->clear();
  ASSERT_TRUE(f.runtime.block_on(registry.enable_extension("alpha")).has_value());
  f.settle(registry);
  auto again = f.make();
  ASSERT_TRUE(f.start(again).has_value());
  EXPECT_EQ(hooks_of(f.scan / "alpha"), "activate\n");
  // The first start recorded 2.0.0 for the disabled beta too: no onInstall now.
  EXPECT_EQ(hooks_of(f.scan / "beta"), "activate\n");
  EXPECT_FALSE(again.get_loaded_extensions()[2].enabled);
  f.settle(again);
}

TEST(ExtensionRegistry, CorruptStatesFileLeavesItEmptyAndUntouched) {
  RegistryFixture f;
  make_hooked_extension(f.scan / "alpha", "alpha", "1.0.0");
  const std::string corrupt = R"({"version":2,"extensions":{"alpha":{"enabled":false}}})";
  testing::write_text_file(f.states, corrupt);
  auto registry = f.make();
  auto started = f.start(registry);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ExtensionError::Kind::StatePersistence);
  EXPECT_TRUE(registry.get_loaded_extensions().empty());
  EXPECT_EQ(hooks_of(f.scan / "alpha"), "");

  f.runtime.block_on(registry.hot_reload());
  EXPECT_TRUE(registry.get_loaded_extensions().empty());
  EXPECT_EQ(f.event_texts(),
            std::vector<std::string>{
                R"(extensions.lifecycle {"event":"REGISTRY_RELOADED","extension_name":"registry"})"});
  f.settle(registry);
  EXPECT_EQ(f.file(), corrupt);
}

TEST(ExtensionRegistry, HotReloadDeactivatesRescansAndReactivates) {
  RegistryFixture f;
  make_hooked_extension(f.scan / "alpha", "alpha", "1.0.0");
  make_hooked_extension(f.scan / "beta", "beta", "1.0.0");
  make_hooked_extension(f.scan / "gone", "gone", "1.0.0", false);
  auto registry = f.make();
  ASSERT_TRUE(f.start(registry).has_value());
  ASSERT_TRUE(f.runtime.block_on(registry.disable_extension("beta", std::nullopt)).has_value());
  hooks_of(f.scan / "alpha");
  hooks_of(f.scan / "beta");
  f.bus->clear();

  make_hooked_extension(f.scan / "alpha", "alpha", "1.1.0");
  std::filesystem::remove_all(f.scan / "gone");
  f.runtime.block_on(registry.hot_reload());
  EXPECT_EQ(hooks_of(f.scan / "alpha"), "deactivate\ninstall\nactivate\n");
  EXPECT_EQ(hooks_of(f.scan / "beta"), "");  // stays disabled, runs nothing
  EXPECT_EQ(f.event_texts(),
            (std::vector<std::string>{
                R"(extensions.lifecycle {"event":"EXTENSION_ACTIVATED","extension_name":"alpha"})",
                R"(extensions.lifecycle {"event":"REGISTRY_RELOADED","extension_name":"registry"})"}));
  const auto summaries = registry.get_loaded_extensions();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].version, "1.1.0");
  EXPECT_FALSE(summaries[1].enabled);
  f.settle(registry);
  const std::string file = f.file();
  EXPECT_EQ(file.find("\"gone\""), std::string::npos);
  EXPECT_NE(file.find("\"lastVersion\": \"1.1.0\""), std::string::npos);
}

TEST(ExtensionRegistry, TogglesDuringHotReloadsAreNotLostAndReadersSeeWholeSets) {
  RegistryFixture f;
  // Hooks make a reload wait between reading the stored states and storing
  // its own, where an unordered toggle would be lost.
  for (int i = 0; i < 6; ++i) {
    make_hooked_extension(f.scan / fmt::format("ext{}", i), fmt::format("ext{}", i), "1.0.0", i < 3);
  }
  auto registry = f.make();
  ASSERT_TRUE(f.start(registry).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const auto seen = registry.get_loaded_extensions().size();
      if (seen != 6 && seen != 7) ++partial;
    }
  });
  std::thread reloader([&] {
    for (int i = 0; i < 15; ++i) {
      if (i == 7) make_hooked_extension(f.scan / "late", "late", "1.0.0", false);
      f.runtime.block_on(registry.hot_reload());
    }
  });
  // Each toggler owns two extensions, so the last toggle of each is known.
  std::map<std::string, bool> last;
  for (int t = 0; t < 3; ++t) {
    for (int k = 0; k < 2; ++k) last[fmt::format("ext{}", t * 2 + k)] = (39 + t) % 2 == 0;
  }
  std::vector<std::thread> togglers;
  for (int t = 0; t < 3; ++t) {
    togglers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        for (int k = 0; k < 2; ++k) {
          const std::string name = fmt::format("ext{}", t * 2 + k);
          if ((i + t) % 2 == 0) {
            (void)f.runtime.block_on(registry.enable_extension(name));
          } else {
            (void)f.runtime.block_on(registry.disable_extension(name, std::nullopt));
          }
        }
      }
    });
  }
  for (auto& t : togglers) t.join();
  reloader.join();
  done = true;
  reader.join();
  EXPECT_EQ(partial.load(), 0);

  f.settle(registry);
  const auto stored = load_states_from_file(f.states).value();
  const auto summaries = registry.get_loaded_extensions();
  ASSERT_EQ(summaries.size(), 7u);
  for (const auto& s : summaries) {
    ASSERT_TRUE(stored.contains(s.name)) << s.name;
    EXPECT_EQ(stored.at(s.name).enabled, s.enabled) << s.name;
    if (last.contains(s.name)) { EXPECT_EQ(s.enabled, last.at(s.name)) << s.name; }
  }
}

}  // namespace
}  // namespace mirbex::extension
