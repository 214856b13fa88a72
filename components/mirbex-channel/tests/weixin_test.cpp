// The Weixin bot against loopback stand-ins of the bot API, its QR-login
// endpoints and the media CDN (over TLS with the test CA): the cipher
// against OpenSSL's own command, the API client's headers and errors, the
// long poll with its cursor and back-off (injected clock), inbound media
// for paired senders, the QR login's events, and the plugin's replies.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/channel/plugins/weixin_login.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "plugins/platform_http.hpp"
#include "plugins/weixin/api.hpp"
#include "plugins/weixin/cdn.hpp"
#include "plugins/weixin/login.hpp"
#include "plugins/weixin/plugin.hpp"
#include "plugins/weixin/poll.hpp"
#include "support/platform_stand_in.hpp"

namespace mirbex::channel::plugins::weixin {
namespace {

// The poll tests pick the loop's sleep out of the clock by this exact length. That works because
// the harnesses inject a jitter of 0.0; with a random jitter the first wait would not be a round 2
// s and waiting(kFirstWait) would find nothing.
constexpr std::chrono::seconds kFirstWait{2};  // the reconnect policy's first wait

using namespace std::chrono_literals;
using channel::testing::GateClock;
using channel::testing::TestRuntime;
using common::testing::wait_until;
namespace ht = http::testing;

const std::string kKey = "0123456789abcdef";

// ---- cipher ----

std::string openssl_encrypt(const std::string& plain, const std::string& key) {
  // Input and output go through files because the plaintext holds arbitrary bytes, zero bytes
  // among them, which a command line could not carry.
  common::testing::TempDir dir{"mirbex-weixin-enc"};
  const auto in = dir.path / "in";
  const auto out = dir.path / "out";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the command reads it. A named stream would need an explicit close here.
  std::ofstream(in, std::ios::binary) << plain;
  // The command's -K takes the key as hex digits, and ECB has no initialisation vector to pass.
  // Without -nopad the command adds PKCS#7 padding, which is what makes its output comparable byte
  // for byte with encrypt_aes_ecb.
  const std::string cmd = "openssl enc -aes-128-ecb -K " + hex_lower(key) + " -in " + in.string() + " -out " +
                          out.string() + " 2>/dev/null";
  // A command that is missing or fails gives this text in place of a cipher, so the comparison
  // fails and its message shows why; the check is not skipped silently.
  if (std::system(cmd.c_str()) != 0) return "<openssl failed>";
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The parameter is the length of the plaintext in bytes. Padding is where a block cipher's output
// depends on the length, so the content can follow from the index alone.
class WeixinCipher : public ::testing::TestWithParam<std::size_t> {};

// Holds the cipher to three things at once: the same bytes as an independent implementation, a
// decryption that gives the plaintext back, and the same result whether the data comes whole or in
// pieces.
TEST_P(WeixinCipher, MatchesOpenSslAndRoundTrips) {
  std::string plain(GetParam(), '\0');
  // A fixed pattern: index 0 gives 7, index 1 gives 138, index 2 gives 269 & 255 = 13.
  // Neighbouring 16-byte blocks differ (the first bytes of two in a row are 48 apart, modulo 256),
  // so blocks that were swapped or repeated would show, which a buffer of one repeated byte would
  // hide.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131 + 7) & 0xff);
  const std::string cipher = encrypt_aes_ecb(plain, kKey);
  // Padding adds between 1 and 16 bytes, so a plaintext that already fills its blocks grows by a
  // whole one: 0 and 15 bytes give 16, 16 and 17 give 32.
  EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
  EXPECT_EQ(cipher, openssl_encrypt(plain, kKey));
  auto back = decrypt_aes_ecb(cipher, kKey);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  // Piece by piece gives the same.
  EcbCipher parts(true, kKey);
  // Seven does not divide sixteen, so the cipher has to carry bytes over from one update to the
  // next: the first block is complete in the third piece, at 21 bytes, with 5 left over for the
  // second.
  std::string joined;
  for (std::size_t at = 0; at < plain.size(); at += 7)
    joined += parts.update(std::string_view(plain).substr(at, 7));
  // The last, padded block can come out only here, since update() cannot know that no more data
  // follows. For the empty plaintext the loop above does not run and finish() alone gives the 16
  // bytes.
  joined += *parts.finish();
  EXPECT_EQ(joined, cipher);
}

// Empty input, one byte either side of a block boundary and the boundary itself, then 1 MiB, which
// covers many blocks and ends on a boundary.
INSTANTIATE_TEST_SUITE_P(Sizes, WeixinCipher, ::testing::Values(0, 15, 16, 17, std::size_t{1} << 20));

// The decryption errors that come from length and padding share one text, so a caller can rely on
// the kind and a reader of the log learns nothing about which of the checks failed.
TEST(WeixinCipherErrors, WrongKeyBadPaddingAndBadSizesAreDecryptionErrors) {
  const std::string cipher = encrypt_aes_ecb("sixteen bytes!!!", kKey);
  const std::string block_of_16(16, '\x10');
  // The three lengths are 0, 17 and 15. A padded cipher is at least one block and a whole number
  // of blocks, so none of them can be one; the last is a real cipher with its final byte cut off.
  for (const std::string& bad :
       {std::string(), std::string(17, 'x'), encrypt_aes_ecb("x", kKey).substr(0, 15)}) {
    auto out = decrypt_aes_ecb(bad, kKey);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Credential decryption failed: aes unpad: Unpad Error");
  }
  // Padding is no integrity check: a wrong key is noticed only when the last block happens to
  // decrypt to bytes that are not valid padding. That is so for this fixed pair of keys, but
  // another pair could by chance give a valid ending, so take care when changing either.
  auto wrong = decrypt_aes_ecb(cipher, "fedcba9876543210");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ChannelError::Kind::DecryptionFailed);
  // A last block that decrypts to sixteen bytes of 16 leaves the first block.
  auto two = decrypt_aes_ecb(encrypt_aes_ecb("0123456789ABCDEF", kKey), kKey);
  // Sixteen bytes of plaintext become 32 of cipher, the second block being sixteen bytes of value
  // 16. Decryption has to strip that whole block and must not take a full block of padding for an
  // error.
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "0123456789ABCDEF");
  // Wrong padding bytes (a block of zeros encrypted without padding).
  EcbCipher raw(true, kKey);
  // Encrypting 16 zero bytes gives 32; keeping the first 16 drops the padding block. What is left
  // decrypts to a block ending in 0, and a padding length of 0 is outside the valid range of 1 to
  // 16.
  std::string zeros = encrypt_aes_ecb(std::string(16, '\0'), kKey).substr(0, 16);
  EXPECT_FALSE(decrypt_aes_ecb(zeros, kKey));
}

// The key of an inbound item can come in several forms. The item's own hex key is tried first and
// the media's base64 key second, and both have to end as the same 16 raw bytes.
TEST(WeixinKeys, ResolvedFromTheItemOrTheMediaKey) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  // The explicit length of 16 matters: the literal starts with a zero byte, so building the string
  // from the pointer alone would give an empty one.
  const std::string raw = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  // Spaces around the hex are dropped, and a usable item key wins outright: the second argument
  // would not give a key, yet no error comes of it.
  EXPECT_EQ(resolve_aes_key(" " + hex + " ", std::string("ignored")).value(), raw);
  EXPECT_EQ(resolve_aes_key("00112233445566778899AABBCCDDEEFF", std::nullopt).value(), raw);
  // With its first digit cut off the item key has 31 digits and cannot be a key. That is no error
  // in itself; the media key is used in its place.
  EXPECT_EQ(resolve_aes_key(hex.substr(1), common::base64::encode(raw)).value(), raw);
  // The media key may wrap the hex text and not the raw bytes: base64 gives 32 characters here,
  // which are then read as hex down to 16 bytes. Dropping this second step would refuse the keys
  // that the file messages in the media tests below carry.
  EXPECT_EQ(resolve_aes_key(std::nullopt, common::base64::encode(hex)).value(), raw);
  // Decoded, this is 24 bytes: neither 16 raw bytes nor 32 hex digits. The error tells the length
  // but not the key.
  EXPECT_EQ(resolve_aes_key(std::nullopt, common::base64::encode(std::string(24, 'a'))).error().display(),
            "Credential decryption failed: unexpected aes_key length 24");
  EXPECT_EQ(resolve_aes_key(std::nullopt, std::nullopt).error().display(),
            "Credential decryption failed: no usable aes_key for inbound media");
  // Just the start of the text is checked, because what follows is the base64 decoder's own
  // wording. text() leaves out the "Credential decryption failed: " that display() puts in front.
  EXPECT_TRUE(resolve_aes_key(std::nullopt, std::string("not base64!"))
                  .error()
                  .text()
                  .starts_with("aes_key base64: "));
}

// ---- pure steps ----

TEST(WeixinContent, ItemsBecomeTextKindAndPendingMedia) {
  // Seven items, of which three leave a trace: the text, the voice item's transcript and the file.
  // The bare type 5, the text without a type, the image without any data and the image whose media
  // has no encrypt_query_param are passed over without failing the message.
  auto items = common::record::read_text<std::vector<WeixinRawItem>>(
      R"([{"type":1,"text_item":{"text":"  hello  "}},{"type":3,"voice_item":{"text":"world"}},)"
      R"({"type":5},{"text_item":{"text":"no type"}},{"type":2},)"
      R"({"type":2,"image_item":{"media":{"aes_key":"k"}}},)"
      R"({"type":4,"file_item":{"file_name":"a.pdf","aeskey":"x","media":{"encrypt_query_param":"","aes_key":"y"}}}])");
  ASSERT_TRUE(items) << items.error().message;
  auto content = extract_content(*items);
  // Text is trimmed, and the parts are joined with an empty line between them. The voice item
  // counts as text through its transcript.
  EXPECT_EQ(content.text, "hello\n\nworld");
  // Text decides the kind when there is some: the message stays Text although it also carries a
  // file. The image-only message further down shows the other case.
  EXPECT_EQ(content.content_type, MessageContentType::Text);
  ASSERT_EQ(content.media.size(), 1u);
  // An empty reference is still a reference: the file is kept with "" while the image that lacks
  // the field is dropped. A check for emptiness in place of absence would change which items
  // become media.
  EXPECT_EQ(content.media[0].download_ref, "");
  EXPECT_EQ(content.media[0].kind, MediaKind::File);
  EXPECT_EQ(content.media[0].item_key, "x");

  // A leading slash turns a text message into a command, so the kind depends on the content and
  // not on the item's type.
  std::vector<WeixinRawItem> command(1);
  command[0].type = 1;
  command[0].text_item = TextItem{"/new"};
  EXPECT_EQ(extract_content(command).content_type, MessageContentType::Command);
  std::vector<WeixinRawItem> image(1);
  image[0].type = 2;
  image[0].image_item = MediaItemData{std::nullopt, MediaEncryptInfo{"ref", std::nullopt}, std::nullopt};
  EXPECT_EQ(extract_content(image).content_type, MessageContentType::Image);
  // No items at all is valid input and gives the Text kind, not an error.
  EXPECT_EQ(extract_content({}).content_type, MessageContentType::Text);
}

