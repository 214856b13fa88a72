#pragma once
// The update check: whether a newer release of the server is published in
// its GitHub repository, and which download suits this machine.
//
//   POST /api/system/check-update  {"include_prerelease": bool, "repo": "owner/name"?}
//
// The repository is the request's `repo` (owner/name in GitHub's characters,
// else 400), else MIRBEX_GITHUB_REPO, else the server's own. At most five
// pages of 100 releases are read, each request within 15 s and the whole
// check within 60 s; tags are semantic versions (one leading "v" allowed),
// ordered with pre-releases and build metadata.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/system.hpp"
#include "mirbex/common/semver.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using api_types::system::UpdateCheckRequest;
using api_types::system::UpdateCheckResult;
using api_types::system::UpdateReleaseInfo;

inline constexpr std::string_view kDefaultReleaseRepo = "mirbex-ai/mirbex-desktop-builds";
inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";
inline constexpr std::chrono::seconds kReleasePageLimit{15};
inline constexpr std::chrono::seconds kUpdateCheckLimit{60};

// One release as GitHub lists it; other keys are ignored.
struct GitHubAsset {
  std::string name;
  std::uint64_t size = 0;
  std::string browser_download_url;
  std::optional<std::string> content_type;
};
struct GitHubRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::string html_url;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubAsset> assets;
};

namespace version {

// The request's repository when not empty, else MIRBEX_GITHUB_REPO when set
// and not empty, else the built-in default.
std::string resolve_repo(const std::optional<std::string>& requested);
// Whether `repo` is "owner/name" in GitHub's characters.
bool is_repo_name(std::string_view repo);
// A page of releases; the reader's error text when it is none.
std::expected<std::vector<GitHubRelease>, std::string> read_releases(std::string_view body);
// The newest release above `current` (drafts skipped, pre-releases only when
// allowed), with the first asset named for the platform and processor.
std::optional<UpdateReleaseInfo> find_best_release(const std::vector<GitHubRelease>& releases,
                                                   const common::semver::Version& current,
                                                   bool include_prerelease, std::string_view platform,
                                                   std::string_view arch);

}  // namespace version

class VersionCheckService {
 public:
  // `api_base`: the GitHub REST API root, without a trailing "/".
  VersionCheckService(std::string current_version, std::shared_ptr<http::HttpClient> client,
                      std::string api_base = std::string(kGitHubApiBase))
      : current_version_(std::move(current_version)),
        api_base_(std::move(api_base)),
        client_(std::move(client)) {}

  boost::asio::awaitable<SystemResult<UpdateCheckResult>> check_update(UpdateCheckRequest request) const;
  boost::asio::awaitable<SystemResult<std::vector<GitHubRelease>>> fetch_releases(std::string repo) const;

 private:
  std::string current_version_;
  std::string api_base_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace mirbex::system
