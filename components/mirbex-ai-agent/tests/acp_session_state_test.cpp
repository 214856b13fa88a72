// The ACP agent manager's pure parts: the error line taken from an agent's
// standard error, config options read into mode, model and level slots, and
// desired against observed state turned into reconciliation steps, and what
// the agent catalogue stores of reported options and models.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/manager/acp/config_catalog.hpp"
#include "mirbex/ai_agent/manager/acp/session_state.hpp"
#include "mirbex/ai_agent/manager/acp/stderr_error.hpp"
#include "mirbex/common/text.hpp"

namespace acp_session_state_tests {

using namespace mirbex;
using namespace mirbex::ai_agent::manager::acp;

// The parse result is unwrapped without a check, so each literal passed in must be valid JSON. A
// broken fixture is a mistake in the test, not a case under test.
Json parse(std::string_view text) { return common::json::parse(text).value(); }

// In these cases the message is what follows the last colon: "error: failed to connect: network
// unreachable" gives "network unreachable". Colour codes, line ends and the leading label are gone
// from the result. Keywords are found whatever their case, while the text returned keeps its own,
// as "RATE LIMIT hit" shows.
TEST(StderrErrorLine, PicksTheLineAUserShouldSee) {
  struct Case {
    std::string input;
    // Nullopt means that nothing in the input is worth showing. Ordinary start-up output and blank
    // lines belong here, and so does a bare "fatal" with no keyword.
    std::optional<std::string> line;
  };
  // 11 characters of prefix and 300 of filler make 311, over the limit of 240. The expected line
  // keeps the first 239 and spends the last place on the ellipsis.
  const std::string long_line = "rate limit " + std::string(300, 'x');
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"starting\nready\n", std::nullopt},
      {"\x1b[31mError: rate limit exceeded\x1b[0m\n", "rate limit exceeded"},
      {"error: failed to connect: network unreachable", "network unreachable"},
      // A later keyword line wins when the earlier error line has no keyword.
      {"Error: something broke\n429 Too Many Requests: quota reached\n", "quota reached"},
      // A line with "error" and a keyword beats a later keyword-only line.
      {"Error: network unreachable\nretrying after timeout\n", "network unreachable"},
      {"WARN: RATE LIMIT hit\r\n", "RATE LIMIT hit"},
      {"fatal\x1b[1", std::nullopt},
      {long_line, long_line.substr(0, 239) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_message(c.input), c.line) << c.input;
}

TEST(StderrErrorLine, AnsiStrippingKeepsLoneEscapes) {
  // An escape character starts a sequence only when "[" follows it. The first one here is followed
  // by another escape, so it stays, and the second is removed together with its "[0m".
  EXPECT_EQ(strip_ansi("\x1b\x1b[0mok"), "\x1bok");
  EXPECT_EQ(strip_ansi("a\x1b[12;3mb\x1b[Kc"), "abc");
  // A sequence cut off by the end of the text is dropped up to that end, so no "[12" is left
  // behind. A lone escape at the end has no "[" and is kept, as the next check shows.
  EXPECT_EQ(strip_ansi("cut\x1b[12"), "cut");
  EXPECT_EQ(strip_ansi("end\x1b"), "end\x1b");
  // Keywords are matched on lower-case text only.
  EXPECT_FALSE(matches_allowlist("RATE LIMIT"));
  EXPECT_TRUE(matches_allowlist("bad dns answer"));
}

// The limit counts characters, not bytes. The line has 6 + 300 = 306 characters, and each accented
// one takes two bytes in UTF-8. A cut at byte 239 would leave 233 bytes after "quota ", an odd
// number, and so split a character in half.
TEST(StderrErrorLine, CutsLongLinesOnCharacters) {
  std::string line = "quota ";
  for (int i = 0; i < 300; ++i) line += "\u00e9";
  const auto got = extract_error_message(line).value();
  EXPECT_EQ(common::text::utf8_length(got), 240u);
  EXPECT_TRUE(got.ends_with("\u2026"));
}

