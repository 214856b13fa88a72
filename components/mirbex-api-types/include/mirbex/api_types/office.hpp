#pragma once
// The office component's records: live previews of Word, Excel and
// PowerPoint documents with their status event, the preview history (its
// snapshots, kept in an index file), the detection of a local VellOffice
// page, and document conversion with the structured form of a workbook.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::office {

enum class PreviewState : std::uint8_t { Starting, Installing, Ready, Error };

// The wanted form of a converted document.
enum class ConversionTarget : std::uint8_t { Markdown, ExcelJson, PptJson };

// Body of the start routes of the three previews.
struct StartPreviewRequest {
  std::string file_path;
  std::optional<std::string> workspace;

  bool operator==(const StartPreviewRequest&) const = default;
};
MIRBEX_RECORD_DECL(StartPreviewRequest);

// Body of the stop routes of the three previews.
struct StopPreviewRequest {
  std::string file_path;

  bool operator==(const StopPreviewRequest&) const = default;
};
MIRBEX_RECORD_DECL(StopPreviewRequest);

// What a preview history belongs to.
struct PreviewHistoryTargetDto {
  common::PreviewContentType content_type = common::PreviewContentType::Markdown;
  std::optional<std::string> file_path;
  std::optional<std::string> workspace;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> conversation_id;

  bool operator==(const PreviewHistoryTargetDto&) const = default;
};
MIRBEX_RECORD_DECL(PreviewHistoryTargetDto);

// Body of POST /api/preview-history/list.
struct ListSnapshotsRequest {
  PreviewHistoryTargetDto target;

  bool operator==(const ListSnapshotsRequest&) const = default;
};
MIRBEX_RECORD_DECL(ListSnapshotsRequest);

// Body of POST /api/preview-history/save.
struct SaveSnapshotRequest {
  PreviewHistoryTargetDto target;
  std::string content;

  bool operator==(const SaveSnapshotRequest&) const = default;
};
MIRBEX_RECORD_DECL(SaveSnapshotRequest);

// Body of POST /api/preview-history/get-content.
struct GetSnapshotContentRequest {
  PreviewHistoryTargetDto target;
  std::string snapshot_id;

  bool operator==(const GetSnapshotContentRequest&) const = default;
};
MIRBEX_RECORD_DECL(GetSnapshotContentRequest);

// Body of POST /api/vell-office/detect; `{}` is valid.
struct DetectVellOfficeRequest {
  std::optional<std::string> preferred_url;
  std::optional<bool> force;
  std::optional<std::uint64_t> timeout_ms;  // none: the detect route's own limit

  bool operator==(const DetectVellOfficeRequest&) const = default;
};
MIRBEX_RECORD_DECL(DetectVellOfficeRequest);

// Body of POST /api/document/convert.
struct DocumentConversionRequest {
  std::string file_path;
  ConversionTarget to = ConversionTarget::Markdown;
  std::optional<std::string> workspace;

  bool operator==(const DocumentConversionRequest&) const = default;
};
MIRBEX_RECORD_DECL(DocumentConversionRequest);

// `error` left out when absent.
struct PreviewUrlResponse {
  std::string url;
  std::optional<std::string> error;

  bool operator==(const PreviewUrlResponse&) const = default;
};
MIRBEX_RECORD_DECL(PreviewUrlResponse);

// Data of the "<kind>-preview.status" events; `message` left out when absent.
struct PreviewStatusEvent {
  PreviewState state = PreviewState::Starting;
  std::optional<std::string> message;

  bool operator==(const PreviewStatusEvent&) const = default;
};
MIRBEX_RECORD_DECL(PreviewStatusEvent);

// One kept snapshot; `file_name` and `file_path` are left out when absent.
struct PreviewSnapshotInfoDto {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::uint64_t size = 0;  // bytes of the kept content
  common::PreviewContentType content_type = common::PreviewContentType::Markdown;
  std::optional<std::string> file_name;
  std::optional<std::string> file_path;

