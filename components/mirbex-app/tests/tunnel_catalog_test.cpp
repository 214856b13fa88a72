// Opaque model ids and texts in a phone's language.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/tunnel/catalog.hpp"
#include "mirbex/common/base64.hpp"

namespace mirbex::app::tunnel_adapters::catalog {
namespace {

// Byte i is seed + 7 * i modulo 256, so with seed 200 byte 8 wraps to 0 (200 + 56 = 256). Seeds 1
// and 2 differ in every byte.
common::DataKey key_of(std::uint8_t seed) {
  common::DataKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// HKDF-SHA-256 (salt = extraction label, one 32-byte block) by OpenSSL's own
// implementation, then the id's HMAC: an independent reckoning of an id.
std::string reference_id(const common::DataKey& data_key, std::string_view provider, std::string_view model) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Copied into named strings because the parameters take non-const pointers and keep only the
  // addresses: both must live until EVP_KDF_derive has run.
  std::string salt(kExtractLabel), info(kExpandLabel);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(data_key.data()),
                                        data_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  unsigned char key[32];
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(EVP_KDF_derive(ctx, key, sizeof key, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // The zero bytes mark where provider and model begin: ("ab", "c") and ("a", "bc") would
  // otherwise give the same message. They are pushed singly because appending the literal "\0" as
  // a C string would add nothing.
  std::string message(kIdPrefix);
  message.push_back('\0');
  message.append(provider);
  message.push_back('\0');
  message.append(model);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac, &length);
  // Only the first 15 of the 32 MAC bytes go into the id: 120 bits make exactly 20 base64
  // characters, so no padding arises and the whole id has 22 characters.
  return "m_" + common::base64::encode_url_unpadded(std::string_view(reinterpret_cast<const char*>(mac), 15));
}

TEST(TunnelModelKey, LabelsHaveTheirFixedLengths) {
  // Compared with literals because reference_id reads these same constants: a changed label would
  // move both sides of the other comparisons and go unnoticed there.
  EXPECT_EQ(kExtractLabel, "mirbex-models");
  EXPECT_EQ(kExpandLabel, "mirbex-remote-model-id-v1");
  EXPECT_EQ(kIdPrefix, "mdl-v1");
}

TEST(TunnelModelKey, IdsAreHkdfThenHmacOfPrefixProviderAndModel) {
  for (std::uint8_t seed : {0, 1, 200}) {
    const auto key = ModelKey::from_data_key(key_of(seed));
    // Covers an empty model, an empty provider and multi-byte UTF-8 names, which must enter the
    // HMAC as raw bytes.
    for (auto [provider, model] : std::vector<std::pair<std::string, std::string>>{
             {"openai", "gpt-4o"}, {"p", ""}, {"", "m"}, {"prov\xC3\xA9", "mod\xE6\x96\x87"}}) {
      EXPECT_EQ(key->model_id(provider, model), reference_id(key_of(seed), provider, model));
    }
  }
}

// The key is derived at its first use: threads that ask for their first ids
// of one fresh key at the same moment all get the ids of the derived key.
TEST(TunnelModelKey, FirstIdsAskedTogetherAllUseTheDerivedKey) {
  const auto key = ModelKey::from_data_key(key_of(9));
  constexpr int kThreads = 8;
  // Starting threads takes time, so the first could be done before the last exists. The barrier
  // holds all eight until each has arrived, which makes their first calls overlap.
  std::barrier start(kThreads);
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The vector has its full size beforehand and each thread writes only its own element, so
      // the results need no lock.
      ids[static_cast<std::size_t>(i)] = key->model_id("openai", "gpt-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(ids[static_cast<std::size_t>(i)],
              reference_id(key_of(9), "openai", "gpt-" + std::to_string(i)));
}

// Pinned: a changed label or step changes every id phones keep.
TEST(TunnelModelKey, IdsAreStableAcrossReleases) {
  common::DataKey zero{};
  const auto key = ModelKey::from_data_key(zero);
  EXPECT_EQ(key->model_id("openai", "gpt-4o"), reference_id(zero, "openai", "gpt-4o"));
  // A literal, because the reference above shares the label constants and would follow a change in
  // them.
  EXPECT_EQ(key->model_id("openai", "gpt-4o"), "m_W0x3pjD081h1lpM9yJOu");
}

TEST(TunnelModelKey, IdsKeepTheirShapeAndTellPairsApart) {
  const auto key = ModelKey::from_data_key(key_of(3));
  // "ab" + "c" and "a" + "bc" join to the same text, and the first two pairs differ only in the
  // provider.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "model"}, {"b", "model"}, {"ab", "c"}, {"a", "bc"}, {"", ""}};
  std::set<std::string> ids;
  for (const auto& [provider, model] : pairs) {
    const std::string id = key->model_id(provider, model);
    // Fatal on a wrong length, as substr(2) below throws on a string shorter than two characters.
    ASSERT_EQ(id.size(), kModelIdLength);
    EXPECT_TRUE(id.starts_with("m_"));
    for (char c : id.substr(2))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    ids.insert(id);
    EXPECT_EQ(key->model_id(provider, model), id);
  }
  // A collision would leave the set smaller than the five pairs put in.
  EXPECT_EQ(ids.size(), pairs.size());
}

TEST(TunnelModelKey, AnotherDataKeysIdsAreRefused) {
  const auto mine = ModelKey::from_data_key(key_of(1));
  // A second object over the same data key must agree with the first: ids hang on the key, not on
  // the instance.
  const auto again = ModelKey::from_data_key(key_of(1));
  const auto other = ModelKey::from_data_key(key_of(2));
  const std::string id = mine->model_id("openai", "gpt-4o");
  EXPECT_EQ(again->model_id("openai", "gpt-4o"), id);
  EXPECT_TRUE(mine->names(id, "openai", "gpt-4o"));
  EXPECT_TRUE(again->names(id, "openai", "gpt-4o"));
  EXPECT_FALSE(other->names(id, "openai", "gpt-4o"));
  EXPECT_NE(other->model_id("openai", "gpt-4o"), id);
  EXPECT_FALSE(mine->names(id, "openai", "gpt-4o-mini"));
  // Besides malformed ids, the plain model and provider names must not pass as an id of the pair.
  for (std::string_view bad : {"", "m_", "m_AAAAAAAAAAAAAAAAAAAA", "gpt-4o", "openai"})
    EXPECT_FALSE(mine->names(bad, "openai", "gpt-4o")) << bad;
}

TEST(TunnelInLang, PicksANonBlankTextByExactCode) {
  // The spaces around "Writer" must come back untouched, while the French text is whitespace only,
  // including a multi-byte character, and counts as blank.
  const std::map<std::string, std::string> texts = {
      {"en", " Writer "}, {"zh-CN", "\xE5\x86\x99"}, {"fr", " \n\t\xE3\x80\x80"}, {"de", ""}};
  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> want;
  };
  // "zh-cn" differs from a stored code only in case and still finds nothing. A missing, blank or
  // unknown language gives no text either, with no fallback to "en".
  const Case cases[] = {{"en", " Writer "},           {"zh-CN", "\xE5\x86\x99"}, {"zh-cn", std::nullopt},
                        {"fr", std::nullopt},         {"de", std::nullopt},      {"es", std::nullopt},
                        {std::nullopt, std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(in_lang(texts, c.lang), c.want) << c.lang.value_or("(none)");
  EXPECT_EQ(in_lang({}, std::string("en")), std::nullopt);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::catalog
