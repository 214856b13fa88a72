/*
 * Checks the ZIP reader and writer against archives built in memory, archives patched byte by
 * byte, and archives made by command-line tools. Reader tests pass an archive string to
 * read_directory and then read entries through the directory it returns, mostly by way of
 * read_all, which reduces both stages to one list or one ZipFailure. Refusals are compared by
 * exact code, so damaged input (Invalid) stays distinct from features outside the subset
 * (Unsupported) and from exceeded limits. Writer tests feed their output back through the reader
 * and to unzip. Tests that need an outside tool skip when it is not installed.
 */
#include "mirbex/package/zip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/package/testing/support.hpp"

using namespace mirbex::package;
using namespace mirbex::package::testing;

namespace {

// Small enough to exceed cheaply: 1 MiB of archive and 16 entries. The table below goes one past
// both, with one extra byte and with 17 entries.
constexpr ZipLimits kTestLimits{1 << 20, 16};

// Keeps the directory's order, so callers can index the result by position. The first failure of
// either stage discards what was read before it. `entry_limit` applies to each entry separately,
// not to their sum.
std::expected<std::vector<std::pair<std::string, std::string>>, ZipFailure> read_all(
    std::string_view archive, ZipLimits limits = kTestLimits, std::size_t entry_limit = 1 << 20) {
  auto dir = read_directory(archive, limits);
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : dir->entries()) {
    auto bytes = dir->read_entry(e, entry_limit);
    if (!bytes) return std::unexpected(bytes.error());
    out.emplace_back(e.name, std::move(*bytes));
  }
  return out;
}

// Writes little-endian, as ZIP fields are stored: 2 becomes the bytes 02 00. The archive is taken
// by value, so one good archive can be the base of several patched cases. The offset is not
// checked; both bytes must lie inside the string.
std::string with_u16(std::string archive, std::size_t offset, std::uint16_t v) {
  archive[offset] = static_cast<char>(v & 0xFF);
  archive[offset + 1] = static_cast<char>(v >> 8);
  return archive;
}

// The low half goes first: 0x07064b50 is written as 50 4b 06 07.
std::string with_u32(std::string archive, std::size_t offset, std::uint32_t v) {
  archive = with_u16(std::move(archive), offset, static_cast<std::uint16_t>(v & 0xFFFF));
  return with_u16(std::move(archive), offset + 2, static_cast<std::uint16_t>(v >> 16));
}

