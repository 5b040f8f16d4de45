// The request-trace pages "/debug/requests" and "/debug/events": who may see
// them, and how they show the recorded task-server calls.
#ifndef MODULE_DIAGNOSTICS_TRACE_PAGES_H_
#define MODULE_DIAGNOSTICS_TRACE_PAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "module/diagnostics/call_trace.h"

namespace diagnostics {

// The answer given to every client that may not see the trace pages, with
// status 401.
inline constexpr char kNotAllowed[] = "not allowed";

// Whether a client whose connection comes from `remote_addr` (the numeric
// peer address, without port) may see the trace pages: only "localhost",
// "127.0.0.1", "::1", and "::ffff:127.0.0.1" (how a dual-stack listener
// reports an IPv4 client on 127.0.0.1).
bool IsLocalClient(std::string_view remote_addr);

// HTML page of every call in `calls` (newest first, as CallTrace::Recent
// gives them).
std::string RequestsPage(const std::vector<TracedCall>& calls);

// HTML page of the failed calls in `calls`.
std::string EventsPage(const std::vector<TracedCall>& calls);

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_TRACE_PAGES_H_