// Shared by the slot, write plan and reconcile tests, whose expected values depend on its ids, its
// order and its current values. The model option is recognised by its id and the level option by
// its category. The level's current value is empty on purpose, so that the first level, "low", has
// to stand in for it.
const char* kModelAndLevel = R"([
  {"id":"model","name":"Model","type":"select","currentValue":"m2","options":[
    {"value":"m1","name":"M1"},{"value":"m2","name":"M2","description":"two"}]},
  {"id":"effort","name":"Effort","category":"thought_level","type":"select","currentValue":"","options":[
    {"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";

// With a level option present, each model is listed once per level under "model/level": m1 and m2
// with low and high give four entries. The current id is joined the same way, from "m2" and the
// fallback "low" into "m2/low". A description is repeated on each entry of its model.
TEST(ConfigOptionSlots, PayloadsIntoSlots) {
  struct Case {
    const char* name;
    std::string payload;
    // Nullopt means that no slot is derived at all, which differs from a slot with an empty list.
    // A mode option without choices gives nullopt.
    std::optional<std::string> modes;
    std::optional<std::string> models;
  };
  const std::vector<Case> cases = {
      {"flat camel", R"([{"id":"mode","name":"Mode","type":"select","currentValue":"plan","options":[
          {"value":"ask","name":"Ask"},{"value":"plan","name":"Plan","description":"think"}]}])",
       R"({"availableModes":[{"id":"ask","name":"Ask"},{"description":"think","id":"plan","name":"Plan"}],)"
       R"("currentModeId":"plan"})",
       std::nullopt},
      {"snake keys", R"([{"id":"modes","name":"Mode","type":"select","current_value":"","options":[
          {"value":"ask","name":"Ask"}]}])",
       R"({"availableModes":[{"id":"ask","name":"Ask"}],"currentModeId":"ask"})", std::nullopt},
      {"grouped",
       R"([{"id":"x","name":"Model","category":"model","type":"select","currentValue":"b","options":[
          {"group":"g1","name":"G1","options":[{"value":"a","name":"A"}]},
          {"group":"g2","name":"G2","options":[{"value":"b","name":"B"}]}]}])",
       std::nullopt,
       R"({"availableModels":[{"modelId":"a","name":"A"},{"modelId":"b","name":"B"}],"currentModelId":"b"})"},
      {"model crossed with level", kModelAndLevel, std::nullopt,
       R"x({"availableModels":[{"modelId":"m1/low","name":"M1 (low)"},{"modelId":"m1/high","name":"M1 (high)"},)x"
       R"x({"description":"two","modelId":"m2/low","name":"M2 (low)"},)x"
       R"x({"description":"two","modelId":"m2/high","name":"M2 (high)"}],"currentModelId":"m2/low"})x"},
      {"category beats a later id", R"([
          {"id":"model","name":"Plain","type":"select","currentValue":"p","options":[{"value":"p","name":"P"}]},
          {"id":"other","name":"Cat","category":"model","type":"select","currentValue":"c","options":[
            {"value":"c","name":"C"}]}])",
       std::nullopt, R"({"availableModels":[{"modelId":"c","name":"C"}],"currentModelId":"c"})"},
      {"empty mode option", R"([{"id":"mode","name":"Mode","type":"select","currentValue":"","options":[]}])",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = decode_config_options(parse(c.payload));
    // Has to stop the test here, because the lines below dereference the options.
    ASSERT_TRUE(options);
    const auto modes = derive_modes_from_config_options(*options);
    const auto models = derive_models_from_config_options(*options);
    // The comparison is on serialised text, so the expected strings must have their keys in the
    // order the writer puts them, "description" before "id" before "name".
    EXPECT_EQ(modes ? std::optional(common::json::to_text(*modes)) : std::nullopt, c.modes);
    EXPECT_EQ(models ? std::optional(common::json::to_text(*models)) : std::nullopt, c.models);
  }
}

// A list is accepted bare or under either spelling of the member name. The snake_case name is
// looked at first, and a value there that is no list ends the search even if the camelCase member
// holds a good one.
TEST(ConfigOptionSlots, ListsFoundInsideNotifications) {
  const std::string option = R"({"id":"mode","name":"M","type":"select","currentValue":"a","options":[]})";
  EXPECT_TRUE(extract_config_options_from_value(parse("[" + option + "]")));
  EXPECT_TRUE(extract_config_options_from_value(parse(R"({"configOptions":[)" + option + "]}")));
  EXPECT_TRUE(extract_config_options_from_value(parse(R"({"config_options":[)" + option + "]}")));
  // config_options decides even when it holds no list.
  EXPECT_FALSE(
      extract_config_options_from_value(parse(R"({"config_options":1,"configOptions":[)" + option + "]}")));
  // A single option outside an array is not taken as a list of one.
  EXPECT_FALSE(decode_config_options(parse(option)));
  // An entry that has nothing but an id makes the decode fail; it does not come back as an empty
  // list.
  EXPECT_FALSE(decode_config_options(parse(R"([{"id":"mode"}])")));
  EXPECT_EQ(snake_to_camel("current_value"), "currentValue");
  // Underscores are dropped, however many there are, and the next character is upper-cased. A
  // trailing one has nothing to raise and simply disappears.
  EXPECT_EQ(snake_to_camel("a__b_"), "aB");
  EXPECT_EQ(snake_to_camel("_meta"), "Meta");
  // Upper-casing follows Unicode and may lengthen the text: the sharp s becomes two letters.
  EXPECT_EQ(snake_to_camel("x_\u00df"), "xSS");
}