// Names come from the sender and end up in a local path, so whatever could act as a path has to be
// replaced. The MIME type is then guessed from the name alone.
TEST(WeixinContent, FileNamesAndMimeTypes) {
  EXPECT_EQ(sanitize_file_name(std::nullopt, MediaKind::Image), "image.jpg");
  // A name of nothing but spaces counts as missing and gets the default of its kind, as an absent
  // one does.
  EXPECT_EQ(sanitize_file_name("   ", MediaKind::File), "file.bin");
  // The outer spaces go first, then both kinds of slash become underscores, so the name cannot
  // reach into another folder on its own.
  EXPECT_EQ(sanitize_file_name(" a/b\\c.txt ", MediaKind::File), "a_b_c.txt");
  // The length argument keeps the zero byte inside the string. It has to be replaced, because a C
  // path would end there and name a different file.
  EXPECT_EQ(sanitize_file_name(std::string("x\0y", 3), MediaKind::File), "x_y");
  // Two dots contain no slash but name the parent folder, so this case needs a rule of its own.
  EXPECT_EQ(sanitize_file_name("..", MediaKind::File), "_");
  EXPECT_EQ(guess_mime("PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(guess_mime("r.Pdf"), "application/pdf");
  // The last extension alone counts, and "gz" is not a known one; the "tar" before it is not
  // looked at. Unknown gives no type, not a generic one.
  EXPECT_EQ(guess_mime("a.tar.gz"), std::nullopt);
  EXPECT_EQ(guess_mime("noext"), std::nullopt);
  // A name that starts with its single dot has no extension, so ".png" is a file called that and
  // not a picture.
  EXPECT_EQ(guess_mime(".png"), std::nullopt);
  EXPECT_EQ(guess_mime("v.mp4"), "video/mp4");
}

// The requests are compared as whole texts, so the order of the fields, the absence of spaces and
// the leaving out of unset optional fields are all pinned. Reordering a record's fields breaks
// these checks even though the JSON would mean the same.
TEST(WeixinRecords, RequestsWrittenCompactInOrder) {
  SendMessageRequest text;
  text.msg.to_user_id = "u1";
  text.msg.client_id = "c";
  SendMessageItem item;
  // An empty text is set, not absent, and has to be written as "text":"". Treating it like an
  // unset field would send an item without its text.
  item.text_item = SendTextItem{""};
  text.msg.item_list.push_back(item);
  EXPECT_EQ(common::record::write_text(text),
            R"({"msg":{"to_user_id":"u1","client_id":"c","message_type":2,"message_state":2,)"
            R"("item_list":[{"type":1,"text_item":{"text":""}}]},"base_info":{}})");
  text.msg.context_token = "t";
  // The token belongs inside msg, after the item list, and appears once it is set; the text
  // compared above, where it was unset, has no such field, not a null.
  EXPECT_NE(common::record::write_text(text).find(R"(}}],"context_token":"t"},"base_info")"),
            std::string::npos);
  SendMessageItem file;
  file.type = 4;
  // The length travels as a string, "1234", while encrypt_type is a number. Both forms are part of
  // the record and not interchangeable.
  file.file_item = SendFileItem{SendCdnMedia{"p", "k", 1}, "a.txt", "1234"};
  EXPECT_EQ(common::record::write_text(file),
            R"({"type":4,"file_item":{"media":{"encrypt_query_param":"p","aes_key":"k","encrypt_type":1},)"
            R"("file_name":"a.txt","len":"1234"}})");
  GetUpdatesRequest poll;
  EXPECT_EQ(common::record::write_text(poll), R"({"get_updates_buf":"","base_info":{}})");
  // The raw size and the encrypted size are separate fields: 1234 bytes pad to (1234 / 16 + 1) *
  // 16 = 1248. The base_info of media requests carries a channel_version, where the poll and the
  // text message send an empty object.
  GetUploadUrlRequest up{"fk", 3, "u", 1234, "md5", 1248, true, "aes", media_base_info()};
  EXPECT_EQ(
      common::record::write_text(up),
      R"({"filekey":"fk","media_type":3,"to_user_id":"u","rawsize":1234,"rawfilemd5":"md5",)"
      R"("filesize":1248,"no_need_thumb":true,"aeskey":"aes","base_info":{"channel_version":"1.0.2"}})");
}

// An event writes just the fields of its own kind, under camel-case names that differ from those
// of the platform's replies. One without data gives an empty object, so a reader can parse the
// data of each kind shown here.
TEST(WeixinRecords, LoginEventData) {
  EXPECT_EQ(WeixinLoginEvent::qr_ready("C1").to_json_data(), R"({"qrcodeData":"C1"})");
  EXPECT_EQ(WeixinLoginEvent::scanned().to_json_data(), "{}");
  EXPECT_EQ(WeixinLoginEvent::done("B", "K", "https://h").to_json_data(),
            R"({"accountId":"B","botToken":"K","baseUrl":"https://h"})");
  EXPECT_EQ(WeixinLoginEvent::failed("QR code expired").to_json_data(), R"({"message":"QR code expired"})");
  EXPECT_EQ(WeixinLoginEvent::scanned().name(), "scanned");
}

TEST(WeixinRecords, HttpsOnlyBaseUrls) {
  EXPECT_TRUE(is_https_url("https://ilinkai.weixin.qq.com"));
  // The scheme is matched without regard to case, and a port and a path are allowed after the
  // host.
  EXPECT_TRUE(is_https_url("HTTPS://h:8443/x"));
  EXPECT_FALSE(is_https_url("http://h"));
  EXPECT_FALSE(is_https_url(""));
  // The right scheme is not enough; there has to be a host after it.
  EXPECT_FALSE(is_https_url("https://"));
  // What stands before an @ is user information, not the host, so such a URL reads as one place
  // and leads to another. It is refused whole and not stripped.
  EXPECT_FALSE(is_https_url("https://user@evil"));
  EXPECT_FALSE(is_https_url("ftp://h"));
}

// ---- the stand-ins ----

struct Answer {
  // The defaults make a plain success with an empty JSON object, so a route sets just what
  // differs. Extra headers are written in the order given.
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reason phrase is a bare X on purpose of no test: the errors checked further down say "500
// Internal Server Error", so the client takes that wording from the code and not from the status
// line.
std::string reply_bytes(const Answer& a) {
  // The exact length lets the client know where the body ends, and closing the connection means a
  // next request does not depend on this one's. The default answer, for example, has a length of
  // 2.
  std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                    " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  return out + "\r\n" + a.body;
}

// The bot API and the CDN on one loopback server behind TLS; `route` answers
// by path (the target without its query).
class WeixinService {
 public:
  using Route = std::function<Answer(const ht::RecordedRequest&)>;
  // The route runs on another thread than the test's: a route may block while the test goes on.
  // State it shares with the test therefore has to be atomic, locked, or changed only between
  // calls that wait for their answer.
  explicit WeixinService(Route route)
      : route_(std::move(route)),
        server_([this](const ht::RecordedRequest& req, ht::ScriptedConnection& conn) {
          // The answer is sent once the route has returned, so a route that blocks holds the
          // request open. The long-poll tests build on this.
          conn.send(reply_bytes(route_(req)));
        }),
        tls_(channel::testing::trusted_test_ca(), server_.port()) {}

  // The address is that of the TLS front, not of the plain server behind it, so clients built by
  // make_client() go through certificate checks as they would with the platform.
  std::string base() const { return tls_.base(); }
  // The CDN shares the server but has a path of its own, which lets one route tell uploads and
  // downloads from bot API calls.
  std::string cdn() const { return tls_.base() + "/c2c"; }
  // Matches the start of the target, query included, and returns copies in the order recorded. The
  // default prefix is empty and so matches all requests.
  std::vector<ht::RecordedRequest> requests(std::string_view path_prefix = "") const {
    std::vector<ht::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with(path_prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  // The order of these members matters, as they are built from top to bottom: the server's handler
  // calls route_, and the TLS front asks server_ for its port. They are torn down in reverse, so
  // the route outlives the server that calls it.
  Route route_;
  ht::ScriptedServer server_;
  ht::TlsFront tls_;
};

// Without a question mark find() gives npos, and substr() then keeps the whole target, so paths
// with and without a query are handled alike. "/ilink/bot/get_qrcode_status?qrcode=T1" becomes
// "/ilink/bot/get_qrcode_status".
std::string path_of(const ht::RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

// The client is given no CA option of its own, so the test CA has to be in place before it is
// built; the two statements must stay in this order.
std::shared_ptr<http::HttpClient> make_client() {
  channel::testing::trusted_test_ca_dir();
  return std::make_shared<http::HttpClient>();
}

// ---- API client ----

// A send the service refused may pass later (the plugin's own wait), but
// not one refused for the token (it passes once a new login renewed it) or
// for the request itself.
TEST(WeixinApiClient, SendsRefusedOverTheRateOrByAFaultCarryARetryTime) {
  // One refusal and what the error has to say of it. The two flags are separate: a refused login
  // is not worth a timed retry, and a bad request is neither.
  struct Case {
    int status;
    std::string body;
    bool later;
    bool login = false;  // refused until a new login
  };
  // The platform refuses in two ways, by HTTP status and by a code inside a 200 reply, and both
  // have to end in the same marks. Some rows give errcode without ret, since either field may be
  // missing.
  const std::vector<Case> cases = {
      {200, R"({"ret":-2,"errcode":-2,"errmsg":"frequency limit"})", true},
      {200, R"({"errcode":45009})", true},
      {429, "", true},
      {503, "busy", true},
      {200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})", false, true},
      {200, R"({"errcode":-14})", false, true},
      {400, "bad request", false},
  };
  // The route reads this through a reference. It is changed only between calls, and rt.run()
  // returns once the answer is in, so no request sees a half-written case.
  Case now;
  WeixinService service([&](const ht::RecordedRequest&) { return Answer{now.status, now.body}; });
  TestRuntime rt;
  auto api = std::make_shared<WeixinApi>(make_client(), service.base(), "tok");
  SendMessageItem item;
  item.type = 2;
  item.image_item = SendImageItem{};
  for (const auto& c : cases) {
    now = c;
    // Text and media go through different methods of the client, so each case is sent both ways; a
    // mark set in just one of them would show here.
    auto text = rt.run(api->send_message("u", "x", std::nullopt));
    auto media = rt.run(api->send_item("u", item, std::nullopt));
    ASSERT_FALSE(text) << c.body;
    ASSERT_FALSE(media) << c.body;
    // A refusal over the rate gets the same wait as a server fault. No wait at all tells the
    // caller not to try again by itself.
    EXPECT_EQ(text.error().retry_after(), c.later ? std::optional(kServerFaultWait) : std::nullopt) << c.body;
    EXPECT_EQ(media.error().retry_after(), c.later ? std::optional(kServerFaultWait) : std::nullopt)
        << c.body;
    EXPECT_EQ(text.error().credential_refused(), c.login) << c.body;
    EXPECT_EQ(media.error().credential_refused(), c.login) << c.body;
  }
}

// The chat platforms' client bounds its connections to one host: a call
// that found none free within its wait never reached the platform. It is
// no answer (tried again after a server fault's wait) that says nothing of
// the platform, and its text says what it waited for, not a stall.
TEST(PlatformCall, ACallThatFoundNoConnectionFreeNeverReachedThePlatform) {
  // Guards arrived and open, which the server's handler and the test both use. The same condition
  // variable serves both directions: the handler tells of an arrival, the test tells the handler
  // to answer.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  ht::ScriptedServer server([&](const ht::RecordedRequest&, ht::ScriptedConnection& conn) {
    {
      // The wait gives the lock up, so the test can read arrived meanwhile. Its 60 s limit lets
      // the handler end even when the test stops early and does not open the gate.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return open; });
    }
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
  });
  // With a single connection to the host, one unanswered call is enough to make the next one wait
  // in the client's own line.
  auto client = std::make_shared<http::HttpClient>(http::HttpClient::Options{.max_host_connections = 1});
  TestRuntime rt;
  // Builds a new request each time, since platform_call takes it by move. The two durations are
  // different things: how long to wait for a connection, and how long the call itself may take.
  const auto call = [&](std::chrono::milliseconds wait, std::chrono::milliseconds limit) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = server.url("/ilink/bot/sendmessage");
    request.connection_wait = wait;
    return platform_call(client, std::move(request), PlatformCallLimits{.timeout = limit});
  };
  // Spawned with a future, so the test goes on while this call sits on the only connection.
  // Running it with rt.run() would block until the gate opens, which happens further down.
  auto held = boost::asio::co_spawn(rt.io(), call(60s, 60s), boost::asio::use_future);
  {
    // The second call may start only once the server has seen the first. Otherwise the second
    // could take the connection itself and be the one that is held.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return arrived == 1; }));
  }
  // (Its own limit, shorter than the wait, begins only on a connection.)
  const auto unserved = rt.run(call(200ms, 100ms));
  ASSERT_FALSE(unserved);
  // Three marks say different things: nothing was sent, no answer came, and the platform was not
  // reached. A call that was sent but not answered would share just the second.
  EXPECT_FALSE(unserved.error().sent);
  EXPECT_TRUE(unserved.error().no_answer);
  EXPECT_TRUE(unserved.error().unreached);
  // The text names the 200 ms of the wait and not the 100 ms of the call's own limit. Had that
  // limit been running in the line, it would have ended the call first.
  EXPECT_EQ(unserved.error().text, "no connection to " + server.url() + " free within 200 ms");
  // The marks of the low-level error have to be carried over to the ChannelError by hand, as the
  // new error is built from the text alone. From them come the wait before a retry and the
  // unreached mark.
  const auto error = marked_unanswered(ChannelError::send_failed(unserved.error().text), unserved.error());
  EXPECT_EQ(error.retry_after(), std::optional(kServerFaultWait));
  EXPECT_TRUE(error.unreached());
  {
    // Still one arrival: the server itself confirms that the second call did not get through. The
    // gate is opened under the lock, and the lock is released before the handler is woken so that
    // it can take it at once.
    std::lock_guard lock(mu);
    EXPECT_EQ(arrived, 1);
    open = true;
  }
  cv.notify_all();
  // The held call has to succeed after all, so the failed wait of the other did not disturb the
  // connection in use.
  const auto answered = held.get();
  EXPECT_TRUE(answered) << answered.error().text;
}

// A plugin that wraps a failed call's error in its own words (Weixin's
// "sendmessage failed: ...") says the same of the platform as the call: a
// call that never reached it stays one (the status does not turn to error
// for a wait in the client's own line), and so does every other mark.
TEST(PlatformCall, AFailureToldInOtherWordsKeepsWhatTheCallSaidOfThePlatform) {
  // A cause with one kind of mark, and a check that looks for that mark on the retold error. The
  // name goes into the trace, so a failure tells which mark was lost.
  struct Case {
    const char* name;
    ChannelError cause;
    std::function<bool(const ChannelError&)> kept;
  };
  // Some checks also look for marks that must not appear: a plain lack of an answer must not turn
  // into "unreached", and a final refusal must gain nothing. A rate limit keeps its own 3 s and
  // does not fall back to the general server-fault wait.
  const std::vector<Case> cases = {
      {"never reached",
       marked_unanswered(ChannelError::platform_api("no connection free"),
                         PlatformCallError{.sent = false, .text = "x", .no_answer = true, .unreached = true}),
       [](const ChannelError& e) { return e.unreached() && e.retry_after() == kServerFaultWait; }},
      {"no answer", ChannelError::platform_api("closed").with_retry_after(kServerFaultWait),
       [](const ChannelError& e) { return !e.unreached() && e.retry_after() == kServerFaultWait; }},
      {"rate limited", ChannelError::platform_api("429").with_retry_after(3s),
       [](const ChannelError& e) { return e.retry_after() == std::optional<std::chrono::milliseconds>(3s); }},
      {"credentials", ChannelError::platform_api("token").with_credential_refused(),
       [](const ChannelError& e) { return e.credential_refused() && !e.retry_after(); }},
      {"markup", ChannelError::platform_api("markup").with_markup_refused(),
       [](const ChannelError& e) { return e.markup_refused(); }},
      {"retries spent", ChannelError::platform_api("spent").with_retries_spent(),
       [](const ChannelError& e) { return e.retries_spent(); }},
      {"final", ChannelError::platform_api("400"),
       [](const ChannelError& e) {
         return !e.retry_after() && !e.unreached() && !e.credential_refused() && !e.retries_spent();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind and the text come from the caller; the cause is passed along for its marks alone.
    // Leaving it out would keep the wording and lose whether a retry makes sense.
    const auto told =
        retold(ChannelError::Kind::SendFailed, "sendmessage failed: " + c.cause.display(), c.cause);
    EXPECT_EQ(told.kind(), ChannelError::Kind::SendFailed);
    // The retold text contains the cause as display() gives it, prefix included: "sendmessage
    // failed: Platform API error: closed" for the second case.
    EXPECT_EQ(told.text(), "sendmessage failed: " + c.cause.display());
    EXPECT_TRUE(c.kept(told));
  }
}

// Pins what the platform sees of a text message: path, headers and the parts of the body that
// change from one send to the next.
TEST(WeixinApiClient, PostsWithTheBotHeadersInOrder) {
  WeixinService service([](const ht::RecordedRequest&) { return Answer{200, R"({"ret":0})"}; });
  TestRuntime rt;
  // The two slashes at the end of the base have to be dropped, or the target checked below would
  // start with "///ilink".
  auto api = std::make_shared<WeixinApi>(make_client(), service.base() + "//", "tok-1");
  auto other = std::make_shared<WeixinApi>(make_client(), service.base(), "tok-1");
  // Eight base64 characters ending in two equals signs stand for four bytes. The value belongs to
  // the client instance: both requests below carry the same one.
  EXPECT_EQ(api->uin().size(), 8u);
  EXPECT_TRUE(api->uin().ends_with("=="));
  ASSERT_TRUE(rt.run(api->send_message("u1", "", std::nullopt)));
  ASSERT_TRUE(rt.run(api->send_message("u1", "hi", std::string("ctx"))));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/ilink/bot/sendmessage");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].headers.get("x-wechat-uin"), api->uin());
  EXPECT_EQ(seen[1].headers.get("x-wechat-uin"), api->uin());
  auto body = Json::parse(seen[0].body);
  // Without a context the key is left out of the message, not sent as null or as an empty string.
  EXPECT_FALSE(body["msg"].contains("context_token"));
  // 36 characters is the length of a UUID in its usual text form. What matters further down is
  // that two sends get different ones, even to the same user.
  EXPECT_EQ(body["msg"]["client_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["msg"]["item_list"][0]["text_item"]["text"], "");
  EXPECT_EQ(Json::parse(seen[1].body)["msg"]["context_token"], "ctx");
  EXPECT_NE(body["msg"]["client_id"], Json::parse(seen[1].body)["msg"]["client_id"]);
  (void)other;
}

TEST(WeixinApiClient, ErrorsAndLogicalFailures) {
  // The route reads both variables through references, so a step of this test sets them and then
  // makes its call; the call waits for its answer before the next step changes them.
  std::string reply;
  int status = 200;
  WeixinService service([&](const ht::RecordedRequest&) { return Answer{status, reply}; });
  TestRuntime rt;
  auto api = std::make_shared<WeixinApi>(make_client(), service.base(), "tok-secret");
  status = 500;
  // Of a body of 1000 bytes the error keeps the first 200, enough to recognise the fault without
  // filling the log with a whole page.
  reply = std::string(1000, 'e');
  auto failed = rt.run(api->send_message("u", "x", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Message send failed: sendmessage failed: Platform API error: "
            "ilink/bot/sendmessage HTTP 500 Internal Server Error: " +
                std::string(200, 'e'));
  reply = "";
  // 300 characters of three bytes each, 900 bytes in all. The cut is made after 200 characters,
  // which is 600 bytes; cutting at 200 bytes would split one, as 200 is no multiple of three.
  for (int i = 0; i < 300; ++i) reply += "\xe5\xbe\xae";
  auto cut = rt.run(api->send_message("u", "x", std::nullopt));
  EXPECT_TRUE(cut.error().display().ends_with(reply.substr(0, 600)));
  // One character more must not be there. Without this check an error that kept the whole body
  // would pass the line above as well.
  EXPECT_FALSE(cut.error().display().ends_with(reply.substr(0, 603)));
  status = 200;
  reply = "not json";
  // A 200 whose body is not JSON is a failure of its own and not an empty success. The parser's
  // words come after the colon, so the test looks for the part before them.
  EXPECT_NE(rt.run(api->send_message("u", "x", std::nullopt))
                .error()
                .display()
                .find("ilink/bot/sendmessage parse failed: "),
            std::string::npos);
  // One non-zero code is enough for a failure; the field that is missing is told as 0.
  reply = R"({"ret":-1})";
  EXPECT_EQ(rt.run(api->send_message("u", "x", std::nullopt)).error().display(),
            "Message send failed: sendmessage error ret=-1 errcode=0");
  SendMessageItem item;
  item.type = 2;
  item.image_item = SendImageItem{};
  reply = R"({"errcode":5})";
  EXPECT_EQ(rt.run(api->send_item("u", item, std::nullopt)).error().display(),
            "Message send failed: sendmessage error ret=0 errcode=5");
  // Codes that are not integers are not read as errors: neither 0.5 nor the string "7" makes this
  // send fail. A looser reading that turned "7" into 7 would.
  reply = R"({"ret":0.5,"errcode":"7"})";
  EXPECT_TRUE(rt.run(api->send_item("u", item, std::nullopt)));
  // An absent upload_param is an error, while the empty one just below is passed on as it is.
  // Absence and emptiness are told apart here as for the media references.
  reply = R"({})";
  EXPECT_EQ(rt.run(api->get_upload_url(GetUploadUrlRequest{})).error().display(),
            "Message send failed: getuploadurl returned no upload_param");
  reply = R"({"upload_param":""})";
  EXPECT_EQ(rt.run(api->get_upload_url(GetUploadUrlRequest{})).value(), "");
  // The token is in no error text.
  auto unreachable = std::make_shared<WeixinApi>(
      make_client(), "https://127.0.0.1:" + std::to_string(ht::closed_port()) + "/tok-secret", "tok-secret");
  // The token is also part of this base URL, so an error that quoted the URL it could not reach
  // would show it. The port is closed, which makes the connection itself fail.
  auto down = rt.run(unreachable->send_message("u", "x", std::nullopt));
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().display().find("ilink/bot/sendmessage request failed: "), std::string::npos);
  EXPECT_EQ(down.error().display().find("tok-secret"), std::string::npos);
}

// ---- long poll ----

struct PollHarness {
  // The second argument decides which sleeps pass at once: with false a sleep is held until the
  // test releases it, with true it returns right away. A test that looks at a wait needs the
  // first, one that counts many waits the second.
  explicit PollHarness(WeixinService::Route route,
                       std::function<bool(std::chrono::milliseconds)> instant = {})
      : service(std::move(route)),
        clock(std::make_shared<GateClock>(std::move(instant))),
        api(std::make_shared<WeixinApi>(make_client(), service.base(), "tok")) {
    // The pair is moved into members by hand. The receiver sits behind a shared pointer so that
    // next() can hold on to it while a test puts another queue in its place.
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    incoming_tx = std::move(tx);
    incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  }
  // The loop has to end before the members it uses are destroyed, so the destructor asks it to
  // stop and waits. A harness whose loop was not started has no valid task and skips the wait.
  ~PollHarness() {
    stop->set();
    if (task.valid()) rt.run(task.join());
  }
  // Reads the members at the moment of the call. A test that wants another queue, account or stop
  // event sets the member first and may then start the loop again on the same harness.
  void start(MediaSettings media = {}, PlatformCursor cursor = {}) {
    // The loop shares its state objects with the harness through shared pointers, which is how a
    // test can watch tokens, refusal and status from outside while the loop runs.
    PollInputs in{.api = api,
                  .incoming_tx = incoming_tx,
                  .stop = stop,
                  .tokens = tokens,
                  .media = std::move(media),
                  .clock = clock,
                  .jitter = [] { return 0.0; },
                  .shared = shared,
                  .refusal = refusal,
                  .connection_lost = [lost = lost](std::string reason) { lost->set(std::move(reason)); },
                  .cursor = std::move(cursor),
                  .account = account};
    task = common::async::spawn(rt.io().get_executor(), poll_loop(std::move(in)), "poll");
  }
  // Blocks until a message arrives or the queue is closed, in which case it gives none.
  std::optional<UnifiedIncomingMessage> next() {
    auto rx = incoming_rx;
    // The lambda is a coroutine, so its captures live in the lambda object and not in the
    // coroutine's frame. It needs this name: as a temporary it could be gone while recv() is still
    // waiting.
    auto recv = [rx]() -> boost::asio::awaitable<std::optional<UnifiedIncomingMessage>> {
      co_return co_await rx->recv();
    };
    return rt.run(recv());
  }

  // Declared first because the API client below is built from its address, and so destroyed last,
  // after the runtime whose work sends requests to it.
  WeixinService service;
  std::shared_ptr<GateClock> clock;
  TestRuntime rt;
  std::shared_ptr<WeixinApi> api;
  IncomingSender incoming_tx;
  std::shared_ptr<IncomingReceiver> incoming_rx;
  std::shared_ptr<common::async::Event> stop = std::make_shared<common::async::Event>();
  std::shared_ptr<ContextTokens> tokens = std::make_shared<ContextTokens>();
  std::shared_ptr<TokenRefusal> refusal = std::make_shared<TokenRefusal>();
  std::shared_ptr<TokenRefusal> lost = std::make_shared<TokenRefusal>();  // what connection_lost was told
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::string account = "acc-1";  // the logged-in account
  common::async::TaskHandle task;
};

// A refused token cannot get better by waiting, so the loop ends at once, unlike after the
// failures further down, which it retries. The reason goes to two places: the shared refusal and
// the connection_lost callback.
TEST(WeixinPoll, ARefusedTokenEndsThePollWithItsReason) {
  struct Case {
    int status;
    std::string body;
    std::string reason;
  };
  // The refusal comes either as errcode -14 in a 200 reply or as HTTP 401, and the reason is
  // worded from whichever it was. Where the platform gives no message the text simply ends after
  // the colon.
  const std::vector<Case> cases = {
      {200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})",
       "WeChat bot token refused: getupdates errcode -14: session timeout"},
      {200, R"({"errcode":-14})", "WeChat bot token refused: getupdates errcode -14: "},
      {401, R"({"errmsg":"unauthorized"})",
       "WeChat bot token refused: Platform API error: ilink/bot/getupdates HTTP 401 Unauthorized: "
       R"({"errmsg":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::atomic<int> polls{0};
    PollHarness h([&](const ht::RecordedRequest& r) -> Answer {
      if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
      ++polls;
      return {c.status, c.body};
    });
    h.start();
    h.rt.run(h.task.join());  // the loop ends by itself
    // One request: no retry was made after the refusal.
    EXPECT_EQ(polls.load(), 1);
    EXPECT_EQ(h.refusal->get(), c.reason);
    EXPECT_EQ(h.lost->get(), c.reason);
  }
}

// Plays a fixed series of answers and checks both ends: the messages handed on, and the cursor
// sent with the next poll.
TEST(WeixinPoll, CursorMessagesAndTokens) {
  std::atomic<int> n{0};
  PollHarness h(
      [&](const ht::RecordedRequest& r) -> Answer {
        if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
        // The step is chosen by a counter, so the order of the cases is the order of the polls:
        // messages, no cursor, an error, an empty cursor, then quiet answers for as long as the
        // loop goes on.
        switch (n++) {
          case 0:
            // Four messages with different gaps. The one without a sender is dropped together with
            // its token. The third has no usable item and is not handed on, yet its token t2 is
            // kept. The fourth has a null id, which becomes an empty one.
            return {
                200,
                R"({"ret":0,"get_updates_buf":"c1","msgs":[)"
                R"({"from_user_id":"wxid_abcdefgh","context_token":"t1","msg_id":"m1",)"
                R"("item_list":[{"type":1,"text_item":{"text":"/help"}}]},)"
                R"({"from_user_id":"","context_token":"lost","item_list":[{"type":1,"text_item":{"text":"x"}}]},)"
                R"({"from_user_id":"abc","context_token":"t2","item_list":[{"type":5}]},)"
                R"({"from_user_id":"abc","msg_id":null,"item_list":[{"type":1,"text_item":{"text":"hi"}}]}]})"};
          case 1:
            return {200, R"({"errcode":0})"};  // no cursor: kept
          case 2:
            return {200, R"({"errcode":-1,"get_updates_buf":"bad","msgs":[{"from_user_id":"z",)"
                         R"("item_list":[{"type":1,"text_item":{"text":"dropped"}}]}]})"};
          case 3:
            return {200, R"({"get_updates_buf":""})"};
          default:
            return {200, R"({"ret":0})"};
        }
      },
      [](auto) { return false; });
  h.start();
  auto first = h.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "m1");
  EXPECT_EQ(first->chat_id, "wxid_abcdefgh");
  // Without a name from the platform the last six characters of the sender's id serve as one; a
  // shorter id such as "abc" is used whole.
  EXPECT_EQ(first->user.display_name, "cdefgh");
  EXPECT_EQ(first->content.content_type, MessageContentType::Command);
  EXPECT_EQ(first->platform, PluginType::Weixin);
  // Its context goes with it (and is stored with it): the reply carries it.
  EXPECT_EQ(reply_context_of(*first), "t1");
  auto second = h.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content.text, "hi");
  // The message brought no token of its own, so it carries none, although the store already holds
  // t2 for this sender. What travels with a message and what is known of the sender are kept
  // apart.
  EXPECT_EQ(reply_context_of(*second), std::nullopt);
  EXPECT_EQ(second->user.display_name, "abc");
  EXPECT_EQ(second->id, "");
  EXPECT_EQ(h.tokens->get("wxid_abcdefgh"), "t1");
  EXPECT_EQ(h.tokens->get("abc"), "t2");
  // Nothing may be stored under the empty sender, or unrelated messages would share one token.
  EXPECT_FALSE(h.tokens->get(""));
  // The API error backs off 2 s; release it and the loop goes on.
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kFirstWait) == 1; }));
  // Allowed only once the loop is seen waiting; that is why the line above waits for the sleep to
  // be there first.
  h.clock->release(kFirstWait);
  // The fifth request has to arrive, because its body shows what became of the empty cursor in the
  // fourth answer.
  ASSERT_TRUE(wait_until([&] { return n.load() >= 5; }));
  h.stop->set();
  h.rt.run(h.task.join());
  auto polls = h.service.requests("/ilink/bot/getupdates");
  ASSERT_GE(polls.size(), 5u);
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");
  // The first answer's cursor is used, and kept through the second answer, which had none. A
  // missing cursor must not be read as an empty one.
  EXPECT_EQ(Json::parse(polls[1].body)["get_updates_buf"], "c1");
  EXPECT_EQ(Json::parse(polls[2].body)["get_updates_buf"], "c1");
  EXPECT_EQ(Json::parse(polls[3].body)["get_updates_buf"], "c1");  // the failed reply's cursor is not taken
  // An empty cursor that is given is taken as it stands and replaces c1; only the absent one left
  // it alone.
  EXPECT_EQ(Json::parse(polls[4].body)["get_updates_buf"], "");
  // The message inside the error reply was not handed on: the reply is rejected as a whole, cursor
  // and messages alike.
  EXPECT_EQ(h.incoming_rx->size(), 0u);
}

