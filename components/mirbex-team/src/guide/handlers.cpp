// The guide tools: the assistant tools over the assistant port, the team
// tools of the caller's own team, team creation and the model list.

#include "guide/handlers.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/team/guide/server.hpp"
#include "mirbex/team/mcp/dispatch.hpp"
#include "mirbex/team/mcp/models.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team::guide {

namespace asio = boost::asio;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

inline const common::ComponentLogger guide_logger{"mirbex_team::guide::server"};

// Answers for an absent assistant port and an absent team service alike, so the caller cannot tell
// from it which one is gone.
constexpr const char* kServiceUnavailable = "service_unavailable";
// Used both when the caller's team is resolved and when its scheduler is fetched again just before
// the tool runs.
constexpr const char* kNoSession = "No active team session. The team may still be starting up.";

// Failures travel as ordinary answers with an "error" member, while successes carry their content
// under "result" or go through guide_result.
Json error_answer(std::string text) { return Json{{"error", std::move(text)}}; }

// An answer refusing the argument `field`, named as the routes name it.
Json field_answer(Json answer, std::string field) {
  // The answer has to be a JSON object, because setting a member by key on an array or a string
  // throws.
  answer["field"] = std::move(field);
  return answer;
}

// Arguments that cannot be taken: why (`reason`), and the argument at fault.
Json invalid_args(std::string reason, std::string field) {
  return field_answer(Json{{"error", "invalid_args"}, {"reason", std::move(reason)}}, std::move(field));
}

// The error of a member that is there but no text, naming what it holds:
// "invalid type for `summary`: integer `5`, expected a string".
std::string wrong_type(std::string_view key, const Json& value) {
  return fmt::format("invalid type for `{}`: {}, expected a string", key,
                     common::record::detail::unexpected(common::record::detail::Value(value)));
}

// args[key] when it is there and neither a string nor null (null counts as
// left out).
const Json* wrongly_typed(const Json& args, const char* key) {
  // Arguments that are no object have no wrongly typed member; they are left to the caller's own
  // check for what is absent.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer leads into args and lasts only as long as args is neither changed nor destroyed.
  // With {"name": 5} it points at the 5; with {"name": null} the result is nullptr.
  return it == args.end() || it->is_string() || it->is_null() ? nullptr : &*it;
}

// ---- assistant tools

asio::awaitable<Json> exec_skill_list(const GuideSlots& slots) {
  // The port is asked for on each call and not remembered, so its absence fails this call alone.
  auto port = slots.assistant();
  if (!port) co_return error_answer(kServiceUnavailable);
  auto skills = co_await port->list_skills();
  if (!skills) co_return error_answer(std::move(skills.error()));
  Json list = Json::array();
  for (auto& skill : *skills) {
    // A skill without a description gets an explicit null, so that each entry has the same two
    // members.
    list.push_back(Json{{"description", skill.description ? Json(*skill.description) : Json(nullptr)},
                        {"name", std::move(skill.name)}});
  }
  co_return guide_result(Json{{"skills", std::move(list)}});
}

asio::awaitable<Json> exec_assistant_list(const GuideSlots& slots) {
  auto port = slots.assistant();
  if (!port) co_return error_answer(kServiceUnavailable);
  auto assistants = co_await port->list_assistants();
  if (!assistants) co_return error_answer(std::move(assistants.error()));
  Json list = Json::array();
  for (auto& a : *assistants) {
    list.push_back(Json{{"agent_type", std::move(a.agent_type)},
                        {"description", a.description ? Json(*a.description) : Json(nullptr)},
                        {"id", std::move(a.id)},
                        {"name", std::move(a.name)}});
  }
  co_return guide_result(Json{{"assistants", std::move(list)}});
}

