// The seven permission rows and the risk level of declared permissions.

#include "mirbex/extension/permission.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::extension {
namespace {

std::string levels(const PermissionSummary& s) {
  std::string out;
  for (const auto& row : s.permissions) {
    out += row.permission + "=" + common::record::write_json(row.level).get<std::string>() + " ";
  }
  return out;
}

TEST(PermissionSummary, RowsAndRiskFollowTheDeclaration) {
  struct Case {
    const char* declared;
    const char* levels;
    RiskLevel risk;
  };
  const Case cases[] = {
      {R"({})",
       "storage=none network=none shell=none filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Safe},
      {R"({"storage":true,"clipboard":true,"active_user":true,"events":true})",
       "storage=full network=none shell=none filesystem=none clipboard=full activeUser=full events=full ",
       RiskLevel::Safe},
      {R"({"network":{"allowedDomains":["a.example","b.example"],"reasoning":"r"}})",
       "storage=none network=limited shell=none filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Moderate},
      {R"({"network":{"allowedDomains":[],"reasoning":"r"}})",
       "storage=none network=limited shell=none filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Moderate},
      {R"({"network":false,"filesystem":"workspace"})",
       "storage=none network=none shell=none filesystem=limited clipboard=none activeUser=none events=none ",
       RiskLevel::Moderate},
      {R"({"network":false})",
       "storage=none network=none shell=none filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Safe},
      {R"({"shell":true})",
       "storage=none network=none shell=full filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Dangerous},
      {R"({"network":true})",
       "storage=none network=full shell=none filesystem=none clipboard=none activeUser=none events=none ",
       RiskLevel::Dangerous},
      {R"({"filesystem":"full","network":{"allowedDomains":["a"],"reasoning":""}})",
       "storage=none network=limited shell=none filesystem=full clipboard=none activeUser=none events=none ",
       RiskLevel::Dangerous},
  };
  for (const auto& c : cases) {
    auto declared = common::record::read_text<ExtPermissions>(c.declared);
    ASSERT_TRUE(declared.has_value()) << c.declared;
    const auto summary = build_permission_summary(*declared);
    EXPECT_EQ(levels(summary), c.levels) << c.declared;
    EXPECT_EQ(summary.risk_level, c.risk) << c.declared;
    EXPECT_EQ(risk_level_of(*declared), c.risk) << c.declared;
  }
}

TEST(PermissionSummary, Descriptions) {
  auto declared = common::record::read_text<ExtPermissions>(
      R"({"network":{"allowedDomains":["a.example","b.example"],"reasoning":"r"},"filesystem":"extension-only"})");
  ASSERT_TRUE(declared.has_value());
  std::vector<std::string> texts;
  for (const auto& row : build_permission_summary(*declared).permissions) texts.push_back(row.description);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"No storage access", "Network access limited to: a.example, b.example",
                                      "No shell access", "Extension directory access only",
                                      "No clipboard access", "No activeUser access", "No events access"}));
}

}  // namespace
}  // namespace mirbex::extension
