/*
 * Turns the Node.js runtime's shared types into text, commands and errors, and parses semantic
 * versions. format_error fills one frame twice, so a NodeRuntimeError leaves it with two texts
 * built from the same parts. The values tests may replace sit in one process-wide cell: a
 * test_seams setter changes one field, and current_seams hands out the whole set. parse_semver
 * cuts off build metadata, then the pre-release, before it reads the three numbers. The path
 * checks at the end turn a file-system error into a plain false.
 */
#include "mirbex/runtime/node/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "cells.hpp"
#include "mirbex/runtime/node/test_seams.hpp"
#include "mirbex/runtime/spawn.hpp"
#include "node_internal.hpp"

namespace mirbex::runtime::node_runtime {

// Puts back the separators that parse_semver cuts off: 1.2.3 with pre "rc.1" and build "7" gives
// "1.2.3-rc.1+7".
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

const char* source_text(NodeRuntimeSource source) {
  return source == NodeRuntimeSource::Bundled ? "bundled" : "managed";
}

const char* tool_debug_name(NodeTool tool) {
  switch (tool) {
    case NodeTool::Node:
      return "Node";
    case NodeTool::Npm:
      return "Npm";
    case NodeTool::Npx:
      return "Npx";
  }
  // Reached only by a value outside the three enumerators. With no default in the switch, a
  // compiler can warn when a new enumerator lacks a case.
  return "Node";
}

ResolvedCommand ResolvedNodeRuntime::npm_command() const { return {npm_program.string(), npm_args, env}; }
ResolvedCommand ResolvedNodeRuntime::npx_command() const { return {npx_program.string(), npx_args, env}; }

ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime) {
  switch (tool) {
    case NodeTool::Npm:
      return runtime.npm_command();
    case NodeTool::Npx:
      return runtime.npx_command();
    case NodeTool::Node:
      break;
  }
  // Node gets no arguments and no environment of its own; runtime.env goes only with the npm and
  // npx commands.
  return {runtime.node.string(), {}, {}};
}

NodeRuntimeError NodeRuntimeError::plain(std::string text) { return {text, text}; }
NodeRuntimeError NodeRuntimeError::io_system(std::error_code code) { return plain(code.message()); }

Quoted quoted(const std::filesystem::path& path) { return {path.string()}; }
Quoted quoted(std::string text) { return {std::move(text)}; }

namespace detail {
NodeRuntimeError format_error(const char* frame, const std::vector<ErrorPart>& parts) {
  NodeRuntimeError out;
  std::string_view rest(frame);
  std::size_t next = 0;
  for (;;) {
    const auto at = rest.find("{}");
    // Surplus parts are dropped and a "{}" without a part stays as text, so a wrong count never
    // reads past the vector: "{} --version stopped: {}" with the single part "npm" gives "npm
    // --version stopped: {}".
    if (at == std::string_view::npos || next >= parts.size()) {
      out.message.append(rest);
      out.words.append(rest);
      break;
    }
    out.message.append(rest.substr(0, at));
    out.words.append(rest.substr(0, at));
    out.message += parts[next].shown;
    out.words += parts[next].words;
    ++next;
    // The search goes on behind the placeholder and never looks into an inserted part, so a path
    // that itself contains "{}" is kept as it is.
    rest.remove_prefix(at + 2);
  }
  return out;
}
}  // namespace detail

void emit_progress(const NodeRuntimeProgressReporter* reporter, NodeRuntimeProgress progress) {
  if (reporter != nullptr && *reporter) (*reporter)(std::move(progress));
}

NodeRuntimeProgress progress_step(std::string message, RuntimeStatusPhase phase) {
  NodeRuntimeProgress p;
  p.message = std::move(message);
  p.phase = phase;
  return p;
}

// --- test seams

namespace {
SharedSetting<Seams>& seam_cell() {
  // A local static is built on first use, so a setter or reader called during another file's
  // static initialisation still finds a constructed cell.
  static SharedSetting<Seams> cell;
  return cell;
}
}  // namespace

Seams current_seams() { return seam_cell().get(); }

std::chrono::milliseconds version_query_limit() {
  return current_seams().version_limit.value_or(spawn::kVersionQueryLimit);
}

namespace test_seams {
void set_official_base(std::optional<std::string> base) {
  seam_cell().update([&](Seams& s) { s.official_base = std::move(base); });
}
void set_pinned_digest(std::optional<std::string> sha256) {
  seam_cell().update([&](Seams& s) { s.pinned_digest = std::move(sha256); });
}
void set_version_query_limit(std::optional<std::chrono::milliseconds> limit) {
  seam_cell().update([&](Seams& s) { s.version_limit = limit; });
}
void set_lock_poll_interval(std::optional<std::chrono::milliseconds> interval) {
  seam_cell().update([&](Seams& s) { s.lock_poll = interval; });
}
void set_read_limit(std::optional<std::chrono::milliseconds> limit) {
  seam_cell().update([&](Seams& s) { s.read_limit = limit; });
}
}  // namespace test_seams

// --- semantic versions

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, const char* what) {
  if (part.empty()) return std::unexpected(fmt::format("empty {} version number", what));
  if (!std::all_of(part.begin(), part.end(), is_digit))
    return std::unexpected(fmt::format("unexpected character in {} version number", what));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently. For
    // 18446744073709551615 the last digit 5 gives the bound 1844674407370955161, which the value
    // so far equals, so it passes; a last digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> check_identifiers(std::string_view text, bool numeric_rules, const char* what) {
  if (text.empty()) return fmt::format("empty identifier in {}", what);
  std::size_t start = 0;
  // The "<=" lets a trailing dot be seen: for "rc." the second round starts at 3, the text's size,
  // finds an empty segment and fails.
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const auto id = text.substr(start, dot - start);
    if (id.empty()) return fmt::format("empty identifier segment in {}", what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return fmt::format("unexpected character in {}", what);
    // Only wholly numeric identifiers are held to this rule: "01" fails, while "0" and "0a1" pass.
    // Build metadata is checked without it, so "+001" is accepted.
    if (numeric_rules && id.size() > 1 && id[0] == '0' && std::all_of(id.begin(), id.end(), is_digit))
      return fmt::format("invalid leading zero in {} identifier", what);
    start = dot + 1;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  // The "+" must be cut first, since build metadata may contain "-": in "1.2.3+a-b" a search for
  // the dash first would take "b" for a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto bad = check_identifiers(v.build, false, "build metadata")) return std::unexpected(*bad);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto bad = check_identifiers(v.pre, true, "pre-release")) return std::unexpected(*bad);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos)
    return std::unexpected("unexpected end of input while parsing minor version number");
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::unexpected("unexpected end of input while parsing patch version number");
  auto major = parse_number(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // An entry whose status cannot be read, for example behind a folder without search permission,
  // counts as absent.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Needs no file system, so "/a/./b" and "/a/b" match even when neither exists. A link or a
  // trailing slash is settled only by the canonical forms below, and two failed lookups never
  // count as a match.
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace mirbex::runtime::node_runtime