// An answer when the caller may not manage assistants from here; none when
// it may go on.
asio::awaitable<std::optional<Json>> refuse_if_channel(const GuideSlots& slots, const Json& body) {
  // The pointer leads into body, which therefore has to outlive the lookup awaited below.
  const auto* conversation = body_text(body, "conversation_id");
  if (conversation == nullptr || conversation->empty()) {
    common::log_event(*guide_logger(), warn,
                      "Guide HTTP: assistant tool refused — caller conversation unknown", {});
    co_return refusal("This tool is only available in a desktop conversation.");
  }
  // The lookup goes through the team service, so creating an assistant needs that service as well
  // as the assistant port.
  auto service = slots.team();
  if (!service) co_return error_answer(kServiceUnavailable);
  auto lookup = co_await service->lookup_team_binding_by_conversation(*conversation);
  // A failed lookup refuses instead of letting the call through, because only the binding tells
  // whether the chat is relayed.
  if (!lookup) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: conversation lookup failed; refusing",
                      {{"conversation_id", *conversation}});
    co_return refusal("Could not verify the caller conversation.");
  }
  // The outer value is the lookup's success, the inner one whether a binding was found; both are
  // needed before relayed_chat can be read.
  if (*lookup && (*lookup)->relayed_chat) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: assistant tool refused in channel conversation",
                      {{"conversation_id", *conversation}});
    co_return refusal("Assistants can only be managed from the desktop app, not from a relayed chat.");
  }
  co_return std::nullopt;
}

// The trimmed text of args[key] when it is a non-blank string.
std::optional<std::string> required_text(const Json& args, const char* key) {
  // Absent, of another type and blank all give nullopt, so the caller reports them in one way. "
  // Ada " gives "Ada", and "   " gives nothing.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = common::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into args, so the text is copied before it leaves.
  return std::string(trimmed);
}

asio::awaitable<Json> exec_assistant_create(const GuideSlots& slots, const Json& body, const Json& args) {
  // Comes before the port and the arguments are looked at, so a refused caller gets the refusal
  // whatever else it sent.
  if (auto refused = co_await refuse_if_channel(slots, body)) co_return std::move(*refused);
  auto port = slots.assistant();
  if (!port) co_return error_answer(kServiceUnavailable);
  auto name = required_text(args, "name");
  auto description = required_text(args, "description");
  auto agent_type = required_text(args, "agent_type");
  auto rules = required_text(args, "rules");
  // The order of this table decides which field is blamed when several are absent: without
  // agent_type and rules the answer names agent_type, though its reason lists all four.
  const std::pair<const char*, bool> required[] = {{"name", name.has_value()},
                                                   {"description", description.has_value()},
                                                   {"agent_type", agent_type.has_value()},
                                                   {"rules", rules.has_value()}};
  // Past this loop the four values are known to be there and args is known to be an object; the
  // dereferences and lookups below rely on both.
  for (const auto& [field, given] : required) {
    if (!given) co_return invalid_args("name, description, agent_type and rules are all required.", field);
  }
  // The assistant's own bounds (mirbex/common/field_bounds.hpp), told before
  // anything is created: the rules (32 KiB) and the skills (256, each a
  // name), each entry by its place in the list as given.
  namespace bounds = common::bounds;
  // Measured after trimming, so blanks around the rules do not count. A fault here also ends the
  // checking: the skills are then not looked at.
  bounds::Verdict fault = bounds::bounded_rules("rules", *rules);
  if (auto it = args.find("enabled_skills"); !fault && it != args.end() && it->is_array()) {
    std::vector<std::string> given;
    given.reserve(it->size());
    // An entry that is no string stands in the list as an empty one, so that later entries keep
    // their places: ["a", 5, "b"] is checked as three entries with "b" still third.
    for (const auto& skill : *it)
      given.push_back(skill.is_string() ? skill.get<std::string>() : std::string());
    fault = bounds::bounded_skills("enabled_skills", given);
  }
  if (fault) co_return invalid_args(std::move(fault->text), std::move(fault->field));
  // The last {} leaves enabled_skills without a value, which means no list was given.
  GuideAssistantDraft draft{
      std::move(*name), std::move(*description), std::move(*agent_type), std::move(*rules), {}};
  // A list given (even one left empty once its blanks are dropped) is
  // handed over; none, or something else than a list, is no list.
  if (auto it = args.find("enabled_skills"); it != args.end() && it->is_array()) {
    // The list exists from here on, before an entry is looked at: [" ", 5] hands over an empty
    // list, while an absent member hands over none.
    auto& skills = draft.enabled_skills.emplace();
    for (const auto& skill : *it) {
      if (!skill.is_string()) continue;
      const auto trimmed = common::trim_white_space(skill.get_ref<const std::string&>());
      if (!trimmed.empty()) skills.emplace_back(trimmed);
    }
  }
  auto created = co_await port->create_assistant(std::move(draft));
  if (!created) co_return error_answer(std::move(created.error()));
  // The answer is built from what the port returned, not from the draft, which was moved away.
  co_return guide_result(Json{{"agent_type", std::move(created->agent_type)},
                              {"id", std::move(created->id)},
                              {"name", created->name}});
}

