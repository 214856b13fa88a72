/*
 * Resolves a global and a project configuration file together with arguments and environment
 * variables, and checks the single Config that results. The Resolve fixture keeps the files in a
 * temporary folder, which XDG_CONFIG_HOME points to, and its resolve helper writes both anew on
 * each call. Environment changes and the stored login file last until the test ends, so the order
 * of steps matters where keys are looked up. summary flattens the provider fields or the error
 * into one line for the tables. The tests cover precedence between sources, the merging of
 * sections, profiles and the search for the project file.
 */
#include "mirbex/engine_config/resolve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "mirbex/common/record.hpp"
#include "test_support.hpp"

namespace mirbex::engine_config {
namespace {

using common::record::write_text;
using testing::ScopedEnv;
using testing::TempDir;

// A user configuration folder and a project folder of their own, with no
// key in the environment.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.str());
    // A key set on the machine that runs the tests would otherwise satisfy the lookup and hide the
    // missing-key error.
    for (const char* name : {"API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) env_.set(name, std::nullopt);
    std::filesystem::create_directories(dir_.path() / "project");
  }

  // Resolves with the given global and project files; the project file is
  // read unless `args` skips it.
  std::expected<Config, ConfigError> resolve(const std::string& global, const std::string& project,
                                             CliArgs args = {}) {
    // Both files are rewritten even when the text is empty, so nothing from an earlier call in the
    // same test carries over.
    dir_.write("mirbex/config.toml", global);
    dir_.write("project/.mirbex-cli.toml", project);
    // Fills in the folder whenever the caller left it out. A test of the case without a project
    // folder therefore has to call Config::resolve directly.
    if (!args.project_dir) args.project_dir = (dir_.path() / "project").string();
    return Config::resolve(args);
  }

  // Gives tests that are not about keys a way past the missing-key error, which would otherwise
  // end the resolution for anthropic and openai.
  static CliArgs with_key() {
    CliArgs args;
    args.api_key = "arg-key";
    return args;
  }

  // The provider fields of a resolution, or its error.
  static std::string summary(const std::expected<Config, ConfigError>& r) {
    // An empty key is printed as "key=" with nothing after it, so success without a key stays
    // distinct from an error.
    if (!r) return "error: " + r.error().message;
    return "provider=" + r->provider + " kind=" + std::string(provider_kind_name(r->provider_kind)) +
           " key=" + r->api_key + " base=" + r->base_url + " model=" + r->model +
           " max_tokens=" + std::to_string(r->max_tokens) +
           " caching=" + (r->prompt_caching ? "true" : "false");
  }

  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(Resolve, ProviderNameKindAndFields) {
  // Address, default model and caching follow the kind of the provider, not its name: "claude"
  // maps to anthropic and gets caching=true. Bedrock and vertex resolve without any key. An alias
  // is followed one step only, so "b" mapping to "a" fails even though "a" itself maps to a
  // built-in provider, and names are case-sensitive, so "Anthropic" is unknown.
  const struct {
    const char* global;
    const char* project;
    CliArgs args;
    std::string expected;
  } cases[] = {
      {"", "", with_key(),
       "provider=anthropic kind=anthropic key=arg-key base=https://api.anthropic.com "
       "model=claude-sonnet-4-20250514 max_tokens=8192 caching=true"},
      // A project value equal to the default never overrides the global one.
      {"[default]\nprovider = \"openai\"\nmax_tokens = 4096\n",
       "[default]\nprovider = \"anthropic\"\nmax_tokens = 8192\n", with_key(),
       "provider=openai kind=openai key=arg-key base=https://api.openai.com model=gpt-4o max_tokens=4096 "
       "caching=false"},
      {"[default]\nmodel = \"global-model\"\n", "[default]\nmodel = \"project-model\"\nmax_tokens = 100\n",
       with_key(),
       "provider=anthropic kind=anthropic key=arg-key base=https://api.anthropic.com model=project-model "
       "max_tokens=100 caching=true"},
      // The entry's model wins over [default]; arguments win over both.
      {"[default]\nmodel = \"d\"\n[providers.anthropic]\nmodel = \"entry\"\nbase_url = "
       "\"http://127.0.0.1:1\"\n"
       "prompt_caching = false\n",
       "", with_key(),
       "provider=anthropic kind=anthropic key=arg-key base=http://127.0.0.1:1 model=entry max_tokens=8192 "
       "caching=false"},
      {"[providers.anthropic]\nmodel = \"entry\"\n", "",
       [] {
         // Arguments beat both files: the model "entry" gives way to "arg-model", and 7 replaces
         // the default of 8192 tokens.
         CliArgs a = with_key();
         a.model = "arg-model";
         a.base_url = "http://arg";
         a.max_tokens = 7;
         return a;
       }(),
       "provider=anthropic kind=anthropic key=arg-key base=http://arg model=arg-model max_tokens=7 "
       "caching=true"},
      // An alias: its own name, the target's kind, the target entry's settings under its own.
      {"[providers.anthropic]\nbase_url = \"http://a\"\nmodel = \"base-model\"\napi_key = \"anthropic-key\"\n"
       "[providers.claude]\nprovider = \"anthropic\"\nmodel = \"alias-model\"\n[default]\nprovider = "
       "\"claude\"\n",
       "",
       {},
       "provider=claude kind=anthropic key=anthropic-key base=http://a model=alias-model max_tokens=8192 "
       "caching=true"},
      {"[providers.bed]\nprovider = \"bedrock\"\n", "",
       [] {
         CliArgs a;
         // The alias is chosen by argument alone; the file defines [providers.bed] but has no
         // [default] section.
         a.provider = "bed";
         return a;
       }(),
       "provider=bed kind=bedrock key= base= model=anthropic.claude-sonnet-4-20250514-v1:0 max_tokens=8192 "
       "caching=false"},
      {"[default]\nprovider = \"vertex\"\n",
       "",
       {},
       "provider=vertex kind=vertex key= base= model=claude-sonnet-4@20250514 max_tokens=8192 caching=false"},
      // Failures.
      {"[default]\nprovider = \"Anthropic\"\n", "", with_key(),
       "error: Unknown provider: 'Anthropic'. Expected a built-in provider (anthropic, openai, bedrock, "
       "vertex) or a "
       "custom alias defined in [providers.Anthropic]."},
      {"[providers.mine]\nmodel = \"m\"\n[default]\nprovider = \"mine\"\n", "", with_key(),
       "error: Provider alias 'mine' requires a 'provider' field in [providers.mine] that maps to a built-in "
       "type "
       "(anthropic, openai, bedrock, vertex)."},
      {"[providers.a]\nprovider = \"anthropic\"\n[providers.b]\nprovider = \"a\"\n[default]\nprovider = "
       "\"b\"\n",
       "", with_key(),
       "error: Provider alias 'b' maps to 'a', which is not a built-in provider. Use one of: anthropic, "
       "openai, "
       "bedrock, vertex."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary(resolve(c.global, c.project, c.args)), c.expected) << c.global;
}

// The order is the argument, the provider's entry, API_KEY, the variable of the provider in use,
// and last a stored login. Each step below adds to or alters the environment left by the steps
// before it.
TEST_F(Resolve, KeyLookupOrder) {
  const std::string no_key =
      "error: No API key found. Provide via --api-key, config file, environment variable (API_KEY, "
      "ANTHROPIC_API_KEY, or OPENAI_API_KEY), or run 'mirbex --login'.";
  EXPECT_EQ(summary(resolve("", "")), no_key);
  env_.set("ANTHROPIC_API_KEY", "anthropic-env");
  EXPECT_EQ(resolve("", "")->api_key, "anthropic-env");
  env_.set("OPENAI_API_KEY", "openai-env");
  // Both provider variables are set by now, and the openai one is taken because the provider is
  // openai.
  EXPECT_EQ(resolve("[default]\nprovider = \"openai\"\n", "")->api_key, "openai-env");
  // An empty variable counts as found and ends the search, so the key is "" although
  // ANTHROPIC_API_KEY still holds a value.
  env_.set("API_KEY", "");  // present though empty
  EXPECT_EQ(resolve("", "")->api_key, "");
  EXPECT_EQ(resolve("[providers.anthropic]\napi_key = \"\"\n", "")->api_key, "");
  env_.set("API_KEY", "generic");
  EXPECT_EQ(resolve("[providers.anthropic]\napi_key = \"entry\"\n", "")->api_key, "entry");
  EXPECT_EQ(resolve("[providers.anthropic]\napi_key = \"entry\"\n", "", with_key())->api_key, "arg-key");
  // The bytes FF and FE never occur in UTF-8. The search moves on to the next variable, unlike in
  // the empty case above.
  env_.set("API_KEY", "\xFF\xFE");  // not Unicode: absent
  EXPECT_EQ(resolve("", "")->api_key, "anthropic-env");

  // Both variables must go before the login file can be reached. OPENAI_API_KEY is still set, but
  // it is not used for the anthropic provider.
  env_.set("API_KEY", std::nullopt);
  env_.set("ANTHROPIC_API_KEY", std::nullopt);
  dir_.write("mirbex/auth.json", "{}");  // stored login credentials
  // The first 34 characters run through "kind=anthropic" and its space, enough to tell a
  // resolution from a text starting with "error: ".
  EXPECT_EQ(summary(resolve("", "")).substr(0, 34), "provider=anthropic kind=anthropic ");
  // The login lets the resolution succeed but is not copied into api_key, which stays empty.
  EXPECT_EQ(resolve("", "")->api_key, "");
}

TEST_F(Resolve, MergeOfGlobalAndProjectSections) {
  // Almost every value here differs from its default, so the result shows which file a value came
  // from.
  const std::string global =
      "[tools]\nauto_approve = true\nallow_list = [\"G\"]\n[tools.skills]\nallow = [\"g*\", \"x\"]\ndeny = "
      "[\"d\"]\n"
      "[session]\ndirectory = \"g-sessions\"\nmax_sessions = 5\n"
      "[compact]\nmax_failures = 1\n[plan]\nenabled = false\n[shell]\ndefault = \"zsh\"\n"
      "[file_cache]\nmax_entries = 7\n[logging]\nlevel = \"debug\"\ndir = \"g\"\n"
      "[[hooks.pre_tool_use]]\nname = \"same\"\ncommand = \"global\"\n"
      "[bedrock]\nregion = \"eu-west-1\"\n[vertex]\nregion = \"g\"\n";
  // Several values repeat the defaults, such as auto_approve = false, the three listed tools,
  // max_sessions = 20 and shell "auto". They must not displace what the global file sets.
  const std::string project =
      "[tools]\nauto_approve = false\nallow_list = [\"Read\", \"Grep\", \"Glob\"]\n[tools.skills]\nallow = "
      "[\"x\"]\n"
      "[session]\nenabled = false\nmax_sessions = 20\n"
      "[compact]\nmax_failures = 9\n[plan]\n[shell]\ndefault = \"auto\"\n[file_cache]\n[logging]\nlevel = "
      "\"warn\"\n"
      "[[hooks.pre_tool_use]]\nname = \"same\"\ncommand = \"project\"\n[vertex]\nproject_id = \"p\"\n";
  const auto r = resolve(global, project, with_key());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The skill lists are joined, global first, and duplicates stay: ["g*", "x"] and ["x"] give g*,
  // x, x.
  EXPECT_EQ(write_text(r->tools),
            R"({"auto_approve":true,"allow_list":["G"],"skills":{"allow":["g*","x","x"],)"
            R"("deny":["d"]}})");
  // enabled = false comes from the project, while its 20 is the default and leaves the global 5 in
  // place.
  EXPECT_EQ(write_text(r->session), R"({"enabled":false,"directory":"g-sessions","max_sessions":5})");
  EXPECT_EQ(r->compact.max_failures, 1u);  // the project kept the default window: the global section whole
  EXPECT_FALSE(r->plan.enabled);
  EXPECT_EQ(r->shell.default_, "zsh");
  EXPECT_EQ(r->file_cache.max_entries, 7u);
  // Logging is merged member by member: the project's level goes with the global dir.
  EXPECT_EQ(write_text(r->logging), R"({"enabled":null,"level":"warn","dir":"g"})");
  // Hooks from both files are kept, global first, even under the same name. This differs from
  // merge_hooks, which skips a name already present.
  ASSERT_EQ(r->hooks.pre_tool_use.size(), 2u);
  EXPECT_EQ(r->hooks.pre_tool_use[0].command, "global");
  EXPECT_EQ(r->hooks.pre_tool_use[1].command, "project");
  EXPECT_EQ(r->bedrock->region, "eu-west-1");
  // A project [vertex] table replaces the global one entirely, so the region "g" is gone. The
  // bedrock section above survives because the project has none.
  EXPECT_EQ(write_text(*r->vertex), R"({"project_id":"p","region":null,"credentials_file":null,)"
                                    R"("service_account_json":null})");

  // Sections the project really changes replace the global ones whole.
  const auto r2 =
      resolve(global,
              "[tools]\nauto_approve = true\n[session]\ndirectory = \"p-sessions\"\n"
              "[compact]\ncontext_window = 1000\n[shell]\ndefault = \"bash\"\n[plan]\nenabled = true\n"
              "plan_directory = \"p\"\n",
              with_key());
  ASSERT_TRUE(r2.has_value());
  // auto_approve is true in both files, but the project's true differs from the default and brings
  // its whole section along, so the global list ["G"] gives way to the default one.
  EXPECT_EQ(r2->tools.allow_list, default_allow_list());
  // The changed directory makes the project's section count, and max_sessions returns to the
  // default 20 where the merge above kept 5.
  EXPECT_EQ(write_text(r2->session), R"({"enabled":true,"directory":"p-sessions","max_sessions":20})");
  // The default of 3 replaces the global 1 because the project changed context_window. In the
  // first merge the project set only max_failures, to 9, and the global section won.
  EXPECT_EQ(r2->compact.max_failures, 3u);
  EXPECT_EQ(r2->compact.context_window, 1000u);
  EXPECT_EQ(r2->shell.default_, "bash");
  EXPECT_EQ(r2->plan.plan_directory, "p");
}

// The idle-read limit of provider streams: [default] stream_idle_timeout_secs,
// 300 when absent or 0, the project's value over the global one unless it is
// the built-in 300.
TEST_F(Resolve, StreamIdleTimeout) {
  // In the last row the whole file is dropped, yet the resolution succeeds, because the key comes
  // from the argument and not from the file.
  const struct {
    const char* global;
    const char* project;
    std::uint64_t expected;
  } cases[] = {
      {"", "", 300},
      {"[default]\nstream_idle_timeout_secs = 900\n", "", 900},
      {"[default]\nstream_idle_timeout_secs = 0\n", "", 300},
      {"[default]\nstream_idle_timeout_secs = 900\n", "[default]\nstream_idle_timeout_secs = 60\n", 60},
      {"[default]\nstream_idle_timeout_secs = 900\n", "[default]\nstream_idle_timeout_secs = 300\n", 900},
      // A value of the wrong type discards the file, as any other does.
      {"[default]\nstream_idle_timeout_secs = \"5\"\n", "", 300},
  };
  for (const auto& c : cases) {
    const auto r = resolve(c.global, c.project, with_key());
    // Stops before r is dereferenced: reading a member of an expected that holds an error is
    // undefined behaviour.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stream_idle_timeout_secs, c.expected) << c.global << " | " << c.project;
  }
}

TEST_F(Resolve, ProviderEntriesMergeAcrossFiles) {
  const auto r = resolve(
      "[providers.openai]\napi_key = \"g\"\nmodel = \"gm\"\n[providers.openai.compat]\n"
      "merge_assistant_messages = false\napi_path = \"/g\"\n[default]\nprovider = \"openai\"\n",
      "[providers.openai]\nmodel = \"pm\"\n[providers.openai.compat]\napi_path = \"/p\"\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // No key argument is passed, so the global entry's "g" has to survive the merge with a project
  // entry that sets only the model.
  EXPECT_EQ(r->api_key, "g");
  EXPECT_EQ(r->model, "pm");
  // Switches from both files lie over the defaults of the kind: merge_assistant_messages from the
  // global file, and api_path "/p" from the project in place of "/g".
  ProviderCompat expected = ProviderCompat::openai_defaults();
  expected.merge_assistant_messages = false;
  expected.api_path = "/p";
  EXPECT_EQ(r->compat, expected);
}

TEST_F(Resolve, CompatibilitySwitchesByKind) {
  EXPECT_EQ(resolve("[default]\nprovider = \"openai\"\n", "", with_key())->compat,
            ProviderCompat::openai_defaults());
  EXPECT_EQ(resolve("", "", with_key())->compat, ProviderCompat::anthropic_defaults());
  EXPECT_EQ(resolve("[default]\nprovider = \"vertex\"\n", "")->compat, ProviderCompat::anthropic_defaults());
  EXPECT_EQ(resolve("[default]\nprovider = \"bedrock\"\n", "")->compat.sanitize_schema, true);
  // Bedrock turns sanitize_schema on by default. An explicit false must win, so a switch set to
  // false has to be told apart from one left unset.
  EXPECT_EQ(
      resolve("[default]\nprovider = \"bedrock\"\n[providers.bedrock.compat]\nsanitize_schema = false\n", "")
          ->compat.sanitize_schema,
      false);
}

TEST_F(Resolve, Profiles) {
  // All profiles share one text. The loop between "a" and "b" does no harm to the others, since
  // inheritance is followed only from the chosen profile.
  const std::string profiles =
      "[profiles.a]\nextends = \"b\"\n[profiles.b]\nextends = \"a\"\n[profiles.self]\nextends = \"self\"\n"
      "[profiles.orphan]\nextends = \"x\"\n"
      "[profiles.base]\nprovider = \"openai\"\nmodel = \"base-model\"\napi_key = \"base-key\"\nmax_turns = "
      "3\n"
      "[profiles.base.compat]\napi_path = \"/base\"\ndedup_tool_results = false\n"
      "[profiles.child]\nextends = \"base\"\nmax_tokens = 77\nmcp_servers = [\"kept\", \"unknown\"]\n"
      "shell = \"bash\"\n[profiles.child.compat]\nstrip_patterns = [\"x\"]\n"
      "[profiles.none]\nmcp_servers = []\n"
      "[profiles.stranger]\nprovider = \"nowhere\"\n"
      "[providers.openai.compat]\nclean_orphan_tool_calls = false\napi_path = \"/entry\"\n"
      "[mcp.servers.kept]\ntransport = \"stdio\"\n[mcp.servers.dropped]\ntransport = \"sse\"\n";
  // Sets no key, so profiles that resolve must supply one themselves; "base" does so and "child"
  // inherits it.
  const auto with_profile = [](const char* name) {
    CliArgs a;
    a.profile = name;
    return a;
  };
  // The message lists the chain in the order it was walked and ends with the name that closed the
  // loop.
  EXPECT_EQ(summary(resolve(profiles, "", with_profile("a"))),
            "error: Circular profile inheritance detected: a -> b -> a");
  EXPECT_EQ(summary(resolve(profiles, "", with_profile("self"))),
            "error: Circular profile inheritance detected: self -> self");
  // The name reported is the missing parent "x", not the profile "orphan" that asked for it.
  EXPECT_EQ(summary(resolve(profiles, "", with_profile("orphan"))), "error: Profile 'x' not found in config");
  EXPECT_EQ(summary(resolve(profiles, "", with_profile("missing"))),
            "error: Profile 'missing' not found in config");
  EXPECT_EQ(
      summary(resolve(profiles, "", with_profile("stranger"))),
      "error: Provider alias 'nowhere' requires a 'provider' field in [providers.nowhere] that maps to a "
      "built-in type (anthropic, openai, bedrock, vertex).");

  const auto child = resolve(profiles, "", with_profile("child"));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Only max_tokens=77 is the child's own; provider, key and model come from "base".
  EXPECT_EQ(summary(child),
            "provider=openai kind=openai key=base-key base=https://api.openai.com model=base-model "
            "max_tokens=77 caching=false");
  EXPECT_EQ(child->max_turns, 3u);
  EXPECT_EQ(child->shell.default_, "bash");
  // mcp_servers works as a filter on the configured servers: "kept" is in both, "unknown" is
  // configured nowhere and is ignored, and "dropped" is not listed and so disappears.
  std::vector<std::string> servers;
  for (const auto& [name, server] : child->mcp.servers) servers.push_back(name);
  EXPECT_EQ(servers, (std::vector<std::string>{"kept"}));
  // The child's compat replaced the parent's whole, then merged over the entry's.
  ProviderCompat expected = ProviderCompat::openai_defaults();
  expected.clean_orphan_tool_calls = false;
  // "/entry" and not "/base" is what shows that the parent's switches were not carried over. The
  // parent's dedup_tool_results = false is missing from the expected value for the same reason.
  expected.api_path = "/entry";
  expected.strip_patterns = std::vector<std::string>{"x"};
  EXPECT_EQ(child->compat, expected);

  CliArgs none = with_key();
  none.profile = "none";
  const auto without_servers = resolve(profiles, "", none);
  ASSERT_TRUE(without_servers.has_value()) << without_servers.error().message;
  // An empty list removes all servers, whereas a profile without the key would leave them as
  // configured.
  EXPECT_TRUE(without_servers->mcp.servers.empty());

  // A provider argument naming another provider: the profile's key does not apply.
  CliArgs other = with_profile("base");
  other.provider = "anthropic";
  env_.set("ANTHROPIC_API_KEY", "env-key");
  // Address, caching and token limit are those of anthropic's side, but the model still comes from
  // the profile.
  EXPECT_EQ(summary(resolve(profiles, "", other)),
            "provider=anthropic kind=anthropic key=env-key base=https://api.anthropic.com model=base-model "
            "max_tokens=8192 caching=true");

  // The provider entry's model wins over the profile's.
  const auto entry_model =
      resolve(profiles + "[providers.openai]\nmodel = \"entry-model\"\n", "", with_profile("base"));
  // The appended [providers.openai] follows its own subtable [providers.openai.compat] in the
  // text. TOML allows a parent table to be defined later, as long as it is defined only once.
  EXPECT_EQ(entry_model->model, "entry-model");
}

TEST_F(Resolve, ProjectFileLookupAndSkipping) {
  CliArgs skip = with_key();
  skip.skip_project_config = true;
  // The project file is written all the same, so the built-in model shows that it was not read.
  EXPECT_EQ(resolve("", "[default]\nmodel = \"project\"\n", skip)->model, "claude-sonnet-4-20250514");
  EXPECT_EQ(resolve("", "[default]\nmodel = \"project\"\n", with_key())->model, "project");

  // Without a project folder: the working folder only.
  dir_.write("cwd/.mirbex-cli.toml", "[default]\nmodel = \"from-cwd\"\n");
  // This write makes the sub folder exist, so that it can become the working folder below.
  dir_.write("cwd/sub/keep", "");
  // The working folder belongs to the whole process. It is put back before the checks, so a
  // failing check can't leave later tests in the wrong place.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "cwd" / "sub");
  CliArgs here = with_key();
  here.project_dir.reset();
  auto in_sub = Config::resolve(here);
  std::filesystem::current_path(dir_.path() / "cwd");
  auto in_cwd = Config::resolve(here);
  std::filesystem::current_path(old);
  // The parent folder holds a project file, but the search does not climb to it from sub.
  EXPECT_EQ(in_sub->model, "claude-sonnet-4-20250514");
  EXPECT_EQ(in_cwd->model, "from-cwd");

  // A broken project file counts as empty; the global one still applies.
  EXPECT_EQ(resolve("[default]\nmodel = \"g\"\n", "[default]\nmax_tokens = -1\n", with_key())->model, "g");
}

TEST_F(Resolve, AutoApproveArgumentAndCloneIsDeep) {
  CliArgs a = with_key();
  // The argument turns approval on although no file has a [tools] section.
  a.auto_approve = true;
  const auto r = resolve("[mcp.servers.s]\ntransport = \"stdio\"\nargs = [\"a\"]\n", "", a);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->tools.auto_approve);
  EXPECT_EQ(r->thinking, engine_types::ThinkingSetting{});
  Config copy = r->clone();
  // The list of arguments is changed in the copy only. If the clone shared it with the original,
  // the size below would be 2 and not 1.
  copy.mcp.servers.at("s").args->push_back("b");
  EXPECT_EQ(r->mcp.servers.at("s").args->size(), 1u);
}

}  // namespace
}  // namespace mirbex::engine_config
