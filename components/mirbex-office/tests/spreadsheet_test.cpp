// Workbooks to JSON: xlsx with shared strings, dates, errors, merged regions
// and an empty sheet; ods with repeated cells; refusals of other files.
// The fixtures are written here (zip archives of the XML parts).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/office/conversion.hpp"
#include "mirbex/package/zip.hpp"

namespace office_spreadsheet_test {

using namespace mirbex::office;
namespace fs = std::filesystem;
using mirbex::Json;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read as soon as this returns. A failed ASSERT leaves just this helper: the calling test goes on,
// without the file.
void write_zip(const fs::path& path, std::vector<std::pair<std::string, std::string>> parts) {
  auto bytes = mirbex::package::write_canonical_zip(std::move(parts));
  ASSERT_TRUE(bytes.has_value());
  std::ofstream(path, std::ios::binary) << *bytes;
}

// Each sheet points to its part by r:id, so the sheet's name comes from here and its path from
// kRels: "Data" leads through rId1 to sheet1.xml.
const char* kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Empty" sheetId="2" r:id="rId2"/>)"
    R"(</sheets></workbook>)";
// The two targets use both accepted spellings. "worksheets/sheet1.xml" is relative to xl/, while
// "/xl/worksheets/sheet2.xml" starts at the package root; both must lead to the parts stored under
// xl/worksheets/.
const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="worksheet" Target="/xl/worksheets/sheet2.xml"/></Relationships>)";
// Cells name these strings by position: 0 is "hello", 1 is two runs joined to "rich text". The
// phonetic "x" in rPh is not part of the text, so it must not show up in C5.
const char* kStrings =
    R"(<sst><si><t>hello</t></si><si><r><t>rich </t></r><r><t>text</t></r><rPh><t>x</t></rPh></si></sst>)";
// A cell's s counts the xf elements of cellXfs from zero: 1 is built-in date format 14, 2 the
// custom date 164, 3 the number format 165, whose "d" is a quoted literal. The xf in cellStyleXfs
// must not be counted; it would shift s="3" to format 164 and turn the 7 in D4 into a date.
const char* kStyles =
    R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/><numFmt numFmtId="165" )"
    R"(formatCode="0.00&quot;d&quot;"/></numFmts><cellStyleXfs><xf numFmtId="14"/></cellStyleXfs><cellXfs>)"
    R"(<xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
// Used area B2:D5; B2:C3 merged.
const char* kSheet1 =
    R"(<worksheet><sheetData><row r="2"><c r="B2" t="s"><v>0</v></c><c r="D2"><v>2.5</v></c></row>)"
    R"(<row r="3"><c r="C3" t="b"><v>1</v></c><c r="D3" t="e"><v>#DIV/0!</v></c></row>)"
    R"(<row r="4"><c r="B4" s="1"><v>45000</v></c><c r="C4" s="2"><v>45001</v></c><c r="D4" s="3"><v>7</v></c></row>)"
    R"(<row r="5"><c r="B5" t="inlineStr"><is><t>inline</t></is></c><c r="C5" t="s"><v>1</v></c>)"
    R"(<c r="D5" t="str"><f>A1</f><v>formula</v></c><c r="E5" s="0"/></row></sheetData>)"
    R"(<mergeCells count="1"><mergeCell ref="B2:C3"/></mergeCells></worksheet>)";
// Without cells there is no used area: the sheet stays in the result with an empty data list and
// no "merges" member.
const char* kSheet2 = R"(<worksheet><sheetData/></worksheet>)";

