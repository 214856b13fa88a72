/*
 * Parses TOML text with parse_config_text and compares one section of the result, or the place of
 * the fault, with a string held in a table row. A row chooses what to look at through a Section
 * function, and case_outcome reduces the row to a single string, so success and failure go through
 * the same comparison. Further tests load real files through load_config_file, where a failed load
 * turns into default values. The rest check where the engine's folder lies, the token arithmetic
 * of CompactConfig and the texts of LoggingError.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mirbex/common/record.hpp"
#include "mirbex/engine_config/config.hpp"
#include "test_support.hpp"

namespace mirbex::engine_config {
namespace {

using common::record::write_text;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

using Section = std::function<std::string(const ConfigFile&)>;

// Unset optional members are written as null, so a row that sets one key also pins the defaults of
// the other members written beside it.
const Section kDefault = [](const ConfigFile& f) { return write_text(f.default_); };
const Section kFileCache = [](const ConfigFile& f) { return write_text(f.file_cache); };
// Answers with one of two words, for input that must leave no trace at all, such as unknown keys
// or a misspelt key inside a known table.
const Section kWhole = [](const ConfigFile& f) { return f == ConfigFile{} ? "defaults" : "changed"; };
// An absent [auth] table gives "none", while an empty one gives a full object with the built-in
// addresses and client id; the two must stay distinct.
const Section kAuth = [](const ConfigFile& f) { return f.auth ? write_text(*f.auth) : "none"; };
const Section kTools = [](const ConfigFile& f) { return write_text(f.tools); };
const Section kSession = [](const ConfigFile& f) { return write_text(f.session); };
const Section kCompact = [](const ConfigFile& f) { return write_text(f.compact); };
const Section kMcp = [](const ConfigFile& f) { return write_text(f.mcp); };
const Section kProfiles = [](const ConfigFile& f) { return write_text(f.profiles); };
const Section kProviders = [](const ConfigFile& f) { return write_text(f.providers); };
// Both tables are optional and looked at separately: an empty [bedrock] appears as an object full
// of nulls, not as "none".
const Section kCloud = [](const ConfigFile& f) {
  return (f.bedrock ? write_text(*f.bedrock) : "none") + " " + (f.vertex ? write_text(*f.vertex) : "none");
};
const Section kShellLogging = [](const ConfigFile& f) {
  return write_text(f.shell) + " " + write_text(f.logging);
};

// The section function runs only when parsing succeeds. Rows that expect a failure still name one,
// but it is not called.
struct Case {
  std::string toml;
  Section section;
  std::string expected;  // the section, or "failed at L:C" ("failed" without a place)
};

std::string case_outcome(const Case& c) {
  const ParsedConfig parsed = parse_config_text(c.toml);
  if (!parsed.failed) return c.section(parsed.file);
  if (!parsed.position) return "failed";
  return "failed at " + std::to_string(parsed.position->line) + ":" + std::to_string(parsed.position->column);
}

// Rows include the ends of the ranges: 4294967295 is the largest 32-bit unsigned value and must be
// accepted for max_tokens, and 0 must survive as 0 for max_turns and max_entries instead of being
// taken for unset. An explicit empty allow_list likewise replaces the three default tools.
TEST(ConfigFile, SectionsAndDefaults) {
  const Case cases[] = {
      {"", kWhole, "defaults"},
      {"# only a comment\n\n", kWhole, "defaults"},
      {"unknown = 1\n[mystery]\nx = [1, 2]\n[default]\nmisspelt_model = \"m\"\n", kWhole, "defaults"},
      {"[auth]\n", kAuth,
       R"({"auth_url":"https://console.anthropic.com/oauth","token_url":"https://console.anthropic.com/oauth/token",)"
       R"("client_id":"mirbex"})"},
      {"[auth]\n", kDefault,
       R"({"provider":"anthropic","model":null,"max_tokens":8192,"max_turns":null,)"
       R"("system_prompt":null})"},
      {"[auth]\nclient_id = \"other\"\n", kAuth,
       R"({"auth_url":"https://console.anthropic.com/oauth","token_url":"https://console.anthropic.com/oauth/token",)"
       R"("client_id":"other"})"},
      {"[default]\nprovider = \"openai\"\nmodel = \"m\"\nmax_tokens = 4294967295\nmax_turns = 0\n"
       "system_prompt = \"be brief\"\n",
       kDefault,
       R"({"provider":"openai","model":"m","max_tokens":4294967295,"max_turns":0,"system_prompt":"be brief"})"},
      {"[file_cache]\nmax_entries = 0\n", kFileCache,
       R"({"max_entries":0,"max_size_bytes":26214400,"enabled":true})"},
      {"[tools]\n", kTools,
       R"({"auto_approve":false,"allow_list":["Read","Grep","Glob"],"skills":{"allow":[],"deny":[]}})"},
      {"[tools]\nallow_list = []\n[tools.skills]\nallow = [\"a*\"]\n", kTools,
       R"({"auto_approve":false,"allow_list":[],"skills":{"allow":["a*"],"deny":[]}})"},
      {"[session]\nmax_sessions = 0\ncolour = \"red\"\n", kSession,
       R"({"enabled":true,"directory":".mirbex-cli/sessions","max_sessions":0})"},
      {"[compact]\ncontext_window = 1000\nautocompact_threshold_pct = 255\ncompaction = \"full\"\n", kCompact,
       R"({"context_window":1000,"output_reserve":20000,"autocompact_buffer":13000,"emergency_buffer":3000,)"
       R"("max_failures":3,"micro_keep_recent":5,"micro_gap_seconds":3600,"compactable_tools":["Read",)"
       R"("ExecCommand","Grep","Glob","Write","Edit"],"autocompact_threshold_pct":255,"enabled":true,)"
       R"("cache_diagnostics":false,"compaction":"full","toon":false})"},
      {"[shell]\ndefault = \"zsh\"\nother = 1\n[logging]\nlevel = \"anything at all\"\n", kShellLogging,
       R"({"default":"zsh"} {"enabled":null,"level":"anything at all","dir":null})"},
      {"[bedrock]\n[vertex]\nregion = \"europe-west4\"\n", kCloud,
       R"({"region":null,"access_key_id":null,"secret_access_key":null,"session_token":null,"profile":null} )"
       R"({"project_id":null,"region":"europe-west4","credentials_file":null,"service_account_json":null})"},
      {"[mcp.servers.files]\ntransport = \"streamable-http\"\nurl = \"http://127.0.0.1:9/mcp\"\ntimeout = 5\n"
       "[mcp.servers.local]\ntransport = \"stdio\"\ncommand = \"srv\"\nargs = [\"-v\"]\nenv = { K = \"v\" }\n"
       "deferred = false\nstartup_timeout_ms = 0\n",
       kMcp,
       R"({"servers":{"files":{"transport":"streamable-http","command":null,"args":null,"env":null,)"
       R"("url":"http://127.0.0.1:9/mcp","headers":null,"cwd":null,"deferred":null,"startup_timeout_ms":null},)"
       R"("local":{"transport":"stdio","command":"srv","args":["-v"],"env":{"K":"v"},"url":null,"headers":null,)"
       R"("cwd":null,"deferred":false,"startup_timeout_ms":0}}})"},
      {"[providers.openai]\napi_key = \"k\"\n[providers.openai.compat]\nmerge_assistant_messages = false\n"
       "strip_patterns = []\n",
       kProviders,
       R"({"openai":{"provider":null,"model":null,"api_key":"k","base_url":null,"prompt_caching":null,)"
       R"("compat":{"max_tokens_field":null,"merge_assistant_messages":false,"clean_orphan_tool_calls":null,)"
       R"("dedup_tool_results":null,"ensure_alternation":null,"merge_same_role":null,"sanitize_schema":null,)"
       R"("strip_patterns":[],"auto_tool_id":null,"api_path":null,"supports_thinking":null,"supports_effort":null,)"
       R"("effort_levels":null}}})"},
      {"[profiles.fast]\nmax_tokens = 4294967295\nextends = \"base\"\nmcp_servers = []\n", kProfiles,
       R"({"fast":{"provider":null,"model":null,"api_key":null,"base_url":null,"max_tokens":4294967295,)"
       R"("max_turns":null,"extends":"base","mcp_servers":[],"shell":null,"compat":null}})"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed TOML tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(case_outcome(c), c.expected) << c.toml;
}

// One bad value anywhere discards the whole file; the place is the value's.
TEST(ConfigFile, RefusedWithThePlaceOfTheFault) {
  // Columns start at 1 and point at the value: "max_tokens" takes 10 characters and " = " three
  // more, so the number stands at column 14. When a required key is missing there is no value to
  // point at, and the table header is given instead, as for the server without a transport at 1:1.
  // In the row with two umlauts the stray x is the 10th character but the 12th byte, and 1:10 is
  // expected.
  const Case cases[] = {
      {"[default]\nmax_tokens = 4294967296\n", kDefault, "failed at 2:14"},
      {"[default]\nmax_tokens = -1\n", kDefault, "failed at 2:14"},
      {"[default]\nmax_tokens = 1.0\n", kDefault, "failed at 2:14"},
      {"[default]\nmodel = \"kept?\"\n[file_cache]\nmax_entries = -1\n", kDefault, "failed at 4:15"},
      {"[file_cache]\nmax_size_bytes = \"1\"\n", kFileCache, "failed at 2:18"},
      {"[default]\nmodel = 1979-05-27\n", kDefault, "failed at 2:9"},
      {"[default]\nprovider = true\n", kDefault, "failed at 2:12"},
      {"default = 5\n", kDefault, "failed at 1:11"},
      {"[tools]\nauto_approve = \"yes\"\n", kTools, "failed at 2:16"},
      {"[session]\nmax_sessions = -1\n", kSession, "failed at 2:16"},
      {"[compact]\ncompaction = \"aggressive\"\n", kCompact, "failed at 2:14"},
      {"[compact]\nautocompact_threshold_pct = 256\n", kCompact, "failed at 2:29"},
      {"[mcp.servers.a]\ncommand = \"x\"\n", kMcp, "failed at 1:1"},
      {"[mcp.servers.a]\ntransport = \"streamable_http\"\n", kMcp, "failed at 2:13"},
      {"[mcp.servers.a]\ntransport = \"http\"\n", kMcp, "failed at 2:13"},
      {"[mcp.servers.a]\ntransport = \"Stdio\"\n", kMcp, "failed at 2:13"},
      {"[mcp.servers.a]\ntransport = \"sse\"\nheaders = { A = 1 }\n", kMcp, "failed at 3:17"},
      {"[profiles.p]\nmax_turns = -1\n", kProfiles, "failed at 2:13"},
      {"[profiles.p]\nmax_tokens = 4294967296\n", kProfiles, "failed at 2:14"},
      {"[providers.x]\ncompat = 1\n", kProviders, "failed at 2:10"},
      {"[providers.x.compat]\nauto_tool_id = \"yes\"\n", kProviders, "failed at 2:16"},
      // Syntax errors: toml's own places, columns counted in characters.
      {"[default]\nmax_tokens = 1\n[default]\n", kDefault, "failed at 3:1"},
      {"a = 1\na = 2\n", kDefault, "failed at 2:5"},
      {"\"\xC3\x84\xC3\x96\" = 1 x\n", kDefault, "failed at 1:10"},
      {"a = [1,\n", kDefault, "failed at 1:8"},
      {"x = \"unclosed\n", kDefault, "failed at 1:14"},
  };
  for (const auto& c : cases) EXPECT_EQ(case_outcome(c), c.expected) << c.toml;
}

// The file has a valid model before the bad number, so equality with a fresh ConfigFile shows that
// the good value is dropped too.
TEST(LoadConfigFile, WarnsWithThePlaceAndFallsBackToDefaults) {
  TempDir dir;
  LogCapture log;
  const std::string bad = dir.write("bad.toml", "[default]\nmodel = \"m\"\nmax_tokens = 4294967296\n");
  EXPECT_EQ(load_config_file(bad), ConfigFile{});
  // Compares the complete list of captured lines, so a second warning, or a missing one, fails the
  // test as well as a wrong text.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning failed to parse config file; check the syntax at this "
                                      "position path=" +
                                      bad + " line=3 column=14"}));
}

// A file that can't be read as text is treated like an absent one, unlike a file with a TOML
// fault, which is reported.
TEST(LoadConfigFile, UnreadableFilesAreSilentlyEmpty) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(load_config_file(dir.str() + "/missing.toml"), ConfigFile{});
  EXPECT_EQ(load_config_file(dir.str()), ConfigFile{});  // a folder
  // The single byte E9 is Latin-1 for an accented e. In UTF-8 it would have to be followed by two
  // continuation bytes, but a quote follows, so the text is not valid UTF-8.
  EXPECT_EQ(load_config_file(dir.write("latin1.toml", "[default]\nmodel = \"caf\xE9\"\n")), ConfigFile{});
  // A good file in the same folder shows that the empty results above come from the files
  // themselves and not from a loader that returns defaults for everything.
  const ConfigFile good = load_config_file(dir.write("good.toml", "[default]\nmodel = \"m\"\n"));
  EXPECT_EQ(good.default_.model, "m");
  // Checked last, so it covers all four loads, the successful one included.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConfigPaths, EngineFolderAndTokenFile) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.str());
  EXPECT_EQ(app_config_dir(), dir.str() + "/mirbex");
  EXPECT_EQ(global_config_path(), dir.str() + "/mirbex/config.toml");
  // This must come before the folder is created: the first look finds no auth.json and the second
  // one does. Only existence counts, since a directory has no tokens to read.
  EXPECT_FALSE(OAuthManager(AuthConfig{}).has_credentials());
  std::filesystem::create_directories(dir.path() / "mirbex" / "auth.json");  // a folder counts too
  EXPECT_TRUE(OAuthManager(AuthConfig{}).has_credentials());

  // A relative XDG_CONFIG_HOME is passed over, and the path is then built from HOME with .config
  // added. The home folder is never created here, so the path is composed without having to exist.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  env.set("HOME", dir.str() + "/home");
  EXPECT_EQ(app_config_dir(), dir.str() + "/home/.config/mirbex");
}

// The defaults work out as a window of 200000 less 20000 for output and 13000 of buffer, giving
// 167000. The emergency limit subtracts only its own buffer of 3000, giving 197000.
TEST(CompactConfig, Thresholds) {
  CompactConfig c;
  EXPECT_EQ(c.autocompact_threshold(), 167000u);
  EXPECT_EQ(c.emergency_limit(), 197000u);
  // A percentage, once set, replaces the subtraction: 200000 * 80 / 100 is 160000, with neither
  // reserve nor buffer taken off. Zero is a real setting and gives 0, not the default formula.
  c.autocompact_threshold_pct = 80;
  EXPECT_EQ(c.autocompact_threshold(), 160000u);
  c.autocompact_threshold_pct = 0;
  EXPECT_EQ(c.autocompact_threshold(), 0u);
  // Clearing the percentage brings the subtraction back. A window of 30000 is smaller than the
  // 33000 to be taken off, and the unsigned result must stop at 0 instead of wrapping to a huge
  // number.
  c.autocompact_threshold_pct.reset();
  c.context_window = 30000;
  EXPECT_EQ(c.autocompact_threshold(), 0u);
  // The same floor holds for the emergency limit, where 1000 is less than the buffer of 3000.
  c.context_window = 1000;
  EXPECT_EQ(c.emergency_limit(), 0u);
  // The product needs more than 64 bits, so it is formed in 128. The quotient is about 2.55 times
  // UINT64_MAX and still too wide, so the expected value is its low 64 bits.
  c.context_window = UINT64_MAX;
  c.autocompact_threshold_pct = 255;
  EXPECT_EQ(c.autocompact_threshold(),
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(UINT64_MAX) * 255 / 100));
}

// The kind decides which members the message uses. The fourth member is the filter text for
// InvalidFilter, with the reason in the fifth, but it is the reason itself for AppenderInit.
TEST(LoggingError, Texts) {
  const LoggingError create{LoggingError::Kind::CreateDir, "/var/log/x",
                            std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(create.message(), "failed to create log directory '/var/log/x': Permission denied");
  EXPECT_EQ(create.cause(), std::make_error_code(std::errc::permission_denied));
  const LoggingError filter{LoggingError::Kind::InvalidFilter, {}, {}, "x=loud", "bad level"};
  EXPECT_EQ(filter.message(), "invalid log level filter 'x=loud': bad level");
  // Only an error that carries a system code has a cause; a bad filter has none, which is
  // different from a code of zero.
  EXPECT_EQ(filter.cause(), std::nullopt);
  EXPECT_EQ((LoggingError{LoggingError::Kind::AppenderInit, {}, {}, "disk full"}.message()),
            "failed to build log file appender: disk full");
}

}  // namespace
}  // namespace mirbex::engine_config
