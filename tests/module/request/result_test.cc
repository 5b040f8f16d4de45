/*
 * Checks over one table that Is200Success and Is2xxSuccess read a WebResult's HTTP status, decoded
 * code and error the same way, except for statuses 201 through 299 with code 0 and no error. Only
 * Is2xxSuccess accepts those. Each case builds a fresh result, so no state passes between cases.
 */
#include "module/request/result.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/status/status.h"

namespace request {
namespace {

// The smallest answer type that WebResult can carry here. It has only the code field, which the
// table varies.
struct Answer {
  int64_t code = 0;
};

TEST(SuccessRules, TheTwoRulesDifferOnlyInTheStatusTheyAccept) {
  struct Case {
    std::string name;
    int64_t status;
    int64_t code;
    absl::Status error;
    bool is_200;  // Is200Success
    bool is_2xx;  // Is2xxSuccess
  };
  // The one failure shared by the "200 with an error" and "no answer" rows. Either row, even with
  // code 0, makes both rules reject.
  const absl::Status failed = absl::UnavailableError("connection refused");
  for (const Case& c : std::vector<Case>{
           {"200, code 0", 200, 0, absl::OkStatus(), true, true},
           {"200, code -101", 200, -101, absl::OkStatus(), false, false},
           {"200 with an error (an undecodable body reads as code 0)", 200, 0, failed, false, false},
           {"201, code 0", 201, 0, absl::OkStatus(), false, true},
           {"299, code 0", 299, 0, absl::OkStatus(), false, true},
           {"204: not decoded, reads as code 0", 204, 0, absl::OkStatus(), false, false},
           {"199", 199, 0, absl::OkStatus(), false, false},
           {"300", 300, 0, absl::OkStatus(), false, false},
           {"412 of the rate limit, reads as code 0", 412, 0, absl::OkStatus(), false, false},
           {"no answer", 0, 0, failed, false, false},
       }) {
    // The case's name appears on any failing expectation below, so a failure points to its row.
    SCOPED_TRACE(c.name);
    // Designated initializers set only the answer's code, the raw status and the error. Every
    // other field keeps its default, so a rule can only differ on these three.
    const WebResult<Answer> result{.answer = {.code = c.code}, .raw = {.status = c.status}, .error = c.error};
    EXPECT_EQ(Is200Success(result), c.is_200);
    EXPECT_EQ(Is2xxSuccess(result), c.is_2xx);
  }
}

}  // namespace
}  // namespace request
