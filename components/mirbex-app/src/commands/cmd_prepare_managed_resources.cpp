#include "commands/cmd_prepare_managed_resources.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "bootstrap/startup_signals.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/signal_leftovers.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::app {

namespace {

namespace py = runtime::python_runtime;
namespace acp = runtime::acp_tool_runtime;

constexpr std::string_view kSubcommand = "prepare-managed-resources";

CliBoundaryError stage_failure(std::string_view stage) {
  return CliBoundaryError(CliBoundaryCode::CliPrepareManagedResourcesFailed, std::string(kSubcommand),
                          "failed to prepare managed resources")
      .with_field("stage", std::string(stage));
}

CliBoundaryError with_detail(const BundleOutput& output, std::string_view stage, std::string_view text) {
  output.err(fmt::format("{} stage={} detail: {}\n", kSubcommand, stage, text));
  return stage_failure(stage);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool is_valid_utf8(std::string_view text) { return common::text::utf8_lossy(text) == text; }

// "downloading bundled Python (12MB / 60MB)", as the Node.js download says it.
std::string download_progress_text(std::string_view what, std::uint64_t received,
                                   std::optional<std::uint64_t> length) {
  constexpr std::uint64_t kMb = 1024 * 1024;
  if (length && *length != 0)
    return fmt::format("downloading {} ({}MB / {}MB)", what, received / kMb, *length / kMb);
  return fmt::format("downloading {} ({}MB)", what, received / kMb);
}

// A folder the run made that holds nothing goes; one with content stays.
void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec)
    fs::remove(folder, ec);
}

// The Python stages; gives the prepared Python root, none when this build
// has no bundled Python, or the failure.
asio::awaitable<std::expected<std::optional<fs::path>, CliBoundaryError>> python_stages(
    fs::path work, const PythonBundleSources& sources, const BundleOutput& output) {
  using Outcome = std::expected<std::optional<fs::path>, CliBoundaryError>;
  if (!sources.platform_key) {
    output.err(fmt::format("prepare-managed-resources: no bundled Python for {}, skipping\n",
                           runtime::build_platform_name()));
    co_return Outcome(std::nullopt);
  }
  if (!sources.runtime)
    co_return std::unexpected(prepare_managed_resources_error_with_detail(
        output, "python.prepare", py::PythonRuntimeError::unsupported(*sources.platform_key)));
  // The work folder beside the bundle is treated as the bundle is: a link in
  // its place, or in the place of a folder it writes into, is removed as a
  // link and never written through.
  const fs::path beside = work.has_parent_path() ? work.parent_path() : fs::path(".");
  auto clear_work = [&] {
    return runtime::managed_resources::clear_links_below(beside, beside / work.filename() / "python");
  };
  auto cleared = co_await common::async::run_blocking(clear_work);
  if (!cleared)
    co_return std::unexpected(
        prepare_managed_resources_error_with_detail(output, "python.prepare", cleared.error()));
  py::DownloadProgress progress;
  if (output.progress) {
    progress = [&output](std::uint64_t received, std::optional<std::uint64_t> length) {
      output.progress(
          fmt::format("{}: {}\n", kSubcommand, download_progress_text("bundled Python", received, length)));
    };
  }
  std::expected<fs::path, py::PythonRuntimeError> root;
  root = co_await py::fetch_and_extract_spec(work, *sources.runtime, std::move(progress));
  if (!root)
    co_return std::unexpected(
        prepare_managed_resources_error_with_detail(output, "python.prepare", root.error()));
  auto clear_packages = [&] {
    return runtime::managed_resources::clear_links_below(*root, py::site_packages(*root) / "yaml");
  };
  cleared = co_await common::async::run_blocking(clear_packages);
  if (!cleared)
    co_return std::unexpected(
        prepare_managed_resources_error_with_detail(output, "python.packages", cleared.error()));
  // A package refused leaves nothing of the run's Python behind: the
  // unpacked runtime goes with the work folder.
  auto refused = [&](std::string_view stage, const py::PythonRuntimeError& error) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return std::unexpected(prepare_managed_resources_error_with_detail(output, stage, error));
  };
  std::expected<void, py::PythonRuntimeError> packages;
  packages = co_await py::install_pyyaml_from(*root, sources.pyyaml);
  if (!packages) co_return refused("python.packages", packages.error());
  if (!sources.platform_wheel)
    co_return refused("python.wheels", py::PythonRuntimeError::unsupported(*sources.platform_key));
  std::vector<py::WheelSpec> wheels = sources.wheels;
  wheels.push_back(*sources.platform_wheel);
  for (auto& wheel : wheels) {
    std::expected<void, py::PythonRuntimeError> installed;
    installed = co_await py::install_wheel(*root, std::move(wheel));
    if (!installed) co_return refused("python.wheels", installed.error());
  }
  co_return Outcome(std::move(*root));
}

