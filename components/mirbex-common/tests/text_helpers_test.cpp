#include <gtest/gtest.h>

#include <initializer_list>

#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/siphash.hpp"
#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/common/white_space.hpp"

using namespace mirbex::common;
using mirbex::Json;

namespace {

TEST(CaseConvert, CamelToSnake) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"userId", "user_id"},
      {"HTTPServer", "http_server"},
      {"getHTTPResponseCode", "get_http_response_code"},
      {"XMLHttpRequest", "xml_http_request"},
      {"v2Api", "v2_api"},
      {"a1B", "a1_b"},
      {"ID", "id"},
      {"ABc", "a_bc"},
      {"userIDs", "user_i_ds"},
      {"fooBAR", "foo_bar"},
      {"foo_Bar", "foo_bar"},
      {"Foo", "foo"},
      {"camelCase2D", "camel_case2_d"},
      {"already_snake", "already_snake"},
      {"\xc3\x89"
       "coleName",
       "\xc3\x89"
       "cole_name"},
      {"caf\xc3\xa9Name", "caf\xc3\xa9name"},  // é is no ASCII lower-case letter: no "_"
      {"", ""},
      {"__a__B", "__a__b"},
      {" X-Y ", " x-y "},
  };
  for (const auto& c : cases) EXPECT_EQ(camel_to_snake(c.in), c.out) << c.in;
}

TEST(CaseConvert, SnakeToCamel) {
  const std::pair<const char*, const char*> cases[] = {
      {"base_url", "baseUrl"}, {"api_key", "apiKey"}, {"name", "name"},
      {"a_1b", "a1b"},         {"x__y_", "xY"},       {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mirbex::common::snake_to_camel(in), out) << in;
}

TEST(CaseConvert, NormalizeKeys) {
  Json v = Json::parse(R"({"toolCallId":7,"rawInput":{"filePath":"aB"},"items":[{"lineNo":1},{"lineNo":2}],
                           "_meta":{"someKey":{"deepKey":1}},"note":"camelCaseValue"})");
  normalize_keys_to_snake_case(v);
  EXPECT_EQ(
      json::to_text(v),
      R"({"_meta":{"someKey":{"deepKey":1}},"items":[{"line_no":1},{"line_no":2}],"note":"camelCaseValue",)"
      R"("raw_input":{"file_path":"aB"},"tool_call_id":7})");

  Json arr = Json::parse(R"([{"aB":1},"xY",[{"cD":{"eF":null}}]])");
  normalize_keys_to_snake_case(arr);
  EXPECT_EQ(json::to_text(arr), R"([{"a_b":1},"xY",[{"c_d":{"e_f":null}}]])");

  // Colliding keys: the key later in byte order wins.
  Json clash = Json::parse(R"({"fooBar":1,"foo_bar":2})");
  normalize_keys_to_snake_case(clash);
  EXPECT_EQ(json::to_text(clash), R"({"foo_bar":2})");
  Json clash2 = Json::parse(R"({"FooBar":1,"fooBar":2})");
  normalize_keys_to_snake_case(clash2);
  EXPECT_EQ(json::to_text(clash2), R"({"foo_bar":2})");

  Json scalar = "someText";
  normalize_keys_to_snake_case(scalar);
  EXPECT_EQ(scalar, "someText");
}

struct UrlCase {
  const char* url;
  const char* out;
};

void expect_log_urls(std::initializer_list<UrlCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.out) << c.url;
  }
}

