// Every route of the running server's own table that reads a JSON body, each
// string, list, map and free JSON value of its body record past its bound:
// a string of 1 MB (or one byte past a larger bound), 10,000 entries, a NUL
// character, a value nested 1,000 deep. Each answer is 400 naming the field
// (or 413 where the value passes the route's body limit), never a success
// that kept the value, never 500, and never one that carries the value
// whole. The routes and their bodies come from the router and the body
// records' own tables, so a route or a field added later is swept without a
// line here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/ai_agent/routes/token_usage_routes.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/app_services.hpp"

using mirbex::Json;
using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::common::record::detail::Sampler;
using mirbex::common::record::detail::Spot;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

const std::string kSweepToken = "route-bounds-sweep-token-0123456789-abcdef";

constexpr std::size_t kLongText = 1024 * 1024;
constexpr std::size_t kManyEntries = 10000;
constexpr int kDeep = 1000;
// No refusal is longer than this: none carries the value it refuses.
constexpr std::size_t kLongestRefusal = 4096;

// Routes whose JSON body the sweep cannot reach, with the reason. Nothing
// else is left out.
const std::map<std::string, std::string> kNotSwept = {
    {"POST /login",
     "normal mode's login: its rate limit answers 429 before the body is read after a few attempts a "
     "minute; the body is read by the same reader"},
    {"POST /api/auth/qr-login", "normal mode's login, with the same rate limit"},
    {"POST /api/auth/change-password",
     "normal mode's session route: without a session it answers 401 before the body is read"},
};

// Routes that read their body themselves, as something else than a JSON
// record, or behind a key the sweep does not hold: each with the reason.
const std::map<std::string, std::string> kRawBodies = {
    {"POST /api/assistant-packages/inspect", "the body is a zip archive"},
    {"POST /api/assistant-packages/install", "the body is a zip archive"},
    {"POST /api/fs/upload", "the body is the uploaded file"},
    {"POST /api/stt", "the body is audio"},
    {"GET /api/stt/stream", "a WebSocket upgrade"},
    {"GET /qr-login", "a page; the body is not read"},
    {"POST /api/tunnel/enable", "remote control's management key; read by tunnel::body, the bounded reader"},
    {"POST /api/tunnel/pairing/confirm", "remote control's management key; read by tunnel::body"},
    {"PATCH /api/tunnel/devices/{id}", "remote control's management key; read by tunnel::body"},
    {"POST /api/tunnel/devices/{id}/leftovers/stop", "remote control's management key; read by tunnel::body"},
    {"GET /api/tunnel/audit", "remote control's management key; the body is not read"},
    {"POST /api/tunnel/workspaces", "remote control's management key; read by tunnel::body"},
    {"GET /api/tunnel/always-rules", "remote control's management key; the body is not read"},
    {"POST /api/tunnel/always-rules/revoke", "remote control's management key; read by tunnel::body"},
};

std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> out;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // '/'
    const auto end = pointer.find('/');
    std::string token(pointer.substr(0, end));
    for (std::size_t at = 0; (at = token.find('~', at)) != std::string::npos; ++at)
      token.replace(at, 2, token[at + 1] == '1' ? "/" : "~");
    out.push_back(std::move(token));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return out;
}

// The sample as text with `probe` at the place `tokens` names, each object
// on the way writing that member first, so that the reader meets it before
// any other.
void write_probed(const Json& sample, const std::vector<std::string>& tokens, std::size_t i,
                  const std::string& probe, std::string& out) {
  if (i == tokens.size()) {
    out += probe;
    return;
  }
  if (sample.is_array()) {
    out += '[';
    write_probed(sample.empty() ? Json() : sample[0], tokens, i + 1, probe, out);
    out += ']';
    return;
  }
  out += '{';
  mirbex::common::json::write_string(out, tokens[i]);
  out += ':';
  write_probed(sample.is_object() && sample.contains(tokens[i]) ? sample[tokens[i]] : Json(), tokens, i + 1,
               probe, out);
  if (sample.is_object()) {
    for (auto it = sample.begin(); it != sample.end(); ++it) {
      if (it.key() == tokens[i]) continue;
      out += ',';
      mirbex::common::json::write_string(out, it.key());
      out += ':';
      out += it.value().dump();
    }
  }
  out += '}';
}

