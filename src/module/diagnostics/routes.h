// Which page of the diagnostics listener answers a request, and with what.
// The listener (server.h) reads requests and writes the answers; the pages
// themselves are in pprof_pages.h, trace_pages.h and cpu_profile.h.
#ifndef MODULE_DIAGNOSTICS_ROUTES_H_
#define MODULE_DIAGNOSTICS_ROUTES_H_

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "module/diagnostics/call_trace.h"

namespace diagnostics {

struct PageRequest {
  std::string_view method;  // "GET", "HEAD", "POST", ...
  std::string_view target;  // as sent: the path, then "?" and the query
  std::string_view body;
  std::string_view remote_addr;  // the client's numeric address, without port
};

// Every field has a default, so `PageAnswer{.status = 404}` is an empty answer.
struct PageAnswer {
  int status = 200;
  std::string content_type = "";  // "" when there is no body
  std::string body = "";
  std::vector<std::pair<std::string, std::string>> headers = {};  // besides Content-Type
};

// "/debug/pprof/profile" with a valid length: the CPU profile to take before
// the answer, which ProfileAnswer then gives.
struct ProfileToTake {
  absl::Duration duration;
};

// "/debug/pprof/symbol" with addresses: the look-up to make (SymbolPage)
// before the answer, which SymbolAnswer then gives.
struct SymbolsToLookUp {
  std::string addresses;
};

// The answer to `request`, or the work to do first. `trace` (may be null:
// the trace pages are then empty) is read at once; `default_profile` is the
// length of a profile whose "seconds" gives none. GET and HEAD reach every
// page, POST only "/debug/pprof/symbol"; an unknown path is 404, a method
// that HTTP does not define 400. For HEAD the body is still given; the
// listener sends only its length.
std::variant<PageAnswer, ProfileToTake, SymbolsToLookUp> Route(const PageRequest& request, const CallTrace* trace,
                                                               absl::Duration default_profile);

// The answer to "/debug/pprof/profile" once the profile is taken (or has
// failed).
PageAnswer ProfileAnswer(const absl::StatusOr<std::string>& profile);

// The answer to a symbol look-up: its page, or why there is none. 413 for a
// page too long to be made (OutOfRange), 503 for a look-up that the listener
// could not take on (any other error); the client may try again later.
PageAnswer SymbolAnswer(absl::StatusOr<std::string> page);

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_ROUTES_H_
