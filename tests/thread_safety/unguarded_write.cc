// A guarded member written without its lock. scripts/thread-safety.sh
// compiles this first and expects the analysis to refuse it, so that a run
// in which the analysis is silently off cannot pass.
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class Counter {
 public:
  void Add() { ++count_; }

 private:
  absl::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

int main() {
  Counter counter;
  counter.Add();
}