TEST(ConfigOptionSlots, ModelTargetsAndWritePlan) {
  const auto options = *decode_config_options(parse(kModelAndLevel));
  using Targets = std::vector<ModelTarget>;
  EXPECT_EQ(model_selection_config_targets(options, "m1/high"),
            (Targets{{"model", "m1"}, {"effort", "high"}}));
  // Without a level in the id, only the model option is a target and the current level is left
  // alone.
  EXPECT_EQ(model_selection_config_targets(options, "m1"), (Targets{{"model", "m1"}}));
  // An unknown level rejects the whole selection, so the model half is not written by itself.
  EXPECT_EQ(model_selection_config_targets(options, "m1/x"), std::nullopt);
  // A bare model id goes through the set-model request although it has a config target, whereas
  // the model and level pair below is written through the options. When no options are known,
  // set-model is used even for an id with a slash.
  EXPECT_TRUE(plan_model_write(options, "m1").use_set_model);
  EXPECT_FALSE(plan_model_write(options, "m2/low").use_set_model);
  EXPECT_TRUE(plan_model_write(std::nullopt, "m2/low").use_set_model);

  // Model ids may contain a slash themselves. "org/m1/high" must be split before "high", since
  // splitting at the first slash would look for a model named "org".
  const auto nested = *decode_config_options(parse(R"([
    {"id":"model","name":"M","type":"select","currentValue":"org/m1","options":[{"value":"org/m1","name":"x"}]},
    {"id":"reasoning_effort","name":"E","type":"select","currentValue":"high","options":[{"value":"high","name":"H"}]}])"));
  EXPECT_EQ(model_selection_config_targets(nested, "org/m1/high"),
            (Targets{{"model", "org/m1"}, {"reasoning_effort", "high"}}));
}

TEST(ConfigOptionSlots, MergeKeepsEarlierOrder) {
  auto opt = [](std::string id, std::string current) {
    return Json{
        {"id", id}, {"name", id}, {"type", "select"}, {"currentValue", current}, {"options", Json::array()}};
  };
  // The update's "b" takes over the place of the old one, and the unknown "d" goes to the end,
  // which gives a, b, d.
  const auto merged = merge_config_options(ConfigOptions{opt("a", "1"), opt("b", "1")},
                                           ConfigOptions{opt("b", "2"), opt("d", "1")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]["id"], "a");
  EXPECT_EQ(merged[1]["currentValue"], "2");
  EXPECT_EQ(merged[2]["id"], "d");
  // Entries are matched against the earlier list, not against each other, so two with the same id
  // in one update both stay when nothing was stored.
  EXPECT_EQ(merge_config_options(std::nullopt, ConfigOptions{opt("x", "1"), opt("x", "2")}).size(), 2u);
}

// The result takes its form from the report, not from the stored value: a bare array stays an
// array, and an object keeps its member name and its other members. A stored value that can't be
// read counts as nothing stored, while a report without a list gives nullopt.
TEST(ConfigOptionSlots, StoredValueMergedInTheReportsShape) {
  const std::string a = R"({"id":"a","name":"A","type":"select","currentValue":"1","options":[]})";
  const std::string b = R"({"id":"b","name":"B","type":"select","currentValue":"1","options":[]})";
  const std::string b2 = R"({"id":"b","name":"B","type":"select","currentValue":"2","options":[]})";
  // The same option as b in the older key style, to show that a stored snake_case entry is still
  // matched by id and replaced.
  const std::string b_snake = R"({"id":"b","name":"B","type":"select","current_value":"1","options":[]})";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string update;
    std::optional<std::string> merged;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, "[" + a + "]", "[" + a + "]"},
      {"replaced in place", "[" + a + "," + b_snake + "]", "[" + b2 + "]", "[" + a + "," + b2 + "]"},
      {"camel member kept with the rest", "[" + a + "]", R"({"configOptions":[)" + b + R"(],"other":1})",
       R"({"configOptions":[)" + a + "," + b + R"(],"other":1})"},
      {"snake member", "[" + a + "]", R"({"config_options":[)" + b + "]}",
       R"({"config_options":[)" + a + "," + b + "]}"},
      {"unreadable stored value", R"({"x":1})", "[" + b + "]", "[" + b + "]"},
      {"report without a list", "[" + a + "]", R"({"x":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = c.stored ? std::optional(parse(*c.stored)) : std::nullopt;
    const auto merged = merge_config_option_values(stored, parse(c.update));
    EXPECT_EQ(merged, c.merged ? std::optional(parse(*c.merged)) : std::nullopt);
  }
}

