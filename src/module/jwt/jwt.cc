#include "module/jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"

namespace jwt {

namespace {

std::string Base64Url(std::string_view bytes) {
  // Abseil's web-safe form is base64url without padding.
  return absl::WebSafeBase64Escape(std::string(bytes));
}

}  // namespace

absl::StatusOr<std::string> Sign(std::string_view key) {
  std::string signing_input = Base64Url(kHeader) + "." + Base64Url(kEmptyClaims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // A non-null pointer also for an empty key: HMAC with an empty key is valid.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_size) == nullptr) {
    return absl::InternalError("cannot compute the token's HMAC-SHA-256 signature");
  }
  std::string_view signature(reinterpret_cast<const char*>(mac), mac_size);
  return signing_input + "." + Base64Url(signature);
}

}  // namespace jwt