TEST(Workbook, XlsxCellsMergesAndAnEmptySheet) {
  mirbex::common::testing::TempDir tmp("office-xlsx");
  const auto path = tmp.path / "book.xlsx";
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kRels},
                   {"xl/sharedStrings.xml", kStrings},
                   {"xl/styles.xml", kStyles},
                   {"xl/worksheets/sheet1.xml", kSheet1},
                   {"xl/worksheets/sheet2.xml", kSheet2}});
  ConversionService service;
  auto book = mirbex::common::testing::run_to_end(service.excel_to_json(path.string()));
  ASSERT_TRUE(book.has_value()) << book.error().text();
  // Rows and columns start at the used area's corner B2, so C2 and B3, which are absent, become
  // null. The error in D3 and the dates in B4 and C4 are null too. E5 has a style but no value and
  // does not widen the area to a fifth column. Merges keep zero-based sheet positions instead:
  // B2:C3 is r 1, c 1 to r 2, c 2, not 0, 0 to 1, 1.
  const auto expected = mirbex::common::json::parse(R"({"sheets":[
    {"name":"Data","data":[["hello",null,2.5],[null,true,null],[null,null,7.0],["inline","rich text","formula"]],
     "merges":[{"s":{"r":1,"c":1},"e":{"r":2,"c":2}}]},
    {"name":"Empty","data":[]}]})");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*book, *expected) << book->dump();
}

TEST(Workbook, OdsWithRepeatedCellsAndNoMerges) {
  mirbex::common::testing::TempDir tmp("office-ods");
  const auto path = tmp.path / "book.ods";
  // The repeat counts at the end stand for 1048570 rows of 16384 blank cells, over 17 billion, so
  // blank repeats must not be expanded or counted into the used area. The blank rows and columns
  // in front test the same at the other side.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="First"><table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>)"
      R"(<table:table-row><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="float" office:value="2.5"><text:p>2.5</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="date" office:date-value="2024-01-01"><text:p>1/1/24</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="boolean" office:boolean-value="false" table:number-columns-repeated="2"/>)"
      R"(<table:table-cell table:number-columns-repeated="16000"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
      R"(</table:table><table:table table:name="Blank"/></office:spreadsheet></office:body></office:document-content>)";
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
  auto book = read_workbook(path.string());
  ASSERT_TRUE(book.has_value()) << book.error().text();
  // Two blank rows and two blank columns are cut, so the data starts at C3. In the string, text:s
  // with a count of 2 gives two spaces and the second paragraph starts after a newline. The date
  // is null as in xlsx, and the boolean repeated twice gives two values.
  const auto expected = mirbex::common::json::parse(
      R"({"sheets":[{"name":"First","data":[[2.5,"a  b\nc",null,false,false]]},{"name":"Blank","data":[]}]})");
  EXPECT_EQ(*book, *expected) << book->dump();
}

