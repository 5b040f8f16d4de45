// Stopping the engine ends its collectors where they wait: a retry, a tick,
// a sale an hour away or an account that never comes no longer keeps the
// engine from going.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/task/engine.h"
#include "app/client/task/web_api.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using task_testing::Engine;
using task_testing::WebApi;

// An hour in milliseconds, the unit the Timing fields take. Every wait set from it is 3,600,000 ms
// against the 5,000 ms the stop is allowed below, so only a wait that is cut short can pass.
constexpr auto kHour = std::chrono::milliseconds(std::chrono::hours(1));

// Each case starts one collector on the engine's first loop, waits until it is waiting, then
// destroys the engine and measures how long the destruction takes.
TEST(EngineStop, EndsEveryCollectorWaitingForATickAPauseOrARetryAtOnce) {
  struct Case {
    std::string name;
    // Shortens nothing the case waits for: each wait is an hour.
    std::function<void(task::Timing&)> lengthen;
    // Starts the collector on the engine's loop.
    std::function<loop::Awaitable<void>(task::Task&)> collector;
    // True once the collector is in its wait.
    std::function<bool(Engine&, WebApi&)> waiting;
  };
  // Builds a waiting check that turns true once any engine entry carries `msg`. It serves
  // collectors whose wait shows only in the log.
  auto logged = [](const char* msg) {
    return [msg](Engine& engine, WebApi&) { return !engine.EntriesWith(msg).empty(); };
  };
  // The sale time is in seconds since the epoch and lies an hour ahead. The rank recorder
  // therefore waits for it instead of recording.
  const int64_t sale_in_an_hour =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // Each case pairs a collector with a sign that it has reached its wait. For the upload, two
  // entries means the first attempt's start and its failure were both logged, so it now sits in
  // its hour-long retry wait.
  for (const Case& c : std::vector<Case>{
           {"a decoration list retrying a failed page", [](task::Timing& t) { t.grab_list_retry = kHour; },
            [](task::Task& t) { return t.execGrabListTask("t1", private_::GrabListTask()); },
            [](Engine&, WebApi& web) { return !web.server().RequestsTo(task_testing::kGrabListPath).empty(); }},
           {"a rank recorder waiting for its sale", [](task::Timing&) {},
            [sale_in_an_hour](task::Task& t) {
              private_::NewRankTask task;
              task.set_sale_time(sale_in_an_hour);
              return t.execNewRankTask("t1", task);
            },
            logged("等待装扮开售")},
           {"a space task waiting for an account", [](task::Timing& t) { t.space_account_retry = kHour; },
            [](task::Task& t) { return t.execSpaceDynamicTask("t1", private_::SpaceDynamicTask()); },
            logged("尝试从账号池中获取账号")},
           {"a comment list waiting for its first tick", [](task::Timing& t) { t.comment_tick = kHour; },
            [](task::Task& t) {
              private_::DynamicReplyTask task;
              task.set_dynamic_id(1);
              task.set_oid(2);
              return t.execDynamicTask("t1", task);
            },
            logged("执行动态任务")},
           {"an upload waiting to be tried again", [](task::Timing& t) { t.upload_retry = kHour; },
            [](task::Task& t) { return t.uploadGrabListResult("t1", private_::GrabListTask(), {}); },
            [](Engine& engine, WebApi&) { return engine.Entries().size() >= 2; }},
       }) {
    // Failures below are labelled with the case name.
    SCOPED_TRACE(c.name);
    WebApi web;
    // The decoration-list page answers 503, so that collector fails its first request and goes
    // into its retry wait.
    web.server().Answer(task_testing::kGrabListPath, fakes::HtmlReply("busy", 503));
    auto engine = std::make_unique<Engine>(config::Threads{}, std::vector<config::Account>{}, web.request());
    // Every task-server call fails, so the upload case's first attempt fails and it waits
    // `upload_retry`.
    engine->server().FailWith(grpc::StatusCode::UNAVAILABLE, "down");
    // The lengthening is applied before the spawn, so the collector already reads the hour-long
    // value when it begins to wait.
    c.lengthen(engine->peer().timing());
    // The collectors all run for "t1". An upload whose id is missing from this set is dropped
    // without a call (see upload_test), so the id goes in before the spawn.
    engine->peer().processingTask().InsertIfAbsent("t1");
    ASSERT_TRUE(engine->peer().loop().Spawn(c.collector(engine->task())).ok());
    // Allows up to 10s for the collector to reach its wait. Stopping earlier would time something
    // other than a wait being ended.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return c.waiting(*engine, web); }, 10s));

    // Uses the steady clock, so wall-clock changes cannot shorten or stretch the measured stop.
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the engine is the stop. `reset` returns only after the destructor has finished,
    // so the time taken includes ending the waiting collector.
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "not the hour it waits for";
  }
}

}  // namespace
