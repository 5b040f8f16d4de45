// The durations the worker runs with: every other test shortens them, so this
// one pins the defaults of an engine built by NewTask from the six options
// in start-up's order.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/task/engine.h"

namespace {

TEST(Timing, TheEngineRunsWithTheWorkersOwnDurations) {
  task_testing::Engine engine;
  const task::Timing& timing = engine.peer().timing();
  struct Case {
    std::string name;
    std::chrono::milliseconds got;
    int64_t want_ms;
  };
  for (const Case& c : std::vector<Case>{
           {"wait before an upload is tried again", timing.upload_retry, 3000},
           {"tick of the comment lists", timing.comment_tick, 1000},
           {"wait before a decoration-list page is asked again", timing.grab_list_retry, 3000},
           {"rank recorder's start before the sale", timing.rank_sale_lead, 2000},
           {"step of the rank recorder's first pause", timing.rank_pause_step, 50},
           {"tick of the rank recorder", timing.rank_tick, 300},
           {"rank recorder's pause after a failed read", timing.rank_failure_pause, 300},
           {"rank recorder's window", timing.rank_window, 900'000},
           {"rank look-ups' time with no search answered (any status), from the wait's start or the last answer",
            timing.rank_lookup_grace, 240'000},
           {"tick of the space pages", timing.space_tick, 3000},
           {"wait between two tries to reserve an account", timing.space_account_retry, 30},
       }) {
    EXPECT_EQ(c.got.count(), c.want_ms) << c.name;
  }
}

}  // namespace
