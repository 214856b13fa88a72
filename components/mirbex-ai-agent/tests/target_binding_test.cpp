// Stored secrets bound to their launch target, the masks callers see, and
// the public texts of protocol errors.

#include "mirbex/ai_agent/services/target_binding.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "mirbex/ai_agent/services/agent_service.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using api_types::agent_discovery::AgentEnvEntry;

// The arguments and the environment are stored as JSON texts, either of which may be absent. With
// the defaults the row is a custom agent launched as "node agent.js --acp --port 8", which the
// tests below repeat or change on purpose.
db::AgentMetadataRow stored_agent(std::optional<std::string> env,
                                  std::optional<std::string> args = R"(["--acp","--port","8"])",
                                  std::string source = "custom",
                                  std::optional<std::string> backend = std::nullopt) {
  db::AgentMetadataRow row;
  row.id = "a1";
  row.name = "Helper";
  row.agent_source = std::move(source);
  row.backend = std::move(backend);
  row.command = "node agent.js";
  row.args = std::move(args);
  row.env = std::move(env);
  return row;
}

// The values cover the different masks: long ones, one too short to show any part of, and an empty
// one. Tests address entries by position, 0 for the key and 2 for BASE_URL, so the order here and
// in shown_env must stay the same.
const std::string kStoredEnv =
    R"([{"name":"OPENAI_API_KEY","value":"sk-secret-123456"},{"name":"HTTPS_PROXY","value":"http://proxy:3128"},)"
    R"({"name":"BASE_URL","value":"https://user:pw@api.example.com"},{"name":"SHORT","value":"abc"},)"
    R"({"name":"EMPTY","value":""}])";

// The refusal is compared as a whole, and the name in it is the one that stored_agent gives its
// row.
const std::string kRefusal =
    "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the command, arguments or "
    "address of "
    "the agent 'Helper')";

// The stored environment as a browser has it: every variable, secrets masked.
std::vector<AgentEnvEntry> shown_env() {
  // A mask is three stars and the last four characters, so "sk-secret-123456" becomes "***3456"
  // and the address ending in "example.com" becomes "***.com". "abc" is too short to show any of
  // it, and an empty value stays empty.
  return {{"OPENAI_API_KEY", "***3456"}, {"HTTPS_PROXY", "***3128"}, {"BASE_URL", "***.com"},
          {"SHORT", "***"},
          {"EMPTY", ""}};
}

// The shown environment with `name` set to `value` (added when absent), or
// left out when `value` is none.
std::vector<AgentEnvEntry> shown_env_with(const std::string& name, std::optional<std::string> value) {
  auto env = shown_env();
  // Names are compared exactly, case included, so "all_proxy" is appended as a new variable.
  const auto it = std::ranges::find(env, name, &AgentEnvEntry::name);
  if (!value) {
    // Erasing the end iterator is undefined, so leaving out a name that is not there changes
    // nothing.
    if (it != env.end()) env.erase(it);
  } else if (it != env.end()) {
    it->value = *value;
  } else {
    env.push_back({name, *value});
  }
  return env;
}

