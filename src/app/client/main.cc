// Entry point of the collection worker. It takes no arguments: everything it
// needs comes from "client.yaml" and "cookies.json" in the working folder.
//
// Start-up builds the process-wide objects once, in order, and hands them
// down; then the task engine's scheduler takes over the main thread and the
// process runs until it is killed or a fatal entry ends it.
#include <csignal>
#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "app/client/account/account.h"
#include "app/client/config/config.h"
#include "app/client/config/request_options.h"
#include "app/client/task/task.h"
#include "app/client/taskserver/connection.h"
#include "module/diagnostics/call_trace.h"
#include "module/diagnostics/server.h"
#include "module/logger/logger.h"
#include "module/memory/memory.h"
#include "module/request/option.h"
#include "proto/service/private/private_client.h"

namespace {

constexpr char kLogFile[] = "client.log";

}  // namespace

int main() {
  // A reader of standard output or error that goes away must not end the
  // worker: its writes then fail with EPIPE, which the logger reports, and
  // the log file goes on. No other signal changes.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every arena is made under the settings.
  const absl::Status memory_settings = memory::Configure();
  // Every lock of the worker would otherwise walk abseil's lock-order graph;
  // the tests keep that check on.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The schemas registered themselves before main.
  std::unique_ptr<logger::Logger> log = logger::New(kLogFile, /*silence=*/false, /*caller=*/true);
  if (!memory_settings.ok()) log->Error(std::string(memory_settings.message()));
  const config::Config conf = config::Read(*log);

  // Recent task-server calls for the diagnostics pages; lives for the process.
  static diagnostics::CallTrace trace;
  diagnostics::StartListener(&trace);

  taskserver::Options options;
  options.addr = conf.Server.Addr;
  options.port = conf.Server.Port;
  options.token = conf.Server.Token;
  options.on_call = [](std::string_view method, std::chrono::system_clock::time_point start,
                       std::chrono::nanoseconds duration, const absl::Status& status) {
    trace.Record({std::string(method), start, std::chrono::duration_cast<std::chrono::microseconds>(duration),
                  status.ok() ? diagnostics::kCallOk : std::string(status.message())});
  };
  absl::StatusOr<rpc::Connection> conn = taskserver::Dial(std::move(options));
  if (!conn.ok()) log->Fatal(std::string(conn.status().message()));
  std::unique_ptr<private_::PrivateClient> client = private_::NewPrivateClient(*conn);

  std::unique_ptr<account::Account> pool = account::Read(*log);

  // No account is verified yet, so the pick is the empty account.
  std::unique_ptr<request::Request> request = request::NewRequest({
      request::WithClientConfig(conf),
      request::WithClientAccount(pool->RandomCookies()),
  });

  std::unique_ptr<task::Task> engine = task::NewTask({
      task::WithLogger(log.get()),
      task::WithRequest(request.get()),
      task::WithConfig(&conf),
      task::WithClient(client.get()),
      task::WithConnection(*conn),
      task::WithAccountPool(pool.get()),
  });
  engine->Run();
}