// Ends once SIGINT, SIGTERM or SIGHUP comes (its number in `caught`). From
// then on the process's own handlers are back: a second signal ends the
// process at once, taking the download it writes with it.
asio::awaitable<void> until_stop_signal(asio::signal_set& signals, int& caught) {
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  caught = signal;
  boost::system::error_code ignored;
  signals.clear(ignored);
  runtime::remove_leftovers_at_termination();
}

// What a stopped run leaves half-made goes: every staging folder of the
// bundle (the run is the bundle's only writer) and the Python work folder
// beside it. Called once the run has unwound, its children ended.
void remove_staging_of_stopped_run(const fs::path& bundle) {
  const fs::path staging = bundle / ".staging";
  std::error_code ec;
  if (fs::symlink_status(staging, ec).type() == fs::file_type::directory) {
    std::vector<fs::path> left;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path());
    for (const auto& path : left) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    remove_if_empty(staging);
  }
  std::error_code ignored;
  fs::remove_all(args_data_dir_staging(bundle), ignored);
}

}  // namespace

PythonBundleSources PythonBundleSources::pinned() {
  PythonBundleSources sources;
  sources.platform_key = runtime::target_platform_key();
  if (sources.platform_key) {
    sources.runtime = py::platform_spec(*sources.platform_key);
    sources.platform_wheel = py::platform_wheel(*sources.platform_key);
  }
  sources.pyyaml = py::pyyaml_sdist();
  sources.wheels = py::common_wheels();
  return sources;
}

BundleOutput BundleOutput::standard() {
  return BundleOutput{[](std::string_view text) { write_all(STDOUT_FILENO, text); },
                      [](std::string_view text) { write_all(STDERR_FILENO, text); },
                      [](std::string_view text) { write_all(STDERR_FILENO, text); }};
}

fs::path beside_bundle(const fs::path& bundle, std::string_view suffix) {
  const fs::path last = bundle.filename();
  const std::string text = last.string();
  if (text.empty() || text == "." || text == "..") return bundle / ("mr" + std::string(suffix));
  const std::string name = (is_valid_utf8(text) ? text : std::string("mr")) + std::string(suffix);
  return bundle.parent_path() / name;
}

fs::path args_data_dir_staging(const fs::path& bundle) { return beside_bundle(bundle, "-python-staging"); }