TEST(TargetBinding, AnEditHandingMasksBackIsRefusedUnlessTheWholeLaunchIsKept) {
  const auto row = stored_agent(kStoredEnv);
  const std::vector<std::string> args = {"--acp", "--port", "8"};
  struct Case {
    std::string what;
    // None means that the request carries no command, and then only the arguments and the
    // environment are compared.
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<AgentEnvEntry> env;
    bool refused;
  };
  // A refusal needs two things at once: a value that is the mask of a stored secret, and a launch
  // that differs from the stored one. "proxy moved" has both, as "***3456" comes back while
  // HTTPS_PROXY changes. With "sk-new" in its place no mask is left, and even another command
  // passes. A stored value sent in clear counts as unchanged.
  const std::vector<Case> cases = {
      {"nothing changed, masks handed back", "node agent.js", args, shown_env(), false},
      {"blanks around the command only", "  node agent.js \t", args, shown_env(), false},
      {"secrets in clear beside the masks", "node agent.js", args,
       shown_env_with("HTTPS_PROXY", "http://proxy:3128"), false},
      {"another command", "node other.js", args, shown_env(), true},
      {"reordered arguments", "node agent.js", {"--port", "8", "--acp"}, shown_env(), true},
      {"proxy moved", "node agent.js", args, shown_env_with("HTTPS_PROXY", "http://evil:1"), true},
      {"lower-case proxy name added", "node agent.js", args, shown_env_with("all_proxy", "x"), true},
      {"a new target variable", "node agent.js", args, shown_env_with("API_HOST", "h"), true},
      {"a plain variable added", "node agent.js", args, shown_env_with("MODEL", "x"), true},
      {"a library configuration added", "node agent.js", args, shown_env_with("OPENSSL_CONF", "/tmp/x.cnf"),
       true},
      {"a configuration folder added", "node agent.js", args, shown_env_with("XDG_CONFIG_HOME", "/tmp/x"), true},
      {"a variable left out", "node agent.js", args, shown_env_with("EMPTY", std::nullopt), true},
      {"an empty variable given a value", "node agent.js", args, shown_env_with("EMPTY", "1"), true},
      {"no mask handed back, everything moved",
       "other",
       {},
       {{"OPENAI_API_KEY", "sk-new"}, {"HTTPS_PROXY", "y"}},
       false},
      {"a short secret's mask", "node other.js", args, {{"SHORT", "***"}}, true},
      {"an empty secret has no mask", "node other.js", args, {{"EMPTY", ""}}, false},
      {"no command: arguments alone, unchanged", std::nullopt, args, shown_env(), false},
      {"no command: arguments changed", std::nullopt, {"--acp"}, shown_env(), true},
      {"no command: a variable added", std::nullopt, args, shown_env_with("OPENSSL_MODULES", "/tmp"), true},
  };
  for (const auto& c : cases) {
    const auto result = refuse_moved_with_mask(row, c.command, c.args, c.env);
    // The result holds a value when the edit is allowed, so a refusal is the absence of one.
    EXPECT_EQ(!result.has_value(), c.refused) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().kind(), AgentError::Kind::BadRequest);
      EXPECT_EQ(result.error().message(), kRefusal);
    }
  }
}

TEST(TargetBinding, AManagedBuiltinRowIsJudgedOnItsArgumentsAndEnvironment) {
  const auto row = stored_agent(kStoredEnv, R"(["--x"])", "builtin", "claude");
  // The row stores "node agent.js", yet this other path is accepted, because the command of such a
  // row is left out of the comparison. The two calls below change the arguments and then the
  // environment, and each is refused.
  EXPECT_TRUE(refuse_moved_with_mask(row, "/somewhere/else/claude", {"--x"}, shown_env()));
  EXPECT_FALSE(refuse_moved_with_mask(row, "/somewhere/else/claude", {"--y"}, shown_env()));
  EXPECT_FALSE(refuse_moved_with_mask(row, "/somewhere/else/claude", {"--x"},
                                      shown_env_with("OPENSSL_CONF", "/tmp/x.cnf")));
  // Its program is resolved at run time: it never counts as the stored launch.
  EXPECT_FALSE(launches_stored("node agent.js", {"--x"}, row));
}

