// The task server's health as the server itself reports it through the
// standard gRPC health service (empty service name), watched over the
// connection's own channel. Calls go out while the server reports SERVING:
// one reporting NOT_SERVING receives no calls, one reporting SERVING again
// receives them at once, and a server that does not offer the health service
// counts as healthy. A watch stream that fails (a server going away, a health
// service answering with an error) holds calls back too, until a stream
// opened anew reports SERVING.
//
// gRPC's own health checking needs the round_robin policy, which crashes
// gRPC 1.51 against a peer that answers in HTTP/1.1; the connection uses
// pick_first and this watch instead. The watch is one streaming call, read
// by a thread of its own ("health watch") for as long as the watch lives; a
// stream that ended is opened again after a pause that doubles from 1 s to
// 16 s while streams keep failing without a report, and a server without the
// health service is asked again now and then.
#ifndef APP_CLIENT_TASKSERVER_HEALTH_H_
#define APP_CLIENT_TASKSERVER_HEALTH_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "module/concurrency/spawner.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace taskserver {

// The failure of a call held back while the server reports that it is not
// serving.
inline constexpr char kNotServingMessage[] = "the task server reports that it is not serving";
// The start of the failure of a call held back after the watch stream
// failed; the stream's own failure follows.
inline constexpr char kWatchFailedMessage[] = "the task server's health watch failed: ";

// How long a call waits for the first report of a connection that is being
// set up or has just been set up.
inline constexpr std::chrono::seconds kFirstReportWait{1};

class HealthWatch {
 public:
  // Starts watching at once. When the system refuses the watch its thread,
  // every call goes out, as to a server without the health service.
  explicit HealthWatch(std::shared_ptr<grpc::Channel> channel);
  // Ends the watch and waits for its thread to leave.
  ~HealthWatch();

  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // OK when a call may go out now; UNAVAILABLE with kNotServingMessage while
  // the server reports that it is not serving, or with kWatchFailedMessage
  // while the last stream failed. Waits at most kFirstReportWait (and never
  // past `deadline`) for a first report.
  absl::Status Admit(std::chrono::system_clock::time_point deadline);
  // The same without waiting for a first report, for calls that must not
  // block their thread: before the first report a call goes out, as it does
  // once Admit's wait has passed without one. Only the first moments of a
  // connection have no report.
  absl::Status AdmitNow();

 private:
  enum class Report { kNone, kServing, kNotServing, kNotOffered, kFailed };

  // The watch thread: one stream after another until the watch ends.
  void Watch();
  void SetReport(Report report);
  // What the report as it stands says of a call.
  absl::Status Admitted() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Waits until `ready` holds or `deadline` passes, on the monotonic clock;
  // returns `ready()`.
  template <class Ready>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  concurrency::Spawner spawner_;

  absl::Mutex mu_;
  Report report_ ABSL_GUARDED_BY(mu_) = Report::kNone;
  // The failure of the last stream, while report_ is kFailed.
  std::string failure_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Notified under mu_ on every change of report_ and stopping_.
  std::condition_variable_any changed_;
  // The open stream's context, so that stopping can cancel it.
  grpc::ClientContext* stream_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace taskserver

#endif  // APP_CLIENT_TASKSERVER_HEALTH_H_