// The store of the tests' cursor: what was kept last for each account,
// and every write.
struct KeptCursor {
  // The poll loop's coroutines and the test use the store from different threads. The fields are
  // public so that a test can prepare them, which it may do without the lock before the loop
  // starts.
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> rows;  // by account; guarded by mutex
  std::vector<std::string> writes;                         // guarded by mutex
  bool readable = true;                                    // guarded by mutex
  // What a read of the row answers (none: the row).
  std::optional<ChannelError> unreadable;  // guarded by mutex
  std::vector<std::string> set_aside;      // the rows set aside; guarded by mutex

  // Gives the loop its three operations on this store. They hold a shared pointer to it, so the
  // store lives as long as one of them does. No operation suspends while it has the lock, which a
  // coroutine must not do.
  PlatformCursor port(std::shared_ptr<KeptCursor> self) {
    PlatformCursor out;
    out.load =
        [self](std::string account) -> boost::asio::awaitable<ChannelResult<std::optional<std::string>>> {
      std::lock_guard hold(self->mutex);
      // Two failures are told apart: here the store itself cannot be read for now, and the loop
      // should wait; with the one below it is the row that is bad, and waiting would not help.
      if (!self->readable)
        co_return std::unexpected(ChannelError(db::DbError(db::SqlError{10, 778, "disk I/O error"})));
      if (self->unreadable) co_return std::unexpected(*self->unreadable);
      co_return self->rows[account];
    };
    // Notes what the row held, or a marker when there was nothing to read, then clears both the
    // row and its error, so that a later load finds an empty row and not the same fault again.
    out.set_aside = [self](std::string account) -> boost::asio::awaitable<ChannelResult<void>> {
      std::lock_guard hold(self->mutex);
      self->set_aside.push_back(self->rows[account].value_or("<unreadable>"));
      self->rows[account].reset();
      self->unreadable.reset();
      co_return ChannelResult<void>{};
    };
    // The text is copied into the row first and moved into the list of writes after that; the
    // other order would store an emptied string.
    out.save = [self](std::string account,
                      std::string cursor) -> boost::asio::awaitable<ChannelResult<void>> {
      std::lock_guard hold(self->mutex);
      self->rows[account] = cursor;
      self->writes.push_back(std::move(cursor));
      co_return ChannelResult<void>{};
    };
    return out;
  }
  // Returns a copy made under the lock. An account not seen before gives no value; looking it up
  // adds an empty row, which load() reads the same as a missing one.
  std::optional<std::string> now(const std::string& account = "acc-1") {
    std::lock_guard hold(mutex);
    return rows[account];
  }
};

