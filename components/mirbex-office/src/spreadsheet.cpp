// Spreadsheets to the workbook JSON, read in-process: xlsx (and the other
// Excel 2007+ zip forms) and ods are zip archives of XML parts, unpacked with
// libarchive and parsed with expat, both loaded on first use. xls (the older
// binary form) is not read.
//
// Caps: the workbook file, each unpacked part and all of them together, and
// the cells of one sheet's used area (a single far-off cell must not make a
// sheet of millions of nulls).

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversion_checks.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/office/conversion.hpp"
#include "mirbex/runtime/archive_library.hpp"
#include "xml_reader.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace {

namespace api = api_types::office;

// Strips the four characters that XML counts as white space, so values and names written on their
// own lines still compare and parse.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<double> parse_double(std::string_view text) {
  text = trim_spaces(text);
  if (text.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view doesn't promise.
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be a number: "12" passes, "12abc" gives nothing. strtod also accepts "inf"
  // and "nan", so callers test isfinite before they build JSON.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// Digits only: a sign, a space or an empty text gives nothing, which lets callers use value_or for
// absent attributes.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value before the next multiplication is at most 2^40 and
    // can't overflow 64 bits.
    if (value > (std::uint64_t{1} << 40)) return std::nullopt;
  }
  return value;
}

// "C5" as zero-based (row, column).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cell_ref(std::string_view ref) {
  // Column letters are base 26 with A as 1, not 0: "AA10" gives 1 * 26 + 1 = 27, so the result is
  // (9, 26). "$" marks of absolute references are skipped, so "$C$5" equals "C5".
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ref[i] == '$') ++i;
  const std::size_t letters_start = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so both cases count from
    // 'a'.
    col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Stops a long run of letters before `col` could overflow.
    if (col > 100000) return std::nullopt;
    ++i;
  }
  if (i == letters_start) return std::nullopt;
  if (i < ref.size() && ref[i] == '$') ++i;
  const auto row = parse_unsigned(ref.substr(i));
  // Rows are numbered from 1 in the file; row 0 is refused because the subtraction below would
  // wrap around.
  if (!row || *row == 0) return std::nullopt;
  return std::pair{*row - 1, col - 1};
}

// Position is zero-based and counted from the sheet's own A1; to_rows shifts it to the used area.
struct Cell {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  Json value;
};

// One sheet's cells in document order (a position given twice: the later
// one counts).
struct SheetCells {
  std::vector<Cell> cells;
  std::vector<api::CellRange> merges;
};

// The used area as rows of values.
std::expected<std::vector<std::vector<Json>>, std::string> to_rows(SheetCells& sheet) {
  std::vector<std::vector<Json>> rows;
  if (sheet.cells.empty()) return rows;
  // The minima start at the largest value so that the first cell sets them. Cells C5 and D7, at
  // (4, 2) and (6, 3), give 3 rows of 2 columns, and rows[0][0] is C5: empty rows and columns
  // before the first cell are left out.
  std::uint64_t top = UINT64_MAX, left = UINT64_MAX, bottom = 0, right = 0;
  for (const auto& cell : sheet.cells) {
    top = std::min(top, cell.row);
    bottom = std::max(bottom, cell.row);
    left = std::min(left, cell.col);
    right = std::max(right, cell.col);
  }
  const std::uint64_t height = bottom - top + 1;
  const std::uint64_t width = right - left + 1;
  if (height * width > kMaxSheetCells)
    return std::unexpected(
        fmt::format("the used area holds {} cells (at most {})", height * width, kMaxSheetCells));
  // Positions that no cell fills stay null, so every row has the same width.
  rows.assign(height, std::vector<Json>(width, Json()));
  // Runs in document order, which is what makes the later of two cells at one position win.
  for (auto& cell : sheet.cells) rows[cell.row - top][cell.col - left] = std::move(cell.value);
  // The values have been moved out, so a sheet can be turned into rows only once; the merges stay
  // for the caller.
  sheet.cells.clear();
  return rows;
}

