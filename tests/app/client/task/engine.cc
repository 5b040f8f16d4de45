/*
 * Builds a task engine for tests around an in-process fake task server: a logger writing into a
 * temporary directory, an account pool, a gRPC channel and private client aimed at the fake, and a
 * task wired to all of them. Run drives one awaitable on the task's event loop. Entries and
 * EntriesWith reread the log file on each call. The destructor empties the in-progress set before
 * the task is destroyed.
 */
#include "app/client/task/engine.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "support/log_entries.h"
#include "support/run_on_loop.h"

namespace task_testing {

Engine::Engine(config::Threads threads, std::vector<config::Account> accounts, request::Request* request,
               fakes::TaskServer::Options server, std::optional<bili::ConnectionOptions> app_api,
               loop::Clock& loop_clock, concurrency::Spawner* loop_spawner)
    : server_(std::make_unique<fakes::TaskServer>(std::move(server))) {
  log_ = std::make_unique<logger::Logger>(dir_.File("log/test.log"), /*silence=*/true, /*caller=*/true);
  conf_.Name = "w1";
  conf_.Threads = threads;
  pool_ = std::make_unique<account::Account>(std::move(accounts), log_.get());
  conn_.channel = grpc::CreateChannel(server_->target(), grpc::InsecureChannelCredentials());
  client_ = private_::NewPrivateClient(conn_);
  // Without a fake, app-API connections go to port 1 on loopback, a closed port, so they fail
  // rather than reach a real service.
  if (!app_api) {
    app_api.emplace();
    app_api->target = "127.0.0.1:1";
  }
  task_ =
      task::NewTask({task::WithLogger(log_.get()), task::WithRequest(request), task::WithConfig(&conf_),
                     task::WithClient(client_.get()), task::WithConnection(conn_), task::WithAccountPool(pool_.get())},
                    *app_api, loop_clock, loop_spawner);
}

Engine::~Engine() {
  // Ends every retry: attempts stop once their id has left the set.
  for (const std::string& id : task::TaskTestPeer(*task_).processingTask().Ids())
    task::TaskTestPeer(*task_).processingTask().Remove(id);
  // The task is destroyed only after every id has been removed, so no attempt is left retrying
  // against a task that is gone.
  task_.reset();
}

void Engine::Run(loop::Awaitable<void> task, std::chrono::nanoseconds timeout) {
  absl::Status ran = testing_support::RunOnLoop(task::TaskTestPeer(*task_).loop(), std::move(task), timeout);
  EXPECT_TRUE(ran.ok()) << ran;
}

std::vector<nlohmann::json> Engine::Entries() const {
  return testing_support::ReadLogEntries(dir_.File("log/test.log"));
}

// An entry is kept only when its "msg" field equals `msg` exactly, and each call reads the whole
// log file again.
std::vector<nlohmann::json> Engine::EntriesWith(const std::string& msg) const {
  std::vector<nlohmann::json> found;
  for (nlohmann::json& entry : Entries()) {
    if (entry["msg"] == msg) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace task_testing
