// Phone views of pending tools with 1 MiB inputs (a command, an edit's old
// and new texts, an agent's input), of a card with a 1 MiB message and of a
// stored 1 MiB message, beside the same views of small inputs: each must
// be read, checked, cut and fitted into one device message.

#include <benchmark/benchmark.h>

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace {

namespace mapping = mirbex::app::tunnel_adapters::mapping;
using mirbex::Json;
using mirbex::conversation::PendingTool;
using mirbex::conversation::ToolOption;

// Measures how long the mapping functions take to turn a pending tool, a cron card or a stored
// message row into its phone view. Each benchmark builds its input once before the loop, with
// text_of supplying text of the requested size, so the timed part is the mapping alone, plus JSON
// writing in one case. The tool builders share engine for the common fields and then adjust what
// sets their kind apart. Every benchmark is registered at 256 bytes and at 1 MiB, so the two
// results show how the cost grows with the input.
constexpr std::size_t kMiB = 1024 * 1024;

// Mixed text: ASCII words, accented letters, CJK and line breaks.
std::string text_of(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  const std::string pieces[] = {"word ", "caf\xC3\xA9 ", "\xE6\x96\x87\xE5\xAD\x97 ", "line\n", "\"q\" "};
  // The last piece may overshoot by up to 6 bytes, which the 16 spare bytes reserved above absorb
  // without a reallocation.
  for (std::size_t i = 0; out.size() < bytes; ++i) out += pieces[i % 5];
  // Cuts back to a whole character, so the result can be slightly short. The pieces repeat every
  // 27 bytes: 256 is nine rounds and 13 bytes, which ends inside a CJK character, leaving 254. 1
  // MiB ends after "word" and is kept in full.
  out.resize(mirbex::common::text::utf8_prefix(out, bytes).size());
  return out;
}

PendingTool engine(std::string action, std::string kind, Json input) {
  PendingTool t;
  t.conversation_id = "conv-1";
  t.key = "call-1";
  t.call_id = "call-1";
  t.title = "Run a tool";
  t.options = {{"once", ToolOption::Kind::AllowOnce},
               {"always", ToolOption::Kind::AllowAlways},
               {"no", ToolOption::Kind::RejectOnce}};
  t.action = std::move(action);
  t.kind = std::move(kind);
  t.raw_input = std::move(input);
  t.category = "exec";
  t.workspace = "/home/me/projects/app";
  t.created_at = 1;
  return t;
}

PendingTool command(std::size_t bytes) {
  return engine("ExecCommand", "execute", Json{{"cmd", text_of(bytes)}, {"shell", "bash"}});
}

PendingTool edit(std::size_t bytes) {
  const std::string old_text = text_of(bytes);
  // Seven more bytes make the new text differ from the old one, which is otherwise its beginning.
  const std::string new_text = text_of(bytes + 7);
  auto t = engine("Edit", "edit",
                  Json{{"file_path", "src/main.cpp"}, {"old_string", old_text}, {"new_string", new_text}});
  t.category = "edit";
  // The order here is path, new text, old text, the reverse of the JSON input above. Both texts
  // are thus held twice, in raw_input and in files.
  t.files = {{"src/main.cpp", new_text, old_text}};
  return t;
}

PendingTool agent_input(std::size_t bytes) {
  auto t = engine("", "read", Json{{"path", "notes.md"}, {"query", text_of(bytes)}});
  t.from_acp = true;
  // Reset leaves these fields without a value, which is not the same as the empty action passed to
  // engine above.
  t.action.reset();
  t.workspace.reset();
  t.category.reset();
  return t;
}

// A parent of the workspace that engine sets, so the mapping gets a workspace lying under the home
// directory.
const std::optional<std::filesystem::path> kHome = std::filesystem::path("/home/me");

void BM_CommandApproval(benchmark::State& state) {
  const auto t = command(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mapping::tool_approval(t, kHome));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EditApproval(benchmark::State& state) {
  const auto t = edit(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mapping::tool_approval(t, kHome));
  // Doubled because an edit carries an old and a new text; the 7 extra bytes of the new one are
  // not counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_AgentInputApproval(benchmark::State& state) {
  const auto t = agent_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mapping::tool_approval(t, kHome));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The approval as a phone receives it: built and written as JSON text.
void BM_CommandApprovalText(benchmark::State& state) {
  const auto t = command(static_cast<std::size_t>(state.range(0)));
  // Takes the same input as BM_CommandApproval, so the difference between the two is the cost of
  // to_json and to_text.
  for (auto _ : state)
    benchmark::DoNotOptimize(mirbex::common::json::to_text(mapping::tool_approval(t, kHome).to_json()));
}

void BM_CardApproval(benchmark::State& state) {
  mirbex::cron::card_view::CronCardView c;
  c.artifact_id = "conv-1:cron_confirm:a";
  c.conversation_id = "conv-1";
  c.name = "Digest";
  c.schedule = "0 9 * * *";
  c.schedule_description = "every day at 9";
  c.message = text_of(static_cast<std::size_t>(state.range(0)));
  c.schedule_kind = "cron";
  c.next_run_at = 1000;
  c.first_runs = {1000, 2000, 3000};
  for (auto _ : state) benchmark::DoNotOptimize(mapping::cron_approval(c));
}

void BM_MessageOf(benchmark::State& state) {
  mirbex::db::MessageRow row;
  row.id = "msg-1";
  row.conversation_id = "conv-1";
  row.type = "text";
  // The column holds JSON text, not the bare message. Escaped quotes and line breaks make it
  // longer than the text, while the byte rate below counts the requested text size only.
  row.content =
      mirbex::common::json::to_text(Json{{"content", text_of(static_cast<std::size_t>(state.range(0)))}});
  for (auto _ : state) benchmark::DoNotOptimize(mapping::message_of(row));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_CommandApproval)->Arg(256)->Arg(kMiB);
BENCHMARK(BM_EditApproval)->Arg(256)->Arg(kMiB);
BENCHMARK(BM_AgentInputApproval)->Arg(256)->Arg(kMiB);
BENCHMARK(BM_CommandApprovalText)->Arg(256)->Arg(kMiB);
BENCHMARK(BM_CardApproval)->Arg(256)->Arg(kMiB);
BENCHMARK(BM_MessageOf)->Arg(256)->Arg(kMiB);
