#include "mirbex/runtime/python_runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "archive_extract.hpp"
#include "cells.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/platform.hpp"
#include "pinned_downloads.hpp"

namespace mirbex::runtime::python_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kPythonConnectLimit{20};
constexpr std::chrono::seconds kPythonRequestLimit{900};

SharedSetting<PythonEndpoints>& python_endpoints_cell() {
  static SharedSetting<PythonEndpoints> cell;
  return cell;
}

WheelSpec index_wheel(const pinned::IndexFile& file) {
  std::string url;
  if (const auto path = pinned::index_path_of(file.file); !path.empty())
    url = python_endpoints().package_files_base + std::string(path);
  return WheelSpec{std::string(file.package), std::string(file.version), std::move(url),
                   std::string(pinned::sha256_of(file.file))};
}

std::string python_minor_version() {
  const auto first = kPythonVersion.find('.');
  const auto second = kPythonVersion.find('.', first + 1);
  return std::string(kPythonVersion.substr(0, second));
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string PythonRuntimeError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return fmt::format("no bundled Python for platform `{}`", text);
    case Kind::Download:
      return fmt::format("failed to download Python: {}", text);
    case Kind::ChecksumMismatch:
      return fmt::format("Python archive checksum mismatch: expected {}, got {}", text, actual);
    case Kind::Extract:
      return fmt::format("failed to extract Python: {}", text);
  }
  return text;
}

std::string PythonPlatformSpec::archive_name() const {
  return fmt::format("cpython-{}+{}-{}-install_only.tar.gz", kPythonVersion, kPythonRelease, target_triple);
}

std::string PythonPlatformSpec::official_download_url() const {
  return fmt::format("{}/astral-sh/python-build-standalone/releases/download/{}/{}",
                     python_endpoints().github_base, kPythonRelease, archive_name());
}

std::string PythonPlatformSpec::mirror_download_url(std::string_view base) const {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/releases/download/{}/{}", base, kPythonRelease, archive_name());
}

std::string PythonPlatformSpec::marker_text() const {
  return fmt::format("{}+{}-{}", kPythonVersion, kPythonRelease, target_triple);
}

void set_python_endpoints(PythonEndpoints endpoints) { python_endpoints_cell().set(std::move(endpoints)); }

PythonEndpoints python_endpoints() { return python_endpoints_cell().get(); }

std::optional<PythonPlatformSpec> platform_spec(std::string_view key) {
  for (const auto& build : pinned::kPythonBuilds) {
    if (build.key == key) {
      PythonPlatformSpec spec{std::string(build.key), std::string(build.target_triple), {}};
      spec.sha256 = std::string(pinned::sha256_of(spec.archive_name()));
      return spec;
    }
  }
  return std::nullopt;
}

std::vector<WheelSpec> common_wheels() {
  std::vector<WheelSpec> out;
  for (const auto& wheel : pinned::kCommonWheels) out.push_back(index_wheel(wheel));
  return out;
}

std::optional<WheelSpec> platform_wheel(std::string_view key) {
  for (const auto& entry : pinned::kPillowWheels) {
    if (entry.key == key) return index_wheel(entry.wheel);
  }
  return std::nullopt;
}

WheelSpec pyyaml_sdist() { return index_wheel(pinned::kPyyamlSdist); }

std::expected<void, PythonRuntimeError> verify_sha256(std::string_view bytes, std::string_view expected) {
  auto actual = sha256_hex(bytes);
  if (actual == expected) return {};
  return std::unexpected(PythonRuntimeError{PythonRuntimeError::Kind::ChecksumMismatch, std::string(expected),
                                            std::move(actual)});
}

asio::awaitable<std::expected<std::string, PythonRuntimeError>> fetch_verified(std::string url,
                                                                               std::string sha256) {
  if (!is_pinned_digest(sha256))
    co_return std::unexpected(
        PythonRuntimeError::download(fmt::format("refusing {}: no pinned SHA-256 digest", url)));
  auto client = http_client::build_http_client(kPythonConnectLimit, kPythonRequestLimit);
  if (!client) co_return std::unexpected(PythonRuntimeError::download(client.error()));
  auto body = co_await client->get_bytes(std::move(url), http_client::kPinnedDownloadCap);
  if (!body) co_return std::unexpected(PythonRuntimeError::download(std::move(body.error())));
  if (auto verified = verify_sha256(*body, sha256); !verified) co_return std::unexpected(verified.error());
  co_return std::move(*body);
}

asio::awaitable<std::expected<fs::path, PythonRuntimeError>> fetch_and_extract(fs::path staging,
                                                                               std::string key) {
  auto spec = platform_spec(key);
  if (!spec) co_return std::unexpected(PythonRuntimeError::unsupported(std::move(key)));
  co_return co_await fetch_and_extract_spec(std::move(staging), std::move(*spec));
}

