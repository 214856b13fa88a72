#pragma once
// The Python runtime of the managed-resources bundle: the pinned CPython
// build (python-build-standalone 20260901, CPython 3.12.14) downloaded and
// verified by SHA-256, unpacked into a staging folder (a marker file
// `.python-version`, written last, says the unpack is complete), PyYAML 6.0.3
// from its source distribution and the pinned wheels installed into its
// site-packages; at run time the bin folder of the bundle's copy.
//
// Every download is held whole in memory and verified before anything is
// written. A digest the build pins wins; without one, the digest is the one
// the file's publisher lists for that exact file name, read over verified
// https from the publisher's own address, never from a mirror: the
// SHA256SUMS of the Python builds' release, the package index's JSON API for
// its files. A file with neither is refused before it is downloaded.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// One file of the package index.
struct WheelSpec {
  std::string package;
  std::string version;
  std::string url;     // empty: the path the index lists for `file`, on the file host
  std::string sha256;  // empty: the digest the index lists for `file`
  std::string file;    // its name on the index
};

// The addresses the downloads and their digests come from (settings; tests
// point them at loopback servers). An empty field takes its environment
// variable's https address, else the official one:
//   github_base         MIRBEX_PYTHON_DIST_BASE   https://github.com
//       the Python builds' releases and each release's SHA256SUMS
//   package_files_base  MIRBEX_PYTHON_FILES_BASE  https://files.pythonhosted.org
//       the package index's file host (which may be a mirror: it serves the
//       files, never their digests)
//   index_base          MIRBEX_PYTHON_INDEX_BASE  https://pypi.org
//       the package index, whose JSON API lists each file's digest
struct PythonEndpoints {
  std::string github_base;
  std::string package_files_base;
  std::string index_base;
};
void set_python_endpoints(PythonEndpoints endpoints);
// The addresses in effect, every field filled.
PythonEndpoints python_endpoints();

// The list of digests the Python builds' publisher serves beside the
// release: <github>/astral-sh/python-build-standalone/releases/download/<release>/SHA256SUMS
std::string release_checksum_list_url();
// The package index's JSON API of one release of the file's package:
// <index>/pypi/<normalised package name>/<version>/json
std::string index_release_url(const WheelSpec& file);

// What the index's JSON API text of a release lists for exactly `file`: its
// sha256 and the path of its URL ("/packages/.../<file>"). None when the
// text is not such a document, does not list the file, lists it twice with
// two digests, or with a digest or path of another form.
struct IndexListing {
  std::string sha256;
  std::string path;
};
std::optional<IndexListing> index_listing(std::string_view json_text, std::string_view file);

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
// What a long download reports as it goes: the bytes received so far and
// the length the publisher gave, if any.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> length)>;

// The same streamed into `file` (created 0600), hashed on the way: memory
// stays flat whatever the size. A full disk fails with "no space left on the
// device holding ...". The caller removes the file. `progress`, when given,
// hears of the first bytes and of every 5 MiB after them.
boost::asio::awaitable<std::expected<void, PythonRuntimeError>> fetch_verified_to_file(
    std::string url, std::string sha256, std::filesystem::path file, DownloadProgress progress = {});
// The spec with the digest its publisher lists for its archive when the
// build pins none (the spec as given when it does).
boost::asio::awaitable<std::expected<PythonPlatformSpec, PythonRuntimeError>> with_published_digest(
    PythonPlatformSpec spec);
// The index file with what the build does not pin (its digest, its path on
// the file host) taken from the index's own listing.
boost::asio::awaitable<std::expected<WheelSpec, PythonRuntimeError>> with_published_digest(WheelSpec file);
// <staging>/python, unpacked and marked; reused without a download when the
// interpreter exists and the marker matches.
boost::asio::awaitable<std::expected<std::filesystem::path, PythonRuntimeError>> fetch_and_extract(
    std::filesystem::path staging, std::string key);
// The same for a given platform spec.
boost::asio::awaitable<std::expected<std::filesystem::path, PythonRuntimeError>> fetch_and_extract_spec(
    std::filesystem::path staging, PythonPlatformSpec spec, DownloadProgress progress = {});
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
