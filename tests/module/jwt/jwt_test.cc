/*
 * Checks that Sign yields a three-part HS256 token. The header and the empty-claims payload must
 * decode, as unpadded URL-safe base64, to fixed JSON. The signature must equal an HMAC-SHA256
 * recomputed here over the first two parts joined by a dot. A second test compares whole tokens
 * with ones computed by outside tools.
 */
#include "module/jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"

namespace jwt {
namespace {

std::string DecodeBase64Url(const std::string& text) {
  EXPECT_EQ(text.find('='), std::string::npos) << "padded: " << text;
  EXPECT_EQ(text.find_first_of("+/"), std::string::npos) << "not url-safe: " << text;
  std::string bytes;
  EXPECT_TRUE(absl::WebSafeBase64Unescape(text, &bytes)) << text;
  return bytes;
}

// size receives the digest length, 32 bytes for SHA-256, so only that much of the EVP_MAX_MD_SIZE
// buffer is returned.
std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &size);
  return std::string(reinterpret_cast<const char*>(mac), size);
}

TEST(JwtTest, TokenIsHs256WithEmptyClaimsSignedByTheKey) {
  // The embedded NUL and high byte check that Sign uses the key's full length. The 200-byte key is
  // longer than SHA-256's 64-byte block, which makes HMAC hash the key first.
  const std::vector<std::string> keys = {"secret", "", std::string("k\0ey\xff", 5), std::string(200, 'x')};
  for (const std::string& key : keys) {
    absl::StatusOr<std::string> token = Sign(key);
    ASSERT_TRUE(token.ok()) << token.status();
    std::vector<std::string> parts = absl::StrSplit(*token, '.');
    ASSERT_EQ(parts.size(), 3u) << *token;
    EXPECT_EQ(DecodeBase64Url(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(DecodeBase64Url(parts[1]), "{}");
    EXPECT_EQ(DecodeBase64Url(parts[2]), HmacSha256(key, parts[0] + "." + parts[1]))
        << "key of " << key.size() << " bytes";
    // Nothing in the token varies between calls.
    EXPECT_EQ(Sign(key).value(), *token);
  }
}

TEST(JwtTest, MatchesVectorsComputedOutsideTheProgram) {
  // Signatures computed with `openssl dgst -sha256 -mac HMAC` (key "secret")
  // and Python's hmac module (empty key).
  struct Case {
    std::string key;
    std::string token;
  };
  for (const Case& c : std::vector<Case>{
           {"secret", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.t-IDcSemACt8x4iTMCda8Yhe3iZaWbvV5XKSTbuAn0M"},
           {"", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.LwimMJA3puF3ioGeS-tfczR3370GXBZMIL-bdpu4hOU"},
       }) {
    EXPECT_EQ(Sign(c.key).value(), c.token) << "key \"" << c.key << "\"";
  }
}

}  // namespace
}  // namespace jwt