// The zip's parts that `wanted` accepts, unpacked.
std::expected<std::unordered_map<std::string, std::string>, std::string> unpack(
    const std::string& bytes, const std::function<bool(std::string_view)>& wanted) {
  const auto& loaded = runtime::load_archive();
  if (!loaded) return std::unexpected(loaded.error());
  const auto& lib = *loaded;
  struct archive* a = lib.read_new();
  lib.read_support_format_zip(a);
  std::unordered_map<std::string, std::string> parts;
  std::expected<std::unordered_map<std::string, std::string>, std::string> result;
  // libarchive reads from this memory without copying it, so `bytes` must outlive the handle.
  if (lib.read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    // The error text belongs to the handle, so it is copied into a string before read_free.
    result = std::unexpected(std::string(lib.error_string(a) ? lib.error_string(a) : "not a zip archive"));
    lib.read_free(a);
    return result;
  }
  std::size_t total = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = lib.read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning on a header still leaves a usable entry; other statuses end the loop with an
    // error.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      result = std::unexpected(std::string(lib.error_string(a) ? lib.error_string(a) : "damaged archive"));
      break;
    }
    const char* name = lib.entry_pathname(entry);
    // Skipped parts are not unpacked and don't count towards the caps.
    if (name == nullptr || !wanted(name)) continue;
    std::string data;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    bool too_large = false;
    while ((read = lib.read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      // Stopped before the block is kept: never more than the caps in memory.
      if (data.size() + size > kMaxWorkbookPart || total + data.size() + size > kMaxWorkbookUnpacked) {
        too_large = true;
        break;
      }
      data.append(static_cast<const char*>(block), size);
    }
    if (too_large) {
      result =
          std::unexpected(fmt::format("the workbook unpacks to more than {} bytes", kMaxWorkbookUnpacked));
      break;
    }
    // The inner loop ends with ARCHIVE_EOF when a part was read to its end; another status means
    // that its data is incomplete, and the whole workbook is refused.
    if (read != ARCHIVE_EOF) {
      result = std::unexpected(std::string(lib.error_string(a) ? lib.error_string(a) : "damaged archive"));
      break;
    }
    total += data.size();
    // If the archive holds the same name twice, emplace keeps the first part.
    parts.emplace(name, std::move(data));
  }
  lib.read_free(a);
  // `result` starts out as an empty success and is replaced only where the loop breaks with an
  // error, so a value here means that the end of the archive was reached.
  if (result) result = std::move(parts);
  return result;
}

// ---- xlsx ----

