// What paired phones ask of the approvals and of a removed device's
// leftovers, over the application's real services:
// - the approval listing with 200 tool approvals (2 in each of 100
//   conversations) and 100 confirmation cards pending, with small and with
//   1 MiB commands (every pending approval is viewed before the listing is
//   cut to its 50), the same listing of one session, and the newest pending
//   approval the push policy asks for;
// - the leftovers of a device that started 100 running turns, approved 100
//   scheduled jobs and granted 100 always rules (no agent is alive here, so
//   every rule is checked and found no longer in force: the counter rules
//   stays 0; the grants are recorded again before each listing).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/tunnel/approval_port.hpp"
#include "adapters/tunnel/leftover_port.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/cron/confirmation.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "remote_ports_bench_fixture.hpp"

namespace {

namespace tunnel_adapters = mirbex::app::tunnel_adapters;
namespace bench = tunnel_adapters::bench;
namespace remote = mirbex::tunnel::remote;
using mirbex::Json;

constexpr int kConversations = 100;
// 100 conversations with 2 tools each give the 200 tool approvals; one card per conversation adds
// 100 more.
constexpr int kToolsEach = 2;

// Starting at 1000 keeps the ids equally long, conv-1000 to conv-1099, so text order and number
// order agree.
std::string conversation_id(int i) { return "conv-" + std::to_string(1000 + i); }

// Builds text of exactly the given length with a line break after every six words. For 64 it
// appends two rounds of 31 characters and one more word, 67 in all, and then cuts back to 64.
std::string command_of(std::size_t bytes) {
  std::string out;
  // The last piece can overshoot by at most 4 characters, so the 8 spare ones avoid a
  // reallocation.
  out.reserve(bytes + 8);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += (i % 7 == 6) ? "\n" : "word ";
  out.resize(bytes);
  return out;
}

void store_conversations(bench::RealServices& s) {
  std::vector<bench::Row> rows;
  // updated_at runs from 1 to 100, so no two conversations tie and the last one is the most
  // recent.
  for (int i = 0; i < kConversations; ++i) rows.push_back({.id = conversation_id(i), .updated_at = 1 + i});
  s.insert(rows);
}

std::string park_card(bench::RealServices& s, const std::string& conversation, int n) {
  mirbex::cron::ConfirmationPayload payload;
  payload.name = "digest " + std::to_string(n);
  payload.schedule = "0 9 * * *";
  payload.schedule_description = "every day at nine";
  payload.message = "report";
  payload.schedule_kind = "cron";
  auto parked = s.run(s.cron()->request_confirmation(conversation, payload));
  // A card that could not be parked stops the setup, so no benchmark runs on fewer approvals than
  // its name promises.
  if (!parked) throw std::runtime_error(parked.error().to_string());
  return *parked;
}

// 100 conversations, 200 tool approvals with commands of `bytes`, 100 cards.
struct PendingApprovals {
  // Declared before port and so destroyed after it, since the port is built on these services.
  bench::RealServices s;
  std::shared_ptr<tunnel_adapters::TunnelApprovals> port;

