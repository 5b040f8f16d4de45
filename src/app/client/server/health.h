// The task server's health as the server itself reports it through the
// standard gRPC health service (empty service name), watched over the
// connection's own channel. Calls go out only while the server does not say
// that it is not serving: one reporting NOT_SERVING receives no calls, one
// reporting SERVING again receives them at once, and a server that does not
// offer the health service counts as healthy.
//
// gRPC's own health checking needs the round_robin policy, which crashes
// gRPC 1.51 against a peer that answers in HTTP/1.1; the connection uses
// pick_first and this watch instead. The watch is one streaming call that
// runs on gRPC's threads; it is opened at once, and again (at most once a
// second, on the next call) after the connection was lost.
#ifndef APP_CLIENT_SERVER_HEALTH_H_
#define APP_CLIENT_SERVER_HEALTH_H_

#include <chrono>
#include <memory>

#include <grpcpp/channel.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace server {

// The failure of a call held back while the server reports that it is not
// serving.
inline constexpr char kNotServingMessage[] = "the task server reports that it is not serving";

// How long a call waits for the first report of a connection that is being
// set up or has just been set up.
inline constexpr std::chrono::seconds kFirstReportWait{1};

class HealthWatch {
 public:
  explicit HealthWatch(std::shared_ptr<grpc::Channel> channel);
  // Ends the watch and waits for gRPC to be done with it.
  ~HealthWatch();

  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // OK when a call may go out now; UNAVAILABLE with kNotServingMessage while
  // the server reports that it is not serving. Waits at most
  // kFirstReportWait (and never past `deadline`) for a first report.
  absl::Status Admit(std::chrono::system_clock::time_point deadline);

 private:
  class Watch;
  enum class Report { kNone, kServing, kNotServing, kNotOffered };

  void StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Told by the watch, on gRPC's threads.
  void OnReport(bool serving);
  void OnEnded(bool not_offered);

  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  absl::Mutex mu_;
  Report report_ ABSL_GUARDED_BY(mu_) = Report::kNone;
  std::unique_ptr<Watch> watch_ ABSL_GUARDED_BY(mu_);
  bool watching_ ABSL_GUARDED_BY(mu_) = false;  // the watch has not ended yet
  std::chrono::steady_clock::time_point started_ ABSL_GUARDED_BY(mu_);
};

}  // namespace server

#endif  // APP_CLIENT_SERVER_HEALTH_H_