TEST(UrlLog, KeepsSchemeHostAndExplicitPort) {
  expect_log_urls({
      {"https://user:pa55@api.example.com:8443/v1/chat?key=sk-1#frag", "https://api.example.com:8443"},
      {"https://user:pa55@api.example.com:443/v1/chat?key=sk-1#frag", "https://api.example.com"},
      {"HTTPS://API.Example.COM/path", "https://api.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"wss://relay.example.com:443/ws", "wss://relay.example.com"},
      {"ws://h:80", "ws://h"},
      {"ftp://h:21/f", "ftp://h"},
      {"ws://127.0.0.1:08080", "ws://127.0.0.1:8080"},
      {"http://h:0080", "http://h"},
      {"http://h:65535", "http://h:65535"},
      {"http://example.com:/x", "http://example.com"},
      {"http://example.com.:8080", "http://example.com.:8080"},
      {"  https://example.com/ \n", "https://example.com"},
      {"\x01http://exa\tmp\nle.com", "http://example.com"},
      {"a+b-c.d://Host", "a+b-c.d://Host"},
      // The user information ends at the last "@" before the path.
      {"http://a@b@host/", "http://host"},
      {"http://@host", "http://host"},
      {"http://u:p@h:81?q@x", "http://h:81"},
      // Other schemes keep the host as written, percent-encoding what is not printable ASCII.
      {"redis://User@Cache.Local:6379/0", "redis://Cache.Local:6379"},
      {"redis://Cache.Local:0", "redis://Cache.Local:0"},
      {"foo://%41", "foo://%41"},
      {"foo://\u00dcn\u00ef", "foo://%C3%9Cn%C3%AF"},
      {"foo://h\\x/p", "<unparseable url>"},
      {"foo://a b", "<unparseable url>"},
      {"foo://a^b", "<unparseable url>"},
      // Hosts of file URLs.
      {"file://server/share", "file://server"},
      {"FILE://SERVER/x", "file://server"},
      {"file:\\\\server\\share", "file://server"},
      {"file:///etc/passwd", "<unparseable url>"},
      {"file://localhost/etc", "<unparseable url>"},
      {"file://LOCALHOST/etc", "<unparseable url>"},
      {"file:/etc/passwd", "<unparseable url>"},
      {"file://C:/x", "<unparseable url>"},
      // No absolute URL, or no host.
      {"", "<unparseable url>"},
      {"not a url", "<unparseable url>"},
      {"/relative/path", "<unparseable url>"},
      {"1http://x", "<unparseable url>"},
      {"mailto:someone@example.com", "<unparseable url>"},
      {"foo:/path", "<unparseable url>"},
      {"foo://", "<unparseable url>"},
      {"http:", "<unparseable url>"},
      {"http://", "<unparseable url>"},
      {"http://:80", "<unparseable url>"},
      {"http://user:pass@/", "<unparseable url>"},
      {"foo://user@", "<unparseable url>"},
      {"http://example.com:70000/", "<unparseable url>"},
      {"http://h:65536", "<unparseable url>"},
      {"http://h:8a", "<unparseable url>"},
      {"http://h:+80", "<unparseable url>"},
  });
}

// Special schemes read "\" as "/" and skip any run of slashes before the host.
TEST(UrlLog, SpecialSchemesTreatBackslashAsSlash) {
  expect_log_urls({
      {"http:\\\\example.com\\path", "http://example.com"},
      {"https:/\\example.com", "https://example.com"},
      {"http:example.com", "http://example.com"},
      {"http:///example.com", "http://example.com"},
      {"ws:\\\\\\h:81", "ws://h:81"},
      // The backslash ends the authority: what follows is path, not host.
      {"https://user@trusted.example\\@evil.example/", "https://trusted.example"},
      {"http://h:81\\x", "http://h:81"},
  });
}

TEST(UrlLog, Ipv4ShorthandAndNumbers) {
  expect_log_urls({
      {"http://127.1/", "http://127.0.0.1"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://0X7F000001:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1.", "http://127.0.0.1"},
      {"http://1.2.65535", "http://1.2.255.255"},
      {"http://1.16777215", "http://1.255.255.255"},
      {"http://4294967295", "http://255.255.255.255"},
      {"http://0x", "http://0.0.0.0"},
      {"http://00", "http://0.0.0.0"},
      {"http://0x100000000000000000000", "<unparseable url>"},
      {"http://4294967296", "<unparseable url>"},
      {"http://256.0.0.1", "<unparseable url>"},
      {"http://1.2.3.256", "<unparseable url>"},
      {"http://1.2.65536", "<unparseable url>"},
      {"http://1.2.3.4.5", "<unparseable url>"},
      {"http://09.1", "<unparseable url>"},
      {"http://0x7g.1", "<unparseable url>"},
      {"http://1..2", "<unparseable url>"},
      {"http://foo.09", "<unparseable url>"},
      {"http://foo.0x", "<unparseable url>"},
      // A last label that is no number keeps the host a domain.
      {"http://foo.1a", "http://foo.1a"},
      {"http://1.2.3.4x", "http://1.2.3.4x"},
      {"http://0x1g.com", "http://0x1g.com"},
      // Other schemes take no IPv4 shorthand.
      {"redis://127.1:6379", "redis://127.1:6379"},
  });
}

TEST(UrlLog, Ipv6InBrackets) {
  expect_log_urls({
      {"http://[::1]:3000/mcp", "http://[::1]:3000"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
      {"http://[::]/", "http://[::]"},
      {"http://[ABCD::EF01]", "http://[abcd::ef01]"},
      {"http://[0001:0002::]", "http://[1:2::]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},       // the longest run of zeros
      {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]"},     // the first of equal runs
      {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},  // a single zero stays
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]"},
      {"http://[::127.0.0.1]:81", "http://[::7f00:1]:81"},
      {"https://[::1]:443", "https://[::1]"},
      {"redis://[::1]:6379", "redis://[::1]:6379"},
      {"http://[::1", "<unparseable url>"},
      {"http://[::1]x", "<unparseable url>"},
      {"http://[]", "<unparseable url>"},
      {"http://[1:2:3:4:5:6:7:8:9]", "<unparseable url>"},
      {"http://[1:2:3:4:5:6:7]", "<unparseable url>"},
      {"http://[1::2::3]", "<unparseable url>"},
      {"http://[:1]", "<unparseable url>"},
      {"http://[1:]", "<unparseable url>"},
      {"http://[12345::1]", "<unparseable url>"},
      {"http://[g::1]", "<unparseable url>"},
      {"http://[::1.2.3]", "<unparseable url>"},
      {"http://[::01.2.3.4]", "<unparseable url>"},
      {"http://[::1.2.3.256]", "<unparseable url>"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]", "<unparseable url>"},
  });
}

// Hosts of special schemes are percent-decoded and turned into their ASCII
// form; the result may hold no forbidden code point.
TEST(UrlLog, DomainsArePercentDecodedAndMadeAscii) {
  expect_log_urls({
      {"http://%41.com", "http://a.com"},
      {"http://%30%78%37%66.1", "http://127.0.0.1"},
      {"http://%C3%BC.com", "http://xn--tda.com"},
      {"http://b\u00fccher.de", "http://xn--bcher-kva.de"},
      {"https://B\u00dcCHER.de:8443", "https://xn--bcher-kva.de:8443"},
      {"http://xn--bcher-kva.de", "http://xn--bcher-kva.de"},
      {"http://XN--BCHER-KVA.de", "http://xn--bcher-kva.de"},
      {"http://fa\u00df.de", "http://xn--fa-hia.de"},  // no transitional mapping to "ss"
      // Full-width letters and the ideographic full stop.
      {"http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\u3002com", "http://example.com"},
      // Full-width digits become an IPv4 address.
      {"http://\uff11\uff12\uff17.1", "http://127.0.0.1"},
      // ASCII labels are only lower-cased: hyphens and underscores are kept.
      {"http://A_B--C.com", "http://a_b--c.com"},
      {"http://-lead-.com", "http://-lead-.com"},
      {"http://ex%2Fample.com", "<unparseable url>"},
      {"http://ex%25ample.com", "<unparseable url>"},
      {"http://ex%00ample.com", "<unparseable url>"},
      {"http://\u00fc%00.com", "<unparseable url>"},
      {"http://%zz.com", "<unparseable url>"},
      {"http://%ff.com", "<unparseable url>"},
      {"http://\xff.com", "<unparseable url>"},
      {"http://xn--a.com", "<unparseable url>"},
      {"http://xn--.com", "<unparseable url>"},
      {"http://a<b.com", "<unparseable url>"},
      {"http://a|b.com", "<unparseable url>"},
      {"http://\uff05\uff14\uff11.com", "<unparseable url>"},  // full-width "%41"
      {"http://a\uff0fb.com", "<unparseable url>"},            // full-width "/"
      {"http://%C2%AD/", "<unparseable url>"},                 // a soft hyphen alone maps to nothing
  });
}

TEST(RemoteId, KeptOrHashed) {
  const std::string ok120(120, 'a');
  EXPECT_TRUE(is_remote_id(ok120));
  EXPECT_EQ(remote_safe_id(ok120), ok120);
  EXPECT_EQ(remote_safe_id("conv-1_A~!"), "conv-1_A~!");
  for (const std::string& bad :
       {std::string(121, 'a'), std::string("has space"), std::string(""), std::string("caf\xc3\xa9"),
        std::string("tab\there"), std::string("del\x7f")}) {
    EXPECT_FALSE(is_remote_id(bad)) << bad;
    const auto safe = remote_safe_id(bad);
    EXPECT_EQ(safe.size(), 45u) << safe;
    EXPECT_TRUE(safe.starts_with("x-"));
    EXPECT_EQ(safe.find_first_of("+/="), std::string::npos) << safe;
    EXPECT_TRUE(is_remote_id(safe));
    EXPECT_EQ(remote_safe_id(bad), safe) << "deterministic";
  }
  // SHA-256 of the empty string, URL-safe Base64 without padding.
  EXPECT_EQ(remote_safe_id(""), "x-47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(TempWorkspace, Names) {
  using V = std::vector<std::string>;
  EXPECT_EQ(temp_workspace_names(AgentType::Mirbex, std::nullopt, "1a2b3c4d"),
            (V{"mirbex-temp-1a2b3c4d", "tolvrs-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_names(AgentType::Acp, std::nullopt, "1a2b3c4d"), (V{"acp-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_names(AgentType::Acp, "", "1a2b3c4d"), (V{"acp-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_name(AgentType::Acp, "claude", "x1"), "claude-temp-x1");
  EXPECT_EQ(temp_workspace_name(AgentType::Acp, "Claude Code", "x1"), "Claude Code-temp-x1");
  // The backend only counts for ACP agents.
  EXPECT_EQ(temp_workspace_name(AgentType::Gemini, "claude", "x1"), "gemini-temp-x1");
  struct Case {
    AgentType type;
    const char* label;
  };
  for (const auto c :
       {Case{AgentType::OpenclawGateway, "openclaw-gateway"}, Case{AgentType::Nanobot, "nanobot"},
        Case{AgentType::Remote, "remote"}, Case{AgentType::Mirbex, "mirbex"},
        Case{AgentType::Gemini, "gemini"}, Case{AgentType::Codex, "codex"}}) {
    EXPECT_EQ(temp_workspace_label(c.type, std::nullopt), c.label);
  }
  // A backend name that would not stay one folder-name segment.
  for (const std::string_view bad :
       {std::string_view("../../etc"), std::string_view("a/b"), std::string_view("a\\b"),
        std::string_view("."), std::string_view(".."), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(temp_workspace_label(AgentType::Acp, bad), "acp") << bad;
  }
}

TEST(Paths, RemoteSkillLinks) {
  EXPECT_EQ(remote_skill_links_root("/data"),
            std::filesystem::path("/data/conversations/.remote-skill-links"));
  EXPECT_EQ(remote_skill_link_dir("/data", "conv-1"),
            std::filesystem::path("/data/conversations/.remote-skill-links/conv-1"));
  // An identifier that is not one segment never yields a folder outside the root.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
        std::string_view("/etc"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(remote_skill_link_dir("/data", bad), std::nullopt) << bad;
  }
}

TEST(Constants, TeamCapability) {
  const std::optional<Json> none;
  const std::optional<Json> mcp_caps = Json::parse(R"({"mcpCapabilities":{}})");
  const std::optional<Json> mcp_false = Json::parse(R"({"mcp":false})");
  const std::optional<Json> snake = Json::parse(R"({"mcp_capabilities":null})");
  const std::optional<Json> other = Json::parse(R"({"loadSession":true})");
  const std::optional<Json> array = Json::parse(R"(["mcp"])");
  struct Case {
    const char* backend;
    const std::optional<Json>* caps;
    bool capable;
  };
  const Case cases[] = {
      {"claude", &none, true},
      {"codex", &none, true},
      {"codebuddy", &none, true},
      {"gemini", &none, true},
      {"mirbex", &none, true},
      {"Claude", &none, false},
      {"opencode", &mcp_caps, true},
      {"opencode", &mcp_false, true},
      {"opencode", &snake, true},
      {"opencode", &other, false},
      {"opencode", &array, false},
      {"opencode", &none, false},
      {"", &none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_team_capable(c.backend, *c.caps), c.capable) << c.backend;
  EXPECT_FALSE(has_mcp_capability(Json(nullptr)));
}

}  // namespace

TEST(WhiteSpace, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
  using mirbex::common::trim_white_space;
  EXPECT_EQ(trim_white_space(" \t\na b\r\n "), "a b");
  EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xc2\xa0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xc3\xa4"), "\xc3\xa4");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("  "), "");
  // From the end only; an ill-formed tail is no white space.
  using mirbex::common::trim_end_white_space;
  EXPECT_EQ(trim_end_white_space(" a \xe2\x80\xa8\t"), " a");  // U+2028
  EXPECT_EQ(trim_end_white_space("a\xe2\x80"), "a\xe2\x80");
  EXPECT_EQ(trim_end_white_space("a\xa0 "), "a\xa0");  // a stray byte, not U+00A0
  EXPECT_EQ(trim_end_white_space(" \n"), "");
}

TEST(SipHash, PiecesHashAsOneInput) {
  mirbex::common::SipHasher13 whole;
  whole.write("abcdefghijklmnopq\xff");
  mirbex::common::SipHasher13 pieces;
  pieces.write("abc");
  pieces.write("defghijklm");
  pieces.write("nopq");
  pieces.write_u8(0xff);
  EXPECT_EQ(whole.finish(), pieces.finish());
  mirbex::common::SipHasher13 abc;
  abc.write("abc\xff");
  EXPECT_EQ(abc.finish(), 0xef09e0f4895a251dULL);  // an independent implementation's value
}