// Messages numbered from "from" up to but not including "to": (0, 2) gives m0 and m1, joined by a
// comma and without the brackets. Equal bounds give an empty text, and so an empty list.
std::string text_messages(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += ",";
    out += R"({"from_user_id":"wxid_u","msg_id":"m)" + std::to_string(i) +
           R"(","item_list":[{"type":1,"text_item":{"text":"n)" + std::to_string(i) + R"("}}]})";
  }
  return out;
}

// The cursor is kept once every message handed out before it is kept, and
// a start polls from it: a kill while a large answer's messages are being
// kept loses none of them (the platform hands them out again after the
// kept cursor). With no cursor kept the first poll is the empty one.
TEST(WeixinPoll, AStartPollsFromTheLastCursorWhoseMessagesWereKept) {
  // Far more than the queue of four made below, so that the loop is sure to be stopped in the
  // middle of handing this answer out.
  constexpr int kLarge = 300;
  PollHarness h(
      [&](const ht::RecordedRequest& r) -> Answer {
        if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
        // The answer depends only on the cursor asked from, as with a platform that hands messages
        // out again after a given cursor. The fallback "?" keeps a missing field apart from an
        // empty one.
        const std::string from = Json::parse(r.body).value("get_updates_buf", "?");
        if (from.empty())
          return {200, R"({"ret":0,"get_updates_buf":"c1","msgs":[)" + text_messages(0, 2) + "]}"};
        if (from == "c1")
          return {200, R"({"ret":0,"get_updates_buf":"c2","msgs":[)" + text_messages(2, 2 + kLarge) + "]}"};
        return {200, R"({"ret":0,"get_updates_buf":"c2"})"};
      },
      [](auto) { return false; });
  auto store = std::make_shared<KeptCursor>();
  // A queue of four: the large answer's messages wait to be kept.
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(4);
  // Replaced before start(), which passes the sender on; a change afterwards would not reach the
  // running loop.
  h.incoming_tx = std::move(tx);
  h.incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  h.start({}, store->port(store));
  for (int i = 0; i < 2; ++i) {
    auto message = h.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, "m" + std::to_string(i));
  }
  // The second poll means the loop is done with the first answer and has asked for the large one.
  ASSERT_TRUE(wait_until([&] { return h.service.requests("/ilink/bot/getupdates").size() == 2; }));
  // A full queue shows the loop stuck on the fifth message of the large answer, with most of the
  // 300 not yet handed over.
  ASSERT_TRUE(wait_until([&] { return h.incoming_rx->size() == 4; }));
  // Killed while the large answer is being kept.
  h.task.cancel();
  // Waiting for the end comes before looking at the store, or the loop might still be writing to
  // it.
  h.rt.run(h.task.join());
  // The kept cursor is c1, although the answer with c2 has arrived: keeping c2 now would skip the
  // messages that were not taken.
  EXPECT_EQ(store->now(), std::optional<std::string>(kept_cursor_text("acc-1", "c1")));
  auto polls = h.service.requests("/ilink/bot/getupdates");
  EXPECT_EQ(Json::parse(polls[0].body)["get_updates_buf"], "");

  // The next start asks from the kept cursor and gets them all.
  auto [tx2, rx2] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  // A new queue also throws away the four messages that were waiting in the old one, as a killed
  // process would.
  h.incoming_tx = std::move(tx2);
  h.incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx2));
  h.start({}, store->port(store));
  // All 300 come again, m2 to m301, in order and without a gap, including those that had already
  // been queued once.
  for (int i = 2; i < 2 + kLarge; ++i) {
    auto message = h.next();
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(message->id, "m" + std::to_string(i));
  }
  // The cursor is written after the last message has been taken, so the test has to wait for it
  // and cannot look right away.
  ASSERT_TRUE(wait_until(
      [&] { return store->now() == std::optional<std::string>(kept_cursor_text("acc-1", "c2")); }));
  polls = h.service.requests("/ilink/bot/getupdates");
  ASSERT_GE(polls.size(), 3u);
  // The first run made two polls, so the third recorded is the first of the second start, and it
  // asks from the kept cursor.
  EXPECT_EQ(Json::parse(polls[2].body)["get_updates_buf"], "c1");
  std::lock_guard hold(store->mutex);
  // Written when it moved, not every poll.
  EXPECT_EQ(store->writes,
            (std::vector<std::string>{kept_cursor_text("acc-1", "c1"), kept_cursor_text("acc-1", "c2")}));
}

// A kept cursor that cannot be read yet (the store fails at the start) is
// waited for: polling from the empty cursor would skip what it covers.
TEST(WeixinPoll, AnUnreadableKeptCursorIsWaitedFor) {
  PollHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
    return {200, R"({"ret":0,"get_updates_buf":"c9"})"};
  });
  auto store = std::make_shared<KeptCursor>();
  // A bare cursor without an account around it, the form the table further down calls "kept before
  // accounts". It lets this test look at the failing read alone.
  store->rows["acc-1"] = "c5";
  store->readable = false;
  h.start({}, store->port(store));
  // (Under the store's retry waits.)
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting() == 1; }));
  // Not one poll goes out while the cursor is unknown, and the reason is shown in the shared
  // state, so the wait does not look like a healthy bot.
  EXPECT_TRUE(h.service.requests("/ilink/bot/getupdates").empty());
  const auto why = h.shared->failing_reason();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("disk I/O error"), std::string::npos) << *why;
  {
    // The lock ends with this block, before the clock lets the loop go on; the loop's next read
    // needs the same mutex.
    std::lock_guard hold(store->mutex);
    store->readable = true;
  }
  // Lets the sleeps go on from here, so the test does not depend on how long the store's retry
  // waits are.
  h.clock->open();
  ASSERT_TRUE(wait_until([&] { return !h.service.requests("/ilink/bot/getupdates").empty(); }));
  EXPECT_EQ(Json::parse(h.service.requests("/ilink/bot/getupdates")[0].body)["get_updates_buf"], "c5");
}

// What a start polls from, by the kept row: the row of this account (and
// one kept before accounts were recorded) is read on; another account's
// (a QR login as someone else) gives the empty cursor; a row that cannot be
// read (a BLOB, or a record of another version) is set aside with a log
// line and the poll goes on from the empty cursor. Each start's message is
// taken in and the new cursor kept for this account.
struct KeptRowCase {
  // A row is described by what a read gives, a value or an error, and by two results: the cursor
  // of the first poll and whether the row was moved out of the way.
  const char* name;
  std::optional<std::string> row;
  std::optional<ChannelError> read_error;
  std::string first_poll;  // its get_updates_buf
  bool set_aside;
};

