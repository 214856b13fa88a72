/*
 * Downloads a standalone CPython build and the packages that go into it, and puts each in place
 * after its SHA-256 digest has matched. Specs come from the pinned tables; where a digest or
 * address is blank, the publisher's list fills it in, then the bytes are fetched, checked,
 * unpacked in a staging folder and moved or copied to their final place. Each install step starts
 * with a presence check that ends it early. The endpoint settings sit in one shared cell that is
 * read whenever an address is built. The interpreter has to come before the packages, because
 * replacing the Python root also drops whatever was installed inside the old one.
 */
#include "mirbex/runtime/python_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <system_error>

#include "archive_extract.hpp"
#include "cells.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/signal_leftovers.hpp"
#include "pinned_downloads.hpp"

namespace mirbex::runtime::python_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Both limits go to the one kind of client used here, for lists, packages and the interpreter
// archive alike, so the request limit must leave room for the largest of them.
constexpr std::chrono::seconds kPythonConnectLimit{20};
constexpr std::chrono::seconds kPythonRequestLimit{900};
// A release's SHA256SUMS lists every build of the release (some 150 KB);
// the index's JSON of a release, every file of it with its description.
constexpr std::size_t kPublishedListCap = std::size_t{4} << 20;
// How often a long download reports how far it got.
constexpr std::uint64_t kProgressStep = std::uint64_t{5} << 20;

// Built on first use, so a setting made early in start-up finds it ready. The raw values are kept
// here; defaults are added on reading, in python_endpoints.
SharedSetting<PythonEndpoints>& python_endpoints_cell() {
  static SharedSetting<PythonEndpoints> cell;
  return cell;
}

// The value set in the process wins, then the environment variable if https_base accepts it, then
// the official address. A rejected variable falls through to the official one without a word here,
// which is why the download steps call unusable_endpoint first.
std::string given_or(const std::string& given, const char* variable, std::string_view official) {
  if (!given.empty()) return given;
  if (auto base = https_base(std::getenv(variable))) return *base;
  return std::string(official);
}

// The address is fixed when the spec is built, so a later change of endpoints does not reach a
// spec already handed out.
WheelSpec index_wheel(const pinned::IndexFile& file) {
  std::string url;
  // Without a pinned path the URL stays empty, which with_published_digest takes as the sign to
  // ask the package index.
  if (const auto path = pinned::index_path_of(file.file); !path.empty())
    url = python_endpoints().package_files_base + std::string(path);
  return WheelSpec{std::string(file.package), std::string(file.version), std::move(url),
                   std::string(pinned::sha256_of(file.file)), std::string(file.file)};
}