// A path of the template with each parameter filled in.
std::string concrete_path(std::string_view tmpl) {
  std::string out;
  std::size_t at = 0;
  while (at < tmpl.size()) {
    const auto open = tmpl.find('{', at);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(at));
      break;
    }
    out.append(tmpl.substr(at, open - at));
    const auto close = tmpl.find('}', open);
    out.append("sweep");
    at = close + 1;
  }
  return out;
}

struct Probe {
  std::string name;
  std::string text;
};

std::string repeated_list(const std::string& item, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

std::string keyed_map(const std::string& item, std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += fmt::format("\"k{}\":{}", i, item);
  }
  out += '}';
  return out;
}

// The values past a spot's bounds.
std::vector<Probe> probes_of(const Spot& spot, const Json& sample) {
  std::vector<Probe> out;
  const std::string element = [&] {
    const auto tokens = pointer_tokens(spot.pointer);
    const Json* at = &sample;
    for (const auto& t : tokens) {
      if (at->is_array() && !at->empty()) {
        at = &(*at)[0];
      } else if (at->is_object() && at->contains(t)) {
        at = &(*at)[t];
      } else {
        return std::string("null");
      }
    }
    if (at->is_array() && !at->empty()) return (*at)[0].dump();
    if (at->is_object() && at->contains("k")) return (*at)["k"].dump();
    return std::string("null");
  }();
  const std::size_t entries = std::max(kManyEntries, spot.bounds.items + 1);
  switch (spot.what) {
    case Spot::What::Text:
    case Spot::What::Any:
      out.push_back(
          {"a long string", "\"" + std::string(std::max(kLongText, spot.bounds.text_bytes + 1), 'a') + "\""});
      if (!spot.bounds.nul) out.push_back({"a NUL", R"("a\u0000b")"});
      if (spot.what == Spot::What::Any) {
        out.push_back({"many entries", repeated_list("0", entries)});
        out.push_back({"many keys", keyed_map("0", entries)});
      }
      break;
    case Spot::What::List:
      out.push_back({"many entries", repeated_list(element, entries)});
      break;
    case Spot::What::Map:
      out.push_back({"many keys", keyed_map(element, entries)});
      break;
  }
  out.push_back({"deep nesting", std::string(kDeep, '[') + std::string(kDeep, ']')});
  return out;
}

class RouteBoundsSweep : public ::testing::Test {
 protected:
  RouteBoundsSweep()
      : server_([](AppConfig& config) {
          config.local = true;
          config.local_token = LocalToken::create(kSweepToken);
        }) {}

  Reply send(mirbex::http::Method method, const std::string& target, std::string body) {
    RequestBuilder builder = method == mirbex::http::Method::Put      ? RequestBuilder::put(target)
                             : method == mirbex::http::Method::Patch  ? RequestBuilder::patch(target)
                             : method == mirbex::http::Method::Delete ? RequestBuilder::del(target)
                                                                      : RequestBuilder::post(target);
    builder.json(std::move(body))
        .header("Host", "127.0.0.1:" + std::to_string(server_.port()))
        .header("x-mirbex-local-token", kSweepToken)
        .header(std::string(mirbex::ai_agent::kInternalTokenHeader),
                *server_.app().services().internal_token());
    return builder.send(server_.port());
  }

  InProcessServer server_;
};

