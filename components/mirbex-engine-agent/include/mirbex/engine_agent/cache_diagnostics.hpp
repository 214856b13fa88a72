#pragma once
// Prompt-cache break diagnostics: fingerprints of the system prompt and the
// tool list before each request, and the cache figures of each response,
// tell a cache that keeps hitting from one broken by a changed prompt, a
// changed tool list or the cache's expiry.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/engine_types/tool.hpp"

namespace mirbex::engine_agent {

class OutputSink;

enum class CacheBreakCause : std::uint8_t { SystemPromptChanged, ToolsChanged, TtlExpiry, FirstRequest };
std::string_view to_string(CacheBreakCause cause);  // the enumerator's name

struct CacheCheck {
  enum class Kind : std::uint8_t { NoBreak, PartialBreak, FullMiss, NoRequest };
  Kind kind = Kind::NoRequest;
  CacheBreakCause cause = CacheBreakCause::FirstRequest;  // for the two break kinds
  double hit_rate = 0;                                    // cache-read tokens per input token
};

// One per engine, used from its own turn only.
class CacheBreakDetector {
 public:
  void record_request(std::string_view system_prompt, const std::vector<engine_types::ToolDef>& tools);
  // The same with the tools' fingerprint made before (tools_fingerprint),
  // for a caller that offers the same definitions request after request.
  void record_request(std::string_view system_prompt, std::uint64_t tools_fingerprint);
  // What record_request compares of a tool list: the names, texts, schemas
  // and deferred flags, in order.
  static std::uint64_t tools_fingerprint(const std::vector<engine_types::ToolDef>& tools);
  CacheCheck check_response(std::uint64_t input_tokens, std::uint64_t cache_read_tokens,
                            std::uint64_t cache_creation_tokens);

 private:
  struct Fingerprints {
    std::uint64_t system = 0;
    std::uint64_t tools = 0;
  };
  struct Usage {
    std::uint64_t input = 0;
    std::uint64_t read = 0;
    std::uint64_t creation = 0;
  };
  std::optional<Fingerprints> previous_;
  std::optional<Fingerprints> current_;
  std::optional<Usage> previous_usage_;
};

// What the user sees of one check: the hit rate as a notice when
// `cache_diagnostics` is on, a full miss always as an error.
void report_cache_check(OutputSink& output, const CacheCheck& check, bool cache_diagnostics);

}  // namespace mirbex::engine_agent
