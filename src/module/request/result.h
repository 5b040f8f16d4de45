// What every web-API call returns: the decoded answer, the raw response and
// an error. The client never judges an answer; each caller applies its own
// success rule to these three.
#ifndef MODULE_REQUEST_RESULT_H_
#define MODULE_REQUEST_RESULT_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace request {

// The status code and body text of an answer; empty when no answer came,
// and the body cut at kMaxAnswerBytes when the answer was larger.
struct RawResponse {
  int64_t status = 0;
  std::string body;
};

// Whether an answer of this status has its body decoded: 2xx other than 204.
// An answer of any other status leaves the decoded record at zero.
inline bool IsDecodedStatus(int64_t status) { return status >= 200 && status <= 299 && status != 204; }

template <class T>
struct WebResult {
  T answer;
  RawResponse raw;
  absl::Status error;
};

}  // namespace request

#endif  // MODULE_REQUEST_RESULT_H_