TEST_F(RouteBoundsSweep, EveryFieldOfEveryBodyIsRefusedPastItsBoundNamingTheField) {
  mirbex::common::testing::LogCapture log({"mirbex_http"}, spdlog::level::debug);
  std::vector<std::string> faults;
  std::set<std::string> swept_routes;
  std::size_t requests = 0;
  for (const auto& route : server_.app().router().routes()) {
    const std::string name = fmt::format("{} {}", mirbex::http::to_string(route.method), route.path);
    if (route.body_use == mirbex::http::BodyUse::Raw) {
      if (!kRawBodies.contains(name)) faults.push_back(name + ": reads its body itself and is not listed");
      continue;
    }
    if (route.body_use != mirbex::http::BodyUse::Json) continue;
    if (kNotSwept.contains(name)) continue;
    Sampler sampler;
    route.body_sample(sampler);
    const Json sample = sampler.result;
    const std::string target = concrete_path(route.path);
    std::set<std::string> seen;
    for (const Spot& spot : sampler.spots) {
      if (!seen.insert(spot.pointer).second) continue;
      const auto tokens = pointer_tokens(spot.pointer);
      for (const Probe& probe : probes_of(spot, sample)) {
        std::string body;
        write_probed(sample, tokens, 0, probe.text, body);
        const bool too_large = body.size() > route.body_limit;
        const Reply reply = send(route.method, target, std::move(body));
        ++requests;
        const std::string where = fmt::format("{} field {} ({})", name, spot.field, probe.name);
        if (reply.body.size() > kLongestRefusal) {
          faults.push_back(fmt::format("{}: an answer of {} bytes", where, reply.body.size()));
          continue;
        }
        if (reply.status == 413 && too_large) continue;
        if (reply.status != 400) {
          faults.push_back(fmt::format("{}: {} {}", where, reply.status, reply.body));
          continue;
        }
        const Json answer = mirbex::common::json::parse(reply.body).value_or(Json());
        const Json field = answer.contains("details") && answer["details"].is_object()
                               ? answer["details"].value("field", Json())
                               : Json();
        // A body nested too deep as a whole is no JSON record at all.
        if (spot.field.empty() && probe.name == "deep nesting" && field.is_null()) continue;
        const std::string named = spot.field.empty() ? "body" : spot.field;
        // Nesting is refused where the reader meets it: at the place, or
        // at the first element or member inside it.
        const std::string told = field.is_string() ? field.get<std::string>() : std::string();
        const bool inside = probe.name == "deep nesting" && !spot.field.empty() &&
                            (told.starts_with(named + "[") || told.starts_with(named + "."));
        if (told != named && !inside) faults.push_back(fmt::format("{}: 400 {}", where, reply.body));
      }
    }
    swept_routes.insert(name);
  }
  for (const auto& line : log.lines()) {
    if (line.size() > 2 * kLongestRefusal)
      faults.push_back(fmt::format("a log line of {} bytes: {}", line.size(), line.substr(0, 200)));
  }
  std::string all;
  for (const auto& fault : faults) all += fault.substr(0, 600) + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
  EXPECT_GT(swept_routes.size(), 50U);
  std::cout << "swept " << swept_routes.size() << " routes with " << requests << " requests\n";
}

}  // namespace

namespace {

// Values within the reader's bounds that reach a route's service: each is
// refused (never 500), and the refusal quotes the value by its start only.
struct LongValue {
  std::string method;
  std::string target;
  Json body;
};

TEST_F(RouteBoundsSweep, ALongValueWithinItsBoundIsRefusedWithoutA500AndQuotedByItsStart) {
  const std::string path = "/" + std::string(12000, 'a');
  const std::string word(12000, 'x');
  const std::vector<LongValue> cases = {
      {"POST", "/api/skills/scan", Json{{"folder_path", path}}},
      {"POST", "/api/skills/export-symlink", Json{{"skill_path", path}, {"target_dir", path}}},
      {"POST", "/api/mcp/test-connection",
       Json{{"id", word},
            {"name", "n"},
            {"transport", {{"type", "stdio"}, {"command", "/nonexistent/mcp-server"}}}}},
      {"POST", "/api/channel/settings/sync", Json{{"platform", word}}},
      {"POST", "/api/teams",
       Json{{"name", "t"},
            {"agents", Json::array({{{"name", "a"}, {"role", "lead"}, {"backend", word}, {"model", "m"}}})}}},
      {"POST", "/api/teams",
       Json{{"name", "t"},
            {"agents",
             Json::array({{{"name", "a"}, {"role", "lead"}, {"backend", "mirbex"}, {"model", word}}})}}},
      {"POST", "/api/fs/dir", Json{{"dir", path}}},
      {"POST", "/api/fs/list", Json{{"root", path}}},
      {"POST", "/api/fs/rename", Json{{"path", path}, {"new_name", "b"}}},
      {"POST", "/api/cron/jobs",
       Json{{"name", "daily"},
            {"schedule", {{"kind", "every"}, {"every_ms", 3600000}}},
            {"message", "go"},
            {"conversation_id", "c"},
            {"agent_type", "acp"},
            {"created_by", "user"},
            {"execution_mode", "new_conversation"},
            {"notify_target", {{"plugin_id", word}, {"chat_id", "c"}}}}},
      {"POST", "/api/channel/plugins/enable", Json{{"plugin_id", word}, {"config", Json::object()}}},
  };
  for (const auto& c : cases) {
    const auto method = c.method == "PUT" ? mirbex::http::Method::Put : mirbex::http::Method::Post;
    const Reply reply = send(method, c.target, mirbex::common::json::to_text(c.body));
    EXPECT_GE(reply.status, 400) << c.target << " " << reply.body.substr(0, 300);
    EXPECT_LT(reply.status, 500) << c.target << " " << reply.body.substr(0, 300);
    EXPECT_LE(reply.body.size(), kLongestRefusal) << c.target << " " << reply.body.substr(0, 300);
  }
}

}  // namespace

