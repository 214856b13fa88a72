/*
 * Binds the office preview, snapshot, conversion and spreadsheet structs to record tables, which
 * list the fields that go to and from JSON and mark how a missing value is treated. The two
 * snapshot index functions rest on the table for PreviewSnapshotInfoDto: one turns a list of
 * entries into indented text, the other parses such text back into a list or a ReadError. Neither
 * keeps any state between calls.
 */
#include "mirbex/api_types/office.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::office {

MIRBEX_RECORD(StartPreviewRequest, MIRBEX_FIELD(file_path), MIRBEX_FIELD(workspace).default_none());

MIRBEX_RECORD(StopPreviewRequest, MIRBEX_FIELD(file_path));

MIRBEX_RECORD(PreviewHistoryTargetDto, MIRBEX_FIELD(content_type), MIRBEX_FIELD(file_path).default_none(),
              MIRBEX_FIELD(workspace).default_none(), MIRBEX_FIELD(file_name).default_none(),
              MIRBEX_FIELD(title).default_none(), MIRBEX_FIELD(language).default_none(),
              MIRBEX_FIELD(conversation_id).default_none());

MIRBEX_RECORD(ListSnapshotsRequest, MIRBEX_FIELD(target));

// Only content gets its own byte bound and the allow_nul mark, since it carries a whole document
// body; target is read under the ordinary rules.
MIRBEX_RECORD(SaveSnapshotRequest, MIRBEX_FIELD(target),
              MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxBodyText).allow_nul());

MIRBEX_RECORD(GetSnapshotContentRequest, MIRBEX_FIELD(target), MIRBEX_FIELD(snapshot_id));

MIRBEX_RECORD(DetectVellOfficeRequest, MIRBEX_FIELD(preferred_url), MIRBEX_FIELD(force),
              MIRBEX_FIELD(timeout_ms));

MIRBEX_RECORD(DocumentConversionRequest, MIRBEX_FIELD(file_path), MIRBEX_FIELD(to),
              MIRBEX_FIELD(workspace).default_none());

MIRBEX_RECORD(PreviewUrlResponse, MIRBEX_FIELD(url), MIRBEX_FIELD(error).omit_when_none());

// The member is named state but its JSON key is "status", so it is bound by an explicit key and
// member pointer. MIRBEX_FIELD takes a single name for both.
MIRBEX_RECORD(PreviewStatusEvent, field("status", &Self::state), MIRBEX_FIELD(message).omit_when_none());

// The last two fields carry a mark for each direction: left out when unset on writing, and none
// when missing on reading. An entry without a file name therefore survives the trip through the
// snapshot index.
MIRBEX_RECORD(PreviewSnapshotInfoDto, MIRBEX_FIELD(id), MIRBEX_FIELD(label), MIRBEX_FIELD(created_at),
              MIRBEX_FIELD(size), MIRBEX_FIELD(content_type),
              MIRBEX_FIELD(file_name).default_none().omit_when_none(),
              MIRBEX_FIELD(file_path).default_none().omit_when_none());

std::string write_snapshot_index(const std::vector<PreviewSnapshotInfoDto>& snapshots) {
  return common::json::indent_compact(common::record::write_text(snapshots));
}

// A parse failure comes back as a ReadError and not as an empty list, so a caller can tell a
// damaged index from one with no entries.
std::expected<std::vector<PreviewSnapshotInfoDto>, common::record::ReadError> read_snapshot_index(
    std::string_view text) {
  return common::record::read_text<std::vector<PreviewSnapshotInfoDto>>(text);
}

MIRBEX_RECORD(SnapshotContentResponse, MIRBEX_FIELD(snapshot), MIRBEX_FIELD(content));

// Unlike the other optional outputs in these tables, url stays in the object as null when there is
// none, so a client can count on the key.
MIRBEX_RECORD(VellOfficeDetectResponse, MIRBEX_FIELD(url).null_when_none());

MIRBEX_RECORD(ConversionResultDto, MIRBEX_FIELD(success), MIRBEX_FIELD(data).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

MIRBEX_RECORD(DocumentConversionResponse, MIRBEX_FIELD(to), MIRBEX_FIELD(result));

MIRBEX_RECORD(CellCoord, MIRBEX_FIELD(r), MIRBEX_FIELD(c));

MIRBEX_RECORD(CellRange, MIRBEX_FIELD(s), MIRBEX_FIELD(e));

MIRBEX_RECORD(ExcelSheetImage, MIRBEX_FIELD(row), MIRBEX_FIELD(col), MIRBEX_FIELD(src),
              MIRBEX_FIELD(width).omit_when_none(), MIRBEX_FIELD(height).omit_when_none(),
              MIRBEX_FIELD(alt).omit_when_none());

MIRBEX_RECORD(ExcelSheetData, MIRBEX_FIELD(name), MIRBEX_FIELD(data), MIRBEX_FIELD(merges).omit_when_none(),
              MIRBEX_FIELD(images).omit_when_none());

MIRBEX_RECORD(ExcelWorkbookData, MIRBEX_FIELD(sheets));

}  // namespace mirbex::api_types::office
