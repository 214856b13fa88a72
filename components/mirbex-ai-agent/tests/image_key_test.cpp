// The image-generation server's key, judged against stored rows: the key
// reaches only the stored built-in launch and only for the provider its
// environment names and describes; the usage variables follow the verdict.

#include "mirbex/ai_agent/factory/image_key.hpp"

#include <gtest/gtest.h>

#include "factory_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace image_key_tests {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::factory;
using namespace mirbex::ai_agent::testing;
using common::testing::LogCapture;
using Env = std::map<std::string, std::string>;

// `stored` and `repository` vary apart: a row may be in the database while the source is handed no
// repository, as in NoRepository, and that must read the same as having no stored row at all.
struct KeyCase {
  const char* name;
  const char* stored;  // "builtin", "off", "user" or "none"
  bool repository;     // the MCP server repository is there
  std::vector<std::string> args;
  Env env;             // provider variables; "$id" stands for the provider's id
  const char* key;     // the provider's key, "!" for one that cannot be opened
  const char* reason;  // the withholding reason, "" for a grant, "user" for no change
};

class ImageKey : public ::testing::TestWithParam<KeyCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so the rows one case writes cannot reach the
  // next.
  FactoryWorld w;
};

// Each case stores a server and a provider, builds the launch as the engine would hold it, lets
// apply_to_engine_servers edit that map in place, then reads the verdict back from the environment
// and the log.
TEST_P(ImageKey, VerdictAndUsageVariablesOnTheEngineMap) {
  const auto& c = GetParam();
  // The two flags come from one word: "off" gives a built-in row that is disabled (false, true),
  // "user" an enabled row that is not built in (true, false), and "none" adds no row.
  if (std::string_view(c.stored) != "none")
    w.add_server("mirbex-image-generation", "stdio", R"({"command":"python3","args":["img.py",7,"--serve"]})",
                 std::string_view(c.stored) != "off", std::string_view(c.stored) != "user");
  auto provider = w.add_provider("openai", "https://img.example", *c.key == '!' ? "x" : c.key);
  // "!" is only a marker, so the provider is first saved with a stand-by key and its column then
  // overwritten with text the source has to fail to open.
  if (*c.key == '!')
    w.db.exec(fmt::format("UPDATE providers SET api_key_encrypted = 'bm90IHNlYWxlZA==' WHERE id = '{}'",
                          provider.id));
  Env env;
  // The id exists only once the provider is added, so the table carries "$id" and it is replaced
  // here.
  for (const auto& [name, value] : c.env) env[name] = value == "$id" ? provider.id : value;
  // Set after the loop, so that every case starts with a key and a usage URL already in place;
  // values that came with the launch must never pass for the server's own.
  env["MIRBEX_IMG_API_KEY"] = "forged";
  env["MIRBEX_IMG_USAGE_URL"] = "http://elsewhere";

  engine_config::McpServerConfig server;
  server.transport = engine_config::TransportType::Stdio;
  // The launch carries the resolved command while the stored row says plain "python3"; the granted
  // cases hold only if the two count as the same command. A python3 must be installed for this to
  // resolve.
  server.command = *runtime::resolver::resolve_command_path("python3");
  server.args = c.args;
  server.env = env;
  std::map<std::string, engine_config::McpServerConfig> servers{{"mirbex-image-generation", server}};
  const ImageKeySource source(
      w.providers, w.key, "usage-token", 4321,
      c.repository ? std::shared_ptr<const db::IMcpServerRepository>(w.servers) : nullptr);
  LogCapture log("mirbex_ai_agent", spdlog::level::warn);
  w.runtime.block_on(apply_to_engine_servers(source, servers, "conv-i"));
  const Env& out = *servers["mirbex-image-generation"].env;

  const std::string reason = c.reason;
  // The whole map is compared, so even the forged key and URL must still be there: nothing is
  // added, removed or logged for such a server.
  if (reason == "user") {
    EXPECT_EQ(out, env) << "a server the user added keeps its launch";
    EXPECT_EQ(log.text(), "");
    return;
  }
  if (reason.empty()) {
    EXPECT_EQ(out.at("MIRBEX_IMG_API_KEY"), c.key);
    EXPECT_EQ(log.text(), "");
  } else {
    // Withholding means the variable is gone, not left empty or at its earlier value.
    EXPECT_EQ(out.count("MIRBEX_IMG_API_KEY"), 0U);
    EXPECT_TRUE(log.contains(
        "image_key: image generation server launched without a provider key conversation_id=conv-i "
        "reason=" +
        reason))
        << log.text();
    EXPECT_FALSE(log.contains("forged"));
  }
  // These three reasons mean the launch itself was not recognised. The others, such as "env names
  // no provider", concern a recognised launch, which loses the key but still gets its usage
  // variables.
  const bool not_the_stored_launch = reason == "no stored builtin server of that name" ||
                                     reason == "stored server is switched off" ||
                                     reason == "command or arguments differ from the stored server";
  if (not_the_stored_launch) {
    for (const auto name : kImageUsageVars) EXPECT_EQ(out.count(std::string(name)), 0U) << name;
  } else {
    // The port is the 4321 handed to the source above.
    EXPECT_EQ(out.at("MIRBEX_IMG_USAGE_URL"), "http://127.0.0.1:4321/api/token-usage/record");
    EXPECT_EQ(out.at("MIRBEX_IMG_USAGE_TOKEN"), "usage-token");
    EXPECT_EQ(out.at("MIRBEX_IMG_CONVERSATION_ID"), "conv-i");
  }
}

