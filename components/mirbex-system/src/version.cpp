// The update check: repository, release pages, release choice.

#include "mirbex/system/version.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/system/sysinfo.hpp"
#include "outbound.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

MIRBEX_RECORD_DECL(GitHubAsset);
MIRBEX_RECORD(GitHubAsset, MIRBEX_FIELD(name), MIRBEX_FIELD(size), MIRBEX_FIELD(browser_download_url),
              MIRBEX_FIELD(content_type).default_none());
MIRBEX_RECORD_DECL(GitHubRelease);
MIRBEX_RECORD(GitHubRelease, MIRBEX_FIELD(tag_name), MIRBEX_FIELD(name).default_none(),
              MIRBEX_FIELD(body).default_none(), MIRBEX_FIELD(html_url),
              MIRBEX_FIELD(published_at).default_none(), MIRBEX_FIELD(prerelease), MIRBEX_FIELD(draft),
              MIRBEX_FIELD(assets));

namespace {

constexpr std::size_t kPerPage = 100;
constexpr int kMaxPages = 5;

bool owner_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool name_char(char c) { return owner_char(c) || c == '_' || c == '.'; }

std::vector<std::string_view> platform_words(std::string_view platform) {
  if (platform == "win32") return {"win", "windows"};
  if (platform == "linux") return {"linux"};
  if (platform == "darwin") return {"darwin", "macos", "mac", "osx"};
  return {};
}

std::vector<std::string_view> arch_words(std::string_view arch) {
  if (arch == "arm64") return {"arm64", "aarch64"};
  if (arch == "x64") return {"x64", "x86_64", "amd64"};
  return {};
}

bool holds_any(const std::string& text, const std::vector<std::string_view>& words) {
  for (const auto word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::optional<common::semver::Version> tag_version(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  auto parsed = common::semver::parse_version(tag);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Whether the reply's "link" header announces a next page.
bool has_next_page(const http::Headers& headers) {
  for (const auto& value : headers.get_all("link")) {
    bool visible = true;
    for (const char c : value)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') visible = false;
    if (visible && value.find("rel=\"next\"") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

namespace version {

bool is_repo_name(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo.substr(0, slash);
  const auto name = repo.substr(slash + 1);
  if (owner.empty() || owner.size() > 39 || name.empty() || name.size() > 100) return false;
  if (name == "." || name == "..") return false;
  for (const char c : owner)
    if (!owner_char(c)) return false;
  for (const char c : name)
    if (!name_char(c)) return false;
  return true;
}

std::string resolve_repo(const std::optional<std::string>& requested) {
  if (requested && !requested->empty()) return *requested;
  if (const char* env = std::getenv("MIRBEX_GITHUB_REPO"); env != nullptr && *env != '\0') return env;
  return std::string(kDefaultReleaseRepo);
}

std::expected<std::vector<GitHubRelease>, std::string> read_releases(std::string_view body) {
  auto read = common::record::read_text<std::vector<GitHubRelease>>(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::optional<UpdateReleaseInfo> find_best_release(const std::vector<GitHubRelease>& releases,
                                                   const common::semver::Version& current,
                                                   bool include_prerelease, std::string_view platform,
                                                   std::string_view arch) {
  const GitHubRelease* best = nullptr;
  std::optional<common::semver::Version> best_version;
  for (const auto& release : releases) {
    if (release.draft) continue;
    if (release.prerelease && !include_prerelease) continue;
    auto version = tag_version(release.tag_name);
    if (!version) continue;
    if (common::semver::compare(*version, current) != std::strong_ordering::greater) continue;
    if (best_version && common::semver::compare(*version, *best_version) != std::strong_ordering::greater)
      continue;
    best = &release;
    best_version = std::move(version);
  }
  if (best == nullptr) return std::nullopt;
  UpdateReleaseInfo info;
  info.tag_name = best->tag_name;
  info.version = best_version->to_string();
  info.name = best->name;
  info.body = best->body;
  info.html_url = best->html_url;
  info.published_at = best->published_at;
  info.prerelease = best->prerelease;
  info.draft = best->draft;
  for (const auto& asset : best->assets)
    info.assets.push_back({asset.name, asset.browser_download_url, asset.size, asset.content_type});
  const auto platforms = platform_words(platform);
  const auto arches = arch_words(arch);
  for (const auto& asset : info.assets) {
    const std::string lower = common::text::ascii_lower(asset.name);
    if (holds_any(lower, platforms) && holds_any(lower, arches)) {
      info.recommended_asset = asset;
      break;
    }
  }
  return info;
}

}  // namespace version

asio::awaitable<SystemResult<std::vector<GitHubRelease>>> VersionCheckService::fetch_releases(
    std::string repo) const {
  std::vector<GitHubRelease> releases;
  if (!client_)
    co_return std::unexpected(SystemError::BadGateway("GitHub API request failed: no HTTP client"));
  const auto deadline = std::chrono::steady_clock::now() + kUpdateCheckLimit;
  for (int page = 1; page <= kMaxPages; ++page) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto limit = std::min<std::chrono::milliseconds>(kReleasePageLimit, left);
    if (limit.count() <= 0)
      co_return std::unexpected(SystemError::BadGateway("GitHub API request failed: timed out"));
    const std::string url =
        fmt::format("{}/repos/{}/releases?per_page={}&page={}", api_base_, repo, kPerPage, page);
    http::ClientRequest request = outbound::get(url, limit);
    request.headers.add("accept", "application/vnd.github+json");
    request.headers.add("user-agent", "mirbex-core");
    std::expected<http::ClientReply, http::ClientError> reply;
    reply = co_await client_->fetch(std::move(request), outbound::kBodyLimit);
    if (!reply) {
      if (reply.error().kind == http::ClientErrorKind::TooLarge)
        co_return std::unexpected(
            SystemError::BadGateway("Failed to parse GitHub releases: the release page is too large"));
      co_return std::unexpected(
          SystemError::BadGateway("GitHub API request failed: " + outbound::without_url(reply.error(), url)));
    }
    if (reply->status < 200 || reply->status > 299)
      co_return std::unexpected(SystemError::BadGateway(fmt::format("GitHub API returned {}: {}",
                                                                    outbound::status_text(reply->status),
                                                                    common::text::utf8_lossy(reply->body))));
    const bool next = has_next_page(reply->headers);
    auto listed = version::read_releases(reply->body);
    if (!listed)
      co_return std::unexpected(
          SystemError::BadGateway("Failed to parse GitHub releases: " + listed.error()));
    const std::size_t count = listed->size();
    for (auto& release : *listed) releases.push_back(std::move(release));
    if (!(page + 1 <= kMaxPages && count >= kPerPage && next)) break;
  }
  co_return releases;
}

asio::awaitable<SystemResult<UpdateCheckResult>> VersionCheckService::check_update(
    UpdateCheckRequest request) const {
  const std::string repo = version::resolve_repo(request.repo);
  if (!version::is_repo_name(repo))
    co_return std::unexpected(SystemError::BadRequest("repo must be owner/name"));
  auto releases = co_await fetch_releases(repo);
  if (!releases) co_return std::unexpected(std::move(releases.error()));
  std::string_view current_text = current_version_;
  if (current_text.starts_with('v')) current_text.remove_prefix(1);
  auto current = common::semver::parse_version(current_text);
  if (!current)
    co_return std::unexpected(SystemError::Internal("invalid current version: " + current_version_));
  const auto info = sysinfo::get_system_info_with(std::nullopt);
  UpdateCheckResult result;
  result.current_version = current_version_;
  result.latest =
      version::find_best_release(*releases, *current, request.include_prerelease, info.platform, info.arch);
  result.update_available = result.latest.has_value();
  co_return result;
}

}  // namespace mirbex::system
