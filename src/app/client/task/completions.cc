#include "app/client/task/completions.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "proto/support/call.h"

namespace task {
namespace {

// The most ends taken in one Idle, so the loop gets its turn between them.
constexpr int kMostPerIdle = 64;

// On the monotonic clock, which a faked wall clock leaves alone; a wait of
// zero never sleeps and one without a limit sleeps until a call ends or a
// kick comes. gRPC waits for whole milliseconds, rounded up, so a timer of
// the loop may fire up to a millisecond late, never early.
gpr_timespec DeadlineAfter(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
  if (wait == std::chrono::nanoseconds::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(wait.count(), GPR_TIMESPAN));
}

}  // namespace

// An alarm already due: it makes the idling loop return and look at what was
// handed to it. Set in the past, gRPC puts it on the queue as it is set,
// without a timer; one due "now" would wait for gRPC's timer thread, which
// was seen to hold such wake-ups back under a faked wall clock.
class Completions::Kick : public rpc::AsyncTag {
 public:
  explicit Kick(Completions& owner) : owner_(owner) {
    alarm_.Set(&owner.queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), this);
  }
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
  gpr_timespec deadline = DeadlineAfter(wait);
  for (int taken = 0; taken < kMostPerIdle; ++taken) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return;
    static_cast<rpc::AsyncTag*>(tag)->Complete(ok);
    deadline = gpr_inf_past(GPR_CLOCK_MONOTONIC);
  }
}

void Completions::Wake() {
  if (kick_pending_.exchange(true)) return;
  new Kick(*this);
}

}  // namespace task
