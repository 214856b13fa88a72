/*
 * Feeds made-up token usage to the cache break detector and checks its verdict, the cause it names
 * and the line reported to the output sink. The detector works in pairs: record_request() notes
 * the system prompt and the tools, then check_response() judges the usage that came back. A
 * verdict rests on the pair before, so a test needs two rounds to see a break. The tools enter as
 * a list or as a fingerprint made earlier, and both must lead to the same verdict.
 */
#include "mirbex/engine_agent/cache_diagnostics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recording_sink.hpp"

namespace mirbex::engine_agent {
namespace {

using engine_types::ToolDef;
using Kind = CacheCheck::Kind;

// `deferred` changes only the second tool's flag, so two lists made with different arguments
// differ in nothing else.
std::vector<ToolDef> cache_test_tools(bool deferred = false) {
  return {ToolDef{"Read", "reads", Json{{"type", "object"}}, false},
          ToolDef{"Grep", "greps", Json{{"type", "object"}}, deferred}};
}

TEST(CacheBreakDetectorTest, NothingBeforeTheFirstRequest) {
  CacheBreakDetector d;
  // A response without a recorded request can't be judged. Its 50 read tokens must not become the
  // baseline, or the 0 read below would look like a loss.
  EXPECT_EQ(d.check_response(100, 50, 0).kind, Kind::NoRequest);
  d.record_request("sys", cache_test_tools());
  // The check before the request changed nothing: this is the first usage.
  const auto first = d.check_response(100, 0, 100);
  EXPECT_EQ(first.kind, Kind::NoBreak);
  EXPECT_EQ(first.hit_rate, 0);
  testing::RecordingSink sink;
  report_cache_check(sink, first, true);
  EXPECT_EQ(sink.infos, std::vector<std::string>{"Cache: 0% hit rate"});
}

// Two requests and responses; the second check's kind and cause.
TEST(CacheBreakDetectorTest, ClassifiesTheSecondResponse) {
  struct Case {
    const char* name;
    std::string second_system;
    bool second_deferred;
    std::uint64_t read1, create1, read2, create2;
    Kind kind;
    CacheBreakCause cause;
  };
  // The tolerated fall lies between 4% and 6%: 100000 to 96000 passes, 94000 is a partial break.
  // In "written, not read" the reads stay at 0, yet it is a full miss because the 5000 tokens
  // written before were not read back. Unchanged prompt and tools leave TtlExpiry as the cause.
  const Case cases[] = {
      {"fell by 4%", "sys", false, 100000, 0, 96000, 0, Kind::NoBreak, CacheBreakCause::FirstRequest},
      {"fell by 6%", "sys", false, 100000, 0, 94000, 0, Kind::PartialBreak, CacheBreakCause::TtlExpiry},
      {"no caching", "sys", false, 0, 0, 0, 0, Kind::NoBreak, CacheBreakCause::FirstRequest},
      {"written, not read", "sys", false, 0, 5000, 0, 5000, Kind::FullMiss, CacheBreakCause::TtlExpiry},
      {"prompt changed", "sys2", false, 100000, 0, 0, 100000, Kind::FullMiss,
       CacheBreakCause::SystemPromptChanged},
      {"deferred flag changed", "sys", true, 100000, 0, 0, 100000, Kind::FullMiss,
       CacheBreakCause::ToolsChanged},
      {"first reads", "sys", false, 0, 0, 50000, 0, Kind::NoBreak, CacheBreakCause::FirstRequest},
  };
  // The tools given as they are, or as the fingerprint made of them before
  // (as the engine records a request): the same verdicts.
  for (const bool made_before : {false, true}) {
    for (const auto& c : cases) {
      // A new detector for each case, since usage left from the case before would serve as its
      // baseline.
      CacheBreakDetector d;
      const auto record = [&](const std::string& system, const std::vector<ToolDef>& tools) {
        if (made_before) {
          d.record_request(system, CacheBreakDetector::tools_fingerprint(tools));
        } else {
          d.record_request(system, tools);
        }
      };
      record("sys", cache_test_tools());
      // The verdict is ignored here; the call is needed to store the first usage, which the second
      // one is measured against.
      d.check_response(200000, c.read1, c.create1);
      record(c.second_system, cache_test_tools(c.second_deferred));
      const auto check = d.check_response(200000, c.read2, c.create2);
      EXPECT_EQ(check.kind, c.kind) << c.name << " made_before=" << made_before;
      // The cause means nothing without a break, so the FirstRequest in the NoBreak rows is only a
      // filler.
      if (c.kind != Kind::NoBreak) {
        EXPECT_EQ(check.cause, c.cause) << c.name << " made_before=" << made_before;
      }
    }
  }
}

// Every part of a tool list the request carries changes its fingerprint;
// the same list made again does not.
TEST(CacheBreakDetectorTest, ToolsFingerprintFollowsEveryPartOfTheList) {
  const auto base = CacheBreakDetector::tools_fingerprint(cache_test_tools());
  EXPECT_EQ(CacheBreakDetector::tools_fingerprint(cache_test_tools()), base);
  struct Case {
    const char* name;
    std::function<void(std::vector<ToolDef>&)> change;
  };
  const Case cases[] = {
      {"name", [](auto& tools) { tools[0].name = "Write"; }},
      {"description", [](auto& tools) { tools[1].description = "searches"; }},
      {"schema", [](auto& tools) { tools[0].input_schema["required"] = Json::array({"path"}); }},
      {"deferred", [](auto& tools) { tools[0].deferred = true; }},
      {"order", [](auto& tools) { std::swap(tools[0], tools[1]); }},
      {"one less", [](auto& tools) { tools.pop_back(); }},
      {"none", [](auto& tools) { tools.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case changes its own new list, so every fingerprint differs from the base by that one
    // change.
    auto tools = cache_test_tools();
    c.change(tools);
    EXPECT_NE(CacheBreakDetector::tools_fingerprint(tools), base) << c.name;
  }
}

TEST(CacheBreakDetectorTest, FullMissOnTheFirstComparedRequestHasNoPreviousFingerprints) {
  CacheBreakDetector d;
  d.record_request("sys", {});
  // Ten tokens are written, so the next response is expected to read them back.
  d.check_response(10, 0, 10);
  // The usage of a response without a new request is compared with the
  // fingerprints of the one request there was.
  const auto check = d.check_response(10, 0, 0);
  EXPECT_EQ(check.kind, Kind::FullMiss);
  // Only one request was recorded, so there are no earlier fingerprints to compare with. The cause
  // is therefore FirstRequest and not TtlExpiry, although nothing changed.
  EXPECT_EQ(check.cause, CacheBreakCause::FirstRequest);
}

TEST(CacheBreakDetectorTest, Reports) {
  const CacheCheck no_break{Kind::NoBreak, CacheBreakCause::FirstRequest, 0.964};
  const CacheCheck partial{Kind::PartialBreak, CacheBreakCause::TtlExpiry, 0.47};
  const CacheCheck miss{Kind::FullMiss, CacheBreakCause::ToolsChanged, 0};
  testing::RecordingSink quiet;
  // With the last argument false the hit rate lines are left out, but a full miss is still
  // reported, as an error.
  for (const auto& c : {no_break, partial, miss, CacheCheck{}}) report_cache_check(quiet, c, false);
  EXPECT_TRUE(quiet.infos.empty());
  EXPECT_EQ(quiet.errors, std::vector<std::string>{"Cache full miss: ToolsChanged"});
  testing::RecordingSink loud;
  for (const auto& c : {no_break, partial}) report_cache_check(loud, c, true);
  // The rate is shown as a whole percentage, 0.964 as 96%, and the cause is added only for a
  // break.
  EXPECT_EQ(loud.infos,
            (std::vector<std::string>{"Cache: 96% hit rate", "Cache: 47% hit rate (cause: TtlExpiry)"}));
}

}  // namespace
}  // namespace mirbex::engine_agent