// ---- team tools

struct TeamContext {
  // The team and the slot that a conversation speaks for, as resolve_team_context finds them.
  std::string team_id;
  std::string slot_id;
};

// Finds the caller's team through the stored binding, and its slot either there or among the
// session's agents. The id is taken by value so that it lives in the coroutine's own frame across
// the awaits. Errors are finished texts that go to the caller as they are.
asio::awaitable<std::expected<TeamContext, std::string>> resolve_team_context(
    const TeamSessionService& service, std::string conversation_id) {
  auto lookup = co_await service.lookup_team_binding_by_conversation(conversation_id);
  if (!lookup) co_return std::unexpected("DB error reading conversation: " + lookup.error().to_string());
  if (!*lookup) co_return std::unexpected("Conversation not found: " + conversation_id);
  auto& binding = **lookup;
  if (!binding.team_id || binding.team_id->empty())
    co_return std::unexpected(
        std::string("No active team for this conversation. Create a team first with mirbex_create_team."));
  // A running session is required even when the binding already holds the slot, so a stored team
  // without a session stops here.
  auto scheduler = service.get_session_scheduler(*binding.team_id);
  if (!scheduler) co_return std::unexpected(std::string(kNoSession));
  // The stored slot wins. Only without one are the agents searched for the conversation's id.
  if (binding.slot_id && !binding.slot_id->empty()) co_return TeamContext{*binding.team_id, *binding.slot_id};
  std::vector<TeamAgent> agents;
  agents = co_await scheduler->list_agents();
  for (const auto& agent : agents) {
    if (agent.conversation_id == conversation_id) co_return TeamContext{*binding.team_id, agent.slot_id};
  }
  co_return std::unexpected(
      fmt::format("Agent with conversation_id={} not found in team {}", conversation_id, *binding.team_id));
}