TEST(ZipRead, HostileArchives) {
  const std::string good = raw_zip({stored("a.txt", "hello")});
  // An end record without a comment is 22 bytes long, so this is where it starts. The patched
  // cases count from here: +4 is the disk number, +8 the entries on this disk, +12 the directory's
  // size and +16 its offset.
  const std::size_t end = good.size() - 22;
  RawZipEntry encrypted = stored("a", "x");
  encrypted.flags = 1;
  RawZipEntry descriptor = stored("a", "x");
  descriptor.flags = 1 << 3;
  RawZipEntry utf8_names = stored("\xC3\xA9", "x");
  utf8_names.flags = 1 << 11;
  RawZipEntry bzip2 = stored("a", "x");
  bzip2.method = 12;
  RawZipEntry sizes_differ = stored("a", "xyz");
  sizes_differ.uncompressed = 2;
  RawZipEntry bad_crc = stored("a", "xyz");
  bad_crc.crc = 1;
  // The content is 6 bytes. Declaring 5 here and 7 below tests the size check from both sides, by
  // the smallest possible error.
  RawZipEntry one_byte_more = deflated("a", "abcdef");
  one_byte_more.uncompressed = 5;
  RawZipEntry one_byte_less = deflated("a", "abcdef");
  one_byte_less.uncompressed = 7;
  RawZipEntry cut_stream = deflated("a", std::string(1000, 'q') + "tail");
  // Cuts the compressed bytes, not the content, so the stream stops before its end marker.
  cut_stream.data.resize(cut_stream.data.size() - 2);
  RawZipEntry zip64_size = stored("a", "x");
  // In ZIP this value means that the real size is in a ZIP64 extra field. The expected answer is
  // therefore Unsupported, not Invalid.
  zip64_size.compressed = 0xFFFFFFFF;
  RawZipEntry past_directory = stored("a", "x");
  // Both sizes are 50, so the check that stored sizes agree cannot be what refuses it. With a
  // 30-byte local header and a one-letter name, the data would run from 31 to 81: beyond the
  // directory's start at 32, yet still inside the 101-byte file.
  past_directory.compressed = 50;
  past_directory.uncompressed = 50;
  RawZipEntry other_local_name = stored("central.txt", "data");
  other_local_name.local_name = "local.txt";

  struct Case {
    const char* what;
    std::string archive;
    // Without a value, the directory and every entry must read without failure.
    std::optional<ZipFailure> failure;
  };
  // Several cases sit right at an edge. "too short" has 21 bytes, one less than the empty archive,
  // which must be accepted. "no end record" loses just its last byte. "too large" is not a ZIP at
  // all, so getting TooLarge shows that the size is judged before the content.
  const Case cases[] = {
      {"well formed", good, std::nullopt},
      {"empty archive", raw_zip({}), std::nullopt},
      {"one-byte comment", raw_zip({stored("a", "x")}, {.comment = "c"}), ZipFailure::Invalid},
      {"too short", good.substr(0, 21), ZipFailure::Invalid},
      {"no end record", good.substr(0, good.size() - 1), ZipFailure::Invalid},
      {"zip64 entry count", raw_zip({stored("a", "x")}, {.total_entries = 0xFFFF}), ZipFailure::Unsupported},
      {"zip64 central size", with_u32(good, end + 12, 0xFFFFFFFF), ZipFailure::Unsupported},
      {"multi-disk", with_u16(good, end + 4, 1), ZipFailure::Unsupported},
      {"entries on disk differ", with_u16(good, end + 8, 2), ZipFailure::Unsupported},
      {"too many entries", raw_zip(std::vector<RawZipEntry>(17, stored("a", "x"))),
       ZipFailure::TooManyEntries},
      {"directory not before end", with_u32(good, end + 16, 1), ZipFailure::Invalid},
      {"junk before end record", raw_zip({stored("a", "x")}, {.junk_before_end = "JUNKJUNK"}),
       ZipFailure::Invalid},
      {"encryption flag", raw_zip({encrypted}), ZipFailure::Unsupported},
      {"data descriptor flag", raw_zip({descriptor}), std::nullopt},
      {"utf-8 name flag", raw_zip({utf8_names}), std::nullopt},
      {"other method", raw_zip({bzip2}), ZipFailure::Unsupported},
      {"zip64 entry size", raw_zip({zip64_size}), ZipFailure::Unsupported},
      {"data past the directory", raw_zip({past_directory}), ZipFailure::Invalid},
      {"stored sizes differ", raw_zip({sizes_differ}), ZipFailure::Invalid},
      {"crc mismatch", raw_zip({bad_crc}), ZipFailure::Invalid},
      {"inflates one byte more", raw_zip({one_byte_more}), ZipFailure::Invalid},
      {"inflates one byte less", raw_zip({one_byte_less}), ZipFailure::Invalid},
      {"deflate stream cut short", raw_zip({cut_stream}), ZipFailure::Invalid},
      {"too large", std::string(kTestLimits.max_archive_bytes + 1, 'x'), ZipFailure::TooLarge},
      {"local name differs", raw_zip({other_local_name}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = read_all(c.archive);
    if (c.failure) {
      // Must be an ASSERT: error() may not be called on a result that holds a value. The label is
      // printed because the loop's line number does not tell which case failed.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.failure) << c.what;
    } else {
      EXPECT_TRUE(result.has_value()) << c.what;
    }
  }
}

TEST(ZipRead, Zip64LocatorIsUnsupported) {
  // The locator's signature sits 20 bytes before the end record.
  std::string archive = raw_zip({stored("abcdefghijklmnopqrstuvwxyz", "x")});
  // 42 is the 22-byte end record plus the 20-byte locator. The 26-letter name ends the central
  // record, so the four patched bytes fall inside the name and leave the record's sizes and
  // offsets intact. A shorter name would let the patch damage the directory itself.
  const std::size_t at = archive.size() - 42;
  archive = with_u32(archive, at, 0x07064b50);
  EXPECT_EQ(read_directory(archive, kTestLimits).error(), ZipFailure::Unsupported);
}

TEST(ZipRead, EntryLimitIsTestedBeforeInflating) {
  // A deflate bomb: 1 MiB of zeros in about a kilobyte.
  const auto bomb = raw_zip({deflated("bomb", std::string(1 << 20, '\0'))});
  // Makes sure the input is a real bomb, and that it fits the archive limit, so that only the
  // entry limit is at work below.
  ASSERT_LT(bomb.size(), 4096u);
  auto dir = read_directory(bomb, kTestLimits);
  ASSERT_TRUE(dir);
  // The declared size is 1048576. A limit one byte lower refuses the entry, and a limit equal to
  // it accepts it, so the limit is inclusive.
  EXPECT_EQ(dir->read_entry(dir->entries()[0], (1 << 20) - 1).error(), ZipFailure::EntryTooLarge);
  EXPECT_EQ(dir->read_entry(dir->entries()[0], 1 << 20)->size(), std::size_t{1} << 20);

  // The same stream declared smaller than it inflates never grows past the
  // declared size plus one byte.
  RawZipEntry liar = deflated("bomb", std::string(1 << 20, '\0'));
  // The declared 10 bytes pass the 1 MiB entry limit, so the refusal has to come from comparing
  // the output with the declared size: Invalid, not EntryTooLarge.
  liar.uncompressed = 10;
  const auto lying = raw_zip({liar});
  auto lying_dir = read_directory(lying, kTestLimits);
  ASSERT_TRUE(lying_dir);
  EXPECT_EQ(lying_dir->read_entry(lying_dir->entries()[0], 1 << 20).error(), ZipFailure::Invalid);
}

TEST(ZipRead, NamesComeFromTheCentralRecord) {
  RawZipEntry e = stored("central.txt", "data");
  // The local name has 24 characters and the central one 11. A reader that located the data by the
  // central name's length would start 13 bytes early, within the local name, so the content check
  // below matters as much as the name.
  e.local_name = "local-name-is-longer.txt";
  const auto result = read_all(raw_zip({e}));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0].first, "central.txt");
  EXPECT_EQ((*result)[0].second, "data");
}