TEST(WeixinPoll, AStartPollsFromTheKeptCursorOfItsOwnAccountOnly) {
  // A first poll from "" has two causes that must stay apart. Another account's record is readable
  // and simply does not apply, so it is not set aside; a BLOB, an unknown version or a broken
  // record is. A bare "c5" is taken as a cursor, while text that breaks off inside a record is
  // not.
  const std::vector<KeptRowCase> cases = {
      {"own", kept_cursor_text("acc-1", "c5"), std::nullopt, "c5", false},
      {"kept before accounts", std::string("c5"), std::nullopt, "c5", false},
      {"another account", kept_cursor_text("acc-0", "c5"), std::nullopt, "", false},
      {"a blob", std::nullopt, ChannelError(db::DbError::query("column cursor: expected TEXT, found BLOB")),
       "", true},
      {"another version", std::string(R"({"version":2,"cursors":{"acc-1":"c5"}})"), std::nullopt, "", true},
      {"not a record", std::string(R"({"account":"acc-1")"), std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::LogCapture logs("mirbex_channel::weixin", spdlog::level::info);
    PollHarness h([&](const ht::RecordedRequest& r) -> Answer {
      if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
      // Once c6 is asked from there is nothing new, so a case gets exactly one message however
      // often the loop polls.
      if (Json::parse(r.body).value("get_updates_buf", "?") == "c6") return {200, R"({"ret":0})"};
      return {200, R"({"ret":0,"get_updates_buf":"c6","msgs":[)" + text_messages(0, 1) + "]}"};
    });
    auto store = std::make_shared<KeptCursor>();
    store->rows["acc-1"] = c.row;
    // Where this is set, load() fails until the loop sets the row aside, which clears it; the loop
    // can then go on from the empty cursor.
    store->unreadable = c.read_error;
    h.start({}, store->port(store));
    auto message = h.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, "m0");
    // In each case the row ends as this account's record with the new cursor, so an odd row does
    // not trouble the start after this one.
    ASSERT_TRUE(wait_until([&] { return store->now() == kept_cursor_text("acc-1", "c6"); }));
    const auto polls = h.service.requests("/ilink/bot/getupdates");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(Json::parse(polls[0].body)["get_updates_buf"], c.first_poll);
    std::lock_guard hold(store->mutex);
    // The row and the log line have to agree: setting aside without a word would hide a lost
    // cursor, and the line without the act would repeat at the next start.
    EXPECT_EQ(store->set_aside.size(), c.set_aside ? 1u : 0u);
    EXPECT_EQ(logs.contains("WeChat kept cursor cannot be read, set aside"), c.set_aside) << logs.text();
  }
}

// A QR login as another account and back: each account polls from its own
// kept cursor. B starts from the empty cursor and never from A's; B's
// session leaves A's cursor as it was, and A, logged in again, goes on from
// it (what came for A meanwhile is handed out after it).
TEST(WeixinPoll, EachAccountPollsFromItsOwnCursorAcrossALoginAsAnother) {
  std::mutex mutex;
  std::string polling;  // the account the stand-in answers now; guarded by mutex
  int round = 0;        // the session, from 1; guarded by mutex
  PollHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) != "/ilink/bot/getupdates") return {404, ""};
    const std::string from = Json::parse(r.body).value("get_updates_buf", "?");
    std::string who;
    int now = 0;
    {
      std::lock_guard hold(mutex);
      who = polling;
      now = round;
    }
    // Each account's cursors are its own: the first answer from the empty
    // cursor, the next (A's return, its third session) from A's first.
    if (who == "acc-1" && from.empty())
      return {200, R"({"ret":0,"get_updates_buf":"a1","msgs":[)" + text_messages(0, 1) + "]}"};
    // The session number is needed: the first session also polls from a1 once it has that cursor,
    // and would otherwise get m1 right then, leaving nothing to show that the third goes on from
    // there.
    if (who == "acc-1" && from == "a1" && now == 3)
      return {200, R"({"ret":0,"get_updates_buf":"a2","msgs":[)" + text_messages(1, 2) + "]}"};
    if (who == "acc-2" && from.empty())
      return {200, R"({"ret":0,"get_updates_buf":"b1","msgs":[)" + text_messages(5, 6) + "]}"};
    return {200, R"({"ret":0})"};
  });
  auto store = std::make_shared<KeptCursor>();
  // The polls of one session are found by position: the list is shared, so a session remembers how
  // many there were before it.
  const auto polls_from = [&](std::size_t first) {
    std::vector<std::string> out;
    const auto polls = h.service.requests("/ilink/bot/getupdates");
    for (std::size_t i = first; i < polls.size(); ++i)
      out.push_back(Json::parse(polls[i].body).value("get_updates_buf", "?"));
    return out;
  };
  // One session of `account`: its first message taken in and its cursor
  // kept, then the poll stopped; the index of its first poll.
  const auto session = [&](const std::string& account, const std::string& message, const std::string& kept) {
    {
      std::lock_guard hold(mutex);
      polling = account;
      ++round;
    }
    // Counted while no loop runs, since the session before was joined at its end; otherwise a late
    // poll of the old account could be taken for the first of the new one.
    const std::size_t first = h.service.requests("/ilink/bot/getupdates").size();
    // The event of the session before is still set and would stop the new loop at once, so it gets
    // a fresh one.
    h.stop = std::make_shared<common::async::Event>();
    h.account = account;
    h.start({}, store->port(store));
    auto got = h.next();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->id, message);
    }
    // The loop must not be stopped before the cursor is written, or the next session of this
    // account would have nothing to go on from.
    EXPECT_TRUE(wait_until([&] { return store->now(account) == kept_cursor_text(account, kept); }));
    h.stop->set();
    h.rt.run(h.task.join());
    return first;
  };

  const auto a_first = session("acc-1", "m0", "a1");
  EXPECT_EQ(polls_from(a_first).front(), "");
  const auto b_first = session("acc-2", "m5", "b1");
  const auto b_polls = polls_from(b_first);
  ASSERT_FALSE(b_polls.empty());
  EXPECT_EQ(b_polls.front(), "");
  // Looks at all of B's polls, not just the first, so a later fall back to A's cursor would show
  // too.
  EXPECT_EQ(std::ranges::count(b_polls, "a1"), 0);
  // B's session left A's cursor alone.
  EXPECT_EQ(store->now("acc-1"), std::optional<std::string>(kept_cursor_text("acc-1", "a1")));
  const auto again = session("acc-1", "m1", "a2");
  EXPECT_EQ(polls_from(again).front(), "a1");
  EXPECT_EQ(store->now("acc-2"), std::optional<std::string>(kept_cursor_text("acc-2", "b1")));
}

TEST(WeixinPoll, FailuresInARowWaitUnderTheReconnectPolicyAndShowTheBotFailing) {
  std::atomic<int> n{0};
  PollHarness h(
      [&](const ht::RecordedRequest&) -> Answer {
        ++n;
        // The third request succeeds and the others fail, which splits the failures into two runs
        // and shows whether the wait starts over.
        return n.load() == 3 ? Answer{200, R"({"ret":0})"} : Answer{502, "bad gateway"};
      },
      [](auto) { return true; });
  common::testing::LogCapture log("mirbex_channel::weixin", spdlog::level::warn);
  // In the plugin its start would do this. The loop alone has no one to set it, and the test needs
  // a running state that can turn to error.
  h.shared->set_status(PluginStatus::Running);
  h.start();
  // A success does not sleep, so twelve sleeps stand for twelve failures. The clock lets them pass
  // at once and the test takes no real minutes.
  ASSERT_TRUE(wait_until([&] { return h.clock->sleeps().size() >= 12; }));
  // Failing on: never given up, shown failing with the platform's reason.
  EXPECT_EQ(h.shared->status(), PluginStatus::Error);
  const auto why = h.shared->failing_reason();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("502"), std::string::npos) << *why;
  h.stop->set();
  h.rt.run(h.task.join());
  auto sleeps = h.clock->sleeps();
  // The loop keeps running until it is told to stop, so there may be more than twelve by now; how
  // many depends on timing.
  sleeps.resize(12);
  // Two failures, a success, then failures: 2, 4 | 2, 4, 8, 16, 30 ...
  EXPECT_EQ(sleeps,
            (std::vector<std::chrono::milliseconds>{2s, 4s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_GE(log.count("WeChat poll error"), 12u);
  // A bad gateway says nothing about the token, so the callback that reports a lost login is not
  // used, however long the failures go on.
  EXPECT_FALSE(h.lost->get());
}

TEST(WeixinPoll, TheFirstPollAnsweredAfterFailuresShowsTheBotRunning) {
  std::atomic<int> n{0};
  PollHarness h(
      [&](const ht::RecordedRequest&) -> Answer {
        ++n;
        // Fourteen failures and then success, so the bot has been shown failing for a long time
        // before the first good answer.
        return n.load() <= 14 ? Answer{502, "bad gateway"} : Answer{200, R"({"ret":0})"};
      },
      [](auto) { return true; });
  h.shared->set_status(PluginStatus::Running);
  h.start();
  // The 15th request is the first good one, and the 16th shows that the loop has finished with
  // that answer. Stopping at 15 could read the status before it was changed back.
  ASSERT_TRUE(wait_until([&] { return n.load() >= 16; }));
  EXPECT_EQ(h.shared->status(), PluginStatus::Running);
  EXPECT_EQ(h.shared->failing_reason(), std::nullopt);
  // One sleep for each of the 14 failures, and none after the answers that worked.
  EXPECT_EQ(h.clock->sleeps().size(), 14u);
}

TEST(WeixinPoll, StopDuringAWaitEndsTheLoop) {
  PollHarness h([](const ht::RecordedRequest&) { return Answer{503, ""}; }, [](auto) { return false; });
  common::testing::LogCapture log("mirbex_channel::weixin", spdlog::level::debug);
  h.start();
  // Stop has to come while the loop sleeps. Set earlier, it could end the loop at another point,
  // and the log line about the retry would not be written.
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kFirstWait) == 1; }));
  h.stop->set();
  h.rt.run(h.task.join());
  EXPECT_EQ(log.count("WeChat poll loop shutdown during retry"), 1u);
  EXPECT_EQ(log.count("WeChat poll loop exited"), 1u);
}

// A message with one image and one file whose bytes the CDN serves encrypted.
std::string media_message(const std::string& from, const std::string& image_ref, const std::string& file_ref,
                          const std::string& key_hex) {
  // The same key is given in two forms: the image has it as hex in its own aeskey, the file as
  // base64 of that hex inside media. One message so covers both ways of finding a key. It has no
  // cursor and no message id.
  return R"({"ret":0,"msgs":[{"from_user_id":")" + from + R"(","item_list":[)" +
         R"({"type":2,"image_item":{"aeskey":")" + key_hex + R"(","media":{"encrypt_query_param":")" +
         image_ref + R"("}}},)" +
         R"({"type":4,"file_item":{"file_name":"Report.PDF","media":{"encrypt_query_param":")" + file_ref +
         R"(","aes_key":")" + common::base64::encode(key_hex) + R"("}}}]}]})";
}

struct MediaCase {
  std::string image_bytes;
  std::string file_bytes;
};

TEST(WeixinPoll, MediaOfPairedSendersIsFetchedDecryptedIntoThePrivateFolder) {
  const std::string image(70000, 'i');
  const std::string file = "%PDF-1.4 report";
  const std::string key_hex = hex_lower(kKey);
  std::atomic<int> polls{0};
  PollHarness h(
      [&](const ht::RecordedRequest& r) -> Answer {
        const auto path = path_of(r);
        if (path == "/c2c/download") {
          // References are percent-encoded in the query: "img/1=" arrives as "img%2F1%3D" and
          // "file+2" as "file%2B2". Left as it is, a plus sign could be read as a space at the
          // other end.
          if (r.target.ends_with("img%2F1%3D")) return {200, encrypt_aes_ecb(image, kKey)};
          if (r.target.ends_with("file%2B2")) return {200, encrypt_aes_ecb(file, kKey)};
          return {404, ""};
        }
        // Downloads have returned above, so the counter moves for polls alone and the three
        // messages come in a fixed order.
        const int n = polls++;
        if (n == 0) return {200, media_message("paired", "img/1=", "file+2", key_hex)};
        if (n == 1) return {200, media_message("stranger", "img/1=", "file+2", key_hex)};
        if (n == 2) return {200, media_message("paired", "gone", "gone", key_hex)};
        return {200, R"({"ret":0})"};
      },
      [](auto) { return false; });
  common::testing::TempDir data{"mirbex-weixin-media"};
  MediaSettings media;
  // The slash at the end is there to be dropped: the route answers downloads at exactly
  // "/c2c/download", so a doubled slash would not match.
  media.cdn_base = h.service.cdn() + "/";
  // The folder does not exist yet. The loop has to create it, with the private mode checked
  // further down.
  media.dir = data.path / "channel-media";
  // Asked with the sender's id. The stranger's message has the very same media as the first one,
  // so the pairing is all that makes the difference.
  media.user_authorized = [](PluginType, std::string user) -> boost::asio::awaitable<bool> {
    co_return user == "paired";
  };
  h.start(media);
  auto got = h.next();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->content.attachments);
  ASSERT_EQ(got->content.attachments->size(), 2u);
  const auto& img = (*got->content.attachments)[0];
  const auto& doc = (*got->content.attachments)[1];
  // The image came without a name and gets the default of its kind; the MIME type is derived from
  // that name.
  EXPECT_EQ(img.file_name, "image.jpg");
  EXPECT_EQ(img.mime_type, "image/jpeg");
  // The size is that of the decrypted bytes. The cipher is longer: 70000 bytes fill 4375 blocks
  // and padding adds one more, which makes 70016.
  EXPECT_EQ(img.size, image.size());
  EXPECT_EQ(doc.file_name, "Report.PDF");
  EXPECT_EQ(doc.mime_type, "application/pdf");
  // There was no text from the user, so the kind comes from the media, and the image is the first
  // of them. The text that follows is written by the loop and gives each file's local path.
  EXPECT_EQ(got->content.content_type, MessageContentType::Image);
  EXPECT_EQ(got->content.text, "[用户发来图片 image.jpg] 本地路径: " + *img.local_path +
                                   "\n[用户发来文件 Report.PDF] 本地路径: " + *doc.local_path);
  std::ifstream f(*img.local_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), image);
  struct stat st {};
  ASSERT_EQ(::stat(media.dir.c_str(), &st), 0);
  // The mask leaves just the permission bits, as st_mode also holds the file type. The folder is
  // open to its owner alone, and the file below is in addition not executable.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(img.local_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::path(*img.local_path).parent_path(), media.dir);

  // The stranger's media is not fetched at all.
  const auto downloads = h.service.requests("/c2c/download").size();
  auto stranger = h.next();
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->content.text, "[收到一条媒体消息,但下载失败]");
  EXPECT_FALSE(stranger->content.attachments);
  // A CDN 404: the same text, and no file is left behind.
  auto failed = h.next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->content.text, "[收到一条媒体消息,但下载失败]");
  // The two further requests are the image and the file of the third message, both answered with
  // 404. The stranger's message adds none.
  EXPECT_EQ(h.service.requests("/c2c/download").size(), downloads + 2);
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(media.dir)) files += e.is_regular_file() ? 1 : 0;
  // The two files of the first message are all there is, so the failed downloads left neither
  // empty nor partial files behind.
  EXPECT_EQ(files, 2u);
  // The sweep removes files past their retention.
  EXPECT_EQ(sweep_media_dir(media.dir, std::chrono::hours(1)), 0u);
  EXPECT_EQ(sweep_media_dir(media.dir, -std::chrono::hours(1)), 2u);
}

