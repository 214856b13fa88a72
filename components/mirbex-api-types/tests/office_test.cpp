#include "mirbex/api_types/office.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::office {
namespace {

using namespace testing;

const std::string kTargetNone =
    R"("file_path":null,"workspace":null,"file_name":null,"title":null,"language":null,"conversation_id":null)";

TEST(OfficeRequests, Read) {
  const ReadCase cases[] = {
      text_case<ListSnapshotsRequest>(R"({"target":{"content_type":"pdf"}})",
                                      R"({"target":{"content_type":"pdf",)" + kTargetNone + "}}"),
      text_case<ListSnapshotsRequest>(R"({"target":{"content_type":{"pdf":null}}})",
                                      R"({"target":{"content_type":"pdf",)" + kTargetNone + "}}"),
      text_case<ListSnapshotsRequest>(R"({"target":{"content_type":{"pdf":1}}})",
                                      "error: invalid type: integer `1`, expected unit at line 1 column 34"),
      text_case<ListSnapshotsRequest>(R"({"target":{"file_path":"/a.pdf"}})",
                                      "error: missing field `content_type` at line 1 column 32"),
      text_case<ListSnapshotsRequest>(
          R"({"target":{"content_type":"PDF"}})",
          "error: unknown variant `PDF`, expected one of `markdown`, `diff`, `code`, "
          "`html`, `pdf`, `ppt`, `word`, `excel`, `image`, `url` at line 1 column 31"),
      text_case<SaveSnapshotRequest>(
          R"([{"content_type":"code","title":null},""])",
          R"({"target":{"content_type":"code",)" + kTargetNone + R"(},"content":""})"),
      text_case<GetSnapshotContentRequest>(R"({"target":["word","/a.docx"]})",
                                           "error: missing field `snapshot_id` at line 1 column 29"),
      text_case<StartPreviewRequest>(R"(["/a.docx"])", R"({"file_path":"/a.docx","workspace":null})"),
      text_case<StopPreviewRequest>("{}", "error: missing field `file_path` at line 1 column 2"),
      text_case<DocumentConversionRequest>(R"({"file_path":"/a.xlsx","to":"excel-json"})",
                                           R"({"file_path":"/a.xlsx","to":"excel-json","workspace":null})"),
      text_case<DocumentConversionRequest>(
          R"({"file_path":"/a.xlsx","to":"pdf"})",
          "error: unknown variant `pdf`, expected one of `markdown`, `excel-json`, "
          "`ppt-json` at line 1 column 33"),
      text_case<DocumentConversionRequest>(R"({"file_path":"/a.docx","to":"Markdown"})",
                                           "error: unknown variant `Markdown`, expected one of `markdown`, "
                                           "`excel-json`, `ppt-json` at line 1 column 38"),
      text_case<DetectVellOfficeRequest>("{}", R"({"preferred_url":null,"force":null,"timeout_ms":null})"),
      text_case<DetectVellOfficeRequest>(
          R"({"force":true,"timeout_ms":-5})",
          "error: invalid value: integer `-5`, expected u64 at line 1 column 29"),
  };
  check_reads(cases);
}

TEST(SnapshotIndex, WrittenIndentedAndReadBack) {
  EXPECT_EQ(write_snapshot_index({}), "[]");
  const std::vector<PreviewSnapshotInfoDto> list = {
      {"s1", "2024-01-01 10:00", -5, 3, common::PreviewContentType::Markdown, std::nullopt, std::nullopt},
      {"s2", "l \"2\"", 7, 0, common::PreviewContentType::Excel, "a.xlsx", "/w/a.xlsx"},
  };
  const std::string index = write_snapshot_index(list);
  EXPECT_EQ(index,
            "[\n"
            "  {\n"
            "    \"id\": \"s1\",\n"
            "    \"label\": \"2024-01-01 10:00\",\n"
            "    \"created_at\": -5,\n"
            "    \"size\": 3,\n"
            "    \"content_type\": \"markdown\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"s2\",\n"
            "    \"label\": \"l \\\"2\\\"\",\n"
            "    \"created_at\": 7,\n"
            "    \"size\": 0,\n"
            "    \"content_type\": \"excel\",\n"
            "    \"file_name\": \"a.xlsx\",\n"
            "    \"file_path\": \"/w/a.xlsx\"\n"
            "  }\n"
            "]");
  const auto back = read_snapshot_index(index);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, list);
  // Punctuation inside strings is not layout.
  const std::vector<PreviewSnapshotInfoDto> tricky = {
      {"a,b", "{[:]}\\", 0, 0, common::PreviewContentType::Code, std::nullopt, std::nullopt}};
  const auto tricky_back = read_snapshot_index(write_snapshot_index(tricky));
  ASSERT_TRUE(tricky_back.has_value());
  EXPECT_EQ(*tricky_back, tricky);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"[]", ""},
      {" [ ] \n", ""},
      {R"([["s","l",1,2,"url"]])", ""},
      {R"([{"id":"s","label":"l","created_at":1,"content_type":"pdf"}])",
       "missing field `size` at line 1 column 59"},
      {R"([{"id":"s","label":"l","created_at":1,"size":-1,"content_type":"pdf"}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {R"([{"id":"s","label":"l","created_at":1,"size":1.5,"content_type":"pdf"}])",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"([{"id":"s","label":"l","created_at":9223372036854775808,"size":1,"content_type":"pdf"}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 55"},
      {R"([{"id":"s","label":"l","created_at":1,"size":1,"content_type":"docx"}])",
       "unknown variant `docx`, expected one of `markdown`, `diff`, `code`, `html`, `pdf`, `ppt`, `word`, "
       "`excel`, `image`, `url` at line 1 column 68"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto read = read_snapshot_index(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

TEST(OfficeReplies, Written) {
  EXPECT_EQ(as_text(PreviewUrlResponse{"http://127.0.0.1:4000", std::nullopt}),
            R"({"url":"http://127.0.0.1:4000"})");
  EXPECT_EQ(as_text(PreviewUrlResponse{"", "tool missing"}), R"({"url":"","error":"tool missing"})");
  EXPECT_EQ(as_value_text(PreviewStatusEvent{PreviewState::Ready, std::nullopt}), R"({"status":"ready"})");
  EXPECT_EQ(as_value_text(PreviewStatusEvent{PreviewState::Error, "boom"}),
            R"({"message":"boom","status":"error"})");
  EXPECT_EQ(as_text(VellOfficeDetectResponse{}), R"({"url":null})");
  EXPECT_EQ(as_text(VellOfficeDetectResponse{"http://localhost:3000"}), R"({"url":"http://localhost:3000"})");
  EXPECT_EQ(
      as_text(SnapshotContentResponse{{"s", "l", 1, 2, common::PreviewContentType::Diff, std::nullopt, "/p"},
                                      "text"}),
      R"({"snapshot":{"id":"s","label":"l","created_at":1,"size":2,"content_type":"diff","file_path":"/p"},)"
      R"("content":"text"})");
  EXPECT_EQ(
      as_text(DocumentConversionResponse{ConversionTarget::Markdown, {true, Json("# Title"), std::nullopt}}),
      R"({"to":"markdown","result":{"success":true,"data":"# Title"}})");
  EXPECT_EQ(as_text(DocumentConversionResponse{ConversionTarget::PptJson, {false, std::nullopt, "no tool"}}),
            R"({"to":"ppt-json","result":{"success":false,"error":"no tool"}})");

  ExcelSheetData sheet{"S1", {{Json(1), Json("a"), Json(nullptr)}, {Json(2.5)}}, std::nullopt, std::nullopt};
  EXPECT_EQ(as_value_text(sheet), R"({"data":[[1,"a",null],[2.5]],"name":"S1"})");
  sheet.merges = std::vector<CellRange>{{{0, 0}, {1, 2}}};
  sheet.images = std::vector<ExcelSheetImage>{{3, 4, "data:image/png;base64,AA==", 10, std::nullopt, "logo"}};
  const Json workbook = common::record::write_json(ExcelWorkbookData{{sheet}});
  EXPECT_EQ(common::json::to_text(workbook),
            R"({"sheets":[{"data":[[1,"a",null],[2.5]],"images":[{"alt":"logo","col":4,)"
            R"("row":3,"src":"data:image/png;base64,AA==","width":10}],"merges":[{"e":{"c":2,"r":1},)"
            R"("s":{"c":0,"r":0}}],"name":"S1"}]})");
  // The workbook goes into the conversion result as a JSON value.
  EXPECT_EQ(
      as_text(DocumentConversionResponse{ConversionTarget::ExcelJson, {true, workbook, std::nullopt}}),
      R"({"to":"excel-json","result":{"success":true,"data":)" + common::json::to_text(workbook) + "}}");
}

}  // namespace
}  // namespace mirbex::api_types::office