TEST(ZipWrite, CanonicalLayout) {
  const auto ab = write_canonical_zip({{"b", "x"}, {"a", "y"}});
  const auto ba = write_canonical_zip({{"a", "y"}, {"b", "x"}});
  ASSERT_TRUE(ab);
  // The same entries in either order give identical bytes: the writer sorts by name, and the
  // caller's order leaves no trace.
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->substr(30, 1), "a");  // first local header's name
  const auto back = read_all(*ab);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::pair<std::string, std::string>>{{"a", "y"}, {"b", "x"}}));

  // The writer refuses folder names, empty names and duplicate names; for a duplicate it does not
  // pick one of the two contents.
  EXPECT_FALSE(write_canonical_zip({{"dir/", ""}}));
  EXPECT_FALSE(write_canonical_zip({{"", "x"}}));
  EXPECT_FALSE(write_canonical_zip({{"a", "1"}, {"a", "2"}}));

  const auto empty = write_canonical_zip({});
  ASSERT_TRUE(empty);
  // An empty archive is the end record alone: a 4-byte signature and 18 zero bytes for its counts,
  // sizes, offset and comment length.
  EXPECT_EQ(*empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(read_directory(*empty, kTestLimits));
}

TEST(ZipWrite, OutsideToolsAcceptWhatWeWrite) {
  if (!have_tool("unzip")) GTEST_SKIP() << "unzip is not installed";
  mirbex::common::testing::TempDir dir("mirbex-zip");
  const auto archive = write_canonical_zip({{"personas/en.md", "Hello\n"},
                                            {"manifest.json", "{}"},
                                            {"\xC3\xA9t\xC3\xA9.txt", std::string(5000, 'z')}});
  ASSERT_TRUE(archive);
  write_file(dir.path / "ours.zip", *archive);
  // -t makes unzip unpack each entry and compare its CRC without writing files. Its warnings also
  // give a nonzero status, so they fail the test too.
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote((dir.path / "ours.zip").string()) + " >/dev/null"), 0);
}

