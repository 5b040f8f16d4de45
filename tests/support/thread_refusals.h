// The system's refusals of threads, for a concurrency::Spawner made by a
// test: `concurrency::Spawner spawner(RefuseThreads({.first = 1}))`.
#ifndef TESTS_SUPPORT_THREAD_REFUSALS_H_
#define TESTS_SUPPORT_THREAD_REFUSALS_H_

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

namespace testing_support {

// Which threads are refused, counting from 1: the first `first` ones, and
// after them every `every`-th (1: every one, 0: none). `first = 1, every =
// 2` refuses the 1st, 3rd, 5th ...
struct Refusals {
  int first = 0;
  int every = 0;
};

// The rule for a Spawner's `refuse`: EAGAIN, as pthread_create gives it at
// the thread limit, for the threads that `refusals` names. `asked`, when
// given, counts every thread asked for.
inline std::function<int()> RefuseThreads(Refusals refusals, std::shared_ptr<std::atomic<int>> asked = nullptr) {
  if (!asked) asked = std::make_shared<std::atomic<int>>(0);
  return [refusals, asked] {
    const int n = ++*asked;
    const bool refused = n <= refusals.first || (refusals.every > 0 && (n - refusals.first) % refusals.every == 0);
    return refused ? EAGAIN : 0;
  };
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_THREAD_REFUSALS_H_
