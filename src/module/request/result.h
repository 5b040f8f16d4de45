// What every web-API call returns: the decoded answer, the raw response and
// an error, and the two success rules that the callers apply to these three.
// The client itself never judges an answer.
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

// The two success rules of the callers. Both ask for a call without error
// (a 2xx body that does not decode is one) and an answer whose `code` is 0
// (given, where the record's `code` is a std::optional); they differ in the
// status they accept. Neither accepts a status whose body is left
// undecoded, as that answer would read as code 0.

// The rule of the rank, decoration-list and user-search callers: status 200
// exactly.
template <class T>
bool Is200Success(const WebResult<T>& result) {
  return result.error.ok() && result.raw.status == 200 && result.answer.code == 0;
}

// The rule of the space collector's calls and the login check: any status
// whose answer is decoded (IsDecodedStatus: 2xx other than 204).
template <class T>
bool Is2xxSuccess(const WebResult<T>& result) {
  return result.error.ok() && IsDecodedStatus(result.raw.status) && result.answer.code == 0;
}

}  // namespace request

#endif  // MODULE_REQUEST_RESULT_H_
