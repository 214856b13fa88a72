#include "mirbex/extension/skills/market.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "../file_read.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/client.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMarketListFile = ".mirbex-market-skills.json";

std::expected<void, std::error_code> write_whole_file(const fs::path& file, std::string_view bytes) {
  if (auto failed = detail::write_private_file(file, bytes)) return std::unexpected(failed);
  return {};
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> fetch_skills_market(
    SkillPaths paths, std::string repository, http::HttpClient& client, MarketLimits limits) {
  std::string base = repository;
  while (base.ends_with('/')) base.pop_back();
  const fs::path temp = paths.user_skills_dir / ".market-tmp";
  const fs::path archive = temp / "market.zip";

  auto prepare = [&temp]() -> std::error_code {
    std::error_code ec;
    fs::remove_all(temp, ec);
    return detail::make_private_dirs(temp);
  };
  std::error_code prepared;
  try {
    prepared = co_await common::async::run_blocking(prepare);
  } catch (...) {
    co_return std::unexpected(ExtensionError::io("background task failed"));
  }
  if (prepared) co_return std::unexpected(ExtensionError::io(prepared));
  auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  };

  std::string last_error;
  bool downloaded = false;
  for (const char* branch : {"main", "master"}) {
    http::ClientRequest request;
    request.url = base + "/archive/refs/heads/" + branch + ".zip";
    request.max_redirects = 10;
    request.connect_timeout = limits.connect_timeout;
    request.idle_timeout = limits.idle_timeout;
    request.total_timeout = limits.total_timeout;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      last_error = std::string(branch) + ": " + response.error().message;
      continue;
    }
    if (response->status() < 200 || response->status() > 299) {
      last_error = std::string(branch) + ": HTTP status " + std::to_string(response->status());
      continue;
    }
    auto body = co_await response->read_all(limits.max_archive_bytes);
    if (!body) {
      last_error = "read body failed: " + body.error().message;
      continue;
    }
    auto write = [&archive, &body] { return write_whole_file(archive, *body); };
    std::expected<void, std::error_code> written;
    try {
      written = co_await common::async::run_blocking(write);
    } catch (...) {
      co_return std::unexpected(ExtensionError::io("background task failed"));
    }
    if (!written) co_return std::unexpected(ExtensionError::io(written.error()));
    downloaded = true;
    break;
  }
  if (!downloaded) {
    try {
      co_await common::async::run_blocking(remove_temp);
    } catch (...) {
    }
    co_return std::unexpected(
        ExtensionError::invalid_skill_path("skills market download failed from " + base + ": " + last_error));
  }

  auto imported = co_await import_skills_from_zip(paths, archive, limits.zip);
  try {
    co_await common::async::run_blocking(remove_temp);
  } catch (...) {
  }
  if (!imported) co_return imported;

  Json list = Json::array();
  for (const auto& name : *imported) list.push_back(name);
  const std::string text = common::json::to_text(list);
  const fs::path list_file = paths.data_dir / kMarketListFile;
  auto write_list = [&list_file, &text] { return write_whole_file(list_file, text); };
  try {
    (void)co_await common::async::run_blocking(write_list);
  } catch (...) {
  }
  co_return imported;
}

asio::awaitable<std::vector<std::string>> remove_market_skills(SkillPaths paths) {
  const fs::path list_file = paths.data_dir / kMarketListFile;
  auto remove = [&paths, &list_file]() -> std::vector<std::string> {
    std::vector<std::string> names;
    auto text = extension::detail::read_file_capped(list_file, std::size_t{4} * 1024 * 1024);
    if (text && common::text::is_valid_utf8(*text)) {
      auto parsed = common::json::parse(*text);
      if (parsed && parsed->is_array() &&
          std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
        for (const auto& v : *parsed) names.push_back(v.get<std::string>());
      }
    }
    for (const auto& name : names) {
      // The list file is outside input: a name that is not one plain
      // component never reaches a removal.
      if (name == "." || !validate_filename(name)) {
        common::log_event(*skill_logger(), spdlog::level::warn, "skipping market skill with invalid name",
                          {{"skill", name}});
        continue;
      }
      std::error_code ignored;
      const fs::path folder = paths.user_skills_dir / name;
      if (fs::is_symlink(folder, ignored)) {
        fs::remove(folder, ignored);
      } else {
        fs::remove_all(folder, ignored);
      }
    }
    std::error_code ignored;
    fs::remove(list_file, ignored);
    return names;
  };
  try {
    co_return co_await common::async::run_blocking(remove);
  } catch (...) {
    co_return std::vector<std::string>{};
  }
}

}  // namespace mirbex::extension::skills
