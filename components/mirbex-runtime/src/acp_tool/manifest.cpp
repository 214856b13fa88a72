// The tool manifest, the installed package's description, the file checks
// of a tool root and the doctor rows.

#include <fmt/format.h>

#include <set>

#include "acp_internal.hpp"
#include "cells.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace mirbex::runtime::acp_tool_runtime {

namespace fs = std::filesystem;
namespace record = common::record;

// `path_entries` may be left out of a manifest; `entrypoint` has no default.
MIRBEX_RECORD(LocalArtifactManifest, MIRBEX_FIELD(entrypoint), MIRBEX_FIELD(path_entries).default_value());
MIRBEX_RECORD(InstalledPackageJson, MIRBEX_FIELD(name), MIRBEX_FIELD(main), MIRBEX_FIELD(bin).default_value(),
              MIRBEX_FIELD(exports).default_value());

std::string manifest_text(const LocalArtifactManifest& manifest) {
  return common::json::indent_compact(record::write_text(manifest));
}

namespace {

// A file's text; the failure is the system's text of the error.
std::expected<std::string, ManagedAcpToolError> read_text_file(const fs::path& path) {
  // Reads at most 16 MiB (16 << 20 = 16,777,216 bytes).
  auto text = common::read_private_file(path, 16u << 20);
  if (!text) {
    const auto& e = text.error();
    // Only the System kind carries a system error number in `e.error`; the other kinds are told by
    // their own text.
    if (e.kind == common::PrivateFileError::Kind::System)
      return std::unexpected(ManagedAcpToolError::io(std::error_code(e.error, std::system_category())));
    return std::unexpected(acp_error("{}", {quoted(e.to_string())}));
  }
  return std::move(*text);
}

// The first key given twice in any object of `text` (the record reader
// refuses repeats among a record's own fields only, not inside a value such
// as "bin").
class RepeatedKeyFinder : public nlohmann::json_sax<Json> {
 public:
  // Stays empty when no key repeats, and also when the text does not parse.
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object gets its own key set, so the same key in a nested or sibling object is no
    // repeat: {"name": 1, "bin": {"name": 2}} passes.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // There is a set to look in, as keys are reported only between start_object and end_object.
    // For {"bin": {"a": 1, "a": 2}} the second "a" is not inserted, and returning false stops the
    // parse with "a" recorded.
    if (!keys_.back().insert(k).second) {
      repeated = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A stack with the innermost open object last.
  std::vector<std::set<std::string>> keys_;
};

std::optional<std::string> repeated_key(std::string_view text) {
  RepeatedKeyFinder finder;
  Json::sax_parse(text, &finder);
  return finder.repeated;
}

// Reads the file at `path` as a record T; "{frame} failed for {path}:
// {reason}" when it is not one.
template <class T>
std::expected<T, ManagedAcpToolError> read_record_file(const fs::path& path, const char* what) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The record is read first and repeats are looked for only if that succeeds, so a syntax or
  // field error keeps its own message. Both kinds of failure leave through the same "parse ...
  // failed" error.
  auto parsed = record::read_text<T>(*text);
  if (parsed)
    if (auto key = repeated_key(*text))
      parsed = std::unexpected(record::ReadError{fmt::format("duplicate field `{}`", *key)});
  if (!parsed)
    return std::unexpected(
        acp_error("parse {} failed for {}: {}", {own(what), quoted(path), quoted(parsed.error().message)}));
  return std::move(*parsed);
}

// The pointer leads into `value` and is good only as long as that lives unchanged. Null stands for
// both a wrong type and an empty string.
const std::string* non_empty_string(const Json& value) {
  if (!value.is_string()) return nullptr;
  const auto& s = value.get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

}  // namespace

std::expected<InstalledPackageJson, ManagedAcpToolError> read_installed_package_json(const fs::path& path) {
  return read_record_file<InstalledPackageJson>(path, "installed package manifest");
}

// A string "bin" is used as it is. In an object the full package name is tried first, then the
// part after the last "/", then the first usable value: "@scope/tool" looks for "@scope/tool",
// then "tool". Empty or non-string values are passed over, so {"a": "", "b": "cli.js"} gives
// "cli.js" when neither name is a key.
std::expected<std::string, std::string> resolve_package_bin_entry(std::string_view package, const Json& bin) {
  if (const auto* s = non_empty_string(bin)) return *s;
  if (bin.is_object()) {
    const auto slash = package.rfind('/');
    const std::string short_name(slash == std::string_view::npos ? package : package.substr(slash + 1));
    for (const std::string& key : {std::string(package), short_name}) {
      if (auto it = bin.find(key); it != bin.end())
        if (const auto* s = non_empty_string(*it)) return *s;
    }
    // Json objects iterate in ascending byte order of their keys.
    for (const auto& [key, value] : bin.items())
      if (const auto* s = non_empty_string(value)) return *s;
  }
  return std::unexpected(fmt::format("package {} does not expose a usable bin entry", package));
}

// Describes the entry without checking that its file exists; validate_bridge_entrypoint does that.
std::expected<LocalArtifactManifest, ManagedAcpToolError> build_local_artifact_manifest(
    ManagedAcpTool tool, const fs::path& root) {
  const std::string_view package = npm_package(tool);
  auto installed = read_installed_package_json(package_json_path(root, package));
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto bin = resolve_package_bin_entry(installed->name, installed->bin);
  if (!bin) return std::unexpected(ManagedAcpToolError::plain(bin.error()));
  // Built on an empty root, so the manifest holds a relative path. validate_tool_root joins it to
  // whichever root it is given, which lets a tool folder be copied from a bundle and still
  // resolve.
  fs::path entry = package_root(fs::path(), package) / *bin;
  std::string text = entry.generic_string();
  // On POSIX systems a backslash is an ordinary character that generic_string leaves alone, so it
  // is replaced here: "dist\cli.js" becomes "dist/cli.js" on every platform.
  std::replace(text.begin(), text.end(), '\\', '/');
  return LocalArtifactManifest{std::move(text), {"node_modules/.bin"}};
}

// Takes the manifest from memory, so it can run before a manifest.json is written.
std::expected<void, ManagedAcpToolError> validate_bridge_entrypoint(const fs::path& root,
                                                                    const LocalArtifactManifest& manifest) {
  const fs::path entry = root / manifest.entrypoint;
  if (!is_file_at(entry))
    return std::unexpected(acp_error("resolved managed ACP entrypoint missing: {}", {quoted(entry)}));
  return {};
}

// For ClaudeAcp and the key "win32-x64" this gives
// node_modules/@anthropic-ai/claude-agent-sdk-win32-x64/claude.exe. Any other tool takes the codex
// layout, which needs the target triple as well.
fs::path platform_binary_path(ManagedAcpTool tool, const fs::path& root, const AcpPlatformSpec& spec) {
  fs::path binary = root / "node_modules";
  if (tool == ManagedAcpTool::ClaudeAcp) {
    binary = binary / "@anthropic-ai" / ("claude-agent-sdk-" + spec.platform_key) / "claude";
  } else {
    binary =
        binary / "@openai" / ("codex-" + spec.platform_key) / "vendor" / spec.target_triple / "bin" / "codex";
  }
  if (spec.platform_key.starts_with("win32-")) binary.replace_extension("exe");
  return binary;
}

std::expected<void, ManagedAcpToolError> validate_platform_binary(ManagedAcpTool tool, const fs::path& root,
                                                                  const AcpPlatformSpec& spec) {
  const fs::path binary = platform_binary_path(tool, root, spec);
  if (!is_file_at(binary))
    return std::unexpected(acp_error("expected managed {} platform binary missing: {}",
                                     {own(std::string(display_name(tool))), quoted(binary)}));
  return {};
}

// Looks at files only and starts no program, so ensure_managed_acp_tool_with_reporter can call it
// before taking the locks and again under them. A failure leaves the root as it was; removing it
// is up to the caller.
std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(
    ManagedAcpTool tool, const fs::path& root, const ManagedAcpToolProgressReporter* reporter) {
  emit_progress(reporter, progress_step(fmt::format("validating managed {} artifact under {}",
                                                    display_name(tool), root.string()),
                                        RuntimeStatusPhase::Validating));
  const fs::path manifest_path = root / "manifest.json";
  auto manifest = read_record_file<LocalArtifactManifest>(manifest_path, "local ACP manifest");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const fs::path entrypoint = root / manifest->entrypoint;
  if (!is_file_at(entrypoint))
    return std::unexpected(acp_error("managed ACP entrypoint missing: {}", {quoted(entrypoint)}));
  // Checked against the platform this process runs on, so a root prepared for another one fails
  // here.
  if (auto binary = validate_platform_binary(tool, root, platform_spec()); !binary)
    return std::unexpected(std::move(binary.error()));
  ResolvedManagedAcpTool resolved;
  resolved.version = std::string(pinned_version(tool));
  resolved.root = root;
  resolved.entrypoint = entrypoint;
  resolved.tool = tool;
  for (const auto& e : manifest->path_entries) {
    const fs::path p = root / e;
    std::error_code ec;
    // A listed folder that does not exist is dropped without failing the tool.
    if (fs::exists(p, ec)) resolved.path_entries.push_back(p);
  }
  // Ready is sent only after the checks have passed; a failure returns earlier and is left to the
  // caller to report.
  emit_progress(reporter, progress_step(fmt::format("managed {} artifact is ready", display_name(tool)),
                                        RuntimeStatusPhase::Ready));
  return resolved;
}

// Only looks and never installs. "local" means that a resource root holds a folder for this
// version and platform, found in the same order as activate_local_tool_source uses; its contents
// are not checked.
DoctorRow doctor_row(ManagedAcpTool tool) {
  const std::string name(tool_id(tool));
  const auto platform = platform_spec();
  auto root = tool_root(tool, platform);
  if (!root) return {name, "unavailable", root.error().message};
  const std::string not_installed = fmt::format("not installed (expected under {})", root->string());
  if (!entry_exists_at(*root)) {
    for (const auto& source : managed_resources::resource_roots()) {
      const fs::path candidate = bundle_tool_root(source.path, tool, platform);
      if (is_folder_at(candidate)) return {name, "local", candidate.string()};
    }
    return {name, "managed", not_installed};
  }
  auto resolved = validate_tool_root(tool, *root, nullptr);
  if (resolved) return {name, "managed", resolved->entrypoint.string()};
  // The root can vanish during validation, as a preparation in another process removes it first.
  // Asking again reports that as not installed rather than as a broken tool.
  if (!entry_exists_at(*root)) return {name, "managed", not_installed};
  return {name, "managed", fmt::format("{} (root: {})", resolved.error().message, root->string())};
}

std::vector<DoctorRow> doctor_snapshot() {
  std::vector<DoctorRow> rows;
  // One row per tool, in the order of kManagedAcpTools; a tool with a problem still gets its row.
  for (const auto tool : kManagedAcpTools) rows.push_back(doctor_row(tool));
  return rows;
}

}  // namespace mirbex::runtime::acp_tool_runtime
