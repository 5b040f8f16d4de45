/*
 * Checks CallTrace, which keeps only the most recent calls up to its capacity and gives them
 * newest first. Recording from several threads at once never lets the trace grow past that
 * capacity. A TracedCall counts as failed whenever its status is anything but kCallOk.
 */
#include "module/diagnostics/call_trace.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

// A call stamped now, lasting 1.5 ms, with an ok status unless one is given.
TracedCall Call(std::string method, std::string status = kCallOk) {
  return TracedCall{std::move(method), std::chrono::system_clock::now(), std::chrono::microseconds(1500),
                    std::move(status)};
}

std::vector<std::string> Methods(const std::vector<TracedCall>& calls) {
  std::vector<std::string> methods;
  for (const TracedCall& call : calls) methods.push_back(call.method);
  return methods;
}

TEST(CallTraceTest, KeepsTheLastCallsNewestFirst) {
  CallTrace trace(3);
  EXPECT_TRUE(trace.Recent().empty());
  // With room for 3, the five records push out a and b.
  for (const char* method : {"a", "b", "c", "d", "e"}) trace.Record(Call(method));
  EXPECT_EQ(Methods(trace.Recent()), (std::vector<std::string>{"e", "d", "c"}));
}

TEST(CallTraceTest, AFailedCallIsOneWhoseStatusIsNotOk) {
  EXPECT_FALSE(Call("m").Failed());
  EXPECT_TRUE(Call("m", "rpc error: code = Unavailable desc = down").Failed());
  // An empty status is not kCallOk, so it also counts as failed.
  EXPECT_TRUE(Call("m", "").Failed());
}

TEST(CallTraceTest, StaysBoundedUnderConcurrentRecording) {
  CallTrace trace(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&trace, t] {
      for (int i = 0; i < 500; ++i) {
        trace.Record(Call(std::to_string(t)));
        // Reads race with the writes of the other threads and must still never see more than 10.
        EXPECT_LE(trace.Recent().size(), 10u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(trace.Recent().size(), 10u);
}

}  // namespace
}  // namespace diagnostics