namespace {

Json many(std::size_t n, const std::function<Json(std::size_t)>& item) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(item(i));
  return out;
}

Json keys(std::size_t n) {
  Json out = Json::object();
  for (std::size_t i = 0; i < n; ++i) out[fmt::format("k{}", i)] = "v";
  return out;
}

// A list or object past its count: 400 at once, naming the field and its
// limit, and nothing stored (the lists read the same before and after).
struct Count {
  std::string target;
  Json body;
  std::string field;
  std::string limit;  // the words of the refusal that give the limit
  std::string list;   // what shows whether anything was stored
};

TEST_F(RouteBoundsSweep, AListPastItsCountIsRefusedAtOnceWithNothingStoredOrStarted) {
  auto agent = [](std::size_t i) {
    return Json{{"name", fmt::format("a{}", i)},
                {"role", i == 0 ? "lead" : "teammate"},
                {"backend", "mirbex"},
                {"model", "m"}};
  };
  auto server = [](std::size_t i) {
    return Json{{"name", fmt::format("s{}", i)}, {"transport", {{"type", "stdio"}, {"command", "npx"}}}};
  };
  auto assistant = [](std::size_t) {
    return Json{{"id", "same"}, {"name", "Same"}, {"preset_agent_type", "codex"}};
  };
  const Json job{
      {"name", "daily"},
      {"schedule", {{"kind", "every"}, {"every_ms", 3600000}}},
      {"message", "go"},
      {"conversation_id", "c"},
      {"agent_type", "acp"},
      {"created_by", "user"},
      {"agent_config", {{"backend", "claude"}, {"name", "Claude"}, {"config_options", keys(300)}}}};
  const std::vector<Count> cases = {
      {"/api/teams", Json{{"name", "crew"}, {"agents", many(18, agent)}}, "agents", "the limit is 17 agents",
       "/api/teams"},
      {"/api/teams", Json{{"name", "crew"}, {"agents", many(10000, agent)}}, "agents", "the limit is 256",
       "/api/teams"},
      {"/api/mcp/servers/import", Json{{"servers", many(10000, server)}}, "servers", "the limit is 256",
       "/api/mcp/servers"},
      {"/api/assistants/import", Json{{"assistants", many(10000, assistant)}}, "assistants",
       "the limit is 256", "/api/assistants"},
      {"/api/providers",
       Json{{"platform", "openai"},
            {"name", "p"},
            {"base_url", "https://h.example/v1"},
            {"api_key", "sk-1"},
            {"models", many(10000, [](std::size_t i) { return Json(fmt::format("m{}", i)); })}},
       "models", "the limit is 2048", "/api/providers"},
      {"/api/cron/jobs", job, "agent_config.config_options", "the limit is 256", "/api/cron/jobs"},
      {"/api/conversations", Json{{"type", "acp"}, {"extra", keys(300)}}, "extra", "the limit is 256 keys",
       "/api/conversations"},
      {"/api/conversations", Json{{"type", "acp"}, {"extra", keys(10000)}}, "extra", "the limit is 1024",
       "/api/conversations"},
  };
  for (const auto& c : cases) {
    const auto get = [&] {
      return RequestBuilder::get(c.list)
          .header("Host", "127.0.0.1:" + std::to_string(server_.port()))
          .header("x-mirbex-local-token", kSweepToken)
          .send(server_.port())
          .body;
    };
    const std::string before = get();
    const Reply reply = send(mirbex::http::Method::Post, c.target, mirbex::common::json::to_text(c.body));
    EXPECT_EQ(reply.status, 400) << c.target << " " << reply.body.substr(0, 300);
    const Json answer = mirbex::common::json::parse(reply.body).value_or(Json());
    EXPECT_EQ(answer.value("details", Json::object()).value("field", std::string()), c.field) << reply.body;
    EXPECT_NE(answer.value("error", std::string()).find(c.limit), std::string::npos) << reply.body;
    EXPECT_EQ(get(), before) << c.target;
  }
}

}  // namespace