// The package name as the index's addresses spell it: lower case, each run
// of "-", "_" and "." one "-".
std::string normalised_package(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // A separator is added only if the name so far does not end in one: "Foo_.Bar" becomes
      // "foo-bar", not "foo--bar".
      if (!out.ends_with('-')) out += '-';
    } else {
      // Plain ASCII arithmetic, so the result does not depend on the locale. The sum is an int,
      // hence the cast.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

// The name a refusal shows for an index file: its own, else its URL's last
// part.
std::string shown_name(const WheelSpec& file) {
  if (!file.file.empty()) return file.file;
  // A URL without a slash is shown whole. If the URL is empty too, the name is empty, and
  // index_listing answers that with nothing found.
  const auto slash = file.url.rfind('/');
  return slash == std::string::npos ? file.url : file.url.substr(slash + 1);
}

// A publisher's list read whole over verified https (redirects included);
// refused without a request when the publisher's address is not https.
asio::awaitable<std::expected<std::string, PythonRuntimeError>> read_published_list(std::string list,
                                                                                    std::string what) {
  // The list has no digest of its own to be checked against, so https is what ties it to its
  // publisher. The refusal names the file that was wanted, not the list.
  if (!list.starts_with("https://"))
    co_return std::unexpected(
        PythonRuntimeError::download(fmt::format("refusing {}: no pinned SHA-256 digest", what)));
  auto client = http_client::build_http_client(kPythonConnectLimit, kPythonRequestLimit);
  if (!client) co_return std::unexpected(PythonRuntimeError::download(client.error()));
  auto body = co_await client->get_bytes(std::move(list), kPublishedListCap, true);
  if (!body) co_return std::unexpected(PythonRuntimeError::download(std::move(body.error())));
  co_return std::move(*body);
}

// A publisher address set in the environment that cannot be used (not
// https) is refused aloud, never passed over for the official one: the
// refusal of the first such variable that the stage would use.
std::optional<PythonRuntimeError> unusable_endpoint(std::initializer_list<const char*> variables) {
  // The raw cell is read, not python_endpoints(): that one fills in defaults, and every base would
  // then look as if it had been set in the process.
  const auto given = python_endpoints_cell().get();
  for (const char* variable : variables) {
    const std::string_view name(variable);
    const bool set_here = (name == "MIRBEX_PYTHON_DIST_BASE" && !given.github_base.empty()) ||
                          (name == "MIRBEX_PYTHON_FILES_BASE" && !given.package_files_base.empty()) ||
                          (name == "MIRBEX_PYTHON_INDEX_BASE" && !given.index_base.empty());
    // A base set in the process wins in given_or, so the variable would not be used and a bad
    // value in it does no harm.
    if (set_here) continue;
    // Variables are tried in the order the caller lists them. The refusal is logged here as well
    // as returned, so it shows even if the caller drops the error.
    if (auto refused = unusable_base(variable)) {
      runtime_logger()->error("bundled Python download refused: {}", *refused);
      return PythonRuntimeError::download("refusing " + *refused);
    }
  }
  return std::nullopt;
}

// A full disk (or quota) named as such; any other failure with its text.
std::string write_failure(int code, const fs::path& file) {
  // With ENOSPC on "/data/py/.python-download" the text names the folder "/data/py" as the full
  // device and ".python-download" as the file being written.
  if (code == ENOSPC || code == EDQUOT)
    return fmt::format("no space left on the device holding {} (writing {})", file.parent_path().string(),
                       file.filename().string());
  // The code is an errno value, so the generic category gives its text.
  return fmt::format("cannot write {}: {}", file.string(), std::generic_category().message(code));
}

// Used when a list was read but gave no usable entry for the file; a failed read of the list keeps
// its own error.
PythonRuntimeError not_listed(std::string_view what, std::string_view list) {
  return PythonRuntimeError::download(
      fmt::format("refusing {}: no pinned SHA-256 digest (not listed in {})", what, list));
}

std::string python_minor_version() {
  // For a version "3.12.4" the dots are at 1 and 4, so the first four characters, "3.12", are
  // returned. With a single dot the second search gives npos and the whole version is returned.
  const auto first = kPythonVersion.find('.');
  const auto second = kPythonVersion.find('.', first + 1);
  return std::string(kPythonVersion.substr(0, second));
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string. The
  // caller treats a missing marker as "not installed", not as an error.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The meaning of text depends on the kind: a platform key, a reason, or for a checksum mismatch
// the expected digest. Only that last kind uses actual.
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
  // Reached when kind holds none of the values above. The switch has no default, so a kind added
  // without a case would end here with its bare text.
  return text;
}

// This one name serves as the last part of the address, as the key into the pinned digests and as
// the entry looked up in the publisher's list. All three must agree, so a change of spelling here
// breaks them together.
std::string PythonPlatformSpec::archive_name() const {
  return fmt::format("cpython-{}+{}-{}-install_only.tar.gz", kPythonVersion, kPythonRelease, target_triple);
}

// The base may have been redirected by a setting or the environment; the owner and repository part
// stays, so a replacement host has to keep the same layout.
std::string PythonPlatformSpec::official_download_url() const {
  return fmt::format("{}/astral-sh/python-build-standalone/releases/download/{}/{}",
                     python_endpoints().github_base, kPythonRelease, archive_name());
}

// Here the base stands for the repository itself, so no owner or repository is added. Trailing
// slashes are dropped first: "base//" and "base" give the same address.
std::string PythonPlatformSpec::mirror_download_url(std::string_view base) const {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/releases/download/{}/{}", base, kPythonRelease, archive_name());
}

// Holds release and target as well as version, so a rebuild of the same Python version, or a
// folder made for another platform, no longer matches and is replaced.
std::string PythonPlatformSpec::marker_text() const {
  return fmt::format("{}+{}-{}", kPythonVersion, kPythonRelease, target_triple);
}

// Replaces the whole set at once. A field left empty goes back to its environment variable or the
// official address.
void set_python_endpoints(PythonEndpoints endpoints) { python_endpoints_cell().set(std::move(endpoints)); }

PythonEndpoints python_endpoints() {
  // Works on a copy, so the filled-in values are not written back and the environment is read
  // again on each call.
  auto endpoints = python_endpoints_cell().get();
  endpoints.github_base = given_or(endpoints.github_base, "MIRBEX_PYTHON_DIST_BASE", "https://github.com");
  endpoints.package_files_base =
      given_or(endpoints.package_files_base, "MIRBEX_PYTHON_FILES_BASE", "https://files.pythonhosted.org");
  endpoints.index_base = given_or(endpoints.index_base, "MIRBEX_PYTHON_INDEX_BASE", "https://pypi.org");
  return endpoints;
}

// Follows the base of the official archive address and takes no account of
// MIRBEX_PYTHON_MIRROR_BASE: an archive taken from that mirror is still checked against this list.
std::string release_checksum_list_url() {
  return fmt::format("{}/astral-sh/python-build-standalone/releases/download/{}/SHA256SUMS",
                     python_endpoints().github_base, kPythonRelease);
}

// Only the package name is normalised; the version goes into the address as it stands.
std::string index_release_url(const WheelSpec& file) {
  return fmt::format("{}/pypi/{}/{}/json", python_endpoints().index_base, normalised_package(file.package),
                     file.version);
}

// Entries for other files are skipped, but any flaw in an entry for the wanted file ends the
// search with nullopt. The caller then refuses the download instead of working with a half-read
// entry.
std::optional<IndexListing> index_listing(std::string_view json_text, std::string_view file) {
  auto document = common::json::parse(json_text);
  // An empty name is refused up front, so that it cannot match an entry whose filename is empty.
  if (!document || !document->is_object() || file.empty()) return std::nullopt;
  const auto urls = document->find("urls");
  if (urls == document->end() || !urls->is_array()) return std::nullopt;
  std::optional<IndexListing> found;
  for (const auto& entry : *urls) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("filename");
    // The name must match exactly, case included.
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != file) continue;
    const auto digests = entry.find("digests");
    const auto url = entry.find("url");
    if (digests == entry.end() || !digests->is_object() || url == entry.end() || !url->is_string())
      return std::nullopt;
    const auto sha = digests->find("sha256");
    if (sha == digests->end() || !sha->is_string()) return std::nullopt;
    IndexListing listing;
    listing.sha256 = sha->get<std::string>();
    // Digests are compared later as text against lower-case hex, so an upper-case one from the
    // index would never match.
    for (auto& c : listing.sha256) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    // The file's path on the file host: https, "/packages/.../<file>".
    std::string_view address = url->get_ref<const std::string&>();
    if (!address.starts_with("https://")) return std::nullopt;
    address.remove_prefix(std::string_view("https://").size());
    const auto slash = address.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // What is left at this point looks like "host/packages/ab/x.whl": the slash is at 4 and
    // "/packages/ab/x.whl" is kept. The host is dropped, because the download goes to
    // package_files_base.
    listing.path = std::string(address.substr(slash));
    // The path is later joined to the base as plain text. So it must stay under "/packages/", end
    // in the very file asked for, and hold no "..", query, fragment, escape or backslash that
    // would make it lead somewhere else.
    if (!is_pinned_digest(listing.sha256) || !listing.path.starts_with("/packages/") ||
        !listing.path.ends_with("/" + std::string(file)) || listing.path.find("..") != std::string::npos ||
        listing.path.find_first_of("?#%\\") != std::string::npos)
      return std::nullopt;
    // A file listed twice is accepted if both digests agree, and the later path is then used. With
    // two different digests there is no telling which is right, so neither is taken.
    if (found && found->sha256 != listing.sha256) return std::nullopt;
    found = std::move(listing);
  }
  return found;
}

