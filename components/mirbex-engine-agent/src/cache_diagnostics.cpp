#include "mirbex/engine_agent/cache_diagnostics.hpp"

#include <fmt/format.h>

#include "mirbex/common/json.hpp"
#include "mirbex/common/siphash.hpp"
#include "mirbex/engine_agent/output.hpp"

namespace mirbex::engine_agent {

std::string_view to_string(CacheBreakCause cause) {
  switch (cause) {
    case CacheBreakCause::SystemPromptChanged:
      return "SystemPromptChanged";
    case CacheBreakCause::ToolsChanged:
      return "ToolsChanged";
    case CacheBreakCause::TtlExpiry:
      return "TtlExpiry";
    case CacheBreakCause::FirstRequest:
      return "FirstRequest";
  }
  return {};
}

std::uint64_t CacheBreakDetector::tools_fingerprint(const std::vector<engine_types::ToolDef>& tools) {
  common::SipHasher13 tool_hash;
  for (const auto& tool : tools) {
    tool_hash.write(tool.name);
    tool_hash.write_u8(0xFF);
    tool_hash.write(tool.description);
    tool_hash.write_u8(0xFF);
    tool_hash.write(common::json::to_text(tool.input_schema));
    tool_hash.write_u8(0xFF);
    tool_hash.write_u8(tool.deferred ? 1 : 0);
  }
  return tool_hash.finish();
}

void CacheBreakDetector::record_request(std::string_view system_prompt,
                                        const std::vector<engine_types::ToolDef>& tools) {
  record_request(system_prompt, tools_fingerprint(tools));
}

void CacheBreakDetector::record_request(std::string_view system_prompt, std::uint64_t tools_fingerprint) {
  common::SipHasher13 system;
  system.write(system_prompt);
  system.write_u8(0xFF);
  previous_ = current_;
  current_ = Fingerprints{system.finish(), tools_fingerprint};
}

CacheCheck CacheBreakDetector::check_response(std::uint64_t input_tokens, std::uint64_t cache_read_tokens,
                                              std::uint64_t cache_creation_tokens) {
  if (!current_) return CacheCheck{};
  const auto rate = [&] {
    return input_tokens == 0 ? 0.0
                             : static_cast<double>(cache_read_tokens) / static_cast<double>(input_tokens);
  };
  CacheCheck check{CacheCheck::Kind::NoBreak, CacheBreakCause::FirstRequest, 0};
  if (previous_usage_) {
    const auto pr = previous_usage_->read;
    const auto pc = previous_usage_->creation;
    if (pr == 0) {
      if (pc != 0 && cache_read_tokens == 0) {
        check.kind = CacheCheck::Kind::FullMiss;
      } else if (pc != 0 || cache_read_tokens != 0 || cache_creation_tokens != 0) {
        check.hit_rate = rate();
      }
    } else if (cache_read_tokens == 0) {
      check.kind = CacheCheck::Kind::FullMiss;
    } else {
      check.hit_rate = rate();
      if (1.0 - static_cast<double>(cache_read_tokens) / static_cast<double>(pr) > 0.05) {
        check.kind = CacheCheck::Kind::PartialBreak;
      }
    }
  }
  if (check.kind == CacheCheck::Kind::FullMiss || check.kind == CacheCheck::Kind::PartialBreak) {
    if (!previous_) {
      check.cause = CacheBreakCause::FirstRequest;
    } else if (previous_->system != current_->system) {
      check.cause = CacheBreakCause::SystemPromptChanged;
    } else if (previous_->tools != current_->tools) {
      check.cause = CacheBreakCause::ToolsChanged;
    } else {
      check.cause = CacheBreakCause::TtlExpiry;
    }
  }
  previous_usage_ = Usage{input_tokens, cache_read_tokens, cache_creation_tokens};
  return check;
}

void report_cache_check(OutputSink& output, const CacheCheck& check, bool cache_diagnostics) {
  switch (check.kind) {
    case CacheCheck::Kind::NoBreak:
      if (cache_diagnostics) output.emit_info(fmt::format("Cache: {:.0f}% hit rate", check.hit_rate * 100));
      break;
    case CacheCheck::Kind::PartialBreak:
      if (cache_diagnostics) {
        output.emit_info(
            fmt::format("Cache: {:.0f}% hit rate (cause: {})", check.hit_rate * 100, to_string(check.cause)));
      }
      break;
    case CacheCheck::Kind::FullMiss:
      output.emit_error(fmt::format("Cache full miss: {}", to_string(check.cause)));
      break;
    case CacheCheck::Kind::NoRequest:
      break;
  }
}

}  // namespace mirbex::engine_agent