TEST(ConfigOptionSlots, HandshakeEnrichedFromItsOptions) {
  using api_types::agent_discovery::AgentHandshake;
  const std::string mode = R"({"id":"mode","name":"Mode","type":"select","currentValue":"","options":[
      {"value":"ask","name":"Ask","description":"asks first"}]})";
  const std::string model = R"({"id":"model","name":"Model","type":"select","currentValue":"m9","options":[
      {"value":"m1","name":"One"}]})";
  // A marker placed in both catalogue fields before the call. Where it comes back unchanged, the
  // field was not touched; where an option was found, it must have been replaced entirely.
  const Json kept = parse(R"({"kept":true})");
  struct Case {
    const char* name;
    std::optional<std::string> options;
    Json modes;
    Json models;
  };
  const std::vector<Case> cases = {
      {"no options", std::nullopt, kept, kept},
      {"no readable list", R"({"x":1})", kept, kept},
      {"mode only", "[" + mode + "]",
       parse(
           R"({"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask","description":"asks first"}]})"),
       kept},
      {"model only, current not listed", R"({"configOptions":[)" + model + "]}", kept,
       parse(
           R"({"current_model_id":"m9","current_model_label":"m9","available_models":[{"id":"m1","label":"One"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHandshake handshake;
    if (c.options) handshake.config_options = parse(*c.options);
    handshake.available_modes = kept;
    handshake.available_models = kept;
    // An empty current mode falls back to the first choice, "ask". A current model that is not
    // listed, "m9", is kept and serves as its own label. The options themselves must come back
    // unchanged.
    const auto enriched = enrich_handshake_with_config_option_catalog(handshake);
    EXPECT_EQ(enriched.available_modes, c.modes);
    EXPECT_EQ(enriched.available_models, c.models);
    EXPECT_EQ(enriched.config_options, handshake.config_options);
  }
}

// The label of the current model is that of the first entry with its id, or the id itself if none
// matches. Descriptions are not carried over, and a missing list becomes an empty one.
TEST(ModelPayload, AdvertisedModelStateIntoPayload) {
  using mirbex::ai_agent::map_sdk_model_to_payload;
  struct Case {
    const char* name;
    std::string state;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"current listed", R"({"currentModelId":"m2","availableModels":[{"modelId":"m1","name":"One"},
          {"modelId":"m2","name":"Two","description":"dropped"}]})",
       R"({"available_models":[{"id":"m1","label":"One"},{"id":"m2","label":"Two"}],)"
       R"("current_model_id":"m2","current_model_label":"Two"})"},
      {"current not listed", R"({"currentModelId":"x","availableModels":[{"modelId":"m1","name":"One"}]})",
       R"({"available_models":[{"id":"m1","label":"One"}],"current_model_id":"x","current_model_label":"x"})"},
      {"first of equal ids", R"({"currentModelId":"m","availableModels":[{"modelId":"m","name":"A"},
          {"modelId":"m","name":"B"}]})",
       R"({"available_models":[{"id":"m","label":"A"},{"id":"m","label":"B"}],)"
       R"("current_model_id":"m","current_model_label":"A"})"},
      {"no list", R"({"currentModelId":"m"})",
       R"({"available_models":[],"current_model_id":"m","current_model_label":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::record::write_json(map_sdk_model_to_payload(parse(c.state))), parse(c.payload));
  }
}

