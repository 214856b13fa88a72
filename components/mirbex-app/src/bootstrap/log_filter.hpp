#pragma once
// Log filters: a comma-separated list of directives, each a level ("trace",
// "debug", "info", "warn", "error", "off") for every target, "target=level",
// or a bare target (every level of it). A target directive covers the target
// and every target below it ("a" covers "a::b"); the most specific one
// decides, and a later directive for the same target replaces an earlier one.
// A target that no directive covers is off unless a level directive applies.

#include <spdlog/common.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::app {

class LogFilter {
 public:
  // Skips directives it cannot read and names each in `skipped`.
  static LogFilter parse_lenient(std::string_view text, std::vector<std::string>* skipped);
  // Fails on the first directive it cannot read, with its text.
  static std::expected<LogFilter, std::string> parse_strict(std::string_view text);

  // The lowest level let through for `target` (off: nothing).
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const {
    const auto threshold = level_for(target);
    return threshold != spdlog::level::off && level >= threshold;
  }
  // The lowest level any directive lets through.
  spdlog::level::level_enum lowest() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  void add(Directive directive);
  std::vector<Directive> directives_;
};

// The filter texts of the three sinks for a level text (the option
// `log-level`, or "info").
std::string output_filter_text(std::string_view level_text);
std::string backend_file_filter_text(std::string_view level_text);
std::string engine_file_filter_text(std::string_view level_text);

}  // namespace mirbex::app