// Archives written by Debian's zip and by Python's zipfile: read with the
// same contents, or refused with the reader's code for what they use.
TEST(ZipRead, ArchivesOfOutsideTools) {
  mirbex::common::testing::TempDir dir("mirbex-zip");
  const auto src = dir.path / "src";
  write_file(src / "manifest.json", R"({"a":1})");
  write_file(src / "personas" / "en.md", std::string(3000, 'w') + "\n");
  const std::string q = shell_quote(src.string());
  bool ran = false;

  if (have_tool("zip")) {
    ran = true;
    const auto out = dir.path / "zip-deflated.zip";
    ASSERT_EQ(
        run_command("cd " + q + " && zip -qr -9 " + shell_quote(out.string()) + " manifest.json personas"),
        0);
    const auto result = read_all(read_file(out));
    ASSERT_TRUE(result) << static_cast<int>(result.error());
    // Running zip inside the source folder gives relative names, in the order manifest.json,
    // personas/, personas/en.md. This check also guards the index 2 used next.
    ASSERT_EQ(result->size(), 3u);  // the folder entry too
    EXPECT_EQ((*result)[2].second, std::string(3000, 'w') + "\n");

    const auto commented = dir.path / "zip-comment.zip";
    // With -z, zip reads the archive comment from standard input, hence the echo.
    ASSERT_EQ(run_command("cd " + q + " && echo note | zip -qz " + shell_quote(commented.string()) +
                          " manifest.json >/dev/null"),
              0);
    EXPECT_EQ(read_all(read_file(commented)).error(), ZipFailure::Invalid);

    const auto encrypted = dir.path / "zip-encrypted.zip";
    ASSERT_EQ(
        run_command("cd " + q + " && zip -q -P secret " + shell_quote(encrypted.string()) + " manifest.json"),
        0);
    EXPECT_EQ(read_all(read_file(encrypted)).error(), ZipFailure::Unsupported);

    const auto streamed = dir.path / "zip-streamed.zip";
    ASSERT_EQ(
        run_command("cd " + q + " && cat manifest.json | zip -q " + shell_quote(streamed.string()) + " - "),
        0);
    // zip writes a ZIP64 extra for data read from a pipe; either way it is
    // read or refused by a code of the subset, never misread.
    const auto piped = read_all(read_file(streamed));
    if (piped) {
      // zip names data from standard input "-", so only the content is compared.
      EXPECT_EQ((*piped)[0].second, R"({"a":1})");
    }
  }

  if (have_tool("python3")) {
    ran = true;
    const auto out = dir.path / "python.zip";
    const auto bz = dir.path / "python-bzip2.zip";
    // The first archive mixes deflated and stored entries, which must all read back in the order
    // written. The second uses bzip2, a method the reader refuses.
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=9) as z:\n"
        "  z.writestr('manifest.json','{\"a\":1}')\n"
        "  z.writestr('personas/en.md','x'*4000)\n"
        "  z.writestr('stored.txt','plain',compress_type=zipfile.ZIP_STORED)\n"
        "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_BZIP2) as z:\n"
        "  z.writestr('manifest.json','{}')\n";
    write_file(dir.path / "make.py", script);
    ASSERT_EQ(run_command("python3 " + shell_quote((dir.path / "make.py").string()) + " " +
                          shell_quote(out.string()) + " " + shell_quote(bz.string())),
              0);
    const auto result = read_all(read_file(out));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)[1].second, std::string(4000, 'x'));
    EXPECT_EQ((*result)[2].second, "plain");
    EXPECT_EQ(read_all(read_file(bz)).error(), ZipFailure::Unsupported);
  }
  // One tool is enough to count as a run. With neither, the test reports a skip instead of passing
  // without having checked anything.
  if (!ran) GTEST_SKIP() << "neither zip nor python3 is installed";
}

}  // namespace