TEST(WeixinPoll, OversizedMediaIsRefusedAndRemoved) {
  common::testing::TempDir data{"mirbex-weixin-media"};
  PollHarness h(
      [&](const ht::RecordedRequest& r) -> Answer {
        // 5000 bytes are above the limit of 4096 set below, and encrypted they are 313 blocks,
        // 5008 bytes, so the limit is passed whichever of the two is counted.
        if (path_of(r) == "/c2c/download") return {200, encrypt_aes_ecb(std::string(5000, 'z'), kKey)};
        // A request is already on record when its route runs, so the count is 1 for the first
        // poll; downloads have another path and do not disturb it. The reference to the harness is
        // used only once requests come in, after it is built.
        return {200, h.service.requests("/ilink").size() == 1
                         ? media_message("paired", "a", "b", hex_lower(kKey))
                         : std::string(R"({"ret":0})")};
      },
      [](auto) { return false; });
  MediaSettings media;
  media.cdn_base = h.service.cdn();
  media.dir = data.path / "m";
  media.limit = 4096;
  media.user_authorized = [](PluginType, std::string) -> boost::asio::awaitable<bool> { co_return true; };
  common::testing::LogCapture log("mirbex_channel::weixin", spdlog::level::warn);
  h.start(media);
  auto got = h.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.text, "[收到一条媒体消息,但下载失败]");
  // One warning for the image and one for the file: the first refusal does not keep the second
  // item from being tried.
  EXPECT_EQ(log.count("media larger than 4096 bytes"), 2u);
  // The folder is there but holds nothing, so what had been written of an oversized download was
  // removed.
  EXPECT_TRUE(std::filesystem::is_empty(media.dir));
}

// ---- QR login ----

struct LoginHarness {
  explicit LoginHarness(WeixinService::Route route) : service(std::move(route)) {}
  // Runs a whole login and reads its events afterwards. Nobody reads during the login, so its
  // events have to fit into the queue together; a flow that sent more would wait for room that
  // does not come.
  std::vector<WeixinLoginEvent> run_all(std::shared_ptr<common::async::Clock> clock) {
    auto [tx, rx] = LoginEvents::make(kLoginQueueCapacity);
    LoginOptions options{.new_client = make_client, .api_base = service.base(), .clock = std::move(clock)};
    rt.run(login_flow(std::move(tx), std::move(options)));
    std::vector<WeixinLoginEvent> out;
    // Ends when recv() gives nothing, which happens once the queue is empty and the sender, moved
    // into the flow, is gone. The lambda captures by reference and has to stay alive until the
    // drain has finished.
    auto drain = [&]() -> boost::asio::awaitable<void> {
      while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    };
    rt.run(drain());
    return out;
  }
  WeixinService service;
  TestRuntime rt;
};

// Puts an event's name and its data into one text, such as "scanned {}", so a whole login can be
// compared as a list and a difference is easy to read.
std::vector<std::string> names(const std::vector<WeixinLoginEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.emplace_back(std::string(e.name()) + " " + e.to_json_data());
  return out;
}

TEST(WeixinLogin, QrScannedDoneInOrder) {
  std::atomic<int> status{0};
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/get_bot_qrcode")
      return {200, R"({"qrcode":"T1","qrcode_img_content":"C1"})"};
    // The phone's progress as the polls see it. Both spellings, "scaned" and "scanned", mean the
    // same state, and three readings of it must give one event, not three.
    switch (status++) {
      case 0:
        return {200, R"({"status":"wait"})"};
      case 1:
      case 2:
        return {200, R"({"status":"scaned"})"};
      case 3:
        return {200, R"({"status":"scanned"})"};
      case 4:
      case 5:  // both readings of one poll
        return {504, "Gateway Timeout"};
      default:
        return {
            200,
            R"({"status":"confirmed","ilink_bot_id":"B","bot_token":"K","baseurl":"https://bots.example"})"};
    }
  });
  // This clock moves on when it is asked to sleep, so the waits between polls cost no real time.
  auto events = h.run_all(std::make_shared<common::testing::ManualClock>());
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               R"(qr {"qrcodeData":"C1"})", "scanned {}",
                               R"(done {"accountId":"B","botToken":"K","baseUrl":"https://bots.example"})"}));
  auto seen = h.service.requests();
  EXPECT_EQ(seen[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.get("ilink-app-clientversion"), "1");
  // There is no token before the login is done, so neither the authorization nor the uin header of
  // the bot API may be sent here.
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
  EXPECT_FALSE(seen[0].headers.contains("x-wechat-uin"));
  EXPECT_EQ(seen[1].target, "/ilink/bot/get_qrcode_status?qrcode=T1");
}

TEST(WeixinLogin, WrappedRepliesAndAnHttpBaseUrl) {
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    // The same fields, one level down inside "data". The flow has to accept both shapes, for the
    // QR code and for the status alike.
    if (path_of(r) == "/ilink/bot/get_bot_qrcode") {
      return {200, R"({"code":0,"msg":"ok","data":{"qrcode":"T 1","qrcode_img_content":"C1"}})"};
    }
    return {200,
            R"({"code":0,"data":{"status":"confirmed","ilink_bot_id":"B","baseurl":"http://evil.example"}})"};
  });
  common::testing::LogCapture log("mirbex_channel::weixin", spdlog::level::warn);
  auto events = h.run_all(std::make_shared<common::testing::ManualClock>());
  ASSERT_EQ(events.size(), 2u);
  // Two gaps are filled differently: the missing token is passed on as an empty string, while the
  // plain http base URL is replaced by the base the login itself used.
  EXPECT_EQ(events[1].to_json_data(),
            R"({"accountId":"B","botToken":"","baseUrl":")" + h.service.base() + R"("})");
  EXPECT_EQ(log.count("not https"), 1u);
  auto seen = h.service.requests();
  ASSERT_EQ(seen.size(), 4u);  // each reply read twice: flat, then wrapped
  // The ticket "T 1" has a space, which is encoded as %20. The first two requests both fetched the
  // QR code, so the third is the first status request.
  EXPECT_EQ(seen[2].target, "/ilink/bot/get_qrcode_status?qrcode=T%201");
}

struct LoginFailure {
  // The two replies of one failing login. Where the QR reply is already at fault the status reply
  // is not meant to be asked for, and "{}" just fills the place.
  const char* qr_reply;
  int status_code;
  const char* status_reply;
  // The start of the expected text, not all of it, since one of the cases ends in the JSON
  // parser's own words.
  const char* message;
};

class WeixinLoginFailures : public ::testing::TestWithParam<LoginFailure> {};

// Whatever goes wrong, the login ends with an error event as its last, so a reader that waits for
// the end is not left without one. At most the QR event comes before it.
TEST_P(WeixinLoginFailures, EndWithOneErrorEvent) {
  const auto c = GetParam();
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/get_bot_qrcode") return {200, c.qr_reply};
    return {c.status_code, c.status_reply};
  });
  auto events = h.run_all(std::make_shared<common::testing::ManualClock>());
  ASSERT_FALSE(events.empty());
  // The number of events differs between the cases: a fault in the QR reply gives the error alone,
  // an expired code or a failing status poll gives the QR code first.
  EXPECT_EQ(events.back().kind, WeixinLoginEvent::Kind::Failed);
  EXPECT_TRUE(events.back().message.starts_with(c.message)) << events.back().message;
  EXPECT_LE(events.size(), 2u);
}

// The first four rows fail on the QR reply: no data, an empty ticket, a type that does not parse,
// no image content. The last two fail while polling. An HTTP 500 there ends the login, whereas the
// 504 of the ordered login above counts as waiting on.
INSTANTIATE_TEST_SUITE_P(
    Table, WeixinLoginFailures,
    ::testing::Values(
        LoginFailure{R"({"code":0,"data":null})", 200, "{}",
                     "Failed to fetch QR code: Platform API error: get_bot_qrcode returned no data"},
        LoginFailure{R"({"qrcode":"","qrcode_img_content":"C"})", 200, "{}",
                     "QR code response missing ticket"},
        LoginFailure{R"({"qrcode":null,"code":"x"})", 200, "{}",
                     "Failed to fetch QR code: Platform API error: ilink/bot/get_bot_qrcode parse failed: "},
        LoginFailure{R"({"qrcode":"T"})", 200, "{}", "QR code response missing qrcode_img_content"},
        LoginFailure{R"({"qrcode":"T","qrcode_img_content":"C"})", 200, R"({"status":"expired"})",
                     "QR code expired"},
        LoginFailure{
            R"({"qrcode":"T","qrcode_img_content":"C"})", 500, "boom",
            "Status poll failed: Platform API error: ilink/bot/get_qrcode_status HTTP 500 Internal Server "
            "Error: boom"}));

// The limit is measured on the injected clock, so five minutes pass without waiting. A reply
// without a status is taken as "still waiting" and not as a fault.
TEST(WeixinLogin, TimesOutAfterThreeHundredSecondsOnTheClock) {
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/get_bot_qrcode") return {200, R"({"qrcode":"T","qrcode_img_content":"C"})"};
    return {200, R"({"code":0,"data":{}})"};  // no status: wait
  });
  auto clock = std::make_shared<common::testing::ManualClock>();
  auto events = h.run_all(clock);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].to_json_data(), R"({"message":"QR code login timeout"})");
  // 300 seconds in 150 sleeps make one poll every 2 s. A change of either the limit or the pause
  // has to be followed here.
  EXPECT_EQ(clock->sleeps().size(), 150u);
}

// Each login makes an HTTP client of its own (never the plugins' shared
// one, whose connections a platform that answers late fills); one that
// cannot be made ends the login with the client's word.
TEST(WeixinLogin, EachLoginMakesAClientOfItsOwn) {
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/get_bot_qrcode") return {200, R"({"qrcode":"T","qrcode_img_content":"C"})"};
    return {200, R"({"status":"expired"})"};
  });
  // Holding on to the clients is part of the check: if the first were freed, the second could be
  // built at the same address and the two pointers would look equal.
  std::vector<std::shared_ptr<http::HttpClient>> made;
  // Like run_all() of the harness, but with the client's maker as the thing that varies.
  const auto run = [&](std::function<std::shared_ptr<http::HttpClient>()> new_client) {
    auto [tx, rx] = LoginEvents::make(kLoginQueueCapacity);
    LoginOptions options{.new_client = std::move(new_client),
                         .api_base = h.service.base(),
                         .clock = std::make_shared<common::testing::ManualClock>()};
    h.rt.run(login_flow(std::move(tx), std::move(options)));
    std::vector<WeixinLoginEvent> out;
    auto drain = [&]() -> boost::asio::awaitable<void> {
      while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    };
    h.rt.run(drain());
    return names(out);
  };
  const auto counted = [&] {
    made.push_back(make_client());
    return made.back();
  };
  const std::vector<std::string> expired = {R"(qr {"qrcodeData":"C"})",
                                            R"(error {"message":"QR code expired"})"};
  EXPECT_EQ(run(counted), expired);
  EXPECT_EQ(run(counted), expired);
  // Two logins, two clients: one login uses the same client for the QR code and for its status
  // polls.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]);
  // The exception must not leave the login. It becomes the one event of the flow, and no QR code
  // is shown for a login that cannot go on.
  const auto failing = []() -> std::shared_ptr<http::HttpClient> { throw std::runtime_error("no TLS"); };
  EXPECT_EQ(run(failing),
            (std::vector<std::string>{R"(error {"message":"HTTP client init failed: no TLS"})"}));
  // An empty function is handled as well; calling it would throw, with a different text than the
  // one expected here.
  EXPECT_EQ(run(nullptr),
            (std::vector<std::string>{R"(error {"message":"HTTP client init failed: no HTTP client"})"}));
}