asio::awaitable<Json> exec_team_tool(const GuideSlots& slots, const std::string& tool, const Json& body,
                                     Json args) {
  auto service = slots.team();
  if (!service) {
    common::log_event(*guide_logger(), warn, fmt::format("Guide HTTP: {} — service not available", tool), {});
    co_return error_answer(kServiceUnavailable);
  }
  const auto* conversation = body_text(body, "conversation_id");
  if (conversation == nullptr || conversation->empty()) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: team tool missing conversation_id",
                      {{"tool", tool}});
    co_return error_answer("missing conversation_id");
  }
  auto context = co_await resolve_team_context(*service, *conversation);
  if (!context) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: resolve_team_context failed",
                      {{"tool", tool}, {"error", context.error()}});
    co_return error_answer(std::move(context.error()));
  }
  // Fetched again because the context carries ids only, and the session may have ended while the
  // caller was being resolved.
  auto scheduler = service->get_session_scheduler(context->team_id);
  if (!scheduler) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: no active session for team",
                      {{"tool", tool}, {"team_id", context->team_id}});
    co_return error_answer(kNoSession);
  }
  // The tool runs as the caller's own slot, with that slot's role.
  auto caller = co_await scheduler->get_agent(context->slot_id);
  // This first value never reaches the caller, as each branch below replaces it.
  mcp::ToolOutcome outcome = std::unexpected(std::string());
  if (!caller) {
    // An error from get_agent is reported like a failed tool, and no tool is run.
    outcome = std::unexpected(caller.error().to_string());
  } else {
    // The role passed on is the one the scheduler holds for the slot; the request's body is not
    // consulted for it.
    outcome = co_await mcp::dispatch_tool(tool, std::move(args), context->team_id, context->slot_id,
                                          caller->role, scheduler, service);
  }
  if (!outcome) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: team tool failed",
                      {{"tool", tool}, {"team_id", context->team_id}, {"error", outcome.error()}});
    co_return error_answer(std::move(outcome.error()));
  }
  common::log_event(*guide_logger(), info, "Guide HTTP: team tool succeeded",
                    {{"tool", tool}, {"team_id", context->team_id}});
  co_return Json{{"result", std::move(*outcome)}};
}

// ---- team creation and the model list

struct CreateTeamParams {
  // Kept untrimmed, as it is repeated whole in the answer's next_step.
  std::string summary;
  std::string name;
  bool name_given = false;  // else taken from the summary
};

// Arguments of mirbex_create_team that cannot be taken: the text, and the
// argument at fault.
struct ArgsFault {
  std::string text;
  std::string field;
};