// Built-in number formats that show dates or times.
bool builtin_date_format(std::uint64_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A custom format shows a date or time when it uses d, m, y, h or s outside
// quotes, brackets and escapes.
bool custom_date_format(std::string_view code) {
  // "yyyy-mm-dd" counts as a date, while "0.00" does not. In "[Red]0" the d is ignored because it
  // stands in brackets, and so are the letters of a quoted unit such as "days".
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three take the next character as an argument (a literal, a width or a fill), so it
      // is skipped and can't pass for a date letter.
      ++i;
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']') {
      // Kept at 0 or above, so a stray "]" doesn't hide the letters after it.
      bracket = std::max(0, bracket - 1);
    } else if (bracket == 0 && std::string_view("dmyhsDMYHS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Lists the sheets in workbook order, which becomes the order of the output. The id is the one
// that Relationships maps to a part, since the workbook part itself doesn't name the sheet's file.
struct WorkbookSheets : xml::Handler {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  void start(std::string_view name, const xml::Attributes& attrs) override {
    if (name == "sheet") sheets.emplace_back(xml::attribute(attrs, "name"), xml::attribute(attrs, "id"));
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// Maps each relationship id to its target as written in the file; part_path turns that into a part
// name.
struct Relationships : xml::Handler {
  std::unordered_map<std::string, std::string> targets;
  void start(std::string_view name, const xml::Attributes& attrs) override {
    if (name == "Relationship")
      targets[std::string(xml::attribute(attrs, "Id"))] = xml::attribute(attrs, "Target");
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// Collects the shared string table. Cells refer to it by position, so each "si" must add exactly
// one string, even an empty one, or all later indexes would shift.
struct SharedStrings : xml::Handler {
  std::vector<std::string> strings;
  std::string current;
  bool in_item = false;
  bool in_text = false;
  int phonetic = 0;
  void start(std::string_view name, const xml::Attributes&) override {
    if (name == "si") {
      in_item = true;
      current.clear();
    } else if (name == "rPh") {
      // Phonetic runs carry their own "t" with a reading aid for the text; counting them keeps
      // that out of the string.
      ++phonetic;
    } else if (name == "t" && in_item && phonetic == 0) {
      in_text = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      strings.push_back(std::move(current));
      in_item = false;
    } else if (name == "rPh") {
      --phonetic;
    } else if (name == "t") {
      in_text = false;
    }
  }
  void text(std::string_view text) override {
    // Appends, since the parser may deliver one text in pieces and a string with mixed formatting
    // has several "t" elements: "Hel" and "lo" become "Hello".
    if (in_text) current += text;
  }
};

// Works out for each cell style whether it shows a date. It relies on the number formats coming
// before cellXfs in the part, as custom_dates must be filled when the xf elements arrive.
struct Styles : xml::Handler {
  std::set<std::uint64_t> custom_dates;
  std::vector<bool> date_styles;
  bool in_cell_xfs = false;
  void start(std::string_view name, const xml::Attributes& attrs) override {
    if (name == "numFmt") {
      const auto id = parse_unsigned(xml::attribute(attrs, "numFmtId"));
      if (id && custom_date_format(xml::attribute(attrs, "formatCode"))) custom_dates.insert(*id);
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      // A cell's style number is a position in cellXfs, so every xf there adds one entry, with
      // format 0 when it names none. The xf elements of other lists must not be counted, hence
      // in_cell_xfs.
      const auto id = parse_unsigned(xml::attribute(attrs, "numFmtId")).value_or(0);
      date_styles.push_back(builtin_date_format(id) || custom_dates.contains(id));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs = false;
  }
  void text(std::string_view) override {}
};

// Gathers the cells and merges of one worksheet. The caller sets `strings` and `date_styles`
// before parsing; both are borrowed and must outlive the parse, because cell_value looks them up
// as each cell ends.
struct XlsxSheet : xml::Handler {
  const std::vector<std::string>* strings = nullptr;
  const std::vector<bool>* date_styles = nullptr;
  SheetCells out;
  std::uint64_t row = 0;
  std::uint64_t next_col = 0;
  // The cell being read.
  bool in_cell = false;
  std::pair<std::uint64_t, std::uint64_t> at{0, 0};
  std::string type;
  bool is_date = false;
  std::string value;
  bool in_value = false;
  bool has_value = false;
  std::string error;

  void start(std::string_view name, const xml::Attributes& attrs) override {
    if (name == "row") {
      if (auto r = parse_unsigned(xml::attribute(attrs, "r")); r && *r > 0) {
        row = *r - 1;
      } else {
        row = out.cells.empty() ? 0 : row + 1;
      }
      next_col = 0;
    } else if (name == "c") {
      in_cell = true;
      has_value = false;
      value.clear();
      type = xml::attribute(attrs, "t");
      const auto ref = parse_cell_ref(xml::attribute(attrs, "r"));
      // A cell without a usable reference takes the place after the previous one: following C5, it
      // becomes D5. An explicit reference also decides the row, whatever the enclosing row element
      // said.
      at = ref ? *ref : std::pair{row, next_col};
      next_col = at.second + 1;
      const auto style = parse_unsigned(xml::attribute(attrs, "s"));
      // A style number beyond the table, or a table left empty, makes the cell an ordinary one
      // instead of reading out of bounds.
      is_date = style && date_styles != nullptr && *style < date_styles->size() && (*date_styles)[*style];
    } else if (in_cell && (name == "v" || name == "t")) {
      in_value = true;
      has_value = true;
    } else if (name == "mergeCell") {
      const auto ref = xml::attribute(attrs, "ref");
      const auto colon = ref.find(':');
      // Without a colon, substr(0, npos) is the whole reference and both corners are equal.
      // "A1:B2" gives (0, 0) and (1, 1), both inclusive. A merge with an unreadable corner is
      // dropped.
      const auto first = parse_cell_ref(ref.substr(0, colon));
      const auto last = colon == std::string_view::npos ? first : parse_cell_ref(ref.substr(colon + 1));
      if (first && last) out.merges.push_back({{first->first, first->second}, {last->first, last->second}});
    }
  }
  void end(std::string_view name) override {
    if (name == "v" || name == "t") {
      in_value = false;
    } else if (name == "c") {
      in_cell = false;
      // Cells that carry only a style have no value and are left out, so formatting alone doesn't
      // widen the used area.
      if (has_value) out.cells.push_back({at.first, at.second, cell_value()});
      if (out.cells.size() > kMaxSheetCells) {
        error = fmt::format("the sheet holds more than {} cells", kMaxSheetCells);
        stop = true;
      }
    }
  }
  void text(std::string_view text) override {
    if (in_value) value += text;
  }
  // Turns the collected text into JSON by the cell's type. What can't be shown becomes null and
  // not an error, so one odd cell doesn't fail the workbook.
  Json cell_value() const {
    if (type == "s") {
      const auto index = parse_unsigned(trim_spaces(value));
      // The text is an index into the shared strings: "2" picks the third one. An index past the
      // end gives null.
      if (index && strings != nullptr && *index < strings->size()) return Json((*strings)[*index]);
      return Json();
    }
    if (type == "str" || type == "inlineStr") return Json(value);
    if (type == "b") return Json(trim_spaces(value) == "1" || trim_spaces(value) == "true");
    if (type == "e" || type == "d") return Json();
    // Dates are stored as plain serial numbers, which only the style tells from other numbers;
    // null is given instead of a number that would mislead. This must come before the numeric
    // case.
    if (is_date) return Json();
    const auto number = parse_double(value);
    // JSON has no infinity or NaN, so these become null like unreadable numbers.
    if (!number || !std::isfinite(*number)) return Json();
    return Json(*number);
  }
};

// "worksheets/sheet1.xml" relative to xl/, or an absolute "/xl/...".
std::string part_path(std::string_view target) {
  // Part names in the archive have no leading slash: "/xl/worksheets/sheet1.xml" loses it, while
  // "worksheets/sheet1.xml" gets "xl/" in front, and both name the same part.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string path = "xl/" + std::string(target);
  // "xl/../x" forms are rare; resolve one level.
  for (auto at = path.find("/../"); at != std::string::npos; at = path.find("/../")) {
    const auto before = path.rfind('/', at == 0 ? 0 : at - 1);
    path.erase(before == std::string::npos ? 0 : before, at + 3 - (before == std::string::npos ? 0 : before));
  }
  return path;
}

using Parts = std::unordered_map<std::string, std::string>;

std::expected<Json, OfficeError> read_xlsx(const Parts* parts) {
  auto part = [&](const std::string& name) -> const std::string* {
    auto it = parts->find(name);
    return it == parts->end() ? nullptr : &it->second;
  };
  const auto* workbook = part("xl/workbook.xml");
  if (workbook == nullptr)
    return std::unexpected(OfficeError::conversion("failed to open workbook: xl/workbook.xml is missing"));
  WorkbookSheets sheets;
  Relationships rels;
  SharedStrings strings;
  Styles styles;
  if (auto parsed = xml::parse(*workbook, sheets); !parsed)
    return std::unexpected(
        OfficeError::conversion(fmt::format("failed to open workbook: {}", parsed.error())));
  // A failure here is ignored: a sheet whose relationship wasn't read is reported by name in the
  // loop below.
  if (const auto* text = part("xl/_rels/workbook.xml.rels")) (void)xml::parse(*text, rels);
  if (const auto* text = part("xl/sharedStrings.xml")) {
    // Damaged shared strings do end the read, since cells would otherwise lose their text and turn
    // into nulls without notice. A workbook with no such part is fine.
    if (auto parsed = xml::parse(*text, strings); !parsed)
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to open workbook: {}", parsed.error())));
  }
  // Styles only decide which numbers are dates, so a damaged part doesn't stop the read. Strings
  // and styles must both be parsed before the first sheet.
  if (const auto* text = part("xl/styles.xml")) (void)xml::parse(*text, styles);
  api::ExcelWorkbookData book;
  for (const auto& [name, rel] : sheets.sheets) {
    auto target = rels.targets.find(rel);
    const std::string* text = target == rels.targets.end() ? nullptr : part(part_path(target->second));
    if (text == nullptr)
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to read sheet '{}': sheet part not found", name)));
    XlsxSheet sheet;
    sheet.strings = &strings.strings;
    sheet.date_styles = &styles.date_styles;
    auto parsed = xml::parse(*text, sheet);
    // Tested before the parser's result, so that the handler's own reason for stopping reaches the
    // user.
    if (!sheet.error.empty())
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to read sheet '{}': {}", name, sheet.error)));
    if (!parsed)
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to read sheet '{}': {}", name, parsed.error())));
    auto rows = to_rows(sheet.out);
    if (!rows)
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to read sheet '{}': {}", name, rows.error())));
    api::ExcelSheetData data;
    data.name = name;
    data.data = std::move(*rows);
    // Left unset when the sheet has no merges, instead of being an empty list.
    if (!sheet.out.merges.empty()) data.merges = std::move(sheet.out.merges);
    book.sheets.push_back(std::move(data));
  }
  return common::record::write_json(book);
}

// ---- ods ----

struct OdsContent : xml::Handler {
  struct Sheet {
    std::string name;
    SheetCells cells;
  };
  std::vector<Sheet> sheets;
  // `row` and `col` are the zero-based place of the next cell. The format writes no cell
  // references, so positions come only from counting rows and cells with their repeats.
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  std::uint64_t row_repeat = 1;
  bool in_table = false;
  // The cell being read.
  int cell_depth = 0;
  std::uint64_t col_repeat = 1;
  // Empty means that the attributes gave no value; a held null is a value, and its cell still
  // counts towards the used area.
  std::optional<Json> typed;  // a value taken from the attributes
  bool is_string = false;
  std::string text_value;
  int paragraphs = 0;
  std::string error;

  void start(std::string_view name, const xml::Attributes& attrs) override {
    if (name == "table") {
      in_table = true;
      sheets.push_back({std::string(xml::attribute(attrs, "name")), {}});
      row = 0;
    } else if (!in_table) {
      return;
    } else if (name == "table-row") {
      row_repeat = parse_unsigned(xml::attribute(attrs, "number-rows-repeated")).value_or(1);
      // Covered cells, those hidden under a merge, are handled like others because they take up a
      // column too.
      col = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      cell_depth = 1;
      col_repeat = parse_unsigned(xml::attribute(attrs, "number-columns-repeated")).value_or(1);
      typed.reset();
      is_string = false;
      text_value.clear();
      paragraphs = 0;
      const auto type = xml::attribute(attrs, "value-type");
      if (type == "float" || type == "percentage" || type == "currency") {
        const auto number = parse_double(xml::attribute(attrs, "value"));
        typed = number && std::isfinite(*number) ? Json(*number) : Json();
      } else if (type == "boolean") {
        typed = Json(xml::attribute(attrs, "boolean-value") == "true");
      } else if (type == "date" || type == "time") {
        // Null, as for date cells in xlsx.
        typed = Json();
      } else if (type == "string") {
        is_string = true;
        const auto direct = xml::attribute(attrs, "string-value");
        // The attribute goes before the displayed paragraphs, which are used only when it is
        // absent or empty.
        if (!direct.empty()) typed = Json(std::string(direct));
      }
    } else if (cell_depth > 0) {
      ++cell_depth;
      if (name == "p") {
        // A line break goes between paragraphs only: "a" and "b" give "a\nb", with nothing before
        // the first.
        if (paragraphs++ > 0) text_value += '\n';
      } else if (name == "s") {
        // The format writes runs of spaces as an element with a count, because plain repeated
        // spaces are collapsed in XML text. A count of 3 adds three spaces, a missing one adds
        // one, and at most 1000 are added.
        text_value.append(parse_unsigned(xml::attribute(attrs, "c")).value_or(1) > 1000
                              ? 1000
                              : parse_unsigned(xml::attribute(attrs, "c")).value_or(1),
                          ' ');
      } else if (name == "tab") {
        text_value += '\t';
      } else if (name == "line-break") {
        text_value += '\n';
      }
    }
  }
  void end(std::string_view name) override {
    if (name == "table") {
      in_table = false;
    } else if (!in_table) {
      return;
    } else if (name == "table-row") {
      // Done for empty rows as well, so that the rows after a repeated blank block keep their true
      // position.
      row += row_repeat;
    } else if ((name == "table-cell" || name == "covered-table-cell") && cell_depth == 1) {
      cell_depth = 0;
      std::optional<Json> value = typed;
      if (!value && is_string) value = Json(text_value);
      // Cells without a value, such as the long repeated filler at the end of a row, add nothing
      // and only move `col` on.
      if (value) {
        if (row_repeat * col_repeat > kMaxSheetCells) {
          error = "a repeated cell covers too many cells";
          stop = true;
          return;
        }
        // Writes the value to each place it stands for: with 2 rows and 3 columns from (4, 1), it
        // lands in rows 4 to 5 and columns 1 to 3.
        for (std::uint64_t r = 0; r < row_repeat; ++r)
          for (std::uint64_t c = 0; c < col_repeat; ++c)
            sheets.back().cells.cells.push_back({row + r, col + c, *value});
        if (sheets.back().cells.cells.size() > kMaxSheetCells) {
          error = "the sheet holds too many cells";
          stop = true;
        }
      }
      col += col_repeat;
    } else if (cell_depth > 1) {
      --cell_depth;
    }
  }
  void text(std::string_view text) override {
    // Text directly in the cell, which is just the white space between its elements, is left out;
    // only text within child elements counts.
    if (cell_depth > 1) text_value += text;
  }
};

std::expected<Json, OfficeError> read_ods(const Parts* parts) {
  auto it = parts->find("content.xml");
  if (it == parts->end())
    return std::unexpected(OfficeError::conversion("failed to open workbook: content.xml is missing"));
  OdsContent content;
  auto parsed = xml::parse(it->second, content);
  // Parsing stops inside the sheet that caused the error, which is therefore the last one in the
  // list. The empty case guards back().
  if (!content.error.empty())
    return std::unexpected(OfficeError::conversion(
        fmt::format("failed to read sheet '{}': {}", content.sheets.empty() ? "" : content.sheets.back().name,
                    content.error)));
  if (!parsed)
    return std::unexpected(
        OfficeError::conversion(fmt::format("failed to open workbook: {}", parsed.error())));
  api::ExcelWorkbookData book;
  for (auto& sheet : content.sheets) {
    auto rows = to_rows(sheet.cells);
    if (!rows)
      return std::unexpected(
          OfficeError::conversion(fmt::format("failed to read sheet '{}': {}", sheet.name, rows.error())));
    api::ExcelSheetData data;
    data.name = sheet.name;
    data.data = std::move(*rows);
    book.sheets.push_back(std::move(data));
  }
  return common::record::write_json(book);
}

// Reads the file whole, at most kMaxWorkbookFile bytes.
std::expected<std::string, std::string> read_workbook_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  struct stat st {};
  std::expected<std::string, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(std::error_code(errno, std::system_category()).message());
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxWorkbookFile) {
    result = std::unexpected(workbook_too_large(static_cast<std::uint64_t>(st.st_size)));
  } else {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
      // A signal can interrupt the read before any byte arrives; it is then simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // If the file got shorter after fstat, the unread tail of zeros is cut off. Bytes added after
    // fstat are not read.
    bytes.resize(done);
    result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

}  // namespace

std::expected<Json, OfficeError> read_workbook(const std::string& path) {
  auto bytes = read_workbook_file(path);
  if (!bytes)
    return std::unexpected(
        OfficeError::conversion(fmt::format("failed to open workbook: {}", bytes.error())));
  // Recognised only to give a clear message: this form isn't a zip archive and would otherwise be
  // called not a spreadsheet at all.
  if (bytes->starts_with("\xD0\xCF\x11\xE0"))
    return std::unexpected(OfficeError::conversion(
        "failed to open workbook: xls (binary Excel 97-2003) workbooks are not read"));
  if (!bytes->starts_with("PK"))
    return std::unexpected(
        OfficeError::conversion("failed to open workbook: not a spreadsheet (xlsx or ods)"));
  // Keeps just what the two readers can use, so other parts take no memory. "mimetype" and
  // "content.xml" serve ods, "xl/" serves xlsx.
  auto parts = unpack(*bytes, [](std::string_view name) {
    return name == "mimetype" || name == "content.xml" || name.starts_with("xl/");
  });
  if (!parts)
    return std::unexpected(
        OfficeError::conversion(fmt::format("failed to open workbook: {}", parts.error())));
  // The kind is judged by the content, not by the file's extension.
  if (parts->contains("xl/workbook.xml")) return read_xlsx(&*parts);
  // ods names its kind in its part "mimetype".
  auto mimetype = parts->find("mimetype");
  // Text documents and presentations of the same family also have a content.xml, so the declared
  // type has to be checked. It is trimmed because some writers may end it with a line break.
  if (mimetype != parts->end() &&
      trim_spaces(mimetype->second) == "application/vnd.oasis.opendocument.spreadsheet")
    return read_ods(&*parts);
  return std::unexpected(OfficeError::conversion("failed to open workbook: not a spreadsheet (xlsx or ods)"));
}

asio::awaitable<std::expected<Json, OfficeError>> ConversionService::excel_to_json(std::string path) const {
  // A workbook is read on the blocking pool.
  auto work = [&path]() -> std::expected<Json, OfficeError> {
    if (auto bad = check_document(path)) return std::unexpected(std::move(*bad));
    return read_workbook(path);
  };
  std::expected<Json, OfficeError> result;
  // The slot is taken before the work is queued and held until the coroutine ends, so a waiting
  // conversion doesn't occupy a thread of the pool.
  auto turn = co_await take_conversion_slot();
  result = co_await common::async::run_blocking(work);
  co_return result;
}

}  // namespace mirbex::office