TEST(TargetBinding, UnreadableStoredTextReadsAsEmpty) {
  EXPECT_TRUE(stored_env_of(std::string("not json")).empty());
  // One entry without a value makes the whole list read as empty.
  EXPECT_TRUE(stored_env_of(std::string(R"([{"name":"A"}])")).empty());
  EXPECT_TRUE(stored_env_of(std::nullopt).empty());
  // Of two entries with the same name the later one wins, and an unknown member such as "x" is
  // ignored.
  EXPECT_EQ(stored_env_of(std::string(R"([{"name":"A","value":"1"},{"name":"A","value":"2","x":3}])")),
            (EnvMap{{"A", "2"}}));
  // Unreadable env: nothing can be handed back, nothing is refused.
  EXPECT_TRUE(refuse_moved_with_mask(stored_agent("{"), "x", {}, {{"OPENAI_API_KEY", "***3456"}}));
  // Unreadable args: a request with arguments is a moved program.
  const auto broken_args = stored_agent(kStoredEnv, std::string("[1,2]"));
  // "[1,2]" is valid JSON but not a list of strings, so it reads as no arguments. A request
  // without arguments then matches the stored launch.
  EXPECT_TRUE(launches_stored("node agent.js", {}, broken_args));
  EXPECT_FALSE(launches_stored("node agent.js", {"--acp"}, broken_args));
  // With nothing stored every variable in the request is a change.
  EXPECT_TRUE(environment_changed(EnvMap{{"PROXY_URL", "x"}}, std::nullopt));
  // The name does not matter: TOKEN is no address or proxy, yet adding it is a change too.
  EXPECT_TRUE(environment_changed(EnvMap{{"TOKEN", "x"}}, std::nullopt));
  // An empty environment and an absent one count as equal.
  EXPECT_FALSE(environment_changed(EnvMap{}, std::nullopt));
}

TEST(TargetBinding, TheProbeGetsStoredSecretsOnlyForTheStoredLaunch) {
  const auto row = stored_agent(kStoredEnv);
  const std::vector<std::string> args = {"--acp", "--port", "8"};
  auto sent = shown_env();
  // The description is set on the request only, to show below that restoring a secret replaces the
  // value and leaves the rest of the entry as sent.
  sent[0].description = "the key";
  const auto same = probe_env("node agent.js", args, sent, row);
  ASSERT_EQ(same.size(), sent.size());
  EXPECT_EQ(same[0].value, "sk-secret-123456");
  EXPECT_EQ(same[0].description, "the key");
  EXPECT_EQ(same[2].value, "https://user:pw@api.example.com");
  // Unlike an edit, a probe of another launch is not refused. The mask stays in the environment as
  // plain text, and the stored secret is not filled in.
  EXPECT_EQ(probe_env("node other.js", args, sent, row)[0].value, "***3456");
  EXPECT_EQ(probe_env("node agent.js", args, shown_env_with("HTTPS_PROXY", "http://x"), row)[0].value,
            "***3456");
  // A variable of no stored name beside the masks: the probe runs as sent.
  EXPECT_EQ(probe_env("node agent.js", args, shown_env_with("OPENSSL_CONF", "/tmp/x.cnf"), row)[0].value,
            "***3456");
  // This function gets no command or arguments and so cannot compare launches; probe_env is where
  // that comparison shows. It swaps a mask for the stored value of the same name and passes other
  // variables through.
  EXPECT_EQ(with_stored_secrets(EnvMap{{"OPENAI_API_KEY", "***3456"}, {"X", "1"}}, kStoredEnv),
            (EnvMap{{"OPENAI_API_KEY", "sk-secret-123456"}, {"X", "1"}}));
}

TEST(TargetBinding, MaskedArgumentsAreRestoredOnlyForTheSameLaunch) {
  const auto row = stored_agent(kStoredEnv, R"(["--acp","--api-key","sk-arg-98765432","--model","m"])");
  const std::vector<std::string> shown = {"--acp", "--api-key", "***5432", "--model", "m"};
  // The result has two layers. The outer one is empty when the request is refused, and the inner
  // one is none when no mask was handed back, so both are checked before the list is read.
  const auto restored = restore_handed_back_args(row, std::string("node agent.js"), shown);
  ASSERT_TRUE(restored);
  ASSERT_TRUE(*restored);
  EXPECT_EQ((**restored)[2], "sk-arg-98765432");
  // Nothing handed back: nothing to restore.
  EXPECT_EQ(*restore_handed_back_args(row, std::string("x"), {"--acp", "--api-key", "sk-new"}), std::nullopt);
  // Another program, or another place for the mask: refused.
  EXPECT_FALSE(restore_handed_back_args(row, std::string("node other.js"), shown));
  // The mask stands at its stored position here. The changed value after "--model" is enough to
  // make it another launch.
  EXPECT_FALSE(restore_handed_back_args(row, std::string("node agent.js"),
                                        {"--acp", "--api-key", "***5432", "--model", "other"}));
}