std::optional<PythonPlatformSpec> platform_spec(std::string_view key) {
  for (const auto& build : pinned::kPythonBuilds) {
    if (build.key == key) {
      // The digest is left blank at first, because its lookup needs archive_name(), which in turn
      // needs the target triple stored in the spec.
      PythonPlatformSpec spec{std::string(build.key), std::string(build.target_triple), {}};
      // If this stays empty, with_published_digest fetches the digest before the download.
      spec.sha256 = std::string(pinned::sha256_of(spec.archive_name()));
      return spec;
    }
  }
  // An unknown key is not an error at this level; fetch_and_extract turns it into an unsupported
  // platform.
  return std::nullopt;
}

std::vector<WheelSpec> common_wheels() {
  std::vector<WheelSpec> out;
  for (const auto& wheel : pinned::kCommonWheels) out.push_back(index_wheel(wheel));
  return out;
}

std::optional<WheelSpec> platform_wheel(std::string_view key) {
  for (const auto& entry : pinned::kPillowWheels) {
    // The first entry for the key is taken. No entry gives nullopt, and the caller decides what
    // the lack of a wheel means.
    if (entry.key == key) return index_wheel(entry.wheel);
  }
  return std::nullopt;
}

// A source archive, not a wheel: its modules lie under lib/yaml, so it goes through
// install_pyyaml_from and not install_wheel.
WheelSpec pyyaml_sdist() { return index_wheel(pinned::kPyyamlSdist); }

