// A fake task server for tests: a real gRPC server of `private.Private` on
// loopback that hands out a set task list, records every call it receives,
// fails on demand and offers (or withholds) the standard health service.
//
// In-process tests use `TaskServer` directly. Tests that cannot reach an
// in-process server (the worker in a network namespace of its own) run the
// program `fake_task_server` (task_server_main.cc; CMake knows its path as
// $<TARGET_FILE:fake_task_server>), which wraps this class:
//
//   fake_task_server [--host H] [--port N] [--tasks FILE] [--record FILE]
//                    [--health none|serving|not_serving] [--health-file FILE]
//                    [--fail-file FILE] [--tls-cert FILE --tls-key FILE]
//
//   --port N         0 (the default) takes any free port. When ready the
//                    program prints "listening <port>" on stdout.
//   --tasks FILE     a TaskReleaseReply in protobuf text format, the reply of
//                    every TaskRelease. Re-read before a TaskRelease when the
//                    file's modification time or size changed; a file that
//                    does not parse keeps the last list (write it and rename).
//                    File times are coarse: a rewrite of the same size within
//                    a few milliseconds can go unseen.
//   --record FILE    appends one JSON line per received call, health calls
//                    included: {"method": text, "metadata": {key: [values]}
//                    ("-bin" values base64), "deadline": milliseconds left
//                    when received or null, "time": milliseconds since the
//                    epoch when received, "request": the request in
//                    protobuf's JSON form (camelCase names, int64 as text:
//                    {"maxCount": {"grab_list": "3"}})}.
//   --health MODE    the start mode of the health service (default none).
//   --health-file F  holds one of none|serving|not_serving; when present it
//                    overrides --health. It is watched with inotify, so a
//                    change reaches open Watch streams at once, and re-read
//                    (when its time or size changed) before every health
//                    call. Removing the file keeps the last mode.
//   --fail-file F    while the file exists and holds "CODE message" (CODE a
//                    number or a name such as UNAVAILABLE), every
//                    private.Private call fails with that status.
//   --tls-cert/--tls-key  PEM files: serve TLS instead of plaintext.
//
// The program runs until SIGTERM or SIGINT, which stop it cleanly (status 0).
#ifndef TESTS_FAKES_TASK_SERVER_H_
#define TESTS_FAKES_TASK_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "proto/service/private/private.grpc.pb.h"

namespace fakes {

inline constexpr char kHealthCheckMethod[] = "/grpc.health.v1.Health/Check";
inline constexpr char kHealthWatchMethod[] = "/grpc.health.v1.Health/Watch";
inline constexpr char kHealthDenied[] = "health is for monitoring only";

// How the server answers the health service (empty service name).
enum class Health {
  kNotOffered,  // every health call fails with UNIMPLEMENTED
  kDenied,      // every health call fails with PERMISSION_DENIED kHealthDenied
  kServing,
  kNotServing,
};

struct ReceivedCall {
  std::string method;                                             // "/private.Private/TaskRelease"
  std::multimap<std::string, std::string> metadata;               // client metadata as received
  std::optional<std::chrono::system_clock::time_point> deadline;  // none when the call has none
  std::chrono::system_clock::time_point received;
  std::string request;  // serialised request message
};

class TaskServer;

struct TaskServerOptions {
  Health health = Health::kNotOffered;
  std::string tls_cert_pem{}, tls_key_pem{};  // both empty: plaintext
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Runs for every received call (health calls included) after it is
  // recorded and before it is answered, on the serving thread, with no lock
  // held: it may call the setters to change this call's answer.
  std::function<void(TaskServer&, const ReceivedCall&)> on_call{};
};

class TaskServer {
 public:
  // Kept outside the class: a nested struct with member defaults cannot be
  // a defaulted argument of its own class's constructor.
  using Options = TaskServerOptions;

  explicit TaskServer(Options options = {});
  ~TaskServer();
  TaskServer(const TaskServer&) = delete;
  TaskServer& operator=(const TaskServer&) = delete;

  // False when the server could not listen (port taken, bad credentials);
  // port() is then 0.
  bool started() const;
  int port() const;
  std::string target() const;  // "127.0.0.1:<port>"

  // The task list of every later TaskRelease reply.
  void SetTasks(std::vector<private_::TaskStyle> tasks);
  // The whole reply of every later TaskRelease, client_name included.
  void SetReply(private_::TaskReleaseReply reply);
  // Every later private.Private call fails with this status; OK clears.
  // Health calls are not affected.
  void FailWith(grpc::StatusCode code, std::string message);
  // Switches the health mode; open Watch streams see the change at once.
  void SetHealth(Health health);

  // The private.Private calls received so far, in order, failed ones too.
  std::vector<ReceivedCall> Calls() const;
  // The health calls received so far, in order.
  std::vector<ReceivedCall> HealthCalls() const;
  // The requests of the TaskRelease / ResultUpload calls received so far.
  std::vector<private_::TaskReleaseReq> Releases() const;
  std::vector<private_::ResultUploadReq> Uploads() const;

  // Waits until at least `count` calls of `method` (any service) have been
  // received; false on time-out.
  bool WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;

  // Stops serving; open calls are ended. Also done by the destructor.
  void Stop();

 private:
  class PrivateService;
  class HealthService;

  // Records a call and runs `on_call`; returns the failure to answer with
  // (OK: answer normally).
  grpc::Status Receive(const grpc::ServerContext& context, std::string method, std::string request, bool is_health);
  private_::TaskReleaseReply Reply() const;

  // Used by the health service.
  Health health() const;
  // Waits until the health mode changes past `version`, the server stops, or
  // the call is cancelled; returns false in the last two cases.
  bool WaitForHealthChange(const grpc::ServerContext& context, uint64_t& version, Health& health) const;

  const Options options_;
  std::unique_ptr<PrivateService> private_service_;
  std::unique_ptr<HealthService> health_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable absl::Mutex mu_;
  mutable absl::CondVar changed_;  // a call arrived, the health changed, or stopping
  private_::TaskReleaseReply reply_ ABSL_GUARDED_BY(mu_);
  grpc::Status failure_ ABSL_GUARDED_BY(mu_);
  Health health_ ABSL_GUARDED_BY(mu_);
  uint64_t health_version_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  struct Entry {
    ReceivedCall call;
    bool health;
  };
  std::vector<Entry> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace fakes

#endif  // TESTS_FAKES_TASK_SERVER_H_