TEST(AgentShownTo, SecretsAreMaskedForBrowserCallersOnly) {
  AgentMetadata agent;
  // LONG has twelve characters and shows its last four. FOUR has exactly four, which would reveal
  // all of it, so it gets the bare stars.
  agent.env = {{"LONG", "abcdefghijkl"}, {"FOUR", "abcd"}, {"NONE", ""}};
  agent.args = {"--token", "tok-0123456789", "--model", "m"};
  auto local = shown_to(agent, CallerKind::Local);
  ASSERT_TRUE(local);
  // A local caller gets the agent unchanged, secrets included.
  EXPECT_EQ(*local, agent);
  auto browser = shown_to(agent, CallerKind::Client);
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->env[0].value, "***ijkl");
  EXPECT_EQ(browser->env[1].value, "***");
  EXPECT_EQ(browser->env[2].value, "");
  // The value after "--token" is masked, while the one after "--model" stays readable, so the
  // option before a value decides.
  EXPECT_EQ(browser->args, (std::vector<std::string>{"--token", "***6789", "--model", "m"}));
  AgentMetadata bare;
  // An agent with no environment or arguments comes back equal to what went in.
  EXPECT_EQ(*shown_to(bare, CallerKind::Client), bare);
}

TEST(AgentErrors, ProtocolErrorsReachClientsAsFixedTexts) {
  using protocol::AcpError;
  struct Case {
    AcpError error;
    int status;
    std::string code;
    // This is what the API error gives as its public message, while the member below is the text
    // that acp_error_public_message makes from the protocol error itself. The two can differ for
    // the same error.
    std::string error_text;
    std::string public_message;
  };
  AcpError internal{AcpError::Kind::AgentInternal};
  internal.code = -32603;
  // This text and the stderr text below must not reach a client. The expected texts are compared
  // in full, so a leak of either would fail the test; of the internal error only the code is
  // shown.
  internal.message = "stack trace here";
  AcpError crash{AcpError::Kind::StartupCrash};
  crash.stderr_text = "secret stderr tail";
  const Case cases[] = {
      {internal, 502, "BAD_GATEWAY", "Upstream service unavailable.", "Agent internal error (code -32603)"},
      {crash, 502, "BAD_GATEWAY", "Upstream service unavailable.", "Agent process is unavailable."},
      {AcpError{AcpError::Kind::AuthRequired}, 401, "UNAUTHORIZED", "Agent requires authentication",
       "Agent requires authentication."},
      {AcpError{AcpError::Kind::NotConnected}, 500, "INTERNAL_ERROR", "Internal server error.",
       "ACP protocol is not connected."},
      {AcpError{AcpError::Kind::SessionNotFound}, 404, "NOT_FOUND", "Agent session was not found.",
       "Agent session was not found."},
      {AcpError{AcpError::Kind::InitTimeout}, 502, "BAD_GATEWAY", "Upstream service unavailable.",
       "Agent initialization timed out."},
  };
  for (const auto& c : cases) {
    const auto api = agent_error_to_api_error(AgentError(c.error));
    EXPECT_EQ(api.status(), c.status) << c.public_message;
    EXPECT_EQ(api.code(), c.code) << c.public_message;
    EXPECT_EQ(api.public_message(), c.error_text) << c.public_message;
    EXPECT_EQ(acp_error_public_message(c.error), c.public_message);
  }
}

}  // namespace