// The digests are compared as text, so the expected one must be spelled just as sha256_hex spells
// its result.
std::expected<void, PythonRuntimeError> verify_sha256(std::string_view bytes, std::string_view expected) {
  auto actual = sha256_hex(bytes);
  if (actual == expected) return {};
  return std::unexpected(PythonRuntimeError{PythonRuntimeError::Kind::ChecksumMismatch, std::string(expected),
                                            std::move(actual)});
}

namespace {

// The client of a pinned download, or the refusal of a file without a
// pinned digest.
std::expected<http_client::DownloadClient, PythonRuntimeError> pinned_client(const std::string& url,
                                                                             const std::string& sha256) {
  // Checked before a client is built, so a file without a digest causes no network traffic at all.
  if (!is_pinned_digest(sha256))
    return std::unexpected(
        PythonRuntimeError::download(fmt::format("refusing {}: no pinned SHA-256 digest", url)));
  auto client = http_client::build_http_client(kPythonConnectLimit, kPythonRequestLimit);
  if (!client) return std::unexpected(PythonRuntimeError::download(client.error()));
  return std::move(*client);
}

}  // namespace

// Holds the whole body in memory, which suits the packages; the much larger interpreter archive
// goes through fetch_verified_to_file.
asio::awaitable<std::expected<std::string, PythonRuntimeError>> fetch_verified(std::string url,
                                                                               std::string sha256) {
  auto client = pinned_client(url, sha256);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto body = co_await client->get_bytes(std::move(url), http_client::kPinnedDownloadCap);
  if (!body) co_return std::unexpected(PythonRuntimeError::download(std::move(body.error())));
  // The bytes leave this function only after the match, so a caller that gets a body can unpack it
  // without a check of its own.
  if (auto verified = verify_sha256(*body, sha256); !verified) co_return std::unexpected(verified.error());
  co_return std::move(*body);
}