// Checks types first, then that a summary is there, and last settles the name, so a successful
// result holds a summary and knows whether its name was given or derived.
std::expected<CreateTeamParams, ArgsFault> parse_create_team_args(const Json& args) {
  // A member of another type is named as such; absent, it is missing.
  for (const char* key : {"summary", "name"}) {
    // Both members are checked before an absent summary is reported: {"name": 5} is refused for
    // its name, not for the summary it lacks.
    if (const Json* value = wrongly_typed(args, key))
      return std::unexpected(ArgsFault{wrong_type(key, *value), key});
  }
  const Json* summary = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("summary"); it != args.end() && it->is_string()) summary = &*it;
  }
  // A null summary also ends here, since wrongly_typed lets null pass as left out.
  if (summary == nullptr) return std::unexpected(ArgsFault{"missing required field: summary", "summary"});
  CreateTeamParams params;
  params.summary = summary->get<std::string>();
  // args is an object by now, or no summary would have been found. A given name is taken as it
  // stands and judged by create_team; a null one falls through to the summary's words.
  if (auto it = args.find("name"); it != args.end() && it->is_string()) {
    params.name = it->get<std::string>();
    params.name_given = true;
    return params;
  }
  // The first five words of the summary, joined by single blanks.
  std::string_view rest = params.summary;
  // "  Fix the  login page on mobile" gives "Fix the login page on". A shorter summary ends the
  // loop early, and a blank one leaves the name empty.
  for (int words = 0; words < 5; ++words) {
    rest = common::trim_white_space(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !common::is_blank(rest.substr(end, 1))) ++end;
    // The blank goes in front of each word but the first, so the name never ends in one.
    if (!params.name.empty()) params.name += ' ';
    params.name.append(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return params;
}

// Shared by the lists with and without a team service, so the entry reads the same in both.
Json gemini_entry() {
  return Json{{"models", Json::array({"gemini-2.5-pro", "gemini-2.5-flash"})}, {"type", "gemini"}};
}

// The model list while no team service is there.
Json handle_mirbex_list_models() {
  auto list = mcp::handle_team_list_models(Json());
  // push_back needs agent_types to be an array or null; on another type it throws.
  list["agent_types"].push_back(gemini_entry());
  return list;
}

asio::awaitable<Json> exec_list_models(const GuideSlots& slots) {
  auto service = slots.team();
  Json list;
  if (!service) {
    list = handle_mirbex_list_models();
  } else {
    list = co_await service->list_models_from_db(std::nullopt);
    auto& types = list["agent_types"];
    // An absent or odd agent_types becomes an empty array, so the loop and the push_back below
    // have an array to work on.
    if (!types.is_array()) types = Json::array();
    bool has_gemini = false;
    for (const auto& entry : types) {
      // The default makes an entry without a type compare as null instead of throwing; value()
      // does throw on a non-object, hence the test before it.
      if (entry.is_object() && entry.value("type", Json()) == "gemini") has_gemini = true;
    }
    // Added only when the service's list lacks it, so that gemini does not appear twice.
    if (!has_gemini) types.push_back(gemini_entry());
  }
  common::log_event(*guide_logger(), info, "Guide HTTP: mirbex_list_models succeeded", {});
  co_return guide_result(list);
}

asio::awaitable<Json> exec_create_team(const GuideSlots& slots, const Json& body, const Json& args) {
  auto service = slots.team();
  if (!service) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: mirbex_create_team — service not available", {});
    co_return error_answer(kServiceUnavailable);
  }
  // Arguments are settled before the binding is looked up, and the binding before create_team is
  // called, so each refusal up to there leaves nothing created.
  auto params = parse_create_team_args(args);
  if (!params) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: mirbex_create_team parse error",
                      {{"error", params.error().text}});
    co_return field_answer(error_answer(std::move(params.error().text)), std::move(params.error().field));
  }
  // These four point into body and are null when the member is absent or no text. They are read
  // again after awaits, so body has to stay alive and unchanged.
  const auto* backend = body_text(body, "backend");
  const auto* model = body_text(body, "model");
  const auto* user = body_text(body, "user_id");
  const auto* conversation = body_text(body, "conversation_id");
  // The team belongs to the calling conversation's stored owner; the body's
  // user (bound to the caller's token) only where there is no conversation.
  std::string owner = user != nullptr && !user->empty() ? *user : "system_default_user";
  if (conversation != nullptr && !conversation->empty()) {
    auto lookup = co_await service->lookup_team_binding_by_conversation(*conversation);
    if (!lookup) {
      common::log_event(*guide_logger(), warn, "Guide HTTP: team binding lookup failed",
                        {{"conversation_id", *conversation}, {"error", lookup.error().to_string()}});
      co_return error_answer("Failed to inspect conversation team binding.");
    }
    if (*lookup) {
      // An empty team id counts as no team, just as it does in resolve_team_context.
      if ((*lookup)->team_id && !(*lookup)->team_id->empty()) {
        common::log_event(*guide_logger(), warn,
                          "Guide HTTP: mirbex_create_team refused — conversation already belongs to a team",
                          {{"conversation_id", *conversation}});
        co_return error_answer(
            "This conversation already belongs to a team. Cannot create another team from here.");
      }
      owner = (*lookup)->user_id;
    }
  }
  api_types::team::CreateTeamRequest request;
  request.name = params->name;
  api_types::team::TeamAgentInput lead;
  lead.name = "Leader";
  lead.role = "leader";
  // Only a backend that is absent or no text falls back to "claude"; a text is passed on unjudged.
  lead.backend = backend != nullptr ? *backend : "claude";
  lead.model = model != nullptr ? *model : "";
  // Ties the lead to the conversation that calls, the id by which resolve_team_context searches
  // the agents when no slot is stored.
  if (conversation != nullptr && !conversation->empty()) lead.conversation_id = *conversation;
  request.agents.push_back(std::move(lead));
  // The lead that calls here keeps running: its agent is not rebuilt.
  const bool name_given = params->name_given;
  // owner and request are given away here, so the error handling below takes the name from params.
  auto team = co_await service->create_team(std::move(owner), std::move(request), true);
  // Without this case a caller that sent only a summary would be told that its "name" is at fault,
  // a field it never gave.
  if (!team && !name_given && team.error().field() == "name") {
    // The name was taken from the summary: the caller's field is told.
    auto text =
        common::bounds::name_fault("the team name taken from the summary's first words", params->name);
    common::log_event(*guide_logger(), warn, "Guide HTTP: mirbex_create_team create_team failed",
                      {{"error", team.error().to_string()}});
    // name_fault may find nothing wrong with the length or form it checks; the text is then
    // create_team's own error, still put down to the summary.
    co_return field_answer(error_answer("summary: " + text.value_or(team.error().to_string())), "summary");
  }
  if (!team) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: mirbex_create_team create_team failed",
                      {{"error", team.error().to_string()}});
    auto answer = error_answer(team.error().to_string());
    // Here the name was the caller's own or another field is at fault, so the field is passed on
    // as create_team named it.
    if (team.error().field()) answer = field_answer(std::move(answer), *team.error().field());
    co_return answer;
  }
  common::log_event(*guide_logger(), info, "Guide HTTP: mirbex_create_team succeeded",
                    {{"team_id", team->id}});
  // Through the result wrapping like every other successful tool: the
  // bridge hands an agent only a "result" text, so a bare object would reach
  // it as an unusable answer and hide `next_step`.
  co_return guide_result(Json{
      {"name", team->name},
      {"next_step",
       "You are now the team Leader. Your team tools (team_spawn_agent, team_send_message, etc.) are now "
       "active. Immediately proceed to spawn teammates as planned. Task summary: " +
           params->summary},
      {"route", "/team/" + team->id},
      {"status", "team_created"},
      {"teamId", team->id}});
}

}  // namespace