TEST(WeixinLogin, AClientThatLeavesEndsTheLoginAtItsNextEvent) {
  std::atomic<int> polls{0};
  LoginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/get_bot_qrcode") return {200, R"({"qrcode":"T","qrcode_img_content":"C"})"};
    // Two polls that wait, then one that reports a scan. Waiting sends no event, so it is the
    // third poll that makes the flow use its queue again.
    return {200, ++polls < 3 ? R"({"status":"wait"})" : R"({"status":"scaned"})"};
  });
  auto clock = std::make_shared<GateClock>([](auto) { return true; });
  common::async::TaskGroup tasks(h.rt.io().get_executor(), "login-test");
  LoginOptions options{.new_client = make_client, .api_base = h.service.base(), .clock = clock};
  // Started in the task group and not awaited, since the test has to leave in the middle. The
  // receiver is put behind a shared pointer so that it can be dropped at a chosen moment.
  auto rx = std::make_shared<LoginEvents::Receiver>(WeixinQrLogin::start(tasks, options));
  std::optional<WeixinLoginEvent> qr;
  {
    auto first = [rx]() -> boost::asio::awaitable<std::optional<WeixinLoginEvent>> {
      co_return co_await rx->recv();
    };
    qr = h.rt.run(first());
  }
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->kind, WeixinLoginEvent::Kind::QrReady);
  // Dropping the receiver closes the queue, but the flow notices that only when it next sends. The
  // waiting polls go on until the scanned event finds nobody there.
  rx.reset();  // the client leaves
  ASSERT_TRUE(wait_until([&] { return tasks.running() == 0; }));
  EXPECT_EQ(polls.load(), 3);
}

// ---- plugin ----

PluginConfig weixin_config(std::string token = "tok", std::string account = "acc-1") {
  PluginConfig config;
  config.credentials.bot_token = std::move(token);
  config.credentials.account_id = std::move(account);
  return config;
}

struct PluginHarness {
  // The clock holds back the sleeps that go through it, so a waiting task stays where it is. The
  // plugin is built from settings(), which reads the service and the clock, so both are declared
  // before it.
  explicit PluginHarness(WeixinService::Route route)
      : service(std::move(route)),
        clock(std::make_shared<GateClock>([](auto) { return false; })),
        plugin(settings()) {
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    incoming_tx = std::move(tx);
    incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  }
  // Stopping ends the plugin's tasks while the runtime can still run them. It is called for
  // plugins that were not started or are stopped already, too, so stop() has to cope with both.
  ~PluginHarness() { rt.run(plugin.stop()); }
  // The plugin's settings against the service (the context tokens by
  // account shared with other instances when given).
  WeixinSettings settings(std::shared_ptr<AccountContexts> contexts = nullptr) {
    // The folder for media and the check for paired senders stay empty, so this harness is for
    // text and outgoing files. A shared AccountContexts lets several instances know the same
    // tokens.
    return WeixinSettings{.http = make_client(),
                          .api_base = service.base(),
                          .cdn_base = service.cdn(),
                          .media_dir = {},
                          .user_authorized = {},
                          .clock = clock,
                          .jitter = [] { return 0.0; },
                          .contexts = std::move(contexts)};
  }
  ChannelResult<void> init(PluginConfig config = weixin_config()) { return init(plugin, std::move(config)); }
  // For tests that make further plugin instances: these put their messages into the harness's one
  // queue, so next() serves them as well.
  ChannelResult<void> init(WeixinPlugin& other, PluginConfig config) {
    PluginCallbacks cb;
    cb.message_tx = incoming_tx;
    return rt.run(other.initialize(std::move(config), cb));
  }
  std::optional<UnifiedIncomingMessage> next() {
    auto rx = incoming_rx;
    auto recv = [rx]() -> boost::asio::awaitable<std::optional<UnifiedIncomingMessage>> {
      co_return co_await rx->recv();
    };
    return rt.run(recv());
  }

  WeixinService service;
  std::shared_ptr<GateClock> clock;
  TestRuntime rt;
  WeixinPlugin plugin;
  IncomingSender incoming_tx;
  std::shared_ptr<IncomingReceiver> incoming_rx;
};

TEST(WeixinPluginTest, InitializeChecksCredentialsAndPollsOnlyAfterStart) {
  PluginHarness h([](const ht::RecordedRequest&) { return Answer{200, R"({"ret":0})"}; });
  EXPECT_EQ(h.init(weixin_config("", "a")).error().display(),
            "Invalid plugin configuration: Missing WeChat bot_token");
  // last_error() keeps the bare reason, while the returned error adds its kind in front. The
  // failure also shows in the status.
  EXPECT_EQ(h.plugin.last_error(), "Missing WeChat bot_token");
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  EXPECT_EQ(h.init(weixin_config("t", "")).error().display(),
            "Invalid plugin configuration: Missing WeChat account_id");
  auto config = weixin_config();
  // A base URL that is not https is passed over in favour of the one in the settings, and so is
  // the empty one below; neither makes the initialisation fail.
  config.credentials.extra["baseUrl"] = "http://plain.example";
  ASSERT_TRUE(h.init(config));
  EXPECT_EQ(h.plugin.api_base_url(), h.service.base());
  config.credentials.extra["baseUrl"] = "";
  // Initialising again after errors and after a success is allowed and leaves the plugin Ready.
  ASSERT_TRUE(h.init(config));
  EXPECT_EQ(h.plugin.api_base_url(), h.service.base());
  EXPECT_EQ(h.plugin.status(), PluginStatus::Ready);
  EXPECT_EQ(h.plugin.bot_info()->bot_name, "WeChat Bot (acc-1)");
  EXPECT_TRUE(h.service.requests().empty());  // a credential test polls nothing
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  ASSERT_TRUE(wait_until([&] { return !h.service.requests("/ilink/bot/getupdates").empty(); }));
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Stopped);
  const auto polls = h.service.requests("/ilink/bot/getupdates").size();
  UnifiedOutgoingMessage m;
  m.text = "x";
  // After the stop a send fails inside the plugin, with the same error as before an
  // initialisation.
  EXPECT_EQ(h.rt.run(h.plugin.send_message("u", m)).error().display(),
            "Platform API error: Plugin not initialized");
  // No poll was added since the stop returned, so stop() comes back only when the loop has ended.
  EXPECT_EQ(h.service.requests("/ilink/bot/getupdates").size(), polls);
}

// The plugin's start and stop are told in the log in its own words.
TEST(WeixinPluginTest, StartAndStopAreLogged) {
  PluginHarness h([](const ht::RecordedRequest&) { return Answer{200, R"({"ret":0})"}; });
  common::testing::LogCapture log("mirbex_channel::weixin", spdlog::level::info);
  ASSERT_TRUE(h.init());
  // The line is written at initialisation and names the account, so the log tells which login a
  // later start belongs to.
  EXPECT_EQ(log.count("WeChat bot initialized account_id=acc-1"), 1) << log.text();
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  EXPECT_EQ(log.count("WeChat plugin started"), 1) << log.text();
  // Checked before the stop as well: the line must come from stopping and not already be there.
  EXPECT_EQ(log.count("WeChat plugin stopped"), 0) << log.text();
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  EXPECT_EQ(log.count("WeChat plugin stopped"), 1) << log.text();
}

TEST(WeixinPluginTest, RepliesCarryTheLatestContextTokenAndEditsSendAgain) {
  std::atomic<int> polls{0};
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/getupdates") {
      // The message is given out once; without the counter the loop would take it in again at each
      // poll.
      if (polls++ == 0) {
        return {200, R"({"msgs":[{"from_user_id":"u1","context_token":"ctx-9",)"
                     R"("item_list":[{"type":1,"text_item":{"text":"hello"}}]}]})"};
      }
      return {200, R"({"ret":0})"};
    }
    return {200, R"({"ret":0})"};
  });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  // The reply waits for the message to come through the queue, because the sender's token is known
  // to the plugin only after the loop has read it.
  ASSERT_TRUE(h.next());
  UnifiedOutgoingMessage reply;
  reply.text = "answer";
  reply.buttons = ButtonRows{{{"Continue", "chat.continue", {}}}};
  auto id = h.rt.run(h.plugin.send_message("u1", reply));
  ASSERT_TRUE(id);
  // A send gives no message id that could be used later, so the id is empty. The edit below is
  // therefore given an arbitrary one and goes out as a new message.
  EXPECT_EQ(*id, "");
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("u1", "anything", reply)));
  UnifiedOutgoingMessage empty;
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u2", empty)));
  auto sends = h.service.requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 3u);
  auto first = Json::parse(sends[0].body);
  EXPECT_EQ(first["msg"]["context_token"], "ctx-9");
  EXPECT_EQ(first["msg"]["item_list"][0]["text_item"]["text"], "answer");
  EXPECT_EQ(Json::parse(sends[1].body)["msg"]["context_token"], "ctx-9");
  auto third = Json::parse(sends[2].body);
  // The second user has not written, so there is no token to send and the key is left out. The
  // empty text is sent all the same.
  EXPECT_FALSE(third["msg"].contains("context_token"));
  EXPECT_EQ(third["msg"]["item_list"][0]["text_item"]["text"], "");
}

// Every reply carries the sender's latest context token, also one that
// answers an older message or brings the context it came with (a held
// final); only while no token came since the start does a reply carry the
// context of its message.
TEST(WeixinPluginTest, AReplyCarriesTheSendersLatestContextElseTheOneOfItsMessage) {
  std::atomic<bool> release{false};
  std::atomic<bool> delivered{false};
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/getupdates") {
      // The order of the two conditions matters: the exchange marks the messages as delivered and
      // may run only after the release, otherwise an early poll would use them up.
      if (release.load() && !delivered.exchange(true)) {
        return {200, R"({"msgs":[{"from_user_id":"u1","context_token":"ctx-1","msg_id":"m1",)"
                     R"("item_list":[{"type":1,"text_item":{"text":"one"}}]},)"
                     R"({"from_user_id":"u1","context_token":"ctx-2","msg_id":"m2",)"
                     R"("item_list":[{"type":1,"text_item":{"text":"two"}}]}]})"};
      }
      return {200, R"({"ret":0})"};
    }
    return {200, R"({"ret":0})"};
  });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  // Nothing came yet: a held final goes with the context it was kept with.
  UnifiedOutgoingMessage held;
  held.text = "held from the run before";
  held.reply_to = "m-stored";
  held.reply_context = "ctx-stored";
  // Sent before the release, so no token has come in yet and the one kept with the message is all
  // there is.
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u1", held)));
  release.store(true);
  // Both messages have to be taken, so that ctx-2 has replaced ctx-1 before the next replies are
  // sent.
  ASSERT_TRUE(h.next());
  ASSERT_TRUE(h.next());
  UnifiedOutgoingMessage to_first;
  to_first.text = "to the first";
  to_first.reply_to = "m1";
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u1", to_first)));
  UnifiedOutgoingMessage carried = held;
  // The same message as the first send, stored token included, now goes out with ctx-2: a newer
  // token wins over the one the message brings.
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u1", carried)));
  UnifiedOutgoingMessage plain;
  plain.text = "a notice";
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u1", plain)));
  auto sends = h.service.requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(Json::parse(sends[0].body)["msg"]["context_token"], "ctx-stored");
  for (std::size_t i = 1; i < sends.size(); ++i)
    EXPECT_EQ(Json::parse(sends[i].body)["msg"]["context_token"], "ctx-2") << i;  // the sender's latest
}

// A login switch in a running server makes a new plugin instance each
// time: logged in as another account and back, the bot replies (a held
// reply too, kept with its own turn's older token) with each user's latest
// context token of the account, never with another account's.
TEST(WeixinPluginTest, ALoginAsAnotherAccountAndBackRepliesWithTheUsersLatestContextOfTheAccount) {
  std::mutex mutex;
  std::set<std::string> polled;  // the bot tokens whose messages were handed out
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) != "/ilink/bot/getupdates") return {200, R"({"ret":0})"};
    const std::string token = std::string(r.headers.get("Authorization").value_or(""));
    std::lock_guard hold(mutex);
    // The set remembers who has had its messages, by the authorization header. The third instance
    // uses the first one's token again, so it gets nothing new.
    if (!polled.insert(token).second) return {200, R"({"ret":0})"};
    if (token == "Bearer tok-a") {
      return {200, R"({"msgs":[{"from_user_id":"u1","context_token":"ctx-a1","msg_id":"m1",)"
                   R"("item_list":[{"type":1,"text_item":{"text":"one"}}]},)"
                   R"({"from_user_id":"u1","context_token":"ctx-a2","msg_id":"m2",)"
                   R"("item_list":[{"type":1,"text_item":{"text":"two"}}]}]})"};
    }
    return {200, R"({"msgs":[{"from_user_id":"u1","context_token":"ctx-b1","msg_id":"m3",)"
                 R"("item_list":[{"type":1,"text_item":{"text":"three"}}]}]})"};
  });
  // Outlives the three plugin instances and is what carries the tokens from one to the next. With
  // a store in each instance the last one would start without any.
  auto contexts = std::make_shared<AccountContexts>();
  // Gives back a running plugin after taking in the expected number of messages; the caller has to
  // stop it before the next login. Taking them in also makes sure their tokens are known.
  const auto run_as = [&](const char* token, const char* account, int messages) {
    auto plugin = std::make_unique<WeixinPlugin>(h.settings(contexts));
    EXPECT_TRUE(h.init(*plugin, weixin_config(token, account)));
    EXPECT_TRUE(h.rt.run(plugin->start()));
    for (int i = 0; i < messages; ++i) EXPECT_TRUE(h.next()) << account << " " << i;
    return plugin;
  };
  UnifiedOutgoingMessage held;
  held.text = "held through the logins";
  held.reply_to = "m1";
  held.reply_context = "ctx-a1";
  auto first = run_as("tok-a", "acc-a", 2);
  EXPECT_TRUE(h.rt.run(first->stop()));
  auto other = run_as("tok-b", "acc-b", 1);
  UnifiedOutgoingMessage as_b;
  as_b.text = "as the other account";
  ASSERT_TRUE(h.rt.run(other->send_message("u1", as_b)));
  EXPECT_TRUE(h.rt.run(other->stop()));
  // No messages are expected here, so what this instance knows of u1 can come from the shared
  // contexts alone.
  auto again = run_as("tok-a", "acc-a", 0);
  ASSERT_TRUE(h.rt.run(again->send_message("u1", held)));
  EXPECT_TRUE(h.rt.run(again->stop()));
  const auto sends = h.service.requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].headers.get("Authorization").value_or(""), "Bearer tok-b");
  EXPECT_EQ(Json::parse(sends[0].body)["msg"]["context_token"], "ctx-b1");
  EXPECT_EQ(sends[1].headers.get("Authorization").value_or(""), "Bearer tok-a");
  // Three tokens could have been sent: ctx-a1 from the message itself, ctx-b1 as the last one seen
  // for this user, and ctx-a2. Only the last is both the newest and of this account.
  EXPECT_EQ(Json::parse(sends[1].body)["msg"]["context_token"], "ctx-a2");
}