asio::awaitable<std::expected<void, PythonRuntimeError>> fetch_verified_to_file(std::string url,
                                                                                std::string sha256,
                                                                                fs::path file,
                                                                                DownloadProgress progress) {
  // On failure, whatever has been written stays in the file. Removing it is up to the caller, as
  // fetch_and_extract_spec does.
  auto client = pinned_client(url, sha256);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The address is moved into the request below, and the later error texts still need it.
  const std::string shown = url;
  auto response = co_await client->get(std::move(url));
  if (!response)
    co_return std::unexpected(PythonRuntimeError::download(fmt::format(
        "error sending request for url ({}): {}", shown, http_client::failure_text(response.error()))));
  // Any status outside 200 to 299 is refused before the file is opened, so an error page does not
  // overwrite anything on disk.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(
        PythonRuntimeError::download(http_client::status_error_text(response->status(), shown)));
  // Written as it comes, to a file of the user's alone, and hashed on the
  // way: the archive is never held in memory whole.
  auto opened = common::open_private_file(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) co_return std::unexpected(PythonRuntimeError::extract(opened.error().to_string()));
  const common::UniqueFd out = std::move(*opened);
  // Freed by the smart pointer on every way out, including the early returns in the loop below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::size_t received = 0;
  std::optional<std::uint64_t> length;
  // The announced length is used for progress reports alone. Whether the body is complete is
  // decided by the digest.
  if (auto value = response->headers().get("content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // The whole value must be digits: "1200" gives 1200, while "12x" stops at the "x" and leaves
    // the length unknown.
    if (ec == std::errc() && end == value->data() + value->size()) length = n;
  }
  std::uint64_t reported = 0;
  for (;;) {
    std::expected<std::string, http::ClientError> chunk;
    chunk = co_await response->next_chunk();
    if (!chunk)
      co_return std::unexpected(PythonRuntimeError::download(fmt::format(
          "error reading a response body from ({}): {}", shown, http_client::failure_text(chunk.error()))));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    received += chunk->size();
    // Tested before the write, so the file does not grow past the cap even if the server sends
    // more than it announced.
    if (received > http_client::kPinnedDownloadCap)
      co_return std::unexpected(PythonRuntimeError::download(
          fmt::format("error reading a response body from ({}): larger than {} bytes", shown,
                      http_client::kPinnedDownloadCap)));
    if (auto written = common::write_fully(out.get(), *chunk); !written)
      co_return std::unexpected(PythonRuntimeError::download(write_failure(written.error(), file)));
    EVP_DigestUpdate(digest.get(), chunk->data(), chunk->size());
    // The first chunk is reported at once, since reported is still 0. If it was 16384 bytes, the
    // next report comes when received reaches 16384 + 5242880 = 5259264.
    if (progress && (reported == 0 || received - reported >= kProgressStep)) {
      reported = received;
      progress(received, length);
    }
  }
  // Some file systems report a full disk only when data is flushed. Asking here turns that into a
  // clear error before the archive is unpacked.
  if (::fsync(out.get()) != 0)
    co_return std::unexpected(PythonRuntimeError::download(write_failure(errno, file)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int size = 0;
  // The buffer fits any digest; size is set to the 32 bytes of SHA-256, so the hex text has 64
  // characters.
  EVP_DigestFinal_ex(digest.get(), sum.data(), &size);
  std::string actual = common::text::hex_encode(std::span<const std::uint8_t>(sum.data(), size));
  // The expected digest has to be in lower case already, as only the computed one is converted.
  if (common::text::ascii_lower(actual) != sha256)
    co_return std::unexpected(PythonRuntimeError{PythonRuntimeError::Kind::ChecksumMismatch,
                                                 std::move(sha256), common::text::ascii_lower(actual)});
  co_return std::expected<void, PythonRuntimeError>{};
}

asio::awaitable<std::expected<PythonPlatformSpec, PythonRuntimeError>> with_published_digest(
    PythonPlatformSpec spec) {
  // With a digest present there is no request, so a build with pinned digests does not depend on
  // the publisher's list being reachable.
  if (!spec.sha256.empty()) co_return spec;
  const std::string list = release_checksum_list_url();
  const std::string file = spec.archive_name();
  auto text = co_await read_published_list(list, file);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The list was requested for the release as a whole, so the archive's exact name picks out its
  // digest.
  auto digest = listed_digest(*text, file);
  if (!digest) co_return std::unexpected(not_listed(file, list));
  runtime_logger()->info("Python archive digest read from its publisher's list file={} list={}", file, list);
  spec.sha256 = std::move(*digest);
  co_return spec;
}

asio::awaitable<std::expected<WheelSpec, PythonRuntimeError>> with_published_digest(WheelSpec file) {
  // Both parts are needed: a pinned digest without an address still has to ask the index where the
  // file lies.
  if (!file.sha256.empty() && !file.url.empty()) co_return file;
  const std::string list = index_release_url(file);
  const std::string name = shown_name(file);
  auto text = co_await read_published_list(list, name);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto listing = index_listing(*text, name);
  if (!listing) co_return std::unexpected(not_listed(name, list));
  runtime_logger()->info("package digest read from the package index file={} list={}", name, list);
  // Only blanks are filled in. A pinned digest is kept even if the index gives another one, and a
  // download that differs from it then fails its check.
  if (file.sha256.empty()) file.sha256 = std::move(listing->sha256);
  // The index supplies the path and the configured base the host, so a redirected file host is
  // used for these files as well.
  if (file.url.empty()) file.url = python_endpoints().package_files_base + listing->path;
  co_return file;
}

asio::awaitable<std::expected<fs::path, PythonRuntimeError>> fetch_and_extract(fs::path staging,
                                                                               std::string key) {
  auto spec = platform_spec(key);
  // The lookup only read the key, so it is still whole and can be moved into the error.
  if (!spec) co_return std::unexpected(PythonRuntimeError::unsupported(std::move(key)));
  co_return co_await fetch_and_extract_spec(std::move(staging), std::move(*spec));
}

asio::awaitable<std::expected<fs::path, PythonRuntimeError>> fetch_and_extract_spec(
    fs::path staging, PythonPlatformSpec spec, DownloadProgress progress) {
  // The root, the download and the temporary trees all lie directly in staging. That keeps them on
  // one file system, where a folder can be swapped by renaming it.
  const fs::path python = staging / "python";
  // Kept beside the root rather than in it, so that it can be removed and written separately from
  // the swap of the folder.
  const fs::path marker = staging / ".python-version";
  const std::string expected_marker = spec.marker_text();
  std::error_code ec;
  // Both signs are needed: an interpreter without a matching marker may come from another release
  // or an install that stopped early, and is replaced.
  if (fs::exists(interpreter_path(python), ec)) {
    if (auto text = read_text_file(marker); text && common::trim_white_space(*text) == expected_marker)
      co_return python;
  }
  // Asked after the presence check, so a bad variable does not stop a Python that is already in
  // place.
  if (auto refused = unusable_endpoint({"MIRBEX_PYTHON_DIST_BASE"})) co_return std::unexpected(*refused);
  // The root in place stays usable until its replacement is downloaded,
  // verified and unpacked beside it; only then are the two swapped.
  std::string url = spec.official_download_url();
  // Only the archive's address changes; a mirror variable that is blank or all white space counts
  // as not set.
  if (const char* mirror = std::getenv("MIRBEX_PYTHON_MIRROR_BASE");
      mirror != nullptr && !common::trim_white_space(mirror).empty())
    url = spec.mirror_download_url(common::trim_white_space(mirror));
  // A digest the build pins wins; else the publisher's list gives it,
  // wherever the archive itself comes from.
  auto checked = co_await with_published_digest(std::move(spec));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  spec = std::move(*checked);
  runtime_logger()->info("downloading bundled Python version={} platform={} url={}", kPythonVersion, spec.key,
                         url);
  if (auto made = common::create_private_directories(staging); !made)
    co_return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
  const fs::path download = staging / ".python-download";
  // A signal that ends the command while it is written removes it too.
  const RemovedAtTermination leftover(download);
  // Called after a failed download and again as soon as unpacking is done. It has an error code of
  // its own, so a failed removal does not hide the real error.
  auto drop_download = [&download] {
    std::error_code ignored;
    fs::remove(download, ignored);
  };
  auto fetched = co_await fetch_verified_to_file(std::move(url), spec.sha256, download, std::move(progress));
  if (!fetched) {
    drop_download();
    co_return std::unexpected(fetched.error());
  }

  // Captures by reference, which holds because the coroutine waits for it to finish before its
  // locals go away.
  auto unpack = [&]() -> std::expected<fs::path, PythonRuntimeError> {
    std::error_code rc;
    // What an unpacking ended by a signal left half-made (the new tree, or
    // the old root between its move aside and its removal) goes first.
    std::vector<fs::path> half_made;
    // Names are gathered first and deleted afterwards, since deleting while the same folder is
    // being read makes the listing unreliable.
    for (fs::directory_iterator it(staging, rc), end; !rc && it != end; it.increment(rc)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".python-new-") || name.starts_with(".python-old-"))
        half_made.push_back(it->path());
    }
    for (const auto& path : half_made) fs::remove_all(path, rc);
    // A leftover that cannot be removed does not stop the install; the fresh stamp below gives the
    // new folders names of their own.
    rc.clear();
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    const fs::path fresh = staging / fmt::format(".python-new-{}", stamp);
    const fs::path old = staging / fmt::format(".python-old-{}", stamp);
    auto drop_fresh = [&fresh] {
      std::error_code ignored;
      fs::remove_all(fresh, ignored);
    };
    if (auto made = common::create_private_directories(fresh); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    auto done = extract_archive_file(download, fresh);
    // The archive is no longer needed whether extraction worked or not, and dropping it now frees
    // its space early.
    drop_download();
    if (!done) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(done.error()));
    }
    // The new tree is examined before the old one is touched, so an archive with another layout
    // leaves the present Python as it was.
    if (!fs::exists(interpreter_path(fresh / "python"), rc)) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(
          fmt::format("archive did not contain {}", interpreter_path(python).string())));
    }
    // The marker goes before the swap. If the process stops anywhere between here and the last
    // step, the next run finds no marker and installs again.
    fs::remove(marker, rc);
    std::error_code probe;
    // Looks at the entry itself and not at what a link points to, so even a dangling link named
    // "python" is moved out of the way.
    const bool had_root = fs::exists(fs::symlink_status(python, probe));
    rc.clear();
    // A folder cannot be renamed onto one that has contents, so the old root is moved aside first.
    if (had_root) fs::rename(python, old, rc);
    if (rc) {
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(rc.message()));
    }
    fs::rename(fresh / "python", python, rc);
    if (rc) {
      // Put the old root back where it was.
      std::error_code ignored;
      // The old interpreter works again after this, but its marker is already gone, so the next
      // run tries the download once more.
      if (had_root) fs::rename(old, python, ignored);
      drop_fresh();
      return std::unexpected(PythonRuntimeError::extract(rc.message()));
    }
    drop_fresh();
    // A failure here is not reported: the new root is in place, and the next unpacking clears the
    // old tree away.
    fs::remove_all(old, rc);
    // Written last, as the statement that everything before it succeeded.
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
  // The package's entry module serves as the presence marker; no version is compared.
  if (is_file_at(target / "__init__.py")) co_return std::expected<void, PythonRuntimeError>{};
  if (auto refused = unusable_endpoint({"MIRBEX_PYTHON_INDEX_BASE", "MIRBEX_PYTHON_FILES_BASE"}))
    co_return std::unexpected(*refused);
  auto checked = co_await with_published_digest(std::move(sdist));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  sdist = std::move(*checked);
  runtime_logger()->info("downloading bundled PyYAML version={}", kPyyamlVersion);
  auto bytes = co_await fetch_verified(sdist.url, sdist.sha256);
  if (!bytes) co_return std::unexpected(bytes.error());
  const fs::path staging = python / ".pyyaml-staging";
  auto install = [&]() -> std::expected<void, PythonRuntimeError> {
    std::error_code rc;
    // A folder left by an interrupted run would give sdist_root a second directory and make it
    // refuse the archive.
    fs::remove_all(staging, rc);
    if (auto made = common::create_private_directories(staging); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto done = extract_archive_bytes(*bytes, staging); !done)
      return std::unexpected(PythonRuntimeError::extract(done.error()));
    auto root = sdist_root(staging);
    if (!root) return std::unexpected(root.error());
    // These are the pure Python modules, so copying them is enough and the source archive's build
    // step is not run.
    const fs::path source = *root / "lib" / "yaml";
    if (!is_folder_at(source))
      return std::unexpected(
          PythonRuntimeError::extract(fmt::format("sdist did not contain {}", source.string())));
    // Only the parent is created here; the yaml folder itself is left to the copy below.
    if (auto made = common::create_private_directories(target.parent_path()); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto copied = managed_resources::materialize_directory(source, target); !copied)
      return std::unexpected(PythonRuntimeError::extract(copied.error().message()));
    return {};
  };
  // The result is held back until the staging folder has been removed, so success and failure
  // share the same clean-up.
  auto installed = co_await common::async::run_blocking(install);
  // Installed or refused, the unpacked source goes.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  co_return installed;
}