  explicit PendingApprovals(std::size_t bytes) {
    store_conversations(s);
    const std::string command = command_of(bytes);
    auto& registry = s.conversations()->runtime_state()->approvals();
    for (int i = 0; i < kConversations; ++i) {
      for (int t = 0; t < kToolsEach; ++t) {
        mirbex::conversation::PendingTool tool;
        tool.conversation_id = conversation_id(i);
        // Conversation 3, tool 1 becomes call-3-1. The key is unique across the fixture, so
        // registering one tool does not replace another.
        tool.key = "call-" + std::to_string(i) + "-" + std::to_string(t);
        tool.call_id = tool.key;
        tool.id = tool.key;
        tool.title = "Run a command";
        tool.description = "runs it";
        tool.options = {{"once", mirbex::conversation::ToolOption::Kind::AllowOnce},
                        {"always", mirbex::conversation::ToolOption::Kind::AllowAlways},
                        {"no", mirbex::conversation::ToolOption::Kind::RejectOnce}};
        tool.action = "ExecCommand";
        tool.kind = "execute";
        // Each tool carries its own copy of the command, so with 1 MiB commands the registry holds
        // about 200 MiB of them.
        tool.raw_input = Json{{"cmd", command}, {"shell", "bash"}};
        tool.category = "exec";
        // Lies below the home directory that is handed to the port as home_dir further down.
        tool.workspace = (s.dir.path / "home" / "code").string();
        // Runs from 10 to 209 without repeats, so the tool approvals have a definite order by age.
        tool.created_at = 10 + i * kToolsEach + t;
        registry.register_replacing(tool, false);
      }
      park_card(s, conversation_id(i), i);
    }
    tunnel_adapters::ApprovalDeps deps;
    deps.conversations = s.conversations();
    deps.cron = s.cron();
    deps.user_id = bench::kUser;
    deps.home_dir = s.dir.path / "home";
    port = std::make_shared<tunnel_adapters::TunnelApprovals>(std::move(deps));
  }
};

// Builds the fixture for a command size on first use and keeps it until the program ends. The
// library may call a benchmark function several times to settle its iteration count, and
// benchmarks share the 64-byte fixture, so they must leave the pending approvals as they found
// them.
PendingApprovals& pending(std::size_t bytes) {
  static std::map<std::size_t, std::unique_ptr<PendingApprovals>> made;
  auto& slot = made[bytes];
  // The slot stays null if construction throws, so a later call would try again.
  if (!slot) slot = std::make_unique<PendingApprovals>(bytes);
  return *slot;
}

void BM_ApprovalList200Tools100Cards(benchmark::State& state) {
  auto& f = pending(static_cast<std::size_t>(state.range(0)));
  std::size_t items = 0;
  bool more = false;
  for (auto _ : state) {
    auto listed = f.s.run(f.port->list(std::nullopt));
    if (!listed) {
      state.SkipWithError("the listing failed");
      // Reporting the error does not leave the loop by itself, hence the return.
      return;
    }
    items = listed->items.size();
    more = listed->more;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["more"] = more ? 1 : 0;
  // Counted after the loop and so not timed. It shows the full number pending next to the
  // shortened listing; -1 marks a failed count, which 0 could not.
  auto all = f.s.run(f.port->pending_of(std::nullopt));
  state.counters["pending"] = all ? static_cast<double>(all->size()) : -1;
}
// The argument is the command length in bytes. Wall-clock time is used because the calling
// thread's CPU time would miss work done on other threads.
BENCHMARK(BM_ApprovalList200Tools100Cards)
    ->Arg(64)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ApprovalListOfOneSession(benchmark::State& state) {
  auto& f = pending(static_cast<std::size_t>(state.range(0)));
  // Picks conv-1050, from the middle of the set, which has two tools and one card pending.
  const std::string session = conversation_id(kConversations / 2);
  std::size_t items = 0;
  for (auto _ : state) {
    auto listed = f.s.run(f.port->list(session));
    if (!listed) {
      state.SkipWithError("the listing failed");
      return;
    }
    items = listed->items.size();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ApprovalListOfOneSession)
    ->Arg(64)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_NewestPending(benchmark::State& state) {
  auto& f = pending(64);
  for (auto _ : state) {
    auto newest = f.s.run(f.port->newest_pending());
    // Two things can go wrong: the call itself fails, or it succeeds with nothing found. The
    // fixture has approvals pending, so an empty answer is an error too.
    if (!newest || !*newest) {
      state.SkipWithError("no newest approval");
      return;
    }
    benchmark::DoNotOptimize(newest);
  }
}
BENCHMARK(BM_NewestPending)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device's 100 turns, 100 approved jobs and 100 granted rules.
struct DeviceLeftovers {
  bench::RealServices s;
  std::shared_ptr<remote::AlwaysGrants> grants = std::make_shared<remote::AlwaysGrants>();
  mirbex::tunnel::rpc::TurnInitiators initiators;
  std::shared_ptr<mirbex::tunnel::RemoteLeftovers> remote_side;
  // Keeps the claims for as long as the fixture lives, instead of letting each one end with its
  // pass through the setup loop.
  std::vector<mirbex::conversation::TurnClaim> claims;
  const mirbex::tunnel::DeviceId phone = bench::device_of(1);

  DeviceLeftovers() {
    store_conversations(s);
    auto state = s.conversations()->runtime_state();
    for (int i = 0; i < kConversations; ++i) {
      const auto id = conversation_id(i);
      const std::string turn = "turn_" + std::to_string(i);
      auto claim = state->try_claim_turn(id, turn);
      if (!claim) throw std::runtime_error("a turn could not be claimed");
      claims.push_back(std::move(*claim));
      // Ties the claimed turn to the phone under the same conversation and turn ids, so that it
      // can be found again as this device's.
      initiators.started(id, turn, phone);
      const auto card = park_card(s, id, i);
      // Approves the card just parked, by the id park_card returned, and names the phone as the
      // one who decided, so the resulting job counts among its leftovers.
      auto approved = s.run(s.cron()->approve_confirmation_by(
          mirbex::conversation::DecidedBy::device(phone.text()), bench::kUser, id, card, phone.text()));
      if (!approved) throw std::runtime_error(approved.error().to_string());
    }
    record_grants();
    tunnel_adapters::LeftoverDeps deps;
    deps.conversations = s.conversations();
    deps.task_manager = s.services->task_manager();
    deps.cron = s.cron();
    deps.user_id = bench::kUser;
    deps.work_dir = s.dir.path;
    deps.executor = s.rt.executor();
    // Created empty and fulfilled before it is passed to RemoteLeftovers, so the port is already
    // in place when the first listing runs.
    auto port = std::make_shared<mirbex::common::Late<remote::LeftoverPort>>();
    const bool handed = port->fulfil(std::make_shared<tunnel_adapters::TunnelLeftovers>(std::move(deps)));
    if (!handed) std::abort();  // a new port: it cannot have been handed a value before
    remote_side = std::make_shared<mirbex::tunnel::RemoteLeftovers>(grants, initiators, port);
  }
  // The listing forgets rules no longer in force: they are recorded again.
  void record_grants() {
    // One grant per conversation, all for the same phone, with values that differ from grant to
    // grant.
    for (int i = 0; i < kConversations; ++i) {
      grants->record(remote::AlwaysGrant{conversation_id(i), phone, 1000 + i,
                                         static_cast<std::uint64_t>(i + 1), false,
                                         remote::AlwaysScope::Exec});
    }
  }
};

void BM_DeviceLeftovers100TurnsJobsRules(benchmark::State& state) {
  // Built on the first call and kept, so the 100 claims and approvals are set up once however
  // often the library calls this function.
  static DeviceLeftovers f;
  std::size_t turns = 0;
  std::size_t jobs = 0;
  std::size_t rules = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    // The grants have to be put back before each listing, but recording them is not part of what
    // is measured, so the clock is stopped meanwhile.
    state.PauseTiming();
    f.record_grants();
    state.ResumeTiming();
    auto listed = f.s.run(mirbex::tunnel::leftovers::device_leftovers(f.remote_side, f.phone, true));
    if (!listed) {
      state.SkipWithError("the listing failed");
      return;
    }
    turns = listed->turns.size();
    jobs = listed->jobs.size();
    rules = listed->rules.size();
    failed = listed->failed;
  }
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["jobs"] = static_cast<double>(jobs);
  state.counters["rules"] = static_cast<double>(rules);
  // Comes from a listing that did succeed, and is thus separate from the error case above, which
  // ends the benchmark.
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_DeviceLeftovers100TurnsJobsRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
