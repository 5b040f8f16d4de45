#include "app/client/task/completions.h"

#include <algorithm>
#include <thread>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "proto/support/call.h"

namespace task {
namespace {

// The most ends taken in one Idle, so the loop gets its turn between them.
constexpr int kMostPerIdle = 64;
// The longest wait in the queue: what is handed to the loop from other
// threads is seen by then even when its kick goes astray (gRPC's timers
// under the libfaketime of the tests of the hourly jobs).
constexpr std::chrono::milliseconds kLongestIdle{100};

// gRPC waits for whole milliseconds, rounded up: a shorter wait is slept
// through instead, after a look at the queue.
constexpr std::chrono::milliseconds kShortestQueueWait{2};

// On the monotonic clock, which a faked wall clock leaves alone; a wait of
// zero never sleeps.
gpr_timespec DeadlineAfter(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
  wait = std::min<std::chrono::nanoseconds>(wait, kLongestIdle);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(wait.count(), GPR_TIMESPAN));
}

}  // namespace

// An alarm due at once: it makes the idling loop return and look at what was
// handed to it.
class Completions::Kick : public rpc::AsyncTag {
 public:
  explicit Kick(Completions& owner) : owner_(owner) { alarm_.Set(&owner.queue_, gpr_now(GPR_CLOCK_MONOTONIC), this); }
  void Complete(bool /*ok*/) override {
    owner_.kick_pending_ = false;
    delete this;
  }

 private:
  Completions& owner_;
  grpc::Alarm alarm_;
};

Completions::~Completions() {
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) static_cast<rpc::AsyncTag*>(tag)->Complete(ok);
}

void Completions::Idle(std::chrono::nanoseconds wait) {
  const bool short_wait = wait > std::chrono::nanoseconds::zero() && wait < kShortestQueueWait;
  gpr_timespec deadline = DeadlineAfter(short_wait ? std::chrono::nanoseconds::zero() : wait);
  for (int taken = 0; taken < kMostPerIdle; ++taken) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) {
      if (short_wait && taken == 0) std::this_thread::sleep_for(wait);
      return;
    }
    static_cast<rpc::AsyncTag*>(tag)->Complete(ok);
    deadline = gpr_inf_past(GPR_CLOCK_MONOTONIC);
  }
}

void Completions::Wake() {
  if (kick_pending_.exchange(true)) return;
  new Kick(*this);
}

}  // namespace task