// Returns a pointer into body, not a copy. An empty text still gives a pointer, which is why
// callers that need content test for null and for empty.
const std::string* body_text(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Picks the handler by tool name. body and slots are taken by value so that this coroutine's frame
// owns them; the handlers get references, which hold because each one is awaited here to its end.
asio::awaitable<Json> handle_tool_request(Json body, std::shared_ptr<const GuideSlots> slots) {
  const auto* named = body_text(body, "tool");
  // An absent or null tool becomes an empty name, matches no handler and is answered as unknown.
  const std::string tool = named != nullptr ? *named : std::string();
  if (const Json* wrong = wrongly_typed(body, "tool")) {
    common::log_event(*guide_logger(), warn, "Guide HTTP: tool name is not a string", {});
    co_return error_answer(wrong_type("tool", *wrong));
  }
  // Stays null when no args were sent, which the argument readers treat like an object without
  // members. It is a copy, so body stays whole for the handlers that read the conversation from
  // it.
  Json args = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("args"); it != body.end()) args = *it;
  }
  common::log_event(*guide_logger(), info, "Guide HTTP: dispatching tool", {{"tool", tool}});
  if (tool == "mirbex_skill_list") co_return co_await exec_skill_list(*slots);
  if (tool == "mirbex_assistant_list") co_return co_await exec_assistant_list(*slots);
  if (tool == "mirbex_assistant_create") co_return co_await exec_assistant_create(*slots, body, args);
  if (tool == "mirbex_create_team") co_return co_await exec_create_team(*slots, body, args);
  if (tool == "mirbex_list_models") co_return co_await exec_list_models(*slots);
  // A name is tested here only for its prefix. One that no team tool bears still has its caller
  // resolved before dispatch_tool gets to judge it.
  if (tool.size() >= 5 && tool.starts_with("team_"))
    co_return co_await exec_team_tool(*slots, tool, body, std::move(args));
  common::log_event(*guide_logger(), warn, "Guide HTTP: unknown tool", {{"tool", tool}});
  co_return error_answer("Unknown tool: " + tool);
}

}  // namespace mirbex::team::guide
