/*
 * Builds the call layers' errors with their fixed text and a payload that holds the numeric code,
 * and reads that code back from a status.
 */
#include "app/client/taskserver/errors.h"

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace taskserver {

namespace {

// The status payload that marks an error made by a call layer.
constexpr char kLayerCodeUrl[] = "collector/task-server-layer-code";

// 503 gives UNAVAILABLE, and any other code, such as 500, gives UNKNOWN.
absl::StatusCode StatusCodeFor(int code) {
  return code == kUnavailableCode ? absl::StatusCode::kUnavailable : absl::StatusCode::kUnknown;
}

}  // namespace

absl::Status LayerError(int code, std::string_view reason, std::string_view message) {
  absl::Status status(StatusCodeFor(code),
                      absl::StrCat("error: code = ", code, " reason = ", std::string(reason),
                                   " message = ", std::string(message), " metadata = map[] cause = <nil>"));
  status.SetPayload(kLayerCodeUrl, absl::Cord(absl::StrCat(code)));
  return status;
}

std::optional<int> LayerErrorCode(const absl::Status& status) {
  auto payload = status.GetPayload(kLayerCodeUrl);
  // A status without the payload, an OK one included, gives nothing, and so does a payload that is
  // not a whole number.
  if (!payload) return std::nullopt;
  int code = 0;
  if (!absl::SimpleAtoi(std::string(*payload), &code)) return std::nullopt;
  return code;
}

}  // namespace taskserver
