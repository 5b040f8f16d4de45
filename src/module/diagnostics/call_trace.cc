/*
 * Keeps at most capacity_ calls in a deque under one mutex; Record drops the oldest before
 * appending, and Recent copies them out reversed.
 */
#include "module/diagnostics/call_trace.h"

#include <algorithm>
#include <utility>

namespace diagnostics {

CallTrace::CallTrace(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void CallTrace::Record(TracedCall call) {
  absl::MutexLock lock(&mu_);
  if (calls_.size() == capacity_) calls_.pop_front();
  calls_.push_back(std::move(call));
}

std::vector<TracedCall> CallTrace::Recent() const {
  absl::MutexLock lock(&mu_);
  return std::vector<TracedCall>(calls_.rbegin(), calls_.rend());
}

}  // namespace diagnostics