TEST(Workbook, Refusals) {
  mirbex::common::testing::TempDir tmp("office-bad-books");
  struct Case {
    const char* name;
    std::string bytes;
    // Compared with the whole error text, prefix included, so a change of wording fails here.
    std::string error;
  };
  const Case cases[] = {
      {"old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'),
       "conversion error: failed to open workbook: xls (binary Excel 97-2003) workbooks are not read"},
      {"text.xlsx", "just text",
       "conversion error: failed to open workbook: not a spreadsheet (xlsx or ods)"},
  };
  for (const auto& c : cases) {
    std::ofstream(tmp.path / c.name, std::ios::binary) << c.bytes;
    auto book = read_workbook((tmp.path / c.name).string());
    ASSERT_FALSE(book.has_value()) << c.name;
    EXPECT_EQ(book.error().text(), c.error);
  }
  // A zip without workbook parts, and a sheet whose XML is broken.
  write_zip(tmp.path / "other.xlsx", {{"readme.txt", "x"}});
  EXPECT_EQ(read_workbook((tmp.path / "other.xlsx").string()).error().text(),
            "conversion error: failed to open workbook: not a spreadsheet (xlsx or ods)");
  // There is no sharedStrings or styles part, and reading still gets as far as the sheet, which
  // breaks off inside sheetData.
  write_zip(tmp.path / "broken.xlsx", {{"xl/workbook.xml", kWorkbook},
                                       {"xl/_rels/workbook.xml.rels", kRels},
                                       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>"},
                                       {"xl/worksheets/sheet2.xml", kSheet2}});
  // A result of 0 from rfind with start position 0 means "starts with". The parser's own words
  // after the sheet name are left open.
  EXPECT_EQ(read_workbook((tmp.path / "broken.xlsx").string())
                .error()
                .text()
                .rfind("conversion error: failed to read sheet 'Data': ", 0),
            0u);
  // A single far-off cell makes a used area over the cap.
  write_zip(
      tmp.path / "far.xlsx",
      {{"xl/workbook.xml", kWorkbook},
       {"xl/_rels/workbook.xml.rels", kRels},
       {"xl/worksheets/sheet1.xml",
        R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>1</v></c></row></sheetData></worksheet>)"},
       {"xl/worksheets/sheet2.xml", kSheet2}});
  // A1 to XFD1048576 spans 1048576 rows by 16384 columns, about 17 billion positions, though just
  // two cells are stored. The cap has to be applied to the area, before a grid is built from it.
  EXPECT_NE(read_workbook((tmp.path / "far.xlsx").string()).error().text().find("cells (at most 5000000)"),
            std::string::npos);
  // Bigger than the file cap: refused before it is read.
  {
    std::ofstream big(tmp.path / "big.xlsx", std::ios::binary);
    big << "PK";
  }
  // One byte over the cap tests the limit at its edge. The stream is closed by then, so the file
  // is extended from its two written bytes.
  fs::resize_file(tmp.path / "big.xlsx", kMaxWorkbookFile + 1);
  EXPECT_NE(read_workbook((tmp.path / "big.xlsx").string()).error().text().find("larger than"),
            std::string::npos);
}

// A workbook whose zip directory and local header understate a part's size
// (1000 bytes) while the part inflates far past the caps: reading stops at
// the cap as it inflates, never holding more.
TEST(Workbook, APartThatInflatesPastWhatItDeclaredIsStoppedAtTheCap) {
  mirbex::common::testing::TempDir tmp("office-lying-book");
  const auto path = tmp.path / "lying.xlsx";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The writer works on the descriptor, which stays this test's to close; the block ends the
    // writer's life before that happens.
    mirbex::package::ZipStreamWriter zip(fd, 0);
    ASSERT_TRUE(zip.start_entry("xl/worksheets/sheet1.xml"));
    const std::string chunk(std::size_t{1} << 20, '<');
    // The <= writes one chunk more than fits: with the cap at 268435456 bytes, 256 chunks fill it
    // exactly and the 257th passes it. With < the part would just reach the cap and not exceed it.
    for (std::size_t done = 0; done <= kMaxWorkbookUnpacked; done += chunk.size()) ASSERT_TRUE(zip.write(chunk));
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
  // Patch the uncompressed size in the local header and the central record.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The length 4 is needed because the value holds zero bytes, at which a plain literal would end.
  // Little-endian, 0xe8 + 0x03 * 256 is 232 + 768.
  const std::string small("\xe8\x03\x00\x00", 4);  // 1000
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // Offset 22 is the local header's uncompressed size. Four bytes replace four, so the offsets
  // recorded in the archive stay right.
  bytes.replace(22, 4, small);
  // The archive has one entry, so the last such signature is searched for as its central record.
  const auto central = bytes.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The same field sits two bytes later here, since a central record has an extra two-byte version
  // field after its signature.
  bytes.replace(central + 24, 4, small);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  // The archive has no xl/workbook.xml either. Getting the size error rather than "not a
  // spreadsheet" shows that the cap acts first.
  const auto book = read_workbook(path.string());
  ASSERT_FALSE(book.has_value());
  EXPECT_EQ(book.error().text(),
            "conversion error: failed to open workbook: the workbook unpacks to more than 268435456 bytes");
}

}  // namespace office_spreadsheet_test
