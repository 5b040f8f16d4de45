// The completion queue of the task engine's gRPC calls (the app-API calls of
// the collectors and the uploads), driven by the thread of the engine's event
// loop: as the thread idles, it takes the calls that have ended and hands
// each outcome to its task. The calls and the tasks that wait for them so
// share one thread, and no thread waits on a call's behalf.
#ifndef APP_CLIENT_TASK_COMPLETIONS_H_
#define APP_CLIENT_TASK_COMPLETIONS_H_

#include <atomic>
#include <chrono>

#include <grpcpp/completion_queue.h>

#include "module/loop/idler.h"

namespace task {

class Completions : public loop::Idler {
 public:
  Completions() = default;
  // Shuts the queue down and runs what is left in it; the loop that drives
  // it must be gone.
  ~Completions() override;

  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // Every tag put on it must be an rpc::AsyncTag.
  grpc::CompletionQueue& queue() { return queue_; }

  // Runs the first call's end to come within `wait`, and then every other
  // one that has come by then.
  void Idle(std::chrono::nanoseconds wait) override;
  // Puts a tag on the queue that ends at once, unless one is there already.
  void Wake() override;

 private:
  class Kick;

  grpc::CompletionQueue queue_;
  std::atomic<bool> kick_pending_{false};
};

}  // namespace task

#endif  // APP_CLIENT_TASK_COMPLETIONS_H_
