// A task engine wired to an in-process fake task server, with its log in a
// temporary file, for tests of the poll, the uploads and the collectors.
#ifndef TESTS_APP_CLIENT_TASK_ENGINE_H_
#define TESTS_APP_CLIENT_TASK_ENGINE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/client/task/task.h"
#include "app/client/task/task_test_peer.h"
#include "fakes/task_server.h"
#include "module/concurrency/spawner.h"
#include "module/loop/clock.h"
#include "module/request/option.h"
#include "support/process.h"

namespace task_testing {

class Engine {
 public:
  // `request`, when given, is the engine's web-API client (for example one
  // pointed at a fakes::WebServer); it must outlive the engine. `server`
  // configures the fake task server. `app_api` points the app-API
  // connections (the access-key check's too) at a fake; without it they
  // go to a closed port on loopback. `loop_clock` and `loop_spawner` are the
  // event loops' clock and the source of their threads (null: the engine's
  // own); both must outlive the engine.
  explicit Engine(config::Threads threads = {}, std::vector<config::Account> accounts = {},
                  request::Request* request = nullptr, fakes::TaskServer::Options server = {},
                  std::optional<bili::ConnectionOptions> app_api = std::nullopt,
                  loop::Clock& loop_clock = loop::SystemClock(), concurrency::Spawner* loop_spawner = nullptr);
  ~Engine();

  fakes::TaskServer& server() { return *server_; }
  task::Task& task() { return *task_; }
  // The engine's inner parts: its durations, in-progress set, first loop
  // and scheduler.
  task::TaskTestPeer peer() { return task::TaskTestPeer(*task_); }
  account::Account& pool() { return *pool_; }
  // Runs `task` (a collector or an upload of the engine) on the engine's
  // event loop and waits for its end; a task that cannot start, or runs past
  // `timeout`, fails the test.
  void Run(loop::Awaitable<void> task, std::chrono::nanoseconds timeout = std::chrono::minutes(2));
  // Log entries written so far.
  std::vector<nlohmann::json> Entries() const;
  std::vector<nlohmann::json> EntriesWith(const std::string& msg) const;

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<fakes::TaskServer> server_;
  std::unique_ptr<logger::Logger> log_;
  config::Config conf_;
  std::unique_ptr<account::Account> pool_;
  rpc::Connection conn_;
  std::unique_ptr<private_::PrivateClient> client_;
  std::unique_ptr<task::Task> task_;
};

}  // namespace task_testing

#endif  // TESTS_APP_CLIENT_TASK_ENGINE_H_