CliBoundaryError prepare_managed_resources_error_with_detail(const BundleOutput& output,
                                                             std::string_view stage,
                                                             const py::PythonRuntimeError& error) {
  return with_detail(output, stage, error.message());
}
CliBoundaryError prepare_managed_resources_error_with_detail(const BundleOutput& output,
                                                             std::string_view stage,
                                                             const acp::ManagedAcpToolError& error) {
  return with_detail(output, stage, error.message);
}
CliBoundaryError prepare_managed_resources_error_with_detail(
    const BundleOutput& output, std::string_view stage,
    const runtime::node_runtime::NodeRuntimeError& error) {
  return with_detail(output, stage, error.message);
}
CliBoundaryError prepare_managed_resources_error_with_detail(const BundleOutput& output,
                                                             std::string_view stage,
                                                             const runtime::IoError& error) {
  return with_detail(output, stage, error.message());
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources(
    PrepareManagedResourcesArgs args, PythonBundleSources sources, BundleOutput output) {
  const fs::path bundle = args.bundle_out;
  // The bundle folder, when this run made it, goes again if the run ends
  // without a bundle and left it empty (a download that failed first).
  struct MadeFolder {
    fs::path folder;
    bool made = false;
    ~MadeFolder() {
      if (made) remove_if_empty(folder);
    }
  } made_folder{bundle};
  {
    std::error_code ec;
    made_folder.made = !fs::exists(fs::symlink_status(bundle, ec));
    fs::create_directories(bundle, ec);
    if (ec || !fs::is_directory(bundle, ec)) co_return std::unexpected(stage_failure("output.create"));
  }

  // A download of Node.js says how far it got on the progress lines.
  runtime::node_runtime::NodeRuntimeProgressReporter node_progress;
  if (output.progress) {
    node_progress = [&output](runtime::node_runtime::NodeRuntimeProgress step) {
      if (step.phase == runtime::node_runtime::RuntimeStatusPhase::Downloading && step.message)
        output.progress(fmt::format("{}: {}\n", kSubcommand, *step.message));
    };
  }
  std::expected<runtime::node_runtime::ResolvedNodeRuntime, runtime::node_runtime::NodeRuntimeError> node;
  node = co_await runtime::node_runtime::ensure_node_runtime_with_reporter(output.progress ? &node_progress
                                                                                           : nullptr);
  if (!node)
    co_return std::unexpected(
        prepare_managed_resources_error_with_detail(output, "node.prepare", node.error()));
  const std::string node_name = node->root.filename().string();
  if (node_name.empty() || node_name == "." || node_name == ".." || !is_valid_utf8(node_name))
    co_return std::unexpected(stage_failure("node.layout"));
  auto export_node = [&] {
    return runtime::managed_resources::export_node_runtime_to_root(bundle, node->root, node_name);
  };
  auto node_folder = co_await common::async::run_blocking(export_node);
  if (!node_folder)
    co_return std::unexpected(
        prepare_managed_resources_error_with_detail(output, "node.export", node_folder.error()));

  const fs::path work = args_data_dir_staging(bundle);
  std::expected<std::optional<fs::path>, CliBoundaryError> python;
  python = co_await python_stages(work, sources, output);
  if (!python) {
    // What a failed stage wrote stays for the next run; a work folder it
    // left empty goes.
    remove_if_empty(work);
    co_return std::unexpected(std::move(python.error()));
  }
  std::optional<fs::path> python_folder;
  if (*python) {
    auto export_python = [&] {
      auto copied = runtime::managed_resources::export_python_runtime_to_root(bundle, **python);
      if (copied) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
      }
      return copied;
    };
    auto copied = co_await common::async::run_blocking(export_python);
    if (!copied)
      co_return std::unexpected(
          prepare_managed_resources_error_with_detail(output, "python.export", copied.error()));
    python_folder = std::move(*copied);
  }

  // The summary comes once everything is prepared: a run that fails says
  // only how it failed.
  std::string summary = fmt::format("Prepared managed resources under {}\n  node   -> {}\n", bundle.string(),
                                    node_folder->string());
  if (python_folder) summary += fmt::format("  python -> {}\n", python_folder->string());

  const auto platform = acp::platform_spec();
  const fs::path kept_logs = beside_bundle(bundle, "-npm-logs");
  for (const auto tool : acp::kManagedAcpTools) {
    std::expected<acp::ResolvedManagedAcpTool, acp::ManagedAcpToolError> prepared;
    prepared = co_await acp::prepare_managed_acp_tool_to_root(bundle, tool, kept_logs);
    // Each tool's staging folder is gone by now; their parent goes once
    // empty, whatever the outcome: the bundle holds only what it ships.
    remove_if_empty(bundle / ".staging");
    if (!prepared)
      co_return std::unexpected(
          prepare_managed_resources_error_with_detail(output, "acp.prepare", prepared.error()));
    summary += fmt::format("  {} -> {}\n", acp::tool_id(tool),
                           acp::bundle_tool_root(bundle, tool, platform).string());
  }
  output.out(summary);
  made_folder.made = false;
  co_return 0;
}

namespace {

asio::awaitable<std::expected<int, CliBoundaryError>> run_until_stopped_on_strand(
    PrepareManagedResourcesArgs args, PythonBundleSources sources, BundleOutput output) {
  const fs::path bundle = args.bundle_out;
  asio::signal_set signals(co_await asio::this_coro::executor);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals.add(signal, ec);
  }
  std::optional<std::expected<int, CliBoundaryError>> done;
  int caught = 0;
  auto running = common::async::keeping(
      run_prepare_managed_resources(std::move(args), std::move(sources), output), done);
  auto stopping = until_stop_signal(signals, caught);
  std::size_t first = 0;
  first = co_await common::async::first_to_end(std::move(running), std::move(stopping));
  if (first == 0 && done) co_return std::move(*done);
  // The run has unwound: every child it started (npm, a check) has ended
  // with its whole job, and what it was writing is no longer written.
  auto remove_staging = [&bundle] { remove_staging_of_stopped_run(bundle); };
  co_await common::async::run_blocking(remove_staging);
  output.err(fmt::format(
      "{}: stopped by {} before the bundle was finished; the programs it started have ended and its "
      "staging folders are removed\n",
      kSubcommand, signal_name(caught)));
  co_return 128 + caught;
}

}  // namespace

asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources_until_stopped(
    PrepareManagedResourcesArgs args, PythonBundleSources sources, BundleOutput output) {
  // The run and the wait for a signal resume on one strand, one at a time:
  // on the runtime's threads, the stop's cancel emitted on the thread that
  // took the signal was lost now and then (the run then never ended), when
  // two threads alone ran everything.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, run_until_stopped_on_strand(std::move(args), std::move(sources), std::move(output)),
      asio::use_awaitable);
}

}  // namespace mirbex::app
