#pragma once
// prepare-managed-resources: writes, for this build's platform, the managed
// runtimes the server otherwise downloads at run time into one folder, the
// bundle, from which packaging takes them:
//
//   <bundle>/node/<runtime folder>   the managed Node.js runtime
//   <bundle>/python                  CPython with PyYAML and the pinned wheels
//   <bundle>/acp/<tool>/<version>/<platform>   each ACP bridge tool
//
// Stages run one after another and the first failure ends the run (nothing
// already written is undone); the Python stages work in a folder beside the
// bundle, removed once the Python root is copied in, or when a package is
// refused. The summary ("Prepared managed resources under ...") goes to
// standard output once everything is prepared; a failure prints only its
// detail line, on standard error. A log that npm names in its failure is
// kept beside the bundle (<bundle>-npm-logs) and the detail names it there.
// Each tool is prepared in a staging folder of <bundle>/.staging that goes
// once the tool is done; what an earlier run stopped by a signal left there
// is removed before the tools are prepared, so a finished bundle holds
// nothing half-made; a run stopped by SIGINT, SIGTERM or SIGHUP removes its
// own before it exits.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/process_report.hpp"
#include "commands/cli.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"
#include "mirbex/runtime/io_error.hpp"
#include "mirbex/runtime/node/types.hpp"
#include "mirbex/runtime/python_runtime.hpp"

namespace mirbex::app {

// What the Python stages download, with the digests they check: the build's
// pinned files by default; tests give files and digests of their own.
struct PythonBundleSources {
  std::optional<std::string> platform_key;  // none: this build has no bundled Python
  std::optional<runtime::python_runtime::PythonPlatformSpec> runtime;  // none: the key has no build
  runtime::python_runtime::WheelSpec pyyaml;
  std::vector<runtime::python_runtime::WheelSpec> wheels;            // platform-independent, in order
  std::optional<runtime::python_runtime::WheelSpec> platform_wheel;  // pillow of the key

  static PythonBundleSources pinned();
};

// Where the summary and the detail lines go (standard output and error by
// default), and the progress lines of long downloads (standard error by
// default; none when not set).
struct BundleOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> progress;

  static BundleOutput standard();
};

// A folder named after the bundle: the bundle's last component (as UTF-8,
// else "mr") followed by `suffix`, beside the bundle; inside it when the
// path has no last component.
std::filesystem::path beside_bundle(const std::filesystem::path& bundle, std::string_view suffix);
// The Python work folder: beside_bundle(bundle, "-python-staging").
std::filesystem::path args_data_dir_staging(const std::filesystem::path& bundle);

// Writes "prepare-managed-resources stage=<stage> detail: <text>" to `err`
// and gives the stage's failure.
CliBoundaryError prepare_managed_resources_error_with_detail(
    const BundleOutput& output, std::string_view stage,
    const runtime::python_runtime::PythonRuntimeError& error);
CliBoundaryError prepare_managed_resources_error_with_detail(
    const BundleOutput& output, std::string_view stage,
    const runtime::acp_tool_runtime::ManagedAcpToolError& error);
CliBoundaryError prepare_managed_resources_error_with_detail(
    const BundleOutput& output, std::string_view stage, const runtime::node_runtime::NodeRuntimeError& error);
CliBoundaryError prepare_managed_resources_error_with_detail(const BundleOutput& output,
                                                             std::string_view stage,
                                                             const runtime::IoError& error);

boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources(
    PrepareManagedResourcesArgs args, PythonBundleSources sources = PythonBundleSources::pinned(),
    BundleOutput output = BundleOutput::standard());

// The command as the executable runs it: run_prepare_managed_resources,
// stopped by SIGINT, SIGTERM or SIGHUP. A stop cancels the run, whose
// children (npm and the checks, each with its whole job) end with it; once
// it has unwound, every staging folder of the bundle and the Python work
// folder are removed, one line on `err` says so, and the exit status is
// 128 and the signal's number (143 for SIGTERM). A second signal ends the
// process at once.
boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources_until_stopped(
    PrepareManagedResourcesArgs args, PythonBundleSources sources = PythonBundleSources::pinned(),
    BundleOutput output = BundleOutput::standard());

}  // namespace mirbex::app
