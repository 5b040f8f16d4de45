/*
 * Tests SymbolLookups, which resolves an address string into a page on a thread got from a Spawner
 * and passes the page to a Done callback. HoldTheThread keeps that one thread busy inside a
 * callback, so that later look-ups must wait behind it. With that in place, the tests check the
 * bound on waiting look-ups, what happens when the spawner refuses a thread, and how Stop treats
 * waiting and running look-ups. RefuseThreads from the test support refuses chosen threads or
 * counts the ones it starts.
 */
#include "module/diagnostics/symbol_lookups.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "module/concurrency/spawner.h"
#include "support/thread_refusals.h"

namespace diagnostics_test {
// noinline keeps a real function body at this address, so the look-up has a symbol to name; the
// first test also calls it once.
__attribute__((noinline)) int LookedUpFunction(int x) { return x - 2; }
}  // namespace diagnostics_test

namespace diagnostics {
namespace {

// Passed as the page-length bound so that no page in these tests is limited by its length.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// %#x writes the address with a leading 0x.
std::string Address() {
  return absl::StrFormat("%#x", reinterpret_cast<uintptr_t>(&diagnostics_test::LookedUpFunction));
}

// Counts the pages that name LookedUpFunction.
SymbolLookups::Done CountPage(std::atomic<int>& pages) {
  // The counter is captured by reference, so it must outlive every look-up given this callback;
  // the tests wait for WaitIdle or Stop before it leaves scope.
  return [&pages](absl::StatusOr<std::string> page) {
    if (page.ok() && page->find("diagnostics_test::LookedUpFunction(int)") != std::string::npos) ++pages;
  };
}

SymbolLookups::Done Unexpected() {
  // Given to look-ups that must never reach their callback: refused ones, and in the Stop test
  // those dropped while waiting.
  return [](absl::StatusOr<std::string>) { ADD_FAILURE() << "a refused look-up was resolved"; };
}

// Starts a look-up that, once it is being resolved, holds the thread until
// `go_on`, and then counts its page in `pages`; false when it did not start
// within 30 s.
bool HoldTheThread(SymbolLookups& lookups, absl::Notification& go_on, std::atomic<int>& pages) {
  // Shared with the callback, which may still run after HoldTheThread has returned false on
  // timeout.
  auto resolving = std::make_shared<absl::Notification>();
  const absl::Status started =
      lookups.Resolve(Address(), [resolving, &go_on, &pages](absl::StatusOr<std::string> page) {
        resolving->Notify();
        go_on.WaitForNotification();
        CountPage(pages)(std::move(page));
      });
  // resolving is notified only from inside the callback, so true means the thread is now busy with
  // this look-up.
  return started.ok() && resolving->WaitForNotificationWithTimeout(absl::Seconds(30));
}

TEST(SymbolLookupsTest, OneThreadResolvesLookUpsInTurnAndRefusesThosePastTheWaitingBound) {
  auto threads = std::make_shared<std::atomic<int>>(0);
  concurrency::Spawner spawner(testing_support::RefuseThreads({}, threads));
  // With max_waiting 3, the held look-up plus three waiting ones are accepted; the fifth is
  // refused, so four pages are counted.
  SymbolLookups lookups(spawner, /*max_waiting=*/3, kAnyLength);
  std::atomic<int> pages{0};
  absl::Notification go_on;
  // The first look-up holds the thread until the others are queued.
  ASSERT_TRUE(HoldTheThread(lookups, go_on, pages));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lookups.Resolve(Address(), CountPage(pages)).ok()) << i;
  const absl::Status refused = lookups.Resolve(Address(), Unexpected());
  EXPECT_TRUE(absl::IsUnavailable(refused)) << refused;
  go_on.Notify();

  // The thread leaves once none waits, and comes again for the next.
  ASSERT_TRUE(spawner.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(pages, 4);
  // A single thread resolved all four look-ups in turn.
  EXPECT_EQ(*threads, 1);
  ASSERT_TRUE(lookups.Resolve(Address(), CountPage(pages)).ok());
  ASSERT_TRUE(spawner.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(pages, 5);
  // A second thread shows that the first one ended once nothing was left waiting.
  EXPECT_EQ(*threads, 2);
  // 3 - 2 gives 1.
  EXPECT_EQ(diagnostics_test::LookedUpFunction(3), 1);
}

TEST(SymbolLookupsTest, ARefusedThreadRefusesThoseLookUpsOnlyAndIsToldOnce) {
  // The first two threads are refused. Each of the next two look-ups asks for a thread and gets
  // ResourceExhausted, which differs from the Unavailable of the waiting bound.
  concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 2}));
  SymbolLookups lookups(spawner, kMaxWaitingLookups, kAnyLength);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    const absl::Status refused = lookups.Resolve(Address(), Unexpected());
    EXPECT_TRUE(absl::IsResourceExhausted(refused)) << refused;
  }
  const std::string told = testing::internal::GetCapturedStderr();
  const std::string line = "no thread for symbol look-ups";
  EXPECT_NE(told.find(line), std::string::npos) << told;
  // find and rfind agree only when the line appears exactly once.
  EXPECT_EQ(told.find(line), told.rfind(line)) << "told once:\n" << told;

  std::atomic<int> pages{0};
  // The third thread is allowed, so this look-up is resolved.
  ASSERT_TRUE(lookups.Resolve(Address(), CountPage(pages)).ok());
  ASSERT_TRUE(spawner.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(pages, 1);
}

TEST(SymbolLookupsTest, StopDropsTheWaitingLookUpsAndWaitsForTheOneBeingResolved) {
  concurrency::Spawner spawner;
  SymbolLookups lookups(spawner, kMaxWaitingLookups, kAnyLength);
  std::atomic<int> pages{0};
  absl::Notification go_on;
  ASSERT_TRUE(HoldTheThread(lookups, go_on, pages));
  // These two wait behind the held look-up; Stop drops them before they are resolved.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lookups.Resolve(Address(), Unexpected()).ok());

  std::atomic<bool> stop_returned{false};
  std::thread stopping([&] {
    lookups.Stop();
    stop_returned = true;
  });
  // Stop has begun once new look-ups are refused as stopped.
  bool stopped = false;
  // Up to 3000 tries 10 ms apart, about 30 s in all.
  for (int i = 0; i < 3000 && !stopped; ++i) {
    const absl::Status status = lookups.Resolve(Address(), Unexpected());
    stopped = absl::IsUnavailable(status) && status.message().find("stopped") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped);
  // The held look-up is still inside its callback until go_on, so Stop cannot have returned yet.
  EXPECT_FALSE(stop_returned) << "Stop waits for the look-up being resolved";
  go_on.Notify();
  stopping.join();
  // Only the held look-up counted a page; the dropped ones never ran.
  EXPECT_EQ(pages, 1);
}

}  // namespace
}  // namespace diagnostics