namespace {

// Every route of the table, whatever its method, with a query parameter
// past the default bound: a NUL under each name the code's query records
// read (and one none reads), more parameters than the count, and a value
// longer than the default, which the request head's limit (16 KiB) refuses
// before any route (431). Each answer is 400 naming the parameter (or "query" for the count)
// and its limit, short, never the route's work.
TEST_F(RouteBoundsSweep, EveryQueryParameterOfEveryRouteIsHeldToTheDefaultBound) {
  struct QueryProbe {
    std::string name;
    std::string query;
    std::string field;
    std::string limit;
  };
  std::string many;
  for (std::size_t i = 0; i <= mirbex::common::record::kDefaultItems; ++i)
    many += fmt::format("{}p{}=v", i == 0 ? "" : "&", i);
  // Every parameter of the query records the code reads, and a name none
  // reads: the bound holds whatever the name.
  std::set<std::string> names = {"sweep"};
  for (const auto sample : mirbex::common::record::detail::query_records()) {
    Sampler sampler;
    sample(sampler);
    if (!sampler.result.is_object()) continue;
    for (auto it = sampler.result.begin(); it != sampler.result.end(); ++it) names.insert(it.key());
  }
  EXPECT_GT(names.size(), 10U);
  std::vector<QueryProbe> probes;
  for (const auto& name : names)
    probes.push_back({"a NUL in " + name, name + "=a%00b", name, "must not contain a NUL character"});
  probes.insert(probes.end(), {
                                  {"a NUL in a repeated name", "sweep=a&sweep=b%00", "sweep",
                                   "must not contain a NUL character"},
                                  {"many parameters", many, "query", "the limit is 256 entries"},
                                  {"a NUL in a name", std::string(300, 'n') + "%00=v", "query", "NUL"},
                              });
  std::vector<std::string> faults;
  std::size_t requests = 0;
  std::size_t routes = 0;
  std::size_t gated = 0;  // routes whose layers refused the sweep's caller
  for (const auto& route : server_.app().router().routes()) {
    const std::string name = fmt::format("{} {}", mirbex::http::to_string(route.method), route.path);
    if (kNotSwept.contains(name)) continue;
    ++routes;
    const std::string path = concrete_path(route.path);
    const auto send_query = [&](const std::string& query) {
      const std::string target = path + "?" + query;
      RequestBuilder builder = route.method == mirbex::http::Method::Get      ? RequestBuilder::get(target)
                               : route.method == mirbex::http::Method::Put    ? RequestBuilder::put(target)
                               : route.method == mirbex::http::Method::Patch  ? RequestBuilder::patch(target)
                               : route.method == mirbex::http::Method::Delete ? RequestBuilder::del(target)
                                                                              : RequestBuilder::post(target);
      if (route.body_use == mirbex::http::BodyUse::Json) builder.json("{}");
      return builder.header("Host", "127.0.0.1:" + std::to_string(server_.port()))
          .header("x-mirbex-local-token", kSweepToken)
          .header(std::string(mirbex::ai_agent::kInternalTokenHeader),
                  *server_.app().services().internal_token())
          .send(server_.port());
    };
    std::size_t refused_before = 0;
    for (const auto& probe : probes) {
      const Reply reply = send_query(probe.query);
      ++requests;
      const std::string where = fmt::format("{} ({})", name, probe.name);
      // A route whose layers refuse the caller (a key the sweep does not
      // hold, a rate limit) never runs, and nothing reads its query.
      if ((reply.status == 401 || reply.status == 403 || reply.status == 429) &&
          reply.body.size() <= kLongestRefusal) {
        ++refused_before;
        continue;
      }
      const Json answer = mirbex::common::json::parse(reply.body).value_or(Json());
      const Json details = answer.value("details", Json::object());
      if (reply.status != 400 || !details.is_object() ||
          details.value("field", std::string()) != probe.field ||
          answer.value("error", std::string()).find(probe.limit) == std::string::npos ||
          reply.body.size() > kLongestRefusal) {
        faults.push_back(fmt::format("{}: {} {}", where, reply.status, reply.body.substr(0, 300)));
      }
    }
    if (refused_before == probes.size()) ++gated;
    const Reply long_value =
        send_query("sweep=" + std::string(mirbex::common::record::kDefaultTextBytes + 4000, 'a'));
    ++requests;
    if (long_value.status != 431 || long_value.body.size() > kLongestRefusal)
      faults.push_back(
          fmt::format("{} (a 1 MB value): {} {}", name, long_value.status, long_value.body.substr(0, 300)));
  }
  std::string all;
  for (const auto& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
  EXPECT_GT(routes - gated, 100U);
  std::cout << "swept the queries of " << routes << " routes (" << gated
            << " refused the caller before running) with " << requests << " requests\n";
}

}  // namespace