TEST(WeixinPluginTest, FilesAreUploadedEncryptedWithRetries) {
  std::atomic<int> uploads{0};
  std::string uploaded_body;
  std::mutex mutex;
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    const auto path = path_of(r);
    if (path == "/ilink/bot/getupdates") return {200, R"({"ret":0})"};
    if (path == "/ilink/bot/getuploadurl") return {200, R"({"upload_param":"up/1"})"};
    if (path == "/c2c/upload") {
      std::lock_guard hold(mutex);
      uploaded_body = r.body;
      // Two server errors and then success, so the file arrives with the third upload. The body is
      // kept each time, under the lock, as the test reads it from its own thread.
      if (uploads++ < 2) return {503, ""};
      // The CDN answers in a header and not in the body. Its value is what the message has to
      // refer to further down.
      return {200, "", {{"x-encrypted-param", "enc-param"}}};
    }
    return {200, R"({"ret":0})"};
  });
  common::testing::TempDir dir{"mirbex-weixin-send"};
  const std::string content(1234, 'q');
  const auto file = dir.path / "notes.txt";
  std::ofstream(file, std::ios::binary) << content;
  ASSERT_TRUE(h.init());
  UnifiedOutgoingMessage reply;
  reply.text = "see file";
  reply.file_path = file.string();
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("u1", reply)));
  EXPECT_EQ(uploads.load(), 3);
  auto asked = h.service.requests("/ilink/bot/getuploadurl");
  // The upload URL is asked for once: the retries go to the same address with the same key.
  ASSERT_EQ(asked.size(), 1u);
  auto req = Json::parse(asked[0].body);
  EXPECT_EQ(req["media_type"], 3);
  EXPECT_EQ(req["rawsize"], 1234);
  // The platform is told both sizes in advance: 1234 bytes plain, and (1234 / 16 + 1) * 16 = 1248
  // encrypted. The hash is that of the plain content.
  EXPECT_EQ(req["filesize"], 1248);
  EXPECT_EQ(req["rawfilemd5"], md5_hex(content));
  EXPECT_EQ(req["aeskey"].get<std::string>().size(), 32u);
  const std::string key_hex = req["aeskey"];
  const std::string key = *resolve_aes_key(key_hex, std::nullopt);
  // The key is random for the send, so the test reads it from the request and decrypts what was
  // uploaded, which shows that the key announced is the one used.
  EXPECT_EQ(*decrypt_aes_ecb(uploaded_body, key), content);
  auto up = h.service.requests("/c2c/upload");
  // The parameter "up/1" is encoded as "up%2F1", and the file key ties the upload to the request
  // that announced it.
  EXPECT_EQ(up[0].target,
            "/c2c/upload?encrypted_query_param=up%2F1&filekey=" + req["filekey"].get<std::string>());
  EXPECT_EQ(up[0].headers.get("content-type"), "application/octet-stream");
  // The bot token belongs to the bot API and is not sent along to the CDN.
  EXPECT_FALSE(up[0].headers.contains("authorization"));
  auto sends = h.service.requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 2u);  // the text first, then the file
  auto item = Json::parse(sends[1].body);
  EXPECT_EQ(item["base_info"]["channel_version"], "1.0.2");
  auto fi = item["msg"]["item_list"][0];
  EXPECT_EQ(fi["type"], 4);
  EXPECT_EQ(fi["file_item"]["file_name"], "notes.txt");
  EXPECT_EQ(fi["file_item"]["len"], "1234");
  EXPECT_EQ(fi["file_item"]["media"]["encrypt_query_param"], "enc-param");
  // The base64 is made over the 32 hex digits and not over the 16 raw bytes, the form that
  // resolve_aes_key() also accepts from an inbound message.
  EXPECT_EQ(fi["file_item"]["media"]["aes_key"], common::base64::encode(key_hex));
}

TEST(WeixinPluginTest, FileSendsRefuseLinksFoldersAndOversizedFiles) {
  // Switches the CDN between a server error and a refusal. It may be a plain int because it
  // changes between sends that have been waited for.
  int rejected_status = 0;
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    const auto path = path_of(r);
    if (path == "/ilink/bot/getuploadurl") return {200, R"({"upload_param":"u"})"};
    if (path == "/c2c/upload") {
      return rejected_status == 0 ? Answer{503, ""}
                                  : Answer{404, "", {{"x-error-message", "no such upload"}}};
    }
    return {200, R"({"ret":0})"};
  });
  common::testing::TempDir dir{"mirbex-weixin-send"};
  const auto file = dir.path / "a.png";
  std::ofstream(file, std::ios::binary) << "png";
  std::filesystem::create_symlink(file, dir.path / "link.png");
  std::filesystem::create_directory(dir.path / "real");
  std::ofstream(dir.path / "real" / "b.png", std::ios::binary) << "png";
  // The file itself is real here and the link is one level up. Looking at the last part of the
  // path alone would miss it, so both cases are needed.
  std::filesystem::create_directory_symlink(dir.path / "real", dir.path / "linked");
  ASSERT_TRUE(h.init());
  // Sends one path as an image and gives back the result, so the cases below differ in nothing but
  // the path.
  auto send_image = [&](std::filesystem::path p) {
    UnifiedOutgoingMessage m;
    m.image_path = p.string();
    return h.rt.run(h.plugin.send_message("u", m));
  };
  EXPECT_NE(send_image(dir.path / "link.png").error().display().find("symbolic link"), std::string::npos);
  EXPECT_NE(send_image(dir.path / "linked" / "b.png").error().display().find("symbolic link"),
            std::string::npos);
  // A folder and a missing file both fail when the file is read, and the error names that step,
  // not the upload.
  EXPECT_TRUE(
      send_image(dir.path / "real").error().display().starts_with("Message send failed: read media file "));
  EXPECT_TRUE(send_image(dir.path / "none.png")
                  .error()
                  .display()
                  .starts_with("Message send failed: read media file "));
  // A 5xx and a 4xx are worded differently: the first is a fault of the server, the second a
  // refusal, told with the reason from the x-error-message header.
  EXPECT_EQ(send_image(file).error().display(),
            "Message send failed: CDN upload server error (503 Service Unavailable)");
  rejected_status = 404;
  EXPECT_EQ(send_image(file).error().display(),
            "Message send failed: CDN upload rejected (404 Not Found): no such upload");
  // Where the file cannot be delivered no message is sent that would refer to it.
  EXPECT_TRUE(h.service.requests("/ilink/bot/sendmessage").empty());

  // The limit is 2 bytes and the file has 3, so the smallest possible excess is refused without a
  // large file on disk.
  WeixinPlugin small(WeixinSettings{.http = make_client(),
                                    .api_base = h.service.base(),
                                    .cdn_base = h.service.cdn(),
                                    .send_file_limit = 2});
  PluginCallbacks cb;
  ASSERT_TRUE(h.rt.run(small.initialize(weixin_config(), cb)));
  UnifiedOutgoingMessage big;
  big.image_path = file.string();
  const auto asked = h.service.requests("/ilink/bot/getuploadurl").size();
  EXPECT_EQ(h.rt.run(small.send_message("u", big)).error().display(),
            "Message send failed: media file too large: 3 bytes (max 2)");
  // The size is checked before the upload URL is asked for, so the platform hears nothing of a
  // file that will not be sent.
  EXPECT_EQ(h.service.requests("/ilink/bot/getuploadurl").size(), asked);
}

TEST(WeixinPluginTest, StopAndReinitialiseEndEveryTask) {
  // The long poll is held open until the test lets it answer.
  std::mutex mutex;
  std::condition_variable cv;
  // A count of answers the test allows, not a flag: one release lets one poll through and the next
  // one is held again. A flag would let the loop run freely from the first release on.
  int released = 0;
  std::atomic<int> held{0};
  PluginHarness h([&](const ht::RecordedRequest& r) -> Answer {
    if (path_of(r) == "/ilink/bot/getupdates") {
      std::unique_lock hold(mutex);
      ++held;
      // The wait gives the lock up, so release() can take it. held rises before and falls after,
      // and so tells whether a poll is being kept open right now.
      cv.wait(hold, [&] { return released > 0; });
      --released;
      --held;
    }
    return {200, R"({"ret":0})"};
  });
  auto release = [&] {
    std::lock_guard hold(mutex);
    ++released;
    cv.notify_all();
  };
  common::testing::TempDir data{"mirbex-weixin-tasks"};
  // An instance of its own, because it has a media folder and therefore a second task, the sweep,
  // which the harness's plugin does not have.
  WeixinPlugin plugin(WeixinSettings{.http = make_client(),
                                     .api_base = h.service.base(),
                                     .cdn_base = h.service.cdn(),
                                     .media_dir = data.path / "media",
                                     .clock = h.clock});
  PluginCallbacks cb;
  cb.message_tx = h.incoming_tx;
  ASSERT_TRUE(h.rt.run(plugin.initialize(weixin_config(), cb)));
  ASSERT_TRUE(h.rt.run(plugin.start()));
  // Starting twice must not fail and must not add a second loop: the count stays at two tasks.
  ASSERT_TRUE(h.rt.run(plugin.start()));  // no second loop
  EXPECT_EQ(plugin.running_tasks(), 2u);  // the poll and the sweep
  ASSERT_TRUE(wait_until([&] { return held.load() == 1; }));

  // Initialising again ends the old loop once its request is answered.
  auto reinit =
      std::async(std::launch::async, [&] { return h.rt.run(plugin.initialize(weixin_config(), cb)); });
  // The release has to wait for this state. Let go earlier, the old loop would not know that it
  // should end; it would poll again and be held with nobody to release it.
  ASSERT_TRUE(wait_until([&] { return plugin.status() == PluginStatus::Initializing; }));
  release();
  ASSERT_TRUE(reinit.get());
  // Both old tasks are gone, and initialising does not start new ones; that is left to start().
  EXPECT_EQ(plugin.running_tasks(), 0u);
  const auto polls = h.service.requests("/ilink/bot/getupdates").size();
  ASSERT_TRUE(h.rt.run(plugin.start()));
  ASSERT_TRUE(wait_until([&] { return held.load() == 1; }));

  // Run on a second thread because stop() returns only after the held poll has been answered, and
  // the answer is released by this thread.
  auto stopped = std::async(std::launch::async, [&] { return h.rt.run(plugin.stop()); });
  ASSERT_TRUE(wait_until([&] { return plugin.status() == PluginStatus::Stopping; }));
  release();
  ASSERT_TRUE(stopped.get());
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_EQ(plugin.running_tasks(), 0u);
  // One poll more than before the second start: the loop made its single request and, once that
  // was answered, no other.
  EXPECT_EQ(h.service.requests("/ilink/bot/getupdates").size(), polls + 1);
}

TEST(WeixinPluginTest, FactoryGivesTheWeixinPlugin) {
  // Called with the type alone, without settings or a client. This is enough to get the right
  // plugin, while the lack of a client shows only at initialisation.
  auto plugin = create_plugin(PluginType::Weixin);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->plugin_type(), PluginType::Weixin);
  TestRuntime rt;
  PluginCallbacks cb;
  auto init = rt.run(plugin->initialize(weixin_config(), cb));
  // The credentials are complete, so the error is about the client and comes as an ordinary
  // result, with the wording a login without a client gives as well.
  ASSERT_FALSE(init);  // no HTTP client handed down
  EXPECT_EQ(init.error().display(), "Plugin connection failed: HTTP client init failed: no HTTP client");
}

}  // namespace
}  // namespace mirbex::channel::plugins::weixin
