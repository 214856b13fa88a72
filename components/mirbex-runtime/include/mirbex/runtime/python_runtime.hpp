#pragma once
// The Python runtime of the managed-resources bundle: the pinned CPython
// build (python-build-standalone 20260901, CPython 3.12.14) downloaded and
// verified by SHA-256, unpacked into a staging folder (a marker file
// `.python-version`, written last, says the unpack is complete), PyYAML 6.0.3
// from its source distribution and the pinned wheels installed into its
// site-packages; at run time the bin folder of the bundle's copy.
//
// Every download is held whole in memory and verified before anything is
// written. A source whose pinned digest is not known is refused.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::runtime::python_runtime {

inline constexpr std::string_view kPythonVersion = "3.12.14";
inline constexpr std::string_view kPythonRelease = "20260901";
inline constexpr std::string_view kPyyamlVersion = "6.0.3";

struct PythonRuntimeError {
  enum class Kind { UnsupportedPlatform, Download, ChecksumMismatch, Extract };
  Kind kind = Kind::Download;
  std::string text;    // the platform, the error text, or the expected digest
  std::string actual;  // ChecksumMismatch: the computed digest

  std::string message() const;
  static PythonRuntimeError unsupported(std::string platform) {
    return {Kind::UnsupportedPlatform, std::move(platform), {}};
  }
  static PythonRuntimeError download(std::string text) { return {Kind::Download, std::move(text), {}}; }
  static PythonRuntimeError extract(std::string text) { return {Kind::Extract, std::move(text), {}}; }
};

struct PythonPlatformSpec {
  std::string key;
  std::string target_triple;
  std::string sha256;

  // cpython-3.12.14+20260901-<triple>-install_only.tar.gz
  std::string archive_name() const;
  // <github>/astral-sh/python-build-standalone/releases/download/<release>/<archive>
  std::string official_download_url() const;
  // <base less trailing "/">/releases/download/<release>/<archive>
  std::string mirror_download_url(std::string_view base) const;
  // 3.12.14+20260901-<triple>
  std::string marker_text() const;
};

struct WheelSpec {
  std::string package;
  std::string version;
  std::string url;
  std::string sha256;
};

// The hosts the downloads come from (settings; tests point them at a
// loopback server).
struct PythonEndpoints {
  std::string github_base = "https://github.com";
  std::string package_files_base = "https://files.pythonhosted.org";
};
void set_python_endpoints(PythonEndpoints endpoints);
PythonEndpoints python_endpoints();

std::optional<PythonPlatformSpec> platform_spec(std::string_view key);
// pypdf, reportlab, charset_normalizer, in this order.
std::vector<WheelSpec> common_wheels();
// The platform's pillow wheel.
std::optional<WheelSpec> platform_wheel(std::string_view key);
// The PyYAML source distribution's URL and digest.
WheelSpec pyyaml_sdist();

std::expected<void, PythonRuntimeError> verify_sha256(std::string_view bytes, std::string_view expected);

boost::asio::awaitable<std::expected<std::string, PythonRuntimeError>> fetch_verified(std::string url,
                                                                                      std::string sha256);
// <staging>/python, unpacked and marked; reused without a download when the
// interpreter exists and the marker matches.
boost::asio::awaitable<std::expected<std::filesystem::path, PythonRuntimeError>> fetch_and_extract(
    std::filesystem::path staging, std::string key);
// The same for a given platform spec.
boost::asio::awaitable<std::expected<std::filesystem::path, PythonRuntimeError>> fetch_and_extract_spec(
    std::filesystem::path staging, PythonPlatformSpec spec);
boost::asio::awaitable<std::expected<void, PythonRuntimeError>> install_pyyaml(std::filesystem::path python);
// The same from a given source distribution.
boost::asio::awaitable<std::expected<void, PythonRuntimeError>> install_pyyaml_from(
    std::filesystem::path python, WheelSpec sdist);
boost::asio::awaitable<std::expected<void, PythonRuntimeError>> install_wheel(std::filesystem::path python,
                                                                              WheelSpec wheel);

std::expected<std::filesystem::path, PythonRuntimeError> sdist_root(const std::filesystem::path& folder);
std::filesystem::path site_packages(const std::filesystem::path& python);
std::filesystem::path interpreter_path(const std::filesystem::path& python);

// <bundle>/python/bin of the first bundle root whose bin/python3 is a file
// (Bundled mode only).
std::optional<std::filesystem::path> bundled_bin_dir();

}  // namespace mirbex::runtime::python_runtime
