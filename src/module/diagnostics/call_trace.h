// A short, bounded record of the worker's recent task-server calls.
//
// The task-server connection records every call it makes; the diagnostics
// pages "/debug/requests" and "/debug/events" show the record to local
// clients. A record holds the method, start, duration and status text of a
// call and nothing else, so no token, cookie, access key or call metadata
// value can reach the pages. Safe for concurrent use.
#ifndef MODULE_DIAGNOSTICS_CALL_TRACE_H_
#define MODULE_DIAGNOSTICS_CALL_TRACE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace diagnostics {

// The status text of a call that succeeded.
inline constexpr char kCallOk[] = "OK";

struct TracedCall {
  std::string method;  // e.g. "/private.Private/TaskRelease"
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds duration{0};
  std::string status;  // kCallOk, or the call's error text

  bool Failed() const { return status != kCallOk; }
};

class CallTrace {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;

  // Keeps the last `capacity` calls (at least one).
  explicit CallTrace(std::size_t capacity = kDefaultCapacity);

  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  // Adds `call`, dropping the oldest one when the record is full.
  void Record(TracedCall call);

  // The recorded calls, newest first.
  std::vector<TracedCall> Recent() const;

 private:
  const std::size_t capacity_;
  mutable absl::Mutex mu_;
  std::deque<TracedCall> calls_ ABSL_GUARDED_BY(mu_);  // oldest first
};

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_CALL_TRACE_H_