  bool operator==(const PreviewSnapshotInfoDto&) const = default;
};
MIRBEX_RECORD_DECL(PreviewSnapshotInfoDto);

// The preview history's index file ("index.json"): the snapshot list as one
// JSON array, objects indented by two spaces and members by four, one per
// line; `[]` when empty.
std::string write_snapshot_index(const std::vector<PreviewSnapshotInfoDto>& snapshots);
std::expected<std::vector<PreviewSnapshotInfoDto>, common::record::ReadError> read_snapshot_index(
    std::string_view text);

struct SnapshotContentResponse {
  PreviewSnapshotInfoDto snapshot;
  std::string content;

  bool operator==(const SnapshotContentResponse&) const = default;
};
MIRBEX_RECORD_DECL(SnapshotContentResponse);

// `url` is written as null when no page was found.
struct VellOfficeDetectResponse {
  std::optional<std::string> url;

  bool operator==(const VellOfficeDetectResponse&) const = default;
};
MIRBEX_RECORD_DECL(VellOfficeDetectResponse);

// `data` is a string for "markdown", an ExcelWorkbookData object for
// "excel-json" and the office tool's JSON for "ppt-json". The optional
// members are left out when absent.
struct ConversionResultDto {
  bool success = false;
  std::optional<Json> data;
  std::optional<std::string> error;

  bool operator==(const ConversionResultDto&) const = default;
};
MIRBEX_RECORD_DECL(ConversionResultDto);

struct DocumentConversionResponse {
  ConversionTarget to = ConversionTarget::Markdown;
  ConversionResultDto result;

  bool operator==(const DocumentConversionResponse&) const = default;
};
MIRBEX_RECORD_DECL(DocumentConversionResponse);

struct CellCoord {
  std::uint64_t r = 0;
  std::uint64_t c = 0;

  bool operator==(const CellCoord&) const = default;
};
MIRBEX_RECORD_DECL(CellCoord);

// A merged region, from its first to its last cell.
struct CellRange {
  CellCoord s;
  CellCoord e;

  bool operator==(const CellRange&) const = default;
};
MIRBEX_RECORD_DECL(CellRange);

// A picture placed on a sheet; the optional members are left out when
// absent.
struct ExcelSheetImage {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  std::string src;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> alt;

  bool operator==(const ExcelSheetImage&) const = default;
};
MIRBEX_RECORD_DECL(ExcelSheetImage);

// One worksheet: its cell values row by row; `merges` and `images` are left
// out when absent.
struct ExcelSheetData {
  std::string name;
  std::vector<std::vector<Json>> data;
  std::optional<std::vector<CellRange>> merges;
  std::optional<std::vector<ExcelSheetImage>> images;

  bool operator==(const ExcelSheetData&) const = default;
};
MIRBEX_RECORD_DECL(ExcelSheetData);

struct ExcelWorkbookData {
  std::vector<ExcelSheetData> sheets;

  bool operator==(const ExcelWorkbookData&) const = default;
};
MIRBEX_RECORD_DECL(ExcelWorkbookData);

}  // namespace mirbex::api_types::office

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::office::PreviewState> {
  using E = api_types::office::PreviewState;
  static constexpr std::string_view name = "PreviewState";
  static constexpr EnumName<E> names[] = {
      {"starting", E::Starting}, {"installing", E::Installing}, {"ready", E::Ready}, {"error", E::Error}};
};

template <>
struct EnumInfo<api_types::office::ConversionTarget> {
  using E = api_types::office::ConversionTarget;
  static constexpr std::string_view name = "ConversionTarget";
  static constexpr EnumName<E> names[] = {
      {"markdown", E::Markdown}, {"excel-json", E::ExcelJson}, {"ppt-json", E::PptJson}};
};

}  // namespace mirbex::common::record