asio::awaitable<std::expected<void, PythonRuntimeError>> install_wheel(fs::path python, WheelSpec wheel) {
  const fs::path packages = site_packages(python);
  // Must equal the folder name inside the wheel: package "Foo" with version "1.2" gives
  // "Foo-1.2.dist-info". A different version in place does not match, so the wanted one is
  // installed over it.
  const fs::path marker = packages / fmt::format("{}-{}.dist-info", wheel.package, wheel.version);
  if (is_folder_at(marker)) co_return std::expected<void, PythonRuntimeError>{};
  if (auto refused = unusable_endpoint({"MIRBEX_PYTHON_INDEX_BASE", "MIRBEX_PYTHON_FILES_BASE"}))
    co_return std::unexpected(*refused);
  auto checked = co_await with_published_digest(std::move(wheel));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  wheel = std::move(*checked);
  runtime_logger()->info("downloading bundled wheel package={} version={}", wheel.package, wheel.version);
  auto bytes = co_await fetch_verified(wheel.url, wheel.sha256);
  if (!bytes) co_return std::unexpected(bytes.error());
  // Unpacked into a folder of its own first: a refused wheel (an entry
  // climbing out, a link, a full disk) leaves nothing in site-packages, not
  // even the presence marker that would make the next run skip it. A
  // complete one is moved in, entry by entry.
  const fs::path staging = python / ".wheel-staging";
  auto install = [&]() -> std::expected<void, PythonRuntimeError> {
    std::error_code rc;
    fs::remove_all(staging, rc);
    if (auto made = common::create_private_directories(staging); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    if (auto done = extract_archive_bytes(*bytes, staging); !done)
      return std::unexpected(PythonRuntimeError::extract(fmt::format("{}: {}", wheel.package, done.error())));
    // Without this check, a wheel whose metadata folder is named otherwise would be installed but
    // never recognised, and each run would download it again.
    if (!is_folder_at(staging / marker.filename()))
      return std::unexpected(
          PythonRuntimeError::extract(fmt::format("{} did not unpack {}", wheel.package, marker.string())));
    if (auto made = common::create_private_directories(packages); !made)
      return std::unexpected(PythonRuntimeError::extract(made.error().code().message()));
    std::vector<fs::path> entries;
    // Only names are kept, because the loop below joins them to both folders. They are collected
    // first, as the moves empty the folder being listed.
    for (fs::directory_iterator it(staging, rc), end; !rc && it != end; it.increment(rc))
      entries.push_back(it->path().filename());
    if (rc) return std::unexpected(PythonRuntimeError::extract(rc.message()));
    // The marker last: a wheel whose move stops half-way is installed again.
    std::ranges::stable_partition(entries, [&](const fs::path& name) { return name != marker.filename(); });
    for (const auto& name : entries) {
      // A folder with contents cannot be the target of a rename, so an entry of the same name is
      // removed first. It is replaced whole, not merged, and its absence is no error.
      fs::remove_all(packages / name, rc);
      // Staging lies inside the Python root, so this is normally a rename within one file system
      // and no copying is needed.
      if (!rc) fs::rename(staging / name, packages / name, rc);
      if (rc)
        return std::unexpected(
            PythonRuntimeError::extract(fmt::format("{}: {}", wheel.package, rc.message())));
    }
    return {};
  };
  auto installed = co_await common::async::run_blocking(install);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  co_return installed;
}

std::expected<fs::path, PythonRuntimeError> sdist_root(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  // A failed increment turns the iterator into the end iterator, so the loop can stop with an
  // error set. The test after the loop catches that.
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    // Loose files beside the top folder are ignored; only directories count.
    if (is_folder_at(it->path())) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(PythonRuntimeError::extract(ec.message()));
  // With none or several there is no sure root, and the error gives the number found.
  if (folders.size() == 1) return folders.front();
  return std::unexpected(PythonRuntimeError::extract(fmt::format(
      "sdist should unpack to exactly one directory, found {} in {}", folders.size(), folder.string())));
}

// The folder carries major and minor version only, such as "python3.12", so a patch release keeps
// the same path.
fs::path site_packages(const fs::path& python) {
  return python / "lib" / ("python" + python_minor_version()) / "site-packages";
}

}  // namespace mirbex::runtime::python_runtime