asio::awaitable<std::expected<fs::path, PythonRuntimeError>> fetch_and_extract_spec(fs::path staging,
                                                                                    PythonPlatformSpec spec) {
  const fs::path python = staging / "python";
  const fs::path marker = staging / ".python-version";
  const std::string expected_marker = spec.marker_text();
  std::error_code ec;
  if (fs::exists(interpreter_path(python), ec)) {
    if (auto text = read_text_file(marker); text && common::trim_white_space(*text) == expected_marker)
      co_return python;
  }
  // The root in place stays usable until its replacement is downloaded,
  // verified and unpacked beside it; only then are the two swapped.
  std::string url = spec.official_download_url();
  if (const char* mirror = std::getenv("MIRBEX_PYTHON_MIRROR_BASE");
      mirror != nullptr && !common::trim_white_space(mirror).empty())
    url = spec.mirror_download_url(common::trim_white_space(mirror));
  runtime_logger()->info("downloading bundled Python version={} platform={} url={}", kPythonVersion, spec.key,
                         url);
  auto bytes = co_await fetch_verified(std::move(url), spec.sha256);
  if (!bytes) co_return std::unexpected(bytes.error());

  auto unpack = [&]() -> std::expected<fs::path, PythonRuntimeError> {
    std::error_code rc;
    if (auto made = common::create_private_directories(staging); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    const fs::path fresh = staging / fmt::format(".python-new-{}", stamp);
    const fs::path old = staging / fmt::format(".python-old-{}", stamp);
    auto drop_fresh = [&fresh] {
      std::error_code ignored;
      fs::remove_all(fresh, ignored);
    };
    if (auto made = common::create_private_directories(fresh); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto done = extract_archive_bytes(*bytes, fresh); !done) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(done.error()));
    }
    if (!fs::exists(interpreter_path(fresh / "python"), rc)) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(
          fmt::format("archive did not contain {}", interpreter_path(python).string())));
    }
    fs::remove(marker, rc);
    std::error_code probe;
    const bool had_root = fs::exists(fs::symlink_status(python, probe));
    rc.clear();
    if (had_root) fs::rename(python, old, rc);
    if (rc) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(rc.message()));
    }
    fs::rename(fresh / "python", python, rc);
    if (rc) {
      // Put the old root back where it was.
      std::error_code ignored;
      if (had_root) fs::rename(old, python, ignored);
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(rc.message()));
    }
    drop_fresh();
    fs::remove_all(old, rc);
    if (!common::replace_private_file(marker, expected_marker))
      return std::unexpected(PythonRuntimeError::extract("cannot write " + marker.string()));
    return python;
  };
  co_return co_await common::async::run_blocking(unpack);
}

asio::awaitable<std::expected<void, PythonRuntimeError>> install_pyyaml(fs::path python) {
  co_return co_await install_pyyaml_from(std::move(python), pyyaml_sdist());
}

asio::awaitable<std::expected<void, PythonRuntimeError>> install_pyyaml_from(fs::path python,
                                                                             WheelSpec sdist) {
  const fs::path target = site_packages(python) / "yaml";
  if (is_file_at(target / "__init__.py")) co_return std::expected<void, PythonRuntimeError>{};
  runtime_logger()->info("downloading bundled PyYAML version={}", kPyyamlVersion);
  auto bytes = co_await fetch_verified(sdist.url, sdist.sha256);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto install = [&]() -> std::expected<void, PythonRuntimeError> {
    const fs::path staging = python / ".pyyaml-staging";
    std::error_code rc;
    fs::remove_all(staging, rc);
    if (auto made = common::create_private_directories(staging); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto done = extract_archive_bytes(*bytes, staging); !done)
      return std::unexpected(PythonRuntimeError::extract(done.error()));
    auto root = sdist_root(staging);
    if (!root) return std::unexpected(root.error());
    const fs::path source = *root / "lib" / "yaml";
    if (!is_folder_at(source))
      return std::unexpected(
          PythonRuntimeError::extract(fmt::format("sdist did not contain {}", source.string())));
    if (auto made = common::create_private_directories(target.parent_path()); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto copied = managed_resources::materialize_directory(source, target); !copied)
      return std::unexpected(PythonRuntimeError::extract(copied.error().message()));
    fs::remove_all(staging, rc);
    return {};
  };
  co_return co_await common::async::run_blocking(install);
}

asio::awaitable<std::expected<void, PythonRuntimeError>> install_wheel(fs::path python, WheelSpec wheel) {
  const fs::path packages = site_packages(python);
  const fs::path marker = packages / fmt::format("{}-{}.dist-info", wheel.package, wheel.version);
  if (is_folder_at(marker)) co_return std::expected<void, PythonRuntimeError>{};
  runtime_logger()->info("downloading bundled wheel package={} version={}", wheel.package, wheel.version);
  auto bytes = co_await fetch_verified(wheel.url, wheel.sha256);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto install = [&]() -> std::expected<void, PythonRuntimeError> {
    if (auto made = common::create_private_directories(packages); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto done = extract_archive_bytes(*bytes, packages); !done)
      return std::unexpected(PythonRuntimeError::extract(fmt::format("{}: {}", wheel.package, done.error())));
    if (!is_folder_at(marker))
      return std::unexpected(
          PythonRuntimeError::extract(fmt::format("{} did not unpack {}", wheel.package, marker.string())));
    return {};
  };
  co_return co_await common::async::run_blocking(install);
}

std::expected<fs::path, PythonRuntimeError> sdist_root(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_folder_at(it->path())) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(PythonRuntimeError::extract(ec.message()));
  if (folders.size() == 1) return folders.front();
  return std::unexpected(PythonRuntimeError::extract(fmt::format(
      "sdist should unpack to exactly one directory, found {} in {}", folders.size(), folder.string())));
}

fs::path site_packages(const fs::path& python) {
  return python / "lib" / ("python" + python_minor_version()) / "site-packages";
}

}  // namespace mirbex::runtime::python_runtime
