// Pending tools and confirmation cards as paired phones see them: a phone
// may allow only what it was shown completely and faithfully.

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/tunnel/remote/limits.hpp"
#include "adapters/tunnel/always.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace mirbex::app::tunnel_adapters::mapping {
namespace {

using conversation::FileChange;
using conversation::PendingTool;
using conversation::ToolOption;
using Kind = ToolOption::Kind;
using mirbex::tunnel::remote::AlwaysScope;
using mirbex::tunnel::remote::Approval;
using mirbex::tunnel::remote::ToolApproval;
using mirbex::tunnel::remote::ToolKind;
using Reason = mirbex::tunnel::remote::UndecidableReason;

// Turns hand-built pending tools and confirmation cards into approvals with tool_approval and
// cron_approval, and compares what a phone would receive: the texts, the offered decisions and the
// reason why something cannot be allowed. Small builders give a decidable starting point, and with
// and card_with change one detail, so a case points at one rule. Much of the checking sits at size
// limits, where texts are cut and the approval stops being allowable. Where several reasons apply
// at once, the tables also fix which one is reported.
std::vector<ToolOption> all_options() {
  return {{"once", Kind::AllowOnce}, {"always", Kind::AllowAlways}, {"no", Kind::RejectOnce}};
}

// Builds an engine tool that can be decided in full: one option each for once, always and reject,
// and a short title. The title takes ten bytes, which matters to the size sums further down.
PendingTool engine_tool(std::string action, std::string kind, Json input,
                        std::optional<std::string> category) {
  PendingTool t;
  t.conversation_id = "conv-1";
  t.key = "call-1";
  t.call_id = "call-1";
  t.title = "Run a tool";
  t.description = "what it does";
  t.options = all_options();
  t.action = std::move(action);
  t.kind = std::move(kind);
  t.raw_input = std::move(input);
  t.category = std::move(category);
  t.created_at = 77;
  return t;
}

// Action and kind belong together: the cases in KindsAndDetails show that changing either one
// turns the approval into ToolKind::Other.
PendingTool exec(Json input) { return engine_tool("ExecCommand", "execute", std::move(input), "exec"); }

// An agent's tool differs from an engine tool in more than from_acp: it has no action, no category
// and no always option. The input is optional, since a missing one is a case of its own.
PendingTool acp_tool(std::string kind, std::optional<Json> input) {
  PendingTool t;
  t.conversation_id = "conv-2";
  t.key = "acp-1";
  t.call_id = "acp-1";
  t.title = "Tool";
  t.description = "desc";
  t.options = {{"allow", Kind::AllowOnce}, {"reject", Kind::RejectOnce}};
  t.kind = std::move(kind);
  t.raw_input = std::move(input);
  t.from_acp = true;
  t.created_at = 5;
  return t;
}

PendingTool with_files(PendingTool t, std::vector<FileChange> files) {
  t.files = std::move(files);
  return t;
}

// The tool is taken by value, so a shared base such as one in AlwaysOffers stays as it was for the
// next case.
PendingTool with(PendingTool t, auto change) {
  change(t);
  return t;
}

// The reference points into the approval, so it must not outlive it. For an approval that holds a
// card instead of a tool, std::get throws.
const ToolApproval& body(const Approval& a) { return std::get<ToolApproval>(a.body); }

const std::optional<std::filesystem::path> kHome = std::filesystem::path("/home/me");

// An empty reason means that the tool can be allowed.
struct UndecidableCase {
  std::string name;
  PendingTool tool;
  std::optional<Reason> reason;
};

TEST(TunnelApprovalViews, UndecidableToolsAndTheirReasons) {
  const Json edit_input = {{"file_path", "src/a.txt"}};
  // The path in the input stays fixed and the file changes vary. No old text means a new file and
  // is fine, while an old text that is present but empty is unreadable. Empty new content with no
  // old text leaves no line to show, hence ContentNotShown.
  const auto edit = [&](std::vector<FileChange> files) {
    return with_files(engine_tool("Edit", "edit", edit_input, "edit"), std::move(files));
  };
  // A command is shown first, then a blank line, then the rest of the input. A blank line inside
  // the command is therefore unreadable when more input follows, as with "a\n\nb" and a timeout,
  // but fine when the command stands alone. The shell name is compared without surrounding spaces
  // or case, so "  BASH " passes and "fish" does not. These shell rules bind the engine's
  // commands; an agent's command with "fish" can be allowed.
  const UndecidableCase cases[] = {
      {"command", exec({{"cmd", "ls -la"}}), std::nullopt},
      {"command in a known shell", exec({{"cmd", "ls"}, {"shell", "  BASH "}}), std::nullopt},
      {"command in an empty shell", exec({{"cmd", "ls"}, {"shell", ""}}), std::nullopt},
      {"command in another shell", exec({{"cmd", "ls"}, {"shell", "fish"}}), Reason::Unreadable},
      {"shell that is not text", exec({{"cmd", "ls"}, {"shell", 3}}), std::nullopt},
      {"lone carriage return", exec({{"cmd", "a\rb"}}), Reason::Unreadable},
      {"carriage return and line feed", exec({{"cmd", "a\r\nb"}}), std::nullopt},
      {"blank middle line with more input", exec({{"cmd", "a\n\nb"}, {"timeout", 5}}), Reason::Unreadable},
      {"blank middle line alone", exec({{"cmd", "a\n\nb"}}), std::nullopt},
      {"spaces-only middle line", exec({{"cmd", "a\n  \t\nb"}, {"timeout", 5}}), Reason::Unreadable},
      {"no command", exec({{"command", "ls"}}), Reason::Unreadable},
      {"command not text", exec({{"cmd", Json::array({"ls"})}}), Reason::Unreadable},
      {"input not an object", exec(Json("ls")), Reason::Unreadable},
      {"no input at all", with(exec({}), [](auto& t) { t.raw_input.reset(); }), Reason::Unreadable},
      {"NUL in the command", exec({{"cmd", std::string("l\0s", 3)}}), Reason::Unreadable},
      {"NUL in the title", with(exec({{"cmd", "ls"}}), [](auto& t) { t.title = std::string("a\0b", 3); }),
       Reason::Unreadable},
      {"title of 501 characters",
       with(exec({{"cmd", "ls"}}), [](auto& t) { t.title = std::string(501, 't'); }), Reason::Oversize},
      {"title of 500 characters",
       with(exec({{"cmd", "ls"}}), [](auto& t) { t.title = std::string(500, 't'); }), std::nullopt},
      {"folder of 4097 bytes",
       with(exec({{"cmd", "ls"}}), [](auto& t) { t.workspace = "/" + std::string(4096, 'f'); }),
       Reason::Oversize},
      {"detail over 32 KiB", exec({{"cmd", std::string(40000, 'x')}}), Reason::Oversize},
      {"two allow-once options",
       with(exec({{"cmd", "ls"}}),
            [](auto& t) {
              // Exactly one allow-once option is required. With two, it would not be clear which
              // of them a plain Allow picks, so this counts the same as having none.
              t.options.push_back({"once-2", Kind::AllowOnce});
            }),
       Reason::NoOnceOption},
      {"no allow-once option",
       with(exec({{"cmd", "ls"}}),
            [](auto& t) {
              t.options = {{"no", Kind::RejectOnce}};
            }),
       Reason::NoOnceOption},
      {"oversize beats no option",
       with(exec({{"cmd", std::string(40000, 'x')}}), [](auto& t) { t.options.clear(); }), Reason::Oversize},
      {"no option beats unreadable", with(exec({{"cmd", "a\rb"}}), [](auto& t) { t.options.clear(); }),
       Reason::NoOnceOption},
      {"edit", edit({{"src/a.txt", "new\n", std::string("old\n")}}), std::nullopt},
      {"edit writing a new file", edit({{"src/a.txt", "new\n", std::nullopt}}), std::nullopt},
      {"edit with empty content", edit({{"src/a.txt", "", std::nullopt}}), Reason::ContentNotShown},
      {"edit with an empty old text", edit({{"src/a.txt", "x", std::string()}}), Reason::Unreadable},
      {"edit of an empty path", edit({{"", "x", std::nullopt}}), Reason::Unreadable},
      {"edit of a path starting with a dash", edit({{"-rf", "x", std::nullopt}}), Reason::Unreadable},
      {"edit of a path with a control", edit({{"a\tb", "x", std::nullopt}}), Reason::Unreadable},
      {"edit of a path with a bidi mark",
       edit({{"a\xE2\x80\xAE"
              "b",
              "x", std::nullopt}}),
       Reason::Unreadable},
      {"edit of a path with a soft hyphen",
       edit({{"a\xC2\xAD"
              "b",
              "x", std::nullopt}}),
       Reason::Unreadable},
      {"edit of a path with letters", edit({{"~/caf\xC3\xA9/\xE6\x96\x87.txt", "x", std::nullopt}}),
       std::nullopt},
      {"edit of a path that is not text", edit({{"a\xFF", "x", std::nullopt}}), Reason::Unreadable},
      {"edit without changes", engine_tool("Write", "edit", edit_input, "edit"), Reason::ContentNotShown},
      {"edit of an agent", with_files(acp_tool("edit", Json{{"path", "a"}}), {{"a", "x\n", std::nullopt}}),
       std::nullopt},
      {"read of an agent", acp_tool("read", Json{{"path", "a"}}), std::nullopt},
      {"command of an agent", acp_tool("execute", Json{{"command", "ls"}, {"shell", "fish"}}), std::nullopt},
      {"fetch of an agent", acp_tool("fetch", Json{{"url", "u"}}), Reason::Unreadable},
      {"agent without input", acp_tool("read", std::nullopt), Reason::Unreadable},
      {"engine read", engine_tool("Read", "read", Json{{"path", "a"}}, "info"), std::nullopt},
      {"engine tool of another kind", engine_tool("Edit", "other", Json{{"path", "a"}}, "edit"),
       std::nullopt},
  };
  // The combined cases in the table set the order of reasons: a 40000-byte command without options
  // is Oversize, and "a\rb" without options is NoOnceOption. So size comes before the missing
  // option, and that before unreadable text.
  for (const auto& c : cases) {
    const Approval a = tool_approval(c.tool, kHome);
    EXPECT_EQ(a.undecidable_reason, c.reason) << c.name;
    // can_allow has no life of its own here: it is true exactly when there is no reason.
    EXPECT_EQ(a.can_allow, !c.reason) << c.name;
  }
}

TEST(TunnelApprovalViews, KindsAndDetails) {
  struct Case {
    std::string name;
    PendingTool tool;
    ToolKind kind;
    std::string detail;
  };
  // Input that the rendering already shows is dropped, and what is left follows as JSON after a
  // blank line. For the engine edit, the path and both strings go and {"replace_all":false} stays.
  // An agent's edit loses its path but keeps "content", since that key is not known to be what was
  // rendered. Without any input the description stands in, which gives "desc" in the last case.
  const Case cases[] = {
      {"engine command", exec({{"cmd", "ls"}, {"shell", "bash"}}), ToolKind::Execute,
       "ls\n\n{\"shell\":\"bash\"}"},
      {"engine command alone", exec({{"cmd", "ls\r\nwc"}}), ToolKind::Execute, "ls\r\nwc"},
      {"engine command of another name", engine_tool("Shell", "execute", {{"cmd", "ls"}}, "exec"),
       ToolKind::Other, R"({"cmd":"ls"})"},
      {"engine ExecCommand of another kind", engine_tool("ExecCommand", "read", {{"cmd", "ls"}}, "exec"),
       ToolKind::Other, R"({"cmd":"ls"})"},
      {"engine read", engine_tool("Grep", "read", {{"q", "x"}}, "info"), ToolKind::Read, R"({"q":"x"})"},
      {"engine edit",
       with_files(
           engine_tool(
               "Edit", "edit",
               {{"file_path", "a.txt"}, {"new_string", "b"}, {"old_string", "a"}, {"replace_all", false}},
               "edit"),
           {{"a.txt", "b", std::string("a")}}),
       ToolKind::Edit, "a.txt\n- a\n+ b\n\n{\"replace_all\":false}"},
      {"engine write without rest",
       with_files(engine_tool("Write", "edit", {{"file_path", "a.txt"}, {"content", "x\ny"}}, "edit"),
                  {{"a.txt", "x\ny", std::nullopt}}),
       ToolKind::Edit, "a.txt\n+ x\n+ y\n"},
      {"agent edit drops only its own keys",
       with_files(acp_tool("edit", Json{{"path", "a"}, {"content", "a"}, {"mode", "x"}}),
                  {{"a", "x", std::nullopt}}),
       ToolKind::Edit, "a\n+ x\n\n{\"content\":\"a\",\"mode\":\"x\"}"},
      {"agent edit without changes", acp_tool("edit", Json{{"path", "p.txt"}}), ToolKind::Edit, "p.txt"},
      {"agent edit without a path", acp_tool("edit", Json{{"file", "p.txt"}}), ToolKind::Edit, ""},
      {"agent edit with an array input",
       with_files(acp_tool("edit", Json::array({1})), {{"a", "x", std::nullopt}}), ToolKind::Edit,
       "a\n+ x\n\n[1]"},
      {"agent command", acp_tool("execute", Json{{"command", "ls"}, {"cwd", "/"}}), ToolKind::Execute,
       "ls\n\n{\"cwd\":\"/\"}"},
      {"agent other", acp_tool("think", Json{{"a", 1}}), ToolKind::Other, R"({"a":1})"},
      {"no input", acp_tool("read", std::nullopt), ToolKind::Read, "desc"},
  };
  for (const auto& c : cases) {
    const Approval a = tool_approval(c.tool, kHome);
    EXPECT_EQ(body(a).tool_kind, c.kind) << c.name;
    EXPECT_EQ(body(a).detail, c.detail) << c.name;
  }
}

TEST(TunnelApprovalViews, ApprovalJson) {
  auto t = exec({{"cmd", "ls"}});
  // The folder lies below kHome, so the expected JSON carries it as "~/proj".
  t.workspace = "/home/me/proj";
  EXPECT_EQ(common::json::to_text(tool_approval(t, kHome).to_json()),
            R"({"always_scope":"exec","can_allow":true,"can_allow_always":true,"can_reject":true,)"
            R"("can_reject_always":false,"created_at":77,"id":"call-1","kind":"tool","session_id":"conv-1",)"
            R"("tool":{"cwd":"~/proj","detail":"ls","title":"Run a tool","tool_kind":"execute"}})");
  // 600 characters become 499 and an ellipsis, which is 500 characters but 502 bytes: the title
  // limit counts characters. The cut makes the approval oversize, so the always offer goes too,
  // and its scope is absent from the JSON instead of null.
  t.title = std::string(600, 'T');
  const Approval cut = tool_approval(t, kHome);
  EXPECT_EQ(body(cut).title, std::string(499, 'T') + "\xE2\x80\xA6");
  EXPECT_FALSE(cut.always.can_allow_always);
  EXPECT_EQ(common::json::to_text(cut.to_json()).find("always_scope"), std::string::npos);
}

TEST(TunnelApprovalViews, DetailsAreCutToFitBesideTitleAndFolder) {
  // The three-byte characters at the end lie far beyond the cut, so the cut falls among plain
  // letters and the sum below comes out exact.
  auto t = exec({{"cmd", std::string(40000, 'x') + "\xE6\x96\x87"}});
  t.workspace = "/w";
  const Approval a = tool_approval(t, kHome);
  const auto& b = body(a);
  EXPECT_EQ(b.cwd, "/w");
  // Title, folder and detail share 32768 bytes. With a title of 10 and "/w" at 2, the detail gets
  // 32756.
  EXPECT_EQ(b.title.size() + 2 + b.detail.size(), 32768U);
  // Cut on a character boundary.
  t.raw_input = Json{{"cmd", std::string(32768 - 10 - 2 - 1, 'x') + "\xE6\x96\x87"}};
  // The room is 32756 bytes and the command has 32755 letters before a three-byte character. One
  // byte of it would fit, so the whole character is dropped and one byte stays unused. Even this
  // small cut makes the approval oversize.
  const Approval b2 = tool_approval(t, kHome);
  EXPECT_EQ(body(b2).detail, std::string(32768 - 10 - 2 - 1, 'x'));
  EXPECT_EQ(b2.undecidable_reason, Reason::Oversize);
}

// Long edits: the detail is the whole rendering, cleaned and cut to fit,
// however the texts fall around the cut.
TEST(TunnelApprovalViews, LongEditsAreCutAsTheirWholeRendering) {
  // Fourteen bytes that mix the awkward parts: a carriage return with line feed, one without, a
  // two-byte and a three-byte character, and a plain line feed.
  const std::string piece = "ab\r\ncaf\xC3\xA9\r\xE6\x96\x87\n";
  // Cuts at the exact byte count, even inside a character: 8 bytes end after the first half of the
  // two-byte one. The sizes below thus also bring broken characters into the rendering.
  const auto text_of = [&](std::size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += piece;
    t.resize(bytes);
    return t;
  };
  // With a ten-byte title and "/w", the room is 32756. Sizes 0 and 10 fit whole; from 32700 on,
  // old and new text together exceed it. The closely spaced sizes move the end of the old text
  // across the limit byte by byte.
  for (std::size_t old_size : {0UL, 10UL, 32700UL, 32760UL, 32761UL, 32766UL, 32769UL, 40000UL, 1UL << 20}) {
    for (bool nul : {false, true}) {
      std::string new_text = text_of(old_size / 2 + 3);
      if (nul) new_text.insert(new_text.size() / 2, 1, '\0');
      auto t = with_files(engine_tool("Edit", "edit", {{"file_path", "a.txt"}, {"flag", true}}, "edit"),
                          {{"a.txt", new_text, text_of(old_size)}});
      // Size 0 stands for a new file. Leaving an empty old text in place would make the tool
      // unreadable and test another rule.
      if (old_size == 0) t.files[0].old_text.reset();
      t.workspace = "/w";
      std::string whole = "a.txt\n";
      // The expected text is rendered in full with the same push_lines and cut afterwards. What is
      // compared is thus whether tool_approval reaches the same result as rendering first and
      // cutting last.
      if (t.files[0].old_text) push_lines(whole, "- ", *t.files[0].old_text);
      push_lines(whole, "+ ", new_text);
      whole += "\n{\"flag\":true}";
      // NUL bytes go before anything is measured, so they take up no room and cannot by themselves
      // push a text over the limit.
      std::erase(whole, '\0');
      const std::size_t room = 32768 - t.title.size() - 2;
      std::string want = whole;
      if (want.size() > room)
        want.resize(mirbex::tunnel::remote::limits::prefix_on_boundary(want, room).size());
      const Approval a = tool_approval(t, kHome);
      EXPECT_EQ(body(a).detail, want) << old_size << " " << nul;
      std::optional<Reason> reason;
      // Measured on the whole cleaned text, because want has already been cut to the room. Size is
      // asked first: a long text with a NUL is Oversize, and a short one is Unreadable although
      // the NUL no longer appears in the detail.
      if (whole.size() > room) {
        reason = Reason::Oversize;
      } else if (nul) {
        reason = Reason::Unreadable;
      }
      EXPECT_EQ(a.undecidable_reason, reason) << old_size << " " << nul;
    }
  }
}

TEST(TunnelApprovalViews, FoldersRelativeToHome) {
  // Whole path components are compared, so "/home/meta" is not taken to be below "/home/me". A
  // trailing slash and a "." component make no difference, and the parent "/home" is shown in
  // full.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me", "~"},         {"/home/me/", "~"},           {"/home/me/proj", "~/proj"},
      {"/home/me/a/b", "~/a/b"}, {"/home/meta", "/home/meta"}, {"/home", "/home"},
      {"/srv/x", "/srv/x"},      {"/home/me/./a", "~/a"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(folder_shown(path, kHome), want) << path;
  // With no home directory known, the path is shown unchanged.
  EXPECT_EQ(folder_shown("/home/me/proj", std::nullopt), "/home/me/proj");
  // Agents' tools show no folder.
  auto t = acp_tool("read", Json{{"p", 1}});
  // This folder would be shown as "~" for an engine command, so the missing cwd comes from the
  // tool being an agent's.
  t.workspace = "/home/me";
  EXPECT_EQ(body(tool_approval(t, kHome)).cwd, std::nullopt);
  // A folder that is not text is shown with replacements and cannot be allowed.
  auto bad = exec({{"cmd", "ls"}});
  // The stray byte becomes the three-byte replacement character in the shown folder. Since that
  // text no longer matches the real path, the approval is Unreadable.
  bad.workspace = "/srv/\xFF";
  const Approval a = tool_approval(bad, kHome);
  EXPECT_EQ(body(a).cwd, "/srv/\xEF\xBF\xBD");
  EXPECT_EQ(a.undecidable_reason, Reason::Unreadable);
}

TEST(TunnelApprovalViews, AlwaysOffers) {
  struct Case {
    std::string name;
    PendingTool tool;
    // The flags are handed to always_offer directly, so each can be tried on the same good tool
    // without building one that is really too long or unreadable.
    bool oversize, unreadable, not_shown;
    bool allow_always;
    std::optional<AlwaysScope> scope;
  };
  const auto one = exec({{"cmd", "ls"}});
  // An offer needs a category written exactly as known, exactly one always option, and none of the
  // three flags. "Exec" with a capital fails, and so does an agent's tool, which has no category.
  const Case cases[] = {
      {"exec", one, false, false, false, true, AlwaysScope::Exec},
      {"mcp", with(one, [](auto& t) { t.category = "mcp"; }), false, false, false, true, AlwaysScope::Mcp},
      {"info", with(one, [](auto& t) { t.category = "info"; }), false, false, false, true, AlwaysScope::Info},
      {"unknown category", with(one, [](auto& t) { t.category = "Exec"; }), false, false, false, false,
       std::nullopt},
      {"no category", with(one, [](auto& t) { t.category.reset(); }), false, false, false, false,
       std::nullopt},
      {"agent", acp_tool("execute", Json{{"command", "ls"}}), false, false, false, false, std::nullopt},
      {"two always options",
       with(one,
            [](auto& t) {
              // The base already holds one always option, so this makes two, and neither is
              // offered.
              t.options.push_back({"always-2", Kind::AllowAlways});
            }),
       false, false, false, false, std::nullopt},
      {"no always option",
       with(one,
            [](auto& t) {
              t.options = {{"once", Kind::AllowOnce}};
            }),
       false, false, false, false, std::nullopt},
      {"oversize", one, true, false, false, false, std::nullopt},
      {"unreadable", one, false, true, false, false, std::nullopt},
      {"content not shown", one, false, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Allowing always and the scope go together: in the table, the scope is set exactly where the
    // offer is made. Rejecting always is not offered in any case.
    const auto offer = always::always_offer(c.tool, c.oversize, c.unreadable, c.not_shown);
    EXPECT_EQ(offer.can_allow_always, c.allow_always) << c.name;
    EXPECT_FALSE(offer.can_reject_always) << c.name;
    EXPECT_EQ(offer.scope, c.scope) << c.name;
  }
  // An empty edit from an agent offering every kind once: not shown, and no rule.
  auto empty =
      with_files(engine_tool("Edit", "edit", Json{{"file_path", "a"}}, "edit"), {{"a", "", std::nullopt}});
  // The added option does not count as a second plain reject, so can_reject stays true below.
  empty.options.push_back({"never", Kind::RejectAlways});
  const Approval a = tool_approval(empty, kHome);
  EXPECT_EQ(a.undecidable_reason, Reason::ContentNotShown);
  EXPECT_FALSE(a.always.can_allow_always);
  EXPECT_EQ(a.always.scope, std::nullopt);
  EXPECT_TRUE(a.can_reject);
}

TEST(TunnelApprovalViews, RejectNeedsARejectOption) {
  auto agent = acp_tool("read", Json{{"p", 1}});
  EXPECT_TRUE(tool_approval(agent, kHome).can_reject);
  agent.options = {{"allow", Kind::AllowOnce}};
  EXPECT_FALSE(tool_approval(agent, kHome).can_reject);
  // Two reject-once options are as bad as none: a rejection needs exactly one to answer with.
  agent.options = {{"r1", Kind::RejectOnce}, {"r2", Kind::RejectOnce}, {"allow", Kind::AllowOnce}};
  EXPECT_FALSE(tool_approval(agent, kHome).can_reject);
}

TEST(TunnelApprovalViews, HugeInputsStillFitOneMessage) {
  // The command itself is short; the excess sits in the remaining input, which is part of the
  // detail too. Cutting must bring the serialised approval below kObjectBound, and the command
  // then cannot be allowed, though it is visible in full.
  auto t = exec({{"cmd", "ls"}, {"blob", std::string(1 << 20, 'b')}});
  const Approval a = tool_approval(t, kHome);
  EXPECT_LT(mirbex::tunnel::remote::serialised_size(a.to_json()), mirbex::tunnel::remote::kObjectBound);
  EXPECT_EQ(a.undecidable_reason, Reason::Oversize);
  EXPECT_FALSE(a.can_allow);
}

// A card that can be allowed as it stands. It lists four first runs, one more than an approval
// passes on, and leaves the action and job fields at their defaults.
cron::card_view::CronCardView card() {
  cron::card_view::CronCardView c;
  c.artifact_id = "conv-3:cron_confirm:abc";
  c.conversation_id = "conv-3";
  c.created_at = 9;
  c.name = "Daily digest";
  c.schedule = "0 9 * * *";
  c.schedule_description = "every day at 9";
  c.message = "Summarise the news";
  c.schedule_kind = "cron";
  c.next_run_at = 1000;
  c.first_runs = {1000, 2000, 3000, 4000};
  return c;
}

// Each call starts from a fresh card, and change receives it by reference, so edits do not carry
// over between cases.
cron::card_view::CronCardView card_with(auto change) {
  auto c = card();
  change(c);
  return c;
}

TEST(TunnelApprovalViews, UndecidableCardsAndTheirReasons) {
  using C = cron::card_view::CronCardView;
  const std::pair<C, std::optional<Reason>> cases[] = {
      {card(), std::nullopt},
      {card_with([](C& c) { c.message = std::string("a\0b", 3); }), Reason::Unreadable},
      {card_with([](C& c) { c.name = std::string("\0", 1); }), Reason::Unreadable},
      {card_with([](C& c) { c.schedule_invalid = true; }), Reason::Unreadable},
      {card_with([](C& c) { c.expired = true; }), Reason::Expired},
      {card_with([](C& c) {
         // Expired and too long at once: the size is reported first.
         c.expired = true;
         c.message = std::string(40000, 'm');
       }),
       Reason::Oversize},
      {card_with([](C& c) {
         // An invalid schedule also comes before expiry. Expired is thus reported for cards that
         // have no other problem.
         c.expired = true;
         c.schedule_invalid = true;
       }),
       Reason::Unreadable},
  };
  for (const auto& [c, reason] : cases) {
    const Approval a = cron_approval(c);
    EXPECT_EQ(a.undecidable_reason, reason);
    EXPECT_EQ(a.can_allow, !reason);
    // A card can be rejected whatever is wrong with it, so an unusable one can still be cleared
    // from the phone. Cards carry no always offer.
    EXPECT_TRUE(a.can_reject);
    EXPECT_FALSE(a.always.can_allow_always);
  }
}

TEST(TunnelApprovalViews, CardJson) {
  auto c = card();
  c.action = cron::ConfirmationAction::Update;
  c.job_id = "job-1";
  // The job name is held to 120 characters: 130 letters become 119 and an ellipsis.
  c.current_name = std::string(130, 'n');
  c.permission_mode = "default";
  c.runs_unattended = true;
  // Of the four first runs, three are passed on. The job id and current name appear because this
  // card updates an existing job.
  EXPECT_EQ(common::json::to_text(cron_approval(c).to_json()),
            R"({"can_allow":true,"can_allow_always":false,"can_reject":true,"can_reject_always":false,)"
            R"("created_at":9,"cron":{"action":"update","job_id":"job-1","job_name":")" +
                std::string(119, 'n') +
                "\xE2\x80\xA6"
                R"(","message":"Summarise the news","name":"Daily digest","next_run_at":1000,)"
                R"("next_runs":[1000,2000,3000],"permission_mode":"default","runs_unattended":true,)"
                R"("schedule":"0 9 * * *","schedule_description":"every day at 9","schedule_kind":"cron"},)"
                R"("id":"conv-3:cron_confirm:abc","kind":"cron","session_id":"conv-3"})");
  // Unreadable: no run times; a mode that is not printable ASCII or too long is left out.
  c.message = std::string("x\0", 2);
  c.permission_mode = "d\xC3\xA9";
  // The NUL is removed from the shown message, leaving "x", but the card still counts as
  // unreadable, which is why its run times are withheld.
  const auto u = std::get<mirbex::tunnel::remote::CronApproval>(cron_approval(c).body);
  EXPECT_EQ(u.next_run_at, std::nullopt);
  EXPECT_TRUE(u.next_runs.empty());
  EXPECT_EQ(u.permission_mode, std::nullopt);
  EXPECT_EQ(u.message, "x");
  // The longest mode kept is 80 characters. One more and the mode is left out as a whole, not
  // shortened as names are.
  c.permission_mode = std::string(81, 'p');
  EXPECT_EQ(std::get<mirbex::tunnel::remote::CronApproval>(cron_approval(c).body).permission_mode,
            std::nullopt);
  c.permission_mode = std::string(80, 'p');
  EXPECT_EQ(std::get<mirbex::tunnel::remote::CronApproval>(cron_approval(c).body).permission_mode,
            std::string(80, 'p'));
  // A create card has no job name.
  EXPECT_EQ(std::get<mirbex::tunnel::remote::CronApproval>(cron_approval(card()).body).job_name,
            std::nullopt);
}

TEST(TunnelApprovalViews, CardTextsAreCutInTheirOrder) {
  using mirbex::tunnel::remote::CronApproval;
  // The message alone absorbs the excess.
  auto c = card_with([](auto& c) { c.message = std::string(40000, 'm'); });
  auto b = std::get<CronApproval>(cron_approval(c).body);
  // The name takes 12 bytes, the schedule 9 and its description 14, so 32733 bytes remain for the
  // message. The other texts stay whole as long as shortening the message is enough.
  EXPECT_EQ(b.message.size(), 32768 - c.name.size() - c.schedule.size() - c.schedule_description.size());
  EXPECT_EQ(b.schedule, c.schedule);
  // Then the schedule, the description and the name.
  c = card_with([](auto& c) {
    // The four texts come to 60001 bytes, 27233 over the limit of 32768. The message gives up its
    // single byte and the schedule its 20000, which leaves 7232 to take from the description:
    // 12768 remain. The name, last in line, is not touched.
    c.message = "m";
    c.schedule = std::string(20000, 's');
    c.schedule_description = std::string(20000, 'd');
    c.name = std::string(20000, 'n');
  });
  b = std::get<CronApproval>(cron_approval(c).body);
  EXPECT_EQ(b.message, "");
  EXPECT_EQ(b.schedule, "");
  EXPECT_EQ(b.schedule_description.size(), 32768U - 20000U);
  EXPECT_EQ(b.name.size(), 20000U);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::mapping
