// The page of every route and its body (docs/api/routes.md, which
// scripts/route_bodies.py writes from the sources) against the running
// server's own route table: every route the router holds has its row, a
// route that reads its body (a JSON record or bytes of its own) has that
// body there (its fields, or a link to its area's page, which gives it by
// hand), and a route that reads none says so. A route registered in a way
// the page's writer does not follow, or a handler it reads wrongly, fails
// here without a line of this test naming it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/http/router.hpp"

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::BodyUse;

namespace {

// "METHOD /path" -> the page's body cell.
std::map<std::string, std::string> page_rows() {
  std::ifstream in(std::filesystem::path(MIRBEX_SOURCE_DIR) / "docs" / "api" / "routes.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::regex row(R"(^\| (GET|POST|PUT|PATCH|DELETE) \| `([^`]+)` \| (.*) \|$)");
  std::map<std::string, std::string> rows;
  std::string line;
  while (std::getline(text, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) rows[m[1].str() + " " + m[2].str()] = m[3].str();
  }
  return rows;
}

TEST(RoutesPage, EveryRouteOfTheServerHasItsRowAndABodyWhereItReadsOne) {
  const auto rows = page_rows();
  ASSERT_GT(rows.size(), 100U) << "docs/api/routes.md was not read";
  InProcessServer server([](AppConfig& config) {
    config.local = true;
    config.local_token = LocalToken::create("routes-page-token-0123456789-abcdefgh");
  });
  std::vector<std::string> faults;
  std::size_t checked = 0;
  for (const auto& route : server.app().router().routes()) {
    const std::string method(mirbex::http::to_string(route.method));
    const std::string name = method + " " + route.path;
    const auto found = rows.find(name);
    if (found == rows.end()) {
      faults.push_back(name + ": no row");
      continue;
    }
    ++checked;
    const std::string& cell = found->second;
    if (method == "GET") {
      // A GET's body is not read; the page gives its query, where the code shows one.
      if (cell != "—" && !cell.starts_with("query ")) faults.push_back(name + ": " + cell);
      continue;
    }
    const bool says_none = cell == "none" || cell.ends_with("; body none");
    const bool reads = route.body_use != BodyUse::None;
    if (reads == says_none || cell.find("given nowhere") != std::string::npos)
      faults.push_back(
          name + (reads ? " reads its body, and the page says: " : " reads no body, and the page says: ") +
          cell);
  }
  std::string all;
  for (const auto& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " routes not as the page gives them "
                              << "(run scripts/route_bodies.py, or mend how it reads them):\n"
                              << all;
  EXPECT_GT(checked, 100U);
}

}  // namespace
