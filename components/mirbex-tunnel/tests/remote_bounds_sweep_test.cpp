// Every method of remote control's own table, each parameter its first step
// reads, past its bound: a string of 200,000 characters (the longest a
// request of 262,144 bytes can carry), a NUL character, a list of 10,000
// entries and an object of 10,000 members, sent through a dispatcher's
// session as a paired phone's request arrives there (nesting 1,000 deep
// ends the session: no id can be read). Each answer is
// bad_request naming the parameter, never a result, never internal, never
// one that carries the value; no log line carries it either. The methods
// and their parameters come from the table and from what each first step
// asks for, so a method or a parameter added later is swept without a line
// here.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "remote_methods_fakes.hpp"

namespace mirbex::tunnel::remote {
namespace bounds_sweep_test {
namespace {

using testing::MethodsRig;
using testing::NoCatalog;
using testing::NoCreate;
using testing::NoFiles;

constexpr std::size_t kLongestAnswer = 4096;

Batch2Deps every_method() {
  Batch2Deps batch2;
  batch2.catalog = std::make_shared<NoCatalog>();
  batch2.files = std::make_shared<NoFiles>();
  batch2.create = std::make_shared<NoCreate>();
  batch2.allowances = std::make_shared<rpc::DeviceAllowances>();
  return batch2;
}

std::vector<std::string> split_field(const std::string& field) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto dot = field.find('.', at);
    out.push_back(field.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) return out;
    at = dot + 1;
  }
}

void set_at(Json& params, const std::string& field, Json value) {
  Json* at = &params;
  const auto parts = split_field(field);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!(*at)[parts[i]].is_object()) (*at)[parts[i]] = Json::object();
    at = &(*at)[parts[i]];
  }
  (*at)[parts.back()] = std::move(value);
}

// What a method's first step asks for, and parameters it accepts (or the
// furthest it got): each parameter it refuses by name is given the first
// value of a few kinds that it takes.
struct Shape {
  std::vector<std::string> names;
  Json valid = Json::object();
};

Shape shape_of(const rpc::Method& method) {
  const std::vector<Json> kinds = {"s1", 1, Json::object(), true, "sessions", "allow", "prod"};
  Shape out;
  std::map<std::string, std::size_t> tried;
  for (int round = 0; round < 64; ++round) {
    rpc::Params params(out.valid.get<rpc::Members>());
    const auto shared = params.shared();
    shared->recording = true;
    auto result = rpc::accepted(method, std::move(params));
    for (const auto& name : shared->asked) {
      if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
    }
    if (result || !result.error().field) break;
    std::size_t& next = tried[*result.error().field];
    if (next == kinds.size()) break;
    set_at(out.valid, *result.error().field, kinds[next++]);
  }
  return out;
}

std::string many_entries(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

std::string many_members(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

// The answer of one request as a phone reads it: whether it is bad_request
// naming `name` (or, for a NUL, the parameter of "p" that holds it), short.
std::optional<std::string> fault_of(const std::string& answer, const std::string& name, bool nul) {
  const Json parsed = common::json::parse(answer).value_or(Json());
  const Json error = parsed.value("e", Json::object());
  const std::string field = error.value("field", std::string());
  const bool named = field == name || (nul && field == split_field(name).front());
  if (answer.size() > kLongestAnswer || error.value("code", std::string()) != "bad_request" || !named)
    return answer.substr(0, 300);
  return std::nullopt;
}

TEST(RemoteBoundsSweep, EveryParameterOfEveryMethodIsRefusedPastItsBoundNamingIt) {
  common::testing::LogCapture log({"mirbex_tunnel::rpc", "mirbex_tunnel::rpc::method"}, spdlog::level::debug);
  auto clock = std::make_shared<common::testing::StepClock>();
  // The production table; the dispatcher serves it with a hello that
  // greets without a desktop behind it (the real hello is swept by its
  // first step).
  std::shared_ptr<const rpc::MethodTable> production;
  MethodsRig rig(
      [&](MethodsRig& r) {
        production =
            rpc::production_table(std::make_shared<rpc::TunnelMethodDeps>(),
                                  methods(MethodDeps{r.sessions, r.approvals, r.streams, every_method()}));
        MethodList list;
        for (const auto* entry : production->entries())
          list.push_back(entry->name == "tunnel.hello" ? testing::greeting_hello(r.streams) : entry->method);
        return list;
      },
      rpc::DispatcherOptions{clock});
  struct Probe {
    std::string name;
    std::string text;
  };
  const std::vector<Probe> probes = {
      {"a long string", "\"" + std::string(200000, 'a') + "\""},
      {"a NUL", R"("a\u0000b")"},
      {"many entries", many_entries(10000)},
      {"many members", many_members(10000)},
  };
  std::vector<std::string> faults;
  std::size_t swept = 0;
  std::size_t requests = 0;
  std::uint64_t idem = 0;
  for (const auto* entry : production->entries()) {
    const Shape shape = shape_of(*entry->method);
    if (shape.names.empty()) continue;
    ++swept;
    for (const auto& name : shape.names) {
      for (const auto& probe : probes) {
        // The probe at its place, the rest as the method takes it.
        Json params = shape.valid;
        set_at(params, name, "@probe@");
        std::string text = common::json::to_text(params);
        const auto at = text.find("\"@probe@\"");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 9, probe.text);
        const std::string where = entry->name + " " + name + " (" + probe.name + ")";
        const bool nul = probe.name == "a NUL";
        ++requests;
        if (entry->name == "tunnel.hello") {
          // The first step, as the dispatcher's job runs it; a NUL is
          // refused before any method (as the other methods show).
          if (nul) continue;
          auto refused = rpc::accepted(*entry->method, rpc::Params(Json::parse(text).get<rpc::Members>()));
          const std::string answer =
              refused ? std::string("accepted") : rpc::response_err(1, refused.error());
          if (auto fault = fault_of(answer, name, nul)) faults.push_back(where + ": " + *fault);
          continue;
        }
        std::string members = testing::req(entry->name, text);
        if (entry->idempotent) {
          std::array<std::uint8_t, 16> key{};
          ++idem;
          for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(idem >> (8 * i));
          members = R"("idem":")" + b64u::encode(key) + R"(",)" + members;
        }
        clock->advance(std::chrono::seconds(1));  // within the session's rate
        if (auto fault = fault_of(rig.call(members), name, nul)) faults.push_back(where + ": " + *fault);
      }
    }
  }
  // Nesting past the reader's depth leaves no request to answer under its
  // id: the session ends, as for any message that is no request.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.session->on_message(R"({"id":1,"m":"session.get","p":{"session_id":)" +
                                    std::string(1000, '[') + std::string(1000, ']') + R"(},"t":"req"})"),
            "protocol_error");
  for (const auto& line : log.lines()) {
    if (line.size() > kLongestAnswer)
      faults.push_back("a log line of " + std::to_string(line.size()) + " bytes");
  }
  std::string all;
  for (const auto& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
  EXPECT_EQ(production->entries().size(), rpc::builtin::kMethodCount);
  EXPECT_GE(swept, 16u);
  std::cout << "swept " << swept << " methods with " << requests << " requests\n";
}

}  // namespace
}  // namespace bounds_sweep_test
}  // namespace mirbex::tunnel::remote