TEST(SessionReconcilePlan, DesiredAgainstObserved) {
  using namespace reconcile;
  struct Case {
    const char* name;
    DesiredState desired;
    PersistedSessionState observed;
    std::optional<std::string> options;
    // Order counts in the comparison: mode, then model, then the config options.
    std::vector<ReconcileAction> plan;
  };
  const std::vector<Case> cases = {
      {"nothing desired", {}, {"plan", "m1", ConfigSelections{{"x", "1"}}, std::nullopt}, std::nullopt, {}},
      {"all in line",
       {"plan", "m1", {{"x", "1"}}},
       {"plan", "m1", ConfigSelections{{"x", "1"}}, std::nullopt},
       std::nullopt,
       {}},
      {"nothing observed",
       {"plan", "m1", {{"a", "1"}, {"b", "2"}}},
       {},
       std::nullopt,
       {SetMode{"plan"}, SetModel{"m1"}, SetConfigOption{"a", "1"}, SetConfigOption{"b", "2"}}},
      {"one config differs",
       {std::nullopt, std::nullopt, {{"a", "1"}, {"b", "2"}}},
       {std::nullopt, std::nullopt, ConfigSelections{{"a", "1"}, {"b", "3"}}, std::nullopt},
       std::nullopt,
       {SetConfigOption{"b", "2"}}},
      {"model step writes its own options",
       {std::nullopt, "m1/high", {{"model", "m1"}, {"effort", "high"}, {"other", "z"}}},
       {},
       kModelAndLevel,
       {SetModel{"m1/high"}, SetConfigOption{"other", "z"}}},
      {"no model step, options written",
       {std::nullopt, "m2", {{"model", "m1"}}},
       {std::nullopt, "m2", {}, std::nullopt},
       kModelAndLevel,
       {SetConfigOption{"model", "m1"}}},
  };
  // A planned model step covers the options it writes: "m1/high" stands for model=m1 and
  // effort=high, so only other=z remains as a step of its own. When the observed model already
  // matches there is no such step, and a desired "model" option that differs is then written like
  // any other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpSession session(c.desired);
    session.preload_persisted(c.observed);
    // Options are set only for cases that have them, since without them a model id can't be traced
    // to the options it covers.
    if (c.options) session.advertised_mut().config_options = decode_config_options(parse(*c.options));
    EXPECT_EQ(session.plan_reconcile(), c.plan);
  }
}

TEST(SessionState, ChangesAreRecordedOnce) {
  AcpSession session;
  session.set_session_id("s1");
  // The first id wins; a second one neither replaces it nor records a change.
  session.set_session_id("s2");
  EXPECT_EQ(session.session_id(), "s1");
  session.apply_advertised_modes(
      parse(R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"A"}]})"));
  session.apply_advertised_modes(
      parse(R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"A"}]})"));
  session.apply_observed_config("x", "1");
  session.apply_observed_config("x", "1");
  // Taking the changes also empties the queue, as the check on pending changes relies on. The
  // three left are one each for the id, the mode and the config value, because repeating an equal
  // value records nothing.
  const auto changes = session.take_changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(std::get<ai_agent::session_event::SessionIdAssigned>(changes[0]).session_id, "s1");
  EXPECT_EQ(std::get<ai_agent::session_event::CurrentModeChanged>(changes[1]).mode_id, "ask");
  EXPECT_TRUE(session.pending_changes().empty());

  // A desired mode the agent does not offer is dropped, one it offers kept.
  session.set_desired_mode("missing");
  EXPECT_EQ(session.desired().mode, std::nullopt);
  // Values given at construction are kept unchecked, as nothing has been advertised yet. They can
  // be judged only after the modes and models arrive, and each clear call then returns the value
  // it dropped.
  AcpSession other(DesiredState{"gone", "m9", {}});
  other.apply_advertised_modes(
      parse(R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"A"}]})"));
  other.apply_advertised_models(
      parse(R"({"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"A"}]})"));
  other.set_pending_model_notice("m9");
  EXPECT_EQ(other.clear_invalid_desired_mode(), "gone");
  EXPECT_EQ(other.clear_invalid_desired_model(), "m9");
  // Dropping the model also drops the notice waiting for it.
  EXPECT_EQ(other.take_pending_model_notice(), std::nullopt);
  EXPECT_FALSE(other.can_select_model(""));
  EXPECT_TRUE(other.can_select_model("m1"));
}

// Surrounding blanks are trimmed before the name is looked up. The translation depends on the
// agent: "yolo" becomes "agent-full-access" for the codex backend but passes unchanged for an
// agent with no backend set, as do names without a translation, such as "plan".
TEST(SessionState, RequestedModesNormalised) {
  api_types::agent_discovery::AgentMetadata codex;
  codex.backend = "codex";
  codex.yolo_id = "full-access";
  api_types::agent_discovery::AgentMetadata plain;
  const std::vector<std::tuple<const api_types::agent_discovery::AgentMetadata*, std::string, std::string>>
      cases = {
          {&codex, " yolo ", "agent-full-access"},
          {&codex, "autoEdit", "workspace-write"},
          {&codex, "plan", "plan"},
          {&plain, "yolo", "yolo"},
          {&plain, "  ", ""},
          {&plain, "default", "default"},
      };
  for (const auto& [agent, in, out] : cases) EXPECT_EQ(normalize_requested_mode(*agent, in), out) << in;
}

}  // namespace acp_session_state_tests
