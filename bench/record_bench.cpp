// Reading and writing a typical record (about ten fields: strings, an
// optional, integers, an enumeration and a nested list of records) from text
// and from an in-memory value, compared with a plain DOM parse of the text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"

namespace bench_records {

using mirbex::common::AgentType;

// Defined and registered ahead of Conversation, which holds a vector of it.
struct Attachment {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};
MIRBEX_RECORD_DECL(Attachment);

struct Conversation {
  std::string id;
  std::string name;
  AgentType type = AgentType::Acp;
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint32_t message_count = 0;
  bool pinned = false;
  std::vector<Attachment> attachments;
};
MIRBEX_RECORD_DECL(Conversation);

MIRBEX_RECORD(Attachment, MIRBEX_FIELD(name), MIRBEX_FIELD(path), MIRBEX_FIELD(size));
// Names all ten members. A macro cannot look into the struct, so a new member has to be added to
// this list too.
MIRBEX_RECORD(Conversation, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(type), MIRBEX_FIELD(workspace),
              MIRBEX_FIELD(model), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(message_count), MIRBEX_FIELD(pinned).default_value(),
              MIRBEX_FIELD(attachments).default_value());

// One fixed value behind all the benchmarks, so their times describe the same record. model stays
// unset, so an optional is measured both with a value (workspace) and without one.
Conversation sample() {
  Conversation c;
  c.id = "0190a5b2-7c3e-7d4f-8a9b-0c1d2e3f4a5b";
  c.name = "Refactor the storage layer";
  c.type = AgentType::Mirbex;
  c.workspace = "/home/user/projects/storage";
  c.created_at = 1719830400000;
  c.updated_at = 1719834000000;
  c.message_count = 42;
  c.pinned = true;
  for (int i = 0; i < 4; ++i) {
    // Gives file0.rs to file3.rs with sizes 0, 1024, 2048 and 3072.
    c.attachments.push_back(
        {"file" + std::to_string(i) + ".rs", "/home/user/projects/storage/src/file.rs", 1024u * i});
  }
  return c;
}

}  // namespace bench_records

namespace {

using bench_records::Conversation;
namespace record = mirbex::common::record;

void BM_ReadText(benchmark::State& state) {
  // Made once, ahead of the timed loop, so the cost of writing stays out of the reading time.
  const std::string text = record::write_text(bench_records::sample());
  for (auto _ : state) benchmark::DoNotOptimize(record::read_text<Conversation>(text));
  // Iterations times text length lets the library report bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText);

// The same text read straight into a record (no tree of the text), a fresh
// record each time.
void BM_ReadTextInto(benchmark::State& state) {
  const std::string text = record::write_text(bench_records::sample());
  for (auto _ : state) {
    // Declared inside the loop so that nothing read in one pass remains for the next; its
    // construction and destruction are timed as well.
    Conversation out;
    benchmark::DoNotOptimize(record::read_text_into(text, out));
    // The result arrives through the reference, so the record needs its own guard against being
    // optimised away, besides the return value.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTextInto);

void BM_ReadJson(benchmark::State& state) {
  const mirbex::Json value = record::write_json(bench_records::sample());
  for (auto _ : state) benchmark::DoNotOptimize(record::read_json<Conversation>(value));
}
BENCHMARK(BM_ReadJson);

void BM_WriteText(benchmark::State& state) {
  const Conversation c = bench_records::sample();
  std::string out;
  for (auto _ : state) {
    // The string outlives the pass and clear() normally keeps its capacity, so later passes
    // measure formatting more than allocation.
    out.clear();
    record::write_text(out, c);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteText);

void BM_WriteJson(benchmark::State& state) {
  const Conversation c = bench_records::sample();
  for (auto _ : state) benchmark::DoNotOptimize(record::write_json(c));
}
BENCHMARK(BM_WriteJson);

// Stops at the tree: no record is filled, which is the extra work BM_ReadText has to account for.
void BM_DomParse(benchmark::State& state) {
  const std::string text = record::write_text(bench_records::sample());
  for (auto _ : state) benchmark::DoNotOptimize(mirbex::common::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DomParse);

// Parses into the type BM_ReadJson starts from, so the two times together approximate a two-step
// read from text to record.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = record::write_text(bench_records::sample());
  for (auto _ : state) benchmark::DoNotOptimize(mirbex::Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
