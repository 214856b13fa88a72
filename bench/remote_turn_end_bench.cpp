// When the end of a turn reaches a paired phone, beside when it reaches the
// desktop client, on the real executable: the server links to the relay
// stand-in of the tests (TLS with the test CA, loopback), a phone is paired
// and subscribed to one session, the desktop client's /ws is open, and the
// model service is the engine's loopback stand-in (three text pieces per
// reply, so that text is staged when the turn ends).
//
//   BM_PhoneTurnEndBehindDesktop  turns sent from the phone and from the
//                                 desktop, interleaved (Arg: turns of each);
//                                 for every turn, the phone's "turn.end"
//                                 arrival less the desktop's
//                                 "turn.completed" arrival, in milliseconds:
//                                 phone_sent_p50_ms, phone_sent_p99_ms,
//                                 desktop_sent_p50_ms, desktop_sent_p99_ms;
//                                 the desktop's own send-to-end time as the
//                                 floor of the same run (desk_end_p50_ms);
//                                 and, for turns sent from the phone, the
//                                 phone's "turn.end" after the answer to its
//                                 session.send (after_answer_p50_ms), which
//                                 the events the send caused must follow.
//   BM_IdlePhoneKeepsOneLink      a paired phone left idle for Arg seconds
//                                 of real time (600: ten minutes; run it on
//                                 its own with --benchmark_filter): the
//                                 links the relay saw end (ended_links, 0
//                                 when the one link lasted), the desktop's
//                                 roster declarations after the pairing
//                                 (extra_declarations) and the phone's
//                                 greeted sessions (sessions).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "remote_e2e.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = mirbex::app::testing::e2e;
using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
using Instant = std::chrono::steady_clock::time_point;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The arrival of the phone's first "turn.end" of `id` from event `from` on.
std::optional<Instant> phone_end(PhoneRoad& phone, const std::string& id, std::size_t from) {
  std::optional<Instant> at;
  mirbex::common::testing::wait_until([&] {
    return phone.read([&](PhoneRoad& r) {
      for (std::size_t i = from; i < r.events.size(); ++i) {
        if (r.events[i].value("k", "") == "turn.end" && PhoneRoad::session_of(r.events[i]) == id) {
          at = r.event_times[i];
          return true;
        }
      }
      return false;
    });
  });
  return at;
}

// The arrival of the desktop's first "turn.completed" of `id` from message `from` on.
std::optional<Instant> desktop_end(const e2e::EventSocket& desktop, const std::string& id, std::size_t from) {
  const Json found = desktop.wait_for("turn.completed", id, std::chrono::seconds(60), 1, from);
  if (!found.is_object()) return std::nullopt;
  const auto messages = desktop.messages(from);
  const auto arrivals = desktop.arrivals(from);
  for (std::size_t i = 0; i < messages.size() && i < arrivals.size(); ++i) {
    if (messages[i].value("name", "") == "turn.completed" && messages[i]["data"].is_object() &&
        messages[i]["data"].value("conversation_id", "") == id)
      return arrivals[i];
  }
  return std::nullopt;
}

// The real server in a folder of its own (its HOME made empty), linked to the
// relay stand-in, remote control on and the phone paired.
struct PairedServer {
  explicit PairedServer(const char* folder)
      : tmp(folder), relay(tmp.path / "relay"), server(tmp.path, env_of(relay, tmp.path)) {
    server.start();
    enable_remote(server);
    paired = !pair_phone(server, *relay.phone).empty();
  }
  static std::vector<std::string> env_of(const RemoteRelay& relay, const fs::path& folder) {
    fs::create_directories(folder / "home");
    auto env = relay.server_env();
    env.push_back("HOME=" + (folder / "home").string());
    return env;
  }
  PhoneRoad& phone() { return *relay.phone; }

  mirbex::common::testing::TempDir tmp;
  RemoteRelay relay;
  e2e::CoreServer server;
  bool paired = false;
};

