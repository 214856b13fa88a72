/*
 * Builds real folder trees on disk and checks what a Root lists and reads from them, then checks
 * entry_order and ListCursor with no tree at all. The List and Read tests fill a TreeFixture
 * before they open the Root, then call list, list_until or read and compare either the value or
 * the FsRefusal. A listing is checked as a whole through names_of, where order counts, and entry
 * by entry through entry_named, where it does not. One test also installs a probe, which changes
 * the tree while a listing is running.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "mirbex/confined_fs/order.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "tree_fixture.hpp"

namespace mirbex::confined_fs {
namespace {

using testing::ProbeScope;
using testing::TreeFixture;

// Keeps the order of the listing, so comparing the result checks the sorting as well as which
// names are there.
std::vector<std::string> names_of(const std::vector<RawEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Gives null when the name is absent. The pointer leads into `entries`, so it must not outlive
// that vector.
const RawEntry* entry_named(const std::vector<RawEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Allows the empty text, so path_of("") stands for the root itself. The value is taken unchecked:
// use it only with texts that parse accepts.
RequestPath path_of(std::string_view text) { return RequestPath::parse(text, true).value(); }

TEST(List, GivesFoldersFirstThenNamesWithoutCase) {
  TreeFixture tree;
  // "Readme" and "readme" are two files only where the file system tells case apart. The name in
  // bytes is "Été" in UTF-8.
  for (const char* name : {"cherry", "apple", "Banana", "readme", "Readme", "\xC3\x89t\xC3\xA9", "zeta"}) {
    tree.write(name, "x");
  }
  tree.dir("Zoo");
  tree.dir("alpha");
  // These three names exist on disk but are absent from the expected list: a dot name, a name that
  // is not UTF-8 and one with a colon are left out, and the listing still succeeds.
  tree.write(".hidden", "h");
  tree.write("bad\xFFname", "not utf-8");
  tree.write("colon:name", "bad spelling");
  const Root root = tree.open();
  const auto entries = root.list(path_of(""));
  ASSERT_TRUE(entries.has_value());
  // "Zoo" comes before "apple" because folders go first. "Banana" sorts as "banana". "Readme" and
  // "readme" are equal without case, so the code points decide, R (0x52) before r (0x72). "Été"
  // comes last, as é (U+00E9) lies after z (U+007A).
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"alpha", "Zoo", "apple", "Banana", "cherry",
                                                          "Readme", "readme", "zeta", "\xC3\x89t\xC3\xA9"}));
  const auto* apple = entry_named(*entries, "apple");
  ASSERT_NE(apple, nullptr);
  EXPECT_EQ(apple->kind, EntryKind::File);
  EXPECT_EQ(apple->size, 1u);
  EXPECT_TRUE(apple->modified_ms.has_value());
  const auto* alpha = entry_named(*entries, "alpha");
  EXPECT_EQ(alpha->kind, EntryKind::Dir);
  // A folder has a time but no size, while a file has both.
  EXPECT_FALSE(alpha->size.has_value());
  EXPECT_TRUE(alpha->modified_ms.has_value());
}

TEST(List, DescribesLinksByTheirTargetsInsideTheRootOnly) {
  TreeFixture tree;
  tree.write("docs/a.txt", "12345");
  tree.link("to-file", "docs/a.txt");
  tree.link("to-dir", "docs");
  tree.link("to-outside", "../outside/secret.txt");
  tree.link("to-outside-abs", (tree.outside() / "secret.txt").string());
  tree.link("broken", "missing");
  tree.link("loop", "loop");
  // A pipe is no link, yet it must come out the same way as the links that lead nowhere.
  ASSERT_EQ(::mkfifo((tree.root() / "fifo").c_str(), 0600), 0);
  const Root root = tree.open();
  const auto entries = root.list(path_of(""));
  ASSERT_TRUE(entries.has_value());
  const auto* file = entry_named(*entries, "to-file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->kind, EntryKind::File);
  // The size is that of the target, 5 bytes, and not the 10 bytes of the link text "docs/a.txt".
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(entry_named(*entries, "to-dir")->kind, EntryKind::Dir);
  // These entries keep their names in the listing but carry no size or time. A link that leads
  // outside therefore looks just like a broken one, and nothing about its target shows.
  for (const char* other : {"to-outside", "to-outside-abs", "broken", "loop", "fifo"}) {
    const auto* e = entry_named(*entries, other);
    ASSERT_NE(e, nullptr) << other;
    EXPECT_EQ(e->kind, EntryKind::Other) << other;
    EXPECT_FALSE(e->size.has_value()) << other;
    EXPECT_FALSE(e->modified_ms.has_value()) << other;
  }
}

TEST(List, RefusesFilesMissingPathsAndDeadlines) {
  TreeFixture tree;
  tree.write("docs/a.txt", "a");
  const Root root = tree.open();
  // Listing a file gives the same refusal as listing a path that does not exist.
  EXPECT_EQ(root.list(path_of("docs/a.txt")).error(), FsRefusal::NotFound);
  EXPECT_EQ(root.list(path_of("missing")).error(), FsRefusal::NotFound);
  // Every folder stream gives "." first, so a deadline already passed ends
  // the listing at its first entry.
  EXPECT_EQ(root.list_until(path_of("docs"), std::chrono::steady_clock::now()).error(),
            FsRefusal::Unavailable);
  // The same folder lists normally without a deadline, so the refusal above came from the deadline
  // alone.
  EXPECT_EQ(names_of(root.list(path_of("docs")).value()), std::vector<std::string>{"a.txt"});
}

// The listed folder is swapped for a link to a folder outside the root while
// the listing runs: the stream goes on in the folder it opened, and a link
// in it, resolved again from the root, now leads outside and is described
// as nothing.
TEST(List, AFolderReplacedDuringTheListingShowsNothingFromOutside) {
  TreeFixture tree;
  tree.write("docs/a.txt", "a");
  tree.write("docs/b.txt", "b");
  tree.link("docs/l", "a.txt");
  tree.write("outside/c.txt", "c");
  tree.link("outside/l", "secret.txt");
  const Root root = tree.open();
  bool replaced = false;
  ProbeScope probe([&](probe::Point point, std::string_view) {
    // The swap must happen once. At a second run "docs" would already be the link, and renaming it
    // onto the folder "docs-old" would throw.
    if (point != probe::Point::ListingEntry || replaced) return;
    replaced = true;
    std::filesystem::rename(tree.root() / "docs", tree.root() / "docs-old");
    ASSERT_EQ(::symlink(tree.outside().c_str(), (tree.root() / "docs").c_str()), 0);
  });
  const auto entries = root.list(path_of("docs"));
  // Shows that the swap took place, so the checks below do speak of a replaced folder.
  EXPECT_TRUE(replaced);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"a.txt", "b.txt", "l"}));
  EXPECT_EQ(entry_named(*entries, "l")->kind, EntryKind::Other);
  EXPECT_EQ(entry_named(*entries, "a.txt")->kind, EntryKind::File);
}

TEST(List, SharesOneStepBudgetAcrossItsLinks) {
  TreeFixture tree;
  tree.write("t.txt", "t");
  // Each listed link costs two steps (the link read and the open of its target).
  for (int i = 0; i < 2100; ++i) tree.link("l" + std::to_string(i), "t.txt");
  const Root root = tree.open();
  const auto entries = root.list(path_of(""));
  ASSERT_TRUE(entries.has_value());
  std::size_t files = 0, others = 0;
  // The conditional picks one of the two counters itself, not a copy, so the addition lands in it.
  // Whatever is not a File counts as other.
  for (const auto& e : *entries) (e.kind == EntryKind::File ? files : others) += 1;
  // 2048 links at two steps each use up 4096 steps, and t.txt is the one extra file. The 52 links
  // left over are still listed, as Other. The folder stream has no fixed order, so the test
  // compares counts and not which links were resolved.
  EXPECT_EQ(files, 1u + 2048u);
  EXPECT_EQ(others, 2100u - 2048u);
}

TEST(Read, GivesRangesAndTheEnd) {
  TreeFixture tree;
  tree.write("f.txt", "0123456789");
  const Root root = tree.open();
  const auto path = path_of("f.txt");
  struct ReadCase {
    std::uint64_t offset;
    std::uint32_t max;
    std::string bytes;
    // The offset the slice reports: the one asked for, cut back to the file size when it lies
    // beyond the end.
    std::uint64_t offset_out;
    bool eof;
  };
  // The file has 10 bytes, and eof tells whether the slice reaches them all: 6 + 4 = 10 does, 0 +
  // 4 does not, and 9 + 0 leaves one byte. Offset 1000 comes back as 10. With UINT64_MAX, adding 4
  // first would wrap round to 3, so the offset has to be cut to the size before any sum.
  for (const auto& c :
       {ReadCase{0, 100, "0123456789", 0, true}, ReadCase{0, 4, "0123", 0, false},
        ReadCase{6, 4, "6789", 6, true}, ReadCase{9, 0, "", 9, false}, ReadCase{10, 4, "", 10, true},
        ReadCase{1000, 4, "", 10, true}, ReadCase{UINT64_MAX, 4, "", 10, true}}) {
    const auto slice = root.read(path, c.offset, c.max);
    ASSERT_TRUE(slice.has_value()) << c.offset;
    EXPECT_EQ(slice->bytes, c.bytes) << c.offset;
    EXPECT_EQ(slice->offset, c.offset_out) << c.offset;
    EXPECT_EQ(slice->size, 10u);
    EXPECT_EQ(slice->eof, c.eof) << c.offset;
    EXPECT_TRUE(slice->modified_ms.has_value());
  }
  EXPECT_EQ(root.read(path_of(""), 0, 10).error(), FsRefusal::NotFound);
}

TEST(Read, TakesFilesUpToFourMebibytes) {
  TreeFixture tree;
  // The limit is inclusive: a file of exactly kMaxReadFileBytes is served, and one byte more is
  // refused.
  tree.write("exact.bin", std::string(kMaxReadFileBytes, 'e'));
  tree.write("over.bin", std::string(kMaxReadFileBytes + 1, 'o'));
  tree.link("over-link", "over.bin");
  const Root root = tree.open();
  // Starts three bytes before the end and asks for 100, so three bytes come back together with
  // eof.
  const auto exact = root.read(path_of("exact.bin"), kMaxReadFileBytes - 3, 100);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->bytes, "eee");
  EXPECT_TRUE(exact->eof);
  // The limit applies to the size of the file and not to the range: even a single byte is refused.
  // Through a link, the size of the target counts.
  EXPECT_EQ(root.read(path_of("over.bin"), 0, 1).error(), FsRefusal::TooLarge);
  EXPECT_EQ(root.read(path_of("over-link"), 0, 1).error(), FsRefusal::TooLarge);
}

TEST(Read, ASocketOrPipeIsNotAFile) {
  TreeFixture tree;
  ASSERT_EQ(::mkfifo((tree.root() / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Owns the socket from here on, so a failed assertion below does not leave it open.
  common::UniqueFd sock_fd(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tree.root() / "sock").string();
  // A socket address holds only a short path, and the temporary folder may be longer. In that case
  // the socket part is left out and the pipe alone is checked. The strict comparison keeps room
  // for the closing NUL, which the copy includes.
  if (sock_path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const Root root = tree.open();
  // A blocking open of a pipe without a writer would wait for ever, so returning at all is part of
  // what is checked here.
  EXPECT_EQ(root.read(path_of("fifo"), 0, 1).error(), FsRefusal::NotFound);
  if (sock_path.size() < sizeof addr.sun_path) {
    EXPECT_EQ(root.read(path_of("sock"), 0, 1).error(), FsRefusal::NotFound);
    // The list is a temporary that lives until the end of this statement, so the pointer into it
    // is still good when kind is read.
    EXPECT_EQ(entry_named(root.list(path_of("")).value(), "sock")->kind, EntryKind::Other);
  }
}

TEST(EntryOrder, ComparesFoldedCharactersThenCodePoints) {
  // The flag is true for whatever is not a folder and is compared before the name, so the folder
  // "zeta" precedes the file "alpha".
  EXPECT_EQ(entry_order(false, "zeta", true, "alpha"), std::strong_ordering::less);
  EXPECT_EQ(entry_order(true, "apple", true, "Banana"), std::strong_ordering::less);
  EXPECT_EQ(entry_order(true, "Readme", true, "readme"), std::strong_ordering::less);
  EXPECT_EQ(entry_order(true, "readme", true, "readme"), std::strong_ordering::equal);
  EXPECT_EQ(entry_order(true, "ab", true, "abc"), std::strong_ordering::less);
  EXPECT_EQ(entry_order(true, "\xC3\x89", true, "\xC3\xA9"), std::strong_ordering::less);  // É, é
  // Accents are not stripped: é is compared as U+00E9 and so comes after f (U+0066), not next to
  // e.
  EXPECT_EQ(entry_order(true, "\xC3\xA9", true, "f"), std::strong_ordering::greater);
  // U+0130 lower-cases to two characters, so it is kept as it is: after "z".
  EXPECT_EQ(entry_order(true, "\xC4\xB0", true, "z"), std::strong_ordering::greater);
  // Greek capital sigma folds to the small sigma, before "τ".
  EXPECT_EQ(entry_order(true, "\xCE\xA3", true, "\xCF\x84"), std::strong_ordering::less);
}

TEST(ListCursor, RoundTripsWithinItsScopeOnly) {
  const auto docs = path_of("docs");
  const auto scope = ListCursor::scope_of("session-1", docs);
  // The scope depends on both the session and the folder, so a change in either one gives another
  // scope.
  EXPECT_NE(scope, ListCursor::scope_of("session-2", docs));
  EXPECT_NE(scope, ListCursor::scope_of("session-1", path_of("docs/sub")));
  EXPECT_NE(ListCursor::scope_of("a", path_of("")), ListCursor::scope_of("a", path_of("b")));

  const ListCursor cursor{"n\xC3\xA4me.txt", scope, 1};
  const std::string text = ListCursor::encode(cursor);
  EXPECT_EQ(text.find('='), std::string::npos);
  const auto back = ListCursor::decode(text, scope);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, cursor.name);
  EXPECT_EQ(back->non_dir, 1);
  EXPECT_EQ(back->scope, scope);
  // The text itself is intact here. The scope handed to decode differs by one, and that is enough
  // to refuse it.
  EXPECT_FALSE(ListCursor::decode(text, scope + 1).has_value());
}

TEST(ListCursor, RefusesMalformedTexts) {
  const std::uint64_t scope = 0x0102030405060708ull;
  const auto encoded = [&](std::uint8_t non_dir, std::string_view name) {
    return ListCursor::encode(ListCursor{std::string(name), scope, non_dir});
  };
  EXPECT_TRUE(ListCursor::decode(encoded(0, "dir"), scope).has_value());
  // encode takes whatever it is given, and decode does the checking. The flag must be 0 or 1, and
  // the name must be one that a listing could have shown: not empty, no leading dot, well spelled
  // and valid UTF-8.
  EXPECT_FALSE(ListCursor::decode(encoded(2, "x"), scope).has_value());
  EXPECT_FALSE(ListCursor::decode(encoded(0, ""), scope).has_value());
  EXPECT_FALSE(ListCursor::decode(encoded(0, ".hidden"), scope).has_value());
  EXPECT_FALSE(ListCursor::decode(encoded(0, "a:b"), scope).has_value());
  EXPECT_FALSE(ListCursor::decode(encoded(0, "bad\xFF"), scope).has_value());
  EXPECT_FALSE(ListCursor::decode("", scope).has_value());
  EXPECT_FALSE(ListCursor::decode("AAAA", scope).has_value());  // 3 bytes
  // One extra character after a valid text is enough for a refusal, be it base64 padding or a plus
  // sign.
  EXPECT_FALSE(ListCursor::decode(encoded(0, "x") + "=", scope).has_value());
  EXPECT_FALSE(ListCursor::decode(encoded(0, "x") + "+", scope).has_value());
  // The name's longest spelling fits; a text of 2049 bytes is refused before it is read.
  EXPECT_TRUE(ListCursor::decode(encoded(1, std::string(255, 'n')), scope).has_value());
  EXPECT_FALSE(ListCursor::decode(std::string(2049, 'A'), scope).has_value());
}

}  // namespace
}  // namespace mirbex::confined_fs
