// The phone-facing records built from 1 MiB texts: a message written whole
// (capped at its text limit), as an event (halved until it fits one frame)
// and as a slice; an approval whose detail or card message must be halved
// to fit.

#include <benchmark/benchmark.h>

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace {

namespace remote = mirbex::tunnel::remote;

constexpr std::size_t kMiB = 1024 * 1024;

// 1 MiB of mixed text: ASCII words, accented letters, CJK and line breaks.
std::string mib_text() {
  std::string out;
  // The loop stops at the first piece that reaches 1 MiB, so it overshoots by less than one piece
  // (7 bytes at most); the spare 64 bytes avoid a reallocation.
  out.reserve(kMiB + 64);
  const std::string pieces[] = {"word ", "caf\xC3\xA9 ", "\xE6\x96\x87\xE5\xAD\x97 ", "line\n", "\"q\" "};
  for (std::size_t i = 0; out.size() < kMiB; ++i) out += pieces[i % 5];
  // Cuts back to the limit on a character boundary. One round of pieces is 27 bytes, so 38,836
  // rounds give 1,048,572 bytes; the next "word " makes 1,048,577, and the cut drops its space.
  // The quotes and line breaks need escaping, so the JSON form is longer than the text.
  out.resize(mirbex::common::text::utf8_prefix(out, kMiB).size());
  return out;
}

remote::Message mib_message() {
  remote::Message m;
  m.id = "message-1";
  m.kind = remote::MessageKind::Assistant;
  m.status = remote::MessageState::Done;
  m.created_at = 1700000000000;
  m.text = mib_text();
  return m;
}

void BM_MessageToJson(benchmark::State& state) {
  // Built before the loop, so the figure covers making the JSON object and writing it as text, not
  // generating the message.
  const auto m = mib_message();
  for (auto _ : state) benchmark::DoNotOptimize(mirbex::common::json::to_text(m.to_json()));
}

void BM_MessageEventJson(benchmark::State& state) {
  const auto m = mib_message();
  // The message is const, so each iteration starts from the full text and repeats all the halving.
  for (auto _ : state) benchmark::DoNotOptimize(mirbex::common::json::to_text(m.event_json()));
}

// Passes 524,288 and 262,144, half and a quarter of the text's size, and writes out only the
// `object` part of the result.
void BM_MessageSliceJson(benchmark::State& state) {
  const auto m = mib_message();
  for (auto _ : state)
    benchmark::DoNotOptimize(mirbex::common::json::to_text(m.slice_json(kMiB / 2, 262144).object));
}

void BM_ToolApprovalFitted(benchmark::State& state) {
  remote::Approval a;
  a.id = "approval-1";
  a.session_id = "session-1";
  a.can_allow = true;
  a.can_reject = true;
  a.always = remote::AlwaysOffer{true, true, remote::AlwaysScope::Exec};
  // The 1 MiB text is the only large field, so it is what has to shrink for the approval to fit.
  a.body = remote::ToolApproval{"Run a command", mib_text(), std::string("/home/me/project"),
                                remote::ToolKind::Execute};
  for (auto _ : state) {
    // The result goes into a new object and `a` is used again, so the fitting is measured anew
    // each time.
    auto fitted = remote::Approval::fitted(a);
    benchmark::DoNotOptimize(mirbex::common::json::to_text(fitted.to_json()));
  }
}

void BM_CronApprovalFitted(benchmark::State& state) {
  remote::Approval a;
  a.id = "approval-2";
  a.session_id = "session-1";
  a.can_reject = true;
  remote::CronApproval card;
  card.schedule_kind = "cron";
  card.schedule = "0 9 * * 1-5";
  card.name = "Digest";
  card.schedule_description = "weekdays at 9";
  card.message = mib_text();
  // Copies the card with its 1 MiB message, once and outside the timed loop.
  a.body = card;
  for (auto _ : state) {
    auto fitted = remote::Approval::fitted(a);
    benchmark::DoNotOptimize(mirbex::common::json::to_text(fitted.to_json()));
  }
}

BENCHMARK(BM_MessageToJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageEventJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageSliceJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolApprovalFitted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CronApprovalFitted)->Unit(benchmark::kMicrosecond);

}  // namespace