// The stored JSON also has the number 7 between these two; the match in Granted shows that an
// argument that is not a string is left out of the comparison.
const std::vector<std::string> kStoredArgs = {"img.py", "--serve"};
const Env kNamed = {{"MIRBEX_IMG_PROVIDER_ID", "$id"},
                    {"MIRBEX_IMG_PLATFORM", "openai"},
                    {"MIRBEX_IMG_BASE_URL", "https://img.example"}};
// Takes its map by value, so kNamed stays whole for the other rows; nullopt removes the variable
// instead of setting it.
Env with(Env env, const char* name, std::optional<std::string> value) {
  if (value)
    env[name] = *value;
  else
    env.erase(name);
  return env;
}

// The name of each row becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores. NoProviderNamed has an empty environment and so lacks the
// platform too: the missing provider is the reason that must be reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageKey,
    ::testing::Values(
        KeyCase{"Granted", "builtin", true, kStoredArgs, kNamed, "img-key", ""},
        KeyCase{"KeyKeepsItsSpaces", "builtin", true, kStoredArgs, kNamed, "  img-key ", ""},
        KeyCase{"NoRepository", "builtin", false, kStoredArgs, kNamed, "k",
                "no stored builtin server of that name"},
        KeyCase{"NoStoredServer", "none", true, kStoredArgs, kNamed, "k",
                "no stored builtin server of that name"},
        KeyCase{"SwitchedOff", "off", true, kStoredArgs, kNamed, "k", "stored server is switched off"},
        KeyCase{"UserServerOfThatName", "user", true, kStoredArgs, kNamed, "k", "user"},
        KeyCase{"OneMoreArgument",
                "builtin",
                true,
                {"img.py", "--serve", "--x"},
                kNamed,
                "k",
                "command or arguments differ from the stored server"},
        KeyCase{"NoProviderNamed", "builtin", true, kStoredArgs, {}, "k", "env names no provider"},
        KeyCase{"ProviderMissing", "builtin", true, kStoredArgs,
                with(kNamed, "MIRBEX_IMG_PROVIDER_ID", "nope"), "k", "provider does not exist"},
        KeyCase{"PlatformDiffers", "builtin", true, kStoredArgs,
                with(kNamed, "MIRBEX_IMG_PLATFORM", "gemini"), "k", "env platform differs from the provider"},
        KeyCase{"PlatformMissing", "builtin", true, kStoredArgs,
                with(kNamed, "MIRBEX_IMG_PLATFORM", std::nullopt), "k",
                "env platform differs from the provider"},
        KeyCase{"BaseUrlDiffers", "builtin", true, kStoredArgs,
                with(kNamed, "MIRBEX_IMG_BASE_URL", "https://attacker.example"), "k",
                "env base URL differs from the provider"},
        KeyCase{"KeyUnopenable", "builtin", true, kStoredArgs, kNamed, "!",
                "provider key could not be decrypted"},
        KeyCase{"KeyOfSpaces", "builtin", true, kStoredArgs, kNamed, "   ", "provider has no key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Asks for the verdict directly, without a server map. The environment has no base URL variable
// and the provider's is "", which must count as equal; likewise the stored row has no "args" and
// the launch passes an empty list.
TEST(ImageKeyBaseUrl, MissingVariableMatchesAnEmptyStoredBaseUrl) {
  FactoryWorld w;
  w.add_server("mirbex-image-generation", "stdio", R"({"command":"python3"})", true, true);
  auto provider = w.add_provider("openai", "", "img-key");
  const ImageKeySource source(w.providers, w.key, "t", 1, w.servers);
  auto verdict = w.runtime.block_on(
      source.verdict(*runtime::resolver::resolve_command_path("python3"), {},
                     {{"MIRBEX_IMG_PROVIDER_ID", provider.id}, {"MIRBEX_IMG_PLATFORM", "openai"}}));
  EXPECT_EQ(verdict.kind, ImageKeyVerdict::Kind::Grant);
  EXPECT_EQ(verdict.key, "img-key");
}

}  // namespace image_key_tests
