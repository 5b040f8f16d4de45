// JSON Web Tokens in compact form, signed with HMAC-SHA-256.
//
// The task-server connection sends one as its bearer token on every call:
// header {"alg":"HS256","typ":"JWT"}, an empty payload {}, each part in
// unpadded base64url, and the signature over "<header>.<payload>" keyed by
// the configured server token. An empty key is valid.
#ifndef MODULE_JWT_JWT_H_
#define MODULE_JWT_JWT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace jwt {

inline constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
inline constexpr std::string_view kEmptyClaims = "{}";

// The token with no claims, signed with `key`. Nothing in it changes between
// calls, so the same key always gives the same text; it never expires.
absl::StatusOr<std::string> Sign(std::string_view key);

}  // namespace jwt

#endif  // MODULE_JWT_JWT_H_