void BM_PhoneTurnEndBehindDesktop(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  StandInLlm llm;
  llm.set_recording(false);
  ScriptedReply reply;
  reply.text = {"one ", "two ", "three"};
  llm.set_fallback(reply);
  PairedServer paired("mirbex-remote-turn-end-bench");
  if (!paired.paired) {
    state.SkipWithError("the phone was not paired");
    return;
  }
  e2e::CoreServer& server = paired.server;
  PhoneRoad& phone = paired.phone();
  const fs::path project = paired.tmp.path / "project";
  fs::create_directories(project);
  const std::string workspace = allow_workspace(server, project);
  if (workspace.empty() || add_provider_as_user(server, llm.base_url()).empty()) {
    state.SkipWithError("no workspace or no provider");
    return;
  }
  const Json assistants = result_of(phone.call("assistant.list"));
  const std::string assistant =
      assistants.is_object() && !assistants["items"].empty() ? assistants["items"][0].value("id", "") : "";
  const Json models = result_of(phone.call("model.list", {{"assistant_id", assistant}}));
  std::string model;
  if (models.is_object())
    for (const auto& m : models["items"])
      if (m.value("name", "") == "stand-in-model") model = m.value("id", "");
  // The desktop client's socket, open before the session is made.
  e2e::EventSocket desktop(server.port(), e2e::CoreServer::token_of());
  const Json created = result_of(phone.call(
      "session.create",
      {{"assistant_id", assistant}, {"workspace_id", workspace}, {"model_id", model}, {"text", "hello"}},
      true));
  const std::string id = created.is_object() ? created["session"].value("id", "") : "";
  if (id.empty() || !desktop.upgraded()) {
    state.SkipWithError("no session or no desktop socket");
    return;
  }
  const Json sub = result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}}));
  // The first turn (the session's creation) ends before the measured ones.
  if (!sub.is_object() || !desktop_end(desktop, id, 0)) {
    state.SkipWithError("no subscription, or the first turn did not end");
    return;
  }

  std::vector<double> phone_sent;
  std::vector<double> desktop_sent;
  std::vector<double> desk_end;
  std::vector<double> after_answer;
  for (auto _ : state) {
    for (int i = 0; i < 2 * turns; ++i) {
      const bool from_phone = i % 2 == 0;
      const std::size_t phone_from = phone.event_count();
      const std::size_t desk_from = desktop.count();
      const Instant sent = std::chrono::steady_clock::now();
      std::optional<Instant> answered;
      if (from_phone) {
        const std::uint32_t call = phone.request(
            "session.send", {{"session_id", id}, {"text", "turn " + std::to_string(i)}}, phone.idem_key());
        const Json answer = phone.answer(call);
        if (!answer.is_object() || answer.value("ok", false) != true) {
          state.SkipWithError("a phone send failed");
          return;
        }
        answered = phone.read([&](PhoneRoad& r) { return r.answer_times[call]; });
      } else {
        const auto answer = server.send_message(id, Json{{"content", "turn " + std::to_string(i)}}.dump());
        if (answer.status >= 300) {
          state.SkipWithError("a desktop send failed");
          return;
        }
      }
      const auto at_phone = phone_end(phone, id, phone_from);
      const auto at_desk = desktop_end(desktop, id, desk_from);
      if (!at_phone || !at_desk) {
        state.SkipWithError("a turn's end did not come");
        return;
      }
      (from_phone ? phone_sent : desktop_sent).push_back(ms_between(*at_desk, *at_phone));
      if (!from_phone) desk_end.push_back(ms_between(sent, *at_desk));
      if (answered) after_answer.push_back(ms_between(*answered, *at_phone));
    }
  }
  state.counters["phone_sent_p50_ms"] = percentile(phone_sent, 0.50);
  state.counters["phone_sent_p99_ms"] = percentile(phone_sent, 0.99);
  state.counters["desktop_sent_p50_ms"] = percentile(desktop_sent, 0.50);
  state.counters["desktop_sent_p99_ms"] = percentile(desktop_sent, 0.99);
  state.counters["desk_end_p50_ms"] = percentile(desk_end, 0.50);
  state.counters["after_answer_p50_ms"] = percentile(after_answer, 0.50);
  server.stop();
}
BENCHMARK(BM_PhoneTurnEndBehindDesktop)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdlePhoneKeepsOneLink(benchmark::State& state) {
  PairedServer paired("mirbex-remote-idle-bench");
  if (!paired.paired) {
    state.SkipWithError("the phone was not paired");
    return;
  }
  PhoneRoad& phone = paired.phone();
  const std::size_t declared = phone.count("devices.set");
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
  state.counters["ended_links"] = static_cast<double>(paired.relay.relay().connections());
  state.counters["extra_declarations"] = static_cast<double>(phone.count("devices.set") - declared);
  state.counters["sessions"] = phone.read([](PhoneRoad& r) { return r.sessions; });
  paired.server.stop();
}
BENCHMARK(BM_IdlePhoneKeepsOneLink)->Arg(600)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
