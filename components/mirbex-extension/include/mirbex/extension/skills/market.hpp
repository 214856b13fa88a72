#pragma once
// The skills market: one repository of skills whose branch archive is
// downloaded and imported into the user skills, with the names it brought
// written to <data>/.mirbex-market-skills.json so that switching it off
// removes exactly those.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/skills/import.hpp"
#include "mirbex/extension/skills/paths.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::extension::skills {

// The name of the market's entry among the custom external paths.
inline constexpr const char* kMarketExternalName = "mirbex-skills";

struct MarketLimits {
  std::size_t max_archive_bytes = std::size_t{64} * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  ZipLimits zip;
};

// Downloads "{repository}/archive/refs/heads/{main,master}.zip" (the first
// that answers 2xx) into <user skills>/.market-tmp/market.zip, imports it as
// a zip import, removes the temporary folder and writes the list file. Both
// branches failing is InvalidSkillPath "skills market download failed from
// {base}: {last}".
boost::asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> fetch_skills_market(
    SkillPaths paths, std::string repository, http::HttpClient& client, MarketLimits limits = {});

// Removes the user skill folders named in the list file (each name checked
// again; a refused name is logged and left), then the list file. The names
// read; never fails.
boost::asio::awaitable<std::vector<std::string>> remove_market_skills(SkillPaths paths);

}  // namespace mirbex::extension::skills
