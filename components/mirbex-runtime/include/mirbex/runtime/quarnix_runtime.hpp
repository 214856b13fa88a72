#pragma once
// The office-document tool `quarnix`: finding an installed copy, and
// installing the pinned release for this platform into the runtime root
// (<root>/quarnix/quarnix-v1.0.148/quarnix) from the maker's download mirror
// or, failing that, its public release repository, verified by SHA-256.
//
// The executable appears under its final name only by a rename, so a reader
// never sees half a file. Installs, in this process or in others, take turns
// on a lock file in the install folder while they write `quarnix.partial`
// and rename it; one that finds the tool installed meanwhile keeps it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/runtime/io_error.hpp"

namespace mirbex::runtime::quarnix_runtime {

inline constexpr std::string_view kReleaseTag = "quarnix-v1.0.148";

struct QuarnixRuntimeError {
  enum class Kind { UnsupportedPlatform, RuntimeRootUnavailable, Download, ChecksumMismatch, Io };
  Kind kind = Kind::Download;
  std::string text;    // the platform, the error text, the expected digest or the I/O error's text
  std::string actual;  // ChecksumMismatch: the computed digest

  std::string message() const;
};

struct QuarnixAsset {
  std::string file;
  std::string sha256;
};

// The download hosts (settings; tests point them at a loopback server).
struct QuarnixSources {
  std::string mirror_base = "https://download.mirbex.app/mirbex/vendor/quarnix";
  std::string release_base = "https://github.com/mirbex/quarnix/releases/download";
};
void set_quarnix_sources(QuarnixSources sources);

// Test seam: the digest of every platform's asset (none: the build's pins).
// Nothing in the server calls it; it is not a setting.
namespace test_seams {
void set_pinned_digest(std::optional<std::string> sha256);
}  // namespace test_seams

std::optional<std::filesystem::path> install_dir();
std::optional<std::filesystem::path> existing_install();
// "quarnix" on the search path, else $LOCALAPPDATA/Quarnix/quarnix.exe or
// ~/.local/bin/quarnix when a file, else the managed install.
std::optional<std::filesystem::path> resolve_path();
std::optional<std::string> target_platform_key();
std::optional<QuarnixAsset> asset_for(std::string_view key);
std::vector<std::string> download_urls(std::string_view asset_file);
std::expected<void, QuarnixRuntimeError> verify_sha256(std::string_view bytes, std::string_view expected);
std::expected<void, IoError> make_executable(const std::filesystem::path& path);

boost::asio::awaitable<std::expected<std::filesystem::path, QuarnixRuntimeError>> ensure_installed();
// The same for a given asset (its digest) and list of URLs.
boost::asio::awaitable<std::expected<std::filesystem::path, QuarnixRuntimeError>> ensure_installed_from(
    QuarnixAsset asset, std::vector<std::string> urls);

}  // namespace mirbex::runtime::quarnix_runtime
