#include "mirbex/api_types/response.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/common/pagination.hpp"
#include "mirbex/common/types.hpp"

namespace mirbex::api_types {
namespace {

TEST(ApiResponse, ThreeShapesOfSuccess) {
  EXPECT_EQ(ApiResponse<>::bare().to_text(), R"({"success":true})");
  EXPECT_EQ(ApiResponse<>::with_message("Password changed successfully").to_text(),
            R"({"success":true,"message":"Password changed successfully"})");
  EXPECT_EQ(ApiResponse<>::with_message("").to_text(), R"({"success":true,"message":""})");
  EXPECT_EQ(ApiResponse<std::string>::ok("x").to_text(), R"({"success":true,"data":"x"})");
  EXPECT_EQ(ApiResponse<std::vector<std::string>>::ok({"a", "b"}).to_text(),
            R"({"success":true,"data":["a","b"]})");
}

TEST(ApiResponse, PresentButEmptyPayloadIsNull) {
  EXPECT_EQ(ApiResponse<std::optional<std::string>>::ok(std::nullopt).to_text(),
            R"({"success":true,"data":null})");
  EXPECT_EQ(ApiResponse<Json>::ok(Json(nullptr)).to_text(), R"({"success":true,"data":null})");
  EXPECT_EQ(ApiResponse<Unit>::ok(Unit{}).to_text(), R"({"success":true,"data":null})");
  EXPECT_EQ(ApiResponse<Json>::bare().to_text(), R"({"success":true})");
}

TEST(ApiResponse, RecordPayloadsKeepDeclarationOrder) {
  common::PaginatedResult<common::ProviderWithModel> page;
  page.items.push_back({"p", "m", std::nullopt});
  page.total = 5;
  page.has_more = true;
  using PageReply = ApiResponse<common::PaginatedResult<common::ProviderWithModel>>;
  EXPECT_EQ(PageReply::ok(page).to_text(),
            R"({"success":true,"data":{"items":[{"provider_id":"p","model":"m","use_model":null}],)"
            R"("total":5,"has_more":true}})");
  std::map<std::string, Json> settings{{"b", 1}, {"a", Json::object()}};
  using MapReply = ApiResponse<std::map<std::string, Json>>;
  EXPECT_EQ(MapReply::ok(settings).to_text(), R"({"success":true,"data":{"a":{},"b":1}})");
}

TEST(ErrorResponse, SameTextAsErrorBody) {
  const struct {
    std::optional<Json> details;
    std::string text;
  } cases[] = {
      {std::nullopt, R"({"success":false,"error":"Forbidden.","code":"LOCAL_HOST_REJECTED"})"},
      {Json(nullptr),
       R"({"success":false,"error":"Forbidden.","code":"LOCAL_HOST_REJECTED","details":null})"},
      {Json{{"z", 1}, {"a", "\"q\""}},
       R"({"success":false,"error":"Forbidden.","code":"LOCAL_HOST_REJECTED","details":{"a":"\"q\"","z":1}})"},
  };
  for (const auto& c : cases) {
    const auto response = ErrorResponse::new_with_details("Forbidden.", "LOCAL_HOST_REJECTED", c.details);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.to_text(), c.text);
    const common::ErrorBody body{"Forbidden.", "LOCAL_HOST_REJECTED", c.details};
    EXPECT_EQ(response.to_text(), body.to_text());
  }
  EXPECT_EQ(ErrorResponse::new_with_details("tunnel_admin_required", "tunnel_admin_required").to_text(),
            R"({"success":false,"error":"tunnel_admin_required","code":"tunnel_admin_required"})");
}

}  // namespace
}  // namespace mirbex::api_types
