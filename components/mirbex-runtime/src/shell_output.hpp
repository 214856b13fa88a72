#pragma once
// A login shell's profile may print to standard output before (or after)
// the command it is asked to run. The command's own output is therefore
// framed by two markers, and only what lies between them counts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::runtime::shell_output {

inline constexpr std::string_view kBeginMarker = "__MIRBEX_SHELL_OUTPUT_BEGIN_7f3a__";
inline constexpr std::string_view kEndMarker = "__MIRBEX_SHELL_OUTPUT_END_7f3a__";

// The output cap of a login-shell probe, per stream: a profile's noise and the
// framed part (a PATH, an environment listing) stay far below it.
inline constexpr std::size_t kOutputCap = std::size_t{8} << 20;

// `command` framed: a line with the begin marker, the command's output, then
// the end marker.
inline std::string marked_command(std::string_view command) {
  std::string out = "printf '\\n%s\\n' ";
  out += kBeginMarker;
  out += "; ";
  out += command;
  out += "; printf '%s\\n' ";
  out += kEndMarker;
  return out;
}

// The output between the last begin marker and the end marker after it;
// nothing when either is missing.
inline std::optional<std::string_view> marked_part(std::string_view output) {
  std::string begin = "\n";
  begin += kBeginMarker;
  begin += "\n";
  const auto start = output.rfind(begin);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + begin.size();
  const auto end = output.find(kEndMarker, from);
  if (end == std::string_view::npos) return std::nullopt;
  return output.substr(from, end - from);
}

}  // namespace mirbex::runtime::shell_output
