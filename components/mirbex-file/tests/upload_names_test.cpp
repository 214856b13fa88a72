// Upload names and the multipart reader.

#include <gtest/gtest.h>

#include "mirbex/file/multipart.hpp"
#include "mirbex/file/service.hpp"

namespace upload_names_test {

using mirbex::file::sanitize_upload_filename;
namespace multipart = mirbex::file::multipart;

// Feeds literal input to three free functions and compares the results, with no fixture or state
// between cases. One cuts a client's path down to a bare name; the other two work as a pair, the
// first taking the boundary out of a content type and the second splitting a body by such a
// boundary.
TEST(UploadNames, SanitizeKeepsTheLastSegment) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Both slash styles separate. Trimming has to come after the cut, or "a/ b " would keep the
  // blank before b. A name left empty gives nullopt, while ".." passes through unchanged.
  const Case cases[] = {
      {"docs/notes.txt", "notes.txt"},
      {"C:\\dir\\a b.pdf", "a b.pdf"},
      {"  x.txt  ", "x.txt"},
      {"dir/", std::nullopt},
      {"   ", std::nullopt},
      {"..", ".."},
      {"a/ b ", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_upload_filename(c.in), c.out) << c.in;
}

TEST(Multipart, BoundariesAndParts) {
  EXPECT_EQ(multipart::boundary_of("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart::boundary_of("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart::boundary_of("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart::boundary_of("application/json; boundary=abc"), std::nullopt);

  // The preamble is dropped. The first part's data itself starts with a line break and
  // "--Bnot-a-delimiter", which must survive because more text follows the boundary on that line.
  // The line break before each real delimiter belongs to the delimiter, not to the data.
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n\r\n--Bnot-a-delimiter\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"file_name\"\r\n\r\nx.txt\r\n--B--\r\n";
  auto parts = multipart::parse(body, "B");
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].file_name, "r.pdf");
  EXPECT_EQ((*parts)[0].data, "\r\n--Bnot-a-delimiter");
  EXPECT_EQ((*parts)[1].data, "x.txt");

  // Refused in turn: a body with no closing delimiter, a header block of 20000 bytes, and a part
  // without Content-Disposition.
  EXPECT_FALSE(multipart::parse("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "B"));
  EXPECT_FALSE(multipart::parse("--B\r\n" + std::string(20000, 'h') + "\r\n\r\nx\r\n--B--", "B"));
  EXPECT_FALSE(multipart::parse("--B\r\nX-Other: 1\r\n\r\nx\r\n--B--", "B"));
}

}  // namespace upload_names_test
